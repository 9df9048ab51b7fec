// Private state of an open COW disk, shared by the open, read and write
// modules of the COW disk type. Nothing outside disklib/cowdisk*.cc uses it.
#pragma once

#include <cstdint>
#include <vector>

#include "disklib/cowdisk.h"
#include "host/unique_fd.h"

struct COWDiskState {
  uint32_t flags;      // header flags; COWDISK_FLAG_ROOT for a root disk
  uint32_t grainSize;  // G, sectors per grain: a power of two
  UniqueFd fd;         // read-write when opened writable
  std::vector<uint32_t> rootDir;  // kept identical to the file's
  uint32_t rootEntries;
  uint32_t rootDirOffset;
  uint32_t nextFreeSector;  // first unused sector; file length / 512
  uint32_t grainTable[COWDISK_GT_ENTRIES];  // the one cached grain table
  uint32_t cachedTableSector;               // 0: cache empty
  std::vector<uint8_t> grainBuffer;         // G * 512 bytes of scratch
  char diskName[60];
  char description[512];
  bool generationUpdatePending;  // armed by a writable open
};

inline COWDiskState* COWDiskGetState(DiskHandle* disk) {
  return static_cast<COWDiskState*>(disk->state);
}

// Maps disk sector s to the file sector holding it. Sets *fileSector to 0
// when s is not stored in this file (lookup), or stores it first (allocate).
// *runLength is the number of sectors from s to the end of its grain (0 when
// not stored). Answers false, with the reason pending, when the tables are
// damaged (an entry pointing at the header, the root directory or beyond the
// file) or s lies beyond the root directory's span; nothing is read or
// written through such an entry.
bool COWDiskMapSector(DiskHandle* disk, uint32_t s, bool allocate, uint32_t* fileSector,
                      uint32_t* runLength);

// Puts the grain table at `tableSector` into the cache. False (reason
// pending) when the sector cannot hold a table.
bool COWDiskLoadGrainTable(DiskHandle* disk, uint32_t tableSector);

// After a failed file operation: asks the user to retry or abort. Answers
// true to retry, false when `failed` is false; Abort warns that the file may
// be corrupted and panics.
bool COWDiskAskRetry(DiskHandle* disk, int err, const char* operation, bool failed);

// True when the sector at `tableOrGrain` may hold a table or grain that
// occupies `length` sectors: past the header and the root directory and
// wholly before the next free sector.
bool COWDiskEntryInFile(const COWDiskState* st, uint32_t sector, uint32_t length);

// Write path helpers.
void COWDiskAllocSectors(DiskHandle* disk, uint32_t n);
void COWDiskUpdateGeneration(DiskHandle* disk);
uint32_t COWDiskNewGeneration();
bool COWDiskIsZeroSector(const void* sector);
