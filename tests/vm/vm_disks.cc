// Disk files for the real-kernel test, and the check of what the VM left in
// them.
//
//   vm_disks make DIR          writes the disks the VM scenarios map, and
//                              DIR/manifest.txt with their first generations;
//                              DIR/big.part names the first sector, the
//                              sectors and the bytes of the 1 TiB disk's
//                              partition
//   vm_disks check DIR RESULT  compares the disks the VM handed back (in
//                              RESULT) with the manifest: which files got new
//                              generations, where their grains lie, and that
//                              the library reads the file systems the kernel
//                              wrote
//   vm_disks wrap DIR RAW [aligned]
//                              writes DIR/root.cow, a root disk whose one
//                              primary partition holds the bytes of the raw
//                              image RAW (its all-zero grains left out), and
//                              DIR/child.cow, an empty child of it;
//                              with "aligned" both are marked for
//                              placement on 4 KiB boundaries (the root's
//                              grains placed so)
//   vm_disks part DISK OUT     reads the first partition of DISK and its
//                              chain through the library into the raw file
//                              OUT; a grain that does not read is left as
//                              zeros, counted, and makes the status 3
//
// The check reads the grain placement straight from the files, since only
// the raw layout shows where writes went; contents are read through the
// library, as the export server reads them.
#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <exception>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "disklib/cowdisk.h"
#include "disklib/disk.h"
#include "msg/msg.h"
#include "tests/support/cow_builder.h"
#include "tests/support/mbr.h"

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kGrain = 32;  // sectors per grain in every file we create
constexpr uint32_t kHeads = 16, kSectorsPerTrack = 63;

// The scenario disk: a primary partition and, inside an extended one, a
// logical one. 130 cylinders of 16 x 63 sectors, about 64 MiB.
constexpr uint32_t kRootCylinders = 130;
constexpr uint32_t kRootCapacity = kRootCylinders * kHeads * kSectorsPerTrack;
struct Range {
  uint32_t first, count;
  bool Holds(uint32_t s) const { return s >= first && s - first < count; }
};
constexpr Range kPrimary = {2048, 16384};                // partition 1
constexpr Range kExtended = {18432, kRootCapacity - 18432};  // partition 2
constexpr Range kLogical = {kExtended.first + 2048, kExtended.count - 2048};  // partition 5

// The benchmark disk: one primary partition of about 279 MiB.
constexpr uint32_t kBenchCylinders = 570;
constexpr uint32_t kBenchCapacity = kBenchCylinders * kHeads * kSectorsPerTrack;
constexpr Range kBenchPart = {2048, kBenchCapacity - 2048};

// The 1 TiB disk (about 2^31 sectors): one primary partition that starts
// past byte 2^32 and ends at the disk's last sector, so that its start and
// the offsets into it pass 32 bits once counted in bytes.
constexpr uint32_t kBigCylinders = 2130440;
constexpr uint32_t kBigCapacity = kBigCylinders * kHeads * kSectorsPerTrack;
constexpr Range kBigPart = {(1u << 23) + 2048, kBigCapacity - ((1u << 23) + 2048)};

using testsupport::DescriptionSector;

uint32_t NewGeneration() {
  std::random_device rd;
  return rd() | 1;  // never 0
}

int Make(const std::string& dir) {
  // CHS fields stay zero: the table is read by LBA.
  const std::string mbr = DescriptionSector({{0x83, kPrimary.first, kPrimary.count},
                                             {0x05, kExtended.first, kExtended.count}});
  // The logical partition's start is relative to its extended boot record.
  const std::string ebr = DescriptionSector({{0x83, kLogical.first - kExtended.first, kLogical.count}});
  testsupport::CowBuilder root = testsupport::CowBuilder::Root(kRootCylinders, kHeads, kSectorsPerTrack);
  root.SetGeneration(NewGeneration()).Store(0, mbr).Store(kExtended.first, ebr);

  // The child names its parent relative to the directory the VM works in.
  // Its parentGeneration is the root's first one; the VM copies the root's
  // generation in after the first scenario has written to the root.
  testsupport::CowBuilder child = testsupport::CowBuilder::Child("root.cow", kRootCapacity, root.generation());
  child.SetGeneration(NewGeneration());

  const std::string benchMbr = DescriptionSector({{0x83, kBenchPart.first, kBenchPart.count}});
  testsupport::CowBuilder bench = testsupport::CowBuilder::Root(kBenchCylinders, kHeads, kSectorsPerTrack);
  bench.SetGeneration(NewGeneration()).Store(0, benchMbr);

  testsupport::CowBuilder big = testsupport::CowBuilder::Root(kBigCylinders, kHeads, kSectorsPerTrack);
  big.SetGeneration(NewGeneration()).Store(0, DescriptionSector({{0x83, kBigPart.first, kBigPart.count}}));

  try {
    root.WriteTo(dir + "/root.cow");
    child.WriteTo(dir + "/child.cow");
    bench.WriteTo(dir + "/bench.cow");
    big.WriteTo(dir + "/big.cow");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vm_disks: cannot write the disks in %s: %s\n", dir.c_str(), e.what());
    return 1;
  }
  std::ofstream manifest(dir + "/manifest.txt");
  manifest << "root.generation " << root.generation() << "\n"
           << "child.generation " << child.generation() << "\n"
           << "bench.partition.sectors " << kBenchPart.count << "\n";
  std::ofstream bigPart(dir + "/big.part");
  bigPart << kBigPart.first << " " << kBigPart.count << " " << uint64_t{kBigPart.count} * kSector << "\n";
  if (!manifest || !bigPart) {
    std::fprintf(stderr, "vm_disks: cannot write %s/manifest.txt and big.part\n", dir.c_str());
    return 1;
  }
  return 0;
}

// ---- Checking ----

struct CowFile {
  COWDiskHeader header;
  std::vector<uint32_t> grains;  // disk grains stored in the file
};

std::optional<CowFile> ReadCow(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  CowFile f{};
  if (bytes.size() < 4 * kSector) return std::nullopt;
  std::memcpy(&f.header, bytes.data(), sizeof f.header);
  if (le32toh(f.header.magic) != COWDISK_MAGIC) return std::nullopt;
  auto word = [&](uint64_t byte) -> std::optional<uint32_t> {
    if (byte + 4 > bytes.size()) return std::nullopt;
    uint32_t v;
    std::memcpy(&v, bytes.data() + byte, 4);
    return le32toh(v);
  };
  const uint32_t dir = le32toh(f.header.rootDirOffset), entries = le32toh(f.header.rootEntries);
  for (uint32_t r = 0; r < entries; ++r) {
    std::optional<uint32_t> table = word(uint64_t{dir} * kSector + 4 * r);
    if (!table) return std::nullopt;
    if (*table == 0) continue;
    for (uint32_t g = 0; g < COWDISK_GT_ENTRIES; ++g) {
      std::optional<uint32_t> grain = word(uint64_t{*table} * kSector + 4 * g);
      if (!grain) return std::nullopt;
      if (*grain != 0) f.grains.push_back(r * COWDISK_GT_ENTRIES + g);
    }
  }
  return f;
}

std::map<std::string, uint32_t> ReadManifest(const std::string& path) {
  std::map<std::string, uint32_t> values;
  std::ifstream in(path);
  std::string key;
  uint32_t value;
  while (in >> key >> value) values[key] = value;
  return values;
}

int g_failures = 0;

void Report(const char* what, bool ok, const std::string& detail = "") {
  std::printf("CHECK %s: %s%s%s\n", what, ok ? "PASS" : "FAIL", detail.empty() ? "" : " - ", detail.c_str());
  if (!ok) ++g_failures;
}

// True when every stored grain lies in `allowed` and at least one in `mustHave`.
void CheckGrains(const char* what, const CowFile& f, const std::vector<Range>& allowed, Range mustHave) {
  int inside = 0;
  std::string stray;
  for (uint32_t grain : f.grains) {
    const uint32_t s = grain * kGrain;
    bool fits = false;
    for (const Range& r : allowed) fits = fits || r.Holds(s);
    if (!fits) stray += " " + std::to_string(s);
    if (mustHave.Holds(s)) ++inside;
  }
  std::string detail = std::to_string(f.grains.size()) + " grains, " + std::to_string(inside) + " in the partition";
  if (!stray.empty()) detail += "; stray grains at sectors" + stray;
  Report(what, stray.empty() && inside > 0, detail);
}

// Reads sector 2 of a partition (the ext2 superblock's first half) through
// the library and tells whether it holds the ext2 magic.
bool HasExt2(DiskHandle* disk, const Range& part) {
  uint8_t sb[kSector];
  if (disk->read(disk, part.first + 2, 1, sb) != 0) return false;
  return sb[56] == 0x53 && sb[57] == 0xEF;
}

bool ReadsZeros(DiskHandle* disk, const Range& part) {
  uint8_t buf[8 * kSector];
  for (uint32_t s = part.first; s < part.first + 64; s += 8) {
    if (disk->read(disk, s, 8, buf) != 0) return false;
    for (uint8_t b : buf) {
      if (b != 0) return false;
    }
  }
  return true;
}

void CheckThroughLibrary(const char* name, bool expectPrimaryZeros) {
  // Lock files are not wanted in the result directory: open without locking.
  DiskHandle* disk = Disk_OpenWithoutLock(name, false);
  std::string what = std::string(name) + " through the library";
  if (disk == nullptr) {
    Msg_Reset();
    Report(what.c_str(), false, "does not open");
    return;
  }
  const bool ext2 = HasExt2(disk, kLogical);
  const bool zeros = !expectPrimaryZeros || ReadsZeros(disk, kPrimary);
  disk->close(disk);
  Report(what.c_str(), ext2 && zeros,
         std::string(ext2 ? "ext2 in partition 5" : "no ext2 in partition 5") +
             (zeros ? "" : ", partition 1 not all zeros"));
}

int Check(const std::string& dir, const std::string& result) {
  std::map<std::string, uint32_t> manifest = ReadManifest(dir + "/manifest.txt");
  std::optional<CowFile> root = ReadCow(result + "/root.cow");
  std::optional<CowFile> child = ReadCow(result + "/child.cow");
  Report("root.cow and child.cow came back", root && child && manifest.size() >= 2);
  if (!root || !child) return 1;

  const uint32_t rootGen = le32toh(root->header.generation);
  const uint32_t childGen = le32toh(child->header.generation);
  Report("root.cow has a new generation (scenario 1 wrote it)", rootGen != manifest["root.generation"]);
  // The child was made from the root as scenario 1 left it; the same
  // generation now shows that nothing wrote the root afterwards, though
  // scenarios 2 to 4 mapped it.
  Report("root.cow kept its generation after scenario 1",
         le32toh(child->header.parentGeneration) == rootGen);
  Report("child.cow has a new generation (scenario 2 wrote it)", childGen != manifest["child.generation"]);

  // The root's own tables hold the two boot records; the kernel wrote only
  // partition 5 (scenarios 3 and 4 map partition 1 without writing).
  const Range mbrGrain = {0, kGrain}, ebrGrain = {kExtended.first / kGrain * kGrain, kGrain};
  CheckGrains("root.cow grains lie only in its boot records and partition 5", *root, {mbrGrain, ebrGrain, kLogical},
              kLogical);
  CheckGrains("child.cow grains lie only in partition 5", *child, {kLogical}, kLogical);

  if (chdir(result.c_str()) != 0) {
    Report("result directory", false, "cannot enter it");
    return 1;
  }
  CheckThroughLibrary("root.cow", true);
  CheckThroughLibrary("child.cow", false);
  return g_failures == 0 ? 0 : 1;
}

// ---- The power-cut disks ----

int Wrap(const std::string& dir, const std::string& rawPath, bool aligned) {
  const int raw = open(rawPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) {
    std::fprintf(stderr, "vm_disks: cannot open %s: %s\n", rawPath.c_str(), std::strerror(errno));
    return 1;
  }
  const off_t bytes = lseek(raw, 0, SEEK_END);
  if (bytes <= 0 || bytes % (kGrain * kSector) != 0) {
    std::fprintf(stderr, "vm_disks: %s is not a whole number of grains\n", rawPath.c_str());
    close(raw);
    return 1;
  }
  const Range part = {2048, static_cast<uint32_t>(bytes / kSector)};
  const uint32_t cylinders = (part.first + part.count + kHeads * kSectorsPerTrack - 1) / (kHeads * kSectorsPerTrack);
  testsupport::CowBuilder root = testsupport::CowBuilder::Root(cylinders, kHeads, kSectorsPerTrack);
  root.SetGeneration(NewGeneration()).Store(0, DescriptionSector({{0x83, part.first, part.count}}));
  if (aligned) root.SetPlacement(8).SetAlignMark(8);
  // Only grains holding something are stored: a parent's unwritten grains
  // read as zeros anyway. The bytes are read again when the file is written.
  std::vector<uint8_t> grain(kGrain * kSector);
  const auto readGrain = [raw](uint32_t partSector, uint8_t* out) {
    const ssize_t n = pread(raw, out, kGrain * kSector, off_t{partSector} * kSector);
    if (n != static_cast<ssize_t>(kGrain * kSector)) throw std::runtime_error("short read of the raw image");
  };
  for (uint32_t s = 0; s < part.count; s += kGrain) {
    readGrain(s, grain.data());
    bool zeros = true;
    for (uint8_t b : grain) zeros = zeros && b == 0;
    if (zeros) continue;
    root.StoreFilled(part.first + s, 1, [readGrain, part](uint32_t first, uint8_t* out) {
      readGrain(first - part.first, out);
    });
  }
  testsupport::CowBuilder child = testsupport::CowBuilder::Child("root.cow", root.capacity(), root.generation());
  child.SetGeneration(NewGeneration());
  if (aligned) child.SetAlignMark(8);
  int status = 0;
  try {
    root.WriteTo(dir + "/root.cow");
    child.WriteTo(dir + "/child.cow");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vm_disks: cannot write the disks in %s: %s\n", dir.c_str(), e.what());
    status = 1;
  }
  close(raw);
  return status;
}

int Part(const std::string& name, const std::string& outPath) {
  // Opened without locking: the files are copies on the host.
  DiskHandle* disk = Disk_OpenWithoutLock(name.c_str(), false);
  if (disk == nullptr) {
    Msg_Reset();
    std::fprintf(stderr, "vm_disks: %s does not open\n", name.c_str());
    return 1;
  }
  std::vector<uint8_t> buf(kGrain * kSector);
  int status = 1;
  uint32_t first = 0, count = 0;
  if (disk->read(disk, 0, 1, buf.data()) == 0 && buf[510] == 0x55 && buf[511] == 0xAA) {
    std::memcpy(&first, &buf[446 + 8], 4);
    std::memcpy(&count, &buf[446 + 12], 4);
    first = le32toh(first);
    count = le32toh(count);
  }
  const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (count == 0 || uint64_t{first} + count > disk->capacity) {
    std::fprintf(stderr, "vm_disks: %s has no first partition inside the disk\n", name.c_str());
  } else if (out < 0) {
    std::fprintf(stderr, "vm_disks: cannot create %s: %s\n", outPath.c_str(), std::strerror(errno));
  } else {
    status = 0;
    uint32_t unreadable = 0;
    for (uint32_t done = 0; done < count && status == 0;) {
      const uint32_t n = std::min<uint32_t>(kGrain, count - done);
      if (disk->read(disk, first + done, n, buf.data()) != 0) {
        Msg_Reset();
        std::fill(buf.begin(), buf.end(), 0);
        ++unreadable;
      }
      if (pwrite(out, buf.data(), size_t{n} * kSector, off_t{done} * kSector) != static_cast<ssize_t>(size_t{n} * kSector)) {
        std::fprintf(stderr, "vm_disks: cannot write %s\n", outPath.c_str());
        status = 1;
      }
      done += n;
    }
    if (status == 0 && unreadable > 0) {
      std::fprintf(stderr, "vm_disks: %s: %u grains of the partition do not read; zeros in their place\n",
                   name.c_str(), unreadable);
      status = 3;
    }
  }
  if (out >= 0) close(out);
  disk->close(disk);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "make") == 0) return Make(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "check") == 0) return Check(argv[2], argv[3]);
  if (argc == 4 && std::strcmp(argv[1], "wrap") == 0) return Wrap(argv[2], argv[3], false);
  if (argc == 5 && std::strcmp(argv[1], "wrap") == 0 && std::strcmp(argv[4], "aligned") == 0) {
    return Wrap(argv[2], argv[3], true);
  }
  if (argc == 4 && std::strcmp(argv[1], "part") == 0) return Part(argv[2], argv[3]);
  std::fprintf(stderr, "usage: %s make DIR | check DIR RESULT | wrap DIR RAW [aligned] | part DISK OUT\n", argv[0]);
  return 2;
}
