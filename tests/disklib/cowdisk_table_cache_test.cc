// The grain tables kept besides the current one: requests wandering over
// many root entries' ranges read each table once while they fit, read the
// same bytes when tables give way to others, and writes into kept tables
// reach the file, so that every handle reads what was written.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "disklib/cowdisk_state.h"
#include "tests/disklib/cow_test_util.h"
#include "tests/support/test_support.h"

namespace {

using cowtest::CowTest;
using testsupport::CowBuilder;
using testsupport::PatternSectors;

constexpr uint32_t kG = 4;                                // sectors per grain
constexpr uint32_t kRange = kG * COWDISK_GT_ENTRIES;      // sectors per root entry
constexpr uint32_t kRanges = 200;                         // more than the cache holds
constexpr uint32_t kTableBytes = COWDISK_GT_ENTRIES * 4;

// Counts the reads of whole grain tables.
int g_tableReads = 0;
ssize_t TableCountingPread(int fd, void* buf, size_t count, off_t offset) {
  if (count == kTableBytes) ++g_tableReads;
  return cowtest::CountingPread(fd, buf, count, offset);
}

class CowTableCacheTest : public CowTest {
 protected:
  // A root disk of kRanges ranges, each with a grain stored at its start and
  // one in its middle.
  void SetUp() override {
    CowTest::SetUp();
    g_tableReads = 0;
    CowBuilder root = CowBuilder::Root(kRanges * kRange / (16 * 64), 16, 64, kG);
    for (uint32_t r = 0; r < kRanges; ++r) {
      root.Store(r * kRange, PatternSectors(1, r * kRange, kG));
      root.Store(r * kRange + kRange / 2, PatternSectors(1, r * kRange + kRange / 2, kG));
    }
    root.WriteTo(dir_.File("root.cow"));
    expected_.assign(size_t{kRanges} * kRange * DISK_SECTOR_SIZE, '\0');
    for (uint32_t r = 0; r < kRanges; ++r) {
      for (uint32_t at : {r * kRange, r * kRange + kRange / 2}) Put(at, PatternSectors(1, at, kG));
    }
  }

  void Put(uint32_t sector, const std::string& bytes) {
    expected_.replace(size_t{sector} * DISK_SECTOR_SIZE, bytes.size(), bytes);
  }
  std::string Expected(uint32_t sector, uint32_t count) const {
    return expected_.substr(size_t{sector} * DISK_SECTOR_SIZE, size_t{count} * DISK_SECTOR_SIZE);
  }

  // Reads one sector of range r, in its first or its middle grain.
  void ExpectRead(DiskHandle* disk, uint32_t r, bool middle) {
    const uint32_t s = r * kRange + (middle ? kRange / 2 : 0) + 1;
    ASSERT_EQ(Read(disk, s, 1), Expected(s, 1)) << "sector " << s;
  }

  testsupport::TempDir dir_;
  std::string expected_;
  testsupport::SyscallOverride<std::remove_pointer_t<decltype(g_sys.pread)>> countTables_{g_sys.pread,
                                                                                       TableCountingPread};
};

TEST_F(CowTableCacheTest, TablesThatFitAreReadOnce) {
  DiskHandle* disk = MustOpen(dir_.File("root.cow"));
  // 128 tables: the current one and the kept ones.
  constexpr uint32_t kFit = COWDiskTableCache::kSlots + 1;
  for (int pass = 0; pass < 3; ++pass) {
    for (uint32_t r = 0; r < kFit; ++r) ExpectRead(disk, (r * 37) % kFit, pass % 2 == 1);
  }
  EXPECT_EQ(g_tableReads, static_cast<int>(kFit));
  disk->close(disk);
}

TEST_F(CowTableCacheTest, TablesGivingWayReadTheSameBytes) {
  DiskHandle* disk = MustOpen(dir_.File("root.cow"));
  std::mt19937 rng(5);
  for (int i = 0; i < 3000; ++i) ExpectRead(disk, rng() % kRanges, rng() % 2 == 0);
  // Whole reads over every range too, in one request.
  EXPECT_EQ(Read(disk, 0, kRanges * kRange), expected_);
  EXPECT_GT(g_tableReads, static_cast<int>(kRanges));  // tables gave way and came back
  disk->close(disk);
}

// Each file of a chain keeps its own tables: once read, a child's table and
// its parent's are not read again.
TEST_F(CowTableCacheTest, ChainsKeepEveryFilesTables) {
  constexpr uint32_t kRanges2 = 60;  // tables of both files fit
  CowBuilder child = CowBuilder::Child(dir_.File("root.cow"), kRanges * kRange, 1, kG);
  for (uint32_t r = 0; r < kRanges2; ++r) {
    const uint32_t at = r * kRange + kRange / 4;
    child.Store(at, PatternSectors(2, at, kG));
    Put(at, PatternSectors(2, at, kG));
  }
  child.WriteTo(dir_.File("child.cow"));
  DiskHandle* disk = MustOpen(dir_.File("child.cow"));
  for (int pass = 0; pass < 3; ++pass) {
    for (uint32_t r = 0; r < kRanges2; ++r) {
      ExpectRead(disk, (r * 7) % kRanges2, pass == 1);  // from the root
      const uint32_t own = ((r * 7) % kRanges2) * kRange + kRange / 4;
      ASSERT_EQ(Read(disk, own, 1), Expected(own, 1));  // from the child
    }
    EXPECT_EQ(g_tableReads, static_cast<int>(2 * kRanges2)) << "pass " << pass;
  }
  disk->close(disk);
}

TEST_F(CowTableCacheTest, WritesThroughKeptTablesReachTheFile) {
  DiskHandle* disk = MustOpen(dir_.File("root.cow"), true);
  std::mt19937 rng(9);
  // New grains (and rewrites) all over the disk, read back as they go.
  for (int i = 0; i < 1500; ++i) {
    const uint32_t s = (rng() % (kRanges * kRange)) & ~(kG - 1);
    const std::string data = PatternSectors(static_cast<uint8_t>(2 + i % 50), s, 2);
    ASSERT_EQ(disk->write(disk, s, 2, data.data()), 0) << Pending();
    Put(s, data);
    const uint32_t back = (rng() % (kRanges * kRange)) & ~(kG - 1);
    ASSERT_EQ(Read(disk, back, kG), Expected(back, kG)) << "sector " << back;
  }
  EXPECT_EQ(Read(disk, 0, kRanges * kRange), expected_);
  disk->close(disk);
  DiskHandle* fresh = MustOpen(dir_.File("root.cow"));
  EXPECT_EQ(Read(fresh, 0, kRanges * kRange), expected_);
  fresh->close(fresh);
}

}  // namespace
