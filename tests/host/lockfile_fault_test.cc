// Lock-file creation with single system calls made to fail or to race:
// a link whose success is reported as a failure (NFS), a real link
// failure, a link planted at the private name, a leftover private file,
// another process removing the same stale lock first, probes that answer
// EPERM, and the effective user id around the probe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host/hostinfo.h"
#include "host/hostposix.h"
#include "platform/syscall.h"
#include "tests/host/host_test_support.h"
#include "tests/support/test_support.h"

using hosttest::DeadPid;
using hosttest::Exists;
using hosttest::LocalLine;
using hosttest::WriteLockFile;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

// The hook run once inside a replaced call, before or instead of the real
// one.
std::function<int()> g_hook;
std::string g_lockPath;  // the lock file whose lstat runs the hook

class LockFileFaultTest : public hosttest::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    g_hook = nullptr;
    g_lockPath = Lock();
    ASSERT_NE(Hostinfo_HostName(), nullptr);
  }
  std::string Base() const { return File("disk"); }
  std::string Lock() const { return File("disk.WRITELOCK"); }
  // This process's private temporary beside the base.
  std::string Temp() const {
    char name[1100];
    snprintf(name, sizeof name, "%s.t%05d.%s", Base().c_str(), getpid(), Hostinfo_HostName());
    return name;
  }
  int Create() { return HostPosix_CreateLockFile(Base().c_str(), ".WRITELOCK", Base().c_str(), true); }
};

int LinkThenReportEexist(const char* from, const char* to) {
  int rc = Syscall_Defaults().link(from, to);
  EXPECT_EQ(rc, 0);
  errno = EEXIST;
  return -1;
}

int LinkFailsEio(const char*, const char*) {
  errno = EIO;
  return -1;
}

TEST_F(LockFileFaultTest, LinkReportedFailedAfterItSucceededCountsAsCreated) {
  g_sys.link = LinkThenReportEexist;
  EXPECT_EQ(Create(), 1);
  EXPECT_EQ(ReadFile(Lock()), LocalLine(getpid()));
  EXPECT_EQ(Pending(), "");
  EXPECT_EQ(Entries(), std::vector<std::string>{"disk.WRITELOCK"});
}

TEST_F(LockFileFaultTest, LinkFailureIsAnErrorAndLeavesNothing) {
  g_sys.link = LinkFailsEio;
  EXPECT_EQ(Create(), -1);
  EXPECT_EQ(Pending(), "Failed to create lock file " + Lock() + ": Input/output error\n");
  EXPECT_TRUE(Entries().empty());
}

TEST_F(LockFileFaultTest, LinkPlantedAtThePrivateNameIsNeverFollowed) {
  WriteFile(File("victim"), "precious");
  ASSERT_EQ(symlink(File("victim").c_str(), Temp().c_str()), 0);
  EXPECT_EQ(Create(), 1);
  EXPECT_EQ(ReadFile(File("victim")), "precious");
  EXPECT_EQ(ReadFile(Lock()), LocalLine(getpid()));
  EXPECT_EQ(Entries(), (std::vector<std::string>{"disk.WRITELOCK", "victim"}));
}

TEST_F(LockFileFaultTest, LeftoverOfThisProcesssPrivateNameIsReplaced) {
  WriteLockFile(Temp(), "junk of an earlier process with this id\n");
  EXPECT_EQ(Create(), 1);
  EXPECT_EQ(ReadFile(Lock()), LocalLine(getpid()));
  EXPECT_EQ(Entries(), std::vector<std::string>{"disk.WRITELOCK"});
}

TEST_F(LockFileFaultTest, ShortWriteOfTheTemporary) {
  g_sys.write = [](int, const void*, size_t count) -> ssize_t { return static_cast<ssize_t>(count / 2); };
  EXPECT_EQ(Create(), -1);
  EXPECT_EQ(Pending(), "Failed to write to lock file " + Lock() + ": Input/output error\n");
  EXPECT_TRUE(Entries().empty());
}

// The system calls that make a file durable or give it its name, in order,
// each with the file it concerns: a descriptor is named by its path.
std::vector<std::string> g_events;
std::string FdPath(int fd) {
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  return n < 0 ? "?" : std::string(path, static_cast<size_t>(n));
}
int RecordFsync(int fd) {
  g_events.push_back("fsync " + FdPath(fd));
  return Syscall_Defaults().fsync(fd);
}
int RecordLink(const char* from, const char* to) {
  g_events.push_back("name " + std::string(from));
  return Syscall_Defaults().link(from, to);
}
int RecordRename(const char* from, const char* to) {
  g_events.push_back("name " + std::string(from));
  return Syscall_Defaults().rename(from, to);
}
int g_syncs;
int FsyncFailsEio(int) {
  errno = EIO;
  return -1;
}

// Whatever a lock operation links or renames into place was synced first,
// so that after a power cut the name never stands for a file whose content
// was lost.
TEST_F(LockFileFaultTest, EveryFileIsSyncedBeforeItIsNamed) {
  WriteFile(Base(), "disk");
  g_sys.fsync = RecordFsync;
  g_sys.link = RecordLink;
  g_sys.rename = RecordRename;
  // A reader beside another one, so that its unlock writes the list anew.
  WriteLockFile(File("disk.READLOCK"), LocalLine(LivePid()));
  for (int forRead : {1, 0}) {
    SCOPED_TRACE(forRead ? "reader" : "writer");
    if (!forRead) unlink(File("disk.READLOCK").c_str());
    g_events.clear();
    ASSERT_EQ(HostPosix_Lock(Base().c_str(), forRead, nullptr, 0), 1);
    ASSERT_EQ(HostPosix_Unlock(Base().c_str(), forRead, nullptr, 0), 1);
    size_t named = 0;
    for (size_t i = 0; i < g_events.size(); ++i) {
      if (g_events[i].rfind("name ", 0) != 0) continue;
      ++named;
      const std::string synced = "fsync " + g_events[i].substr(5);
      EXPECT_NE(std::find(g_events.begin(), g_events.begin() + static_cast<long>(i), synced),
                g_events.begin() + static_cast<long>(i))
          << g_events[i] << " unsynced";
    }
    // The guard, the writer lock, and for a reader the list twice.
    EXPECT_EQ(named, forRead ? 5u : 2u);
  }
}

TEST_F(LockFileFaultTest, FailedSyncIsAFailedWrite) {
  g_sys.fsync = FsyncFailsEio;
  EXPECT_EQ(Create(), -1);
  EXPECT_EQ(Pending(), "Failed to write to lock file " + Lock() + ": Input/output error\n");
  EXPECT_TRUE(Entries().empty());
  // The readers list stays as it was.
  Syscall_Reset("fsync");
  WriteFile(Base(), "disk");
  pid_t live = LivePid();
  WriteLockFile(File("disk.READLOCK"), LocalLine(live));
  // The guard's and the writer lock's temporaries sync; the list's fails.
  g_syncs = 0;
  g_sys.fsync = [](int fd) -> int {
    if (++g_syncs < 3) return Syscall_Defaults().fsync(fd);
    errno = EIO;
    return -1;
  };
  Msg_Clear();
  EXPECT_EQ(HostPosix_Lock(Base().c_str(), 1, nullptr, 0), -1);
  EXPECT_EQ(Pending(), "Error writing to " + File("disk.TMP") + ": Input/output error.\n");
  EXPECT_EQ(ReadFile(File("disk.READLOCK")), LocalLine(live));
  EXPECT_EQ(Entries(), (std::vector<std::string>{"disk", "disk.READLOCK"}));
}

// Another process judges the same stale lock, removes it and links its own
// lock while this one is between its judgement and its removal. The fresh
// lock must survive, whichever step the other process slipped in before.
int RenameAfterHook(const char* from, const char* to) {
  if (g_hook) {
    auto hook = g_hook;
    g_hook = nullptr;
    hook();
  }
  return Syscall_Defaults().rename(from, to);
}

// The second open of the lock file is the removal's second look, under the
// host's removal mutex; the first is the judgement's.
int g_lockOpens;
int OpenAfterHook(const char* path, int flags, mode_t mode) {
  if (g_hook && path == g_lockPath && ++g_lockOpens == 2) {
    auto hook = g_hook;
    g_hook = nullptr;
    hook();
  }
  return Syscall_Defaults().open(path, flags, mode);
}

TEST_F(LockFileFaultTest, StaleLockReplacedMeanwhileByAFreshOneSurvives) {
  pid_t fresh = LivePid();
  struct Case {
    const char* step;
    bool viaRename;
  };
  // The second case cannot happen among processes that share the mutex; the
  // check after the rename still gives the fresh lock back.
  for (Case c : {Case{"before the second look", false}, Case{"between the second look and the rename", true}}) {
    SCOPED_TRACE(c.step);
    Msg_Clear();
    WriteLockFile(Lock(), LocalLine(DeadPid()));
    g_hook = [&] {
      // What the other process does: unlink the stale file and link its own.
      unlink(Lock().c_str());
      WriteLockFile(File("other.tmp"), LocalLine(fresh));
      link(File("other.tmp").c_str(), Lock().c_str());
      unlink(File("other.tmp").c_str());
      return 0;
    };
    if (c.viaRename) {
      g_sys.rename = RenameAfterHook;
    } else {
      g_lockOpens = 0;
      g_sys.open = OpenAfterHook;
    }
    EXPECT_EQ(Create(), 0);
    EXPECT_EQ(g_hook, nullptr);  // the race was run
    EXPECT_EQ(ReadFile(Lock()), LocalLine(fresh));
    EXPECT_EQ(Entries(), std::vector<std::string>{"disk.WRITELOCK"});
    Syscall_Reset(nullptr);
  }
}

TEST_F(LockFileFaultTest, StaleLockRemovedMeanwhileByAnotherProcess) {
  WriteLockFile(Lock(), LocalLine(DeadPid()));
  g_hook = [&] { return unlink(Lock().c_str()); };
  g_sys.rename = RenameAfterHook;
  EXPECT_EQ(Create(), 1);
  EXPECT_EQ(ReadFile(Lock()), LocalLine(getpid()));
  EXPECT_EQ(Entries(), std::vector<std::string>{"disk.WRITELOCK"});
}

TEST_F(LockFileFaultTest, ProbeAnsweringOtherThanNoSuchProcess) {
  WriteLockFile(Lock(), LocalLine(4242));
  g_sys.kill = [](pid_t, int) -> int {
    errno = EPERM;
    return -1;
  };
  EXPECT_EQ(Create(), -1);
  EXPECT_EQ(Pending(), "Failed to kill(0) pid 4242: Operation not permitted\n");
  EXPECT_EQ(ReadFile(Lock()), LocalLine(4242));
  EXPECT_EQ(Entries(), std::vector<std::string>{"disk.WRITELOCK"});
}

std::vector<std::string> g_calls;

TEST_F(LockFileFaultTest, ProbeRunsAsRootAndGoesBackToTheRealUser) {
  g_calls.clear();
  g_sys.geteuid = []() -> uid_t { return 1000; };
  g_sys.getuid = []() -> uid_t { return 1000; };
  g_sys.seteuid = [](uid_t uid) -> int {
    g_calls.push_back("seteuid " + std::to_string(uid));
    return uid == 0 ? (errno = EPERM, -1) : 0;
  };
  g_sys.kill = [](pid_t pid, int sig) -> int {
    g_calls.push_back("kill " + std::to_string(pid) + " " + std::to_string(sig));
    errno = ESRCH;
    return -1;
  };
  errno = 0;
  EXPECT_EQ(HostPosix_ProbeProcess(31337), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"seteuid 0", "kill 31337 0", "seteuid 1000"}));
  // Ids that would probe a process group are no holder's.
  g_calls.clear();
  EXPECT_EQ(HostPosix_ProbeProcess(0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(HostPosix_ProbeProcess(-7), -1);
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(LockFileFaultTest, RemoteLockFileNeedsAHostName) {
  Hostinfo_ResetForTest();
  g_sys.getaddrinfo = [](const char*, const char*, const struct addrinfo*, struct addrinfo**) { return EAI_NONAME; };
  EXPECT_EQ(HostPosix_CreateLockFile(Base().c_str(), ".WRITELOCK", Base().c_str(), false), -1);
  EXPECT_EQ(Pending(),
            "This computer doesn't have a valid host name\n(gethostbyname() failed) yet it tries to create\nremote "
            "lock file " +
                Lock() + ".\n");
  EXPECT_TRUE(Entries().empty());
  // A local one is made, through a private name with a random part.
  Msg_Clear();
  EXPECT_EQ(Create(), 1);
  EXPECT_EQ(Entries(), std::vector<std::string>{"disk.WRITELOCK"});
}

}  // namespace
