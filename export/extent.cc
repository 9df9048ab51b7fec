// Extents of a disk.
#include "export/extent.h"

#include "disklib/disk.h"

// Turns runs relative to an extent into absolute disk sectors; `end` is exclusive, so a run may
// finish exactly at the disk's end.
Extent Extent_OfDisk(const DiskHandle* disk) { return Extent{0, disk->capacity}; }

bool Extent_DiskSector(const Extent& extent, uint64_t sector, uint64_t count, uint64_t capacity,
                       uint64_t* diskSector) {
  uint64_t first, end;
  if (__builtin_add_overflow(extent.first, sector, &first) || __builtin_add_overflow(first, count, &end) ||
      end > capacity) {
    return false;
  }
  *diskSector = first;
  return true;
}
