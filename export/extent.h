// What an export serves: a run of a disk's sectors, 64-bit first sector and
// count, made from one partition of a table or for the whole disk.
#pragma once

#include <cstdint>

struct DiskHandle;

struct Extent {
  uint64_t first;  // absolute disk sector
  uint64_t count;  // sectors
};

// The whole disk.
Extent Extent_OfDisk(const DiskHandle* disk);

// The absolute disk sector of `sector` sectors into the extent, when the run
// of `count` sectors from there lies inside the disk (`capacity` sectors):
// true with *diskSector set. False when the run would pass the disk's end,
// or the sums would not fit in 64 bits. An extent may claim sectors the disk
// does not have (a partition table may say anything); those are never
// handed to the disk.
bool Extent_DiskSector(const Extent& extent, uint64_t sector, uint64_t count, uint64_t capacity,
                       uint64_t* diskSector);
