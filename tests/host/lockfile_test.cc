// Lock files: creation over every kind of existing lock file, reading,
// removal, the guard's retries, base names and admitted file systems.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <unistd.h>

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
using hosttest::WriteLockFile;
using testsupport::ReadFile;

namespace {

class LockFileTest : public hosttest::HostTest {
 protected:
  std::string Base() const { return File("disk"); }
  std::string Lock() const { return File("disk.WRITELOCK"); }
  std::string MyHost() const { return Hostinfo_HostName() != nullptr ? Hostinfo_HostName() : ""; }
  std::string RemoteLine(pid_t pid, const std::string& host) const {
    char line[1100];
    snprintf(line, sizeof line, "%10d %s\n", static_cast<int>(pid), host.c_str());
    return line;
  }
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
  };
  pid_t live = LivePid();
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
      {"empty file", [] { return std::string(); }, true, -1, false, "Badly formatted lock file", false},
      {"no number", [] { return std::string("pid 12\n"); }, true, -1, false, "Badly formatted lock file", false},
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

TEST_F(LockFileTest, LockFileIsReadOnlyAndComplete) {
  ASSERT_EQ(Create(true), 1);
  struct stat st {};
  ASSERT_EQ(lstat(Lock().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(HostPosix_RemoveLockFile(Base().c_str(), ".WRITELOCK"), 1);
  EXPECT_TRUE(Entries().empty());
}

}  // namespace
