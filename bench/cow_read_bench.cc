// Read throughput of COW disks against plain pread.
//
// Builds, in a fresh directory under TMPDIR, a raw 1 GiB file, a fully
// written 1 GiB COW root disk holding the same bytes, and a three-file
// chain (root and two children) whose grains are spread over all three
// files in turn, so every grain of the chain comes from a different file
// than its neighbours; the chain reads as the same bytes too. Each is read
// once to warm the page cache and to check its bytes, then read end to end
// through the disk's read slot (pread for the raw file) in 4 KiB and 128 KiB
// requests. The machine may be busy with other work, so the measurements
// take turns over five rounds and the best of each is shown.
//
//   cow_read_bench [--keep]     (--keep leaves the files behind)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "disklib/disk.h"
#include "msg/msg.h"
#include "tests/support/cow_builder.h"

namespace {

using testsupport::CowBuilder;

constexpr uint32_t kCapacity = 2u * 1024 * 1024;  // sectors: 1 GiB
constexpr uint32_t kGrain = 32;
constexpr uint32_t kGrains = kCapacity / kGrain;
constexpr int kRounds = 5;

void Fill(uint32_t firstSector, uint8_t* grain) { testsupport::FillPattern(7, firstSector, kGrain, grain); }

void WriteRaw(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::vector<uint8_t> grain(kGrain * DISK_SECTOR_SIZE);
  bool ok = fd >= 0;
  for (uint32_t g = 0; ok && g < kGrains; ++g) {
    Fill(g * kGrain, grain.data());
    ok = ::write(fd, grain.data(), grain.size()) == static_cast<ssize_t>(grain.size());
  }
  if (fd < 0 || !ok || ::close(fd) != 0) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

// Chain file `index` (0 root, 1 and 2 children) stores every third grain.
CowBuilder ChainFile(int index, const std::string& parent) {
  CowBuilder b = index == 0 ? CowBuilder::Root(kCapacity / 1024, 16, 64)
                            : CowBuilder::Child(parent, kCapacity, 100 + index - 1);
  b.SetGeneration(100 + index);
  for (uint32_t g = index; g < kGrains; g += 3) b.StoreFilled(g * kGrain, 1, Fill);
  return b;
}

// Reads [0, capacity) in requests of `sectors`; answers false when a read
// fails or, with `check`, when its bytes differ from the raw file's.
using ReadFn = std::function<bool(uint32_t first, uint32_t count, uint8_t* buf)>;

bool ReadAll(const ReadFn& read, uint32_t sectors, int checkFd) {
  std::vector<uint8_t> buf(size_t{sectors} * DISK_SECTOR_SIZE), want(checkFd >= 0 ? buf.size() : 0);
  for (uint32_t s = 0; s < kCapacity; s += sectors) {
    if (!read(s, sectors, buf.data())) return false;
    if (checkFd >= 0) {
      off_t at = static_cast<off_t>(uint64_t{s} * DISK_SECTOR_SIZE);
      if (::pread(checkFd, want.data(), want.size(), at) != static_cast<ssize_t>(want.size())) return false;
      if (std::memcmp(buf.data(), want.data(), buf.size()) != 0) return false;
    }
  }
  return true;
}

// MiB/s of one pass; 0 when a read fails.
double MiBps(const ReadFn& read, uint32_t sectors) {
  auto t0 = std::chrono::steady_clock::now();
  if (!ReadAll(read, sectors, -1)) return 0;
  std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
  return 1024.0 / dt.count();
}

ReadFn DiskReader(DiskHandle* disk) {
  return [disk](uint32_t first, uint32_t count, uint8_t* buf) {
    return disk->read(disk, first, count, buf) == 0;
  };
}

DiskHandle* OpenOrDie(const std::string& name) {
  DiskHandle* disk = Disk_Open(name.c_str(), false, false);
  if (disk == nullptr) {
    std::fprintf(stderr, "cannot open %s: %s", name.c_str(), Msg_PendingText());
    std::exit(1);
  }
  return disk;
}

}  // namespace

int main(int argc, char** argv) {
  bool keep = argc > 1 && std::strcmp(argv[1], "--keep") == 0;
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/pelnix-bench.XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::string dir = tmpl;
  const std::string raw = dir + "/raw.img", root = dir + "/root.cow";
  const std::string chain[3] = {dir + "/chain0.cow", dir + "/chain1.cow", dir + "/chain2.cow"};

  std::printf("building files in %s ...\n", dir.c_str());
  std::fflush(stdout);
  WriteRaw(raw);
  CowBuilder full = CowBuilder::Root(kCapacity / 1024, 16, 64);
  full.StoreFilled(0, kGrains, Fill);
  full.WriteTo(root);
  for (int i = 0; i < 3; ++i) ChainFile(i, i > 0 ? chain[i - 1] : "").WriteTo(chain[i]);

  int rawFd = ::open(raw.c_str(), O_RDONLY | O_CLOEXEC);
  DiskHandle* rootDisk = OpenOrDie(root);
  DiskHandle* chainDisk = OpenOrDie(chain[2]);
  ReadFn rawRead = [rawFd](uint32_t first, uint32_t count, uint8_t* buf) {
    size_t len = size_t{count} * DISK_SECTOR_SIZE;
    return ::pread(rawFd, buf, len, static_cast<off_t>(uint64_t{first} * DISK_SECTOR_SIZE)) ==
           static_cast<ssize_t>(len);
  };
  struct Target {
    const char* name;
    ReadFn read;
  } targets[] = {
      {"raw pread", rawRead}, {"COW root", DiskReader(rootDisk)}, {"COW chain of 3", DiskReader(chainDisk)}};

  // Warm every file and check that each disk reads the raw file's bytes.
  for (const Target& t : targets) {
    if (!ReadAll(t.read, 256, rawFd)) {
      std::fprintf(stderr, "%s does not read the expected bytes\n", t.name);
      return 1;
    }
  }
  const uint32_t requestSectors[2] = {8, 256};
  double best[3][2] = {};
  for (int round = 0; round < kRounds; ++round) {
    for (int t = 0; t < 3; ++t) {
      for (int r = 0; r < 2; ++r)
        best[t][r] = std::max(best[t][r], MiBps(targets[t].read, requestSectors[r]));
    }
  }
  std::printf("%-16s %12s %12s\n", "", "4 KiB", "128 KiB");
  for (int t = 0; t < 3; ++t) {
    std::printf("%-16s %7.0f MiB/s %7.0f MiB/s", targets[t].name, best[t][0], best[t][1]);
    if (t > 0) std::printf("   (%.2fx, %.2fx raw)", best[t][0] / best[0][0], best[t][1] / best[0][1]);
    std::printf("\n");
  }
  chainDisk->close(chainDisk);
  rootDisk->close(rootDisk);
  ::close(rawFd);
  if (!keep) std::filesystem::remove_all(dir);
  return 0;
}
