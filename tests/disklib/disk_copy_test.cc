// Copying a disk, chain and all, into one new root disk: it reads like the
// source, stores no all-zero grain, matches a copy made sector by sector,
// and a copy cut off anywhere leaves the source as it was. Long whole-disk
// operations start their writeback off the caller's thread.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "disklib/cowdisk_ops.h"
#include "disklib/disk_front.h"
#include "tests/disklib/cow_ops_test_util.h"

namespace {

using namespace cowops;  // NOLINT: the fixture, its helpers and constants

// These tests flatten a root and its child into one new disk and hold the result against the
// chain. WriteChain lays down both source files, Copy runs the copy under test from the child's
// name, and NoZeroGrains walks what the new file stores. The tests take the source files' bytes
// before they start and compare them again afterwards, so WriteChain has to run first. The last
// test hands the same steps to the fault loops as callbacks, which set up the files anew, run the
// copy, and check what it left.
class DiskCopyTest : public CowOpsTest {
 protected:
  void SetUp() override {
    CowOpsTest::SetUp();
    root_ = File("root.cow");
    child_ = File("child.cow");
    copy_ = File("copy.cow");
  }
  // A root with data and zero grains, and a child whose zero grains hide
  // some of the root's data, over two root entries' ranges.
  void WriteChain() const {
    // The disk has 20 * 16 * 64 = 20480 sectors, the capacity the child below is given. The last
    // store starts 32 sectors before kRange and ends 64 after it, so its data crosses from one
    // root entry's range into the next.
    CowBuilder::Root(20, 16, 64)
        .Store(0, PatternSectors(1, 0, 64))
        .Store(64, Zeros(64))
        .Store(kRange - 32, PatternSectors(1, kRange - 32, 96))
        .WriteTo(root_);
    // The zeros at 32 hide the second half of the root's first 64 sectors, and those at kRange
    // hide the 32 sectors just past the border. Sector 3007 is the last of the grain 2976 to 3007,
    // so that grain must be kept for its final sector alone. The store at 20470 ends at 20480, the
    // very end of the disk.
    CowBuilder::Child(root_, 20480, 1)
        .Store(32, Zeros(32))
        .Store(kRange, Zeros(32))
        .Store(3000, Zeros(7) + PatternSectors(2, 3007, 1))
        .Store(20470, PatternSectors(2, 20470, 10))
        .WriteTo(child_);
  }
  bool Copy() const {
    DiskCreateParams params{DISK_TYPE_COW, 0};
    return Disk_Copy(copy_.c_str(), child_.c_str(), &params);
  }

  std::string root_, child_, copy_;
};

// Every grain the file stores holds a non-zero sector.
::testing::AssertionResult NoZeroGrains(const std::string& name) {
  DiskHandle* disk = Disk_OpenWithoutLock(name.c_str(), false);
  if (disk == nullptr) return ::testing::AssertionFailure() << Msg_PendingText();
  std::vector<COWDiskRun> runs;
  std::vector<std::string> files;
  bool ok = COWDisk_MapChain(disk, &runs, &files);
  std::string grain(32 * kSector, '\0');
  for (const COWDiskRun& r : runs) {
    for (uint32_t g = r.first; ok && g < r.first + r.count; g += 32) {
      const uint32_t n = std::min(32u, disk->capacity - g);
      disk->read(disk, g, n, grain.data());
      if (grain.substr(0, size_t{n} * kSector).find_first_not_of('\0') == std::string::npos) {
        disk->close(disk);
        return ::testing::AssertionFailure() << "the grain at sector " << g << " holds only zeros";
      }
    }
  }
  disk->close(disk);
  return ok ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << Msg_PendingText();
}

TEST_F(DiskCopyTest, ChainBecomesOneRootThatStoresNoZeroGrains) {
  WriteChain();
  // The view is read through the child, so it holds what the whole chain shows, hidden root data
  // left out.
  const std::string view = ReadDisk(child_);
  const std::string childBytes = ReadFile(child_), rootBytes = ReadFile(root_);
  ASSERT_TRUE(Copy()) << Pending();
  EXPECT_TRUE(SameBytes(ReadDisk(copy_), view));
  EXPECT_TRUE(NoZeroGrains(copy_));
  EXPECT_EQ(ReadFile(child_), childBytes);
  EXPECT_EQ(ReadFile(root_), rootBytes);
  const COWDiskHeader h = HeaderOf(copy_);
  EXPECT_EQ(h.flags, 1u);
  EXPECT_EQ(h.u.root.cylinders, 20u);
  EXPECT_EQ(h.u.root.heads, 16u);
  EXPECT_EQ(h.u.root.sectors, 64u);

  // The same file as a copy sector by sector, skipping zero sectors.
  const std::string reference = File("ref.cow");
  // The reference gets the same 20, 16, 64 geometry, since the two files are compared byte for
  // byte, header included.
  DiskOpenResult r = COWDisk_Create(reference.c_str(), false, true, 20, 16, 64, nullptr, 0);
  ASSERT_EQ(r.kind, DiskOpenResult::Kind::Opened);
  for (uint32_t s = 0; s < 20480; ++s) {
    const std::string sector = view.substr(size_t{s} * kSector, kSector);
    // Leaving a zero sector unwritten is enough here: the reference starts empty, so the sector
    // reads as zeros without taking up a grain.
    if (sector.find_first_not_of('\0') != std::string::npos) {
      ASSERT_EQ(Write(r.handle, s, sector), 0);
    }
  }
  // The reference is closed before its file is read back, so the comparison sees the finished
  // file.
  r.handle->close(r.handle);
  // Beyond equal contents, this demands an equal layout: the copy has to place its grains in the
  // order that ascending sector writes give. The generation is taken out of both files first,
  // because they were created separately.
  EXPECT_TRUE(SameBytes(WithoutGeneration(ReadFile(copy_)), WithoutGeneration(ReadFile(reference))));
  const auto progress = TakeProgress();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::pair("Finished copying " + child_ + " to " + copy_, 100));
}

TEST_F(DiskCopyTest, AllZeroSourceGivesAnEmptyDiskOfItsGeometry) {
  // The 100 zero sectors reach into four grains, 0 to 127, of a disk of 10 * 4 * 8 = 320 sectors.
  CowBuilder::Root(10, 4, 8).Store(0, Zeros(100)).WriteTo(root_);
  DiskCreateParams params{DISK_TYPE_COW, 0};
  ASSERT_TRUE(Disk_Copy(copy_.c_str(), root_.c_str(), &params)) << Pending();
  // 2560 bytes are five sectors, too few to hold even one grain of 32.
  EXPECT_EQ(ReadFile(copy_).size(), 2560u);
  EXPECT_EQ(HeaderOf(copy_).u.root.cylinders, 10u);
}

TEST_F(DiskCopyTest, NoFileOfTheSourceChainIsOverwritten) {
  WriteChain();
  const std::string childBytes = ReadFile(child_), rootBytes = ReadFile(root_);
  DiskCreateParams params{DISK_TYPE_COW, 0};
  for (const std::string& target : {child_, root_}) {
    // The answer would let an overwrite go ahead, so a missing refusal would show up as changed
    // source bytes. The check for no questions at the end proves that the refusal comes before the
    // user is asked.
    g_recorder.questionAnswers = {0};  // Yes, overwrite
    EXPECT_FALSE(Disk_Copy(target.c_str(), child_.c_str(), &params));
    EXPECT_EQ(Pending(), "Cannot create " + target + ": it is a file of the disk being copied, which the new disk is "
                         "made from.\n");
    // The pending text is cleared between the two calls, because each is compared with its whole
    // message.
    Msg_Reset();
    EXPECT_FALSE(Disk_CreateChild(target.c_str(), child_.c_str(), 0));
    EXPECT_EQ(Pending(), "Cannot create " + target + ": it is a file of the parent disk, which the new disk is made "
                         "from.\n");
    Msg_Reset();
  }
  EXPECT_EQ(ReadFile(child_), childBytes);
  EXPECT_EQ(ReadFile(root_), rootBytes);
  EXPECT_TRUE(g_recorder.questions.empty());
}

TEST_F(DiskCopyTest, CopyCutOffAnywhereLeavesTheSourceAsItWas) {
  WriteChain();
  const std::string view = ReadDisk(child_);
  const std::string childBytes = ReadFile(child_), rootBytes = ReadFile(root_);
  std::string clean;
  cowops::FaultedOperation op;
  // Each round needs the same start: the chain is written anew with the bytes recorded above, and
  // a copy from an earlier round is removed so that no overwrite question comes up.
  op.setup = [&] {
    WriteChain();
    ::unlink(copy_.c_str());
  };
  op.run = [&] { return Copy(); };
  op.done = [&] {
    EXPECT_EQ(ReadFile(child_), childBytes);
    EXPECT_EQ(ReadFile(root_), rootBytes);
    // The first copy that completes becomes the model, and later ones must equal it apart from the
    // generation.
    if (clean.empty()) clean = WithoutGeneration(ReadFile(copy_));
    EXPECT_TRUE(SameBytes(WithoutGeneration(ReadFile(copy_)), clean));
  };
  op.failed = [&] {
    // A copy that fails and returns has to clean up after itself, so no target file may remain.
    EXPECT_EQ(ReadFile(child_), childBytes);
    EXPECT_EQ(ReadFile(root_), rootBytes);
    EXPECT_NE(::access(copy_.c_str(), F_OK), 0);
  };
  op.cut = [&] {
    EXPECT_EQ(ReadFile(child_), childBytes);
    EXPECT_EQ(ReadFile(root_), rootBytes);
    // The copy can be made again over what was left.
    g_recorder.questionAnswers = {0};
    // After a cut nothing could clean up, so a partial target may still be there. The second copy
    // must replace it and give the full view again.
    ASSERT_TRUE(Copy()) << Pending();
    EXPECT_TRUE(SameBytes(ReadDisk(copy_), view));
  };
  cowops::RunFaultLoops(op);
  cowops::RunKillLoop(op, 12, 9);
}

// The writeback starts seen: how many came, how many on the operation's
// own thread, and how many on a thread that could take a termination
// signal.
struct WritebackStarts {
  int calls = 0;
  int onCaller = 0;
  int takingSignals = 0;
};
std::mutex g_startsMutex;
std::thread::id g_caller;
WritebackStarts g_starts;

WritebackStarts TakeStarts() {
  std::lock_guard<std::mutex> lock(g_startsMutex);
  return std::exchange(g_starts, {});
}

int RecordedSyncFileRange(int fd, off_t offset, off_t nbytes, unsigned int flags) {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  {
    std::lock_guard<std::mutex> lock(g_startsMutex);
    ++g_starts.calls;
    if (std::this_thread::get_id() == g_caller) ++g_starts.onCaller;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      if (!sigismember(&mask, sig)) {
        ++g_starts.takingSignals;
        break;
      }
    }
  }
  return ::sync_file_range(fd, offset, nbytes, flags);
}

// Copy, commit and shrink of 40 MiB each: the result is right, the
// writeback was started, never on the operation's own thread nor on one
// that takes the signals the tool stops on, and not after the operation
// returned.
TEST_F(DiskCopyTest, LongOperationsStartWritebackOnAHelperThreadThatTakesNoSignals) {
  testsupport::SyscallOverride record(g_sys.sync_file_range, RecordedSyncFileRange);
  constexpr uint32_t kGrains = 80 * 16 * 64 / 32;
  // Every eighth grain stored as zeros: shrink has them to give back.
  auto filled = [](uint8_t base) {
    return [base](uint32_t first, uint8_t* grain) {
      std::memset(grain, first / 32 % 8 == 0 ? 0 : base + first / 32 % 200, 32 * kSector);
    };
  };
  struct Case {
    const char* what;
    std::function<bool()> run;
    std::string result;  // the disk that must read as `expected` afterwards
  };
  const std::string big = File("big.cow");
  const DiskCreateParams params{DISK_TYPE_COW, 0};
  const std::vector<Case> cases = {
      {"copy", [&] { return Disk_Copy(copy_.c_str(), big.c_str(), &params); }, copy_},
      {"commit", [&] { bool resumed = false; return COWDisk_Commit(child_.c_str(), &resumed); }, big},
      {"shrink", [&] { return COWDisk_Shrink(big.c_str()); }, big},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CowBuilder::Root(80, 16, 64).StoreFilled(0, kGrains, filled(1)).WriteTo(big);
    CowBuilder child = CowBuilder::Child(big, 80 * 16 * 64, 1);
    child.StoreFilled(0, kGrains, filled(7)).WriteTo(child_);
    const std::string expected = ReadDisk(std::string(c.what) == "commit" ? child_ : big);
    ::unlink(copy_.c_str());
    g_recorder.questionAnswers = {0};
    g_caller = std::this_thread::get_id();
    TakeStarts();
    ASSERT_TRUE(c.run()) << Pending();
    const WritebackStarts starts = TakeStarts();
    EXPECT_GT(starts.calls, 0);
    EXPECT_EQ(starts.onCaller, 0);
    EXPECT_EQ(starts.takingSignals, 0);
    EXPECT_TRUE(SameBytes(ReadDisk(c.result), expected));
    EXPECT_EQ(TakeStarts().calls, 0) << "writeback started after the operation returned";
  }
}

}  // namespace
