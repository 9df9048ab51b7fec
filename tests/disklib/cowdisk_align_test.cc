// Aligned placement. A file marked for it takes every new grain table and
// grain at the next multiple of its unit, the sectors between left as
// holes; a file without the mark, or with a unit it cannot use, is written
// exactly as before. Each file written here is compared byte for byte with
// the one CowBuilder places the same way, and read back through the library
// and through the file's own tables. New files carry the mark when the
// setting asks for it, and a shrink keeps it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "disklib/cowdisk.h"
#include "disklib/cowdisk_ops.h"
#include "tests/disklib/cow_ops_test_util.h"

namespace {

using cowops::CowOpsTest;
using cowops::Zeros;
using cowwrite::GenerationOf;
using cowwrite::kSector;
using cowwrite::Overlay;
using cowwrite::SameBytes;
using testsupport::CowBuilder;
using testsupport::CowChainContents;
using testsupport::CowImage;
using testsupport::g_recorder;
using testsupport::PatternSectors;
using testsupport::ReadCowImage;
using testsupport::ReadFile;

// Root disks of three root entries' ranges.
CowBuilder ThreeRanges(uint32_t g) { return CowBuilder::Root(3 * g, 16, 32, g); }

struct Request {
  uint32_t first;
  std::string bytes;
  bool stores;  // takes space: false for zeros written where nothing is stored
};

// Requests that take tables and grains every way the write path does.
std::vector<Request> Requests(uint32_t g) {
  const uint32_t range = 512 * g;
  return {
      {g / 2, PatternSectors(1, g / 2, 2 * g), true},                  // a new table, two partial grains, a whole one
      {range + 3, PatternSectors(2, range + 3, 1), true},              // one sector: table and grain of entry 1
      {g / 2 + 1, PatternSectors(3, g / 2 + 1, 2), true},              // in place, nothing taken
      {10 * g, Zeros(g), false},                                       // zeros over nothing stored: left out
      {range - g, PatternSectors(4, range - g, 3 * g), true},          // across entries 0 and 1
      {2 * range + g, PatternSectors(5, 2 * range + g, g + 1), true},  // entry 2
  };
}

// Whether every table and grain of `image` starts on a multiple of `unit`.
::testing::AssertionResult PlacedOn(const CowImage& image, uint32_t unit) {
  for (const auto& [entry, sector] : image.tables) {
    if (sector % unit != 0) return ::testing::AssertionFailure() << "the table of entry " << entry << " at " << sector;
  }
  for (const auto& [grain, sector] : image.grains) {
    if (sector % unit != 0) return ::testing::AssertionFailure() << "grain " << grain << " at " << sector;
  }
  return ::testing::AssertionSuccess();
}

class CowAlignTest : public CowOpsTest {};

TEST_F(CowAlignTest, WritesPlaceAsTheFilesMarkSays) {
  struct Case {
    const char* name;
    bool marked;
    uint32_t markUnit;
    bool settingOn;  // the setting only concerns new files
    uint32_t placement;
  };
  const Case cases[] = {
      {"unmarked", false, 0, false, 1},       {"unmarked, the setting on", false, 0, true, 1},
      {"marked 8", true, 8, false, 8},        {"marked 16, the setting on", true, 16, true, 16},
      {"marked 1", true, 1, false, 1},        {"mark of unit 0", true, 0, false, 1},
      {"mark of unit 3", true, 3, false, 1},  {"mark of unit 4096", true, 4096, false, 1},
  };
  for (uint32_t g : {32u, 4u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << ", G = " << g);
      Config_SetBool(c.settingOn, "cowdisk.alignedPlacement");
      const std::string name = File("d.cow");
      CowBuilder expected = ThreeRanges(g);
      if (c.marked) expected.SetAlignMark(c.markUnit);
      expected.WriteTo(name);
      std::string disk = ReadDisk(name);
      DiskHandle* handle = OpenUnlocked(name, true);
      ASSERT_NE(handle, nullptr);
      for (const Request& r : Requests(g)) {
        ASSERT_EQ(Write(handle, r.first, r.bytes), 0) << Pending();
        disk = Overlay(disk, r.first, r.bytes);
        if (r.stores) expected.Store(r.first, r.bytes);
      }
      handle->close(handle);
      const std::string file = ReadFile(name);
      expected.SetPlacement(c.placement).SetGeneration(GenerationOf(file));
      EXPECT_TRUE(SameBytes(file, expected.Build().bytes));
      const CowImage image = ReadCowImage(file);
      EXPECT_TRUE(PlacedOn(image, c.placement));
      EXPECT_TRUE(SameBytes(CowChainContents({file}, 3 * 512 * g), disk));
      EXPECT_TRUE(SameBytes(ReadDisk(name), disk));
      std::vector<std::string> problems;
      ASSERT_TRUE(COWDisk_Check(name.c_str(), &problems));
      EXPECT_EQ(problems, std::vector<std::string>{});
    }
  }
}

// A marked file whose grains a writer that ignores the mark placed one
// after the other stays sound: its open takes the next free sector from the
// file's length, and new tables and grains go to the next aligned sectors
// behind it.
TEST_F(CowAlignTest, AMarkedFileWithGrainsPlacedDenselyTakesItsNewOnesAligned) {
  const std::string name = File("d.cow");
  ThreeRanges(32).SetAlignMark(8).Store(0, PatternSectors(1, 0, 1)).Store(40, PatternSectors(1, 40, 1)).WriteTo(name);
  ASSERT_EQ(ReadFile(name).size(), 73 * kSector);  // 5 + a table + two grains
  const uint32_t range = 512 * 32;
  WriteThrough(name, 100, PatternSectors(2, 100, 1));
  WriteThrough(name, range + 1, PatternSectors(3, range + 1, 1));
  const CowImage image = ReadCowImage(ReadFile(name));
  EXPECT_EQ(image.grains.at(3), 80u);
  EXPECT_EQ(image.tables.at(1), 112u);
  EXPECT_EQ(image.grains.at(512), 120u);
  std::string disk = Zeros(3 * range);
  for (uint32_t s : {0u, 40u}) disk = Overlay(disk, s, PatternSectors(1, s, 1));
  disk = Overlay(Overlay(disk, 100, PatternSectors(2, 100, 1)), range + 1, PatternSectors(3, range + 1, 1));
  EXPECT_TRUE(SameBytes(ReadDisk(name), disk));
  EXPECT_TRUE(SameBytes(CowChainContents({image.bytes}, 3 * range), disk));
  std::vector<std::string> problems;
  ASSERT_TRUE(COWDisk_Check(name.c_str(), &problems));
  EXPECT_EQ(problems, std::vector<std::string>{});
}

// New files: the header sectors of one made with the setting off are those
// of every file made before (all zero past the header); with it on they
// hold the mark, and the first grain lands at sector 16 behind a table at 8.
TEST_F(CowAlignTest, NewRootsAndChildrenAreMarkedWhenTheSettingIsOn) {
  for (bool on : {false, true}) {
    for (bool child : {false, true}) {
      SCOPED_TRACE(testing::Message() << (child ? "child" : "root") << ", the setting " << (on ? "on" : "off"));
      Config_SetBool(on, "cowdisk.alignedPlacement");
      const std::string parentName = File("parent.cow"), name = File("new.cow");
      ThreeRanges(32).Store(0, PatternSectors(9, 0, 64)).WriteTo(parentName);
      DiskHandle* parent = child ? Disk_Open(parentName.c_str(), false, false) : nullptr;
      DiskOpenResult r = COWDisk_Create(name.c_str(), false, !child, 3 * 32, 16, 32, parent, 0);
      ASSERT_EQ(r.kind, DiskOpenResult::Kind::Opened) << Pending();
      const std::string fresh = ReadFile(name);
      CowBuilder same = child ? CowBuilder::Child(parentName, 3 * 512 * 32, parent->generation) : ThreeRanges(32);
      if (on) same.SetAlignMark(8);
      EXPECT_TRUE(SameBytes(fresh, same.SetGeneration(GenerationOf(fresh)).Build().bytes));
      ASSERT_EQ(Write(r.handle, 33, PatternSectors(2, 33, 1)), 0);
      r.handle->close(r.handle);
      const CowImage image = ReadCowImage(ReadFile(name));
      EXPECT_EQ(image.tables.at(0), on ? 8u : 5u);
      EXPECT_EQ(image.grains.at(1), on ? 16u : 9u);
      // A child's new grain holds the parent's sectors around the one written.
      std::string want = Overlay(child ? ReadDisk(parentName) : Zeros(3 * 512 * 32), 33, PatternSectors(2, 33, 1));
      EXPECT_TRUE(SameBytes(ReadDisk(name), want));
      ASSERT_EQ(::unlink(name.c_str()), 0);
    }
  }
}

// A shrink rebuilds a marked disk marked and placed on its unit, whatever
// the setting, and keeps an unmarked disk unmarked while the setting is
// off; either way its file is the one CowBuilder places for the grains kept.
TEST_F(CowAlignTest, ShrinkKeepsTheDisksPlacement) {
  for (uint32_t unit : {8u, 1u}) {
    SCOPED_TRACE(testing::Message() << "unit " << unit);
    const std::string name = File("d.cow");
    auto fill = [](CowBuilder b) {
      return b.Store(0, Zeros(32))
          .Store(40, PatternSectors(1, 40, 3))
          .Store(512 * 32 + 64, Zeros(32))
          .Store(2 * 512 * 32 + 7, PatternSectors(2, 2 * 512 * 32 + 7, 40));
    };
    CowBuilder old = ThreeRanges(32).SetPlacement(unit);
    if (unit != 1) old.SetAlignMark(unit);
    fill(old).WriteTo(name);
    const std::string before = ReadDisk(name);
    g_recorder.questionAnswers = {0};
    ASSERT_TRUE(COWDisk_Shrink(name.c_str())) << Pending();
    const std::string file = ReadFile(name);
    CowBuilder kept = ThreeRanges(32).SetPlacement(unit).SetGeneration(GenerationOf(file));
    if (unit != 1) kept.SetAlignMark(unit);
    kept.Store(40, PatternSectors(1, 40, 3)).Store(2 * 512 * 32 + 7, PatternSectors(2, 2 * 512 * 32 + 7, 40));
    EXPECT_TRUE(SameBytes(file, kept.Build().bytes));
    EXPECT_TRUE(SameBytes(ReadDisk(name), before));
  }
}

// A commit writes into its parent through the parent's write path: the
// parent's new tables and grains follow the parent's mark, whatever the
// child's placement or the setting.
TEST_F(CowAlignTest, ACommitPlacesTheParentsNewGrainsAsItsMarkSays) {
  for (uint32_t unit : {8u, 1u}) {
    SCOPED_TRACE(testing::Message() << "parent unit " << unit);
    const std::string root = File("root.cow"), child = File("child.cow");
    CowBuilder parent = ThreeRanges(32).SetPlacement(unit).Store(0, PatternSectors(1, 0, 32));
    if (unit != 1) parent.SetAlignMark(unit);
    parent.WriteTo(root);
    CowBuilder::Child(root, 3 * 512 * 32, 1)
        .SetPlacement(8)
        .SetAlignMark(8)
        .Store(40, PatternSectors(2, 40, 3))
        .Store(512 * 32 + 5, PatternSectors(2, 512 * 32 + 5, 1))
        .WriteTo(child);
    const std::string chain = ReadDisk(child);
    bool resumed = false;
    ASSERT_TRUE(COWDisk_Commit(child.c_str(), &resumed)) << Pending();
    const std::string file = ReadFile(root);
    parent.Store(40, PatternSectors(2, 40, 3)).Store(512 * 32 + 5, PatternSectors(2, 512 * 32 + 5, 1));
    EXPECT_TRUE(SameBytes(file, parent.SetGeneration(GenerationOf(file)).Build().bytes));
    EXPECT_TRUE(SameBytes(ReadDisk(root), chain));
  }
}

}  // namespace
