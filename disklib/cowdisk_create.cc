// Creation of COW disk files: a root disk of a given geometry or a child of
// an open disk, handed back open for reading and writing.
//
// The file goes through: created empty, header and root directory written,
// reserved space taken, locked. Until the handle is answered, every failure
// but a refused lock removes the file again, so a failed creation leaves
// nothing behind; a refused lock leaves the file, which may be another
// process's disk by the same name.
#include <endian.h>
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "config/config.h"
#include "disklib/cowdisk.h"
#include "disklib/cowdisk_ops.h"
#include "disklib/cowdisk_grain.h"
#include "disklib/cowdisk_state.h"
#include "host/hostinfo.h"
#include "host/util.h"
#include "msg/msg.h"
#include "platform/diag.h"
#include "platform/syscall.h"

namespace {

constexpr uint32_t kNewGrainSize = 32;
constexpr uint32_t kNewRootDirOffset = 4;

// The remote file system step: true to go on.
bool COWDiskRemoteHint(const char* name) {
  if (!Config_GetBool(true, "hint.cowdisk.nfsmounted")) return true;
  if (!Hostinfo_IsRemote(name)) return true;
  int answer = Msg_Hint(
      true, "hint.cowdisk.nfsmounted", MSG_HINT_OKCANCEL,
      "The redo log for one or more of your disks is being stored on a remote file system. You will get much "
      "better write performance if you specify a directory on a local file system for your redo log. You can "
      "specify a directory for your redo log by using the \"Configuration Editor\" on the \"Settings\" "
      "menu.\n\nNote that once you change the location of your redo log, access to any non-comitted redo logs "
      "will be lost.  Make sure that you commit any changes that you want to keep before changing the redo log "
      "directory name.\n\nPress OK to continue, Cancel to abort.\n");
  if (answer == 1) {
    Msg_Append("msg.cowdisk.byuser", "Disk open canceled by user request.\n");
    return false;
  }
  return true;
}

// Creates the file exclusively; an existing one is opened, as it is, only
// when the user says it may be overwritten (*existing is then set; the
// caller truncates it once it holds its writer lock). Answers the
// descriptor, or -1 (reason pending, or nothing pending and errno EEXIST
// when the user declined).
int COWDiskCreateFile(const char* name, bool* existing) {
  *existing = false;
  int fd = g_sys.open(name, O_RDWR | O_CREAT | O_EXCL, 0666);
  if (fd < 0 && errno == EEXIST) {
    // The buttons are told apart by their place: a localised label must not
    // turn a No into a Yes.
    int answer = Msg_Question(Msg_YesNoButtons, "msg.cowdisk.fileExists", "%s exists, overwrite it?\n", name);
    if (answer != 0) {
      errno = EEXIST;
      return -1;
    }
    fd = g_sys.open(name, O_RDWR | O_CREAT, 0666);
    *existing = fd >= 0;
  }
  if (fd < 0) Msg_Append("msg.cowdisk.createFailed", "Failed to create %s: %s\n", name, Msg_ErrString());
  return fd;
}

// A file being created: removed with its memory on the way out unless
// released or kept (a refused lock, a file to overwrite not yet truncated);
// a lock taken is given back.
class PendingCreate {
 public:
  PendingCreate(const char* name, int fd, bool keep) : name_(name), fd_(fd), removeFile_(!keep) {}
  ~PendingCreate() {
    if (disk_ != nullptr) {
      DiskUnlock(disk_);
      COWDiskState* st = COWDiskGetState(disk_);
      if (st != nullptr) {
        if (st->fd.valid()) g_sys.close(st->fd.release());
        delete st;
      }
      DiskHandleFree(disk_);
    }
    if (fd_ >= 0) g_sys.close(fd_);
    if (removeFile_ && Util_RemoveFile(name_) != 0 && errno != ENOENT) {
      Msg_Append("msg.cowdisk.cleanupFailed", "Failed to cleanup %s: %s\n", name_, Msg_ErrString());
    }
  }
  PendingCreate(const PendingCreate&) = delete;
  PendingCreate& operator=(const PendingCreate&) = delete;

  // The handle takes over the descriptor.
  void Adopt(DiskHandle* disk) {
    disk_ = disk;
    COWDiskGetState(disk)->fd = UniqueFd(fd_);
    fd_ = -1;
  }
  void KeepFile() { removeFile_ = false; }
  void RemoveOnFailure() { removeFile_ = true; }
  DiskHandle* Release() {
    removeFile_ = false;
    return std::exchange(disk_, nullptr);
  }

 private:
  const char* name_;
  int fd_;
  DiskHandle* disk_ = nullptr;
  bool removeFile_;
};

bool COWDiskInitFailed(const char* name) {
  Msg_Append("msg.cowdisk.initFailed", "Failed to initialize %s: %s\n", name, Msg_ErrString());
  return false;
}

// Writes `len` bytes at `offset` in one call; false (errno set) otherwise.
bool COWDiskPwriteOnce(int fd, const void* buf, size_t len, off_t offset) {
  errno = 0;
  ssize_t n = g_sys.pwrite(fd, buf, len, offset);
  if (n == static_cast<ssize_t>(len)) return true;
  if (errno == 0) errno = ENOSPC;  // a short write of a local file: no room
  return false;
}

// Writes the header and the empty root directory.
bool COWDiskWriteNewHeader(DiskHandle* disk, DiskHandle* parent) {
  COWDiskState* st = COWDiskGetState(disk);
  COWDiskHeader h;
  std::memset(&h, 0, sizeof h);
  h.magic = htole32(COWDISK_MAGIC);
  h.version = htole32(COWDISK_VERSION);
  h.flags = htole32(st->flags);
  h.capacity = htole32(disk->capacity);
  h.grainSize = htole32(st->grainSize);
  h.rootDirOffset = htole32(st->rootDirOffset);
  h.rootEntries = htole32(st->rootEntries);
  h.nextFreeSector = htole32(st->nextFreeSector);
  h.generation = htole32(disk->generation);
  if (parent == nullptr) {
    h.u.root.cylinders = htole32(disk->cylinders);
    h.u.root.heads = htole32(disk->heads);
    h.u.root.sectors = htole32(disk->sectors);
  } else {
    std::memcpy(h.u.parentFileName, parent->name.data(), parent->name.size());
    h.parentGeneration = htole32(parent->generation);
  }
  const int fd = st->fd.get();
  if (!COWDiskPwriteOnce(fd, &h, sizeof h, 0)) return COWDiskInitFailed(disk->name.c_str());
  std::vector<uint8_t> dir(size_t{st->rootEntries} * sizeof(uint32_t), 0);
  const off_t dirAt = static_cast<off_t>(uint64_t{st->rootDirOffset} * DISK_SECTOR_SIZE);
  if (!dir.empty() && !COWDiskPwriteOnce(fd, dir.data(), dir.size(), dirAt)) {
    return COWDiskInitFailed(disk->name.c_str());
  }
  return true;
}

// Preallocates `reserve` sector pairs: the file grows to
// (nextFreeSector + 2 * reserve - 1) sectors, while the header and the
// handle keep their next free sector, so the first tables and grains land
// in the reserved space and a later open allocates behind it.
bool COWDiskReserve(DiskHandle* disk, uint32_t reserve) {
  if (reserve == 0) return true;
  COWDiskState* st = COWDiskGetState(disk);
  const uint64_t sectors = uint64_t{st->nextFreeSector} + 2 * uint64_t{reserve} - 1;
  bool done = false;
  if (sectors > UINT32_MAX) {
    errno = EFBIG;
  } else {
    const off_t length = static_cast<off_t>(sectors * DISK_SECTOR_SIZE);
    done = g_sys.fallocate(st->fd.get(), 0, length) == 0;
    if (!done && (errno == EOPNOTSUPP || errno == EINVAL)) {
      // No preallocation on this file system: a zero byte at the end gives
      // the same length.
      static const uint8_t kZero = 0;
      done = COWDiskPwriteOnce(st->fd.get(), &kZero, 1, length - 1);
    }
  }
  if (!done) {
    Msg_Append("msg.cowdisk.reserveFailed", "Failed to reserve blocks on %s: %s\n", disk->name.c_str(),
               Msg_ErrString());
  }
  return done;
}

// Fills the handle and its state as a writable open would.
bool COWDiskSetUpNew(DiskHandle* disk, bool root, uint64_t capacity, uint32_t cylinders, uint32_t heads,
                     uint32_t sectors, DiskHandle* parent) {
  COWDiskState* st = COWDiskGetState(disk);
  if (root) {
    st->flags = COWDISK_FLAG_ROOT;
    disk->capacity = static_cast<uint32_t>(capacity);
    disk->cylinders = cylinders;
    disk->heads = heads;
    disk->sectors = sectors;
  } else {
    st->flags = 0;
    disk->capacity = parent->capacity;
    disk->cylinders = parent->cylinders;
    disk->heads = parent->heads;
    disk->sectors = parent->sectors;
  }
  disk->generation = COWDiskNewGeneration();
  disk->reservedFlag = 0;
  st->grainSize = kNewGrainSize;
  st->rootDirOffset = kNewRootDirOffset;
  st->nextFreeSector = 0;
  st->cachedTableSector = 0;
  const uint64_t range = uint64_t{kNewGrainSize} * COWDISK_GT_ENTRIES;
  st->rootEntries = static_cast<uint32_t>((range + disk->capacity - 1) / range);
  try {
    st->rootDir.assign(st->rootEntries, 0);
    st->grainBuffer.assign(size_t{kNewGrainSize} * DISK_SECTOR_SIZE, 0);
  } catch (const std::bad_alloc&) {
    Msg_Append("msg.disk.outOfMemory", "Out of memory.\n");
    return false;
  }
  return true;
}

}  // namespace

DiskOpenResult COWDisk_Create(const char* name, bool temporary, bool root, uint32_t cylinders, uint32_t heads,
                              uint32_t sectors, DiskHandle* parent, uint32_t reserve) {
  DIAG_ASSERT(FILEID_COWDISK, root == (parent == nullptr));
  // The product in 64 bits: a geometry whose product wraps is as much too
  // large as one that does not.
  const uint64_t capacity = uint64_t{cylinders} * heads * sectors;
  if (root && capacity + capacity * 5 / 16384 > 0x400000) {
    Msg_Post(MSG_ERROR, "msg.cowdisk.createbig", "Could not create disk with %lld sectors. Too large\n",
             static_cast<long long>(capacity));
    return DiskOpenResult::Failure();
  }
  if (!root && parent->name.size() > COWDISK_MAX_PARENT_NAME) {
    Msg_Append("msg.cowdisk.parentNameTooLong",
               "Cannot create %s: the name of its parent disk is %zu characters long; a child disk can record "
               "at most %zu.\n",
               name, parent->name.size(), COWDISK_MAX_PARENT_NAME);
    return DiskOpenResult::Failure();
  }

  bool existing = false;
  const int fd = COWDiskCreateFile(name, &existing);
  if (fd < 0) return DiskOpenResult::Failure();
  // An existing file keeps its contents until it is locked and truncated.
  PendingCreate pending(name, fd, existing);
  if (!COWDiskRemoteHint(name)) return DiskOpenResult::Failure();
  if (temporary && Util_RemoveFile(name) != 0) {
    Msg_Append("msg.cowdisk.rmTempFailed", "Failed to remove %s: %s\n", name, Msg_ErrString());
    return DiskOpenResult::Failure();
  }

  COWDiskState* st = new (std::nothrow) COWDiskState{};
  if (st == nullptr) {
    Msg_Append("msg.disk.outOfMemory", "Out of memory.\n");
    return DiskOpenResult::Failure();
  }
  DiskHandle* disk = DiskHandleAlloc(name);
  disk->state = st;
  pending.Adopt(disk);
  if (!COWDiskSetUpNew(disk, root, capacity, cylinders, heads, sectors, parent)) return DiskOpenResult::Failure();
  COWDiskSetSlots(disk, true);
  // A file to overwrite may be a disk in use elsewhere: it is truncated
  // only under its writer lock, and left as it is when that is refused.
  const bool lockFirst = existing && !temporary;
  if (lockFirst && !DiskLock(name, disk, true)) return DiskOpenResult::Failure();
  if (existing) {
    if (g_sys.ftruncate(st->fd.get(), 0) != 0) {
      Msg_Append("msg.cowdisk.createFailed", "Failed to create %s: %s\n", name, Msg_ErrString());
      return DiskOpenResult::Failure();
    }
    pending.RemoveOnFailure();
  }

  // The file now reaches the end of the root directory: one zero byte at
  // the last byte of the space taken, as the write path extends its files.
  st->nextFreeSector = kNewRootDirOffset + COWDiskRootDirSectors(st);
  static const uint8_t kZero = 0;
  COWDiskPwriteFully(disk, &kZero, 1, static_cast<off_t>(uint64_t{st->nextFreeSector} * DISK_SECTOR_SIZE) - 1);
  if (!COWDiskWriteNewHeader(disk, parent) || !COWDiskReserve(disk, reserve)) return DiskOpenResult::Failure();

  // The generation is new already: no update is armed.
  st->generationUpdatePending = false;
  if (!temporary && !lockFirst && !DiskLock(name, disk, true)) {
    pending.KeepFile();
    return DiskOpenResult::Failure();
  }
  // The child owns its parent from here on.
  if (!root) disk->parent = parent;
  return DiskOpenResult::Opened(pending.Release());
}
