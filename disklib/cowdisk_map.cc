// The extents of a COW read (diskmap.h): the runs that COWDiskRead would
// copy, found with the same lookups in the same order. Stored sectors name
// this file, unstored ones fall through to the parent disk or, for a root,
// are zeros. And rewrites in place, whose data comes from a pipe: a write
// of sectors that are all stored in the file already does nothing but put
// the new bytes over the old ones, so splicing them there leaves the file
// as COWDiskWrite would.
#include <fcntl.h>

#include <algorithm>
#include <cstring>

#include "disklib/cowdisk.h"
#include "disklib/cowdisk_grain.h"
#include "disklib/disk_failure.h"
#include "disklib/cowdisk_state.h"
#include "disklib/diskmap.h"
#include "msg/msg.h"
#include "platform/diag.h"
#include "platform/syscall.h"

namespace {

void COWDiskAddExtent(std::vector<DiskExtent>* out, int fd, uint64_t offset, uint64_t length) {
  if (!out->empty()) {
    DiskExtent& last = out->back();
    const bool follows = fd == -1 ? last.fd == -1 : last.fd == fd && last.offset + last.length == offset;
    if (follows) {
      last.length += length;
      return;
    }
  }
  out->push_back({fd, offset, length});
}

// Appends the extents of (first, count): the mapRead slot.
bool COWDiskMapRun(DiskHandle* disk, uint32_t first, uint32_t count, std::vector<DiskExtent>* out) {
  if (uint64_t{first} + count > disk->capacity) return false;
  COWDiskState* st = COWDiskGetState(disk);
  const uint32_t end = first + count;
  uint32_t cur = first;
  while (cur < end) {
    // The run of unstored sectors, a grain or a table's range at a time.
    const uint32_t runStart = cur;
    COWDiskExtent stored{};
    while (cur < end) {
      if (!COWDiskLookup(disk, cur, &stored)) return false;
      if (stored.fileSector != 0) break;
      cur += std::min(stored.length, end - cur);
    }
    if (cur > runStart) {
      if (st->flags & COWDISK_FLAG_ROOT) {
        COWDiskAddExtent(out, -1, 0, uint64_t{cur - runStart} * DISK_SECTOR_SIZE);
      } else {
        DiskHandle* parent = disk->parent;
        if (parent == nullptr || parent->storedRuns == nullptr) return false;
        // The chain is as long as the open allowed; each step goes one down.
        if (!parent->storedRuns->mapRead(parent, runStart, cur - runStart, out)) return false;
      }
    }
    if (cur < end) {
      const uint32_t m = std::min(stored.length, end - cur);
      COWDiskAddExtent(out, st->fd.get(), uint64_t{stored.fileSector} * DISK_SECTOR_SIZE,
                       uint64_t{m} * DISK_SECTOR_SIZE);
      cur += m;
    }
  }
  return true;
}

// The mapRewrite slot.
bool COWDiskMapRewrite(DiskHandle* disk, uint32_t first, uint32_t count, std::vector<DiskExtent>* out) {
  COWDiskState* st = COWDiskGetState(disk);
  if (st->generationUpdatePending || uint64_t{first} + count > disk->capacity) return false;
  const uint32_t end = first + count;
  for (uint32_t cur = first; cur < end;) {
    COWDiskExtent stored{};
    if (!COWDiskLookup(disk, cur, &stored) || stored.fileSector == 0) return false;
    const uint32_t m = std::min(stored.length, end - cur);
    COWDiskAddExtent(out, st->fd.get(), uint64_t{stored.fileSector} * DISK_SECTOR_SIZE,
                     uint64_t{m} * DISK_SECTOR_SIZE);
    cur += m;
  }
  return true;
}

int COWDiskWriteFromPipeUnguarded(DiskHandle* disk, const std::vector<DiskExtent>& extents, const uint8_t* head,
                         size_t headLen, int pipeFd, uint8_t* scratch) {
  uint64_t total = 0;
  for (const DiskExtent& e : extents) total += e.length;
  // Every sector goes into the file with one call, as with any write: a
  // page written back, or the process stopped, between two calls would
  // leave a sector half old and half new. So the head is made to end at a
  // sector boundary with the rest of its last sector, read from the pipe.
  // (A splice into a file writes all that the pipe holds in one go.)
  if (headLen % DISK_SECTOR_SIZE != 0 && headLen < total) {
    const size_t whole = static_cast<size_t>(
        std::min<uint64_t>(total, (headLen / DISK_SECTOR_SIZE + 1) * DISK_SECTOR_SIZE));
    if (scratch != head) std::memmove(scratch, head, headLen);
    for (size_t got = headLen; got < whole;) {
      const ssize_t r = g_sys.read(pipeFd, scratch + got, whole - got);
      DIAG_ASSERT(FILEID_COWDISK, r > 0);
      got += static_cast<size_t>(r);
    }
    head = scratch;
    headLen = whole;
  }
  uint64_t done = 0;       // bytes of the write in the file
  bool fromPipe = true;    // false once the rest is in `scratch`
  for (const DiskExtent& e : extents) {
    uint64_t at = 0;
    if (done < headLen) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(headLen - done, e.length));
      COWDiskPwriteFully(disk, head + done, n, static_cast<off_t>(e.offset));
      at = n;
      done += n;
    }
    while (at < e.length && fromPipe) {
      off_t offset = static_cast<off_t>(e.offset + at);
      const ssize_t n = g_sys.splice(pipeFd, nullptr, e.fd, &offset, static_cast<size_t>(e.length - at), SPLICE_F_MOVE);
      if (n > 0) {
        at += static_cast<uint64_t>(n);
        done += static_cast<uint64_t>(n);
        continue;
      }
      // The pipe holds the rest of the write: it goes through memory.
      for (uint64_t got = done; got < total;) {
        const ssize_t r = g_sys.read(pipeFd, scratch + got, static_cast<size_t>(total - got));
        DIAG_ASSERT(FILEID_COWDISK, r > 0);
        got += static_cast<uint64_t>(r);
      }
      fromPipe = false;
    }
    if (at < e.length) {
      COWDiskPwriteFully(disk, scratch + done, static_cast<size_t>(e.length - at), static_cast<off_t>(e.offset + at));
      done += e.length - at;
    }
  }
  return 0;
}

// The writeFromPipe slot, guarded as the write slot is.
int COWDiskWriteFromPipe(DiskHandle* disk, const std::vector<DiskExtent>& extents, const uint8_t* head,
                         size_t headLen, int pipeFd, uint8_t* scratch) {
  return COWDiskGuardWrite(
      disk, [&] { return COWDiskWriteFromPipeUnguarded(disk, extents, head, headLen, pipeFd, scratch); });
}

}  // namespace

const DiskStoredRuns COWDiskRunSlots = {
    .mapRead = [](DiskHandle* disk, uint32_t first, uint32_t count, std::vector<DiskExtent>* out) {
      return DiskFailure_Guard([&] { return COWDiskMapRun(disk, first, count, out) ? 0 : -1; }) == 0;
    },
    .mapRewrite = [](DiskHandle* disk, uint32_t first, uint32_t count, std::vector<DiskExtent>* out) {
      return DiskFailure_Guard([&] { return COWDiskMapRewrite(disk, first, count, out) ? 0 : -1; }) == 0;
    },
    .writeFromPipe = COWDiskWriteFromPipe,
};

uint32_t Disk_FileDepth(const DiskHandle* disk, int fd) {
  uint32_t depth = 1;
  for (const DiskHandle* d = disk; d != nullptr && fd >= 0; d = d->parent, ++depth) {
    if (d->storedRuns == &COWDiskRunSlots && static_cast<const COWDiskState*>(d->state)->fd.get() == fd) return depth;
  }
  return 0;
}
