// Test helpers for the whole-disk operations: the COW write fixture (its
// faulty pwrite sits in the system-call table, which the operations write
// headers, generations and copied files through), headers read straight
// from files, and disks written through the library.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <random>
#include <thread>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "disklib/cowdisk.h"
#include "disklib/cowdisk_ops.h"
#include "disklib/disk.h"
#include "msg/msg.h"
#include "tests/disklib/cow_write_test_util.h"
#include "tests/support/cow_builder.h"
#include "tests/support/msg_recorder.h"
#include "tests/support/syscall_override.h"
#include "tests/support/test_support.h"

namespace cowops {

using cowwrite::kSector;
using cowwrite::SameBytes;
using cowwrite::WithoutGeneration;
using testsupport::CowBuilder;
using testsupport::g_recorder;
using testsupport::PatternSectors;
using testsupport::ReadFile;

// A child's bytes without the mark a finished commit leaves past its
// header: the same before and after a commit.
inline std::string WithoutCommitMark(std::string bytes) {
  if (bytes.size() >= COWDISK_HEADER_SIZE + 12) bytes.replace(COWDISK_HEADER_SIZE, 12, std::string(12, '\0'));
  return bytes;
}

// Sectors one root entry's range spans at G = 32.
constexpr uint32_t kRange = 512 * 32;

inline std::string Zeros(uint32_t sectors) { return std::string(size_t{sectors} * kSector, '\0'); }

// copy_file_range counted and disturbed like the faulty pwrite, with the
// same counter: its calls are write calls of the fault loops.
inline ssize_t FaultyCopyFileRange(int in, off_t* inAt, int out, off_t* outAt, size_t count, unsigned flags) {
  using cowwrite::Fault;
  cowwrite::WriteLog& w = cowwrite::g_writes;
  if (++w.calls != w.at) return ::copy_file_range(in, inAt, out, outAt, count, flags);
  switch (w.fault) {
    case Fault::kError:
      errno = ENOSPC;
      return -1;
    case Fault::kShort:
      return ::copy_file_range(in, inAt, out, outAt, count - 1, flags);
    case Fault::kTorn:
      if (size_t keep = count / kSector / 2 * kSector; keep != 0) {
        if (::copy_file_range(in, inAt, out, outAt, keep, flags) < 0) _exit(1);
      }
      [[fallthrough]];
    case Fault::kCrash:
      _exit(cowwrite::kCrashedStatus);
  }
  return -1;
}

class CowOpsTest : public cowwrite::CowWriteTestBase {
 protected:
  testsupport::SyscallOverride<std::remove_pointer_t<decltype(g_sys.copy_file_range)>> faultyCopy_{
      g_sys.copy_file_range, FaultyCopyFileRange};

  static COWDiskHeader HeaderOf(const std::string& file) {
    COWDiskHeader h;
    std::memset(&h, 0, sizeof h);
    const std::string bytes = testsupport::ReadFile(file);
    std::memcpy(&h, bytes.data(), std::min(bytes.size(), sizeof h));
    return h;
  }

  // Writes `bytes` at `sector` through the library (no lock).
  static void WriteThrough(const std::string& name, uint32_t sector, const std::string& bytes) {
    DiskHandle* disk = OpenUnlocked(name, true);
    ASSERT_NE(disk, nullptr);
    ASSERT_EQ(Write(disk, sector, bytes), 0) << Msg_PendingText();
    disk->close(disk);
  }

  // The progress lines shown since the last call.
  static std::vector<std::pair<std::string, int>> TakeProgress() { return std::exchange(g_recorder.progress, {}); }
};

// Another process that holds the disk `name` open (writable and under its
// writer lock, or read-only under a reader lock) for as long as the object
// lives.
class LockHolder {
 public:
  LockHolder(const std::string& name, bool writable) {
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      DiskHandle* disk = Disk_Open(name.c_str(), writable, writable);
      const char answer = disk != nullptr ? '1' : '0';
      if (::write(ready[1], &answer, 1) != 1) _exit(1);
      char c;
      while (::read(release[0], &c, 1) > 0) {
      }
      if (disk != nullptr) disk->close(disk);
      _exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char c = '0';
    held_ = ::read(ready[0], &c, 1) == 1 && c == '1';
    ::close(ready[0]);
  }
  ~LockHolder() {
    if (release_ >= 0) ::close(release_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  bool held() const { return held_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

// A commit of `child` run in a process of its own that dies at its write
// number `at`, as a crash would end it, leaving its locks behind. Answers
// that process's status: cowwrite::kCrashedStatus when it was cut there.
inline int CommitCutAtWrite(const std::string& child, int at) {
  testsupport::SyscallOverride faulty(g_sys.pwrite, cowwrite::FaultyPwrite);
  return cowwrite::RunForked([&] {
    testsupport::InstallRecorder();
    cowwrite::g_writes = {.calls = 0, .at = at, .fault = cowwrite::Fault::kCrash};
    bool resumed = false;
    COWDisk_Commit(child.c_str(), &resumed);
  });
}

// The descriptors of process `pid` ("self" or a number): what each names.
inline std::vector<std::string> DescriptorTargets(const std::string& pid) {
  std::vector<std::string> targets;
  const std::string dir = "/proc/" + pid + "/fd";
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = d != nullptr ? ::readdir(d) : nullptr) {
    char target[4096];
    const ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target);
    if (n > 0) targets.emplace_back(target, static_cast<size_t>(n));
  }
  if (d != nullptr) ::closedir(d);
  return targets;
}

// True while some process holds a descriptor of the file that was `path`
// before it lost its name.
inline bool SomeoneHoldsRemoved(const std::string& path) {
  std::vector<std::string> pids;
  DIR* d = ::opendir("/proc");
  while (dirent* e = d != nullptr ? ::readdir(d) : nullptr) {
    if (std::isdigit(static_cast<unsigned char>(e->d_name[0]))) pids.push_back(e->d_name);
  }
  if (d != nullptr) ::closedir(d);
  for (const std::string& pid : pids) {
    for (const std::string& t : DescriptorTargets(pid)) {
      if (t == path + " (deleted)") return true;
    }
  }
  return false;
}

// The disk `name` opens (without a lock); what it said is dropped.
inline bool Opens(const std::string& name) {
  DiskHandle* disk = Disk_OpenWithoutLock(name.c_str(), false);
  if (disk != nullptr) disk->close(disk);
  Msg_Reset();
  return disk != nullptr;
}

// One whole-disk operation under the fault loops: `setup` builds its files
// afresh, `run` performs it (answering true when it succeeded), `done`
// checks the files after a run that succeeded, `cut` after one that ended
// early (and may finish the operation itself to check that it can be).
// Writes that the operation does not retry (those of a new file's header)
// make it fail cleanly instead: `failed` checks the files then.
struct FaultedOperation {
  std::function<void()> setup;
  std::function<bool()> run;
  std::function<void()> done;
  std::function<void()> cut;
  std::function<void()> failed;
  // Questions the operation asks before any write, answered Yes.
  int yesFirst = 0;
};

// Exit status of a forked run that failed without asking.
constexpr int kFailedCleanly = 3;

// The write calls of a clean run.
inline int CountWrites(const FaultedOperation& op) {
  op.setup();
  cowwrite::g_writes = {};
  g_recorder.questionAnswers.assign(op.yesFirst, 0);
  EXPECT_TRUE(op.run()) << Msg_PendingText();
  const int calls = cowwrite::g_writes.calls;
  op.done();
  return calls;
}

// Every write call failed (with nothing or all but one byte written) and
// retried: the operation succeeds as without the failure. A write failed
// and Abort chosen, or the process stopped at a write (with nothing or half
// of it written): the files are checked as cut.
inline void RunFaultLoops(const FaultedOperation& op) {
  using cowwrite::Fault;
  const int calls = CountWrites(op);
  ASSERT_GT(calls, 0);
  for (int at = 1; at <= calls; ++at) {
    for (Fault fault : {Fault::kError, Fault::kShort}) {
      SCOPED_TRACE(testing::Message() << "write call " << at << " of " << calls
                                      << (fault == Fault::kShort ? " cut short, Retry" : " failed, Retry"));
      op.setup();
      g_recorder.questions.clear();
      g_recorder.questionAnswers.assign(op.yesFirst, 0);
      g_recorder.questionAnswers.push_back(0);  // Retry
      cowwrite::g_writes = {.calls = 0, .at = at, .fault = fault};
      const bool ok = op.run();
      cowwrite::g_writes = {};
      if (ok) {
        op.done();
      } else {
        ASSERT_TRUE(op.failed) << Msg_PendingText();
        EXPECT_TRUE(g_recorder.questions.size() == static_cast<size_t>(op.yesFirst)) << "failed after a question";
        op.failed();
        Msg_Reset();
      }
    }
    for (Fault fault : {Fault::kError, Fault::kCrash, Fault::kTorn}) {
      SCOPED_TRACE(testing::Message() << "write call " << at << " of " << calls
                                      << (fault == Fault::kError ? " failed, Abort"
                                                                 : fault == Fault::kCrash ? " stopped" : " torn"));
      op.setup();
      const int status = cowwrite::RunForked([&] {
        g_recorder.questionAnswers.assign(op.yesFirst, 0);
        g_recorder.answerWhenEmpty = 1;  // Abort
        cowwrite::g_writes = {.calls = 0, .at = at, .fault = fault};
        _exit(op.run() ? 0 : kFailedCleanly);
      });
      if (status == kFailedCleanly && fault == Fault::kError && op.failed) {
        op.failed();
        continue;
      }
      EXPECT_EQ(status, fault == Fault::kError ? 255 : cowwrite::kCrashedStatus);
      cowwrite::g_writes = {};
      op.cut();
    }
  }
}

// The operation killed at random moments `kills` times; each time the files
// are checked as cut.
inline void RunKillLoop(const FaultedOperation& op, int kills, unsigned seed) {
  std::mt19937 rng(seed);
  // How long a whole run takes, to spread the kills over it.
  op.setup();
  const auto start = std::chrono::steady_clock::now();
  g_recorder.questionAnswers.assign(op.yesFirst, 0);
  ASSERT_TRUE(op.run()) << Msg_PendingText();
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  for (int k = 0; k < kills; ++k) {
    SCOPED_TRACE(testing::Message() << "kill " << k);
    op.setup();
    const pid_t pid = fork();
    if (pid == 0) {
      g_recorder.questionAnswers.assign(op.yesFirst, 0);
      _exit(op.run() ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % (took.count() + 1)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) || WEXITSTATUS(status) == 0) << "status " << status;
    op.cut();
  }
}

}  // namespace cowops
