// An in-memory disk for tests: a DiskHandle whose read and write slots move
// sectors of a std::vector, with failures on request and counters that show
// what reached the disk.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "disklib/disk.h"

namespace testsupport {

class MemDisk {
 public:
  // `capacity` sectors, zero-filled; without `writable` the handle has no
  // write or flush slot, like a disk opened read-only.
  explicit MemDisk(uint32_t capacity, bool writable = true);
  ~MemDisk();  // frees the handle unless its close slot ran
  MemDisk(const MemDisk&) = delete;
  MemDisk& operator=(const MemDisk&) = delete;

  // Borrowed; valid until the close slot runs or this object goes.
  DiskHandle* handle() { return handle_; }
  std::vector<uint8_t>& bytes() { return bytes_; }
  uint8_t* Sector(uint32_t sector) { return bytes_.data() + uint64_t{sector} * DISK_SECTOR_SIZE; }
  // Fills every sector with a pattern that differs per byte and per sector.
  void FillPattern();

  // Read or write slot calls: answered with failure and a pending reason.
  // Atomic so a test may switch them while a server thread runs.
  std::atomic<bool> failReads = false;
  std::atomic<bool> failWrites = false;
  // What the flush slot answers (an errno value; 0 success).
  std::atomic<int> flushAnswer = 0;
  // Run at every call of the flush slot, before it answers.
  std::function<void()> onFlush;

  // What reached the slots. A range beyond the capacity is answered with
  // failure and counted, so a test can check that none got through.
  int reads = 0;
  int writes = 0;
  int flushes = 0;
  int outOfRange = 0;
  bool closed = false;

 private:
  static MemDisk* Of(DiskHandle* disk) { return static_cast<MemDisk*>(disk->state); }
  static int Read(DiskHandle* disk, uint32_t first, uint32_t count, void* buf);
  static int Write(DiskHandle* disk, uint32_t first, uint32_t count, const void* buf);
  static int Flush(DiskHandle* disk);
  static void Close(DiskHandle* disk);
  static void GetInfo(DiskHandle* disk, DiskInfo* info);
  // False, with the reason pending, when the range is beyond the disk or
  // `fail` is set.
  bool MayMove(uint32_t first, uint32_t count, bool fail, const char* op);

  std::vector<uint8_t> bytes_;
  DiskHandle* handle_;
};

}  // namespace testsupport
