// Stands in for g_sys.fdatasync for the length of a scope: counts the
// calls, fails the next ones on request (EIO, nothing synced), and notes at
// each call the content of the file being synced and whether a watched
// socket had bytes waiting to be read. A server that syncs before it
// replies is thus told from one that replies first, and what a sync made
// stable is known byte for byte.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "platform/syscall.h"
#include "tests/support/syscall_override.h"

namespace testsupport {

class SyncProbe {
 public:
  SyncProbe();
  ~SyncProbe();
  SyncProbe(const SyncProbe&) = delete;
  SyncProbe& operator=(const SyncProbe&) = delete;

  // The socket whose readable state every call records; -1: none.
  void Watch(int fd) { watchFd_ = fd; }

  std::atomic<int> calls = 0;
  std::atomic<int> failNext = 0;  // so many of the next calls fail with EIO
  // Some call found the watched socket readable.
  std::atomic<bool> sawReadable = false;

  // The file's content at the last call that succeeded.
  std::string LastContent();

 private:
  static int Fake(int fd);

  std::atomic<int> watchFd_ = -1;
  std::mutex mutex_;
  std::string lastContent_;
  SyscallOverride<std::remove_pointer_t<decltype(g_sys.fdatasync)>> override_;
};

}  // namespace testsupport
