// The extents of a COW read: read back from their files (zeros where they
// say so) they give exactly the bytes of the read slot, and a disk that
// cannot be mapped says so without leaving a message behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "disklib/diskmap.h"
#include "tests/disklib/cow_test_util.h"
#include "tests/support/mem_disk.h"
#include "tests/support/test_support.h"

namespace {

using cowtest::CowTest;
using testsupport::CowBuilder;
using testsupport::PatternSectors;

constexpr uint32_t kSector = DISK_SECTOR_SIZE;

class CowMapTest : public CowTest {
 protected:
  // A 3-file chain over 2048 sectors (G = 32): the root stores sectors
  // 0-95 and 1000-1063, the middle 64-127 and 1500-1531, the top 96-159
  // (over both) and 2016-2047; the rest reads as zeros.
  void SetUp() override {
    CowTest::SetUp();
    CowBuilder root = CowBuilder::Root(16, 4, 32);
    root.Store(0, PatternSectors(1, 0, 96)).Store(1000, PatternSectors(1, 1000, 64)).WriteTo(dir_.File("root.cow"));
    CowBuilder mid = CowBuilder::Child(dir_.File("root.cow"), root.capacity(), root.generation());
    mid.SetGeneration(7).Store(64, PatternSectors(2, 64, 64)).Store(1500, PatternSectors(2, 1500, 32));
    mid.WriteTo(dir_.File("mid.cow"));
    CowBuilder::Child(dir_.File("mid.cow"), root.capacity(), 7)
        .Store(96, PatternSectors(3, 96, 64))
        .Store(2016, PatternSectors(3, 2016, 32))
        .WriteTo(dir_.File("top.cow"));
    top_ = MustOpen(dir_.File("top.cow"));
  }
  void TearDown() override {
    if (top_ != nullptr) top_->close(top_);
    CowTest::TearDown();
  }

  // The bytes the extents stand for.
  static std::string Gather(const std::vector<DiskExtent>& extents) {
    std::string bytes;
    for (const DiskExtent& e : extents) {
      std::string part(e.length, '\0');
      if (e.fd != -1) {
        EXPECT_EQ(::pread(e.fd, part.data(), part.size(), static_cast<off_t>(e.offset)),
                  static_cast<ssize_t>(part.size()));
      }
      bytes += part;
    }
    return bytes;
  }

  testsupport::TempDir dir_;
  DiskHandle* top_ = nullptr;
};

TEST_F(CowMapTest, ExtentsHoldTheBytesOfTheRead) {
  struct Range {
    uint32_t first, count;
  };
  for (Range r : {Range{0, 1}, Range{0, 2048}, Range{60, 8}, Range{90, 80}, Range{159, 2}, Range{200, 700},
                  Range{999, 70}, Range{1500, 32}, Range{2000, 48}, Range{2047, 1}, Range{31, 34}}) {
    SCOPED_TRACE(testing::Message() << r.first << "+" << r.count);
    std::vector<DiskExtent> extents;
    ASSERT_TRUE(Disk_MapRead(top_, r.first, r.count, &extents));
    uint64_t total = 0;
    for (size_t i = 0; i < extents.size(); ++i) {
      total += extents[i].length;
      if (i > 0) {
        // Neighbours in one file, and runs of zeros, come merged.
        const DiskExtent& a = extents[i - 1];
        const DiskExtent& b = extents[i];
        EXPECT_FALSE(a.fd == b.fd && (a.fd == -1 || a.offset + a.length == b.offset));
      }
    }
    EXPECT_EQ(total, uint64_t{r.count} * kSector);
    EXPECT_TRUE(Gather(extents) == Read(top_, r.first, r.count));
  }
  EXPECT_EQ(Pending(), "");
}

TEST_F(CowMapTest, ContiguousGrainsAreOneExtent) {
  // Sectors 96-159 are two grains stored one after the other in the top.
  std::vector<DiskExtent> extents;
  ASSERT_TRUE(Disk_MapRead(top_, 96, 64, &extents));
  ASSERT_EQ(extents.size(), 1u);
  EXPECT_EQ(extents[0].length, 64u * kSector);
  // Nothing stored anywhere: one run of zeros.
  ASSERT_TRUE(Disk_MapRead(top_, 200, 700, &extents));
  ASSERT_EQ(extents.size(), 1u);
  EXPECT_EQ(extents[0].fd, -1);
}

TEST_F(CowMapTest, UnmappableDisksAnswerFalseAndLeaveNothingPending) {
  std::vector<DiskExtent> extents{{3, 0, 512}};
  // Not a COW disk.
  testsupport::MemDisk mem(64);
  EXPECT_FALSE(Disk_MapRead(mem.handle(), 0, 8, &extents));
  EXPECT_TRUE(extents.empty());
  // Beyond the disk.
  EXPECT_FALSE(Disk_MapRead(top_, 2040, 9, &extents));
  EXPECT_EQ(Pending(), "");

  // A damaged grain entry in the middle file: the map answers false and the
  // read reports the damage once, as it does without the map.
  top_->close(top_);
  top_ = nullptr;
  testsupport::CowImage image = CowBuilder::Child(dir_.File("root.cow"), 2048, 1)
                                    .SetGeneration(7)
                                    .Store(64, PatternSectors(2, 64, 64))
                                    .Build();
  image.Put32(image.GrainEntryOffset(64), 0xFFFFFF);
  image.WriteTo(dir_.File("mid.cow"));
  top_ = MustOpen(dir_.File("top.cow"));
  EXPECT_FALSE(Disk_MapRead(top_, 60, 8, &extents));
  EXPECT_EQ(Pending(), "");
  int rc = 0;
  Read(top_, 60, 8, &rc);
  EXPECT_NE(rc, 0);
  EXPECT_NE(Pending().find("is damaged"), std::string::npos) << Pending();
}

// The chain is followed through the capability, whatever the parent's type:
// a parent of another type that maps its runs is mapped, and one whose
// capability is taken away is not.
TEST_F(CowMapTest, ParentOfAnotherTypeIsMappedThroughItsCapability) {
  static const DiskStoredRuns kZeros = {
      .mapRead = [](DiskHandle*, uint32_t, uint32_t count, std::vector<DiskExtent>* out) {
        out->push_back({-1, 0, uint64_t{count} * DISK_SECTOR_SIZE});
        return true;
      },
      .mapRewrite = nullptr,
      .writeFromPipe = nullptr,
  };
  cowtest::RecordingDisk parent("parent", 2048, 1, 9);
  const testsupport::CowImage image = CowBuilder::Child("parent", 2048, 1).Store(96, PatternSectors(3, 96, 64)).Build();
  DiskHandle* child = cowtest::OpenChildImage(image, dir_.File("over.cow"), parent, false);
  ASSERT_NE(child, nullptr);
  std::vector<DiskExtent> extents;
  EXPECT_FALSE(Disk_MapRead(child, 64, 64, &extents));  // no capability yet
  parent.handle()->storedRuns = &kZeros;
  ASSERT_TRUE(Disk_MapRead(child, 64, 64, &extents));
  ASSERT_EQ(extents.size(), 2u);
  EXPECT_EQ(extents[0].fd, -1);
  EXPECT_EQ(extents[0].length, 32u * kSector);
  EXPECT_NE(extents[1].fd, -1);
  EXPECT_EQ(extents[1].length, 32u * kSector);
  EXPECT_TRUE(parent.calls.empty());  // mapped, not read
  // Read-only: nothing is a rewrite.
  EXPECT_FALSE(Disk_MapRewrite(child, 96, 32, &extents));
  child->close(child);
}

}  // namespace
