// Test doubles and checks for the COW write tests: a pwrite that counts its
// calls and fails, cuts short or stops the process at a chosen one; whole
// disks read through the library; the per-sector old-or-new check; running
// a piece of a test in a forked process.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "disklib/disk.h"
#include "msg/msg.h"
#include "tests/disklib/cow_test_util.h"
#include "tests/support/syscall_override.h"
#include "tests/support/test_support.h"

namespace cowwrite {

constexpr size_t kSector = DISK_SECTOR_SIZE;
constexpr size_t kGenerationOffset = 1060;

// Exit status of a forked process stopped at its chosen write.
constexpr int kCrashedStatus = 42;

// How a write call is disturbed.
enum class Fault {
  kError,  // fails with ENOSPC, writing nothing
  kShort,  // writes all but the last byte
  kCrash,  // writes nothing, then the process ends
  kTorn,   // writes the first half of its sectors (none of a write under
           // two sectors), then the process ends
};

// Counts the pwrite calls and disturbs call `at` (1-based; 0: none).
struct WriteLog {
  int calls = 0;
  int at = 0;
  Fault fault = Fault::kError;
};
inline WriteLog g_writes;

inline ssize_t FaultyPwrite(int fd, const void* buf, size_t count, off_t offset) {
  if (++g_writes.calls != g_writes.at) return ::pwrite(fd, buf, count, offset);
  switch (g_writes.fault) {
    case Fault::kError:
      errno = ENOSPC;
      return -1;
    case Fault::kShort:
      return ::pwrite(fd, buf, count - 1, offset);
    case Fault::kTorn:
      // A file keeps whole sectors of a write cut short: the unit the file
      // layout relies on.
      if (size_t keep = count / kSector / 2 * kSector; keep != 0 && ::pwrite(fd, buf, keep, offset) < 0) _exit(1);
      [[fallthrough]];
    case Fault::kCrash:
      _exit(kCrashedStatus);
  }
  return -1;
}

// The COW fixture with the faulty pwrite in place.
class CowWriteTestBase : public cowtest::CowTest {
 protected:
  void SetUp() override {
    CowTest::SetUp();
    g_writes = WriteLog{};
  }

  testsupport::SyscallOverride<std::remove_pointer_t<decltype(g_sys.pwrite)>> faultyPwrite_{g_sys.pwrite,
                                                                                          FaultyPwrite};
  testsupport::TempDir dir_;
  std::string File(const std::string& n) const { return dir_.File(n); }

  // Opens without the lock step: processes stopped by a test leave no lock
  // behind that could refuse the next open.
  static DiskHandle* OpenUnlocked(const std::string& name, bool writable) {
    DiskHandle* disk = Disk_OpenWithoutLock(name.c_str(), writable);
    EXPECT_NE(disk, nullptr) << Msg_PendingText();
    return disk;
  }

  static int Write(DiskHandle* disk, uint32_t first, const std::string& bytes) {
    return disk->write(disk, first, static_cast<uint32_t>(bytes.size() / kSector), bytes.data());
  }

  // The whole disk as the library reads it; empty when it does not open
  // cleanly (with nothing posted) or a read fails.
  static std::string ReadDisk(const std::string& name) {
    size_t postsBefore = testsupport::g_recorder.posts.size();
    DiskHandle* disk = OpenUnlocked(name, false);
    if (disk == nullptr) return "";
    EXPECT_EQ(testsupport::g_recorder.posts.size(), postsBefore) << "opening " << name << " posted a warning";
    std::string all(size_t{disk->capacity} * kSector, '\0');
    int rc = disk->read(disk, 0, disk->capacity, all.data());
    EXPECT_EQ(rc, 0) << Msg_PendingText();
    disk->close(disk);
    return rc == 0 ? all : "";
  }
};

// `old` with `bytes` in place from sector `first` on.
inline std::string Overlay(std::string old, uint32_t first, const std::string& bytes) {
  old.replace(size_t{first} * kSector, bytes.size(), bytes);
  return old;
}

// A file's bytes with the generation masked: what stays the same whatever
// value a write draws.
inline std::string WithoutGeneration(std::string file) {
  if (file.size() >= kGenerationOffset + 4) file.replace(kGenerationOffset, 4, 4, '\0');
  return file;
}

inline uint32_t GenerationOf(const std::string& file) {
  uint32_t v = 0;
  std::memcpy(&v, file.data() + kGenerationOffset, 4);
  return v;
}

// Equal byte strings; a difference is reported by its first offset, not by
// printing megabytes.
inline ::testing::AssertionResult SameBytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return ::testing::AssertionFailure() << got.size() << " bytes against " << want.size()
                                       << ", first difference at byte " << at << " (sector " << at / kSector << ")";
}

// Every sector of `got` holds either its old or its new contents.
inline ::testing::AssertionResult OldOrNew(const std::string& got, const std::string& old, const std::string& now) {
  if (got.size() != old.size()) return ::testing::AssertionFailure() << "disk of " << got.size() << " bytes";
  for (size_t at = 0; at < got.size(); at += kSector) {
    if (got.compare(at, kSector, old, at, kSector) != 0 && got.compare(at, kSector, now, at, kSector) != 0) {
      return ::testing::AssertionFailure() << "sector " << at / kSector << " is neither old nor new";
    }
  }
  return ::testing::AssertionSuccess();
}

// Runs `body` in a forked process and answers its exit status (128 + signal
// number when a signal ended it). The process ends with _exit(0) after
// `body` returns, without running any of the test program's teardown.
inline int RunForked(const std::function<void()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace cowwrite
