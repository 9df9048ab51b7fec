// The read path of COW disks: runs of stored sectors read from the file,
// runs of unstored ones from the parent or as zeros. The lookups go through
// disklib/cowdisk_grain.h, which checks every table entry against the
// file's layout before it is used. Runs of unstored sectors are skipped a grain or a whole table's
// range at a time; that finds the same runs as looking at every sector, so
// the parent sees exactly one read per maximal unstored run. Stored grains
// that follow each other both on the disk and in the file are read with
// one file read: a disk written front to back is then read in few calls.
#include <algorithm>
#include <cstring>

#include "disklib/cowdisk.h"
#include "disklib/cowdisk_grain.h"
#include "disklib/cowdisk_ranged.h"
#include "msg/msg.h"
#include "platform/diag.h"

namespace {

bool COWDiskRequestInDisk(DiskHandle* disk, uint32_t first, uint32_t count) {
  if (uint64_t{first} + count <= disk->capacity) return true;
  Msg_Append("msg.cowdisk.beyondEnd", "Cannot read %u sectors at sector %u of %s: the disk has %u sectors.\n",
             count, first, disk->name.c_str(), disk->capacity);
  return false;
}

// Advances *cur over unstored sectors up to `end`. Stops at `end` or at the
// first stored sector, whose place is then in *stored.
bool COWDiskSkipUnstored(DiskHandle* disk, uint32_t* cur, uint32_t end, COWDiskExtent* stored) {
  while (*cur < end) {
    if (!COWDiskLookup(disk, *cur, stored)) return false;
    if (stored->fileSector != 0) return true;
    *cur += std::min(stored->length, end - *cur);
  }
  return true;
}

// Sectors from `cur` (stored at `first`) that one file read can serve: up
// to `end`, over the following grains while each lies right after the last
// in the file. The loop ends: every step adds at least one sector.
bool COWDiskStoredRun(DiskHandle* disk, uint32_t cur, uint32_t end, COWDiskExtent first, uint32_t* count) {
  uint32_t n = std::min(first.length, end - cur);
  while (cur + n < end) {
    COWDiskExtent next;
    if (!COWDiskLookup(disk, cur + n, &next)) return false;
    // An unstored grain (0) never matches: a stored one lies past the header.
    if (next.fileSector != first.fileSector + n) break;
    n += std::min(next.length, end - cur - n);
  }
  *count = n;
  return true;
}

// Fills an unstored run: from the parent for a child, zeros for a root.
int COWDiskReadUnstored(DiskHandle* disk, uint32_t first, uint32_t count, uint8_t* buf) {
  if (COWDiskGetState(disk)->flags & COWDISK_FLAG_ROOT) {
    std::memset(buf, 0, size_t{count} * DISK_SECTOR_SIZE);
    return 0;
  }
  DiskHandle* parent = disk->parent;
  DIAG_ASSERT(FILEID_COWDISK, parent != nullptr && parent->read != nullptr);
  if (parent->validRange != nullptr) return COWDiskReadNarrowed(disk, first, count, buf);
  return parent->read(parent, first, count, buf);
}

}  // namespace

int COWDiskRead(DiskHandle* disk, uint32_t first, uint32_t count, void* buf) {
  DIAG_ASSERT(FILEID_COWDISK, disk != nullptr && disk->state != nullptr);
  if (count == 0) return 0;
  if (!COWDiskRequestInDisk(disk, first, count)) return -1;
  uint8_t* const base = static_cast<uint8_t*>(buf);
  auto at = [&](uint32_t sector) { return base + size_t{sector - first} * DISK_SECTOR_SIZE; };
  const uint32_t end = first + count;  // no wrap: within the capacity
  uint32_t cur = first;
  while (cur < end) {
    const uint32_t runStart = cur;
    COWDiskExtent stored{};
    if (!COWDiskSkipUnstored(disk, &cur, end, &stored)) return -1;
    if (cur > runStart) {
      int rc = COWDiskReadUnstored(disk, runStart, cur - runStart, at(runStart));
      if (rc != 0) return rc;
    }
    if (cur < end) {
      uint32_t m = 0;
      if (!COWDiskStoredRun(disk, cur, end, stored, &m)) return -1;
      COWDiskPreadFully(disk, at(cur), size_t{m} * DISK_SECTOR_SIZE,
                        uint64_t{stored.fileSector} * DISK_SECTOR_SIZE);
      cur += m;
    }
  }
  return 0;
}

