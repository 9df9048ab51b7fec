// 4 KiB random writes into a COW disk placed on 4 KiB boundaries against
// one placed one sector after the other, with the file's pages cold and
// warm.
//
// In a fresh directory under TMPDIR (a disk-backed file system: on tmpfs
// the page cache is the storage and nothing is cold), two root disks of N
// MiB are made through the library, one with the setting
// cowdisk.alignedPlacement on and one with it off, and filled whole with
// non-zero data, so that every write afterwards rewrites stored sectors in
// place: in the aligned disk a 4 KiB write at a 4 KiB boundary of the disk
// covers one page of the file, in the other it covers parts of two (its
// grains start at odd sectors). Each round, for each disk in turn (the
// order alternating), the disk is opened writable, the file synced and,
// for a cold pass, its pages evicted with posix_fadvise(DONTNEED), for a
// warm one read whole into the cache; then K
// writes of 4 KiB at random 4 KiB-aligned places go through the write slot,
// followed by a flush and the close, all of which is timed. Both disks get
// the same places. Min and median over the rounds are printed, and a RATIO
// line: the unaligned disk's median time over the aligned one's (above 1:
// the aligned disk is faster).
//
//   align_bench [--mib N] [--writes K] [--rounds R]   (256, 4096, 5)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "config/config.h"
#include "disklib/disk.h"
#include "disklib/disk_front.h"
#include "msg/msg.h"
#include "tests/support/cow_builder.h"
#include "tests/support/test_support.h"

namespace {

constexpr uint32_t kPage = 8;  // sectors

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "align_bench: %s: %s\n", what.c_str(), Msg_PendingText());
  std::exit(1);
}

// Makes the disk `name` of `sectors` sectors (16 heads, 64 sectors a track)
// with the placement asked for, and writes every sector of it.
void MakeFull(const std::string& name, uint32_t sectors, bool aligned) {
  Config_SetBool(aligned, "cowdisk.alignedPlacement");
  DiskCreateParams params{DISK_TYPE_COW, 0};
  if (!Disk_Create(name.c_str(), sectors / 1024, 16, 64, &params)) Die("cannot create " + name);
  DiskHandle* disk = Disk_Open(name.c_str(), true, true);
  if (disk == nullptr) Die("cannot open " + name);
  std::vector<uint8_t> chunk(2048 * DISK_SECTOR_SIZE);
  for (uint32_t s = 0; s < disk->capacity; s += 2048) {
    testsupport::FillPattern(3, s, 2048, chunk.data());
    if (disk->write(disk, s, std::min<uint32_t>(2048, disk->capacity - s), chunk.data()) != 0) Die("cannot fill " + name);
  }
  disk->close(disk);
  const std::string head = testsupport::ReadFile(name).substr(2032, 8);
  if ((head == std::string("ALIGNED\0", 8)) != aligned) Die(name + " is not placed as asked");
}

// Writes `places` (first sectors) into the disk `name`, one page each,
// with its pages evicted first when `cold`; answers the seconds.
double Pass(const std::string& name, const std::vector<uint32_t>& places, bool cold) {
  DiskHandle* disk = Disk_Open(name.c_str(), true, true);
  if (disk == nullptr) Die("cannot open " + name);
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fdatasync(fd) != 0) Die("cannot sync " + name);
  if (cold && ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) Die("cannot evict " + name);
  // Warm: every page of the file read into the cache.
  std::vector<uint8_t> buf(1 << 20);
  while (!cold && ::read(fd, buf.data(), buf.size()) > 0) {
  }
  ::close(fd);
  std::vector<uint8_t> data(kPage * DISK_SECTOR_SIZE);
  const auto t0 = std::chrono::steady_clock::now();
  for (uint32_t s : places) {
    testsupport::FillPattern(5, s, kPage, data.data());
    if (disk->write(disk, s, kPage, data.data()) != 0) Die("cannot write " + name);
  }
  if (Disk_Flush(disk) != 0) Die("cannot flush " + name);
  disk->close(disk);
  const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
  return dt.count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t mib = 256, writes = 4096;
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mib") == 0) mib = static_cast<uint32_t>(std::clamp(std::atoi(argv[i + 1]), 8, 1024));
    if (std::strcmp(argv[i], "--writes") == 0) writes = static_cast<uint32_t>(std::max(1, std::atoi(argv[i + 1])));
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  Config_SetBool(false, "disk.locking");
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/pelnix-abench.XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) return 1;
  const std::string names[2] = {dir + "/aligned.cow", dir + "/unaligned.cow"};
  const uint32_t sectors = mib * 2048;
  std::printf("filling two %u MiB disks in %s ...\n", mib, dir.c_str());
  std::fflush(stdout);
  MakeFull(names[0], sectors, true);
  MakeFull(names[1], sectors, false);

  std::mt19937 rng(1);
  std::vector<double> seconds[2][2];  // [cold][aligned 0, unaligned 1]
  for (int round = 0; round < rounds; ++round) {
    for (int cold = 1; cold >= 0; --cold) {
      std::vector<uint32_t> places(writes);
      for (uint32_t& s : places) s = static_cast<uint32_t>(rng() % (sectors / kPage)) * kPage;
      for (int k = 0; k < 2; ++k) {
        const int which = (round + k) % 2;
        seconds[cold][which].push_back(Pass(names[which], places, cold != 0));
      }
    }
  }
  const double mibWritten = writes * 4.0 / 1024;
  std::printf("%u writes of 4 KiB at random 4 KiB boundaries of a full %u MiB disk, a flush at the end; "
              "%d rounds, interleaved\n", writes, mib, rounds);
  const char* what[2] = {"aligned", "unaligned"};
  for (int cold = 1; cold >= 0; --cold) {
    for (int k = 0; k < 2; ++k) {
      const double mn = *std::min_element(seconds[cold][k].begin(), seconds[cold][k].end());
      const double md = Median(seconds[cold][k]);
      std::printf("%-5s %-9s  min %7.3f s  median %7.3f s  (%6.1f MiB/s at the median)\n", cold ? "cold" : "warm",
                  what[k], mn, md, mibWritten / md);
    }
    std::printf("RATIO %s 4K random rewrite, unaligned/aligned median time: %.2f\n", cold ? "cold" : "warm",
                Median(seconds[cold][1]) / Median(seconds[cold][0]));
  }
  std::filesystem::remove_all(dir);
  return 0;
}
