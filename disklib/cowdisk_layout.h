// Walks over what one COW file stores, for the whole-disk operations
// (commit, copy, shrink, map): its stored grains in ascending order, and the
// runs of disk sectors they make up.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "disklib/disk.h"

// A geometry whose product is exactly `capacity` sectors (at least 1), for
// a disk that must have that very size (a raw image made a COW disk): at
// most 16 heads and 63 sectors per track, and as few cylinders as such a
// pair dividing the capacity allows; 16 and 63 where they divide it, 1 and
// 1 (capacity cylinders) where nothing else does. Any capacity of 32 bits.
struct COWDiskGeometry {
  uint32_t cylinders;
  uint32_t heads;
  uint32_t sectors;
};
COWDiskGeometry COWDisk_GeometryOf(uint32_t capacity);

// A run of disk sectors.
struct COWDiskExtentRun {
  uint32_t first;
  uint32_t count;
};

// Calls `fn` with the grain number (disk sector / G) and the file sector of
// every grain stored in the COW file of `disk`, in ascending grain order.
// Every table and grain entry is checked against the file's layout first.
// False, with the reason pending, at a damaged entry; `fn` answering false
// ends the walk early (the answer is then true).
bool COWDiskForEachGrain(DiskHandle* disk, const std::function<bool(uint32_t grain, uint32_t fileSector)>& fn);

// The maximal runs of disk sectors stored in the COW file of `disk`
// (consecutive grains merged), cut at the disk's capacity, in ascending
// order. False, with the reason pending, when a table is damaged.
bool COWDiskStoredRuns(DiskHandle* disk, std::vector<COWDiskExtentRun>* runs);

// Flushes the COW file of `disk` to stable storage, asking to retry after
// a failure (Abort ends the process).
void COWDiskSync(DiskHandle* disk);

// The directory that holds `path`: "." for a bare name.
std::string COWDiskDirectoryOf(const std::string& path);

// Flushes the directory that holds `path`, so that a new name in it (a
// rename or link) survives a power loss. Best effort: some file systems
// refuse to sync a directory.
void COWDiskSyncDirectoryOf(const std::string& path);

// Paces the writing of a whole-disk operation: every 16 MiB written, the
// writeback of the COW file of `disk` is started, so that the flush at the
// end has little left to wait for and the device writes while the
// operation goes on. The start is left to a helper thread (made at the
// first one, joined by the destructor): starting writeback blocks while the
// device's queue is full, and the operation should be reading and writing
// meanwhile. A hint only: whatever fails is found by the flush at the end.
// Not a COW disk: nothing. The handle must outlive the object.
class COWDiskWriteback {
 public:
  explicit COWDiskWriteback(DiskHandle* disk);
  ~COWDiskWriteback();
  COWDiskWriteback(const COWDiskWriteback&) = delete;
  COWDiskWriteback& operator=(const COWDiskWriteback&) = delete;
  void Wrote(uint32_t sectors);

 private:
  class Starter;
  DiskHandle* disk_;
  uint64_t pending_ = 0;
  std::unique_ptr<Starter> starter_;
};

// True when `disk` is an open COW disk of this module.
bool COWDiskIsCOW(const DiskHandle* disk);

// Sectors moved per read or write call by the whole-disk operations: 1 MiB,
// a whole number of grains of every grain size a file may have.
inline constexpr uint32_t COWDISK_CHUNK_SECTORS = 2048;
