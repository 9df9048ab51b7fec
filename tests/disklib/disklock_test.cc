// The lock step of the disk library: the locks an open takes on a disk's
// file and on every file of its parent chain, the refusal of a disk locked
// by others, the user's choice after a lock error, and the release on close.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "config/config.h"
#include "disklib/disk.h"
#include "msg/msg.h"
#include "platform/syscall.h"
#include "tests/support/cow_builder.h"
#include "tests/support/msg_recorder.h"
#include "tests/support/syscall_override.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::CowBuilder;
using testsupport::g_recorder;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

std::string LockLine(pid_t pid) {
  char line[32];
  std::snprintf(line, sizeof line, "%10d\n", static_cast<int>(pid));
  return line;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::vector<std::string> HintTexts() {
  std::vector<std::string> texts;
  for (const auto& h : g_recorder.hints) texts.push_back(h.text);
  return texts;
}

// A root disk and a child of it, with the recording front end installed
// and HOME in the test's directory (a hint switched off is saved there).
class DiskLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config_ResetForTest();
    testsupport::InstallRecorder();
    root_ = dir_.File("root.cow");
    child_ = dir_.File("child.cow");
    CowBuilder root = CowBuilder::Root(10, 4, 16);
    root.WriteTo(root_);
    CowBuilder::Child(root_, root.capacity(), root.generation()).WriteTo(child_);
  }

  TempDir dir_;
  testsupport::ScopedHome home_{dir_.path()};
  std::string root_, child_;
};

TEST_F(DiskLockTest, OpenLocksTheFileAndEveryParentAndCloseReleasesThem) {
  struct Case {
    bool child;
    bool writable;
    const char* childLock;  // suffix of the top file's lock when it is the child
    const char* rootLock;
  };
  const Case cases[] = {
      {false, true, nullptr, ".WRITELOCK"},
      {false, false, nullptr, ".READLOCK"},
      {true, true, ".WRITELOCK", ".READLOCK"},
      {true, false, ".READLOCK", ".READLOCK"},
  };
  const std::string mine = LockLine(getpid());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.child ? "child" : "root") + (c.writable ? " writable" : " read-only"));
    DiskHandle* disk = Disk_Open((c.child ? child_ : root_).c_str(), c.writable, c.writable);
    ASSERT_NE(disk, nullptr) << Msg_PendingText();
    EXPECT_TRUE(disk->locked);
    EXPECT_EQ(bool(disk->lockedForWriting), c.writable);
    if (c.child) {
      EXPECT_EQ(ReadFile(child_ + c.childLock), mine);
      ASSERT_NE(disk->parent, nullptr);
      EXPECT_TRUE(disk->parent->locked);
      EXPECT_FALSE(disk->parent->lockedForWriting);
    }
    EXPECT_EQ(ReadFile(root_ + c.rootLock), mine);
    disk->close(disk);
    for (const std::string& file : {root_, child_}) {
      for (const char* suffix : {".WRITELOCK", ".READLOCK", ".MULTILOCK", ".TMP"}) {
        EXPECT_FALSE(Exists(file + suffix)) << file + suffix;
      }
    }
    EXPECT_TRUE(g_recorder.hints.empty());
    EXPECT_TRUE(g_recorder.posts.empty());
  }
}

TEST_F(DiskLockTest, DiskWrittenByAnotherLiveProcessIsRefused) {
  pid_t holder = fork();
  if (holder == 0) {
    pause();
    _exit(0);
  }
  WriteFile(root_ + ".WRITELOCK", LockLine(holder));
  const std::string hint =
      "Opening disk " + root_ +
      " failed because it is locked by other VMs.\n\nA single VM may hold a write lock (persistent or undoable "
      "disk), or multiple VMs may hold a read lock (nonpersistent disk).\n\nIt is also possible that the existing "
      "locks are stale.  Check the files\n\n" +
      root_ + ".READLOCK\n" + root_ +
      ".WRITELOCK\n\nThey contain lines in the form PID [HOSTNAME], indicating that process PID on host HOSTNAME "
      "is holding the lock (a missing HOSTNAME refers to the local host).  If none of these processes exist, the "
      "files may be safely removed.\n\nRemoving valid locks may lead to corruption of your disk file.";
  for (bool writable : {true, false}) {
    SCOPED_TRACE(writable ? "writable" : "read-only");
    testsupport::InstallRecorder();
    EXPECT_EQ(Disk_Open(root_.c_str(), writable, writable), nullptr);
    EXPECT_TRUE(Disk_OpenRefusedByLock());
    EXPECT_EQ(HintTexts(), std::vector<std::string>{hint});
    EXPECT_EQ(std::string(Msg_PendingText()), "Disk file " + root_ + " is locked by other VMs.\n");
    Msg_Reset();
  }
  // As a parent: the child's open fails with it, and leaves no lock behind.
  EXPECT_EQ(Disk_Open(child_.c_str(), true, true), nullptr);
  EXPECT_TRUE(Disk_OpenRefusedByLock());
  EXPECT_EQ(std::string(Msg_PendingText()), "Disk file " + root_ + " is locked by other VMs.\nFailure opening parent disk " +
                                                root_ + " of " + child_ + "\n");
  EXPECT_FALSE(Exists(child_ + ".WRITELOCK"));
  EXPECT_EQ(ReadFile(root_ + ".WRITELOCK"), LockLine(holder));
  Msg_Reset();
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);

  // The holder is gone: the next open takes the lock over.
  DiskHandle* disk = Disk_Open(root_.c_str(), true, true);
  ASSERT_NE(disk, nullptr) << Msg_PendingText();
  EXPECT_FALSE(Disk_OpenRefusedByLock());
  EXPECT_EQ(ReadFile(root_ + ".WRITELOCK"), LockLine(getpid()));
  ASSERT_EQ(g_recorder.posts.size(), 1u);
  EXPECT_EQ(g_recorder.posts[0].id, "msg.hostPosix.staleLock");
  disk->close(disk);
  EXPECT_FALSE(Exists(root_ + ".WRITELOCK"));
}

// statfs answers tmpfs, a file system without lock files: every lock is an
// error of the lock protocol.
int TmpfsStatfs(const char* path, struct statfs* st) {
  int rc = Syscall_Defaults().statfs(path, st);
  if (rc == 0) st->f_type = 0x01021994;
  return rc;
}

TEST_F(DiskLockTest, LockErrorIsTheUsersChoice) {
  testsupport::SyscallOverride tmpfs(g_sys.statfs, TmpfsStatfs);
  const std::string hintStart = "An error occurred while attempting to lock disk ";
  struct Case {
    const char* what;
    bool child;
    bool writable;
    std::pair<int, bool> answer;
    const char* refusedFor;  // "writing" or "reading" in the reason after Cancel; null: opened
  };
  const Case cases[] = {
      {"OK, writable", false, true, {0, true}, nullptr},
      {"Cancel, writable", false, true, {1, true}, "writing"},
      {"Cancel, read-only", false, false, {1, true}, "reading"},
      {"Cancel at the parent", true, true, {1, true}, "reading"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::InstallRecorder();
    g_recorder.hintAnswers = {c.answer};
    const std::string& name = c.child ? child_ : root_;
    DiskHandle* disk = Disk_Open(name.c_str(), c.writable, c.writable);
    ASSERT_EQ(g_recorder.hints.size(), 1u);
    const std::string& locked = c.child ? root_ : name;  // the parent's hint comes first
    EXPECT_EQ(g_recorder.hints[0].buttonSet, MSG_HINT_OKCANCEL);
    EXPECT_EQ(g_recorder.hints[0].text.rfind(hintStart + locked + ".  Pelnix cannot detect", 0), 0u)
        << g_recorder.hints[0].text;
    if (c.refusedFor == nullptr) {
      ASSERT_NE(disk, nullptr);
      EXPECT_FALSE(disk->locked);
      EXPECT_FALSE(Msg_HasPending()) << Msg_PendingText();  // the protocol's reasons are dropped
      // Closing a disk used without a lock releases nothing.
      WriteFile(name + ".WRITELOCK", LockLine(getppid()));
      disk->close(disk);
      EXPECT_EQ(ReadFile(name + ".WRITELOCK"), LockLine(getppid()));
      unlink((name + ".WRITELOCK").c_str());
    } else {
      EXPECT_EQ(disk, nullptr);
      EXPECT_TRUE(Disk_OpenRefusedByLock());
      const std::string expected = "Failed to lock disk file " + locked + " for " + c.refusedFor + ".\n";
      std::string pending = Msg_PendingText();
      EXPECT_NE(pending.find("Pelnix does not support locking on\ndirectory " + dir_.path()), std::string::npos)
          << pending;
      EXPECT_NE(pending.find(expected), std::string::npos) << pending;
      Msg_Reset();
    }
  }

  // A user who switched the hint off gets the OK answer from then on.
  testsupport::InstallRecorder();
  const std::string prefs = dir_.File(".pelnix/preferences");
  g_recorder.hintAnswers = {{0, false}};
  for (int round = 0; round < 2; ++round) {
    DiskHandle* disk = Disk_Open(root_.c_str(), true, true);
    ASSERT_NE(disk, nullptr);
    EXPECT_FALSE(disk->locked);
    EXPECT_FALSE(Msg_HasPending());
    disk->close(disk);
  }
  EXPECT_EQ(g_recorder.hints.size(), 1u);
  EXPECT_NE(ReadFile(prefs).find("hint.disklib.lockerror"), std::string::npos);
}

TEST_F(DiskLockTest, WithLockingOffNoLockFileIsMadeOrRemoved) {
  Config_SetBool(false, "disk.locking");
  // A lock of someone else's is neither heeded nor touched.
  WriteFile(root_ + ".WRITELOCK", LockLine(getppid()));
  DiskHandle* disk = Disk_Open(child_.c_str(), true, true);
  ASSERT_NE(disk, nullptr) << Msg_PendingText();
  EXPECT_FALSE(disk->locked);
  EXPECT_FALSE(disk->parent->locked);
  EXPECT_FALSE(Exists(child_ + ".WRITELOCK"));
  EXPECT_FALSE(Exists(root_ + ".READLOCK"));
  WriteFile(child_ + ".WRITELOCK", LockLine(getppid()));
  disk->close(disk);
  EXPECT_EQ(ReadFile(child_ + ".WRITELOCK"), LockLine(getppid()));
  EXPECT_EQ(ReadFile(root_ + ".WRITELOCK"), LockLine(getppid()));
  EXPECT_TRUE(g_recorder.hints.empty());
}

TEST_F(DiskLockTest, RemoveReleasesTheLockAndDeletesTheFileALinkNames) {
  const std::string link = dir_.File("link.cow");
  ASSERT_EQ(symlink(child_.c_str(), link.c_str()), 0);
  DiskHandle* disk = Disk_Open(link.c_str(), true, true);
  ASSERT_NE(disk, nullptr) << Msg_PendingText();
  // The lock lies beside the real file, not beside the link.
  EXPECT_EQ(ReadFile(child_ + ".WRITELOCK"), LockLine(getpid()));
  EXPECT_FALSE(Exists(link + ".WRITELOCK"));
  EXPECT_TRUE(disk->remove(disk));
  EXPECT_FALSE(Exists(link));
  EXPECT_FALSE(Exists(child_));
  for (const char* suffix : {".WRITELOCK", ".READLOCK"}) {
    EXPECT_FALSE(Exists(child_ + suffix));
    EXPECT_FALSE(Exists(root_ + suffix));
  }
  EXPECT_TRUE(Exists(root_));
}

TEST_F(DiskLockTest, FailedReleaseIsPostedAndTheCloseGoesOn) {
  DiskHandle* disk = Disk_Open(child_.c_str(), true, true);
  ASSERT_NE(disk, nullptr) << Msg_PendingText();
  ASSERT_EQ(unlink((child_ + ".WRITELOCK").c_str()), 0);
  disk->close(disk);
  ASSERT_EQ(g_recorder.posts.size(), 1u);
  EXPECT_EQ(g_recorder.posts[0].severity, MSG_ERROR);
  EXPECT_EQ(g_recorder.posts[0].id, "msg.disklib.unlock");
  const std::string& text = g_recorder.posts[0].text;
  const std::string last = "Error unlocking disk file " + child_ + ".";
  EXPECT_EQ(text.substr(text.size() - std::min(text.size(), last.size())), last) << text;
  EXPECT_NE(text.find("Cannot unlink " + child_ + ".WRITELOCK"), std::string::npos) << text;
  // The parent's reader lock was still given back.
  EXPECT_FALSE(Exists(root_ + ".READLOCK"));
}

}  // namespace
