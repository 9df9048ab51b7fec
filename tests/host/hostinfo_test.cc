// Host information: the once-only host name and temporary directory, the
// remote test, absolute paths, free space, memory and the lock-id line, with
// single system calls replaced where the machine cannot be made to answer.
#include "host/hostinfo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "config/config.h"
#include "platform/syscall.h"
#include "tests/host/host_test_support.h"
#include "tests/support/test_support.h"

namespace {

class HostinfoTest : public hosttest::HostTest {};

// What the fakes answer.
std::string g_nodeName;
// Calls since the counters were last zeroed; a test that compares them zeroes them for each case.
int g_unameCalls, g_resolverCalls;
const char* g_canonical;  // null: the resolver does not know the name
// Path to file-system type. FakeStatfs looks at the error map first, and a path in neither map
// fails with ENOENT.
std::map<std::string, long> g_fsTypes;
std::map<std::string, int> g_statfsErrors;
// Null makes FakeGetcwd fail with EACCES.
const char* g_cwd;
std::string g_meminfo;

int FakeUname(struct utsname* buf) {
  ++g_unameCalls;
  memset(buf, 0, sizeof *buf);
  snprintf(buf->nodename, sizeof buf->nodename, "%s", g_nodeName.c_str());
  return 0;
}

int FakeGetaddrinfo(const char* node, const char*, const struct addrinfo* hints, struct addrinfo** res) {
  ++g_resolverCalls;
  EXPECT_STREQ(node, g_nodeName.c_str());
  // Without this flag a resolver does not fill in ai_canonname, so the fake insists on it.
  EXPECT_TRUE(hints->ai_flags & AI_CANONNAME);
  if (g_canonical == nullptr) return EAI_NONAME;
  // The record and its name come from calloc and strdup, which is what FakeFreeaddrinfo releases.
  // The two fakes must therefore be installed together.
  auto* ai = static_cast<struct addrinfo*>(calloc(1, sizeof(struct addrinfo)));
  ai->ai_canonname = strdup(g_canonical);
  *res = ai;
  return 0;
}

void FakeFreeaddrinfo(struct addrinfo* ai) {
  free(ai->ai_canonname);
  free(ai);
}

int FakeStatfs(const char* path, struct statfs* st) {
  auto err = g_statfsErrors.find(path);
  if (err != g_statfsErrors.end()) {
    errno = err->second;
    return -1;
  }
  auto type = g_fsTypes.find(path);
  if (type == g_fsTypes.end()) {
    errno = ENOENT;
    return -1;
  }
  memset(st, 0, sizeof *st);
  st->f_type = type->second;
  st->f_bsize = 4096;
  // With blocks of 4096 bytes, a type number of 11 reads as 45056 bytes free.
  st->f_bavail = static_cast<fsblkcnt_t>(type->second);  // a figure per path
  return 0;
}

char* FakeGetcwd(char* buf, size_t size) {
  if (g_cwd == nullptr) {
    errno = EACCES;
    return nullptr;
  }
  snprintf(buf, size, "%s", g_cwd);
  return buf;
}

char* FakeGetenvTmpdir(const char* name) { return strcmp(name, "TMPDIR") == 0 ? const_cast<char*>("/env/tmp") : nullptr; }

int FakeOpenMeminfo(const char* path, int flags, mode_t mode) {
  // Other files opened while the fake is installed still reach the real call.
  if (strcmp(path, "/proc/meminfo") != 0) return Syscall_Defaults().open(path, flags, mode);
  int fds[2];
  if (pipe(fds) != 0) return -1;
  // Nobody reads the pipe yet, so the text has to fit into its buffer or this write would block.
  if (write(fds[1], g_meminfo.data(), g_meminfo.size()) < 0) return -1;
  // With the write end closed, the reader meets end of file right after the text; the read end
  // belongs to the caller.
  close(fds[1]);
  return fds[0];
}

TEST_F(HostinfoTest, HostNameIsTheResolversCanonicalNameLookedUpOnce) {
  struct Case {
    const char* node;
    const char* canonical;
    const char* expected;
    int resolverCalls;
  };
  const Case cases[] = {
      {"box", "box.example.org", "box.example.org", 1},
      {"ghost", nullptr, nullptr, 1},  // the resolver does not know it
      {"", "never.asked", nullptr, 0},  // no node name: no look-up
  };
  g_sys.uname = FakeUname;
  g_sys.getaddrinfo = FakeGetaddrinfo;
  g_sys.freeaddrinfo = FakeFreeaddrinfo;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node);
    // Drops the answer kept from the previous case, which would otherwise hide the new node name.
    Hostinfo_ResetForTest();
    g_nodeName = c.node;
    g_canonical = c.canonical;
    g_unameCalls = g_resolverCalls = 0;
    // Repeated calls show that a failed look-up is remembered like a successful one: "ghost" gives
    // null three times for one resolver call.
    for (int i = 0; i < 3; ++i) {
      const char* name = Hostinfo_HostName();
      if (c.expected == nullptr) {
        EXPECT_EQ(name, nullptr);
      } else {
        EXPECT_STREQ(name, c.expected);
      }
    }
    EXPECT_EQ(g_unameCalls, 1);
    EXPECT_EQ(g_resolverCalls, c.resolverCalls);
  }
}

TEST_F(HostinfoTest, LockIdLine) {
  g_sys.uname = FakeUname;
  g_sys.getaddrinfo = FakeGetaddrinfo;
  g_sys.freeaddrinfo = FakeFreeaddrinfo;
  g_nodeName = "box";
  char line[1000];
  char expected[100];
  g_canonical = "box.lan";
  ASSERT_TRUE(Hostinfo_LockId(line, sizeof line));
  snprintf(expected, sizeof expected, "%10d box.lan\n", getpid());
  EXPECT_STREQ(line, expected);
  // The host name is kept after its first look-up, so the changed resolver answer counts only
  // after a reset.
  Hostinfo_ResetForTest();
  g_canonical = nullptr;
  // A missing host name is no failure here: the line is just the process id without a host.
  ASSERT_TRUE(Hostinfo_LockId(line, sizeof line));
  snprintf(expected, sizeof expected, "%10d\n", getpid());
  EXPECT_STREQ(line, expected);
}

TEST_F(HostinfoTest, TmpDirIsChosenOnceSettingFirst) {
  g_sys.getenv = FakeGetenvTmpdir;
  EXPECT_STREQ(Hostinfo_TmpDir(), "/env/tmp");
  Config_SetString("/conf/tmp", "tmpDirectory");
  EXPECT_STREQ(Hostinfo_TmpDir(), "/env/tmp");  // kept from the first call
  Hostinfo_ResetForTest();
  EXPECT_STREQ(Hostinfo_TmpDir(), "/conf/tmp");
  Hostinfo_ResetForTest();
  Config_ResetForTest();
  Syscall_Reset("getenv");
  // With the setting cleared and no environment variable found, the fixed default is left.
  g_sys.getenv = [](const char*) -> char* { return nullptr; };
  EXPECT_STREQ(Hostinfo_TmpDir(), "/tmp");
}

TEST_F(HostinfoTest, RemoteMeansNfsOrSmb) {
  g_fsTypes = {{"/nfs", NFS_SUPER_MAGIC}, {"/smb", 0x517B}, {"/ext", EXT4_SUPER_MAGIC}, {"/tmpfs", TMPFS_MAGIC}};
  g_statfsErrors = {};
  g_sys.statfs = FakeStatfs;
  EXPECT_TRUE(Hostinfo_IsRemote("/nfs"));
  EXPECT_TRUE(Hostinfo_IsRemote("/smb"));
  EXPECT_FALSE(Hostinfo_IsRemote("/ext"));
  EXPECT_FALSE(Hostinfo_IsRemote("/tmpfs"));
  // A path that statfs cannot examine counts as local.
  EXPECT_FALSE(Hostinfo_IsRemote("/missing"));
}

TEST_F(HostinfoTest, FullpathAndCwd) {
  g_sys.getcwd = FakeGetcwd;
  struct Case {
    const char* cwd;
    const char* path;
    const char* expected;
    const char* warning;
  };
  // The directory has 1021 characters and is itself accepted; with a slash and "file" the result
  // would need 1026, and the join fails. The expected warning names Hostinfo_Fullpath, not
  // Hostinfo_Cwd, which tells the two failures apart.
  std::string longDir = "/" + std::string(1020, 'd');
  const Case cases[] = {
      {nullptr, "/a/b", "/a/b", ""},  // absolute: the directory is not asked
      {"/home/u", "", "/home/u", ""},
      {"/home/u", nullptr, "/home/u", ""},
      {"/home/u", "x/../y", "/home/u/x/../y", ""},
      {nullptr, "x", nullptr, "Warning: Hostinfo_Cwd: Couldn't getcwd"},
      {longDir.c_str(), "file", nullptr, "Warning: Hostinfo_Fullpath: Couldn't snprintf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path != nullptr ? c.path : "(null)");
    g_cwd = c.cwd;
    testing::internal::CaptureStderr();
    char* full = Hostinfo_Fullpath(c.path);
    // The whole captured output is compared, so an empty warning also demands silence.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
    if (c.expected == nullptr) {
      EXPECT_EQ(full, nullptr);
    } else {
      EXPECT_STREQ(full, c.expected);
    }
    // The result is the caller's to free; free accepts the null of the failing cases.
    free(full);
  }
}

TEST_F(HostinfoTest, FreeSpaceOfAMissingFileIsItsNearestExistingAncestors) {
  // The fake answers f_bavail = the type number, so the figure tells which
  // directory was measured.
  g_fsTypes = {{"/", 7}, {"/data", 11}};
  // An error other than ENOENT must end the search. If it climbed on, "/" would answer with 7 *
  // 4096 instead of -1.
  g_statfsErrors = {{"/locked/x", EACCES}};
  g_sys.statfs = FakeStatfs;
  EXPECT_EQ(Hostinfo_GetFreeSpace("/data"), 11 * 4096);
  EXPECT_EQ(Hostinfo_GetFreeSpace("/data/new.cow"), 11 * 4096);
  // Here /data/a/b and /data/a are missing as well, so the search climbs several levels before it
  // reaches /data.
  EXPECT_EQ(Hostinfo_GetFreeSpace("/data/a/b/new.cow"), 11 * 4096);
  EXPECT_EQ(Hostinfo_GetFreeSpace("/nothing/here"), 7 * 4096);
  testing::internal::CaptureStderr();
  EXPECT_EQ(Hostinfo_GetFreeSpace("/locked/x"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: Hostinfo_GetFreeSpace: Couldn't statfs");
  // And on this machine, for real.
  Syscall_Reset("statfs");
  int64_t here = Hostinfo_GetFreeSpace(Dir().c_str());
  EXPECT_GT(here, 0);
  // The file does not exist, so its directory is measured; the figure is not compared with the one
  // above because free space can change between the calls.
  EXPECT_GT(Hostinfo_GetFreeSpace(File("not-yet").c_str()), 0);
}

TEST_F(HostinfoTest, MemoryFromMeminfo) {
  g_sys.open = FakeOpenMeminfo;
  struct Case {
    const char* text;
    unsigned total, swap;
  };
  // The figures in the text are in kB and the results in MB: 524288 / 1024 = 512 and 2048 / 1024 =
  // 2. Blanks and tabs may both precede the number.
  const Case cases[] = {
      {"MemTotal:       524288 kB\nMemFree: 1 kB\nSwapTotal:\t 2048 kB\n", 512, 2},
      {"MemTotal: x 524288 kB\n", 0, 0},  // no digit behind the blanks
      {"SwapTotal: 1048576 kB\n", 0, 1024},
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    g_meminfo = c.text;
    // Starting from 99 shows that a field absent from the text is set to 0 and not left alone.
    unsigned total = 99, swap = 99;
    // Even an empty text counts as success.
    ASSERT_TRUE(Hostinfo_GetMemory(&total, &swap));
    EXPECT_EQ(total, c.total);
    EXPECT_EQ(swap, c.swap);
  }
  Syscall_Reset("open");
  unsigned total = 0, swap = 0;
  EXPECT_TRUE(Hostinfo_GetMemory(&total, &swap));
  // Swap is not checked, since a machine may have none.
  EXPECT_GT(total, 0u);
}

TEST_F(HostinfoTest, ProgramPathIsRecordedOnce) {
  // A null argument only asks and does not use up the single recording, as the next call shows.
  EXPECT_EQ(Hostinfo_ProgramPath(nullptr), nullptr);
  // The comparisons below are of pointers, not text: the very pointer passed in is kept. Static
  // storage keeps it valid after the test has returned.
  static const char first[] = "/usr/bin/first";
  EXPECT_EQ(Hostinfo_ProgramPath(first), first);
  EXPECT_EQ(Hostinfo_ProgramPath("/other"), first);
  EXPECT_EQ(Hostinfo_ProgramPath(nullptr), first);
}

}  // namespace
