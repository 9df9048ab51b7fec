// Private state of an open COW disk, shared by the open, read and write
// modules of the COW disk type. Nothing outside disklib/cowdisk*.cc uses it.
#pragma once

#include <cstdint>
#include <vector>

#include "disklib/cowdisk.h"
#include "platform/unique_fd.h"

inline constexpr uint32_t COWDISK_HEADER_SECTORS = 4;  // header, zero-padded to 2048 bytes

struct COWDiskState {
  uint32_t flags;                 // header flags; COWDISK_FLAG_ROOT for a root disk
  uint32_t grainSize;             // G, sectors per grain: a power of two
  UniqueFd fd;                    // read-write when opened writable
  std::vector<uint32_t> rootDir;  // kept identical to the file's
  uint32_t rootEntries;
  uint32_t rootDirOffset;
  uint32_t nextFreeSector;                  // first unused sector; file length / 512
  uint32_t grainTable[COWDISK_GT_ENTRIES];  // the one cached grain table
  uint32_t cachedTableSector;               // 0: cache empty
  std::vector<uint8_t> grainBuffer;         // G * 512 bytes of scratch
  char diskName[60];
  char description[512];
  bool generationUpdatePending;  // armed by a writable open
};

inline COWDiskState* COWDiskGetState(DiskHandle* disk) { return static_cast<COWDiskState*>(disk->state); }

// Sectors the root directory takes in the file: rootEntries * 4 bytes,
// rounded up to whole sectors.
inline uint32_t COWDiskRootDirSectors(const COWDiskState* st) {
  return static_cast<uint32_t>((uint64_t{st->rootEntries} * 4 + DISK_SECTOR_SIZE - 1) / DISK_SECTOR_SIZE);
}

// Disk sectors the root directory can map: rootEntries * 512 * G. At least
// the capacity (the open checks rootEntries), and it may exceed 32 bits.
inline uint64_t COWDiskSpan(const COWDiskState* st) {
  return uint64_t{st->rootEntries} * COWDISK_GT_ENTRIES * st->grainSize;
}

// Maps disk sector s to the file sector holding it. Sets *fileSector to 0
// when s is not stored in this file (lookup), or stores it first (allocate).
// *runLength is the number of sectors from s to the end of its grain (0 when
// not stored). Answers false, with the reason pending, when the tables are
// damaged (an entry pointing at the header, the root directory or beyond the
// file) or s lies beyond the root directory's span; nothing is read or
// written through such an entry.
bool COWDiskMapSector(DiskHandle* disk, uint32_t s, bool allocate, uint32_t* fileSector, uint32_t* runLength);

// The allocate=true half of COWDiskMapSector, provided by the write module:
// stores disk sector s in this file first when it is not stored yet (grain
// table and grain taken at the next free sector, the grain filled with what
// the disk showed there before), then answers as the lookup does. s lies
// within the root directory's span (COWDiskMapSector checked it).
bool COWDiskMapAllocate(DiskHandle* disk, uint32_t s, uint32_t* fileSector, uint32_t* runLength);

// Puts the grain table at `tableSector` into the cache. False (reason
// pending) when the sector cannot hold a table.
bool COWDiskLoadGrainTable(DiskHandle* disk, uint32_t tableSector);

// After a failed file operation: asks the user to retry or abort. Answers
// true to retry, false when `failed` is false; Abort warns that the file may
// be corrupted and panics.
bool COWDiskAskRetry(DiskHandle* disk, int err, const char* operation, bool failed);

// True when `sector` may hold a table or grain that
// occupies `length` sectors: past the header and the root directory and
// wholly before the next free sector.
bool COWDiskEntryInFile(const COWDiskState* st, uint32_t sector, uint32_t length);

// Write path helpers.
void COWDiskAllocSectors(DiskHandle* disk, uint32_t n);
void COWDiskUpdateGeneration(DiskHandle* disk);
uint32_t COWDiskNewGeneration();
bool COWDiskIsZeroSector(const void* sector);
