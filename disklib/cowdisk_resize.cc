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
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "disklib/cowdisk.h"
#include "disklib/cowdisk_align.h"
#include "disklib/cowdisk_layout.h"
#include "disklib/cowdisk_ops.h"
#include "disklib/cowdisk_state.h"
#include "disklib/cowdisk_validate.h"
#include "msg/msg.h"
#include "platform/syscall.h"
#include "platform/unique_fd.h"

namespace {

using ull = unsigned long long;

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
                  uint32_t grainSize, uint32_t unit, bool root, const std::vector<StoredGrain>& grains) {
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
  if (root) {
    // A child's geometry is its parent's: its header holds the parent's name.
    const COWDiskGeometry geometry = COWDisk_GeometryOf(capacity);
    h.u.root.cylinders = htole32(geometry.cylinders);
    h.u.root.heads = htole32(geometry.heads);
    h.u.root.sectors = htole32(geometry.sectors);
  }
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

// One file of the chain being resized, as its header and tables say.
struct ChainFile {
  std::string name;
  UniqueFd fd;
  std::vector<uint8_t> head;  // its header sectors
  COWDiskHeader header;       // host order
  uint32_t unit = 1;          // its placement unit
  std::vector<StoredGrain> grains;
};

// Reads the header sectors and every table of the file, its entries
// checked against the file's layout: a damaged file is refused, not
// rebuilt. False with the reason pending.
bool ReadChainFile(ChainFile* f) {
  const char* name = f->name.c_str();
  f->fd.reset(g_sys.open(name, O_RDONLY | O_NONBLOCK, 0));
  struct stat sb;
  if (!f->fd.valid() || g_sys.fstat(f->fd.get(), &sb) != 0) {
    Msg_Append("msg.disk.notFound", "Failed to open disk %s: %s\n", name, Msg_ErrString());
    return false;
  }
  f->head.assign(size_t{COWDISK_HEADER_SECTORS} * DISK_SECTOR_SIZE, 0);
  const ssize_t n = g_sys.pread(f->fd.get(), f->head.data(), f->head.size(), 0);
  std::memcpy(&f->header, f->head.data(), sizeof f->header);
  COWDiskHeaderToHost(&f->header);
  COWDiskLayout layout;
  if (n < static_cast<ssize_t>(sizeof f->header) || f->header.magic != COWDISK_MAGIC ||
      f->header.version != COWDISK_VERSION) {
    Msg_Append("msg.cowdisk.resizeNotCow", "Cannot resize %s: it is not a COW disk.\n", name);
    return false;
  }
  f->unit = COWDiskAlignUnitOf(f->head.data(), static_cast<size_t>(n));
  const uint64_t fileSectors = static_cast<uint64_t>(sb.st_size) / DISK_SECTOR_SIZE;
  const COWDiskHeader& h = f->header;
  bool sound = COWDiskValidateLayout(h, fileSectors, &layout) == COWDiskLayoutFault::None;
  std::vector<uint32_t> dir(h.rootEntries), table(COWDISK_GT_ENTRIES);
  sound = sound && ReadAt(f->fd.get(), dir.data(), dir.size() * 4, layout.dirFirst * DISK_SECTOR_SIZE);
  for (uint32_t r = 0; sound && r < h.rootEntries; ++r) {
    const uint32_t t = le32toh(dir[r]);
    if (t == 0) continue;
    sound = COWDiskLayoutHolds(layout, t, COWDISK_GT_SECTORS) &&
            ReadAt(f->fd.get(), table.data(), table.size() * 4, uint64_t{t} * DISK_SECTOR_SIZE);
    for (uint32_t i = 0; sound && i < COWDISK_GT_ENTRIES; ++i) {
      const uint32_t g = le32toh(table[i]);
      if (g == 0) continue;
      sound = COWDiskLayoutHolds(layout, g, h.grainSize);
      const uint32_t grain = r * COWDISK_GT_ENTRIES + i;
      if (uint64_t{grain} * h.grainSize < h.capacity) f->grains.push_back({grain, g});
    }
  }
  if (!sound) {
    Msg_Append("msg.cowdisk.resizeDamaged",
               "Cannot resize %s: its header or tables are damaged (pelnix-disk check %s says how).\n", name, name);
    return false;
  }
  return true;
}

// True when the grains of `f`, a file of the disk `disk`, hold nothing but
// zeros from disk sector `end` on; else false with the reason pending.
bool ZerosFrom(const char* disk, const ChainFile& f, uint64_t end) {
  const uint32_t g = f.header.grainSize;
  std::vector<uint8_t> buf;
  for (const StoredGrain& s : f.grains) {
    const uint64_t first = uint64_t{s.grain} * g;
    if (first + g <= end) continue;
    if (!ReadGrain(f.fd.get(), s, g, f.header.capacity, &buf)) {
      Msg_Append("msg.cowdisk.readFailed", "Failed to read disk %s: %s\n", f.name.c_str(), Msg_ErrString());
      return false;
    }
    const size_t from = first < end ? static_cast<size_t>(end - first) * DISK_SECTOR_SIZE : 0;
    const auto nonZero = std::find_if(buf.begin() + static_cast<long>(from), buf.end(), [](uint8_t b) { return b != 0; });
    if (nonZero != buf.end()) {
      Msg_Append("msg.cowdisk.resizeStored",
                 "Cannot shrink %s to %llu bytes: %s stores data past that end (at byte %llu).\n", disk,
                 ull(end * DISK_SECTOR_SIZE), f.name.c_str(),
                 ull(first * DISK_SECTOR_SIZE + static_cast<uint64_t>(nonZero - buf.begin())));
      return false;
    }
  }
  return true;
}

// The most files a chain may have here.
constexpr size_t kMostChainFiles = 4096;

}  // namespace

bool COWDisk_Resize(const char* name, uint64_t capacity, bool shrink) {
  // The chain as its headers name it, each file under its writer lock. A
  // chain is resized file by file, from its root up; a resize cut off
  // between two files leaves capacities that differ, which no open takes,
  // and running it again finishes it: a file of the new capacity already
  // is left as it is. So the chain is found by its headers, not an open.
  std::vector<ChainFile> chain;
  std::vector<std::pair<dev_t, ino_t>> seen;
  COWDiskFileLocks locks;  // the writer lock of every file of the chain
  for (std::string file = name;;) {
    struct stat sb;
    if (g_sys.stat(file.c_str(), &sb) == 0) {
      if (std::find(seen.begin(), seen.end(), std::make_pair(sb.st_dev, sb.st_ino)) != seen.end() ||
          seen.size() == kMostChainFiles) {
        Msg_Append("msg.cowdisk.parentLoop", "Failed to open cowdisk %s: Its parent chain leads back to itself.\n",
                   name);
        return false;
      }
      seen.emplace_back(sb.st_dev, sb.st_ino);
    }
    if (!locks.Take(file.c_str(), true)) return false;
    chain.emplace_back();
    chain.back().name = file;
    if (!ReadChainFile(&chain.back())) return false;
    const COWDiskHeader& h = chain.back().header;
    if (h.flags & COWDISK_FLAG_ROOT) break;
    if (std::memchr(h.u.parentFileName, '\0', sizeof h.u.parentFileName) == nullptr || h.u.parentFileName[0] == 0) {
      Msg_Append("msg.cowdisk.resizeDamaged",
                 "Cannot resize %s: its header or tables are damaged (pelnix-disk check %s says how).\n",
                 file.c_str(), file.c_str());
      return false;
    }
    file = h.u.parentFileName;
  }
  const uint32_t old = chain.front().header.capacity;
  if (capacity == 0 || capacity > COWDISK_MAX_SECTORS) {
    Msg_Append("msg.cowdisk.resizeLimit", "Cannot resize %s to %llu sectors: a disk holds from 1 to %u sectors.\n",
               name, ull(capacity), COWDISK_MAX_SECTORS);
    return false;
  }
  if (capacity < old && !shrink) {
    Msg_Append("msg.cowdisk.resizeShrink",
               "Cannot resize %s to %llu sectors, fewer than its %u: shrinking drops data past the new end, and "
               "is done only when asked for (--shrink).\n",
               name, ull(capacity), old);
    return false;
  }
  for (const ChainFile& f : chain) {
    if (!ZerosFrom(name, f, capacity)) return false;
  }
  for (auto f = chain.rbegin(); f != chain.rend(); ++f) {
    if (f->header.capacity == capacity) continue;
    const bool root = (f->header.flags & COWDISK_FLAG_ROOT) != 0;
    const char* file = f->name.c_str();
    const bool done = COWDiskReplaceFile(file, [&](int to, const std::string&) {
      if (WriteResized(f->fd.get(), to, f->head, static_cast<uint32_t>(capacity), f->header.capacity,
                       f->header.grainSize, f->unit, root, f->grains)) {
        return true;
      }
      if (!Msg_HasPending()) Msg_Append("msg.cowdisk.resizeFailed", "Failed to resize %s: %s\n", file, Msg_ErrString());
      return false;
    });
    if (!done) {
      if (f != chain.rbegin()) {
        Msg_Append("msg.cowdisk.resizeCutOff",
                   "The files of %s below %s have the new size already: run the resize again to finish it.\n", name,
                   file);
      }
      return false;
    }
  }
  return true;
}
