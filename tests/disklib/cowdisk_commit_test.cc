// Committing a child into its parent: the parent reads as the chain did and
// its file is the one a commit sector by sector makes, progress lines,
// generations, refusals, and commits cut off at any write or killed at any
// moment and then finished by a second commit.
#include <string>
#include <vector>

#include "disklib/cowdisk_grain.h"
#include "disklib/cowdisk_ops.h"
#include "tests/disklib/cow_ops_test_util.h"

namespace {

using namespace cowops;  // NOLINT: the fixture, its helpers and constants

// A root of two root entries' ranges with data, and a child over it that
// stores: a grain of data where the root stores nothing, a grain of zeros
// there (left out of a root parent), a grain of zeros over the root's data
// (which must win), a grain whose first sectors are zeros, and runs of
// grains across the border of the two ranges.
struct Chain {
  std::string root, child;
  CowBuilder rootBuilder = CowBuilder::Root(20, 16, 64)
                               .Store(0, PatternSectors(1, 0, 96))
                               .Store(kRange - 64, PatternSectors(1, kRange - 64, 128));
  CowBuilder ChildBuilder() const {
    return CowBuilder::Child(root, rootBuilder.capacity(), rootBuilder.generation())
        .Store(32, Zeros(32))
        .Store(320, PatternSectors(2, 320, 32))
        .Store(640, Zeros(32))
        .Store(1024, Zeros(5) + PatternSectors(2, 1029, 27))
        .Store(kRange - 96, PatternSectors(2, kRange - 96, 200))
        .Store(20000, PatternSectors(2, 20000, 3));
  }
  void Write() const {
    rootBuilder.WriteTo(root);
    ChildBuilder().WriteTo(child);
  }
};

class CowCommitTest : public CowOpsTest {
 protected:
  Chain MakeChain() {
    Chain c;
    c.root = File("root.cow");
    c.child = File("child.cow");
    return c;
  }

  // The commit of Part's algorithm, one sector per parent write, into a
  // copy of the files in `dir`; answers the parent file it makes.
  std::string CommitSectorBySector(const Chain& c) {
    testsupport::TempDir other;
    Chain copy = c;
    copy.root = other.File("root.cow");
    copy.child = other.File("child.cow");
    copy.Write();
    DiskHandle* parent = OpenUnlocked(copy.root, true);
    DiskOpenResult r = COWDiskOpen(copy.child.c_str(), false, parent);
    EXPECT_EQ(r.kind, DiskOpenResult::Kind::Opened);
    DiskHandle* child = r.handle;
    std::string sector(kSector, '\0');
    for (uint32_t s = 0; s < child->capacity; ++s) {
      uint32_t fileSector = 0, run = 0;
      EXPECT_TRUE(COWDiskMapSector(child, s, false, &fileSector, &run));
      if (fileSector == 0) continue;
      child->read(child, s, 1, sector.data());
      parent->write(parent, s, 1, sector.data());
    }
    child->close(child);
    return ReadFile(copy.root);
  }
};

TEST_F(CowCommitTest, ParentReadsAsTheChainAndMatchesACommitSectorBySector) {
  const Chain c = MakeChain();
  c.Write();
  const std::string chainView = ReadDisk(c.child);
  const std::string childBytes = ReadFile(c.child);
  const uint32_t before = HeaderOf(c.root).generation;
  const std::string reference = CommitSectorBySector(c);
  TakeProgress();

  bool resumed = true;
  ASSERT_TRUE(COWDisk_Commit(c.child.c_str(), &resumed)) << Pending();
  EXPECT_FALSE(resumed);
  EXPECT_TRUE(SameBytes(ReadDisk(c.root), chainView));
  EXPECT_TRUE(SameBytes(WithoutGeneration(ReadFile(c.root)), WithoutGeneration(reference)));
  // The child keeps every byte but its mark in the zeros past its header:
  // "COMMITED" and the generation the parent has now.
  std::string marked = childBytes;
  const uint32_t now = HeaderOf(c.root).generation;
  marked.replace(COWDISK_HEADER_SIZE, 12, std::string("COMMITED") + std::string(reinterpret_cast<const char*>(&now), 4));
  EXPECT_TRUE(SameBytes(ReadFile(c.child), marked));
  std::string parent;
  EXPECT_EQ(COWDisk_CommitState(c.child.c_str(), &parent), COWDiskCommitState::kCommitted);
  EXPECT_EQ(parent, c.root);

  // A progress line at every 409th sector (51 of them), then the last one.
  const auto progress = TakeProgress();
  ASSERT_EQ(progress.size(), 52u);
  const uint32_t capacity = 20480, step = capacity / 50;
  for (uint32_t k = 0; k < 51; ++k) {
    EXPECT_EQ(progress[k], std::pair(std::string("Committing changes to ") + c.root,
                                     static_cast<int>(uint64_t{k} * step * 100 / capacity)));
  }
  EXPECT_EQ(progress[51], std::pair(std::string("Finished committing changes to ") + c.root, 100));

  // The parent has a new generation: the child and its siblings are done.
  EXPECT_NE(HeaderOf(c.root).generation, before);
  EXPECT_EQ(Disk_OpenWithoutLock(c.child.c_str(), false), nullptr);
  EXPECT_EQ(Pending(), "Disk version mismatch between '" + c.root + "' and '" + c.child + "' \n");
  Msg_Reset();
  EXPECT_FALSE(COWDisk_Commit(c.child.c_str(), &resumed));
  EXPECT_FALSE(resumed);
  EXPECT_EQ(Pending(), "Disk version mismatch between '" + c.root + "' and '" + c.child + "' \n");
}

TEST_F(CowCommitTest, EmptyChildOfASmallDiskShowsProgressAtEverySector) {
  const std::string root = File("small.cow"), child = File("c.cow");
  CowBuilder::Root(5, 4, 2).Store(3, PatternSectors(1, 3, 2)).WriteTo(root);
  CowBuilder::Child(root, 40, 1).WriteTo(child);
  const std::string rootBytes = ReadFile(root);
  bool resumed = false;
  ASSERT_TRUE(COWDisk_Commit(child.c_str(), &resumed)) << Pending();
  const auto progress = TakeProgress();
  ASSERT_EQ(progress.size(), 41u);
  for (int s = 0; s < 40; ++s) EXPECT_EQ(progress[s].second, s * 100 / 40);
  EXPECT_EQ(progress[40], std::pair("Finished committing changes to " + root, 100));
  // Nothing written but the generation.
  EXPECT_EQ(WithoutGeneration(ReadFile(root)), WithoutGeneration(rootBytes));
  EXPECT_NE(HeaderOf(root).generation, 1u);
}

TEST_F(CowCommitTest, MiddleOfAThreeFileChainTakesTheTopAndTheRootStays) {
  const std::string root = File("r.cow"), mid = File("m.cow"), top = File("t.cow");
  CowBuilder::Root(4, 16, 32).Store(0, PatternSectors(1, 0, 128)).WriteTo(root);
  CowBuilder::Child(root, 2048, 1).SetGeneration(7).Store(64, PatternSectors(2, 64, 64)).WriteTo(mid);
  CowBuilder::Child(mid, 2048, 7).Store(100, PatternSectors(3, 100, 100)).WriteTo(top);
  const std::string rootBytes = ReadFile(root);
  const std::string chainView = ReadDisk(top);
  bool resumed = false;
  ASSERT_TRUE(COWDisk_Commit(top.c_str(), &resumed)) << Pending();
  EXPECT_EQ(ReadFile(root), rootBytes);
  EXPECT_TRUE(SameBytes(ReadDisk(mid), chainView));
}

TEST_F(CowCommitTest, RefusalsChangeNothing) {
  const std::string root = File("r.cow"), missing = File("none.cow");
  CowBuilder::Root(4, 16, 32).WriteTo(root);
  bool resumed = false;
  EXPECT_FALSE(COWDisk_Commit(root.c_str(), &resumed));
  EXPECT_EQ(Pending(), "Cannot commit " + root + ": it is a root disk, which has no parent.\n");
  Msg_Reset();
  EXPECT_FALSE(COWDisk_Commit(missing.c_str(), &resumed));
  EXPECT_EQ(Pending(), "Failed to open disk " + missing + ": No such file or directory\n");
  Msg_Reset();
  const std::string orphan = File("orphan.cow");
  CowBuilder::Child(missing, 2048, 1).WriteTo(orphan);
  EXPECT_FALSE(COWDisk_Commit(orphan.c_str(), &resumed));
  EXPECT_EQ(Pending(), "Failed to open disk " + missing + ": No such file or directory\nFailure opening parent disk " +
                           missing + " of " + orphan + "\n");
}

// The faults: the child never changes but for its mark, and a commit cut off anywhere is
// finished by a second commit, which says it resumed once the parent has
// changed.
TEST_F(CowCommitTest, CommitCutOffAnywhereIsFinishedByASecondCommit) {
  const Chain c = MakeChain();
  c.Write();
  const std::string chainView = ReadDisk(c.child);
  const std::string childBytes = ReadFile(c.child);
  const std::string rootBytes = ReadFile(c.root);
  cowops::FaultedOperation op;
  op.setup = [&] { c.Write(); };
  op.run = [&] {
    bool resumed = false;
    return COWDisk_Commit(c.child.c_str(), &resumed);
  };
  op.done = [&] {
    EXPECT_TRUE(SameBytes(ReadDisk(c.root), chainView));
    EXPECT_EQ(cowops::WithoutCommitMark(ReadFile(c.child)), childBytes);
  };
  op.cut = [&] {
    EXPECT_EQ(cowops::WithoutCommitMark(ReadFile(c.child)), childBytes);
    // Cut before the parent changed, midway, or after the end: a commit
    // finishes it or finds it done.
    bool resumed = false;
    if (HeaderOf(c.root).generation == 1) {
      EXPECT_TRUE(SameBytes(WithoutGeneration(ReadFile(c.root)), WithoutGeneration(rootBytes)));
    }
    if (cowops::Opens(c.child) || HeaderOf(c.root).generation == 1 || !SameBytes(ReadDisk(c.root), chainView)) {
      ASSERT_TRUE(COWDisk_Commit(c.child.c_str(), &resumed)) << Pending();
    }
    EXPECT_TRUE(SameBytes(ReadDisk(c.root), chainView));
    EXPECT_EQ(cowops::WithoutCommitMark(ReadFile(c.child)), childBytes);
  };
  cowops::RunFaultLoops(op);
  cowops::RunKillLoop(op, 16, 5);
}

TEST_F(CowCommitTest, SecondCommitResumesAndSaysSo) {
  const Chain c = MakeChain();
  c.Write();
  const std::string chainView = ReadDisk(c.child);
  // Stop at the third write: the generation and a grain are in.
  ASSERT_EQ(cowwrite::RunForked([&] {
              cowwrite::g_writes = {.calls = 0, .at = 3, .fault = cowwrite::Fault::kCrash};
              bool resumed = false;
              COWDisk_Commit(c.child.c_str(), &resumed);
            }),
            cowwrite::kCrashedStatus);
  // The child does not open as it stands, but a commit accepts it.
  EXPECT_FALSE(cowops::Opens(c.child));
  bool resumed = false;
  ASSERT_TRUE(COWDisk_Commit(c.child.c_str(), &resumed)) << Pending();
  EXPECT_TRUE(resumed);
  EXPECT_TRUE(SameBytes(ReadDisk(c.root), chainView));
}

TEST_F(CowCommitTest, ParentWrittenByAnythingElseAfterACutIsRefused) {
  const Chain c = MakeChain();
  c.Write();
  ASSERT_EQ(cowwrite::RunForked([&] {
              cowwrite::g_writes = {.calls = 0, .at = 3, .fault = cowwrite::Fault::kCrash};
              bool resumed = false;
              COWDisk_Commit(c.child.c_str(), &resumed);
            }),
            cowwrite::kCrashedStatus);
  WriteThrough(c.root, 5000, PatternSectors(9, 5000, 1));
  const std::string rootBytes = ReadFile(c.root);
  bool resumed = false;
  EXPECT_FALSE(COWDisk_Commit(c.child.c_str(), &resumed));
  EXPECT_FALSE(resumed);
  EXPECT_EQ(Pending(), "Disk version mismatch between '" + c.root + "' and '" + c.child + "' \n");
  EXPECT_EQ(ReadFile(c.root), rootBytes);
}

}  // namespace
