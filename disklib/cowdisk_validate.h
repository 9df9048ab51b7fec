// What a COW file's header promises about its layout, judged once for the
// open and for the check: the grain size, the root directory's size and
// place, and where grain tables and grains may lie. The callers word the
// faults their own way (the open refuses the file, the check lists them).
#pragma once

#include <cstdint>

#include "disklib/cowdisk.h"

// A grain is buffered whole. 2048 sectors (1 MiB) is far beyond the 32 this
// system writes and still cheap to allocate.
inline constexpr uint32_t COWDISK_MAX_GRAIN_SIZE = 2048;

// Where a file's parts may lie, in sectors.
struct COWDiskLayout {
  uint64_t fileSectors;  // the file's length (or its extent at the open)
  uint64_t dirFirst;     // the root directory
  uint64_t dirEnd;
};

enum class COWDiskLayoutFault {
  None,
  GrainSize,    // not a power of two from 1 to COWDISK_MAX_GRAIN_SIZE
  RootEntries,  // not the number the capacity needs
  RootDir,      // not between the header and the end of the file
};

// The root directory entries a disk of `capacity` sectors needs with grains
// of `grainSize` (usable) sectors.
uint32_t COWDiskRootEntriesFor(uint32_t grainSize, uint32_t capacity);

// Sectors taken by a root directory of `rootEntries` entries.
uint32_t COWDiskRootDirSectorsFor(uint32_t rootEntries);

bool COWDiskGrainSizeUsable(uint32_t grainSize);

// Judges the header (host order) against a file of `fileSectors` sectors,
// in the order grain size, root entries, root directory; the first fault
// found is answered. *layout is filled as far as the judging got: all of it
// when None is answered.
COWDiskLayoutFault COWDiskValidateLayout(const COWDiskHeader& h, uint64_t fileSectors, COWDiskLayout* layout);

// Whether `length` sectors at file sector `first` lie where tables and
// grains may: past the header, within the file, clear of the root directory.
bool COWDiskLayoutHolds(const COWDiskLayout& layout, uint64_t first, uint64_t length);
