// Private state of an open COW disk, shared by the open, grain map, read and
// write modules of the COW disk type. Nothing outside disklib/cowdisk*.cc uses it.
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

// Write path helpers.
void COWDiskUpdateGeneration(DiskHandle* disk);
uint32_t COWDiskNewGeneration();
bool COWDiskIsZeroSector(const void* sector);

// Converts a header read from a file to host order (the geometry only for a
// root disk, whose bytes it is).
void COWDiskHeaderToHost(COWDiskHeader* h);

// Fills the operation slots of an open COW handle; `write` only when
// writable.
void COWDiskSetSlots(DiskHandle* disk, bool writable);
