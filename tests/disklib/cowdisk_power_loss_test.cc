// Power losses under COW disks. Seeded random workloads of writes, flushes
// and reopens run on a root disk and on a child over a parent full of data
// (so new grains carry copied parent sectors), with the power cut before a
// random write or sync of the files (testsupport::PowerLossFiles). After
// each cut the files are given a state the cut could leave (unsynced writes
// lost whole, in part or in any order) and opened again: the file must be
// sound, every sector must read as the last finished flush left it or as
// one of the writes after that flush put it, the parent must be unchanged,
// and a file whose generation is still the one it had before must read as
// it did before.
#include <algorithm>
#include <random>
#include <tuple>
#include <string>
#include <vector>

#include "disklib/cowdisk.h"
#include "config/config.h"
#include "disklib/cowdisk_ops.h"
#include "tests/disklib/cow_write_test_util.h"
#include "tests/support/power_loss.h"

namespace {

using cowwrite::GenerationOf;
using cowwrite::kSector;
using testsupport::CowBuilder;
using testsupport::PatternSectors;
using testsupport::PowerLossFiles;
using testsupport::ReadFile;

// One kind of workload.
struct Workload {
  const char* name;
  bool child;
  uint32_t grainSize;
  uint32_t cylinders;  // of 16 heads and 32 sectors
  int rounds;
  int block;  // rounds per test, so that no test runs long (under the sanitizers a round is slow)
  int ops;
  uint32_t hot;        // sectors at the start of the disk that half the writes go to
  uint32_t maxSmall;   // sectors of a small write
  uint32_t bigEvery;   // one write in bigEvery is large (256 to 2303 sectors); 0: none
  uint32_t spread;     // one-sector writes spread over the ranges of this many tables; 0: no
  uint32_t align;      // the written file's mark for aligned placement, in sectors; 0: unmarked
};

const Workload kWorkloads[] = {
    // Three root entries at G = 4; large writes reach the bound of held entries.
    {"Root", false, 4, 9, 1000, 100, 60, 600, 24, 12, 0, 0},
    // A child over a parent with data everywhere, two root entries at G = 8.
    {"Child", true, 8, 9, 1000, 100, 60, 600, 40, 12, 0, 0},
    // One sector into each of 140 tables' ranges at G = 1: held tables leave
    // the cache of 128.
    {"ManyTables", false, 1, 140, 100, 25, 300, 0, 1, 0, 140, 0},
    // Files placed on 4 KiB boundaries: at G = 4 a hole follows every new
    // grain and table; at G = 8 one follows every new table.
    {"AlignedRoot", false, 4, 9, 300, 100, 60, 600, 24, 12, 0, 8},
    {"AlignedChild", true, 8, 9, 300, 100, 60, 600, 40, 12, 0, 8},
};

constexpr uint32_t kMark = 0x9A7E0000;

// Sector s as write w puts it there.
void FillSector(int w, uint32_t s, uint32_t* words) {
  words[0] = kMark + static_cast<uint32_t>(w);
  words[1] = s;
  for (uint32_t i = 2; i < kSector / 4; ++i) words[i] = (static_cast<uint32_t>(w) * 2246822519u) ^ (s * 131 + i);
}

// What a round found wrong; counted over all rounds.
struct Faults {
  int damaged = 0;      // the file does not open, check or read cleanly
  int lostFlushed = 0;  // a sector holds neither its flushed contents nor a later write's
  int lostZeros = 0;    // ... and it reads as zeros
  int generation = 0;   // the old generation over changed contents
  int parent = 0;       // the parent file changed
  std::vector<uint32_t> seeds;
  int Total() const { return damaged + lostFlushed + generation + parent; }
};

class CowPowerLossTest : public cowwrite::CowWriteTestBase,
                         public ::testing::WithParamInterface<std::tuple<int, int>> {
 protected:
  const Workload& w() const { return kWorkloads[std::get<0>(GetParam())]; }
  int block() const { return std::get<1>(GetParam()); }
  uint32_t Capacity() const { return w().cylinders * 16 * 32; }
  std::string rootBytes_, childBytes_, initial_;
  std::string Target() const { return File(w().child ? "child.cow" : "root.cow"); }

  // Writes the files of a round: built once, then copied.
  void BuildFiles() {
    const std::string root = File("root.cow");
    if (rootBytes_.empty()) {
      CowBuilder builder = CowBuilder::Root(w().cylinders, 16, 32, w().grainSize);
      if (w().align != 0 && !w().child) builder.SetAlignMark(w().align);
      if (w().child) {
        builder.StoreFilled(0, Capacity() / w().grainSize, [g = w().grainSize](uint32_t first, uint8_t* grain) {
          testsupport::FillPattern(1, first, g, grain);
        });
        CowBuilder child = CowBuilder::Child(root, Capacity(), 1, w().grainSize);
        if (w().align != 0) child.SetPlacement(w().align).SetAlignMark(w().align);
        childBytes_ = child.Store(100, PatternSectors(2, 100, 50)).Build().bytes;
      } else {
        builder.Store(40, PatternSectors(1, 40, 100));
      }
      rootBytes_ = builder.Build().bytes;
    }
    // The parent is never written: it is checked after every round.
    if (!w().child || initial_.empty()) testsupport::WriteFile(root, rootBytes_);
    if (w().child) testsupport::WriteFile(File("child.cow"), childBytes_);
    if (initial_.empty()) initial_ = ReadDisk(Target());
  }

  // Where the next write goes and how long it is.
  std::pair<uint32_t, uint32_t> NextRange(std::mt19937& rng, int op) const {
    const uint32_t cap = Capacity();
    if (w().spread != 0) {
      const uint32_t range = 512 * w().grainSize;
      return {static_cast<uint32_t>(op) % w().spread * range + rng() % range, 1};
    }
    uint32_t count = 1 + rng() % w().maxSmall;
    if (w().bigEvery != 0 && rng() % w().bigEvery == 0) count = 256 + rng() % 2048;
    count = std::min(count, cap);
    const uint32_t span = rng() % 2 ? std::min(w().hot, cap) : cap;
    const uint32_t first = span > count ? rng() % (span - count + 1) : 0;
    return {first, count};
  }

  // One round: the workload of `seed` with the power cut, the files
  // restored, the checks. Adds what it finds to *faults.
  void Round(uint32_t seed, Faults* faults) {
    BuildFiles();
    const std::string target = Target();
    const std::string& initial = initial_;
    ASSERT_EQ(initial.size(), size_t{Capacity()} * kSector);
    const uint32_t initialGeneration = GenerationOf(ReadFile(target));

    std::mt19937 rng(seed);
    testsupport::FlushedModel model(initial);
    {
      PowerLossFiles power({target, File("root.cow")}, seed);
      power.CutAtCall(1 + rng() % (3 * static_cast<uint32_t>(w().ops)));
      DiskHandle* disk = OpenUnlocked(target, true);
      ASSERT_NE(disk, nullptr);
      std::string data;
      for (int op = 0; op < w().ops && !power.cut(); ++op) {
        const uint32_t kind = rng() % 16;
        if (kind < 2 || kind == 15) {
          // A flush, or a close and a new open (a close flushes too).
          int rc = 0;
          if (kind == 15) {
            disk->close(disk);
            disk = power.cut() ? nullptr : OpenUnlocked(target, true);
          } else {
            rc = Disk_Flush(disk);
          }
          if (power.cut()) break;
          ASSERT_EQ(rc, 0);
          ASSERT_NE(disk, nullptr);
          model.Flushed();
          continue;
        }
        const auto [first, count] = NextRange(rng, op);
        const bool zeros = rng() % 8 == 0;
        data.assign(size_t{count} * kSector, '\0');
        for (uint32_t i = 0; !zeros && i < count; ++i) {
          FillSector(op, first + i, reinterpret_cast<uint32_t*>(data.data() + size_t{i} * kSector));
        }
        ASSERT_EQ(disk->write(disk, first, count, data.data()), 0) << Pending();
        model.Wrote(first, data);
      }
      power.Cut();
      if (disk != nullptr) disk->close(disk);
      power.Restore();
    }

    std::vector<std::string> problems;
    const bool checked = COWDisk_Check(target.c_str(), &problems);
    Msg_Reset();
    const std::string got = ReadDisk(target);
    Msg_Reset();
    if (!checked || !problems.empty() || got.size() != initial.size()) {
      ++faults->damaged;
      faults->seeds.push_back(seed);
      return;
    }
    uint32_t zeros = 0;
    const bool lost = model.Unexplained(got, &zeros) != 0;
    const bool lostZeros = zeros != 0;
    const bool generationKept = GenerationOf(ReadFile(target)) == initialGeneration;
    const bool parentChanged = w().child && ReadFile(File("root.cow")) != rootBytes_;
    faults->lostFlushed += lost;
    faults->lostZeros += lostZeros;
    faults->generation += generationKept && got != initial;
    faults->parent += parentChanged;
    if (lost || (generationKept && got != initial) || parentChanged) faults->seeds.push_back(seed);
  }
};

TEST_P(CowPowerLossTest, FlushedSectorsSurviveAnyPowerLoss) {
  // Nothing here is shared; lock files would only slow the rounds.
  Config_SetBool(false, "disk.locking");
  Faults faults;
  const int first = block() * w().block, end = std::min(first + w().block, w().rounds);
  for (int round = first; round < end; ++round) {
    ASSERT_NO_FATAL_FAILURE(Round(static_cast<uint32_t>(std::get<0>(GetParam()) * 100000 + round), &faults));
  }
  std::string seeds;
  for (size_t i = 0; i < faults.seeds.size() && i < 8; ++i) seeds += " " + std::to_string(faults.seeds[i]);
  EXPECT_EQ(faults.Total(), 0) << "of " << end - first << " power losses: " << faults.damaged << " damaged the file, "
                               << faults.lostFlushed << " lost flushed sectors (" << faults.lostZeros
                               << " of them as zeros), " << faults.generation
                               << " kept the old generation over changed contents, " << faults.parent
                               << " changed the parent; seeds" << seeds;
}

// Every block of every workload.
std::vector<std::tuple<int, int>> Blocks() {
  std::vector<std::tuple<int, int>> blocks;
  for (int k = 0; k < static_cast<int>(std::size(kWorkloads)); ++k) {
    for (int b = 0; b * kWorkloads[k].block < kWorkloads[k].rounds; ++b) blocks.emplace_back(k, b);
  }
  return blocks;
}

INSTANTIATE_TEST_SUITE_P(Workloads, CowPowerLossTest, ::testing::ValuesIn(Blocks()),
                         [](const auto& info) {
                           return std::string(kWorkloads[std::get<0>(info.param)].name) + "Block" +
                                  std::to_string(std::get<1>(info.param));
                         });

}  // namespace
