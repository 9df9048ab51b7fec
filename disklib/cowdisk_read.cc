// The read path of COW disks: sector lookup, the one-table grain-table
// cache, and the retry-or-abort question asked after every failed file
// operation.
//
// Every entry taken from the root directory or a grain table is checked
// against the file's layout before it is used, so a damaged or hostile file
// makes a read fail with a message instead of reading through a stray
// entry. Runs of unstored sectors are skipped a grain or a whole table's
// range at a time; that finds the same runs as looking at every sector, so
// the parent sees exactly one read per maximal unstored run. Stored grains
// that follow each other both on the disk and in the file are read with
// one file read: a disk written front to back is then read in few calls.
#include <endian.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "disklib/cowdisk.h"
#include "disklib/cowdisk_state.h"
#include "msg/msg.h"
#include "platform/diag.h"
#include "platform/syscall.h"

namespace {

// Where one disk sector lives: fileSector 0 when it is not stored in this
// file. `length` counts the sectors from it to the end of what the lookup
// covered: its grain, or the whole range of a root entry with no table.
struct COWDiskExtent {
  uint32_t fileSector;
  uint32_t length;
};

// Lookup of a sector inside the root directory's span.
bool COWDiskLookup(DiskHandle* disk, uint32_t s, COWDiskExtent* out) {
  COWDiskState* st = COWDiskGetState(disk);
  const uint32_t g = st->grainSize;
  const uint32_t r = (s / COWDISK_GT_ENTRIES) / g;
  DIAG_ASSERT(FILEID_COWDISK, r < st->rootEntries);
  const uint32_t tableSector = st->rootDir[r];
  if (tableSector == 0) {
    const uint64_t rangeEnd = (uint64_t{r} + 1) * COWDISK_GT_ENTRIES * g;
    *out = {0, static_cast<uint32_t>(rangeEnd - s)};
    return true;
  }
  if (!COWDiskLoadGrainTable(disk, tableSector)) return false;
  const uint32_t grain = st->grainTable[(s / g) % COWDISK_GT_ENTRIES];
  const uint32_t inGrain = s & (g - 1);
  if (grain == 0) {
    *out = {0, g - inGrain};
    return true;
  }
  if (!COWDiskEntryInFile(st, grain, g)) {
    Msg_Append("msg.cowdisk.badGrainEntry",
               "Disk %s is damaged: the grain of sector %u is said to lie at sector %u, outside the file's "
               "grains.\n",
               disk->name.c_str(), s, grain);
    return false;
  }
  *out = {grain + inGrain, g - inGrain};
  return true;
}

// Reads exactly `len` bytes at `offset`, asking to retry after every failed
// or short read. It ends when a read succeeds; Abort ends the process.
void COWDiskPreadFully(DiskHandle* disk, void* buf, size_t len, uint64_t offset) {
  COWDiskState* st = COWDiskGetState(disk);
  for (;;) {
    errno = 0;
    ssize_t n = g_sys.pread(st->fd.get(), buf, len, static_cast<off_t>(offset));
    if (n >= 0 && static_cast<size_t>(n) == len) return;
    COWDiskAskRetry(disk, errno, "read", true);
  }
}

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
  // No disk type of this system narrows its ranges; reads from one that
  // does are not built.
  if (parent->validRange != nullptr) DIAG_NOT_IMPLEMENTED(FILEID_COWDISK);
  return parent->read(parent, first, count, buf);
}

}  // namespace

bool COWDiskEntryInFile(const COWDiskState* st, uint32_t sector, uint32_t length) {
  const uint64_t end = uint64_t{sector} + length;
  const uint64_t dirEnd = uint64_t{st->rootDirOffset} + COWDiskRootDirSectors(st);
  const bool clearOfDir = end <= st->rootDirOffset || sector >= dirEnd;
  return sector >= COWDISK_HEADER_SECTORS && end <= st->nextFreeSector && clearOfDir;
}

bool COWDiskLoadGrainTable(DiskHandle* disk, uint32_t tableSector) {
  COWDiskState* st = COWDiskGetState(disk);
  if (tableSector != 0 && st->cachedTableSector == tableSector) return true;
  if (!COWDiskEntryInFile(st, tableSector, COWDISK_GT_SECTORS)) {
    Msg_Append("msg.cowdisk.badRootEntry",
               "Disk %s is damaged: its root directory places a grain table at sector %u, outside the file's "
               "tables.\n",
               disk->name.c_str(), tableSector);
    return false;
  }
  // The cache is marked empty while it is overwritten.
  st->cachedTableSector = 0;
  COWDiskPreadFully(disk, st->grainTable, sizeof st->grainTable, uint64_t{tableSector} * DISK_SECTOR_SIZE);
  for (uint32_t& entry : st->grainTable) entry = le32toh(entry);
  st->cachedTableSector = tableSector;
  return true;
}

bool COWDiskMapSector(DiskHandle* disk, uint32_t s, bool allocate, uint32_t* fileSector,
                      uint32_t* runLength) {
  COWDiskState* st = COWDiskGetState(disk);
  *fileSector = 0;
  *runLength = 0;
  if (s >= COWDiskSpan(st)) {
    Msg_Append("msg.cowdisk.beyondRootDir", "Sector %u of %s lies beyond the range of its root directory.\n",
               s, disk->name.c_str());
    return false;
  }
  if (allocate) return COWDiskMapAllocate(disk, s, fileSector, runLength);
  COWDiskExtent e;
  if (!COWDiskLookup(disk, s, &e)) return false;
  if (e.fileSector != 0) {
    *fileSector = e.fileSector;
    *runLength = e.length;
  }
  return true;
}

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

bool COWDiskAskRetry(DiskHandle* disk, int err, const char* operation, bool failed) {
  if (!failed) return false;
  const char* name = disk->name.c_str();
  int answer = Msg_Question(Msg_RetryAbortButtons, "msg.cowdisk.retryabort",
                            "Operation on file %s failed (%s: %s).  The host filesystem may be full.\n\nIf "
                            "this is the case, then you may be able to create some space on the host file "
                            "system by deleting some files.  Then press the retry button to continue.\n",
                            name, operation, Msg_ErrNumString(err));
  if (answer == 0) return true;
  Msg_Post(MSG_WARNING, "msg.cowdisk.corrupted", "File %s may be corrupted.\n", name);
  Panic("Exiting because of failed disk operation.\n");
}
