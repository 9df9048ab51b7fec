// Opening, closing and describing COW disks.
//
// The open checks every header number that later steps use as an offset, a
// size or a loop bound against the file itself before trusting it, so the
// read and write paths can rely on a sane layout: a power-of-two grain size,
// a root directory between the header and the end of the file, and a root
// directory that covers the capacity. A child opens its parent chain through
// the registry; a process-wide list of the files whose parents are being
// opened stops chains that loop or run too deep.
#include "disklib/cowdisk.h"

#include <endian.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "disklib/cowdisk_align.h"
#include "disklib/cowdisk_grain.h"
#include "disklib/disk_failure.h"
#include "disklib/cowdisk_state.h"
#include "disklib/cowdisk_validate.h"
#include "host/util.h"
#include "msg/msg.h"
#include "platform/diag.h"
#include "platform/syscall.h"
#include "platform/unique_fd.h"

namespace {

// Files in one chain, the top child included. Every level keeps a file and
// a grain buffer open; real chains are a handful of files deep.
constexpr size_t kMaxChainFiles = 32;

struct FileKey {
  dev_t dev;
  ino_t ino;
};

// The files whose parent chain is being opened right now, outermost child
// first. A file that turns up again while its own chain is being opened
// would open itself without end.
std::vector<FileKey> g_chainInProgress;

// Keeps a file in g_chainInProgress while its parent is being opened.
class ChainInProgress {
 public:
  explicit ChainInProgress(FileKey key) { g_chainInProgress.push_back(key); }
  ~ChainInProgress() { g_chainInProgress.pop_back(); }
  ChainInProgress(const ChainInProgress&) = delete;
  ChainInProgress& operator=(const ChainInProgress&) = delete;
};

bool COWDiskInChainInProgress(const FileKey& key) {
  return std::any_of(g_chainInProgress.begin(), g_chainInProgress.end(),
                     [&](const FileKey& k) { return k.dev == key.dev && k.ino == key.ino; });
}

// The state owns the file's descriptor, which its destructor closes through
// the system-call table.
using COWDiskStatePtr = std::unique_ptr<COWDiskState>;

// A handle being opened. Unless released, it is torn down on the way out:
// the parent closed when this open opened it, the state and handle freed.
class PendingOpen {
 public:
  PendingOpen(DiskHandle* disk, COWDiskStatePtr st) : disk_(disk) { disk_->state = st.release(); }
  ~PendingOpen() {
    if (disk_ == nullptr) return;
    if (ownsParent_ && disk_->parent != nullptr) disk_->parent->close(disk_->parent);
    delete COWDiskGetState(disk_);
    DiskHandleFree(disk_);
  }
  PendingOpen(const PendingOpen&) = delete;
  PendingOpen& operator=(const PendingOpen&) = delete;

  DiskHandle* disk() const { return disk_; }
  COWDiskState* st() const { return COWDiskGetState(disk_); }
  void SetParent(DiskHandle* parent, bool owned) {
    DIAG_ASSERT(FILEID_COWDISK, disk_->parent == nullptr);
    disk_->parent = parent;
    ownsParent_ = owned;
  }
  DiskHandle* Release() { return std::exchange(disk_, nullptr); }

 private:
  DiskHandle* disk_;
  bool ownsParent_ = false;
};


// True when a whole header with the COW magic arrived (host order then).
// The same read takes the placement mark past the header (*placeAlign; 1
// unmarked).
bool COWDiskReadHeader(int fd, COWDiskHeader* h, uint32_t* placeAlign) {
  uint8_t head[COWDISK_ALIGN_MARK_OFFSET + COWDISK_ALIGN_MARK_SIZE];
  ssize_t n = g_sys.pread(fd, head, sizeof head, 0);
  if (n < static_cast<ssize_t>(sizeof *h)) return false;
  std::memcpy(h, head, sizeof *h);
  COWDiskHeaderToHost(h);
  *placeAlign = COWDiskAlignUnitOf(head, static_cast<size_t>(n));
  return h->magic == COWDISK_MAGIC;
}

void COWDiskCopyText(char* dst, size_t dstSize, const char* src) {
  std::memcpy(dst, src, dstSize - 1);
  dst[dstSize - 1] = '\0';
}

// The file's size against the header; sets the next free sector. *key
// identifies the file for the chain checks.
bool COWDiskCheckSize(DiskHandle* disk, const COWDiskHeader& h, int fd, FileKey* key) {
  COWDiskState* st = COWDiskGetState(disk);
  const char* name = disk->name.c_str();
  struct stat sb;
  if (g_sys.fstat(fd, &sb) != 0) {
    Msg_Append("msg.cowdisk.statFailed", "Failed to stat %s: %s\n", name, Msg_ErrString());
    return false;
  }
  *key = {sb.st_dev, sb.st_ino};
  if (COWDiskInChainInProgress(*key)) {
    Msg_Append("msg.cowdisk.parentLoop",
               "Failed to open cowdisk %s: Its parent chain leads back to itself.\n", name);
    return false;
  }
  const uint64_t size = static_cast<uint64_t>(sb.st_size);
  const uint64_t headerBytes = uint64_t{h.nextFreeSector} * DISK_SECTOR_SIZE;
  if (size < headerBytes) {
    // Sizes that fit the text's old %d conversions keep them, so that a
    // configured text for it still applies; larger ones are printed whole.
    if (headerBytes <= INT_MAX && size <= INT_MAX) {
      Msg_Append("msg.cowdisk.sizeMismatch", "Size in header does not match file size (%d != %d)\n",
                 static_cast<int>(headerBytes), static_cast<int>(size));
    } else {
      Msg_Append("msg.cowdisk.sizeMismatch", "Size in header does not match file size (%lld != %lld)\n",
                 static_cast<long long>(headerBytes), static_cast<long long>(size));
    }
    return false;
  }
  if (size % DISK_SECTOR_SIZE != 0 && size % DISK_SECTOR_SIZE != 1) {
    if (size <= INT_MAX) {
      Msg_Post(MSG_WARNING, "msg.cowdisk.badFileLen", "Bad file size (%d) in %s.\n", static_cast<int>(size), name);
    } else {
      Msg_Post(MSG_WARNING, "msg.cowdisk.badFileLen", "Bad file size (%lld) in %s.\n", static_cast<long long>(size),
               name);
    }
  }
  st->nextFreeSector = static_cast<uint32_t>(
      std::min<uint64_t>(size / DISK_SECTOR_SIZE, std::numeric_limits<uint32_t>::max()));
  return true;
}

// The sizes the mapping relies on: a usable grain size, a root directory
// that covers the capacity and lies between the header and the file's end.
bool COWDiskCheckTables(DiskHandle* disk, const COWDiskHeader& h) {
  COWDiskState* st = COWDiskGetState(disk);
  const char* name = disk->name.c_str();
  COWDiskLayout layout;
  switch (COWDiskValidateLayout(h, st->nextFreeSector, &layout)) {
    case COWDiskLayoutFault::None:
      st->rootEntries = h.rootEntries;
      return true;
    case COWDiskLayoutFault::GrainSize:
      Msg_Append("msg.cowdisk.badGrainSize",
                 "Failed to open cowdisk %s: Grain size %u is not a power of two from 1 to %u sectors.\n", name,
                 st->grainSize, COWDISK_MAX_GRAIN_SIZE);
      return false;
    case COWDiskLayoutFault::RootEntries:
      Msg_Append("msg.cowdisk.rootEntriesMismatch", "Number root entries mismatch (%d != %d)\n",
                 static_cast<int>(COWDiskRootEntriesFor(h.grainSize, h.capacity)), static_cast<int>(h.rootEntries));
      return false;
    case COWDiskLayoutFault::RootDir:
      Msg_Append("msg.cowdisk.badRootDir",
                 "Failed to open cowdisk %s: The root directory (%u sectors at sector %u) does not lie between "
                 "the header and the end of the file (%u sectors).\n",
                 name, COWDiskRootDirSectorsFor(h.rootEntries), st->rootDirOffset, st->nextFreeSector);
      return false;
  }
  DIAG_NOTREACHED(FILEID_COWDISK);
}

bool COWDiskOutOfMemory() {
  Msg_Append("msg.disk.outOfMemory", "Out of memory.\n");
  return false;
}

// Loads the root directory (host order) and sizes the grain buffer.
bool COWDiskLoadRootDir(DiskHandle* disk) {
  COWDiskState* st = COWDiskGetState(disk);
  try {
    st->rootDir.resize(st->rootEntries);
  } catch (const std::bad_alloc&) {
    return COWDiskOutOfMemory();
  }
  const size_t bytes = size_t{st->rootEntries} * sizeof(uint32_t);
  const off_t offset = static_cast<off_t>(uint64_t{st->rootDirOffset} * DISK_SECTOR_SIZE);
  if (g_sys.pread(st->fd.get(), st->rootDir.data(), bytes, offset) != static_cast<ssize_t>(bytes)) {
    Msg_Append("msg.cowdisk.readFailed", "Failed to read disk %s: %s\n", disk->name.c_str(), Msg_ErrString());
    return false;
  }
  for (uint32_t& entry : st->rootDir) entry = le32toh(entry);
  try {
    st->grainBuffer.resize(size_t{st->grainSize} * DISK_SECTOR_SIZE);
  } catch (const std::bad_alloc&) {
    return COWDiskOutOfMemory();
  }
  return true;
}

bool COWDiskTakeRootGeometry(DiskHandle* disk, const COWDiskHeader& h) {
  disk->cylinders = h.u.root.cylinders;
  disk->heads = h.u.root.heads;
  disk->sectors = h.u.root.sectors;
  uint64_t product = 0;
  bool wrapped = __builtin_mul_overflow(uint64_t{disk->cylinders} * disk->heads, disk->sectors, &product);
  if (wrapped || product != disk->capacity) {
    Msg_Append("msg.cowdisk.geometryMismatch", "Number sectors does not match geometry (%u != %u/%u/%u)\n",
               disk->capacity, disk->cylinders, disk->heads, disk->sectors);
    return false;
  }
  return true;
}

// Opens the parent named in the header through the registry, read-only
// under a reader lock. The file stays in the chain list meanwhile, so a
// parent chain that comes back to it is refused when it gets here again.
DiskHandle* COWDiskOpenNamedParent(PendingOpen& pending, const char* parentName, FileKey key) {
  const char* name = pending.disk()->name.c_str();
  if (g_chainInProgress.size() + 1 >= kMaxChainFiles) {
    Msg_Append("msg.cowdisk.chainTooDeep",
               "Failed to open cowdisk %s: Its parent chain is longer than %d files.\n", name,
               static_cast<int>(kMaxChainFiles));
    return nullptr;
  }
  ChainInProgress inChain(key);
  DiskHandle* parent = Disk_Open(parentName, false, false);
  if (parent == nullptr) {
    Msg_Append("msg.cowdisk.parentFailure", "Failure opening parent disk %s of %s\n", parentName, name);
  }
  return parent;
}

bool COWDiskAttachParent(PendingOpen& pending, const COWDiskHeader& h, DiskHandle* given, FileKey key) {
  DiskHandle* disk = pending.disk();
  const char* name = disk->name.c_str();
  const char* parentName = h.u.parentFileName;
  if (std::memchr(parentName, '\0', sizeof h.u.parentFileName) == nullptr) {
    Msg_Append("msg.cowdisk.badParentName",
               "Failed to open cowdisk %s: The parent file name is not ended within its %d bytes.\n", name,
               static_cast<int>(sizeof h.u.parentFileName));
    return false;
  }
  if (given != nullptr) {
    pending.SetParent(given, false);
    if (given->name != parentName) {
      Msg_Append("msg.cowdisk.parentMismatch", "Child opened from different parent\n");
      return false;
    }
  } else {
    DiskHandle* parent = COWDiskOpenNamedParent(pending, parentName, key);
    if (parent == nullptr) return false;
    pending.SetParent(parent, true);
  }
  DiskHandle* parent = disk->parent;
  if (h.parentGeneration != parent->generation) {
    Msg_Append("msg.cowdisk.genfailure", "Disk version mismatch between '%s' and '%s' \n", parentName, name);
    return false;
  }
  if (parent->capacity != disk->capacity) {
    Msg_Append("msg.cowdisk.capacityMismatch",
               "Failed to open cowdisk %s: Its capacity (%u sectors) differs from that of its parent %s (%u "
               "sectors).\n",
               name, disk->capacity, parent->name.c_str(), parent->capacity);
    return false;
  }
  disk->cylinders = parent->cylinders;
  disk->heads = parent->heads;
  disk->sectors = parent->sectors;
  return true;
}

}  // namespace

void COWDisk_ResetForTest() { g_chainInProgress.clear(); }

void COWDiskHeaderToHost(COWDiskHeader* h) {
  h->magic = le32toh(h->magic);
  h->version = le32toh(h->version);
  h->flags = le32toh(h->flags);
  h->capacity = le32toh(h->capacity);
  h->grainSize = le32toh(h->grainSize);
  h->rootDirOffset = le32toh(h->rootDirOffset);
  h->rootEntries = le32toh(h->rootEntries);
  h->nextFreeSector = le32toh(h->nextFreeSector);
  h->parentGeneration = le32toh(h->parentGeneration);
  h->generation = le32toh(h->generation);
  // The parent name shares its bytes with the geometry: convert the
  // geometry only for a root disk.
  if (h->flags & COWDISK_FLAG_ROOT) {
    h->u.root.cylinders = le32toh(h->u.root.cylinders);
    h->u.root.heads = le32toh(h->u.root.heads);
    h->u.root.sectors = le32toh(h->u.root.sectors);
  }
}

DiskOpenResult COWDisk_Open(const char* name, bool writable) { return COWDiskOpen(name, writable, nullptr); }

DiskOpenResult COWDiskOpen(const char* name, bool writable, DiskHandle* parent) {
  // O_NONBLOCK: a FIFO named as a disk must not stall the open; on regular
  // files it changes nothing.
  UniqueFd fd(g_sys.open(name, (writable ? O_RDWR : O_RDONLY) | O_NONBLOCK, 0));
  if (!fd.valid()) {
    Msg_Append("msg.cowdisk.openFailed", "Failed to open cowdisk %s: %s\n", name, Msg_ErrString());
    return DiskOpenResult::Failure();
  }
  COWDiskHeader h;
  uint32_t placeAlign = 1;
  if (!COWDiskReadHeader(fd.get(), &h, &placeAlign)) {
    Msg_Append("msg.cowdisk.badMagic", "Failed to open cowdisk %s: Bad magic number.\n", name);
    return DiskOpenResult::NotThisType();
  }
  if (h.version != COWDISK_VERSION) {
    Msg_Append("msg.cowdisk.badVersion", "Failed to open cowdisk %s: Unsupported version (%d).\n", name,
               static_cast<int>(h.version));
    return DiskOpenResult::Failure();
  }
  COWDiskStatePtr stateOwner(new (std::nothrow) COWDiskState{});
  if (stateOwner == nullptr) {
    COWDiskOutOfMemory();
    return DiskOpenResult::Failure();
  }
  PendingOpen pending(DiskHandleAlloc(name), std::move(stateOwner));
  DiskHandle* disk = pending.disk();
  COWDiskState* st = pending.st();
  st->flags = h.flags;
  st->grainSize = h.grainSize;
  st->rootDirOffset = h.rootDirOffset;
  st->placeAlign = placeAlign;
  COWDiskCopyText(st->diskName, sizeof st->diskName, h.diskName);
  COWDiskCopyText(st->description, sizeof st->description, h.description);
  disk->capacity = h.capacity;

  FileKey key{};
  if (!COWDiskCheckSize(disk, h, fd.get(), &key) || !COWDiskCheckTables(disk, h)) {
    return DiskOpenResult::Failure();
  }
  st->fd = std::move(fd);
  if (!COWDiskLoadRootDir(disk) || !COWDiskNoteOpenLayout(disk)) return DiskOpenResult::Failure();
  if (st->flags & COWDISK_FLAG_ROOT) {
    DIAG_ASSERT(FILEID_COWDISK, parent == nullptr);
    if (!COWDiskTakeRootGeometry(disk, h)) return DiskOpenResult::Failure();
  } else if (!COWDiskAttachParent(pending, h, parent, key)) {
    return DiskOpenResult::Failure();
  }
  disk->generation = h.generation;
  disk->reservedFlag = 0;
  st->generationUpdatePending = writable;
  COWDiskSetSlots(disk, writable);
  return DiskOpenResult::Opened(pending.Release());
}

bool COWDisk_IsCOWFile(const char* name, COWDiskHeader* header) {
  UniqueFd fd(g_sys.open(name, O_RDONLY | O_NONBLOCK, 0));
  if (!fd.valid()) return false;
  ssize_t n = g_sys.pread(fd.get(), header, sizeof *header, 0);
  return n == static_cast<ssize_t>(sizeof *header) && le32toh(header->magic) == COWDISK_MAGIC &&
         le32toh(header->version) == COWDISK_VERSION;
}

namespace {

// What close and remove share: the lock released, the parent chain closed,
// the state and file let go. The handle itself is left to the caller.
void COWDiskRelease(DiskHandle* disk) {
  DIAG_ASSERT(FILEID_COWDISK, disk != nullptr && disk->state != nullptr);
  DiskUnlock(disk);
  COWDiskState* st = COWDiskGetState(disk);
  if (!(st->flags & COWDISK_FLAG_ROOT)) {
    DIAG_ASSERT(FILEID_COWDISK, disk->parent != nullptr && disk->parent->close != nullptr);
    disk->parent->close(disk->parent);
    disk->parent = nullptr;
  }
  COWDiskDropUnfinished(st);
  delete st;
  disk->state = nullptr;
}

char* COWDiskStrdup(const char* s) {
  char* copy = strdup(s);
  if (copy == nullptr) DIAG_NOT_IMPLEMENTED(FILEID_COWDISK);
  return copy;
}

}  // namespace

void COWDiskClose(DiskHandle* disk) {
  DIAG_ASSERT(FILEID_COWDISK, disk != nullptr && disk->state != nullptr);
  // Everything written goes to stable storage, held entries included.
  if (disk->write != nullptr) {
    const int err = COWDiskWriteHeld(disk, true);
    if (err != 0) {
      Msg_Post(MSG_WARNING, "msg.cowdisk.syncFailed", "Failed to write the changes to %s to stable storage: %s\n",
               disk->name.c_str(), Msg_ErrNumString(err));
    }
  }
  COWDiskRelease(disk);
  DiskHandleFree(disk);
}

bool COWDiskRemove(DiskHandle* disk) {
  // A new file not in its place yet has only its private file, which the
  // release drops; the name may still be another file's.
  if (!COWDiskGetState(disk)->placePath.empty()) {
    COWDiskRelease(disk);
    DiskHandleFree(disk);
    return true;
  }
  COWDiskRelease(disk);
  // A symbolic link goes together with the file it points to.
  bool removed = Util_RemoveFile(disk->name.c_str()) == 0;
  if (!removed) {
    Msg_Append("msg.cowdisk.unlinkFailed", "Failed to remove %s for the file system.\n", disk->name.c_str());
  }
  DiskHandleFree(disk);
  return removed;
}

void COWDiskGetInfo(DiskHandle* disk, DiskInfo* info) {
  DIAG_ASSERT(FILEID_COWDISK, disk != nullptr && disk->state != nullptr && info != nullptr);
  const COWDiskState* st = COWDiskGetState(disk);
  info->name = COWDiskStrdup(disk->name.c_str());
  info->capacity = disk->capacity;
  info->cylinders = disk->cylinders;
  info->heads = disk->heads;
  info->sectors = disk->sectors;
  info->generation = disk->generation;
  info->reservedFlag = 0;
  info->isRoot = disk->parent == nullptr;
  info->readOnly = g_sys.access(disk->name.c_str(), W_OK) != 0;
  info->type = DISK_TYPE_COW;
  DiskInfoCOW& cow = info->u.cow;
  cow.parentName = disk->parent != nullptr ? COWDiskStrdup(disk->parent->name.c_str()) : nullptr;
  // The open checked that the root directory ends at or before the next
  // free sector, so this cannot wrap.
  cow.allocatedSectors = st->nextFreeSector - st->rootDirOffset - COWDiskRootDirSectors(st);
  cow.usedSectors = cow.allocatedSectors;
  cow.diskName = COWDiskStrdup(st->diskName);
  cow.description = COWDiskStrdup(st->description);
}

// Only the top file of a chain is written through a handle (parents are
// opened read-only), so the top file's data and size, with the entries held
// for them written after them, are the whole flush: one sync when nothing
// is held, two otherwise. After any failed sync of the file no flush
// succeeds again: the kernel reports a lost writeback once and then calls
// the pages clean.
static int COWDiskFlush(DiskHandle* disk) {
  DIAG_ASSERT(FILEID_COWDISK, disk != nullptr && disk->state != nullptr);
  const int err = COWDiskWriteHeld(disk, true);
  if (err != 0) return err;
  return COWDiskGetState(disk)->syncFailed ? EIO : 0;
}

// The data-path slots run guarded: a file failure that the failure policy
// gives up on ends the call with its errno (a positive number, where the
// slots' own refusals answer -1). Reads go on after one; writes do not
// (COWDiskState::writesGivenUp).
static int COWDiskReadSlot(DiskHandle* disk, uint32_t first, uint32_t count, void* buf) {
  return DiskFailure_Guard([&] { return COWDiskRead(disk, first, count, buf); });
}

int COWDiskGuardWrite(DiskHandle* disk, const std::function<int()>& write) {
  COWDiskState* st = COWDiskGetState(disk);
  if (st->writesGivenUp) {
    Msg_Append("msg.cowdisk.writesGivenUp",
               "Disk %s takes no more writes: an earlier write to it failed and was given up.\n",
               disk->name.c_str());
    return EIO;
  }
  bool gaveUp = false;
  const int rc = DiskFailure_Guard(write, &gaveUp);
  if (gaveUp) st->writesGivenUp = true;
  return rc;
}

static int COWDiskWriteSlot(DiskHandle* disk, uint32_t first, uint32_t count, const void* buf) {
  return COWDiskGuardWrite(disk, [&] { return COWDiskWrite(disk, first, count, buf); });
}
static int COWDiskFlushSlot(DiskHandle* disk) {
  return COWDiskGuardWrite(disk, [&] { return COWDiskFlush(disk); });
}

void COWDiskSetSlots(DiskHandle* disk, bool writable) {
  disk->read = COWDiskReadSlot;
  disk->write = writable ? COWDiskWriteSlot : nullptr;
  disk->validRange = nullptr;
  disk->commit = COWDiskCommit;
  disk->flush = writable ? COWDiskFlushSlot : nullptr;
  disk->spare = nullptr;
  disk->close = COWDiskClose;
  disk->remove = COWDiskRemove;
  disk->getInfo = COWDiskGetInfo;
  disk->storedRuns = &COWDiskRunSlots;
}
