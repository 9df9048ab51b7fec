// Measuring a conversion. The new COW file is laid out as a new root disk
// is: the header, the root directory from sector 4, then for each range of
// 512 grains that holds a stored grain its table, before its grains in
// ascending order, each placed at the next sector its placement unit allows
// (cowdisk_align.h). The file ends with its last grain.
#include "disklib/disk_measure.h"

#include <algorithm>
#include <map>
#include <vector>

#include "config/config.h"
#include "disklib/cowdisk.h"
#include "disklib/cowdisk_align.h"
#include "disklib/cowdisk_layout.h"
#include "disklib/cowdisk_ops.h"
#include "disklib/cowdisk_validate.h"
#include "disklib/disk.h"
#include "disklib/disk_convert.h"
#include "disklib/disk_image.h"
#include "msg/msg.h"

namespace {

constexpr uint32_t kGrainSectors = 32;  // of every disk a conversion creates
constexpr size_t kChunkBytes = size_t{COWDISK_CHUNK_SECTORS} * DISK_SECTOR_SIZE;

uint64_t PlaceAt(uint64_t sector, uint64_t unit) { return (sector + unit - 1) & ~(unit - 1); }

// The length in sectors of a new file of `capacity` sectors that stores
// `grains[t]` grains of the range of table t, for each t listed.
uint64_t FileSectors(uint32_t capacity, const std::map<uint32_t, uint64_t>& grains, uint32_t unit) {
  uint64_t next = 4 + COWDiskRootDirSectorsFor(COWDiskRootEntriesFor(kGrainSectors, capacity));
  for (const auto& [table, count] : grains) {
    next = PlaceAt(next, unit) + COWDISK_GT_SECTORS;
    // A grain is a whole number of units: only the first one moves.
    next = PlaceAt(next, unit) + count * kGrainSectors;
  }
  return next;
}

bool IsZero(const uint8_t* p, size_t n) { return n == 0 || (p[0] == 0 && std::equal(p + 1, p + n, p)); }

// The grains holding a non-zero byte, counted by table, from the ranges
// the disk stores.
bool CountNonZeroGrains(DiskImage* image, std::map<uint32_t, uint64_t>* grains) {
  std::vector<DiskImageRange> ranges;
  if (!DiskImage_StoredRanges(image, &ranges)) return false;
  constexpr uint64_t kGrainBytes = uint64_t{kGrainSectors} * DISK_SECTOR_SIZE;
  std::vector<uint8_t> buf(kChunkBytes);
  uint64_t done = 0;  // grains below this byte are counted
  for (const DiskImageRange& r : ranges) {
    // Whole grains, in chunks of whole grains.
    for (uint64_t at = std::max(done, r.begin / kGrainBytes * kGrainBytes); at < r.end; at += kChunkBytes) {
      if (Disk_CheckStop()) return false;
      if (!DiskImage_Read(image, at, kChunkBytes, buf.data())) return false;
      const uint64_t end = std::min<uint64_t>(at + kChunkBytes, (r.end + kGrainBytes - 1) / kGrainBytes * kGrainBytes);
      for (uint64_t g = at; g < end; g += kGrainBytes) {
        if (!IsZero(buf.data() + (g - at), kGrainBytes)) ++(*grains)[static_cast<uint32_t>(g / kGrainBytes / COWDISK_GT_ENTRIES)];
      }
      done = end;
    }
  }
  return true;
}

}  // namespace

bool Disk_Measure(const char* name, bool toCow, DiskMeasure* measure) {
  DiskImagePtr image = DiskImage_Open(name);
  if (image == nullptr) return false;
  const uint64_t length = DiskImage_Length(image.get());
  if (!toCow) {
    *measure = {length, length};
    return true;
  }
  const uint64_t capacity = (length + DISK_SECTOR_SIZE - 1) / DISK_SECTOR_SIZE;
  if (capacity == 0 || capacity > COWDISK_MAX_SECTORS) {
    Msg_Append("msg.disklib.measureSize",
               "Cannot measure a COW disk of %s: a COW disk holds from 1 to %u sectors, and it is %llu bytes long.\n",
               name, COWDISK_MAX_SECTORS, static_cast<unsigned long long>(length));
    return false;
  }
  const uint32_t unit = Config_GetBool(false, "cowdisk.alignedPlacement") ? COWDISK_ALIGN_SECTORS : 1;
  const uint32_t sectors = static_cast<uint32_t>(capacity);
  std::map<uint32_t, uint64_t> stored, all;
  if (!CountNonZeroGrains(image.get(), &stored)) return false;
  const uint64_t grains = (capacity + kGrainSectors - 1) / kGrainSectors;
  for (uint64_t t = 0; t * COWDISK_GT_ENTRIES < grains; ++t) {
    all[static_cast<uint32_t>(t)] = std::min<uint64_t>(COWDISK_GT_ENTRIES, grains - t * COWDISK_GT_ENTRIES);
  }
  measure->required = FileSectors(sectors, stored, unit) * DISK_SECTOR_SIZE;
  measure->fullyAllocated = FileSectors(sectors, all, unit) * DISK_SECTOR_SIZE;
  return true;
}
