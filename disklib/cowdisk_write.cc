// The write path of COW disks: copy-on-write at grain granularity, the zero
// skip of root disks, space taken at the end of the file, and the new
// generation of the first write after a writable open.
//
// A request is served one root entry's range at a time, in four steps: look
// up every grain the range touches (a damaged table refuses the range before
// anything of it is written); take the space for the new grains, and for a
// new grain table, in one step at the end of the file; write the data, a
// whole new grain together with its old contents, grains that lie next to
// each other in the file with one write; then write the grain table once and,
// for a new table, the root directory once. Tables and grains land where
// taking them one grain at a time in sector order would put them.
//
// Why a crash at any point leaves every sector with its old or its new
// contents: the file only grows, and nothing reads space that no table
// points at. A new grain is written whole before the grain table that points
// at it, and a new table before the root-directory entry that points at it,
// so an entry is either still 0 (the sector reads as before: the parent's
// contents or zeros) or points at a complete grain. A table entry only ever
// changes from 0 to a grain, and every entry lies inside one sector, so a
// table write cut short at a sector leaves each entry old or new. Sectors of
// grains already stored are overwritten in place, each on its own.
#include <endian.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "disklib/cowdisk.h"
#include "disklib/cowdisk_state.h"
#include "msg/msg.h"
#include "platform/diag.h"
#include "platform/syscall.h"

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#else
#include <chrono>
#endif

namespace {

constexpr off_t kGenerationOffset = offsetof(COWDiskHeader, generation);
static_assert(kGenerationOffset == 1060);

// Root-directory entries converted and written per call; the directories of
// the files this system makes (at most 256 entries) go out in one write.
constexpr size_t kRootDirChunk = 1024;

off_t FileOffset(uint32_t sector) { return static_cast<off_t>(uint64_t{sector} * DISK_SECTOR_SIZE); }

// Writes all `len` bytes at `offset`. A failed or short write asks to retry
// and then writes the whole buffer again; Abort ends the process.
void COWDiskPwriteFully(DiskHandle* disk, const void* buf, size_t len, off_t offset) {
  COWDiskState* st = COWDiskGetState(disk);
  for (;;) {
    errno = 0;
    ssize_t n = g_sys.pwrite(st->fd.get(), buf, len, offset);
    if (n >= 0 && static_cast<size_t>(n) == len) return;
    COWDiskAskRetry(disk, errno, "write", true);
  }
}

// Writes the cached grain table whole at its sector.
void COWDiskWriteGrainTable(DiskHandle* disk) {
  COWDiskState* st = COWDiskGetState(disk);
  uint32_t le[COWDISK_GT_ENTRIES];
  std::transform(std::begin(st->grainTable), std::end(st->grainTable), le, [](uint32_t v) { return htole32(v); });
  COWDiskPwriteFully(disk, le, sizeof le, FileOffset(st->cachedTableSector));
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

// One grain's share of a request inside one root entry's range.
struct GrainPart {
  uint32_t sector;       // first disk sector of the share
  uint32_t count;        // sectors of the share, all inside one grain
  const uint8_t* data;   // their new contents
  uint32_t grainSector;  // file sector of the grain; 0: not stored, left alone
  bool newGrain;         // the grain is stored by this request
};

// What a request does inside the range of root entry `rootEntry`.
struct RangePlan {
  uint32_t rootEntry;
  uint32_t parts;
  uint32_t newGrains;
  uint32_t tableSector;  // after COWDiskTakeSpace: the range's grain table
  bool newTable;
  GrainPart part[COWDISK_GT_ENTRIES];
};

bool COWDiskAllZero(const uint8_t* data, uint32_t sectors) {
  for (uint32_t i = 0; i < sectors; ++i) {
    if (!COWDiskIsZeroSector(data + size_t{i} * DISK_SECTOR_SIZE)) return false;
  }
  return true;
}

// Looks up the grains of [first, end), which lies in one root entry's range.
// On a root disk, a share of zeros in a grain not stored is left out: the
// disk shows zeros there already.
bool COWDiskPlanRange(DiskHandle* disk, uint32_t first, uint32_t end, const uint8_t* data, RangePlan* plan) {
  COWDiskState* st = COWDiskGetState(disk);
  const uint32_t g = st->grainSize;
  const bool skipZeros = st->flags & COWDISK_FLAG_ROOT;
  plan->rootEntry = (first / COWDISK_GT_ENTRIES) / g;
  plan->parts = 0;
  plan->newGrains = 0;
  for (uint32_t cur = first; cur < end;) {
    uint32_t fileSector = 0;
    uint32_t run = 0;
    if (!COWDiskMapSector(disk, cur, false, &fileSector, &run)) return false;
    const uint32_t inGrain = cur & (g - 1);
    GrainPart& p = plan->part[plan->parts++];
    p = {cur, std::min(g - inGrain, end - cur), data + size_t{cur - first} * DISK_SECTOR_SIZE, 0, false};
    if (fileSector != 0) {
      p.grainSector = fileSector - inGrain;
    } else if (!(skipZeros && COWDiskAllZero(p.data, p.count))) {
      p.newGrain = true;
      ++plan->newGrains;
    }
    cur += p.count;
  }
  return true;
}

// Takes the space of the plan's new grains, preceded by a grain table when
// the range has none yet, and places each new grain in it in sector order.
bool COWDiskTakeSpace(DiskHandle* disk, RangePlan* plan) {
  COWDiskState* st = COWDiskGetState(disk);
  plan->tableSector = st->rootDir[plan->rootEntry];
  plan->newTable = plan->tableSector == 0;
  if (plan->newGrains == 0) return true;
  const uint64_t need = uint64_t{plan->newGrains} * st->grainSize + (plan->newTable ? COWDISK_GT_SECTORS : 0);
  if (st->nextFreeSector + need > UINT32_MAX) {
    Msg_Append("msg.cowdisk.fileFull", "Cannot write to %s: the file cannot grow by %u more sectors.\n",
               disk->name.c_str(), static_cast<uint32_t>(need));
    return false;
  }
  uint32_t next = st->nextFreeSector;
  if (plan->newTable) {
    plan->tableSector = next;
    next += COWDISK_GT_SECTORS;
  }
  for (uint32_t i = 0; i < plan->parts; ++i) {
    if (!plan->part[i].newGrain) continue;
    plan->part[i].grainSector = next;
    next += st->grainSize;
  }
  // Every new grain is written whole and the space ends with one, so the
  // grain writes leave the file exactly nextFreeSector * 512 bytes long, as
  // COWDiskAllocSectors would; a write of the last byte first would only
  // cost a call. Until then the space past the file's end reads as zeros.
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
// the range's grain table and writes the table; then, for a new table, the
// root directory.
void COWDiskLinkNewGrains(DiskHandle* disk, const RangePlan& plan) {
  COWDiskState* st = COWDiskGetState(disk);
  if (plan.newGrains == 0) return;
  if (plan.newTable) {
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
  COWDiskWriteGrainTable(disk);
  if (plan.newTable) {
    st->rootDir[plan.rootEntry] = plan.tableSector;
    DIAG_ASSERT(FILEID_COWDISK, st->rootDir[plan.rootEntry] != 0);
    COWDiskWriteRootDir(disk);
  }
}

bool COWDiskStoreRange(DiskHandle* disk, RangePlan* plan) {
  if (!COWDiskTakeSpace(disk, plan) || !COWDiskWriteParts(disk, *plan)) return false;
  COWDiskLinkNewGrains(disk, *plan);
  return true;
}

}  // namespace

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

int COWDiskWrite(DiskHandle* disk, uint32_t first, uint32_t count, const void* buf) {
  DIAG_ASSERT(FILEID_COWDISK, disk != nullptr && disk->state != nullptr);
  COWDiskState* st = COWDiskGetState(disk);
  DIAG_ASSERT(FILEID_COWDISK, disk->parent != nullptr || (st->flags & COWDISK_FLAG_ROOT));
  // A refused request changes nothing, not even the generation.
  if (uint64_t{first} + count > disk->capacity) {
    Msg_Append("msg.cowdisk.writeBeyondEnd", "Cannot write %u sectors at sector %u of %s: the disk has %u sectors.\n",
               count, first, disk->name.c_str(), disk->capacity);
    return -1;
  }
  if (st->generationUpdatePending) COWDiskUpdateGeneration(disk);

  const uint8_t* const base = static_cast<const uint8_t*>(buf);
  const uint64_t rangeSectors = uint64_t{COWDISK_GT_ENTRIES} * st->grainSize;
  const uint32_t end = first + count;  // no wrap: within the capacity
  RangePlan plan;
  for (uint32_t cur = first; cur < end;) {
    const uint32_t rangeEnd = static_cast<uint32_t>(std::min<uint64_t>(end, (cur / rangeSectors + 1) * rangeSectors));
    const uint8_t* data = base + size_t{cur - first} * DISK_SECTOR_SIZE;
    if (!COWDiskPlanRange(disk, cur, rangeEnd, data, &plan) || !COWDiskStoreRange(disk, &plan)) return -1;
    cur = rangeEnd;
  }
  return 0;
}

void COWDiskAllocSectors(DiskHandle* disk, uint32_t n) {
  COWDiskState* st = COWDiskGetState(disk);
  if (n == 0) return;
  DIAG_ASSERT(FILEID_COWDISK, uint64_t{st->nextFreeSector} + n <= UINT32_MAX);
  // One zero byte at the last byte of the new space leaves the file exactly
  // as long, and reading exactly as, one zero byte at the end of each sector.
  st->nextFreeSector += n;
  static const uint8_t kZero = 0;
  COWDiskPwriteFully(disk, &kZero, 1, FileOffset(st->nextFreeSector) - 1);
}

void COWDiskUpdateGeneration(DiskHandle* disk) {
  COWDiskState* st = COWDiskGetState(disk);
  // A value equal to the old one would let children made before still open.
  uint32_t fresh = COWDiskNewGeneration();
  while (fresh == disk->generation) fresh = COWDiskNewGeneration();
  uint32_t le = 0;
  if (g_sys.pread(st->fd.get(), &le, sizeof le, kGenerationOffset) != static_cast<ssize_t>(sizeof le)) {
    Warning("Failure to update generation \n");
  } else {
    const uint32_t onDisk = le32toh(le);
    if (onDisk != disk->generation) {
      Warning("Generation mismatch %d!=%d\n", static_cast<int>(onDisk), static_cast<int>(disk->generation));
    }
    le = htole32(fresh);
    if (g_sys.pwrite(st->fd.get(), &le, sizeof le, kGenerationOffset) == static_cast<ssize_t>(sizeof le)) {
      disk->generation = fresh;
    } else {
      Warning("Failure to update generation \n");
    }
  }
  st->generationUpdatePending = false;
}

uint32_t COWDiskNewGeneration() {
#if defined(__x86_64__) || defined(__i386__)
  const uint64_t ticks = __rdtsc();
#else
  const uint64_t ticks = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
  return static_cast<uint32_t>(ticks >> 32) ^ static_cast<uint32_t>(ticks);
}

bool COWDiskIsZeroSector(const void* sector) {
  const uint8_t* p = static_cast<const uint8_t*>(sector);
  uint64_t acc = 0;
  for (size_t i = 0; i < DISK_SECTOR_SIZE; i += sizeof acc) {
    uint64_t w;
    std::memcpy(&w, p + i, sizeof w);
    acc |= w;
  }
  return acc == 0;
}
