// Where the grains of a COW disk live (disklib/cowdisk_grain.cc): lookup,
// the grain-table cache, storing new grains and tables, and the
// retry-or-abort question. Shared by the read and the write paths of the COW
// disk type; nothing outside disklib/cowdisk*.cc uses it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "disklib/cowdisk_state.h"

// Where one disk sector lives: fileSector 0 when it is not stored in this
// file. `length` counts the sectors from it to the end of what the lookup
// covered: its grain, or the whole range of a root entry with no table.
struct COWDiskExtent {
  uint32_t fileSector;
  uint32_t length;
};

// Looks up disk sector s, which lies inside the root directory's span. False
// (reason pending) when the tables are damaged.
bool COWDiskLookup(DiskHandle* disk, uint32_t s, COWDiskExtent* out);

// Maps disk sector s to the file sector holding it. Sets *fileSector to 0
// when s is not stored in this file (lookup), or stores it first (allocate:
// grain table and grain taken at the next free sector, the grain filled with
// what the disk showed there before). *runLength is the number of sectors
// from s to the end of its grain (0 when not stored). Answers false, with
// the reason pending, when the tables are damaged (an entry pointing at the
// header, the root directory or beyond the file) or s lies beyond the root
// directory's span; nothing is read or written through such an entry.
bool COWDiskMapSector(DiskHandle* disk, uint32_t s, bool allocate, uint32_t* fileSector, uint32_t* runLength);

// Puts the grain table of root entry `rootEntry` (not 0) into the cache.
// False (reason pending) when the entry is damaged (COWDiskTableEntryValid).
bool COWDiskLoadGrainTable(DiskHandle* disk, uint32_t rootEntry);

// Notes what entries are judged against once a file is open: its extent
// (the next free sector) and the grain tables its root directory names.
// False (reason pending) when there is no memory for the list.
bool COWDiskNoteOpenLayout(DiskHandle* disk);

// Whether root entry `rootEntry` may place its grain table at `sector`, and
// whether grain number `grain` (disk sector / G) may lie at `sector`. Sound
// are: space this handle took for that very table or grain; or space wholly
// inside the file's extent at the open, past the header, clear of the root
// directory, and clear of every other grain table the file held then.
// Anything else is a damaged entry: used, it would make two tables or two
// disk sectors share file sectors, or write over the file's own tables.
bool COWDiskTableEntryValid(const COWDiskState* st, uint32_t rootEntry, uint32_t sector);
bool COWDiskGrainEntryValid(const COWDiskState* st, uint32_t grain, uint32_t sector);

// After a failed file operation: asks the failure policy (disk_failure.h;
// by default the user, to retry or abort). Answers true to retry, false when
// `failed` is false; a policy that gives up ends the slot call.
bool COWDiskAskRetry(DiskHandle* disk, int err, const char* operation, bool failed);

// Reads exactly `len` bytes at `offset`, asking to retry after every failed
// or short read. It ends when a read succeeds; Abort ends the process.
void COWDiskPreadFully(DiskHandle* disk, void* buf, size_t len, uint64_t offset);

// Writes all `len` bytes at `offset`. A failed or short write asks to retry
// and then writes the whole buffer again; Abort ends the process.
void COWDiskPwriteFully(DiskHandle* disk, const void* buf, size_t len, off_t offset);

// Writes the cached grain table whole at the cached table sector, and the
// whole root directory at its sector (Retry or Abort after a failure).
void COWDiskWriteGrainTable(DiskHandle* disk);
void COWDiskWriteRootDir(DiskHandle* disk);

// The entries that point at new grains and tables are held in memory (the
// table cache and the root directory) until the grains' bytes are on stable
// storage, unless the handle's user never flushes (DiskHandle::neverFlushed),
// which gets them written at once. Held entries go out at a flush, at the
// close, when a held table would leave the cache, and once they name
// COWDISK_MAX_HELD_SECTORS sectors of grains, so a user that flushes seldom
// holds back only that much from a process that is killed.
inline constexpr uint32_t COWDISK_MAX_HELD_SECTORS = 8192;  // 4 MiB

// Syncs the file's data (fdatasync); then, when entries are held, writes
// them and, with `sync`, syncs again. Answers 0, or the error number of a
// failed sync (which makes every later flush fail). Entries are written even
// after a failed sync, so the process keeps seeing its writes.
int COWDiskWriteHeld(DiskHandle* disk, bool sync);

// True when entries are held.
bool COWDiskHoldsEntries(const COWDiskState* st);

// One grain's share of a request inside one root entry's range.
struct GrainPart {
  uint32_t sector;       // first disk sector of the share
  uint32_t count;        // sectors of the share, all inside one grain
  const uint8_t* data;   // their new contents
  uint32_t grainSector;  // file sector of the grain; 0: not stored, left alone
  bool newGrain;         // the grain is stored by this request
};

// What a request does inside the range of root entry `rootEntry`.
struct RangePlan {
  uint32_t rootEntry;
  uint32_t parts;
  uint32_t newGrains;
  uint32_t tableSector;  // after COWDiskTakeSpace: the range's grain table
  bool newTable;
  GrainPart part[COWDISK_GT_ENTRIES];
};

// Stores what the plan of one root entry's range says, in the order that
// keeps each sector old or new (see cowdisk_grain.cc): takes the space of
// the new grains (and of a new grain table) at the end of the file, writes
// the shares' data (a share that fills only part of a new grain is merged
// with the grain's old contents first), then the grain table and, for a new
// table, the root directory. False (reason pending) when the file cannot
// grow or the parent's read of an old grain fails.
bool COWDiskStoreRange(DiskHandle* disk, RangePlan* plan);
