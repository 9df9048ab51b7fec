// Resizing a root disk. The root directory lies between the header and
// the first table and covers exactly the capacity, so a new capacity asks
// for a directory of another size: the file is rebuilt, as a copy of its
// own grains is placed by a new file (its tables before their grains, in
// ascending grain order, each at the next sector its placement unit
// allows), with its header sectors kept but for the capacity, the
// geometry, the directory's size and the next free sector. The grain that
// holds the smaller capacity's end has its sectors past that end zeroed,
// so that no old byte comes back in a grown disk.
#include <endian.h>
#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "disklib/cowdisk.h"
#include "disklib/cowdisk_layout.h"
#include "disklib/cowdisk_ops.h"
#include "disklib/cowdisk_state.h"
#include "disklib/cowdisk_validate.h"
#include "msg/msg.h"
#include "platform/syscall.h"

namespace {

using ull = unsigned long long;

struct DiskCloser {
  void operator()(DiskHandle* disk) const { disk->close(disk); }
};
using DiskPtr = std::unique_ptr<DiskHandle, DiskCloser>;

struct StoredGrain {
  uint32_t grain;
  uint32_t fileSector;  // in the old file
};

bool ReadAt(int fd, void* buf, size_t count, uint64_t offset) {
  return g_sys.pread(fd, buf, count, static_cast<off_t>(offset)) == static_cast<ssize_t>(count);
}

bool WriteAt(int fd, const void* buf, size_t count, uint64_t offset) {
  return g_sys.pwrite(fd, buf, count, static_cast<off_t>(offset)) == static_cast<ssize_t>(count);
}

bool AllZero(const uint8_t* p, size_t n) { return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0); }

// The grain's bytes from the old file, its sectors at and past disk sector
// `end` zeroed.
bool ReadGrain(int fd, const StoredGrain& g, uint32_t grainSize, uint64_t end, std::vector<uint8_t>* buf) {
  buf->resize(size_t{grainSize} * DISK_SECTOR_SIZE);
  if (!ReadAt(fd, buf->data(), buf->size(), uint64_t{g.fileSector} * DISK_SECTOR_SIZE)) return false;
  const uint64_t first = uint64_t{g.grain} * grainSize;
  if (first + grainSize > end) {
    const size_t keep = end > first ? static_cast<size_t>(end - first) * DISK_SECTOR_SIZE : 0;
    std::memset(buf->data() + keep, 0, buf->size() - keep);
  }
  return true;
}

uint64_t PlaceAt(uint64_t sector, uint64_t unit) { return (sector + unit - 1) & ~(unit - 1); }

// Writes the rebuilt file into `to`: the old header sectors as patched, the
// new root directory, then the tables and grains.
bool WriteResized(int from, int to, const std::vector<uint8_t>& head, uint32_t capacity, uint32_t oldCapacity,
                  uint32_t grainSize, uint32_t unit, const std::vector<StoredGrain>& grains) {
  const uint32_t entries = COWDiskRootEntriesFor(grainSize, capacity);
  const uint64_t dirSectors = COWDiskRootDirSectorsFor(entries);
  const uint64_t dirFirst = COWDISK_HEADER_SECTORS;
  uint64_t next = dirFirst + dirSectors;
  std::vector<uint32_t> dir(size_t{dirSectors} * DISK_SECTOR_SIZE / 4, 0);
  std::vector<uint8_t> header = head;
  COWDiskHeader h;
  std::memcpy(&h, header.data(), sizeof h);
  h.capacity = htole32(capacity);
  h.rootDirOffset = htole32(static_cast<uint32_t>(dirFirst));
  h.rootEntries = htole32(entries);
  h.nextFreeSector = htole32(static_cast<uint32_t>(next));
  const COWDiskGeometry geometry = COWDisk_GeometryOf(capacity);
  h.u.root.cylinders = htole32(geometry.cylinders);
  h.u.root.heads = htole32(geometry.heads);
  h.u.root.sectors = htole32(geometry.sectors);
  std::memcpy(header.data(), &h, sizeof h);
  // Where each table and grain goes, in the order a new file places them.
  const uint64_t end = std::min(capacity, oldCapacity);
  std::vector<uint32_t> table(COWDISK_GT_ENTRIES);
  std::vector<uint8_t> buf;
  for (size_t i = 0; i < grains.size();) {
    const uint32_t r = grains[i].grain / COWDISK_GT_ENTRIES;
    next = PlaceAt(next, unit);
    const uint64_t tableSector = next;
    next += COWDISK_GT_SECTORS;
    std::fill(table.begin(), table.end(), 0);
    for (; i < grains.size() && grains[i].grain / COWDISK_GT_ENTRIES == r; ++i) {
      next = PlaceAt(next, unit);
      if (next + grainSize > UINT32_MAX || Disk_CheckStop()) return false;
      if (!ReadGrain(from, grains[i], grainSize, end, &buf) ||
          !WriteAt(to, buf.data(), buf.size(), next * DISK_SECTOR_SIZE)) {
        return false;
      }
      table[grains[i].grain % COWDISK_GT_ENTRIES] = htole32(static_cast<uint32_t>(next));
      next += grainSize;
    }
    if (!WriteAt(to, table.data(), table.size() * 4, tableSector * DISK_SECTOR_SIZE)) return false;
    dir[r] = htole32(static_cast<uint32_t>(tableSector));
  }
  return WriteAt(to, header.data(), header.size(), 0) &&
         WriteAt(to, dir.data(), dir.size() * 4, dirFirst * DISK_SECTOR_SIZE) &&
         g_sys.ftruncate(to, static_cast<off_t>(next * DISK_SECTOR_SIZE)) == 0;
}

}  // namespace

bool COWDisk_Resize(const char* name, uint64_t capacity, bool shrink) {
  DiskPtr disk(Disk_Open(name, true, true));
  if (disk == nullptr) return false;
  if (!COWDiskIsCOW(disk.get()) || disk->parent != nullptr) {
    Msg_Append("msg.cowdisk.resizeChild",
               "Cannot resize %s: it is a child disk, whose capacity is its parent's; only a root disk is "
               "resized.\n",
               name);
    return false;
  }
  const uint32_t old = disk->capacity;
  if (capacity == 0 || capacity > COWDISK_MAX_SECTORS) {
    Msg_Append("msg.cowdisk.resizeLimit", "Cannot resize %s to %llu sectors: a disk holds from 1 to %u sectors.\n",
               name, ull(capacity), COWDISK_MAX_SECTORS);
    return false;
  }
  if (capacity == old) return true;
  if (capacity < old && !shrink) {
    Msg_Append("msg.cowdisk.resizeShrink",
               "Cannot resize %s to %llu sectors, fewer than its %u: shrinking drops data past the new end, and "
               "is done only when asked for (--shrink).\n",
               name, ull(capacity), old);
    return false;
  }
  COWDiskState* st = COWDiskGetState(disk.get());
  const int fd = st->fd.get();
  const uint32_t g = st->grainSize;
  std::vector<StoredGrain> grains;
  if (!COWDiskForEachGrain(disk.get(), [&](uint32_t grain, uint32_t fileSector) {
        if (uint64_t{grain} * g < old) grains.push_back({grain, fileSector});
        return true;
      })) {
    return false;
  }
  // Shrinking: nothing but zeros past the new end.
  std::vector<uint8_t> buf;
  for (const StoredGrain& s : grains) {
    const uint64_t first = uint64_t{s.grain} * g;
    if (first + g <= capacity) continue;
    if (!ReadGrain(fd, s, g, old, &buf)) {
      Msg_Append("msg.cowdisk.readFailed", "Failed to read disk %s: %s\n", name, Msg_ErrString());
      return false;
    }
    const size_t from = first < capacity ? static_cast<size_t>(capacity - first) * DISK_SECTOR_SIZE : 0;
    if (!AllZero(buf.data() + from, buf.size() - from)) {
      const size_t at = static_cast<size_t>(std::find_if(buf.begin() + static_cast<long>(from), buf.end(),
                                                         [](uint8_t b) { return b != 0; }) -
                                            buf.begin());
      Msg_Append("msg.cowdisk.resizeStored",
                 "Cannot shrink %s to %llu bytes: it stores data past that end (at byte %llu).\n", name,
                 ull(capacity * DISK_SECTOR_SIZE), ull(first * DISK_SECTOR_SIZE + at));
      return false;
    }
  }
  // Grains past the new end hold zeros only: they are left out.
  grains.erase(std::remove_if(grains.begin(), grains.end(),
                              [&](const StoredGrain& s) { return uint64_t{s.grain} * g >= capacity; }),
               grains.end());
  std::vector<uint8_t> head(size_t{COWDISK_HEADER_SECTORS} * DISK_SECTOR_SIZE);
  if (!ReadAt(fd, head.data(), head.size(), 0)) {
    Msg_Append("msg.cowdisk.readFailed", "Failed to read disk %s: %s\n", name, Msg_ErrString());
    return false;
  }
  const uint32_t unit = st->placeAlign;
  return COWDiskReplaceFile(name, [&](int to, const std::string&) {
    if (WriteResized(fd, to, head, static_cast<uint32_t>(capacity), old, g, unit, grains)) return true;
    if (!Msg_HasPending()) Msg_Append("msg.cowdisk.resizeFailed", "Failed to resize %s: %s\n", name, Msg_ErrString());
    return false;
  });
}
