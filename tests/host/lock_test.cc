// The reader/writer lock protocol over hand-made lock files: first and last
// readers, live, dead and other hosts' holders, the guard, a leftover B.TMP,
// failing renames, /dev/ paths, symbolic links, remote identity and flock
// mode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"
#include "host/hostinfo.h"
#include "host/hostposix.h"
#include "platform/syscall.h"
#include "tests/host/host_test_support.h"
#include "tests/support/test_support.h"

using hosttest::DeadPid;
using hosttest::Exists;
using hosttest::LocalLine;
using hosttest::RemoteLine;
using hosttest::WriteLockFile;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

// statfs as the real call answers it, but for NFS.
int StatfsSaysNfs(const char* path, struct statfs* st);

class LockTest : public hosttest::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    WriteFile(Disk(), "disk");
  }
  std::string Disk() const { return File("disk"); }
  std::string Readers() const { return File("disk.READLOCK"); }
  std::string Writer() const { return File("disk.WRITELOCK"); }
  int Lock(bool forRead) {
    char base[1000] = "unset";
    int rc = HostPosix_Lock(Disk().c_str(), forRead, base, sizeof base);
    lastBase_ = base;
    return rc;
  }
  int Unlock(bool forRead) { return HostPosix_Unlock(Disk().c_str(), forRead, nullptr, 0); }
  std::string Me() const { return LocalLine(getpid()); }
  std::string lastBase_;
};

TEST_F(LockTest, FirstAndLastReader) {
  EXPECT_EQ(Lock(true), 1);
  EXPECT_EQ(lastBase_, Disk());
  EXPECT_EQ(ReadFile(Readers()), Me());
  EXPECT_EQ(Entries(), (std::vector<std::string>{"disk", "disk.READLOCK"}));
  EXPECT_EQ(Unlock(true), 1);
  EXPECT_EQ(Entries(), std::vector<std::string>{"disk"});
  EXPECT_TRUE(Posts().empty());
}

TEST_F(LockTest, ReaderJoinsAndLeavesAListOfOthers) {
  pid_t live = LivePid(), dead = DeadPid();
  // Lines as other processes and older versions wrote them.
  WriteLockFile(Readers(), "  " + std::to_string(live) + "\n" + RemoteLine(dead, "elsewhere") + "garbage\n" +
                               std::to_string(dead) + "\n" + std::to_string(live) + "\n");
  EXPECT_EQ(Lock(true), 1);
  EXPECT_EQ(Unlock(true), 1);
  // Kept in their old order and normalised; the dead local reader dropped;
  // this process gone.
  EXPECT_EQ(ReadFile(Readers()), LocalLine(live) + RemoteLine(dead, "elsewhere") + LocalLine(live));
  EXPECT_EQ(PostedIds(), std::vector<std::string>{"msg.hostPosix.staleReader"});
  EXPECT_EQ(Posts()[0].severity, MSG_INFO);
  EXPECT_EQ(Posts()[0].text, "Lock file " + Readers() + " lists process " + std::to_string(dead) +
                                 " as a reader.\nSince this process no longer exists, it will be removed from the "
                                 "list.");
}

// A readers list whose last line lacks its newline was cut short by a power
// cut (every writer of the list writes whole lines): that line's reader is
// gone, whatever the piece of it seems to name, and it is dropped.
TEST_F(LockTest, ReadersListCutShort) {
  pid_t live = LivePid();
  const std::string cutNotice = "Lock file " + Readers() +
                                " ends in an incomplete line.\nNo live reader leaves one, so it will be removed "
                                "from the list.";
  struct Case {
    const char* what;
    std::string list;
    bool forRead;  // a reader lock and unlock; else a writer lock and unlock
    int result;
    std::string afterLock;  // the list while this process holds its lock
    std::vector<std::string> posted;
  };
  const std::string other = LocalLine(live);
  const Case cases[] = {
      {"writer, a cut live reader's id", LocalLine(live).substr(0, 10), false, 1, LocalLine(live).substr(0, 10),
       {"msg.hostPosix.removemultilock"}},
      {"writer, a cut line of another host", other + RemoteLine(live, "elsewhere").substr(0, 14), false, 0,
       other + RemoteLine(live, "elsewhere").substr(0, 14), {}},
      {"writer, only a cut line of another host", RemoteLine(live, "elsewhere").substr(0, 14), false, 1,
       RemoteLine(live, "elsewhere").substr(0, 14), {"msg.hostPosix.removemultilock"}},
      {"reader after a cut line", other + "  " + std::to_string(live), true, 1, other + Me(),
       {"msg.hostPosix.cutReader"}},
      {"reader, the list only a cut line", "        ", true, 1, Me(), {"msg.hostPosix.cutReader"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Msg_Clear();
    size_t before = Posts().size();
    WriteLockFile(Readers(), c.list);
    EXPECT_EQ(Lock(c.forRead), c.result);
    EXPECT_EQ(Pending(), "");
    EXPECT_EQ(ReadFile(Readers()), c.afterLock);
    std::vector<std::string> posted;
    for (size_t i = before; i < Posts().size(); ++i) posted.push_back(Posts()[i].id);
    EXPECT_EQ(posted, c.posted);
    if (!posted.empty() && posted[0] == "msg.hostPosix.cutReader") {
      EXPECT_EQ(Posts()[before].text, cutNotice);
      EXPECT_EQ(Posts()[before].severity, MSG_INFO);
    }
    if (c.result == 1) {
      EXPECT_EQ(Unlock(c.forRead), 1);
    }
  }
  // A reader's unlock drops a cut line too.
  Msg_Clear();
  size_t before = Posts().size();
  WriteLockFile(Readers(), Me() + other + RemoteLine(live, "elsewhere").substr(0, 14));
  EXPECT_EQ(Unlock(true), 1);
  EXPECT_EQ(ReadFile(Readers()), other);
  ASSERT_EQ(Posts().size(), before + 1);
  EXPECT_EQ(Posts()[before].text, cutNotice);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"disk", "disk.READLOCK"}));
  // On a remote file system a reader of another host may live on: its line
  // is read as it stands.
  g_sys.statfs = StatfsSaysNfs;
  const std::string cutRemote = RemoteLine(live, "elsewhere").substr(0, 14);
  WriteLockFile(Readers(), cutRemote);
  EXPECT_EQ(Lock(false), 0);
  EXPECT_EQ(Lock(true), 1);
  EXPECT_EQ(ReadFile(Readers()), cutRemote + "\n" + RemoteLine(getpid(), Hostinfo_HostName()));
  EXPECT_EQ(Unlock(true), 1);
  EXPECT_EQ(ReadFile(Readers()), RemoteLine(live, "els"));
  EXPECT_EQ(Posts().size(), before + 1);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"disk", "disk.READLOCK"}));
}

TEST_F(LockTest, WriterAgainstEachKindOfReadersList) {
  pid_t live = LivePid(), dead = DeadPid();
  struct Case {
    const char* what;
    std::string list;  // empty: no list
    int result;
    bool staleNotice;
    bool preBoot = false;  // the list was written before the machine last booted
  };
  const Case cases[] = {
      {"no readers", "", 1, false},
      {"a live reader", LocalLine(dead) + LocalLine(live), 0, false},
      // Process ids repeat: this process, which reads nothing, and the
      // readers of a list that the last boot ended are gone.
      {"this process, no reader, as the only reader", Me(), 1, true},
      {"a live reader, listed before the last boot", LocalLine(live), 1, true, true},
      {"another host's reader, listed before the last boot", LocalLine(live) + RemoteLine(live, "elsewhere"), 0,
       false, true},
      {"dead readers only", LocalLine(dead) + LocalLine(DeadPid()), 1, true},
      {"a reader of another host, long gone", RemoteLine(dead, "elsewhere"), 0, false},
      {"no line with a number", "junk\n", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Msg_Clear();
    size_t before = Posts().size();
    unlink(Readers().c_str());
    if (!c.list.empty()) WriteLockFile(Readers(), c.list);
    if (c.preBoot) hosttest::MarkWrittenBeforeBoot(Readers());
    EXPECT_EQ(Lock(false), c.result);
    EXPECT_EQ(Pending(), "");
    if (c.result == 1) {
      EXPECT_EQ(ReadFile(Writer()), Me());
      EXPECT_EQ(Unlock(false), 1);
    }
    EXPECT_FALSE(Exists(Writer()));
    EXPECT_FALSE(Exists(File("disk.MULTILOCK")));
    // The list stays as it was; the next reader's unlock cleans it.
    if (!c.list.empty()) {
      EXPECT_EQ(ReadFile(Readers()), c.list);
    }
    bool noticed = Posts().size() > before && Posts().back().id == "msg.hostPosix.removemultilock";
    EXPECT_EQ(noticed, c.staleNotice);
    if (noticed) {
      EXPECT_EQ(Posts().back().severity, MSG_INFO);
      EXPECT_EQ(Posts().back().text,
                "Stale lock file " + Readers() + " has been detected.\nIt will be removed automatically.");
    }
  }
}

// A reader that joins a list written before the last boot leaves out the
// lines of this host: copied, they would look fresh to the next writer.
TEST_F(LockTest, ReaderJoiningAListFromBeforeTheBoot) {
  pid_t live = LivePid();
  WriteLockFile(Readers(), LocalLine(live) + RemoteLine(live, "elsewhere") + Me());
  hosttest::MarkWrittenBeforeBoot(Readers());
  ASSERT_EQ(Lock(true), 1);
  EXPECT_EQ(ReadFile(Readers()), RemoteLine(live, "elsewhere") + Me());
  // This process is a reader now: a writer lock of its own is refused.
  EXPECT_EQ(Lock(false), 0);
  EXPECT_EQ(Unlock(true), 1);
  EXPECT_EQ(ReadFile(Readers()), RemoteLine(live, "elsewhere"));
}

TEST_F(LockTest, ReaderOfAnotherUserCountsAsPresent) {
  // kill(pid, 0) answers EPERM for a live process of another user.
  WriteLockFile(Readers(), LocalLine(4242));
  g_sys.kill = [](pid_t pid, int sig) -> int {
    if (pid != 4242) return Syscall_Defaults().kill(pid, sig);
    errno = EPERM;
    return -1;
  };
  EXPECT_EQ(Lock(false), 0);
  EXPECT_FALSE(Exists(Writer()));
  EXPECT_TRUE(Posts().empty());
}

TEST_F(LockTest, ReaderAgainstTheWriterLock) {
  pid_t live = LivePid();
  WriteLockFile(Writer(), LocalLine(live));
  EXPECT_EQ(Lock(true), 0);
  EXPECT_EQ(ReadFile(Writer()), LocalLine(live));
  EXPECT_FALSE(Exists(Readers()));
  WriteLockFile(Writer(), RemoteLine(DeadPid(), "elsewhere"));
  EXPECT_EQ(Lock(true), 0);
  // A dead writer's lock is cleared.
  WriteLockFile(Writer(), LocalLine(DeadPid()));
  EXPECT_EQ(Lock(true), 1);
  EXPECT_FALSE(Exists(Writer()));
  EXPECT_EQ(ReadFile(Readers()), Me());
  EXPECT_EQ(PostedIds(), std::vector<std::string>{"msg.hostPosix.staleLock"});
  EXPECT_EQ(Unlock(true), 1);
  EXPECT_EQ(Entries(), std::vector<std::string>{"disk"});
}

TEST_F(LockTest, WriterThatAlsoAsksToRead) {
  ASSERT_EQ(Lock(false), 1);
  EXPECT_EQ(Lock(true), 1);  // its own writer lock lets it read
  EXPECT_FALSE(Exists(Readers()));
  EXPECT_EQ(Unlock(true), -1);
  EXPECT_EQ(Pending(), "Cannot open lock file " + Readers() + " for reading (No such file or directory).\n");
  EXPECT_EQ(Unlock(false), 1);
  EXPECT_EQ(Entries(), std::vector<std::string>{"disk"});
}

TEST_F(LockTest, UnlockErrors) {
  pid_t live = LivePid();
  WriteLockFile(Readers(), LocalLine(live));
  EXPECT_EQ(Unlock(true), -1);
  EXPECT_EQ(Pending(), "PID " + std::to_string(getpid()) + " is not a registered reader in lock " + Readers() + ".\n");
  EXPECT_EQ(ReadFile(Readers()), LocalLine(live));
  EXPECT_EQ(Entries(), (std::vector<std::string>{"disk", "disk.READLOCK"}));
  Msg_Clear();
  // 182 other readers of eleven characters each overflow the new list.
  std::string many;
  for (int i = 0; i < 182; ++i) many += LocalLine(live);
  WriteLockFile(Readers(), many + Me());
  EXPECT_EQ(Unlock(true), -1);
  EXPECT_EQ(Pending(), "Too many lockers of file " + Readers() + ".\n");
  Msg_Clear();
  WriteLockFile(Readers(), many.substr(11) + Me());
  EXPECT_EQ(Unlock(true), 1);
  EXPECT_EQ(ReadFile(Readers()), many.substr(11));
  Msg_Clear();
  EXPECT_EQ(Unlock(false), -1);
  EXPECT_EQ(Pending(), "Cannot unlink " + Writer() + ": No such file or directory.\nError removing write lock " +
                           Disk() + ".\n");
}

TEST_F(LockTest, GuardHeld) {
  // The pauses between attempts at the guard pass at once; the host-wide
  // turn of stale removals, which lockers of other tests may hold, waits.
  g_sys.nanosleep = [](const struct timespec* req, struct timespec* rem) {
    if (req->tv_sec == 0 && req->tv_nsec == 50 * 1000 * 1000) return 0;
    return Syscall_Defaults().nanosleep(req, rem);
  };
  WriteLockFile(File("disk.MULTILOCK"), LocalLine(LivePid()));
  EXPECT_EQ(Lock(true), -1);
  EXPECT_EQ(Lock(false), -1);
  EXPECT_EQ(Pending(), "Cannot obtain lock " + Disk() + "..MULTILOCK\nCannot obtain lock " + Disk() + "..MULTILOCK\n");
  EXPECT_EQ(Entries(), (std::vector<std::string>{"disk", "disk.MULTILOCK"}));
  // A guard left by a dead process goes at the next operation.
  Msg_Clear();
  WriteLockFile(File("disk.MULTILOCK"), LocalLine(DeadPid()));
  EXPECT_EQ(Lock(true), 1);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"disk", "disk.READLOCK"}));
}

TEST_F(LockTest, LeftoverTmpOfADeadProcessIsReplaced) {
  // Read-only, as a process killed between its creation and its rename
  // left it; it also never follows a link planted there.
  WriteLockFile(File("disk.TMP"), "half a list");
  EXPECT_EQ(Lock(true), 1);
  EXPECT_EQ(ReadFile(Readers()), Me());
  WriteFile(File("victim"), "precious");
  ASSERT_EQ(symlink(File("victim").c_str(), File("disk.TMP").c_str()), 0);
  WriteLockFile(Readers(), ReadFile(Readers()) + LocalLine(LivePid()));
  EXPECT_EQ(Unlock(true), 1);
  EXPECT_EQ(ReadFile(File("victim")), "precious");
  EXPECT_EQ(Entries(), (std::vector<std::string>{"disk", "disk.READLOCK", "victim"}));
}

// Which of the two files of a reader lock cannot be opened decides the
// message; B.TMP is made first, and none is left behind.
std::vector<std::string> g_unopenable;
int OpenRefusing(const char* path, int flags, mode_t mode) {
  for (const std::string& name : g_unopenable) {
    if (name == path) {
      errno = EACCES;
      return -1;
    }
  }
  return Syscall_Defaults().open(path, flags, mode);
}

TEST_F(LockTest, ReaderLockWhoseFilesCannotBeOpened) {
  pid_t live = LivePid();
  struct Case {
    std::vector<std::string> unopenable;
    std::string pending;
  };
  const Case cases[] = {
      {{Readers()}, "Cannot open lock file " + Readers() + " (Permission denied).\n"},
      {{File("disk.TMP")}, "Cannot open lock file " + File("disk.TMP") + " for writing (Permission denied).\n"},
      {{Readers(), File("disk.TMP")},
       "Cannot open lock file " + File("disk.TMP") + " for writing (Permission denied).\n"},
  };
  WriteLockFile(Readers(), LocalLine(live));
  g_sys.open = OpenRefusing;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pending);
    Msg_Clear();
    g_unopenable = c.unopenable;
    EXPECT_EQ(Lock(true), -1);
    EXPECT_EQ(Pending(), c.pending);
    EXPECT_EQ(ReadFile(Readers()), LocalLine(live));
    EXPECT_EQ(Entries(), (std::vector<std::string>{"disk", "disk.READLOCK"}));
  }
  g_unopenable.clear();
}

// A kept line as long as a line buffer keeps its newline, so that the next
// reader's line stays a line of its own.
TEST_F(LockTest, ReaderUnlockKeepsLongLinesWhole) {
  pid_t live = LivePid();
  const std::string longHost(988, 'h');
  const std::string longLine = RemoteLine(DeadPid(), longHost);
  ASSERT_EQ(longLine.size(), 1000u);
  WriteLockFile(Readers(), longLine + LocalLine(live) + Me());
  EXPECT_EQ(Unlock(true), 1);
  EXPECT_EQ(ReadFile(Readers()), longLine + LocalLine(live));
}

TEST_F(LockTest, RenameFailureLeavesTheListAsItWas) {
  pid_t live = LivePid();
  WriteLockFile(Readers(), LocalLine(live));
  g_sys.rename = [](const char*, const char*) -> int {
    errno = EXDEV;
    return -1;
  };
  EXPECT_EQ(Lock(true), -1);
  EXPECT_EQ(Pending(), "Cannot rename " + File("disk.TMP") + " to " + Readers() + " (Invalid cross-device link).\n");
  EXPECT_EQ(ReadFile(Readers()), LocalLine(live));
  EXPECT_EQ(Entries(), (std::vector<std::string>{"disk", "disk.READLOCK"}));
}

TEST_F(LockTest, DevicePathsLockInTheTemporaryDirectory) {
  Config_SetString(Dir().c_str(), "tmpDirectory");
  char base[1000];
  ASSERT_EQ(HostPosix_Lock("/dev/null", 0, base, sizeof base), 1);
  EXPECT_EQ(std::string(base), File("null"));
  EXPECT_EQ(ReadFile(File("null.WRITELOCK")), Me());
  EXPECT_EQ(HostPosix_Unlock("/dev/null", 0, nullptr, 0), 1);
  EXPECT_EQ(Entries(), std::vector<std::string>{"disk"});
}

TEST_F(LockTest, LinkedPathLocksTheRealFile) {
  mkdir(File("links").c_str(), 0755);
  symlink(Disk().c_str(), File("links/alias").c_str());
  char base[1000];
  ASSERT_EQ(HostPosix_Lock(File("links/alias").c_str(), 0, base, sizeof base), 1);
  EXPECT_EQ(std::string(base), Disk());
  EXPECT_TRUE(Exists(Writer()));
  EXPECT_EQ(Lock(true), 1);  // the same file under its own name: this process's writer lock
  EXPECT_EQ(HostPosix_Unlock(File("links/alias").c_str(), 0, nullptr, 0), 1);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"disk", "links"}));
}

int StatfsSaysNfs(const char* path, struct statfs* st) {
  int rc = Syscall_Defaults().statfs(path, st);
  if (rc == 0) st->f_type = NFS_SUPER_MAGIC;
  return rc;
}

constexpr int kSmbMagic = 0x517B;
int StatfsSaysSmb(const char* path, struct statfs* st) {
  int rc = Syscall_Defaults().statfs(path, st);
  if (rc == 0) st->f_type = kSmbMagic;
  return rc;
}

TEST_F(LockTest, RemoteFilesCarryTheHostName) {
  ASSERT_NE(Hostinfo_HostName(), nullptr);
  const std::string mine = RemoteLine(getpid(), Hostinfo_HostName());
  // NFS and SMB as statfs reports them; SMB is admitted for locking by a
  // site setting.
  for (int way = 0; way < 2; ++way) {
    SCOPED_TRACE(way == 0 ? "statfs answers NFS" : "statfs answers SMB");
    Syscall_Reset(nullptr);
    Config_ResetForTest();
    if (way == 0) {
      g_sys.statfs = StatfsSaysNfs;
    } else {
      g_sys.statfs = StatfsSaysSmb;
      Config_SetLong(kSmbMagic, "host.FSSupportLocking3");
    }
    ASSERT_EQ(Lock(true), 1);
    EXPECT_EQ(ReadFile(Readers()), mine);
    // A local-form line of this host's dead process is another holder's
    // line here and is kept.
    pid_t dead = DeadPid();
    WriteLockFile(Readers(), LocalLine(dead) + mine);
    EXPECT_EQ(Unlock(true), 1);
    EXPECT_EQ(ReadFile(Readers()), LocalLine(dead));
    unlink(Readers().c_str());
    ASSERT_EQ(Lock(false), 1);
    EXPECT_EQ(ReadFile(Writer()), mine);
    EXPECT_EQ(Unlock(false), 1);
  }
  // Without a host name a remote file cannot be locked, and its unlock
  // fails at the guard.
  Hostinfo_ResetForTest();
  g_sys.getaddrinfo = [](const char*, const char*, const struct addrinfo*, struct addrinfo**) { return EAI_NONAME; };
  Msg_Clear();
  EXPECT_EQ(Lock(true), -1);
  EXPECT_EQ(Pending(), "This computer doesn't have a valid host name\n(gethostbyname() failed) yet it tries to lock\n"
                       "remote file " + Disk() + ".\n");
  Msg_Clear();
  EXPECT_EQ(Unlock(true), -1);
  // The creation's text under the same message id, each shown as its own.
  EXPECT_EQ(Pending(), "This computer doesn't have a valid host name\n(gethostbyname() failed) yet it tries to "
                       "create\nremote lock file " + File("disk.MULTILOCK") + ".\n");
  EXPECT_EQ(Entries(), std::vector<std::string>{"disk"});
}

TEST_F(LockTest, FlockMode) {
  Config_SetBool(true, "host.useFlock");
  EXPECT_EQ(Lock(true), 1);
  EXPECT_EQ(lastBase_, "");  // no lock files, so no base name
  EXPECT_EQ(Lock(true), 1);
  EXPECT_EQ(Lock(false), 0);
  EXPECT_EQ(Unlock(true), 1);
  EXPECT_EQ(Lock(false), 0);  // the second reader still holds
  EXPECT_EQ(Unlock(true), 1);
  EXPECT_EQ(Lock(false), 1);
  // Another process sees the lock: a child's reader lock would block.
  pid_t child = fork();
  if (child == 0) _exit(Lock(true) == 0 ? 0 : 1);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(Unlock(false), 1);
  EXPECT_EQ(Lock(false), 1);
  EXPECT_EQ(Unlock(false), 1);
  EXPECT_EQ(Entries(), std::vector<std::string>{"disk"});
  EXPECT_EQ(Pending(), "");
}

TEST_F(LockTest, FlockModeFallsBackToLockFilesWhenTheFileCannotBeOpened) {
  Config_SetBool(true, "host.useFlock");
  g_sys.open = [](const char* path, int flags, mode_t mode) -> int {
    if (strstr(path, "/disk") != nullptr && strchr(strrchr(path, '/'), '.') == nullptr) {
      errno = EACCES;
      return -1;
    }
    return Syscall_Defaults().open(path, flags, mode);
  };
  EXPECT_EQ(Lock(false), 1);
  EXPECT_EQ(lastBase_, Disk());
  EXPECT_EQ(Pending(), "Cannot open " + Disk() + " (Permission denied).\n");
  EXPECT_TRUE(Exists(Writer()));
  Msg_Clear();
  EXPECT_EQ(Unlock(false), 1);
  EXPECT_EQ(Entries(), std::vector<std::string>{"disk"});
}

}  // namespace

namespace {

TEST_F(LockTest, TemporariesOfDeadProcessesOfThisHostAreSwept) {
  ASSERT_NE(Hostinfo_HostName(), nullptr);
  const std::string host = Hostinfo_HostName();
  pid_t dead = DeadPid(), live = LivePid();
  char name[200];
  auto temp = [&](const char* tag, pid_t pid, const std::string& h) {
    snprintf(name, sizeof name, "disk%s.t%05d.%s", tag, static_cast<int>(pid), h.c_str());
    return std::string(name);
  };
  // Left by processes killed in the middle of a creation or a claim.
  WriteLockFile(File(temp("", dead, host)), LocalLine(dead));
  WriteLockFile(File(temp(".WRITELOCK", dead, host)), LocalLine(4242));
  // Not ours to remove: a live process's, another host's, and files that
  // only look like temporaries.
  const std::vector<std::string> kept = {temp("", live, host), temp("", dead, "otherhost"), temp(".X", dead, host),
                                         temp("", dead, host + "x")};
  for (const std::string& k : kept) WriteLockFile(File(k), LocalLine(dead));
  WriteFile(File("user.t00001." + host), "a user's file");
  const std::string writable = temp(".TMP", dead, host);
  WriteFile(File(writable), LocalLine(dead));  // not read-only: not one of ours
  EXPECT_EQ(Lock(true), 1);
  EXPECT_EQ(Unlock(true), 1);
  std::vector<std::string> expected = kept;
  expected.push_back("disk");
  expected.push_back("user.t00001." + host);
  expected.push_back(writable);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Entries(), expected);
}

}  // namespace
