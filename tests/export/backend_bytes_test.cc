// The backend's byte ranges over a COW chain: reads and writes at any
// alignment against a model of the disk, on the whole disk and on an
// extent that starts inside it; zeroing that leaves unstored ranges
// unstored; block status from the stored runs, clipped to the range asked,
// a range of GiBs answered whole.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "disklib/disk.h"
#include "export/backend.h"
#include "export/export.h"
#include "export/nbd_wire.h"
#include "tests/disklib/cow_test_util.h"
#include "tests/support/cow_builder.h"
#include "tests/support/test_support.h"

namespace {

using cowtest::CowTest;
using testsupport::CowBuilder;

constexpr uint32_t kSector = 512;

// A block status asked for, and the runs it answers.
struct StatusCase {
  uint64_t offset, len;
  bool one;
  std::vector<BackendStatus> want;
};

void ExpectStatus(Export* ex, const StatusCase& c) {
  SCOPED_TRACE(testing::Message() << c.offset << "+" << c.len);
  std::vector<BackendStatus> got;
  ASSERT_EQ(Backend_BlockStatus(ex, c.offset, c.len, c.one, &got), 0);
  ASSERT_EQ(got.size(), c.want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].length, c.want[i].length) << i;
    EXPECT_EQ(got[i].flags, c.want[i].flags) << i;
  }
}

class BackendBytesTest : public CowTest {
 protected:
  void SetUp() override {
    CowTest::SetUp();
    // 130 cylinders of 16 * 63: grains of 32 sectors; sectors 0-63 stored in
    // the root, 64-95 in the child, the rest nowhere.
    const std::string root = dir_.File("root.cow"), child = dir_.File("child.cow");
    CowBuilder r = CowBuilder::Root(130, 16, 63);
    r.Store(0, testsupport::PatternSectors(1, 0, 64));
    r.WriteTo(root);
    CowBuilder c = CowBuilder::Child(root, r.capacity(), r.generation());
    c.Store(64, testsupport::PatternSectors(2, 64, 32));
    c.WriteTo(child);
    disk_ = Disk_OpenWithoutLock(child.c_str(), true);
    ASSERT_NE(disk_, nullptr) << Pending();
    model_.assign(size_t{disk_->capacity} * kSector, 0);
    const std::string a = testsupport::PatternSectors(1, 0, 64), b = testsupport::PatternSectors(2, 64, 32);
    std::copy(a.begin(), a.end(), model_.begin());
    std::copy(b.begin(), b.end(), model_.begin() + 64 * kSector);
  }
  void TearDown() override {
    if (disk_ != nullptr) disk_->close(disk_);
    CowTest::TearDown();
  }

  std::vector<uint8_t> Read(Export* ex, uint64_t offset, uint32_t len) {
    std::vector<uint8_t> out(len, 0xee);
    std::string why;
    EXPECT_EQ(Backend_ReadBytes(ex, offset, len, out.data(), &scratch_, &why), 0) << why;
    return out;
  }

  testsupport::TempDir dir_;
  DiskHandle* disk_ = nullptr;
  std::vector<uint8_t> model_;
  std::vector<uint8_t> scratch_;
};

TEST_F(BackendBytesTest, ReadsAndWritesAtAnyAlignmentMatchTheModel) {
  for (const uint64_t base : {uint64_t{0}, uint64_t{10}}) {  // the whole disk, and an extent from sector 10
    SCOPED_TRACE(base);
    Export ex(disk_, Extent{base, disk_->capacity - base}, false, ExportSettings{});
    struct Case {
      uint64_t offset;
      uint32_t len;
    };
    const Case cases[] = {{0, 1}, {1, 1}, {511, 2}, {513, 510}, {700, 4096}, {32 * kSector - 5, 10},
                          {95 * kSector + 100, 1000}, {200 * kSector + 1, 3 * kSector}, {1024, 1024}, {3, 0}};
    uint8_t tag = 0x40;
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.offset << "+" << c.len);
      std::vector<uint8_t> data(c.len, ++tag);
      std::string why;
      ASSERT_EQ(Backend_WriteBytes(&ex, c.offset, c.len, data.data(), c.offset % 2 == 0, &scratch_, &why), 0) << why;
      std::copy(data.begin(), data.end(), model_.begin() + static_cast<long>(base * kSector + c.offset));
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "read " << c.offset << "+" << c.len + 700);
      const uint32_t len = c.len + 700;
      const auto at = model_.begin() + static_cast<long>(base * kSector + c.offset);
      EXPECT_EQ(Read(&ex, c.offset, len), std::vector<uint8_t>(at, at + len));
    }
  }
}

TEST_F(BackendBytesTest, WritesToAReadOnlyExportAreRefused) {
  Export ex(disk_, Extent{0, disk_->capacity}, true, ExportSettings{});
  const uint8_t byte = 1;
  std::string why;
  EXPECT_EQ(Backend_WriteBytes(&ex, 3, 1, &byte, false, &scratch_, &why), EPERM);
  EXPECT_EQ(Backend_Zero(&ex, 0, 512, false, &scratch_, &why), EPERM);
  EXPECT_EQ(Read(&ex, 0, 16), std::vector<uint8_t>(model_.begin(), model_.begin() + 16));
}

TEST_F(BackendBytesTest, BlockStatusFollowsTheStoredRunsOfTheChain) {
  Export ex(disk_, Extent{0, disk_->capacity}, false, ExportSettings{});
  const uint32_t hole = NBD_STATE_HOLE | NBD_STATE_ZERO;
  const StatusCase cases[] = {
      // root and child runs merge into one data run; then the hole
      {0, 200 * kSector, false, {{96 * kSector, 0}, {104 * kSector, hole}}},
      {100, 96 * kSector - 100 + 7, false, {{96 * kSector - 100, 0}, {7, hole}}},
      {0, 200 * kSector, true, {{96 * kSector, 0}}},
      {96 * kSector + 3, 10, false, {{10, hole}}},
  };
  for (const StatusCase& c : cases) ExpectStatus(&ex, c);
}

// A range of GiBs is answered whole, up to the most 32 bits hold: runs
// that cross the 1 GiB windows it is mapped in come out as one, holes
// and data alike, so that a client walks a large sparse disk in few calls.
TEST(BackendBigStatusTest, ALongRangeIsAnsweredWholeAcrossGiBs) {
  testsupport::TempDir dir;
  // 8 GiB: 64 sectors stored across byte 2^30, 32 at byte 2.5 * 2^30.
  constexpr uint64_t kGiB = uint64_t{1} << 30, kAcross = kGiB / kSector - 32, kLater = 5 * kGiB / 2 / kSector;
  CowBuilder r = CowBuilder::Root(16644, 16, 63);
  r.Store(kAcross, testsupport::PatternSectors(1, kAcross, 64));
  r.Store(kLater, testsupport::PatternSectors(2, kLater, 32));
  r.WriteTo(dir.File("big.cow"));
  DiskHandle* disk = Disk_OpenWithoutLock(dir.File("big.cow").c_str(), false);
  ASSERT_NE(disk, nullptr);
  Export ex(disk, Extent{0, disk->capacity}, true, ExportSettings{});
  const uint32_t hole = NBD_STATE_HOLE | NBD_STATE_ZERO;
  const uint64_t most = UINT32_MAX - (kSector - 1);  // what one answer covers at most
  const StatusCase cases[] = {
      {0, UINT32_MAX, false,
       {{kAcross * kSector, hole},
        {64 * kSector, 0},
        {(kLater - kAcross - 64) * kSector, hole},
        {32 * kSector, 0},
        {static_cast<uint32_t>(most - (kLater + 32) * kSector), hole}}},
      // One run, a hole from past the first data to the second.
      {(kAcross + 64) * kSector, 3 * kGiB, true, {{(kLater - kAcross - 64) * kSector, hole}}},
      // Unaligned, from inside the first window into the third.
      {kGiB - 100, 2 * kGiB, false,
       {{100 + 32 * kSector, 0}, {(kLater - kAcross - 64) * kSector, hole}, {32 * kSector, 0},
        {static_cast<uint32_t>(kGiB - 100 + 2 * kGiB - (kLater + 32) * kSector), hole}}},
  };
  for (const StatusCase& c : cases) ExpectStatus(&ex, c);
  disk->close(disk);
}

TEST_F(BackendBytesTest, ZeroingStoresNothingWhereTheRangeReadsAsZeros) {
  Export ex(disk_, Extent{0, disk_->capacity}, false, ExportSettings{});
  std::string why;
  // Over data in both files and on into the hole.
  ASSERT_EQ(Backend_Zero(&ex, 60 * kSector + 1, 200 * kSector, true, &scratch_, &why), 0) << why;
  std::fill(model_.begin() + 60 * kSector + 1, model_.begin() + 260 * kSector + 1, 0);
  EXPECT_EQ(Read(&ex, 0, 300 * kSector), std::vector<uint8_t>(model_.begin(), model_.begin() + 300 * kSector));
  std::vector<BackendStatus> got;
  ASSERT_EQ(Backend_BlockStatus(&ex, 96 * kSector, 200 * kSector, false, &got), 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].flags, NBD_STATE_HOLE | NBD_STATE_ZERO) << "the zeroed hole was stored";
}

}  // namespace
