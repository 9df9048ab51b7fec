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
// for a new table, the root directory once (held until the next flush when
// the user flushes). Tables and grains land where taking them one grain at a
// time in sector order would put them. The first step is this file's; the
// other three are COWDiskStoreRange's, in disklib/cowdisk_grain.cc, which
// also explains why a killed process leaves every sector old or new and why
// a power loss leaves what was flushed.
//
// The new generation of the first write is synced before any data is
// written: a change of data that reached stable storage without it would
// let children made from the old contents open over the new ones.
#include <endian.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "disklib/cowdisk.h"
#include "disklib/cowdisk_grain.h"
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

}  // namespace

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
  // Told since that no flush will come: what is held goes out now.
  if (disk->neverFlushed && COWDiskHoldsEntries(st)) COWDiskWriteHeld(disk, false);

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
      // Stable before any data it guards: children made from the old
      // contents must never open over changed ones, even after a power loss.
      if (g_sys.fdatasync(st->fd.get()) != 0) {
        st->syncFailed = true;
        Warning("Failure to update generation \n");
      }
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
