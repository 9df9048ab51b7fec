// Aligned placement of new grain tables and grains in a COW file.
//
// A COW file takes each new grain table and grain at its next free sector,
// so after the 5-sector header and root directory of a new file its grains
// start at odd sectors, and a 4 KiB write of the guest covers parts of two
// pages of the file (which, cold, the kernel reads first). A file marked
// for aligned placement takes each one at the next free sector rounded up
// to its placement unit instead, 8 sectors (4 KiB) in the files this system
// marks; grains of 32 sectors then fill whole pages. The sectors skipped
// are left as holes that no table points at: every reader finds tables and
// grains through the root directory and the tables, so such a file reads
// as any other, and a writer that knows nothing of the mark just places
// its own grains unaligned.
//
// The mark lies in the zero bytes between the header and the root
// directory, which no open needs, as the mark of a committed child does:
// 8 bytes "ALIGNED\0", then the unit in sectors (u32 little-endian). A file
// without it, or with a unit that is no power of two up to the largest
// grain size, is placed exactly as always.
#pragma once

#include <cstddef>
#include <cstdint>

#include "disklib/cowdisk_state.h"

inline constexpr uint32_t COWDISK_ALIGN_SECTORS = 8;  // the unit of the files this system marks
inline constexpr size_t COWDISK_ALIGN_MARK_OFFSET = 2032;
inline constexpr size_t COWDISK_ALIGN_MARK_SIZE = 12;

// The placement unit the file's first `length` bytes at `head` ask for
// (the header and the mark past it, or as much of them as the file has):
// 1 unmarked.
uint32_t COWDiskAlignUnitOf(const uint8_t* head, size_t length);

// Marks the new file of `disk`, which has no table or grain yet, for
// placement on multiples of `unit` sectors (a power of two), and places
// its new tables and grains so from now on. False (reason pending) when
// the mark cannot be written.
bool COWDiskMarkAligned(DiskHandle* disk, uint32_t unit);

// The first sector at or after `sector` where the file of `st` places a new
// table or grain.
inline uint64_t COWDiskPlaceAt(const COWDiskState* st, uint64_t sector) {
  const uint64_t unit = st->placeAlign;
  return (sector + unit - 1) & ~(unit - 1);
}
