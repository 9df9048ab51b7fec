// The map of a chain (which file holds each stored sector) and the check of
// a file's header, tables and length.
#include <string>
#include <vector>

#include "disklib/cowdisk_ops.h"
#include "tests/disklib/cow_ops_test_util.h"

namespace {

using namespace cowops;  // NOLINT: the fixture, its helpers and constants
using testsupport::CowImage;

// Writes COW files with CowBuilder, runs COWDisk_MapChain or COWDisk_Check on them and compares
// the result with values worked out by hand. A MapRun holds a run's sectors and its depth, where
// depth 0 is the opened file and larger depths lie nearer the root. Damage pairs one change to a
// good image with the first problem the check must list. The check's return value says whether it
// could examine the file, while faults in the file go into the list.
struct MapRun {
  uint32_t first, count, depth;
  bool operator==(const MapRun&) const = default;
};

// gtest finds this by argument-dependent lookup, so it has to stay in MapRun's namespace for
// failed comparisons to print readable runs.
void PrintTo(const MapRun& r, std::ostream* os) { *os << "{" << r.first << ", " << r.count << ", " << r.depth << "}"; }

class CowMapCheckTest : public CowOpsTest {};

TEST_F(CowMapCheckTest, EachSectorIsMappedWhereAReadFindsIt) {
  const std::string root = File("r.cow"), mid = File("m.cow"), top = File("t.cow");
  // The layers overlap: the middle file stores 32 to 95 and the top 64 to 127. So sectors 0 to 31
  // come from the root, 32 to 63 from the middle and 64 to 127 from the top.
  CowBuilder::Root(20, 16, 64)
      .Store(0, PatternSectors(1, 0, 64))
      .Store(192, PatternSectors(1, 192, 64))
      .Store(20448, PatternSectors(1, 20448, 32))
      .WriteTo(root);
  CowBuilder::Child(root, 20480, 1).SetGeneration(5).Store(32, PatternSectors(2, 32, 64)).WriteTo(mid);
  // Grain 16384 is stored before 16352, yet one run in disk order is expected, since runs follow
  // disk sectors and depth.
  CowBuilder::Child(mid, 20480, 5)
      .Store(64, PatternSectors(3, 64, 64))
      .Store(16384, PatternSectors(3, 16384, 32))
      .Store(16352, PatternSectors(3, 16352, 32))
      .WriteTo(top);
  DiskHandle* disk = OpenUnlocked(top, false);
  ASSERT_NE(disk, nullptr);
  std::vector<COWDiskRun> runs;
  std::vector<std::string> files;
  ASSERT_TRUE(COWDisk_MapChain(disk, &runs, &files)) << Pending();
  disk->close(disk);
  std::vector<MapRun> got;
  for (const COWDiskRun& r : runs) got.push_back({r.first, r.count, r.depth});
  // Grains 16352 and 16384 meet across two root entries' ranges: one run.
  const std::vector<MapRun> want = {{0, 32, 2}, {32, 32, 1}, {64, 64, 0}, {192, 64, 2}, {16352, 64, 0}, {20448, 32, 2}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(files, (std::vector<std::string>{top, mid, root}));
}

TEST_F(CowMapCheckTest, CleanFilesHaveNoProblems) {
  const std::string root = File("r.cow"), child = File("c.cow");
  CowBuilder::Root(20, 16, 64).Store(100, PatternSectors(1, 100, 40)).SetReserve(3).WriteTo(root);
  CowBuilder::Child(root, 20480, 1).Store(5, PatternSectors(2, 5, 1)).WriteTo(child);
  for (const std::string& name : {root, child}) {
    // The old entry shows that the check empties the list instead of adding to it.
    std::vector<std::string> problems{"left over"};
    ASSERT_TRUE(COWDisk_Check(name.c_str(), &problems)) << Pending();
    EXPECT_TRUE(problems.empty()) << problems[0];
  }
}

struct Damage {
  const char* what;
  void (*apply)(CowImage* image);
  std::string problem;  // the first problem listed
};

TEST_F(CowMapCheckTest, EachDamageIsNamed) {
  const CowBuilder good = CowBuilder::Root(20, 16, 64)
                              .Store(0, PatternSectors(1, 0, 32))
                              .Store(64, PatternSectors(1, 64, 32))
                              .Store(16384, PatternSectors(1, 16384, 32));
  // The good file has 109 sectors: header 0 to 3, root directory 4, first table 5 to 8, grains at
  // 9 and 41, second table 73 to 76, last grain 77 to 108. So the ragged length is 109 * 512 + 7 =
  // 55815, and moving the grain of sector 64 to 9 + 8 = 17 makes it overlap the first one.
  const Damage damages[] = {
      {"bad magic", [](CowImage* i) { i->Put32(0, 0x12345678); }, "bad magic number 0x12345678: not a COW disk"},
      {"version 2", [](CowImage* i) { i->Put32(4, 2); }, "unsupported version 2"},
      {"unknown flag", [](CowImage* i) { i->Put32(8, 3); }, "unknown flag bits 0x2"},
      {"grain size 24", [](CowImage* i) { i->Put32(16, 24); }, "grain size 24 is not a power of two from 1 to 2048 sectors"},
      {"root entries", [](CowImage* i) { i->Put32(24, 3); },
       "the root directory has 3 entries; a capacity of 20480 sectors needs 2"},
      {"geometry", [](CowImage* i) { i->Put32(36, 15); },
       "the geometry 20/15/64 does not make the capacity of 20480 sectors"},
      {"grain beyond the file", [](CowImage* i) { i->Put32(i->GrainEntryOffset(64), 900000); },
       "the grain of disk sector 64 is said to lie at sector 900000, outside the file's grains"},
      {"table in the header", [](CowImage* i) { i->Put32(i->RootEntryOffset(1), 2); },
       "root directory entry 1 places a grain table at sector 2, outside the file's tables"},
      {"grains on top of each other",
       [](CowImage* i) { i->Put32(i->GrainEntryOffset(64), i->Get32(i->GrainEntryOffset(0)) + 8); },
       "the grain of grain number 0 (sectors 9 to 40) and the grain of grain number 2 (sectors 17 to 48) overlap"},
      {"a ragged length", [](CowImage* i) { i->bytes.append(7, '\0'); },
       "the file length 55815 is not a whole number of sectors"},
      {"next free sector past the end", [](CowImage* i) { i->Put32(28, 100000); },
       "the header's next free sector 100000 lies beyond the end of the file (109 sectors)"},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    // Each case starts from a fresh image, so damages do not add up.
    CowImage image = good.Build();
    d.apply(&image);
    const std::string name = File("bad.cow");
    image.WriteTo(name);
    std::vector<std::string> problems;
    ASSERT_TRUE(COWDisk_Check(name.c_str(), &problems)) << Pending();
    ASSERT_FALSE(problems.empty());
    EXPECT_EQ(problems[0], d.problem);
  }
}

TEST_F(CowMapCheckTest, ChildWhoseParentChangedIsAProblemAndAMissingFileIsNot) {
  const std::string root = File("r.cow"), child = File("c.cow");
  CowBuilder::Root(4, 16, 32).SetGeneration(2).WriteTo(root);
  CowBuilder::Child(root, 2048, 1).WriteTo(child);
  std::vector<std::string> problems;
  // The child records parent generation 1 but the root has 2. The check still returns true,
  // because a failed open of an existing file is a finding.
  ASSERT_TRUE(COWDisk_Check(child.c_str(), &problems));
  EXPECT_EQ(problems, std::vector<std::string>{"the disk does not open: Disk version mismatch between '" + root +
                                               "' and '" + child + "'"});
  EXPECT_FALSE(COWDisk_Check(File("none").c_str(), &problems));
  // Only the missing file's message is pending: the mismatch text above went into the list and was
  // not left behind as well.
  EXPECT_EQ(Pending(), "Failed to open disk " + File("none") + ": No such file or directory\n");
}

}  // namespace
