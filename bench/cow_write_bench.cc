// Write throughput of COW disks against plain pwrite, with and without
// flushes.
//
// In a fresh directory under TMPDIR, each round writes N MiB of a 1 GiB
// disk in 4 KiB and in 128 KiB requests, front to back and in a random
// order of request-sized slots: into a fresh raw file with pwrite, into a
// fresh COW root disk and into a fresh COW child whose parent holds data in
// every grain (so partial grains are copied from it), all through the
// disk's write slot. Every pass runs once without flushes and once with a
// flush after every MiB written (fdatasync for the raw file, Disk_Flush for
// the COW disks), the way a file system that syncs often drives the
// export; each pass ends with a flush (fdatasync, Disk_Flush) and the
// close, whose time is counted. The data are
// non-zero, so every grain is stored. Files are made before the clock
// starts and removed after each pass; the measurements take turns over the
// rounds and the best of each is shown, as the machine may be busy with
// other work. The cost of a flush is the difference between the two runs
// of a pass divided by its flushes.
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
#include <numeric>
#include <random>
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

constexpr uint32_t kFlushEverySectors = 2048;  // 1 MiB

// How one pass writes: request size, order, flushes.
struct Pass {
  uint32_t sectors;  // per request
  bool random;       // request-sized slots in a random order, else front to back
  bool flushes;      // a flush after every MiB
};

// The first sectors of the requests of a pass over [0, total).
std::vector<uint32_t> Order(uint32_t total, const Pass& p) {
  std::vector<uint32_t> firsts(total / p.sectors);
  for (size_t i = 0; i < firsts.size(); ++i) firsts[i] = static_cast<uint32_t>(i) * p.sectors;
  if (p.random) std::shuffle(firsts.begin(), firsts.end(), std::mt19937(p.sectors));
  return firsts;
}

// Writes [0, total) as the pass says from `data`, flushing with `flush`,
// and finishes with `finish` (the close); answers the seconds, 0 when a
// write or flush fails.
using WriteFn = std::function<bool(uint32_t first, uint32_t count, const uint8_t* data)>;
using FlushFn = std::function<bool()>;

double Seconds(const WriteFn& write, const FlushFn& flush, const FlushFn& finish, uint32_t total, const Pass& p,
               const uint8_t* data) {
  const std::vector<uint32_t> firsts = Order(total, p);
  auto t0 = std::chrono::steady_clock::now();
  uint32_t sinceFlush = 0;
  for (uint32_t s : firsts) {
    if (!write(s, p.sectors, data)) return 0;
    sinceFlush += p.sectors;
    if (p.flushes && sinceFlush >= kFlushEverySectors) {
      if (!flush()) return 0;
      sinceFlush = 0;
    }
  }
  if (!finish()) return 0;
  std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
  return dt.count();
}

struct Files {
  std::string dir;
  std::string parent;  // a full root disk, made once

  std::string Path(const char* name) const { return dir + "/" + name; }
};

double RawPass(const Files& f, uint32_t total, const Pass& p, const uint8_t* data) {
  const std::string name = f.Path("raw.img");
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Die("cannot create " + name);
  auto sync = [fd] { return ::fdatasync(fd) == 0; };
  double r = Seconds(
      [fd](uint32_t first, uint32_t count, const uint8_t* buf) {
        size_t len = size_t{count} * DISK_SECTOR_SIZE;
        return ::pwrite(fd, buf, len, static_cast<off_t>(uint64_t{first} * DISK_SECTOR_SIZE)) ==
               static_cast<ssize_t>(len);
      },
      sync, sync, total, p, data);
  ::close(fd);
  std::filesystem::remove(name);
  return r;
}

// One pass into a fresh COW file; a request is read back to check it.
double CowPass(const Files& f, bool child, uint32_t total, const Pass& p, const uint8_t* data) {
  const std::string name = f.Path(child ? "child.cow" : "root.cow");
  if (child) {
    CowBuilder::Child(f.parent, kCapacity, 1).WriteTo(name);
  } else {
    CowBuilder::Root(kCapacity / 1024, 16, 64).WriteTo(name);
  }
  DiskHandle* disk = OpenWritable(name);
  double r = Seconds(
      [disk](uint32_t first, uint32_t count, const uint8_t* buf) { return disk->write(disk, first, count, buf) == 0; },
      [disk] { return Disk_Flush(disk) == 0; },
      [&] {
        std::vector<uint8_t> back(size_t{p.sectors} * DISK_SECTOR_SIZE);
        if (disk->read(disk, total - p.sectors, p.sectors, back.data()) != 0 ||
            std::memcmp(back.data(), data, back.size()) != 0) {
          Die(name + " does not read back what was written");
        }
        const bool flushed = Disk_Flush(disk) == 0;
        disk->close(disk);
        return flushed;
      },
      total, p, data);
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

  std::vector<uint8_t> data(256 * DISK_SECTOR_SIZE);
  testsupport::FillPattern(9, 0, 256, data.data());
  const char* names[3] = {"raw pwrite", "COW root", "COW child"};
  // Columns: sequential and random, 4 KiB and 128 KiB.
  const Pass shapes[4] = {{8, false, false}, {256, false, false}, {8, true, false}, {256, true, false}};
  const char* shapeNames[4] = {"seq 4K", "seq 128K", "rand 4K", "rand 128K"};
  double best[2][3][4];  // [flushes][target][shape]: seconds, least
  for (auto& a : best)
    for (auto& b : a)
      for (double& c : b) c = 1e30;
  for (int round = 0; round < rounds; ++round) {
    for (int flushes = 0; flushes < 2; ++flushes) {
      for (int c = 0; c < 4; ++c) {
        Pass p = shapes[c];
        p.flushes = flushes != 0;
        double t[3] = {RawPass(f, total, p, data.data()), CowPass(f, false, total, p, data.data()),
                       CowPass(f, true, total, p, data.data())};
        for (int k = 0; k < 3; ++k) {
          if (t[k] <= 0) Die("a pass failed");
          best[flushes][k][c] = std::min(best[flushes][k][c], t[k]);
        }
      }
    }
  }
  const double mibs = static_cast<double>(total) * DISK_SECTOR_SIZE / (1024 * 1024);
  const double flushesPerPass = static_cast<double>(total / kFlushEverySectors);
  std::printf("%u MiB written per pass, best of %d; MiB/s (x raw pwrite of the same pass)\n", mib, rounds);
  for (int flushes = 0; flushes < 2; ++flushes) {
    std::printf("\n%s\n%-12s", flushes ? "a flush after every MiB, and at the end" : "no flushes, a close at the end", "");
    for (const char* n : shapeNames) std::printf(" %16s", n);
    std::printf("\n");
    for (int k = 0; k < 3; ++k) {
      std::printf("%-12s", names[k]);
      for (int c = 0; c < 4; ++c) {
        std::printf(" %7.0f (%5.2fx)", mibs / best[flushes][k][c], best[flushes][0][c] / best[flushes][k][c]);
      }
      std::printf("\n");
    }
  }
  std::printf("\nms per flush (with flushes minus without, over %.0f flushes)\n%-12s", flushesPerPass, "");
  for (const char* n : shapeNames) std::printf(" %16s", n);
  std::printf("\n");
  for (int k = 0; k < 3; ++k) {
    std::printf("%-12s", names[k]);
    for (int c = 0; c < 4; ++c) std::printf(" %16.2f", (best[1][k][c] - best[0][k][c]) * 1000 / flushesPerPass);
    std::printf("\n");
  }
  std::filesystem::remove_all(f.dir);
  return 0;
}
