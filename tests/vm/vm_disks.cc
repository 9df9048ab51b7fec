// Disk files for the real-kernel test, and the check of what the VM left in
// them.
//
//   vm_disks make DIR          writes the disks the VM scenarios map, and
//                              DIR/manifest.txt with their first generations
//   vm_disks check DIR RESULT  compares the disks the VM handed back (in
//                              RESULT) with the manifest: which files got new
//                              generations, where their grains lie, and that
//                              the library reads the file systems the kernel
//                              wrote
//
// The check reads the grain placement straight from the files, since only
// the raw layout shows where writes went; contents are read through the
// library, as the export server reads them.
#include <endian.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <exception>
#include <map>
#include <optional>
#include <random>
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

  try {
    root.WriteTo(dir + "/root.cow");
    child.WriteTo(dir + "/child.cow");
    bench.WriteTo(dir + "/bench.cow");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vm_disks: cannot write the disks in %s: %s\n", dir.c_str(), e.what());
    return 1;
  }
  std::ofstream manifest(dir + "/manifest.txt");
  manifest << "root.generation " << root.generation() << "\n"
           << "child.generation " << child.generation() << "\n"
           << "bench.partition.sectors " << kBenchPart.count << "\n";
  if (!manifest) {
    std::fprintf(stderr, "vm_disks: cannot write %s/manifest.txt\n", dir.c_str());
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
  DiskHandle* disk = DiskOpen(name, false, false, false);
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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "make") == 0) return Make(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "check") == 0) return Check(argv[2], argv[3]);
  std::fprintf(stderr, "usage: %s make DIR | check DIR RESULT\n", argv[0]);
  return 2;
}
