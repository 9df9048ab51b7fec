// Lock files: creation over every kind of existing lock file, reading,
// removal, the guard's retries, base names and admitted file systems.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <linux/magic.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "host/hostinfo.h"
#include "host/hostposix.h"
#include "tests/host/host_test_support.h"
#include "platform/syscall.h"

using hosttest::DeadPid;
using hosttest::Exists;
using hosttest::LocalLine;
using hosttest::RemoteLine;
using hosttest::WriteLockFile;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

// Drives the HostPosix lock-file calls against real files in the test's own directory and checks
// return code, file content, message text and leftover directory entries together. In creation a
// result of 1 means the lock was taken, 0 that another holder keeps it, and -1 an error with its
// reason in the pending messages. Most tests plant a lock file first, with a live or dead process
// id in it, and then call the code under test. File system types and retry pauses are faked
// through hooks in g_sys, which plain functions with global state serve. The last test forks real
// processes to race for one stale lock.
class LockFileTest : public hosttest::HostTest {
 protected:
  std::string Base() const { return File("disk"); }
  std::string Lock() const { return File("disk.WRITELOCK"); }
  // Falls back to an empty string, since building a std::string from a null pointer is undefined.
  std::string MyHost() const { return Hostinfo_HostName() != nullptr ? Hostinfo_HostName() : ""; }
  int Create(bool local) { return HostPosix_CreateLockFile(Base().c_str(), ".WRITELOCK", Base().c_str(), local); }
};

TEST_F(LockFileTest, CreationOverEachKindOfExistingLockFile) {
  ASSERT_NE(Hostinfo_HostName(), nullptr) << "the machine needs a host name the resolver knows";
  struct Case {
    const char* what;
    std::function<std::string()> existing;  // content, or "<none>"
    bool local;
    int result;
    bool replaced;  // the lock file now holds this process's line
    const char* pending;
    bool staleNotice;
    bool preBoot = false;  // the file was written before the machine last booted
  };
  pid_t live = LivePid();
  const pid_t self = getpid();
  pid_t dead = DeadPid();
  std::vector<Case> cases = {
      {"no lock file", [] { return std::string("<none>"); }, true, 1, true, "", false},
      {"live local holder", [&] { return LocalLine(live); }, true, 0, false, "", false},
      {"dead local holder", [&] { return LocalLine(dead); }, true, 1, true, "", true},
      {"holder id 0", [] { return LocalLine(0); }, true, 1, true, "", true},
      {"line with a host, local locker", [&] { return RemoteLine(dead, MyHost()); }, true, 0, false, "", false},
      {"dead holder of this host, remote", [&] { return RemoteLine(dead, MyHost()); }, false, 1, true, "", true},
      {"dead holder of another host", [&] { return RemoteLine(dead, "otherhost"); }, false, 0, false, "", false},
      {"live holder of this host, remote", [&] { return RemoteLine(live, MyHost()); }, false, 0, false, "", false},
      // Cut short (as a power cut leaves a file whose data never reached the
      // disk): on a local file system no live holder leaves one, whatever it
      // seems to name.
      {"empty file", [] { return std::string(); }, true, 1, true, "", true},
      {"cut in the blanks", [] { return std::string("     "); }, true, 1, true, "", true},
      {"cut after a live holder's id", [&] { return LocalLine(live).substr(0, 10); }, true, 1, true, "", true},
      {"cut in a host name", [&] { return RemoteLine(live, "otherhost").substr(0, 14); }, true, 1, true, "", true},
      // On a remote one a holder of another host may live on: the file is
      // judged by what it says.
      {"empty file, remote", [] { return std::string(); }, false, -1, false, "Badly formatted lock file", false},
      {"cut in another host's name, remote", [&] { return RemoteLine(live, "otherhost").substr(0, 14); }, false, 0,
       false, "", false},
      {"cut after this host's name, remote", [&] { return RemoteLine(live, MyHost()).substr(0, 11 + MyHost().size()); },
       false, 0, false, "", false},
      // Process ids repeat: this process's own id on a file it did not
      // make, or any id of this host on a local file written before the
      // last boot, names a holder that is gone although the probe answers.
      {"own id, file not made by this process", [&] { return LocalLine(self); }, true, 1, true, "", true},
      {"own id of this host, remote", [&] { return RemoteLine(self, MyHost()); }, false, 1, true, "", true},
      {"live local holder, written before boot", [&] { return LocalLine(live); }, true, 1, true, "", true, true},
      // Holders of another host never are: their boot is not this one's.
      {"own id of another host, remote", [&] { return RemoteLine(self, "otherhost"); }, false, 0, false, "", false},
      {"line with a host, local locker, written before boot", [&] { return RemoteLine(live, "otherhost"); }, true, 0,
       false, "", false, true},
      {"another host's holder, remote, written before boot", [&] { return RemoteLine(live, "otherhost"); }, false,
       0, false, "", false, true},
      // Another host's clock stamps a remote file: its time says nothing
      // about this machine's boot.
      {"live holder of this host, remote, written before boot", [&] { return RemoteLine(live, MyHost()); }, false,
       0, false, "", false, true},
      // Not the beginning of a lock-id line: refused, cut or not.
      {"no number", [] { return std::string("pid 12\n"); }, true, -1, false, "Badly formatted lock file", false},
      {"no number, no newline", [] { return std::string("pid 12"); }, true, -1, false, "Badly formatted lock file",
       false},
      {"NUL bytes", [] { return std::string(11, '\0'); }, true, -1, false, "Badly formatted lock file", false},
      {"number too large", [] { return std::string("99999999999999\n"); }, true, -1, false,
       "Badly formatted lock file", false},
      {"negative pid", [] { return std::string("        -5\n"); }, true, -1, false, "Bad pid in lock file", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Msg_Clear();
    size_t postsBefore = Posts().size();
    unlink(Lock().c_str());
    std::string before = c.existing();
    if (before != "<none>") WriteLockFile(Lock(), before);
    if (c.preBoot) hosttest::MarkWrittenBeforeBoot(Lock());
    EXPECT_EQ(Create(c.local), c.result);
    std::string mine = c.local ? LocalLine(getpid()) : RemoteLine(getpid(), MyHost());
    if (c.replaced) {
      EXPECT_EQ(ReadFile(Lock()), mine);
    } else if (before != "<none>") {
      EXPECT_EQ(ReadFile(Lock()), before);
    }
    EXPECT_NE(Pending().find(c.pending), std::string::npos) << Pending();
    if (c.pending[0] == 0) {
      EXPECT_EQ(Pending(), "");
    }
    bool noticed = Posts().size() > postsBefore && Posts().back().id == "msg.hostPosix.staleLock";
    EXPECT_EQ(noticed, c.staleNotice);
    if (noticed) {
      EXPECT_EQ(Posts().back().severity, MSG_WARNING);
      EXPECT_NE(Posts().back().text.find(Lock() + ".  It will be\nremoved automatically."), std::string::npos);
    }
    // The private temporary is gone whatever the outcome.
    EXPECT_EQ(Entries(), std::vector<std::string>{"disk.WRITELOCK"});
  }
}

// A lock file this process made names its own id and stays held: only one
// it did not make (an earlier process of the same id left it) is stale.
TEST_F(LockFileTest, OwnLockStaysHeldUntilRemoved) {
  for (bool local : {true, false}) {
    SCOPED_TRACE(local ? "local" : "remote");
    ASSERT_EQ(Create(local), 1);
    EXPECT_EQ(Create(local), 0);
    EXPECT_EQ(HostPosix_CreateLockFileRetry(Base().c_str(), ".WRITELOCK", Base().c_str(), local), -1);
    Msg_Clear();
    ASSERT_EQ(HostPosix_RemoveLockFile(Base().c_str(), ".WRITELOCK"), 1);
    // The same line written anew by another hand is no lock of this
    // process's.
    WriteLockFile(Lock(), local ? LocalLine(getpid()) : RemoteLine(getpid(), MyHost()));
    EXPECT_EQ(Create(local), 1);
    ASSERT_EQ(HostPosix_RemoveLockFile(Base().c_str(), ".WRITELOCK"), 1);
  }
  EXPECT_TRUE(Entries().empty());
}

TEST_F(LockFileTest, LockFileIsReadOnlyAndComplete) {
  ASSERT_EQ(Create(true), 1);
  struct stat st {};
  ASSERT_EQ(lstat(Lock().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  // A link count of 1 shows that no second name, such as a temporary hard-linked to the lock,
  // still refers to the same inode.
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(HostPosix_RemoveLockFile(Base().c_str(), ".WRITELOCK"), 1);
  EXPECT_TRUE(Entries().empty());
}

TEST_F(LockFileTest, ReadLockFile) {
  struct Case {
    const char* content;
    int result, pid;
    const char* host;
  };
  // Only the first line counts: its first word is the process id and its second, if there is one,
  // the host. So "1234 a b" followed by "second 5" yields 1234 and "a". Leading blanks and a
  // missing final newline are accepted.
  const Case cases[] = {
      {"      1234\n", 1, 1234, ""},
      {"      1234 box.lan\n", 1, 1234, "box.lan"},
      {"1234 a b\nsecond 5\n", 1, 1234, "a"},
      {"  77", 1, 77, ""},
      {"", -1, 0, ""},
      {"x 12\n", -1, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    Msg_Clear();
    WriteLockFile(Lock(), c.content);
    int pid = 0;
    // The filler shows that a line without a host really writes an empty string and does not just
    // leave the buffer alone.
    char host[1000] = "unset";
    EXPECT_EQ(HostPosix_ReadLockFile(Base().c_str(), ".WRITELOCK", &pid, host), c.result);
    if (c.result == 1) {
      EXPECT_EQ(pid, c.pid);
      EXPECT_STREQ(host, c.host);
    } else {
      EXPECT_EQ(Pending(), "Badly formatted lock file " + Lock() + ".\n");
    }
  }
  Msg_Clear();
  unlink(Lock().c_str());
  int pid = 0;
  char host[1000];
  // A missing file gives the same -1 as a malformed one; only the message tells the two apart.
  EXPECT_EQ(HostPosix_ReadLockFile(Base().c_str(), ".WRITELOCK", &pid, host), -1);
  EXPECT_EQ(Pending(), "Failed to read existing lock file " + Lock() + ": No such file or directory\n");
}

std::vector<std::string> g_statfsAsked;
// The type the fake reports; a negative value makes it fail with EACCES instead.
long g_fsType;
int FakeStatfs(const char* path, struct statfs* st) {
  g_statfsAsked.push_back(path);
  if (g_fsType < 0) {
    errno = EACCES;
    return -1;
  }
  memset(st, 0, sizeof *st);
  st->f_type = g_fsType;
  return 0;
}

TEST_F(LockFileTest, FileSystemsAdmittedForLockFiles) {
  // The fake stays in place for all checks below, including the lock creation near the end, until
  // Syscall_Reset.
  g_sys.statfs = FakeStatfs;
  struct Case {
    const char* base;
    long type;
    bool admitted;
    // The file system is asked about the directory part of the base: "/data/vm/disk" gives
    // "/data/vm", "/disk" gives "/", and a bare "disk" gives ".".
    const char* dirAsked;
    const char* pending;
  };
  const Case cases[] = {
      {"/data/vm/disk", 0xEF53, true, "/data/vm", ""},
      {"/disk", 0x6969, true, "/", ""},
      {"disk", 0x00011954, true, ".", ""},
      {"/smb/disk", 0x517B, false, "/smb",
       "Pelnix does not support locking on\ndirectory /smb\n(filesystem type = 0x517b)\n"},
      {"/x/disk", -1, false, "/x", "statfs: /x: Permission denied\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    Msg_Clear();
    g_statfsAsked.clear();
    g_fsType = c.type;
    Config_ResetForTest();
    EXPECT_EQ(HostPosix_FSSupportsLocking(c.base), c.admitted);
    // Comparing the whole list also proves that statfs was called exactly once.
    EXPECT_EQ(g_statfsAsked, std::vector<std::string>{c.dirAsked});
    EXPECT_EQ(Pending(), c.pending);
  }
  // A site admits SMB by its number in any of the three settings.
  g_fsType = 0x517B;
  for (int i = 1; i <= 3; ++i) {
    // Clears the setting of the round before, so that each of the three numbers is shown to work
    // alone.
    Config_ResetForTest();
    Config_SetLong(0x517B, "host.FSSupportLocking%d", i);
    EXPECT_TRUE(HostPosix_FSSupportsLocking("/smb/disk")) << i;
  }
  // An unadmitted file system gets no lock file and no temporary.
  Config_ResetForTest();
  Msg_Clear();
  // The fake still reports 0x517B and the reset has dropped its admission, so creation must stop
  // before it touches the directory.
  EXPECT_EQ(Create(true), -1);
  Syscall_Reset("statfs");
  EXPECT_TRUE(Entries().empty());
}

TEST_F(LockFileTest, LockBaseNames) {
  Config_SetString("/var/tmp/locks", "tmpDirectory");
  char out[1000];
  ASSERT_TRUE(HostPosix_LockBaseName("/dev/sd0", out, sizeof out));
  EXPECT_STREQ(out, "/var/tmp/locks/sd0");
  ASSERT_TRUE(HostPosix_LockBaseName("/dev/mapper/vg-lv", out, sizeof out));
  EXPECT_STREQ(out, "/var/tmp/locks/mapper/vg-lv");
  // Every path to the real file gives the real file's name.
  WriteFile(File("real"), "");
  mkdir(File("sub").c_str(), 0755);
  symlink(File("real").c_str(), File("sub/link").c_str());
  for (std::string path : {File("real"), File("sub/link"), File("sub/../real"), File("./sub/./link")}) {
    ASSERT_TRUE(HostPosix_LockBaseName(path.c_str(), out, sizeof out)) << path;
    EXPECT_EQ(std::string(out), File("real")) << path;
  }
  char small[8];
  ASSERT_TRUE(HostPosix_LockBaseName(File("real").c_str(), small, sizeof small));
  EXPECT_EQ(std::string(small), File("real").substr(0, 7));
  // A file removed while locked keeps the name it had, so that its locks
  // are still found and given back; a link left dangling has none.
  WriteFile(File("sub/gone"), "");
  ASSERT_EQ(unlink(File("sub/gone").c_str()), 0);
  ASSERT_TRUE(HostPosix_LockBaseName(File("./sub/../sub/gone").c_str(), out, sizeof out));
  EXPECT_EQ(std::string(out), File("sub/gone"));
  symlink(File("sub/gone").c_str(), File("dangling").c_str());
  EXPECT_FALSE(HostPosix_LockBaseName(File("dangling").c_str(), out, sizeof out));
  Msg_Clear();
  EXPECT_FALSE(HostPosix_LockBaseName(File("missing/x").c_str(), out, sizeof out));
  EXPECT_EQ(Pending(), "Cannot resolve path " + File("missing") + ": No such file or directory.\n");
  // A path the resolution cannot even begin is named as given.
  Msg_Clear();
  EXPECT_FALSE(HostPosix_LockBaseName("", out, sizeof out));
  EXPECT_EQ(Pending(), "Cannot resolve path : No such file or directory.\n");
}

TEST_F(LockFileTest, RemovalRefusesANameThatFilledItsBuffer) {
  // Directories of 200 characters bring the names to the limit.
  std::string dir = Dir();
  // Several levels are needed because a single path component is limited to 255 bytes on common
  // file systems.
  while (dir.size() < 800) {
    dir += "/" + std::string(200, 'd');
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  }
  // Fills the base to 990 characters: with a directory of 824 it adds a slash and 165 letters.
  // Suffixes of 8 and 9 then give names of 998, the longest accepted, and 999.
  std::string base = dir + "/" + std::string(990 - dir.size() - 1, 'b');
  std::string suffix998(998 - base.size(), 's'), suffix999(999 - base.size(), 's');
  WriteFile(base + suffix998, "");
  WriteFile(base + suffix999, "");
  EXPECT_EQ(HostPosix_RemoveLockFile(base.c_str(), suffix998.c_str()), 1);
  EXPECT_FALSE(Exists(base + suffix998));
  EXPECT_EQ(HostPosix_RemoveLockFile(base.c_str(), suffix999.c_str()), -1);
  EXPECT_EQ(Pending(), "Lock file name too long: " + base + suffix999 + ".\n");
  // The refusal has to come before any unlink, so the file with the long name must survive.
  EXPECT_TRUE(Exists(base + suffix999));
  Msg_Clear();
  EXPECT_EQ(HostPosix_RemoveLockFile(Base().c_str(), ".WRITELOCK"), -1);
  EXPECT_EQ(Pending(), "Cannot unlink " + Lock() + ": No such file or directory.\n");
}

int g_sleeps;
// Counts the pauses between attempts at the lock. The host-wide turn of
// stale removals may be busy with lockers of tests running beside this one:
// its own short waits really wait, and are not counted.
int CountSleep(const struct timespec* req, struct timespec* rem) {
  // Goes to the default table, as g_sys.nanosleep is this very function and calling it would
  // recurse without end.
  if (req->tv_sec != 0 || req->tv_nsec != 50 * 1000 * 1000) return Syscall_Defaults().nanosleep(req, rem);
  ++g_sleeps;
  return 0;
}

TEST_F(LockFileTest, GuardHeldByALiveProcessMakesTheRetriesFail) {
  g_sys.nanosleep = CountSleep;
  g_sleeps = 0;
  WriteLockFile(File("disk.MULTILOCK"), LocalLine(LivePid()));
  EXPECT_EQ(HostPosix_CreateLockFileRetry(Base().c_str(), ".MULTILOCK", Base().c_str(), true), -1);
  EXPECT_EQ(g_sleeps, 10);
  EXPECT_EQ(Pending(), "Cannot obtain lock " + Base() + "..MULTILOCK\n");
  EXPECT_EQ(Entries(), std::vector<std::string>{"disk.MULTILOCK"});
  // A dead holder's guard is taken at the first attempt, and so is one
  // left empty or cut short.
  for (const std::string& left : {LocalLine(DeadPid()), std::string(), LocalLine(LivePid()).substr(0, 7)}) {
    g_sleeps = 0;
    Msg_Clear();
    unlink(File("disk.MULTILOCK").c_str());
    WriteLockFile(File("disk.MULTILOCK"), left);
    EXPECT_EQ(HostPosix_CreateLockFileRetry(Base().c_str(), ".MULTILOCK", Base().c_str(), true), 1) << left;
    EXPECT_EQ(g_sleeps, 0);
    EXPECT_EQ(ReadFile(File("disk.MULTILOCK")), LocalLine(getpid()));
    EXPECT_EQ(PostedIds().back(), "msg.hostPosix.staleLock");
  }
}

// Processes that find the same stale guard at the same moment: exactly one
// may end up holding it, however their removals interleave.
TEST_F(LockFileTest, ProcessesRacingForOneStaleLockGetOneWinner) {
  const std::string guard = File("disk.MULTILOCK");
  // One round may happen to run without any overlap, so the race is repeated many times.
  constexpr int kRounds = 150, kRacers = 8;
  for (int round = 0; round < kRounds; ++round) {
    // The winner of the round before exited without removing its guard.
    unlink(guard.c_str());
    WriteLockFile(guard, LocalLine(DeadPid()));
    // start holds the racers back until all are forked, results carries one byte from each, and
    // release ends them by end of file.
    int start[2], results[2], release[2];
    ASSERT_EQ(pipe(start), 0);
    ASSERT_EQ(pipe(results), 0);
    ASSERT_EQ(pipe(release), 0);
    std::vector<pid_t> racers;
    for (int i = 0; i < kRacers; ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        char c;
        close(start[1]);
        // A racer that kept its own copy of this write end would never see end of file in the loop
        // below.
        close(release[1]);
        if (read(start[0], &c, 1) != 1) _exit(9);
        // Maps -1, 0 and 1 to '0', '1' and '2', so a winner reports '2' and a loser '1'.
        c = static_cast<char>('1' + HostPosix_CreateLockFile(Base().c_str(), ".MULTILOCK", Base().c_str(), true));
        if (write(results[1], &c, 1) != 1) _exit(9);
        // A winner stays alive until every racer is done: a dead one's
        // guard would rightly be taken by the next.
        while (read(release[0], &c, 1) > 0) {
        }
        _exit(0);
      }
      racers.push_back(pid);
    }
    close(start[0]);
    close(release[0]);
    // With the parent's copy closed, the read loop below ends even if a racer dies without
    // reporting.
    close(results[1]);
    // One byte for each racer, sent in a single write so that they start as close together as
    // possible.
    std::string go(kRacers, 'g');
    ASSERT_EQ(write(start[1], go.data(), go.size()), kRacers);
    std::string got;
    char c;
    while (got.size() < kRacers && read(results[0], &c, 1) == 1) got += c;
    // Must come before waitpid: the racers block on this pipe until its last write end is closed.
    close(release[1]);
    for (pid_t pid : racers) waitpid(pid, nullptr, 0);
    close(start[1]);
    close(results[0]);
    ASSERT_EQ(std::count(got.begin(), got.end(), '2'), 1) << "round " << round << ": results-1 " << got;
    // An error, reported as '0', or a missing byte makes this count fall short even when there is
    // one winner.
    ASSERT_EQ(std::count(got.begin(), got.end(), '1'), kRacers - 1) << "round " << round;
  }
  EXPECT_EQ(Entries(), std::vector<std::string>{"disk.MULTILOCK"});
}

}  // namespace
