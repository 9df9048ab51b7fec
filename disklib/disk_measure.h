// What a conversion of a disk would need: the length of the file that
// convert (or copy) makes of it, as qemu-img measure answers it.
#pragma once

#include <cstdint>

struct DiskMeasure {
  uint64_t required;        // bytes of the new file for what the disk holds
  uint64_t fullyAllocated;  // bytes of it once every grain of the disk is stored
};

// Measures the new file of a conversion of `name` (a COW disk with its
// chain, or a raw image) into a COW root disk (`toCow`) or a raw image.
// Into a COW disk it is exact: the ranges the disk stores are read and
// their all-zero grains left out, as a conversion leaves them out, and
// tables and grains are placed as the new file will place them. A raw
// image is as long as the disk. False with the reason pending.
bool Disk_Measure(const char* name, bool toCow, DiskMeasure* measure);
