// New disks are stable before they are reported done: create, child, copy
// and shrink flush the new file before it takes its name, then flush the
// directory; a failed flush fails the operation with its reason and leaves
// nothing under the name.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "disklib/cowdisk_ops.h"
#include "disklib/disk_front.h"
#include "tests/disklib/cow_ops_test_util.h"

namespace {

using namespace cowops;  // NOLINT: the fixture, its helpers and constants

// What reached the file system, in order: "sync PATH" for a flush of a
// file or directory, followed by "inode N" for a regular file (a file made
// unnamed has no PATH yet), and "name PATH" for a link or rename that made
// PATH.
std::vector<std::string> g_events;
int g_failSyncs = 0;  // flushes of files still to fail with EIO

std::string PathOf(int fd) {
  char link[64], path[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = ::readlink(link, path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : "?";
}

// Lock files and their temporaries, which the lock protocol syncs on its
// own, beside "X.cow": their flushes are not the operation's.
bool IsLockFile(const std::string& path) {
  for (const char* suffix : {".WRITELOCK", ".READLOCK", ".MULTILOCK", ".TMP"}) {
    if (path.find(suffix) != std::string::npos) return true;
  }
  size_t t = path.find(".cow.t");
  return t != std::string::npos && t + 6 < path.size() && std::isdigit(static_cast<unsigned char>(path[t + 6]));
}

int Sync(int fd, int (*real)(int)) {
  struct stat sb;
  if (::fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) && g_failSyncs > 0 && !IsLockFile(PathOf(fd))) {
    --g_failSyncs;
    errno = EIO;
    return -1;
  }
  g_events.push_back("sync " + PathOf(fd));
  if (S_ISREG(sb.st_mode)) g_events.push_back("inode " + std::to_string(sb.st_ino));
  return real(fd);
}
int LoggedFsync(int fd) { return Sync(fd, ::fsync); }
int LoggedFdatasync(int fd) { return Sync(fd, ::fdatasync); }
int LoggedLink(const char* from, const char* to) {
  g_events.push_back(std::string("name ") + to);
  return ::link(from, to);
}
int LoggedLinkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  g_events.push_back(std::string("name ") + to);
  return ::linkat(fromDir, from, toDir, to, flags);
}
int LoggedRename(const char* from, const char* to) {
  g_events.push_back(std::string("name ") + to);
  return ::rename(from, to);
}

class DiskDurableTest : public CowOpsTest {
 protected:
  void SetUp() override {
    CowOpsTest::SetUp();
    char* real = ::realpath(dir_.path().c_str(), nullptr);
    dirPath_ = real;
    std::free(real);
    root_ = File("root.cow");
    Reset();
  }
  // A fresh root disk and nothing else in the folder.
  void Reset() {
    for (const std::string& n : Left()) ::unlink(File(n).c_str());
    CowBuilder::Root(20, 16, 64).Store(0, PatternSectors(1, 0, 64)).Store(64, Zeros(32)).WriteTo(root_);
    g_events.clear();
    g_failSyncs = 0;
  }
  void CheckFlushedBeforeNamed();
  std::vector<std::string> Left() const {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir_.path().c_str());
    while (dirent* e = d != nullptr ? ::readdir(d) : nullptr) {
      if (e->d_name[0] != '.' || (std::string(e->d_name) != "." && std::string(e->d_name) != "..")) {
        names.push_back(e->d_name);
      }
    }
    if (d != nullptr) ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }
  testsupport::SyscallOverride<std::remove_pointer_t<decltype(g_sys.fsync)>> fsync_{g_sys.fsync, LoggedFsync};
  testsupport::SyscallOverride<std::remove_pointer_t<decltype(g_sys.fdatasync)>> fdatasync_{g_sys.fdatasync,
                                                                                         LoggedFdatasync};
  testsupport::SyscallOverride<std::remove_pointer_t<decltype(g_sys.link)>> link_{g_sys.link, LoggedLink};
  testsupport::SyscallOverride<std::remove_pointer_t<decltype(g_sys.linkat)>> linkat_{g_sys.linkat, LoggedLinkat};
  testsupport::SyscallOverride<std::remove_pointer_t<decltype(g_sys.rename)>> rename_{g_sys.rename, LoggedRename};
  std::string dirPath_, root_;
};

struct Operation {
  const char* what;
  std::string target;  // the file it makes or replaces, in the test folder
  std::function<bool(const std::string& root, const std::string& target)> run;
};

std::vector<Operation> Operations() {
  static const DiskCreateParams params{DISK_TYPE_COW, 0};
  return {
      {"create", "new.cow", [](const std::string&, const std::string& t) { return Disk_Create(t.c_str(), 10, 4, 8, &params); }},
      {"child", "new.cow",
       [](const std::string& r, const std::string& t) { return Disk_CreateChild(t.c_str(), r.c_str(), 0); }},
      {"copy", "new.cow", [](const std::string& r, const std::string& t) { return Disk_Copy(t.c_str(), r.c_str(), &params); }},
      {"shrink", "root.cow", [](const std::string& r, const std::string&) { return COWDisk_Shrink(r.c_str()); }},
  };
}

// For each operation: the new file's bytes are flushed before its name is
// made, and the directory after.
void DiskDurableTest::CheckFlushedBeforeNamed() {
  for (const Operation& op : Operations()) {
    SCOPED_TRACE(op.what);
    Reset();
    g_recorder.questionAnswers = {0};  // Yes, shrink
    const std::string target = dirPath_ + "/" + op.target;
    ASSERT_TRUE(op.run(root_, File(op.target))) << Pending();
    // The last event that made the target's name, the flush of the new
    // file's bytes before it, and the directory's flush after it.
    size_t named = g_events.size();
    for (size_t i = 0; i < g_events.size(); ++i) {
      if (g_events[i] == "name " + File(op.target) || g_events[i] == "name " + target) named = i;
    }
    ASSERT_LT(named, g_events.size()) << testing::PrintToString(g_events);
    struct stat made;
    ASSERT_EQ(::stat(target.c_str(), &made), 0);
    bool flushedBefore = false;
    for (size_t i = 0; i < named; ++i) flushedBefore |= g_events[i] == "inode " + std::to_string(made.st_ino);
    EXPECT_TRUE(flushedBefore) << testing::PrintToString(g_events);
    bool dirAfter = false;
    for (size_t i = named + 1; i < g_events.size(); ++i) dirAfter |= g_events[i] == "sync " + dirPath_;
    EXPECT_TRUE(dirAfter) << testing::PrintToString(g_events);
    for (const char* n : {"new.cow", "root.cow.tmp"}) ::unlink(File(n).c_str());
  }
}

TEST_F(DiskDurableTest, NewFileIsFlushedBeforeItTakesItsNameAndTheNameIsFlushed) { CheckFlushedBeforeNamed(); }

int OpenWithoutTmpfile(const char* path, int flags, mode_t mode) {
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return ::open(path, flags | O_CLOEXEC, mode);
}

// The same where the file system makes no unnamed files: the new file is
// built under a private name instead, in the same order.
TEST_F(DiskDurableTest, WithoutUnnamedFilesTheOrderIsTheSame) {
  testsupport::SyscallOverride<std::remove_pointer_t<decltype(g_sys.open)>> open(g_sys.open, OpenWithoutTmpfile);
  CheckFlushedBeforeNamed();
}

TEST_F(DiskDurableTest, FailedFlushFailsTheOperationAndLeavesNothing) {
  for (const Operation& op : Operations()) {
    SCOPED_TRACE(op.what);
    Reset();
    const std::string rootBytes = ReadFile(root_);
    g_recorder.questionAnswers = {0};
    g_failSyncs = 1;
    EXPECT_FALSE(op.run(root_, File(op.target)));
    EXPECT_NE(Pending().find("to stable storage: Input/output error\n"), std::string::npos) << Pending();
    Msg_Reset();
    struct stat sb;
    EXPECT_NE(::lstat(File("new.cow").c_str(), &sb), 0);
    EXPECT_NE(::lstat(File("root.cow.tmp").c_str(), &sb), 0);
    EXPECT_TRUE(ReadFile(root_) == rootBytes);
    // No private file and no lock file is left either.
    EXPECT_EQ(Left(), std::vector<std::string>{"root.cow"});
  }
}

// A file replaced by a new one is freed once the new one is in place, and
// this process keeps no descriptor of it.
TEST_F(DiskDurableTest, ReplacedFileIsFreedOnceTheNewOneIsInPlace) {
  for (const Operation& op : Operations()) {
    SCOPED_TRACE(op.what);
    Reset();
    const std::string target = dirPath_ + "/" + op.target;
    if (op.target != "root.cow") testsupport::WriteFile(target, std::string(1 << 20, 'x'));
    g_recorder.questionAnswers = {0};  // Yes, overwrite or shrink
    ASSERT_TRUE(op.run(root_, File(op.target))) << Pending();
    const std::vector<std::string> mine = DescriptorTargets("self");
    EXPECT_EQ(std::count(mine.begin(), mine.end(), target + " (deleted)"), 0);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return !SomeoneHoldsRemoved(target); }));
    EXPECT_TRUE(cowops::Opens(target));
  }
}

TEST_F(DiskDurableTest, FailedCopyOverAnExistingFileLeavesThatFileAsItWas) {
  const std::string old = File("old.cow");
  testsupport::WriteFile(old, "precious");
  g_recorder.questionAnswers = {0};  // Yes, overwrite
  g_failSyncs = 1;
  const DiskCreateParams params{DISK_TYPE_COW, 0};
  EXPECT_FALSE(Disk_Copy(old.c_str(), root_.c_str(), &params));
  EXPECT_NE(Pending().find("Failed to write " + old + " to stable storage: Input/output error\n"), std::string::npos)
      << Pending();
  EXPECT_EQ(ReadFile(old), "precious");
  EXPECT_EQ(Left(), (std::vector<std::string>{"old.cow", "root.cow"}));
}

}  // namespace
