// Where the grains of a COW disk live: the lookup of a sector through the
// root directory and the one cached grain table, the storing of new grains
// and tables at the end of the file, and the retry-or-abort question asked
// after every failed file operation. The read and the write paths both
// build on it.
//
// Every entry taken from the root directory or a grain table is checked
// against the file's layout before it is used, so a damaged or hostile file
// makes a request fail with a message instead of reading or writing through
// a stray entry.
//
// Why a process killed at any point leaves every sector with its old or its
// new contents: the file only grows, and nothing reads space that no table
// points at. A new grain is written whole before the grain table that points
// at it, and a new table before the root-directory entry that points at it,
// so an entry is either still 0 (the sector reads as before: the parent's
// contents or zeros) or points at a complete grain. A table entry only ever
// changes from 0 to a grain, and every entry lies inside one sector, so a
// table write cut short at a sector leaves each entry old or new. Sectors of
// grains already stored are overwritten in place, each on its own.
//
// Against a power loss the order of the writes is not enough: the kernel
// writes the file's pages back in any order, so an entry could reach stable
// storage before the grain it names, which would then read as zeros (the
// parent's sectors copied into it lost) or lie past the file's stable end.
// So the entries of new grains are held in the cache until the grains are
// synced (COWDiskWriteHeld): at a flush the file's data is synced, the held
// tables and the root directory written, and the file synced again. Held
// entries point only at space that no stable entry names, so whichever of
// them survive a power loss name grains that are whole, and a new table
// lies in space that reads as zeros until it is written. The tables and
// grains land where they would without the holding, and hold the same
// bytes once written.
#include "disklib/cowdisk_grain.h"

#include <endian.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "disklib/cowdisk_align.h"
#include "disklib/disk_failure.h"
#include "msg/msg.h"
#include "platform/diag.h"
#include "platform/syscall.h"

namespace {

// Held sectors of new grains after which their writeback is started.
constexpr uint32_t kHeldKick = COWDISK_MAX_HELD_SECTORS / 4;

// Root-directory entries converted and written per call; the directories of
// the files this system makes (at most 256 entries) go out in one write.
constexpr size_t kRootDirChunk = 1024;

off_t FileOffset(uint32_t sector) { return static_cast<off_t>(uint64_t{sector} * DISK_SECTOR_SIZE); }

}  // namespace

namespace {

// Writes a grain table whole at `sector`.
void COWDiskWriteTable(DiskHandle* disk, const uint32_t* entries, uint32_t sector) {
  uint32_t le[COWDISK_GT_ENTRIES];
  std::transform(entries, entries + COWDISK_GT_ENTRIES, le, [](uint32_t v) { return htole32(v); });
  COWDiskPwriteFully(disk, le, sizeof le, FileOffset(sector));
}

}  // namespace

// Writes the cached grain table whole at its sector.
void COWDiskWriteGrainTable(DiskHandle* disk) {
  COWDiskState* st = COWDiskGetState(disk);
  COWDiskWriteTable(disk, st->grainTable, st->cachedTableSector);
}

// Writes the whole root directory (rootEntries * 4 bytes) at its sector.
void COWDiskWriteRootDir(DiskHandle* disk) {
  COWDiskState* st = COWDiskGetState(disk);
  uint32_t le[kRootDirChunk];
  for (size_t done = 0; done < st->rootDir.size(); done += kRootDirChunk) {
    size_t n = std::min(kRootDirChunk, st->rootDir.size() - done);
    std::transform(st->rootDir.begin() + done, st->rootDir.begin() + done + n, le,
                   [](uint32_t v) { return htole32(v); });
    COWDiskPwriteFully(disk, le, n * sizeof(uint32_t),
                       FileOffset(st->rootDirOffset) + static_cast<off_t>(done * sizeof(uint32_t)));
  }
}

namespace {

void COWDiskKeepCurrentTable(DiskHandle* disk);

// Fills `grain` (G sectors from disk sector `grainStart`) with what the disk
// shows there before the grain is first stored: the parent's sectors for a
// child, zeros for a root disk. The last grain may reach past the capacity;
// that part is zeros. False (reason pending) when the parent's read fails.
bool COWDiskReadOldGrain(DiskHandle* disk, uint32_t grainStart, uint8_t* grain) {
  COWDiskState* st = COWDiskGetState(disk);
  const size_t bytes = size_t{st->grainSize} * DISK_SECTOR_SIZE;
  if (st->flags & COWDISK_FLAG_ROOT) {
    std::memset(grain, 0, bytes);
    return true;
  }
  DiskHandle* parent = disk->parent;
  DIAG_ASSERT(FILEID_COWDISK, parent != nullptr && parent->read != nullptr);
  const uint32_t inDisk = grainStart < disk->capacity ? std::min(st->grainSize, disk->capacity - grainStart) : 0;
  std::memset(grain + size_t{inDisk} * DISK_SECTOR_SIZE, 0, bytes - size_t{inDisk} * DISK_SECTOR_SIZE);
  return inDisk == 0 || parent->read(parent, grainStart, inDisk, grain) == 0;
}

// Takes the space of the plan's new grains, preceded by a grain table when
// the range has none yet, and places each new grain in it in sector order.
bool COWDiskTakeSpace(DiskHandle* disk, RangePlan* plan) {
  COWDiskState* st = COWDiskGetState(disk);
  plan->tableSector = st->rootDir[plan->rootEntry];
  plan->newTable = plan->tableSector == 0;
  if (plan->newGrains == 0) return true;
  // Each piece starts at the next place the file's placement allows
  // (cowdisk_align.h); the sectors it skips stay holes.
  uint64_t end = st->nextFreeSector;
  if (plan->newTable) end = COWDiskPlaceAt(st, end) + COWDISK_GT_SECTORS;
  for (uint32_t i = 0; i < plan->newGrains; ++i) end = COWDiskPlaceAt(st, end) + st->grainSize;
  const uint64_t need = end - st->nextFreeSector;
  if (end > UINT32_MAX) {
    Msg_Append("msg.cowdisk.fileFull", "Cannot write to %s: the file cannot grow by %u more sectors.\n",
               disk->name.c_str(), static_cast<uint32_t>(need));
    return false;
  }
  // Every new table and grain is noted as this handle's own, so that its
  // entry is known sound and no other entry can claim the space.
  try {
    st->ownSpace.reserve(st->ownSpace.size() + plan->newGrains + 1);
  } catch (const std::bad_alloc&) {
    Msg_Append("msg.disk.outOfMemory", "Out of memory.\n");
    return false;
  }
  uint32_t next = st->nextFreeSector;
  if (plan->newTable) {
    next = static_cast<uint32_t>(COWDiskPlaceAt(st, next));
    plan->tableSector = next;
    st->ownSpace.push_back({next, plan->rootEntry, true});
    next += COWDISK_GT_SECTORS;
  }
  for (uint32_t i = 0; i < plan->parts; ++i) {
    if (!plan->part[i].newGrain) continue;
    next = static_cast<uint32_t>(COWDiskPlaceAt(st, next));
    plan->part[i].grainSector = next;
    st->ownSpace.push_back({next, plan->part[i].sector / st->grainSize, false});
    next += st->grainSize;
  }
  // Every new grain is written whole and the space ends with one, so the
  // grain writes leave the file exactly nextFreeSector * 512 bytes long; a
  // write of its last byte first would only cost a call. Until then the
  // space past the file's end reads as zeros.
  st->nextFreeSector = next;
  return true;
}

// Writes the new contents of the plan's shares into their grains. A share
// that fills a new grain is written as it is; one that fills only part of a
// new grain is merged with the grain's old contents first. Shares that follow
// each other both in the request and in the file go out in one write.
bool COWDiskWriteParts(DiskHandle* disk, const RangePlan& plan) {
  COWDiskState* st = COWDiskGetState(disk);
  const uint32_t g = st->grainSize;
  const uint8_t* runData = nullptr;
  uint32_t runSector = 0;
  uint32_t runCount = 0;
  auto flush = [&] {
    if (runCount != 0) COWDiskPwriteFully(disk, runData, size_t{runCount} * DISK_SECTOR_SIZE, FileOffset(runSector));
    runCount = 0;
  };
  for (uint32_t i = 0; i < plan.parts; ++i) {
    const GrainPart& p = plan.part[i];
    if (p.grainSector == 0) continue;
    const uint32_t inGrain = p.sector & (g - 1);
    if (p.newGrain && p.count < g) {
      flush();
      uint8_t* grain = st->grainBuffer.data();
      if (!COWDiskReadOldGrain(disk, p.sector - inGrain, grain)) return false;
      if (p.count != 0)
        std::memcpy(grain + size_t{inGrain} * DISK_SECTOR_SIZE, p.data, size_t{p.count} * DISK_SECTOR_SIZE);
      COWDiskPwriteFully(disk, grain, st->grainBuffer.size(), FileOffset(p.grainSector));
      continue;
    }
    const uint32_t at = p.grainSector + inGrain;
    const bool follows = runCount != 0 && uint64_t{runSector} + runCount == at &&
                         runData + size_t{runCount} * DISK_SECTOR_SIZE == p.data;
    if (!follows) {
      flush();
      runData = p.data;
      runSector = at;
    }
    runCount += p.count;
  }
  flush();
  return true;
}

// Enters the plan's new grains, whose contents are in the file by now, into
// the range's grain table, and for a new table the table into the root
// directory. A user that never flushes gets both written at once (the
// table, then the root directory); otherwise they are held until the next
// flush, or until the held grains reach the bound, which gets the grains
// synced and the entries written now.
void COWDiskLinkNewGrains(DiskHandle* disk, const RangePlan& plan) {
  COWDiskState* st = COWDiskGetState(disk);
  if (plan.newGrains == 0) return;
  if (plan.newTable) {
    // The current table may be held: it moves into a slot.
    COWDiskKeepCurrentTable(disk);
    std::memset(st->grainTable, 0, sizeof st->grainTable);
    st->cachedTableSector = plan.tableSector;
  }
  // The lookups of the plan left the range's table in the cache.
  DIAG_ASSERT(FILEID_COWDISK, st->cachedTableSector == plan.tableSector);
  for (uint32_t i = 0; i < plan.parts; ++i) {
    const GrainPart& p = plan.part[i];
    if (!p.newGrain) continue;
    uint32_t& entry = st->grainTable[(p.sector / st->grainSize) % COWDISK_GT_ENTRIES];
    DIAG_ASSERT(FILEID_COWDISK, entry == 0);
    entry = p.grainSector;
    DIAG_ASSERT(FILEID_COWDISK, entry != 0);
  }
  if (plan.newTable) {
    st->rootDir[plan.rootEntry] = plan.tableSector;
    DIAG_ASSERT(FILEID_COWDISK, st->rootDir[plan.rootEntry] != 0);
  }
  if (disk->neverFlushed) {
    COWDiskWriteGrainTable(disk);
    if (plan.newTable) COWDiskWriteRootDir(disk);
    return;
  }
  st->grainTableHeld = true;
  st->rootDirHeld = st->rootDirHeld || plan.newTable;
  const uint32_t before = st->heldSectors;
  st->heldSectors += plan.newGrains * st->grainSize;
  if (st->heldSectors >= COWDISK_MAX_HELD_SECTORS) {
    COWDiskWriteHeld(disk, false);
  } else if (st->heldSectors / kHeldKick != before / kHeldKick) {
    // The writeback of the grains begins now, without waiting for it, so
    // that the sync at the bound finds little left to write and the writes
    // go on meanwhile. A hint only: the sync finds any failure.
    (void)g_sys.sync_file_range(st->fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  }
}

uint32_t* COWDiskKeptEntries(COWDiskTableCache& cache, size_t slot) {
  return cache.entries.data() + slot * COWDISK_GT_ENTRIES;
}

// Makes the kept table at `tableSector` the current one, the current one
// taking its slot. False when it is not kept.
bool COWDiskTakeKeptTable(COWDiskState* st, uint32_t tableSector) {
  COWDiskTableCache& cache = st->tableCache;
  auto at = std::find(cache.sectors.begin(), cache.sectors.end(), tableSector);
  if (at == cache.sectors.end()) return false;
  const size_t slot = static_cast<size_t>(at - cache.sectors.begin());
  const bool held = cache.held[slot];
  std::swap_ranges(std::begin(st->grainTable), std::end(st->grainTable), COWDiskKeptEntries(cache, slot));
  cache.sectors[slot] = st->cachedTableSector;  // 0 leaves the slot empty
  cache.lastUse[slot] = ++cache.clock;
  // An empty current place held nothing.
  cache.held[slot] = st->cachedTableSector != 0 && st->grainTableHeld;
  st->grainTableHeld = held;
  st->cachedTableSector = tableSector;
  return true;
}

// Keeps a copy of the current table (if any) in an empty slot or in place
// of the least recently used one. A held table about to give way gets every
// held entry written first.
void COWDiskKeepCurrentTable(DiskHandle* disk) {
  COWDiskState* st = COWDiskGetState(disk);
  if (st->cachedTableSector == 0) return;
  COWDiskTableCache& cache = st->tableCache;
  if (cache.sectors.empty()) {
    cache.sectors.assign(COWDiskTableCache::kSlots, 0);
    cache.lastUse.assign(COWDiskTableCache::kSlots, 0);
    cache.held.assign(COWDiskTableCache::kSlots, 0);
    cache.entries.assign(COWDiskTableCache::kSlots * COWDISK_GT_ENTRIES, 0);
  }
  // Empty slots have lastUse 0, so they go first.
  const size_t slot = static_cast<size_t>(std::min_element(cache.lastUse.begin(), cache.lastUse.end()) -
                                          cache.lastUse.begin());
  if (cache.sectors[slot] != 0 && cache.held[slot]) COWDiskWriteHeld(disk, false);
  std::copy(std::begin(st->grainTable), std::end(st->grainTable), COWDiskKeptEntries(cache, slot));
  cache.sectors[slot] = st->cachedTableSector;
  cache.lastUse[slot] = ++cache.clock;
  cache.held[slot] = st->grainTableHeld;
  st->grainTableHeld = false;
}

}  // namespace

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
  if (!COWDiskLoadGrainTable(disk, r)) return false;
  const uint32_t grain = st->grainTable[(s / g) % COWDISK_GT_ENTRIES];
  const uint32_t inGrain = s & (g - 1);
  if (grain == 0) {
    *out = {0, g - inGrain};
    return true;
  }
  if (!COWDiskGrainEntryValid(st, s / g, grain)) {
    Msg_Append("msg.cowdisk.badGrainEntry",
               "Disk %s is damaged: the grain of sector %u is said to lie at sector %u, outside the file's "
               "grains.\n",
               disk->name.c_str(), s, grain);
    return false;
  }
  *out = {grain + inGrain, g - inGrain};
  return true;
}

void COWDiskPreadFully(DiskHandle* disk, void* buf, size_t len, uint64_t offset) {
  COWDiskState* st = COWDiskGetState(disk);
  for (;;) {
    errno = 0;
    ssize_t n = g_sys.pread(st->fd.get(), buf, len, static_cast<off_t>(offset));
    if (n >= 0 && static_cast<size_t>(n) == len) return;
    COWDiskAskRetry(disk, errno, "read", true);
  }
}

namespace {

// The space this handle took at `sector`, or null.
const COWDiskOwnSpace* COWDiskOwnSpaceAt(const COWDiskState* st, uint32_t sector) {
  auto it = std::lower_bound(st->ownSpace.begin(), st->ownSpace.end(), sector,
                             [](const COWDiskOwnSpace& o, uint32_t at) { return o.sector < at; });
  return it != st->ownSpace.end() && it->sector == sector ? &*it : nullptr;
}

// The grain tables the file held at the open that share a sector with
// [sector, sector + length).
size_t COWDiskFileTablesMeeting(const COWDiskState* st, uint32_t sector, uint32_t length) {
  // A table at t covers [t, t + 4): it meets the range when
  // sector - 4 < t < sector + length.
  const uint64_t low = sector >= COWDISK_GT_SECTORS ? uint64_t{sector} - COWDISK_GT_SECTORS + 1 : 0;
  const uint64_t high = uint64_t{sector} + length;
  auto first = std::lower_bound(st->fileTables.begin(), st->fileTables.end(), low);
  auto last = std::lower_bound(first, st->fileTables.end(), high);
  return static_cast<size_t>(last - first);
}

// Space the file held at the open: past the header, clear of the root
// directory, wholly before the extent at the open.
bool COWDiskInOpenExtent(const COWDiskState* st, uint32_t sector, uint32_t length) {
  const COWDiskLayout atOpen{st->openExtent, st->rootDirOffset, uint64_t{st->rootDirOffset} + COWDiskRootDirSectors(st)};
  return COWDiskLayoutHolds(atOpen, sector, length);
}

}  // namespace

bool COWDiskTableEntryValid(const COWDiskState* st, uint32_t rootEntry, uint32_t sector) {
  if (sector >= st->openExtent) {
    const COWDiskOwnSpace* own = COWDiskOwnSpaceAt(st, sector);
    return own != nullptr && own->table && own->owner == rootEntry;
  }
  // The table itself is one of the file's tables; no other may meet it.
  return COWDiskInOpenExtent(st, sector, COWDISK_GT_SECTORS) &&
         COWDiskFileTablesMeeting(st, sector, COWDISK_GT_SECTORS) == 1;
}

bool COWDiskGrainEntryValid(const COWDiskState* st, uint32_t grain, uint32_t sector) {
  if (sector >= st->openExtent) {
    const COWDiskOwnSpace* own = COWDiskOwnSpaceAt(st, sector);
    return own != nullptr && !own->table && own->owner == grain;
  }
  return COWDiskInOpenExtent(st, sector, st->grainSize) && COWDiskFileTablesMeeting(st, sector, st->grainSize) == 0;
}

bool COWDiskNoteOpenLayout(DiskHandle* disk) {
  COWDiskState* st = COWDiskGetState(disk);
  st->openExtent = st->nextFreeSector;
  try {
    st->fileTables.clear();
    for (uint32_t t : st->rootDir) {
      if (t != 0 && t < st->openExtent) st->fileTables.push_back(t);
    }
  } catch (const std::bad_alloc&) {
    Msg_Append("msg.disk.outOfMemory", "Out of memory.\n");
    return false;
  }
  std::sort(st->fileTables.begin(), st->fileTables.end());
  return true;
}

bool COWDiskLoadGrainTable(DiskHandle* disk, uint32_t rootEntry) {
  COWDiskState* st = COWDiskGetState(disk);
  const uint32_t tableSector = st->rootDir[rootEntry];
  // Judged before the cache is looked at: a damaged entry may name the
  // table of another entry, which may be the one cached.
  if (!COWDiskTableEntryValid(st, rootEntry, tableSector)) {
    Msg_Append("msg.cowdisk.badRootEntry",
               "Disk %s is damaged: its root directory places a grain table at sector %u, outside the file's "
               "tables.\n",
               disk->name.c_str(), tableSector);
    return false;
  }
  if (st->cachedTableSector == tableSector || COWDiskTakeKeptTable(st, tableSector)) return true;
  COWDiskKeepCurrentTable(disk);
  // The cache is marked empty while it is overwritten.
  st->cachedTableSector = 0;
  COWDiskPreadFully(disk, st->grainTable, sizeof st->grainTable, uint64_t{tableSector} * DISK_SECTOR_SIZE);
  for (uint32_t& entry : st->grainTable) entry = le32toh(entry);
  st->cachedTableSector = tableSector;
  return true;
}

void COWDiskPwriteFully(DiskHandle* disk, const void* buf, size_t len, off_t offset) {
  COWDiskState* st = COWDiskGetState(disk);
  for (;;) {
    errno = 0;
    ssize_t n = g_sys.pwrite(st->fd.get(), buf, len, offset);
    if (n >= 0 && static_cast<size_t>(n) == len) return;
    COWDiskAskRetry(disk, errno, "write", true);
  }
}

bool COWDiskHoldsEntries(const COWDiskState* st) { return st->grainTableHeld || st->rootDirHeld || st->heldSectors != 0; }

namespace {

// fdatasync: the file's data and length on stable storage. Answers 0 or the
// error number; a failure is remembered.
int COWDiskSyncData(DiskHandle* disk) {
  COWDiskState* st = COWDiskGetState(disk);
  errno = 0;
  if (g_sys.fdatasync(st->fd.get()) == 0) return 0;
  st->syncFailed = true;
  return errno != 0 ? errno : EIO;
}

}  // namespace

int COWDiskWriteHeld(DiskHandle* disk, bool sync) {
  COWDiskState* st = COWDiskGetState(disk);
  if (!COWDiskHoldsEntries(st)) return sync ? COWDiskSyncData(disk) : 0;
  // The grains first: no entry may reach stable storage before its grain.
  int err = COWDiskSyncData(disk);
  COWDiskTableCache& cache = st->tableCache;
  for (size_t slot = 0; slot < cache.held.size(); ++slot) {
    if (cache.sectors[slot] != 0 && cache.held[slot]) {
      COWDiskWriteTable(disk, COWDiskKeptEntries(cache, slot), cache.sectors[slot]);
    }
    cache.held[slot] = 0;
  }
  if (st->cachedTableSector != 0 && st->grainTableHeld) COWDiskWriteGrainTable(disk);
  st->grainTableHeld = false;
  // After the tables, so that a killed process leaves no root entry naming
  // a table it did not write (one that reads as zeros would do no harm).
  if (st->rootDirHeld) COWDiskWriteRootDir(disk);
  st->rootDirHeld = false;
  st->heldSectors = 0;
  if (sync) {
    const int again = COWDiskSyncData(disk);
    if (err == 0) err = again;
  }
  return err;
}

bool COWDiskStoreRange(DiskHandle* disk, RangePlan* plan) {
  if (!COWDiskTakeSpace(disk, plan) || !COWDiskWriteParts(disk, *plan)) return false;
  COWDiskLinkNewGrains(disk, *plan);
  return true;
}

namespace {

// The allocate=true half of COWDiskMapSector: stores disk sector s, which
// lies within the root directory's span, first when it is not stored yet.
bool COWDiskMapAllocate(DiskHandle* disk, uint32_t s, uint32_t* fileSector, uint32_t* runLength) {
  COWDiskState* st = COWDiskGetState(disk);
  if (!COWDiskMapSector(disk, s, false, fileSector, runLength)) return false;
  if (*fileSector != 0) return true;
  // A share of no sectors: the grain is stored with its old contents only.
  RangePlan plan;
  plan.rootEntry = (s / COWDISK_GT_ENTRIES) / st->grainSize;
  plan.parts = 1;
  plan.newGrains = 1;
  plan.part[0] = {s, 0, nullptr, 0, true};
  if (!COWDiskStoreRange(disk, &plan)) return false;
  const uint32_t inGrain = s & (st->grainSize - 1);
  *fileSector = plan.part[0].grainSector + inGrain;
  *runLength = st->grainSize - inGrain;
  return true;
}

}  // namespace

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

bool COWDiskAskRetry(DiskHandle* disk, int err, const char* operation, bool failed) {
  return failed && DiskFailure_Retry(disk, err, operation);
}
