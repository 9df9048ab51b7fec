/*
 * Gives each host test a known starting state and undoes it afterwards. SetUp resolves the
 * directory, resets the shared tables and swaps in callbacks that append to one global list, which
 * Posts and PostedIds read back. TearDown kills the children LivePid forked and puts the saved
 * callbacks back.
 */
#include "tests/host/host_test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "config/config.h"
#include "host/hostinfo.h"
#include "platform/syscall.h"

namespace hosttest {

namespace {

// Global because the callbacks are plain functions with no fixture to reach; SetUp empties it, so
// posts don't carry over between tests.
std::vector<Posted> g_posts;

void RecordPost(MsgSeverity severity, const char* id, const char* text) {
  g_posts.push_back(Posted{static_cast<int>(severity), id != nullptr ? id : "", text});
}
char* NoFileName(const char*) { return nullptr; }
int FirstButton(const MsgButton*, const char*) { return 0; }
void NoProgress(const char*, int) {}
int HintOk(const char*, int, bool* showAgain) {
  *showAgain = true;
  return 0;
}

// The file-system types the lock files accept without a setting.
bool Admitted(long type) {
  for (long t : {0xEF53L, 0xEF51L, 0x137DL, 0x6969L, 0xADFFL}) {
    if (type == t) return true;
  }
  return false;
}

}  // namespace

void HostTest::SetUp() {
  // Lock base names come out canonical, so a temporary directory reached through a link would
  // otherwise fail path comparisons.
  char* real = realpath(dir_.path().c_str(), nullptr);
  real_ = real != nullptr ? real : dir_.path();
  free(real);
  Syscall_Reset(nullptr);
  Config_ResetForTest();
  Hostinfo_ResetForTest();
  // Must precede Msg_SetCallbacks, or TearDown would restore the recorder.
  Msg_GetCallbacks(&saved_);
  MsgCallbacks recorder = {RecordPost, NoFileName, FirstButton, NoProgress, HintOk};
  Msg_SetCallbacks(&recorder);
  Msg_Clear();
  g_posts.clear();
  // The directory may lie on a file system that lock files do not admit
  // by default (tmpfs, say): the site setting admits it.
  long type = FsType(Dir());
  if (!Admitted(type)) Config_SetLong(static_cast<int>(type), "host.FSSupportLocking3");
}

void HostTest::TearDown() {
  for (pid_t pid : children_) {
    kill(pid, SIGKILL);
    // Reaping matters: a killed but unreaped child still answers kill(pid, 0) as existing.
    waitpid(pid, nullptr, 0);
  }
  Syscall_Reset(nullptr);
  Config_ResetForTest();
  Hostinfo_ResetForTest();
  Msg_Clear();
  Msg_SetCallbacks(&saved_);
}

std::vector<std::string> HostTest::Entries() const {
  std::vector<std::string> names;
  DIR* d = opendir(Dir().c_str());
  // An unopenable directory looks the same as an empty one.
  if (d == nullptr) return names;
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

const std::vector<Posted>& HostTest::Posts() const { return g_posts; }

std::vector<std::string> HostTest::PostedIds() const {
  std::vector<std::string> ids;
  for (const Posted& p : g_posts) ids.push_back(p.id);
  return ids;
}

pid_t HostTest::LivePid() {
  pid_t pid = fork();
  if (pid == 0) {
    // pause returns after a handled signal, hence the loop.
    for (;;) pause();
  }
  children_.push_back(pid);
  return pid;
}

std::string RemoteLine(pid_t pid, const std::string& host) {
  char line[1100];
  // The id is right-aligned to ten columns, so 4242 gets six leading spaces. A 988-character host
  // gives 10 + 1 + 988 + 1 = 1000 characters, within the buffer.
  snprintf(line, sizeof line, "%10d %s\n", static_cast<int>(pid), host.c_str());
  return line;
}

long FsType(const std::string& path) {
  struct statfs st {};
  // A failed statfs yields 0, which Admitted rejects.
  if (statfs(path.c_str(), &st) != 0) return 0;
  return static_cast<long>(st.f_type);
}

void MarkWrittenBeforeBoot(const std::string& path) {
  // 2001: before any boot of a machine that runs these tests.
  const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  // Without following links, a link's own time is set, not its target's.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

}  // namespace hosttest
