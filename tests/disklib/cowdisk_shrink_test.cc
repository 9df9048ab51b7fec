// Shrinking a root disk: the gain question, the file afterwards, the
// temporary file's place (another directory, another file system), the
// refusals, the 64-bit gain, and shrinks cut off at any write or killed at
// any moment, after which the disk reads exactly as before.
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "disklib/cowdisk_ops.h"
#include "tests/disklib/cow_ops_test_util.h"

namespace {

using namespace cowops;  // NOLINT: the fixture, its helpers and constants

// The kilobytes are cut to a whole number by integer division: a gain of 51200 bytes is shown as
// 50 KB.
std::string Proceed(const std::string& name, long long gain) {
  return "Shrinking the " + name + " virtual disk will reduce its size by " + std::to_string(gain) + " bytes (" +
         std::to_string(gain / 1024) + " KB).\nDo you want to proceed?";
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

bool g_noFork = false;
pid_t MaybeFork() {
  if (!g_noFork) return ::fork();
  errno = EAGAIN;
  return -1;
}

class CowShrinkTest : public CowOpsTest {
 protected:
  void SetUp() override {
    CowOpsTest::SetUp();
    disk_ = File("disk.cow");
  }
  // Root entry 0 holds two all-zero grains only; root entry 1 a zero grain
  // and a grain with one non-zero sector.
  CowBuilder Disk() const {
    // 20 * 16 * 64 is 20480 sectors, so two root entries are in use. The file takes 5 sectors for
    // header and directory, 8 for two tables and 128 for four grains, 141 in all.
    return CowBuilder::Root(20, 16, 64)
        .Store(0, Zeros(32))
        .Store(64, Zeros(32))
        .Store(kRange, Zeros(32))
        .Store(kRange + 100, PatternSectors(1, kRange + 100, 1));
  }
  std::string disk_;
};

TEST_F(CowShrinkTest, ZeroGrainsAndEmptiedTablesAreGainedAndLeftOut) {
  Disk().WriteTo(disk_);
  const std::string before = ReadDisk(disk_);
  const std::string child = File("child.cow");
  // This child records generation 1, the disk's generation before the shrink, and is there to show
  // that the shrink cuts it off.
  CowBuilder::Child(disk_, 20480, 1).WriteTo(child);
  g_recorder.questionAnswers = {0};
  ASSERT_TRUE(COWDisk_Shrink(disk_.c_str())) << Pending();
  // Three zero grains of 16384 bytes go, and with them the table of root entry 0, 2048 bytes,
  // because no grain is left in it. That makes 51200 bytes or 100 sectors, which is why the file
  // falls from 141 sectors to 41.
  EXPECT_EQ(g_recorder.QuestionTexts(), std::vector<std::string>{Proceed(disk_, 3 * 16384 + 2048)});
  // Header and directory, one table, the one grain kept whole.
  EXPECT_EQ(ReadFile(disk_).size(), (5u + 4 + 32) * kSector);
  EXPECT_TRUE(SameBytes(ReadDisk(disk_), before));
  EXPECT_FALSE(Exists(disk_ + ".tmp"));
  // The new generation makes children of the old file fail to open. Their grains were written over
  // the old contents, and the number is how a replaced parent is noticed.
  EXPECT_NE(HeaderOf(disk_).generation, 1u);
  EXPECT_FALSE(cowops::Opens(child));
  const auto progress = TakeProgress();
  // Four different messages are looked for below, and front() and back() need a list that isn't
  // empty.
  ASSERT_GE(progress.size(), 4u);
  EXPECT_EQ(progress.front(), std::pair("Computing the size gain for " + disk_ + "...", 0));
  EXPECT_EQ(progress.back(), std::pair(disk_ + " shrunk", 100));
  // The messages between the first and the last are searched for, not counted, so the number of
  // percentage steps may vary.
  EXPECT_NE(std::find(progress.begin(), progress.end(), std::pair("Size gain for " + disk_ + " computed", 100)),
            progress.end());
  EXPECT_NE(std::find_if(progress.begin(), progress.end(),
                         [&](const auto& p) { return p.first == "Shrinking " + disk_ + " to " + disk_ + ".tmp..."; }),
            progress.end());
}

// The shrunk file is the one that writing each kept grain through a new
// root disk's write path, in ascending order, makes: over two root entries'
// ranges, runs of grains that lie apart in the old file, and a last grain
// that reaches past the capacity.
TEST_F(CowShrinkTest, ShrunkFileIsTheOneTheWritePathMakes) {
  const uint32_t capacity = 21 * 16 * 63;  // 21168: the last grain is cut at 16 sectors
  // The grains are stored out of disk order on purpose. Sectors 0 to 63 are two neighbouring
  // grains that also lie together in the file, while those at 640 and kRange - 32 lie behind the
  // disk's last grain. The grain at 96 has data only in its last sector, 127, so it is lost if the
  // zero check stops early; the one at 64 is all zeros and must go.
  CowBuilder builder = CowBuilder::Root(21, 16, 63)
                           .Store(kRange + 64, PatternSectors(1, kRange + 64, 96))
                           .Store(0, PatternSectors(1, 0, 64))
                           .Store(64, Zeros(32))
                           .Store(96, Zeros(31) + PatternSectors(1, 127, 1))
                           .Store(capacity - 16, PatternSectors(1, capacity - 16, 16))
                           .Store(640, PatternSectors(1, 640, 32))
                           .Store(kRange - 32, PatternSectors(1, kRange - 32, 32));
  builder.WriteTo(disk_);
  const std::string before = ReadDisk(disk_);
  g_recorder.questionAnswers = {0};
  ASSERT_TRUE(COWDisk_Shrink(disk_.c_str())) << Pending();
  EXPECT_TRUE(SameBytes(ReadDisk(disk_), before));

  const std::string reference = File("ref.cow");
  DiskOpenResult r = COWDisk_Create(reference.c_str(), false, true, 21, 16, 63, nullptr, 0);
  ASSERT_EQ(r.kind, DiskOpenResult::Kind::Opened);
  for (uint32_t g = 0; g * 32 < capacity; ++g) {
    // The last grain starts at 661 * 32 = 21152 and has 21168 - 21152 = 16 sectors inside the
    // capacity. A full 32 would run past the disk.
    const uint32_t n = std::min(32u, capacity - g * 32);
    const std::string grain = before.substr(size_t{g} * 32 * kSector, size_t{n} * kSector);
    // Writing a zero grain would give it a place in the reference file, which the shrink doesn't
    // do, so such grains are skipped here as well.
    if (grain.find_first_not_of('\0') != std::string::npos) {
      ASSERT_EQ(Write(r.handle, g * 32, grain), 0);
    }
  }
  r.handle->close(r.handle);
  // The generation is masked because two separately made files need not share one. All other bytes
  // must agree, including the order of tables and grains.
  EXPECT_TRUE(SameBytes(WithoutGeneration(ReadFile(disk_)), WithoutGeneration(ReadFile(reference))));
}

// Nothing to gain: nothing is asked, the file stays as it is, and the
// caller is told so.
TEST_F(CowShrinkTest, EmptyDiskHasNothingToGainAndStaysAsItIs) {
  CowBuilder::Root(2048, 16, 64).WriteTo(disk_);
  const std::string bytes = ReadFile(disk_);
  g_recorder.questionAnswers = {0};
  ASSERT_TRUE(COWDisk_Shrink(disk_.c_str())) << Pending();
  EXPECT_TRUE(g_recorder.questions.empty());
  EXPECT_TRUE(ReadFile(disk_) == bytes);
  ASSERT_EQ(g_recorder.posts.size(), 1u);
  EXPECT_EQ(g_recorder.posts[0].severity, MSG_INFO);
  EXPECT_EQ(g_recorder.posts[0].text, disk_ + " holds no space that shrinking would give back; nothing to do.");
}

TEST_F(CowShrinkTest, NoLeavesEverythingAsItWas) {
  Disk().WriteTo(disk_);
  const std::string bytes = ReadFile(disk_);
  g_recorder.questionAnswers = {1};
  EXPECT_FALSE(COWDisk_Shrink(disk_.c_str()));
  EXPECT_EQ(ReadFile(disk_), bytes);
  EXPECT_FALSE(Exists(disk_ + ".tmp"));
  // Declining returns false like a failure but leaves no message, so callers can tell the two
  // apart by the pending text.
  EXPECT_EQ(Pending(), "");
}

TEST_F(CowShrinkTest, RefusalsName) {
  const std::string child = File("c.cow");
  Disk().WriteTo(disk_);
  CowBuilder::Child(disk_, 20480, 1).WriteTo(child);
  EXPECT_FALSE(COWDisk_Shrink(child.c_str()));
  EXPECT_EQ(Pending(), "Cannot shrink " + child +
                           ": it is a child disk (redo log). Commit it into its parent, or copy it into a new root "
                           "disk, first.\n");
  // A child disk is turned down before the user is asked about a gain.
  EXPECT_TRUE(g_recorder.questions.empty());
  Msg_Reset();

  // A temporary name of 256 characters.
  std::string longName = File("");
  // The disk's own path gets 252 characters, within the limit of 255, and only the added ".tmp"
  // takes it to 256. The directory's path must be shorter than 252, or the unsigned subtraction
  // wraps.
  longName += std::string(252 - longName.size(), 'n');
  Disk().WriteTo(longName);
  g_recorder.questionAnswers = {0};
  EXPECT_FALSE(COWDisk_Shrink(longName.c_str()));
  EXPECT_EQ(Pending(), "Cannot shrink " + longName + ": the name of the temporary virtual disk " + longName +
                           ".tmp is longer than 255 characters.\n");
}

// Free space: none next to the disk, plenty in the directory "other".
int StatfsNoRoomBesideTheDisk(const char* path, struct statfs* st) {
  int rc = Syscall_Defaults().statfs(path, st);
  // Only the count of available blocks is changed, the rest stays real. The match has no closing
  // slash, so a query for the directory itself counts as well as one for a file in it.
  if (rc == 0 && std::strstr(path, "/other") == nullptr) st->f_bavail = 0;
  return rc;
}

// A rename out of "other" crosses file systems.
int RenameAcrossFileSystems(const char* from, const char* to) {
  // Just moves out of "other" fail, with the error rename gives between file systems. A rename
  // within the disk's own directory still works, which the final replacement needs.
  if (std::strstr(from, "/other/") != nullptr) {
    errno = EXDEV;
    return -1;
  }
  return Syscall_Defaults().rename(from, to);
}

TEST_F(CowShrinkTest, TemporaryOnAnotherFileSystemIsBroughtHomeFirst) {
  Disk().WriteTo(disk_);
  const std::string before = ReadDisk(disk_);
  std::filesystem::create_directory(File("other"));
  testsupport::SyscallOverride noRoom(g_sys.statfs, StatfsNoRoomBesideTheDisk);
  testsupport::SyscallOverride exdev(g_sys.rename, RenameAcrossFileSystems);
  g_recorder.fileName = File("other/t.cow");
  g_recorder.questionAnswers = {0, 0};  // proceed; choose another place
  // The free space beside the disk is reported as zero all the way through, yet the shrink has to
  // succeed: the user's choice of place settles the matter.
  ASSERT_TRUE(COWDisk_Shrink(disk_.c_str())) << Pending();
  ASSERT_EQ(g_recorder.questions.size(), 2u);
  EXPECT_EQ(g_recorder.questions[1].text, "There is not enough free space left to create " + disk_ +
                                              ".tmp.\nDo you want to choose another location for the temporary "
                                              "virtual disk?");
  EXPECT_EQ(g_recorder.prompts, std::vector<std::string>{"Location of the temporary virtual disk"});
  EXPECT_TRUE(SameBytes(ReadDisk(disk_), before));
  EXPECT_EQ(ReadFile(disk_).size(), 41u * kSector);
  EXPECT_FALSE(Exists(File("other/t.cow")));
  // A copy brought next to the disk may have had a name of its own, so the whole directory is
  // checked for leftovers, not one path.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    const std::string leaf = entry.path().filename();
    EXPECT_TRUE(leaf == "disk.cow" || leaf == "other") << leaf;
  }
}

TEST_F(CowShrinkTest, NotEnoughRoomAndNoOtherPlaceChangesNothing) {
  Disk().WriteTo(disk_);
  const std::string bytes = ReadFile(disk_);
  testsupport::SyscallOverride noRoom(g_sys.statfs, StatfsNoRoomBesideTheDisk);
  // The first answer agrees to the shrink, the second declines another location.
  g_recorder.questionAnswers = {0, 1};
  EXPECT_FALSE(COWDisk_Shrink(disk_.c_str()));
  EXPECT_EQ(ReadFile(disk_), bytes);
  // The disk itself is no place for its temporary copy.
  g_recorder.questions.clear();
  g_recorder.questionAnswers = {0, 0};
  // Choosing the disk's own path would have the copy overwrite its source, so it is refused even
  // though the user picked it.
  g_recorder.fileName = disk_;
  EXPECT_FALSE(COWDisk_Shrink(disk_.c_str()));
  // The exact comparison also shows that declining a location in the first attempt left no message
  // behind.
  EXPECT_EQ(Pending(), "Cannot shrink " + disk_ + ": the temporary virtual disk " + disk_ + " is the disk itself.\n");
  EXPECT_EQ(ReadFile(disk_), bytes);
}

int RenameRefused(const char*, const char*) {
  errno = EACCES;
  return -1;
}

TEST_F(CowShrinkTest, FailedRenameKeepsTheOldDiskAndSaysWhereTheNewOneIs) {
  Disk().WriteTo(disk_);
  const std::string bytes = ReadFile(disk_);
  testsupport::SyscallOverride refused(g_sys.rename, RenameRefused);
  g_recorder.questionAnswers = {0};
  const size_t descriptors = DescriptorTargets("self").size();
  EXPECT_FALSE(COWDisk_Shrink(disk_.c_str()));
  EXPECT_EQ(DescriptorTargets("self").size(), descriptors);
  EXPECT_EQ(ReadFile(disk_), bytes);
  const std::string tmp = disk_ + ".tmp";
  EXPECT_EQ(Pending(), "Failed to put the shrunk disk " + tmp + " in the place of " + disk_ +
                           ": Permission denied\n" + disk_ + " is unchanged; the shrunk disk stays in " + tmp + ".\n");
  EXPECT_EQ(ReadFile(tmp).size(), 41u * kSector);
}

// The old file is freed once the new one is in place, by another process
// or, when none can be made, before the shrink returns; this process keeps
// no descriptor of it either way.
TEST_F(CowShrinkTest, OldFileIsFreedOnceTheNewOneIsInPlace) {
  testsupport::SyscallOverride fork(g_sys.fork, MaybeFork);
  for (bool noFork : {false, true}) {
    SCOPED_TRACE(noFork ? "no process could be made" : "freed by another process");
    g_noFork = noFork;
    Disk().WriteTo(disk_);
    const std::string before = ReadDisk(disk_);
    char* real = ::realpath(disk_.c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    const std::string path = real;
    std::free(real);
    g_recorder.questionAnswers = {0};
    ASSERT_TRUE(COWDisk_Shrink(disk_.c_str())) << Pending();
    const std::vector<std::string> mine = DescriptorTargets("self");
    EXPECT_EQ(std::count(mine.begin(), mine.end(), path + " (deleted)"), 0);
    if (noFork) {
      EXPECT_FALSE(SomeoneHoldsRemoved(path));
    }
    EXPECT_TRUE(testsupport::WaitUntil([&] { return !SomeoneHoldsRemoved(path); }));
    EXPECT_TRUE(SameBytes(ReadDisk(disk_), before));
    EXPECT_EQ(ReadFile(disk_).size(), 41u * kSector);
  }
  g_noFork = false;
}

TEST_F(CowShrinkTest, GainBeyondTwoGigabytesIsCountedIn64Bits) {
  // 131073 all-zero grains in holes of a sparse file, over 257 tables.
  const uint32_t grains = 131073, entries = 257;
  testsupport::CowImage image = CowBuilder::Root(grains, 32, 1).Build();
  // 257 entries take 1028 bytes, rounded up to 3 sectors. The tables therefore start at sector 7
  // and the grains at 7 + 257 * 4 = 1035.
  const uint32_t dirSectors = (entries * 4 + 511) / 512;
  const uint32_t firstTable = 4 + dirSectors, firstGrain = firstTable + entries * 4;
  image.bytes.resize(size_t{firstGrain} * kSector, '\0');
  for (uint32_t r = 0; r < entries; ++r) {
    image.Put32(image.RootEntryOffset(r), firstTable + r * 4);
    // The second condition ends the last table after its one grain; its other entries stay 0,
    // meaning unstored.
    for (uint32_t i = 0; i < 512 && r * 512 + i < grains; ++i) {
      image.Put32(size_t{firstTable + r * 4} * kSector + i * 4, firstGrain + (r * 512 + i) * 32);
    }
  }
  image.WriteTo(disk_);
  // Lengthening the file leaves a hole that reads as zeros and takes up almost no space. The size,
  // 2148029952 bytes, is past 2^31, hence the 64-bit arithmetic.
  ASSERT_EQ(::truncate(disk_.c_str(), static_cast<off_t>((uint64_t{firstGrain} + uint64_t{grains} * 32) * kSector)), 0);
  // Declining is enough here, since only the number in the question is of interest.
  g_recorder.questionAnswers = {1};
  EXPECT_FALSE(COWDisk_Shrink(disk_.c_str())) << Pending();
  // The sum is 2148026368, which is above 2147483647 and would turn negative in a signed 32-bit
  // count.
  const long long gain = 131073LL * 16384 + 257LL * 2048;
  EXPECT_GT(gain, 0x7fffffffLL);
  EXPECT_EQ(g_recorder.QuestionTexts(), std::vector<std::string>{Proceed(disk_, gain)});
}

TEST_F(CowShrinkTest, ShrinkCutOffAnywhereLeavesTheDiskReadingAsBefore) {
  Disk().WriteTo(disk_);
  const std::string before = ReadDisk(disk_);
  const std::string oldBytes = ReadFile(disk_);
  std::string clean;
  cowops::FaultedOperation op;
  op.yesFirst = 1;
  // Every round starts from the same file with no temporary beside it, so the leftovers of one cut
  // can't affect the next.
  op.setup = [&] {
    Disk().WriteTo(disk_);
    ::unlink((disk_ + ".tmp").c_str());
  };
  op.run = [&] { return COWDisk_Shrink(disk_.c_str()); };
  op.done = [&] {
    // The first completed run supplies the reference for later ones. The cut check compares with
    // it too, so a completed run has to come before a cut that finds the new file in place.
    if (clean.empty()) clean = WithoutGeneration(ReadFile(disk_));
    EXPECT_TRUE(SameBytes(WithoutGeneration(ReadFile(disk_)), clean));
    EXPECT_FALSE(Exists(disk_ + ".tmp"));
  };
  // Here the shrink itself noticed the fault and returned, so it must have removed its temporary
  // file. After a cut there was no chance to do so, and that check is left out.
  op.failed = [&] {
    EXPECT_EQ(ReadFile(disk_), oldBytes);
    EXPECT_FALSE(Exists(disk_ + ".tmp"));
  };
  op.cut = [&] {
    // The old file or the whole new one, never anything between.
    const std::string now = ReadFile(disk_);
    EXPECT_TRUE(now == oldBytes || WithoutGeneration(now) == clean);
    EXPECT_TRUE(SameBytes(ReadDisk(disk_), before));
    // A second shrink (over a temporary left behind) completes.
    g_recorder.questionAnswers = {0, 0};
    ASSERT_TRUE(COWDisk_Shrink(disk_.c_str())) << Pending();
    EXPECT_TRUE(SameBytes(ReadDisk(disk_), before));
  };
  cowops::RunFaultLoops(op);
  // The kill loop comes second because its cut check relies on the reference image that the fault
  // loops have filled in.
  cowops::RunKillLoop(op, 12, 3);
}

}  // namespace
