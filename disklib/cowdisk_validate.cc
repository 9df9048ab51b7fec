// The layout rules of COW files, in one place.
#include "disklib/cowdisk_validate.h"

#include "disklib/cowdisk_state.h"

// Rounding-up division sizes the root directory from grain size and capacity; validation compares
// that with the header and fills the layout against which later ranges are tested.
uint32_t COWDiskRootEntriesFor(uint32_t grainSize, uint32_t capacity) {
  const uint64_t rangeSectors = uint64_t{grainSize} * COWDISK_GT_ENTRIES;
  return static_cast<uint32_t>((rangeSectors + capacity - 1) / rangeSectors);
}

uint32_t COWDiskRootDirSectorsFor(uint32_t rootEntries) {
  // Four bytes per entry, rounded up: 128 entries fill one sector, 129 take two.
  return static_cast<uint32_t>((uint64_t{rootEntries} * 4 + DISK_SECTOR_SIZE - 1) / DISK_SECTOR_SIZE);
}

bool COWDiskGrainSizeUsable(uint32_t g) { return g != 0 && (g & (g - 1)) == 0 && g <= COWDISK_MAX_GRAIN_SIZE; }

COWDiskLayoutFault COWDiskValidateLayout(const COWDiskHeader& h, uint64_t fileSectors, COWDiskLayout* layout) {
  *layout = COWDiskLayout{fileSectors, h.rootDirOffset, h.rootDirOffset};
  // Must come first: a zero grain size would make the next check divide by zero.
  if (!COWDiskGrainSizeUsable(h.grainSize)) return COWDiskLayoutFault::GrainSize;
  if (COWDiskRootEntriesFor(h.grainSize, h.capacity) != h.rootEntries) return COWDiskLayoutFault::RootEntries;
  layout->dirEnd = layout->dirFirst + COWDiskRootDirSectorsFor(h.rootEntries);
  if (layout->dirFirst < COWDISK_HEADER_SECTORS || layout->dirEnd > fileSectors) return COWDiskLayoutFault::RootDir;
  return COWDiskLayoutFault::None;
}

bool COWDiskLayoutHolds(const COWDiskLayout& layout, uint64_t first, uint64_t length) {
  const uint64_t end = first + length;
  // Ends are exclusive, so a range may stop exactly at dirFirst or start exactly at dirEnd.
  return first >= COWDISK_HEADER_SECTORS && end <= layout.fileSectors &&
         (end <= layout.dirFirst || first >= layout.dirEnd);
}
