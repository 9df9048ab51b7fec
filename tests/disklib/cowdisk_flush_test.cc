// Flushes of writable COW handles: what a second look at the file (another
// handle, as a process started after a kill would see it) finds of the
// writes before and after a flush, the bound on what a handle holds back,
// handles whose user never flushes, and failed syncs.
#include <cerrno>
#include <string>
#include <vector>

#include "disklib/cowdisk.h"
#include "disklib/cowdisk_grain.h"
#include "tests/disklib/cow_write_test_util.h"

namespace {

using cowwrite::kSector;
using cowwrite::Overlay;
using cowwrite::SameBytes;
using testsupport::CowBuilder;
using testsupport::g_recorder;
using testsupport::PatternSectors;

constexpr uint32_t kRequest = 256;  // sectors: 128 KiB

class CowFlushTest : public cowwrite::CowWriteTestBase {
 protected:
  // A root disk of 2 GiB minus a little (256 root entries at G = 32) that
  // holds data in its first 8 MiB, and a child over it.
  std::string MakeDisk(bool child) {
    const std::string root = File("root.cow");
    CowBuilder::Root(4161, 16, 63).Store(0, PatternSectors(1, 0, 16384)).WriteTo(root);
    if (!child) return root;
    CowBuilder::Child(root, 4161 * 16 * 63, 1).WriteTo(File("child.cow"));
    return File("child.cow");
  }

  // Where writes into new grains begin: the child's copy its parent's
  // sectors, the root's lie past its data.
  static uint32_t Front(bool child) { return child ? 0 : 16384; }

  // Writes `requests` requests of new data from `first` on.
  static std::string WriteFront(DiskHandle* disk, uint32_t first, uint32_t requests) {
    const std::string data = PatternSectors(7, first, requests * kRequest);
    for (uint32_t i = 0; i < requests; ++i) {
      EXPECT_EQ(disk->write(disk, first + i * kRequest, kRequest, data.data() + size_t{i} * kRequest * kSector), 0);
    }
    return data;
  }

  // `sectors` sectors from `first` on as another handle reads them now.
  static std::string SeenFromOutside(const std::string& name, uint32_t first, uint32_t sectors) {
    DiskHandle* other = OpenUnlocked(name, false);
    if (other == nullptr) return "";
    std::string got = Read(other, first, sectors);
    other->close(other);
    return got;
  }

  // Sectors from the start of `seen` that hold `data`, counted in whole
  // requests.
  static uint32_t RequestsSeen(const std::string& seen, const std::string& data) {
    uint32_t n = 0;
    while (size_t{n + 1} * kRequest * kSector <= data.size() &&
           seen.compare(size_t{n} * kRequest * kSector, kRequest * kSector, data, size_t{n} * kRequest * kSector,
                        kRequest * kSector) == 0) {
      ++n;
    }
    return n;
  }
};

// What another handle finds of writes into new grains, before any flush: a
// handle whose user flushes holds back at most the bound, one whose user
// never flushes nothing; after a flush or a switch to never flushing (and
// the next write) everything.
TEST_F(CowFlushTest, WritesHeldBackAreBoundedAndGoOutAtAFlush) {
  constexpr uint32_t kBoundRequests = COWDISK_MAX_HELD_SECTORS / kRequest;
  struct Case {
    const char* what;
    bool child;
    bool neverFlushed;
    uint32_t requests;
    uint32_t minSeen, maxSeen;  // whole requests another handle finds before the flush
  } cases[] = {
      {"root, below the bound", false, false, kBoundRequests - 1, 0, 0},
      {"root, three times the bound", false, false, 3 * kBoundRequests, 2 * kBoundRequests, 3 * kBoundRequests},
      {"child, three times the bound", true, false, 3 * kBoundRequests, 2 * kBoundRequests, 3 * kBoundRequests},
      {"root, never flushed", false, true, 10, 10, 10},
      {"child, never flushed", true, true, 10, 10, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = MakeDisk(c.child);
    const uint32_t first = Front(c.child);
    const uint32_t sectors = c.requests * kRequest;
    const std::string before = SeenFromOutside(name, first, sectors);
    DiskHandle* disk = OpenUnlocked(name, true);
    ASSERT_NE(disk, nullptr);
    Disk_SetNeverFlushed(disk, c.neverFlushed);
    const std::string data = WriteFront(disk, first, c.requests);
    // This handle reads what it wrote whatever it holds back.
    EXPECT_TRUE(SameBytes(Read(disk, first, sectors), data));
    const std::string seen = SeenFromOutside(name, first, sectors);
    const uint32_t n = RequestsSeen(seen, data);
    EXPECT_GE(n, c.minSeen);
    EXPECT_LE(n, c.maxSeen);
    // What is not seen reads as before: no sector is lost in between.
    EXPECT_TRUE(SameBytes(seen.substr(size_t{n} * kRequest * kSector), before.substr(size_t{n} * kRequest * kSector)));
    EXPECT_EQ(Disk_Flush(disk), 0);
    EXPECT_TRUE(SameBytes(SeenFromOutside(name, first, sectors), data));
    disk->close(disk);
  }
}

// A handle told after some writes that no flush will come writes what it
// holds with its next write.
TEST_F(CowFlushTest, HeldEntriesGoOutWhenTheHandleIsToldNoFlushWillCome) {
  const std::string name = MakeDisk(false);
  DiskHandle* disk = OpenUnlocked(name, true);
  ASSERT_NE(disk, nullptr);
  const uint32_t first = Front(false);
  const std::string data = WriteFront(disk, first, 4);
  EXPECT_EQ(RequestsSeen(SeenFromOutside(name, first, 4 * kRequest), data), 0u);
  Disk_SetNeverFlushed(disk, true);
  const std::string more = PatternSectors(9, first + 8 * kRequest, kRequest);
  ASSERT_EQ(disk->write(disk, first + 8 * kRequest, kRequest, more.data()), 0);
  EXPECT_TRUE(SameBytes(SeenFromOutside(name, first, 4 * kRequest), data));
  EXPECT_TRUE(SameBytes(SeenFromOutside(name, first + 8 * kRequest, kRequest), more));
  disk->close(disk);
}

// A failed sync is a failed flush, and so is every later flush of the
// handle: the kernel reports a lost writeback once, and the pages it could
// not write count as clean afterwards. The close reports it too.
TEST_F(CowFlushTest, AFailedSyncFailsThatFlushAndEveryLaterOne) {
  static int failSyncs = 0;
  testsupport::SyscallOverride<int(int)> sync(g_sys.fdatasync, [](int fd) -> int {
    if (failSyncs > 0) {
      --failSyncs;
      errno = EIO;
      return -1;
    }
    return Syscall_Defaults().fdatasync(fd);
  });
  struct Case {
    const char* what;
    bool newGrains;  // the first write takes new grains (entries held)
  } cases[] = {{"rewrite of stored sectors", false}, {"new grains", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = MakeDisk(false);
    DiskHandle* disk = OpenUnlocked(name, true);
    ASSERT_NE(disk, nullptr);
    const uint32_t at = c.newGrains ? 20000 : 0;
    const std::string data = PatternSectors(4, at, 8);
    ASSERT_EQ(disk->write(disk, at, 8, data.data()), 0);
    failSyncs = 1;
    EXPECT_EQ(Disk_Flush(disk), EIO);
    EXPECT_EQ(Disk_Flush(disk), EIO);
    ASSERT_EQ(disk->write(disk, at, 8, data.data()), 0);
    EXPECT_EQ(Disk_Flush(disk), EIO);
    // This handle and the file still hold the writes.
    EXPECT_TRUE(SameBytes(Read(disk, at, 8), data));
    g_recorder.posts.clear();
    failSyncs = 1;
    disk->close(disk);
    ASSERT_EQ(g_recorder.posts.size(), 1u);
    EXPECT_EQ(g_recorder.posts[0].id, "msg.cowdisk.syncFailed");
    EXPECT_EQ(g_recorder.posts[0].text,
              "Failed to write the changes to " + name + " to stable storage: Input/output error");
    EXPECT_TRUE(SameBytes(SeenFromOutside(name, at, 8), data));
  }
}

}  // namespace
