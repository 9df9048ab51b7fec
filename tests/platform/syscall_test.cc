// The system-call table, the descriptor owner that closes through it, and
// the test main's check that every test gives back the entries it replaced.
#include "platform/syscall.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "tests/support/syscall_override.h"
#include "tests/support/test_support.h"

namespace {

// Exercises the g_sys table by name, by reset and by scoped replacement, then the UniqueFd owner
// that closes through it. Two replacement closes serve these tests: both really close the
// descriptor, and one also logs it in g_closed. That log is shared, so the tests that read it
// clear it first. The last test runs a separate program, because it needs a test that fails.
std::vector<int> g_closed;

int RecordingClose(int fd) {
  g_closed.push_back(fd);
  // Goes to the default table: while this function is installed, g_sys.close is this function, and
  // calling it here would recurse.
  return Syscall_Defaults().close(fd);
}

int FailingClose(int fd) {
  Syscall_Defaults().close(fd);
  // Set after the real close, which could otherwise overwrite errno. The descriptor is gone even
  // though the answer is -1.
  errno = EIO;
  return -1;
}

// Answers the first match, or -1. The uniqueness check relies on that: a name at both 3 and 7
// would answer 3 when 7 is looked up.
int IndexOf(const char* name) {
  for (int i = 0; i < Syscall_Count(); ++i) {
    if (std::strcmp(Syscall_Name(i), name) == 0) return i;
  }
  return -1;
}

TEST(SyscallTable, EntriesAreNamedOnceAndStartAsTheRealCalls) {
  // With an empty table the loop below would pass without checking anything.
  ASSERT_GT(Syscall_Count(), 0);
  for (int i = 0; i < Syscall_Count(); ++i) {
    SCOPED_TRACE(Syscall_Name(i));
    EXPECT_TRUE(Syscall_IsDefault(i));
    EXPECT_EQ(IndexOf(Syscall_Name(i)), i) << "named twice";
  }
  EXPECT_EQ(Syscall_Name(Syscall_Count()), nullptr);
  EXPECT_EQ(Syscall_Name(-1), nullptr);
  EXPECT_FALSE(Syscall_IsDefault(Syscall_Count()));
}

TEST(SyscallTable, ResetPutsBackOneEntryOrAll) {
  const int close = IndexOf("close"), pread = IndexOf("pread");
  ASSERT_GE(close, 0);
  ASSERT_GE(pread, 0);
  // Assigned directly, with no SyscallOverride to undo it, so the resets below must restore both
  // entries before the test ends.
  g_sys.close = RecordingClose;
  g_sys.pread = [](int, void*, size_t, off_t) -> ssize_t { return errno = EIO, -1; };
  EXPECT_FALSE(Syscall_IsDefault(close));
  // An unknown name answers false and leaves the replaced entry as it was.
  EXPECT_FALSE(Syscall_Reset("no_such_call"));
  EXPECT_FALSE(Syscall_IsDefault(close));

  EXPECT_TRUE(Syscall_Reset("close"));
  EXPECT_TRUE(Syscall_IsDefault(close));
  EXPECT_FALSE(Syscall_IsDefault(pread));  // only the named entry
  EXPECT_TRUE(Syscall_Reset(nullptr));
  EXPECT_TRUE(Syscall_IsDefault(pread));
}

TEST(SyscallTable, OpenAddsCloseOnExec) {
  // O_CLOEXEC is not passed, so the flag found below was added by the table's entry.
  UniqueFd fd(g_sys.open("/dev/null", O_RDONLY, 0));
  ASSERT_TRUE(fd.valid());
  EXPECT_NE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  // A writable array, since mkstemp replaces the X's in place and unlink needs the resulting name.
  char name[] = "/tmp/pelnix-syscall.XXXXXX";
  UniqueFd temp(g_sys.mkstemp(name));
  ASSERT_TRUE(temp.valid());
  EXPECT_NE(fcntl(temp.get(), F_GETFD) & FD_CLOEXEC, 0);
  unlink(name);
}

TEST(SyscallTable, AdaptedEntriesAnswerAsTheirContractSays) {
  // fallocate answers -1 with errno, not posix_fallocate's error number.
  EXPECT_EQ(g_sys.fallocate(-1, 0, 512), -1);
  EXPECT_EQ(errno, EBADF);
  // realpath with no buffer answers a string the caller frees.
  char* resolved = g_sys.realpath("/tmp/../tmp", nullptr);
  ASSERT_NE(resolved, nullptr);
  // "/tmp/.." is the root, so the path comes back to /tmp; this expects /tmp to be a real
  // directory, not a symbolic link.
  EXPECT_STREQ(resolved, "/tmp");
  free(resolved);
}

TEST(SyscallOverride, ReplacesForItsScopeAndNests) {
  g_closed.clear();
  {
    testsupport::SyscallOverride recording(g_sys.close, RecordingClose);
    {
      testsupport::SyscallOverride failing(g_sys.close, FailingClose);
      // The inner override saves the entry it found, here the outer replacement, not the real
      // call. Leaving the scopes therefore unwinds one step at a time.
      EXPECT_EQ(failing.saved(), &RecordingClose);
      EXPECT_EQ(g_sys.close, &FailingClose);
    }
    EXPECT_EQ(g_sys.close, &RecordingClose);
  }
  EXPECT_TRUE(Syscall_IsDefault(IndexOf("close")));
}

TEST(UniqueFd, ClosesOnceThroughTheTable) {
  testsupport::SyscallOverride recording(g_sys.close, RecordingClose);
  g_closed.clear();
  int a = g_sys.open("/dev/null", O_RDONLY, 0);
  int b = g_sys.open("/dev/null", O_RDONLY, 0);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  {
    UniqueFd first(a);
    UniqueFd moved(std::move(first));
    EXPECT_FALSE(first.valid());
    UniqueFd second(b);
    second = std::move(moved);  // closes b, takes a
    EXPECT_EQ(second.get(), a);
    EXPECT_EQ(g_closed, std::vector<int>{b});
  }
  // Leaving the block closes only `second`, which holds a. The two moved-from owners add nothing,
  // so the log is b, then a.
  EXPECT_EQ(g_closed, (std::vector<int>{b, a}));

  UniqueFd released(g_sys.open("/dev/null", O_RDONLY, 0));
  int raw = released.release();
  released.reset();
  // After release() the owner holds nothing, so reset() logs no third close.
  EXPECT_EQ(g_closed.size(), 2u);
  // The raw descriptor belongs to the test since release() and would otherwise leak.
  g_sys.close(raw);
}

TEST(UniqueFd, CloseReportsTheAnswerAndTheDestructorDoesNotCloseAgain) {
  g_closed.clear();
  UniqueFd fd(g_sys.open("/dev/null", O_RDONLY, 0));
  ASSERT_TRUE(fd.valid());
  {
    testsupport::SyscallOverride failing(g_sys.close, FailingClose);
    errno = 0;
    // FailingClose closes the descriptor before reporting failure, so nothing leaks here.
    EXPECT_EQ(fd.Close(), -1);
    EXPECT_EQ(errno, EIO);
  }
  // The owner lets go even when the close fails; trying again could close a descriptor that has
  // since reused the number.
  EXPECT_FALSE(fd.valid());
  testsupport::SyscallOverride recording(g_sys.close, RecordingClose);
  EXPECT_EQ(fd.Close(), 0);  // nothing left to close
  EXPECT_TRUE(g_closed.empty());
}

// The probe (tests/platform/probe/testmain_probe.cc) is built with the
// test main: its first test leaves two entries replaced, its second checks
// that it starts with the real calls all the same.
TEST(TestMain, ATestThatLeavesAnEntryReplacedFails) {
  // A separate process keeps the probe's deliberate failure out of this run's results.
  testsupport::RunResult run = testsupport::RunProgram({PELNIX_TESTMAIN_PROBE});
  EXPECT_EQ(run.status, 1);
  // The probe replaces kill before link, so the expected list is not in order of assignment.
  EXPECT_NE(run.out.find("the test left these system-call entries replaced: link, kill"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("[  FAILED  ] Probe.LeavesEntriesReplaced"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("[       OK ] Probe.StartsWithTheRealCalls"), std::string::npos) << run.out;
}

}  // namespace
