// Utilities: removing files with their links' targets, closing in the
// background, reading lines, paths, time differences, CRC-32, the temporary
// file and the name keyword.
#include "host/util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"
#include "msg/msg.h"
#include "platform/syscall.h"
#include "tests/host/host_test_support.h"
#include "tests/support/syscall_override.h"
#include "tests/support/test_support.h"

using hosttest::Exists;
using testsupport::WriteFile;

namespace {

// Checks the small host utilities one by one, with real files in the test's own directory and with
// fixed inputs whose results are known. The tests do not depend on one another; those for
// temporary files steer the code through the tmpDirectory setting and read failures back from the
// pending message text.
class UtilTest : public hosttest::HostTest {};

TEST_F(UtilTest, RemoveFileRemovesALinksTargetToo) {
  mkdir(File("sub").c_str(), 0755);
  WriteFile(File("plain"), "x");
  WriteFile(File("target"), "x");
  WriteFile(File("sub/reltarget"), "x");
  ASSERT_EQ(symlink(File("target").c_str(), File("abslink").c_str()), 0);
  ASSERT_EQ(symlink("reltarget", File("sub/rellink").c_str()), 0);  // relative to the link's directory
  ASSERT_EQ(symlink(File("gone").c_str(), File("dangling").c_str()), 0);

  EXPECT_EQ(Util_RemoveFile(File("plain").c_str()), 0);
  EXPECT_FALSE(Exists(File("plain")));
  EXPECT_EQ(Util_RemoveFile(File("abslink").c_str()), 0);
  EXPECT_FALSE(Exists(File("abslink")));
  EXPECT_FALSE(Exists(File("target")));
  EXPECT_EQ(Util_RemoveFile(File("sub/rellink").c_str()), 0);
  EXPECT_FALSE(Exists(File("sub/reltarget")));
  // A link whose target does not exist is no error: the link goes and the result is still 0.
  EXPECT_EQ(Util_RemoveFile(File("dangling").c_str()), 0);
  EXPECT_FALSE(Exists(File("dangling")));
  // Cleared first, so that ENOENT can only come from the call below.
  errno = 0;
  EXPECT_EQ(Util_RemoveFile(File("missing").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

// The processes the parent's fork made, and whether forks fail.
std::vector<pid_t> g_forked;
bool g_forkFails = false;
pid_t RecordedFork() {
  if (g_forkFails) {
    errno = EAGAIN;
    return -1;
  }
  const pid_t pid = ::fork();
  if (pid > 0) g_forked.push_back(pid);
  return pid;
}

// True when the pipe's read end `fd` sees its end within `ms` ms: every
// write end is closed.
bool PipeEnds(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  char c;
  return ::poll(&p, 1, ms) == 1 && ::read(fd, &c, 1) == 0;
}

TEST_F(UtilTest, CloseInBackgroundClosesTheDescriptorHereAndElsewhereLeavingNoChild) {
  testsupport::SyscallOverride fork(g_sys.fork, RecordedFork);
  for (bool forkFails : {false, true}) {
    SCOPED_TRACE(forkFails ? "no process could be made" : "in another process");
    g_forked.clear();
    g_forkFails = forkFails;
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    Util_CloseInBackground(p[1]);
    // Gone from this process at once.
    errno = 0;
    EXPECT_EQ(::fcntl(p[1], F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    // Closed everywhere soon after (at once without a helper process).
    EXPECT_TRUE(PipeEnds(p[0], forkFails ? 0 : testsupport::kHangMs));
    ::close(p[0]);
    // The one child made was waited for: nothing is left to reap.
    EXPECT_EQ(g_forked.size(), forkFails ? 0u : 1u);
    for (pid_t pid : g_forked) {
      errno = 0;
      EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
      EXPECT_EQ(errno, ECHILD);
    }
  }
  g_forkFails = false;
}

TEST_F(UtilTest, RemoveFileRefusesATargetTooLongToReadWhole) {
  // A target cut to the buffer could name another file; nothing is removed.
  std::string cut = File(std::string(1023 - File("").size(), 'c'));
  // The target is five characters longer than the 1023 of cut, so a read limited to 1023
  // characters would yield a different but plausible path.
  std::string target = cut + "-rest";
  WriteFile(File("victim"), "x");
  ASSERT_EQ(symlink(target.c_str(), File("longlink").c_str()), 0);
  EXPECT_EQ(Util_RemoveFile(File("longlink").c_str()), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_TRUE(Exists(File("longlink")));
}

TEST_F(UtilTest, ReadLine) {
  struct Case {
    const char* input;
    size_t size;
    // A positive result is the line's length plus one, 0 is the end of input and -1 a line that
    // does not fit. The extra one keeps an empty line, 1, apart from the end, and a last line
    // without newline counts the same way: "last" gives 5.
    std::vector<int> results;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"abcd\n", 5, {-1}, {}},                           // four characters fill a buffer of five
      {"abc\n", 5, {4, 0}, {"abc"}},
      {"\nlast", 10, {1, 5, 0}, {"", "last"}},           // an empty line, a last line without newline
      {"", 10, {0}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    FILE* in = fmemopen(const_cast<char*>(c.input), strlen(c.input), "r");
    if (strlen(c.input) == 0) in = fopen("/dev/null", "r");
    ASSERT_NE(in, nullptr);
    std::vector<char> buf(c.size);
    size_t line = 0;
    for (int expected : c.results) {
      int got = Util_ReadLine(in, buf.data(), buf.size());
      EXPECT_EQ(got, expected);
      if (got > 0) {
        // The index moves only on a positive result, so lines has no entries for 0 or -1.
        EXPECT_EQ(std::string(buf.data()), c.lines[line++]);
      }
    }
    fclose(in);
  }
}

TEST_F(UtilTest, SplitPathAndExistence) {
  const char* last = nullptr;
  EXPECT_EQ(Util_SplitPath("name", &last), 0u);
  EXPECT_STREQ(last, "name");
  EXPECT_EQ(Util_SplitPath("/x", &last), 1u);
  EXPECT_STREQ(last, "x");
  // The result is the length of the directory part with its slash, which is also the offset of the
  // last component: "a/b/" is 4 characters and "c" starts at 4.
  EXPECT_EQ(Util_SplitPath("a/b/c", &last), 4u);
  EXPECT_STREQ(last, "c");
  WriteFile(File("f"), "");
  symlink(File("nothing").c_str(), File("dangling").c_str());
  EXPECT_TRUE(Util_FileExists(File("f").c_str()));
  // Existence is judged through the link, so a dangling one does not count as a file.
  EXPECT_FALSE(Util_FileExists(File("dangling").c_str()));
}

TEST_F(UtilTest, TimevalDiffAndCrc32) {
  struct timeval a = {10, 5}, b = {8, 999999};
  // In microseconds, first minus second: 2 seconds make 2000000, and 5 - 999999 takes away 999994,
  // which leaves 1000006.
  EXPECT_EQ(Util_TimevalDiff(&a, &b), 1000006);
  EXPECT_EQ(Util_TimevalDiff(&b, &a), -1000006);
  // The well-known check value of CRC-32 for these nine digits.
  EXPECT_EQ(Util_Crc32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(Util_Crc32("", 0), 0u);
  // The update works on the raw register: the caller starts with all ones and inverts the final
  // value, and may split the data anywhere in between.
  uint32_t running = Util_Crc32Update(0xFFFFFFFFu, "1234", 4);
  EXPECT_EQ(~Util_Crc32Update(running, "56789", 5), 0xCBF43926u);
}

TEST_F(UtilTest, MakeTempFile) {
  Config_SetString(Dir().c_str(), "tmpDirectory");
  char* name = nullptr;
  int fd = Util_MakeTempFile("pfx", &name);
  ASSERT_GE(fd, 0);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(std::string(name).rfind(Dir() + "/pfx", 0), 0u);
  // Directory, slash, the three letters of the prefix and the six characters that replace the X's
  // of the template.
  EXPECT_EQ(strlen(name), Dir().size() + 1 + 3 + 6);
  EXPECT_TRUE(Exists(name));
  close(fd);
  // The name is allocated for the caller, who frees it and also closes the descriptor.
  free(name);

  Config_SetString("/nonexistent-dir", "tmpDirectory");
  EXPECT_LT(Util_MakeTempFile("pfx", nullptr), 0);
  EXPECT_STREQ(Msg_PendingText(),
               "Failed to create temporary file \"/nonexistent-dir/pfxXXXXXX\": No such file or directory.\n");
  // Drops the first failure's text, so the search below can only match the second one.
  Msg_Reset();
  // A configured directory too long for the name is refused, not fatal.
  std::string longDir = "/" + std::string(300, 'd');
  Config_SetString(longDir.c_str(), "tmpDirectory");
  EXPECT_LT(Util_MakeTempFile("pfx", nullptr), 0);
  EXPECT_NE(std::string(Msg_PendingText()).find("File name too long"), std::string::npos);
}

TEST_F(UtilTest, StripNameKeyword) {
  char out[64];
  Util_StripNameKeyword("$Name: rel-1 $", out);
  EXPECT_STREQ(out, " rel-1 ");
  // Only the keyword's opening and the next dollar sign after it are removed; the one in "$5" and
  // the last one stay.
  Util_StripNameKeyword("cost $5 and $Name:x$ end$", out);
  EXPECT_STREQ(out, "cost $5 and x end$");
  Util_StripNameKeyword("", out);
  EXPECT_STREQ(out, "");
}

TEST_F(UtilTest, OpenSelfExecutable) {
  int fd = Util_OpenSelfExecutable();
  ASSERT_GE(fd, 0);
  struct stat a {}, b {};
  fstat(fd, &a);
  stat("/proc/self/exe", &b);
  // Equal inode numbers show that the descriptor refers to the running program's own file, since
  // stat follows the /proc link.
  EXPECT_EQ(a.st_ino, b.st_ino);
  close(fd);
}

}  // namespace
