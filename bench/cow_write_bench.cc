// Write throughput of COW disks against plain pwrite.
//
// In a fresh directory under TMPDIR, each round writes a 1 GiB disk front
// to back in 4 KiB and in 128 KiB requests: into a fresh raw file with
// pwrite, into a fresh COW root disk and into a fresh COW child whose
// parent holds data in every grain (so partial grains are copied from it),
// all through the disk's write slot. The data are non-zero, so every grain
// is stored. Files are made before the clock starts and removed after each
// pass; the measurements take turns over the rounds and the best of each is
// shown, as the machine may be busy with other work.
//
//   cow_write_bench [--mib N] [--rounds N]   (N MiB of the disk per pass; 1024)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), Msg_PendingText());
  std::exit(1);
}

DiskHandle* OpenWritable(const std::string& name) {
  DiskHandle* disk = Disk_Open(name.c_str(), true, true);
  if (disk == nullptr) Die("cannot open " + name);
  return disk;
}

// Writes sectors [0, total) in requests of `sectors` from `data`; answers
// the MiB/s, 0 when a write fails.
using WriteFn = std::function<bool(uint32_t first, uint32_t count, const uint8_t* data)>;

double MiBps(const WriteFn& write, uint32_t total, uint32_t sectors, const uint8_t* data) {
  auto t0 = std::chrono::steady_clock::now();
  for (uint32_t s = 0; s < total; s += sectors) {
    if (!write(s, sectors, data)) return 0;
  }
  std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
  return (static_cast<double>(total) * DISK_SECTOR_SIZE / (1024 * 1024)) / dt.count();
}

struct Files {
  std::string dir;
  std::string parent;  // a full root disk, made once

  std::string Path(const char* name) const { return dir + "/" + name; }
};

double RawPass(const Files& f, uint32_t total, uint32_t sectors, const uint8_t* data) {
  const std::string name = f.Path("raw.img");
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Die("cannot create " + name);
  double r = MiBps(
      [fd](uint32_t first, uint32_t count, const uint8_t* buf) {
        size_t len = size_t{count} * DISK_SECTOR_SIZE;
        return ::pwrite(fd, buf, len, static_cast<off_t>(uint64_t{first} * DISK_SECTOR_SIZE)) ==
               static_cast<ssize_t>(len);
      },
      total, sectors, data);
  ::close(fd);
  std::filesystem::remove(name);
  return r;
}

// One pass into a fresh COW file; the last request is read back to check it.
double CowPass(const Files& f, bool child, uint32_t total, uint32_t sectors, const uint8_t* data) {
  const std::string name = f.Path(child ? "child.cow" : "root.cow");
  if (child) {
    CowBuilder::Child(f.parent, kCapacity, 1).WriteTo(name);
  } else {
    CowBuilder::Root(kCapacity / 1024, 16, 64).WriteTo(name);
  }
  DiskHandle* disk = OpenWritable(name);
  double r = MiBps(
      [disk](uint32_t first, uint32_t count, const uint8_t* buf) { return disk->write(disk, first, count, buf) == 0; },
      total, sectors, data);
  std::vector<uint8_t> back(size_t{sectors} * DISK_SECTOR_SIZE);
  if (disk->read(disk, total - sectors, sectors, back.data()) != 0 ||
      std::memcmp(back.data(), data, back.size()) != 0) {
    Die(name + " does not read back what was written");
  }
  disk->close(disk);
  std::filesystem::remove(name);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t mib = 1024;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mib") == 0) mib = static_cast<uint32_t>(std::clamp(std::atoi(argv[i + 1]), 1, 1024));
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  const uint32_t total = mib * 2048;
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/pelnix-wbench.XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  Files f{tmpl, tmpl + "/parent.cow"};

  std::printf("building the parent in %s ...\n", f.dir.c_str());
  std::fflush(stdout);
  CowBuilder::Root(kCapacity / 1024, 16, 64)
      .StoreFilled(0, kCapacity / kGrain,
                   [](uint32_t first, uint8_t* grain) { testsupport::FillPattern(7, first, kGrain, grain); })
      .WriteTo(f.parent);

  const uint32_t requestSectors[2] = {8, 256};
  std::vector<uint8_t> data(256 * DISK_SECTOR_SIZE);
  testsupport::FillPattern(9, 0, 256, data.data());
  const char* names[3] = {"raw pwrite", "COW root", "COW child"};
  double best[3][2] = {};
  for (int round = 0; round < rounds; ++round) {
    for (int r = 0; r < 2; ++r) {
      const uint32_t n = requestSectors[r];
      best[0][r] = std::max(best[0][r], RawPass(f, total, n, data.data()));
      best[1][r] = std::max(best[1][r], CowPass(f, false, total, n, data.data()));
      best[2][r] = std::max(best[2][r], CowPass(f, true, total, n, data.data()));
    }
  }
  std::printf("%u MiB written per pass, best of %d\n", mib, rounds);
  std::printf("%-12s %12s %12s\n", "", "4 KiB", "128 KiB");
  for (int t = 0; t < 3; ++t) {
    std::printf("%-12s %7.0f MiB/s %7.0f MiB/s", names[t], best[t][0], best[t][1]);
    if (t > 0) std::printf("   (%.2fx, %.2fx raw)", best[t][0] / best[0][0], best[t][1] / best[0][1]);
    std::printf("\n");
  }
  std::filesystem::remove_all(f.dir);
  return 0;
}
