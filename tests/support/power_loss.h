// A power loss under the files of a test, in the manner of a fault-injection
// file system: while a PowerLossFiles object lives, the file calls of g_sys
// go through it. It keeps, for every file below its directory, the contents
// that last reached stable storage (at its first open or its last fsync or
// fdatasync) and every version each sector has had since. Cut() switches
// the power off: from then on every change of those files is dropped while
// the program goes on (so it can close its handles, which changes nothing).
// Restore() then gives each file a state that a power cut could have left:
// every sector changed since the file's last sync holds, independently of
// the others, its stable contents or one of its later versions (so writes
// are lost whole, in part at sector granularity, or in any order), and the
// file's length is anything from its stable length to its length at the
// cut, a sector past the stable end that no surviving write reached reading
// as zeros.
//
//   testsupport::PowerLossFiles power({dir.File("disk.cow")}, seed);
//   power.CutAtCall(n);         // before the n-th write or sync
//   ... open, write, flush: the program under test ...
//   ... close its handles ...
//   power.Restore();            // the files as after the power came back
//
// FlushedModel, below, says what a disk may show afterwards.
//
// Writes through pwrite and splice are modelled; write, ftruncate,
// fallocate and copy_file_range on a tracked file fail the test, as this
// layer does not model them. A sync of a tracked file is only modelled: the
// real call is not made, as nothing here needs the platter. One object at a
// time; a mutex orders the calls of several threads.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "tests/support/syscall_override.h"

namespace testsupport {

class PowerLossFiles {
 public:
  // Tracks the files opened by these paths.
  PowerLossFiles(std::vector<std::string> paths, uint32_t seed);
  ~PowerLossFiles();
  PowerLossFiles(const PowerLossFiles&) = delete;
  PowerLossFiles& operator=(const PowerLossFiles&) = delete;

  // Cuts the power just before the n-th call (1-based) that writes to or
  // syncs a tracked file; 0: only Cut() does.
  void CutAtCall(uint64_t n) { cutAt_ = n; }
  void Cut();
  bool cut() const { return cut_.load(); }
  // Calls seen that write to or sync a tracked file, the dropped ones too.
  uint64_t calls() const { return calls_; }
  // Syncs of tracked files before the cut.
  uint64_t syncs() const { return syncs_; }

  // Cuts the power if it is still on and writes every tracked file as the
  // power cut leaves it; afterwards the files count as synced. Only once
  // nothing holds them open for writing.
  void Restore();

 private:
  struct File {
    std::string path;
    std::string stable;  // contents on stable storage
    uint64_t length = 0;  // length as the program sees it
    std::map<uint64_t, std::vector<std::string>> versions;  // sector -> contents since the last sync
  };
  using Key = std::pair<dev_t, ino_t>;

  File* Tracked(int fd);
  // Counts a call that changes or syncs `f`; false when it is dropped.
  bool Admit(File* f);
  void Recorded(File* f, int fd, off_t offset, size_t bytes);
  void Synced(File* f);
  // fsync and fdatasync of tracked files: both make the file stable.
  int Sync(int fd, int (*untracked)(int));
  void Unmodelled(const char* call, int fd);

  static int Open(const char* path, int flags, mode_t mode);
  static int Close(int fd);
  static ssize_t Pwrite(int fd, const void* buf, size_t count, off_t offset);
  static ssize_t Write(int fd, const void* buf, size_t count);
  static int Fsync(int fd);
  static int Fdatasync(int fd);
  static int Ftruncate(int fd, off_t length);
  static int Fallocate(int fd, off_t offset, off_t length);
  static ssize_t Splice(int infd, off_t* inoff, int outfd, off_t* outoff, size_t count, unsigned int flags);
  static ssize_t CopyFileRange(int infd, off_t* inoff, int outfd, off_t* outoff, size_t count, unsigned int flags);
  static int SyncFileRange(int fd, off_t offset, off_t nbytes, unsigned int flags);

  static PowerLossFiles* active_;

  std::vector<std::string> paths_;
  std::mt19937_64 rng_;
  std::recursive_mutex mu_;
  std::map<Key, std::unique_ptr<File>> files_;
  std::map<int, File*> fds_;
  uint64_t cutAt_ = 0;
  uint64_t calls_ = 0;
  uint64_t syncs_ = 0;
  std::atomic<bool> cut_ = false;  // read by other threads than the one cutting

  SyscallOverride<std::remove_pointer_t<decltype(g_sys.open)>> open_;
  SyscallOverride<std::remove_pointer_t<decltype(g_sys.close)>> close_;
  SyscallOverride<std::remove_pointer_t<decltype(g_sys.pwrite)>> pwrite_;
  SyscallOverride<std::remove_pointer_t<decltype(g_sys.write)>> write_;
  SyscallOverride<std::remove_pointer_t<decltype(g_sys.fsync)>> fsync_;
  SyscallOverride<std::remove_pointer_t<decltype(g_sys.fdatasync)>> fdatasync_;
  SyscallOverride<std::remove_pointer_t<decltype(g_sys.ftruncate)>> ftruncate_;
  SyscallOverride<std::remove_pointer_t<decltype(g_sys.fallocate)>> fallocate_;
  SyscallOverride<std::remove_pointer_t<decltype(g_sys.splice)>> splice_;
  SyscallOverride<std::remove_pointer_t<decltype(g_sys.copy_file_range)>> copyFileRange_;
  SyscallOverride<std::remove_pointer_t<decltype(g_sys.sync_file_range)>> syncFileRange_;
};

// What a disk may show after a power loss: every sector its contents at
// the last flush that finished before the cut, or one of the contents that
// writes after that flush gave it.
class FlushedModel {
 public:
  explicit FlushedModel(std::string initial) : flushed_(std::move(initial)) {}

  // A write of `bytes` (whole sectors) from sector `first` on.
  void Wrote(uint32_t first, const std::string& bytes);
  // A flush finished: what was written is what may not be lost.
  void Flushed();

  // The sectors of `got` (the whole disk) that neither explains; *zeros
  // counts those that read as zeros.
  uint32_t Unexplained(const std::string& got, uint32_t* zeros) const;

 private:
  std::string flushed_;
  std::map<uint32_t, std::vector<std::string>> since_;  // sector -> contents written since
};

}  // namespace testsupport
