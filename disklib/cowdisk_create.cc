// Creation of COW disk files: a root disk of a given geometry or a child of
// an open disk, handed back open for reading and writing.
//
// A new file is built under a private name beside its place: header, root
// directory and reserved space written, then (for a copy or a shrink) its
// contents. Only when it is complete is it flushed and put in its place in
// one step, a hard link to a new name or a rename over the file it
// replaces, and the directory flushed; so its name never shows a partial
// disk, and a failed creation leaves nothing behind but, when it replaces a
// file, that file as it was. A new name is locked once it is in place; a
// refused lock leaves the file, which may be another process's disk by that
// name. A file to overwrite is held under its writer lock from the start.
#include <dirent.h>
#include <endian.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "disklib/cowdisk.h"
#include "disklib/cowdisk_align.h"
#include "disklib/cowdisk_ops.h"
#include "disklib/cowdisk_grain.h"
#include "disklib/cowdisk_layout.h"
#include "disklib/cowdisk_state.h"
#include "host/hostinfo.h"
#include "host/hostposix.h"
#include "host/util.h"
#include "msg/msg.h"
#include "platform/diag.h"
#include "platform/syscall.h"
#include "platform/unique_fd.h"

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

// The unfinished new files of this process (their private files), for an
// exit path that cannot close their handles (COWDisk_RemoveUnfinished).
std::vector<std::string>& Unfinished() {
  static std::vector<std::string> files;
  return files;
}

void COWDiskForgetUnfinished(const std::string& path) {
  auto& files = Unfinished();
  for (size_t i = files.size(); i-- > 0;) {
    if (files[i] == path) files.erase(files.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

// What a non-regular file is, for a refusal.
const char* COWDiskKindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "directory";
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISSOCK(mode)) return "socket";
  return "special file";
}

bool COWDiskNotRegular(const char* name, mode_t mode) {
  Msg_Append("msg.cowdisk.notRegular",
             "Cannot create %s: it exists and is a %s, not a regular file; only a regular file is replaced.\n", name,
             COWDiskKindOf(mode));
  return false;
}

// Where the new file `name` goes, and whether it replaces a file (*old
// then describes it). A name that exists is replaced only when it is a
// regular file (a device, a FIFO, a directory or a socket never is) and
// the user says so; a symbolic link keeps pointing at the new file, which
// takes the place of the file it names (a dangling link's file is made).
// False (reason pending, or nothing pending and errno EEXIST when the user
// declined).
bool COWDiskFindPlace(const char* name, std::string* place, bool* replaces, struct stat* old) {
  *replaces = false;
  struct stat sb;
  if (g_sys.lstat(name, &sb) != 0) {
    if (errno != ENOENT) {
      Msg_Append("msg.cowdisk.createFailed", "Failed to create %s: %s\n", name, Msg_ErrString());
      return false;
    }
    *place = name;
    return true;
  }
  // Refused before the question: no answer makes such a file replaceable.
  if (g_sys.stat(name, &sb) == 0 && !S_ISREG(sb.st_mode)) return COWDiskNotRegular(name, sb.st_mode);
  // The buttons are told apart by their place: a localised label must not
  // turn a No into a Yes.
  int answer = Msg_Question(Msg_YesNoButtons, "msg.cowdisk.fileExists", "%s exists, overwrite it?\n", name);
  if (answer != 0) {
    errno = EEXIST;
    return false;
  }
  // Opened for writing as the file to overwrite: it must be ours to
  // replace, and its mode, owner and group go to the new file. Without
  // blocking, and checked again: the name may have changed since.
  UniqueFd file(g_sys.open(name, O_RDWR | O_CREAT | O_NONBLOCK | O_NOCTTY, 0666));
  const bool opened = file.valid() && g_sys.fstat(file.get(), &sb) == 0;
  if (opened && !S_ISREG(sb.st_mode)) return COWDiskNotRegular(name, sb.st_mode);
  char* real = opened ? g_sys.realpath(name, nullptr) : nullptr;
  if (real == nullptr) {
    Msg_Append("msg.cowdisk.createFailed", "Failed to create %s: %s\n", name, Msg_ErrString());
    return false;
  }
  *place = real;
  std::free(real);
  *replaces = true;
  *old = sb;
  return true;
}

// Private files made under a name: ".pelnix-new-PID-SALT-HOST" in the
// directory of the file they become. Short, so that any name the file
// system takes can be built beside; the process and host that made one
// tell a later run whether it was left behind.
constexpr char kPrivatePrefix[] = ".pelnix-new-";

// This host's node name as a private name carries it ('/' cannot be part
// of a name).
std::string COWDiskNodeName() {
  char host[256] = {};
  if (g_sys.gethostname(host, sizeof host - 1) != 0) return "";
  std::string node = host;
  for (char& c : node) {
    if (c == '/') c = '_';
  }
  return node;
}

std::string COWDiskPrivateName(const std::string& dir, unsigned long salt) {
  char name[64];
  std::snprintf(name, sizeof name, "%s%d-%lx-", kPrivatePrefix, static_cast<int>(g_sys.getpid()), salt);
  return dir + "/" + name + COWDiskNodeName();
}

// The process that made the private file `entry` (a name in a directory),
// when a process of this host did; 0 otherwise.
pid_t COWDiskPrivateMaker(const char* entry, const std::string& node) {
  if (std::strncmp(entry, kPrivatePrefix, sizeof kPrivatePrefix - 1) != 0) return 0;
  const char* p = entry + sizeof kPrivatePrefix - 1;
  char* end = nullptr;
  const long pid = std::strtol(p, &end, 10);
  if (end == p || *end != '-' || pid <= 0 || pid > INT32_MAX) return 0;
  p = end + 1;
  std::strtoul(p, &end, 16);
  if (end == p || *end != '-' || node.empty() || node != end + 1) return 0;
  return static_cast<pid_t>(pid);
}

// Removes the private files in `dir` that processes of this host which
// are gone left behind (killed before they could remove them). A process
// id in use again keeps its file: only a sure death removes one.
void COWDiskRemoveLeftovers(const std::string& dir) {
  const std::string node = COWDiskNodeName();
  std::vector<std::string> dead;
  DIR* d = g_sys.opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = g_sys.readdir(d)) {
    const pid_t pid = COWDiskPrivateMaker(e->d_name, node);
    if (pid == 0 || pid == g_sys.getpid()) continue;
    if (HostPosix_ProbeProcess(pid) != 0 && errno == ESRCH) dead.push_back(dir + "/" + e->d_name);
  }
  g_sys.closedir(d);
  for (const std::string& path : dead) {
    struct stat sb;
    if (g_sys.lstat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) g_sys.unlink(path.c_str());
  }
}

void COWDiskRememberUnfinished(const std::string& path) {
  try {
    Unfinished().push_back(path);
  } catch (const std::bad_alloc&) {
    DIAG_NOT_IMPLEMENTED(FILEID_COWDISK);
  }
}

// Creates a named private file in `dir` (mode as for open), after
// removing what dead processes left there. The descriptor, or -1 (errno).
int COWDiskCreateNamedPrivate(const std::string& dir, mode_t mode, std::string* path) {
  COWDiskRemoveLeftovers(dir);
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    struct timespec now {};
    g_sys.clock_gettime(CLOCK_MONOTONIC, &now);
    *path = COWDiskPrivateName(dir, static_cast<unsigned long>(now.tv_nsec) ^ static_cast<unsigned long>(attempt));
    fd = g_sys.open(path->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd >= 0) COWDiskRememberUnfinished(*path);
  return fd;
}

// Creates the private file that the new file `name` is built in, in the
// directory of `place`: unnamed (O_TMPFILE) where the file system can make
// such a file, so that a process killed meanwhile leaves nothing behind;
// else under a short private name. Readable and writable as `old`, the
// file it replaces, with its owner and group, or else 0666 before the
// file-creation mask. Answers the descriptor and in *path the private name
// ("" for an unnamed file), or -1 (reason pending).
int COWDiskCreatePrivate(const char* name, const std::string& place, const struct stat* old, std::string* path) {
  const std::string dir = COWDiskDirectoryOf(place);
  const mode_t mode = old != nullptr ? 0600 : 0666;
  path->clear();
  int fd = g_sys.open(dir.c_str(), O_TMPFILE | O_RDWR, mode);
  // No O_TMPFILE here: the file system (EOPNOTSUPP), or the kernel, which
  // takes the flag for O_DIRECTORY (EISDIR).
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    fd = COWDiskCreateNamedPrivate(dir, mode, path);
  }
  if (fd >= 0 && old != nullptr && !COWDiskTakeOwnerOf(fd, *old)) {
    const int err = errno;
    g_sys.close(fd);
    if (!path->empty()) {
      g_sys.unlink(path->c_str());
      COWDiskForgetUnfinished(*path);
    }
    errno = err;
    fd = -1;
  }
  if (fd < 0) {
    Msg_Append("msg.cowdisk.createFailed", "Failed to create %s: %s\n", name, Msg_ErrString());
    return -1;
  }
  return fd;
}

// A file being created: its private file removed with its memory on the
// way out unless released; a lock taken is given back.
class PendingCreate {
 public:
  PendingCreate(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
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
    if (!released_ && !path_.empty()) {
      g_sys.unlink(path_.c_str());
      COWDiskForgetUnfinished(path_);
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
  DiskHandle* Release() {
    released_ = true;
    return std::exchange(disk_, nullptr);
  }

 private:
  std::string path_;
  int fd_;
  DiskHandle* disk_ = nullptr;
  bool released_ = false;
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
  // A string, not a vector: g++ 12 sees the vector's delete here, inlined
  // into COWDisk_Build, as one of a pointer it offset (a false
  // -Wfree-nonheap-object).
  const std::string dir(size_t{st->rootEntries} * sizeof(uint32_t), '\0');
  const off_t dirAt = static_cast<off_t>(uint64_t{st->rootDirOffset} * DISK_SECTOR_SIZE);
  if (!dir.empty() && !COWDiskPwriteOnce(fd, dir.data(), dir.size(), dirAt)) {
    return COWDiskInitFailed(disk->name.c_str());
  }
  // Tables and grains placed on 4 KiB boundaries where the configuration
  // asks for it. Off unless a program enters another default (pelnix-disk
  // does), so that the files of other users are placed as they always were.
  if (Config_GetBool(false, "cowdisk.alignedPlacement")) return COWDiskMarkAligned(disk, COWDISK_ALIGN_SECTORS);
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

// Links the unnamed file `fd` to the name `to`, which must be free: by its
// /proc/self/fd name, or, where /proc is missing, by the descriptor itself
// (which needs CAP_DAC_READ_SEARCH). False with errno set.
bool COWDiskLinkUnnamed(int fd, const std::string& to) {
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  if (g_sys.linkat(AT_FDCWD, proc, AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  const int err = errno;
  if (err == EEXIST) return false;
  if (g_sys.linkat(fd, "", AT_FDCWD, to.c_str(), AT_EMPTY_PATH) == 0) return true;
  errno = err;
  return false;
}

// Puts the unnamed file `fd` in its place. A new name is linked at once,
// and only while it is free. No call links a file over another: a file
// that replaces one is linked to a private name first, complete and
// flushed as it is, and renamed over the old one from there. False (errno).
bool COWDiskPlaceUnnamed(int fd, const std::string& place, bool replaces) {
  if (!replaces) return COWDiskLinkUnnamed(fd, place);
  const std::string dir = COWDiskDirectoryOf(place);
  // A process killed between the link and the rename leaves its file.
  COWDiskRemoveLeftovers(dir);
  std::string path;
  bool linked = false;
  for (int attempt = 0; !linked && attempt < 100; ++attempt) {
    struct timespec now {};
    g_sys.clock_gettime(CLOCK_MONOTONIC, &now);
    path = COWDiskPrivateName(dir, static_cast<unsigned long>(now.tv_nsec) ^ static_cast<unsigned long>(attempt));
    linked = COWDiskLinkUnnamed(fd, path);
    if (!linked && errno != EEXIST) return false;
  }
  if (!linked) return false;
  COWDiskRememberUnfinished(path);
  const bool placed = g_sys.rename(path.c_str(), place.c_str()) == 0;
  const int err = errno;
  if (!placed) g_sys.unlink(path.c_str());
  COWDiskForgetUnfinished(path);
  errno = err;
  return placed;
}

// Puts the flushed private file `path` (open as `fd`; "" for an unnamed
// one) in its place: over the file it replaces, or under its new name
// while that is still free. False, with the reason pending, when it
// cannot.
bool COWDiskPlace(const char* name, int fd, const std::string& path, const std::string& place, bool replaces) {
  bool placed;
  // The file replaced, held past the rename: it is freed by another process
  // once the new one is in place, and this one need not wait for that.
  UniqueFd replaced;
  if (replaces) replaced = UniqueFd(g_sys.open(place.c_str(), O_PATH | O_NOFOLLOW, 0));
  if (path.empty()) {
    placed = COWDiskPlaceUnnamed(fd, place, replaces);
  } else if (replaces) {
    placed = g_sys.rename(path.c_str(), place.c_str()) == 0;
  } else {
    // A new name is taken only while it is free: a hard link fails if some
    // other program made the file meanwhile. Where the file system has no
    // hard links, a rename into the place still free does.
    placed = g_sys.link(path.c_str(), place.c_str()) == 0;
    struct stat sb;
    // Over NFS a link that worked may be reported as failed (a retried
    // request): the private file's second link tells.
    const int err = errno;
    if (!placed && g_sys.fstat(fd, &sb) == 0 && sb.st_nlink == 2) placed = true;
    errno = err;
    if (!placed && errno != EEXIST && g_sys.lstat(place.c_str(), &sb) != 0 && errno == ENOENT) {
      placed = g_sys.rename(path.c_str(), place.c_str()) == 0;
    } else if (!placed && errno != EEXIST) {
      errno = EEXIST;
    }
    if (placed) g_sys.unlink(path.c_str());
  }
  if (!placed) {
    Msg_Append("msg.cowdisk.createFailed", "Failed to create %s: %s\n", name, Msg_ErrString());
    return false;
  }
  if (!path.empty()) COWDiskForgetUnfinished(path);
  // The directory entry is made stable too, or a power loss could take the
  // name away again. Best effort: some file systems refuse to sync a
  // directory.
  COWDiskSyncDirectoryOf(place);
  Util_CloseInBackground(replaced.release());
  return true;
}

}  // namespace

bool COWDiskTakeOwnerOf(int fd, const struct stat& old) {
  struct stat now;
  if (g_sys.fstat(fd, &now) != 0) return false;
  // Root gives the file to the old one's owner; anyone may give it a group
  // of their own. Where neither may be, it stays the caller's, as a copy
  // made by the caller would be.
  if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) && g_sys.fchown(fd, old.st_uid, old.st_gid) != 0 &&
      now.st_gid != old.st_gid) {
    g_sys.fchown(fd, static_cast<uid_t>(-1), old.st_gid);
  }
  // After the owner: a change of owner clears the set-user-ID bits.
  return g_sys.fchmod(fd, old.st_mode & 07777) == 0;
}

void COWDiskDropUnfinished(COWDiskState* st) {
  if (st->placePath.empty()) return;
  if (!st->buildPath.empty()) {
    g_sys.unlink(st->buildPath.c_str());
    COWDiskForgetUnfinished(st->buildPath);
  }
  st->buildPath.clear();
  st->placePath.clear();
}

DiskOpenResult COWDisk_Build(const char* name, bool root, uint32_t cylinders, uint32_t heads, uint32_t sectors,
                             DiskHandle* parent, uint32_t reserve) {
  DIAG_ASSERT(FILEID_COWDISK, root == (parent == nullptr));
  // The product in 64 bits: a geometry whose product wraps is as much too
  // large as one that does not.
  const uint64_t capacity = uint64_t{cylinders} * heads * sectors;
  if (root && capacity > COWDISK_MAX_SECTORS) {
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

  std::string place, path;
  bool replaces = false;
  struct stat old;
  if (!COWDiskFindPlace(name, &place, &replaces, &old)) return DiskOpenResult::Failure();
  const int fd = COWDiskCreatePrivate(name, place, replaces ? &old : nullptr, &path);
  if (fd < 0) return DiskOpenResult::Failure();
  PendingCreate pending(path, fd);
  // An unnamed file lies where its directory does.
  if (!COWDiskRemoteHint(path.empty() ? COWDiskDirectoryOf(place).c_str() : path.c_str())) {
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
  // A file to overwrite may be a disk in use elsewhere: it is replaced only
  // under its writer lock, held from here on, and stays as it is when that
  // is refused.
  if (replaces && !DiskLock(name, disk, true)) return DiskOpenResult::Failure();

  // The file now reaches the end of the root directory: one zero byte at
  // the last byte of the space taken, as the write path extends its files.
  st->nextFreeSector = kNewRootDirOffset + COWDiskRootDirSectors(st);
  static const uint8_t kZero = 0;
  COWDiskPwriteFully(disk, &kZero, 1, static_cast<off_t>(uint64_t{st->nextFreeSector} * DISK_SECTOR_SIZE) - 1);
  if (!COWDiskWriteNewHeader(disk, parent) || !COWDiskReserve(disk, reserve)) return DiskOpenResult::Failure();

  // The generation is new already: no update is armed.
  st->generationUpdatePending = false;
  st->buildPath = path;
  st->placePath = place;
  st->replaces = replaces;
  // The child owns its parent from here on.
  if (!root) disk->parent = parent;
  return DiskOpenResult::Opened(pending.Release());
}

bool COWDisk_Finish(DiskHandle* disk) {
  COWDiskState* st = COWDiskGetState(disk);
  DIAG_ASSERT(FILEID_COWDISK, !st->placePath.empty());
  const char* name = disk->name.c_str();
  if (Disk_CheckStop()) return false;
  if (int err = Disk_Flush(disk); err != 0) {
    Msg_Append("msg.cowdisk.flushFailed", "Failed to write %s to stable storage: %s\n", name,
               Msg_ErrNumString(err));
    return false;
  }
  if (!COWDiskPlace(name, st->fd.get(), st->buildPath, st->placePath, st->replaces)) return false;
  st->buildPath.clear();
  st->placePath.clear();
  // A new name is locked once it is there, as any new disk is.
  if (!st->replaces && !DiskLock(name, disk, true)) return false;
  return true;
}

DiskOpenResult COWDisk_Create(const char* name, bool temporary, bool root, uint32_t cylinders, uint32_t heads,
                              uint32_t sectors, DiskHandle* parent, uint32_t reserve) {
  DiskOpenResult r = COWDisk_Build(name, root, cylinders, heads, sectors, parent, reserve);
  if (r.kind != DiskOpenResult::Kind::Opened) return r;
  if (temporary) {
    // Nameless from the start: it lives as long as the handle, unlocked.
    COWDiskDropUnfinished(COWDiskGetState(r.handle));
    return r;
  }
  if (COWDisk_Finish(r.handle)) return r;
  // Failed before it took its place (its private file goes with the
  // handle), or locked by others in it (it stays, as the other holder's
  // file may be of that name). The parent stays the caller's.
  DiskHandle* disk = r.handle;
  disk->parent = nullptr;
  COWDiskState* st = COWDiskGetState(disk);
  st->flags |= COWDISK_FLAG_ROOT;  // no parent to close
  disk->close(disk);
  return DiskOpenResult::Failure();
}

void COWDisk_RemoveUnfinished() {
  for (const std::string& path : Unfinished()) g_sys.unlink(path.c_str());
  Unfinished().clear();
}

namespace {

// The lock step names a file by what its handle's getInfo says; the holder
// of a plain file's lock has nothing else to say.
void COWDiskNameOnlyInfo(DiskHandle* disk, DiskInfo* info) {
  info->name = strdup(disk->name.c_str());
  if (info->name == nullptr) DIAG_NOT_IMPLEMENTED(FILEID_COWDISK);
}

}  // namespace

DiskHandle* COWDiskLockHolder(const char* name) {
  DiskHandle* holder = DiskHandleAlloc(name);
  holder->getInfo = COWDiskNameOnlyInfo;
  return holder;
}

bool COWDiskRewriteFile(const char* name, const std::function<bool(int fd)>& patch) {
  return COWDiskReplaceFile(name, [&](int fd, const std::string& place) {
    if (!COWDiskCopyFile(place, fd)) {
      Msg_Append("msg.cowdisk.rewriteFailed", "Failed to rewrite %s: %s\n", name, Msg_ErrString());
      return false;
    }
    return patch(fd);
  });
}

bool COWDiskReplaceFile(const char* name, const std::function<bool(int fd, const std::string& place)>& fill) {
  struct stat sb;
  char* real = g_sys.stat(name, &sb) == 0 ? g_sys.realpath(name, nullptr) : nullptr;
  if (real == nullptr) {
    Msg_Append("msg.cowdisk.rewriteFailed", "Failed to rewrite %s: %s\n", name, Msg_ErrString());
    return false;
  }
  const std::string place = real;
  std::free(real);
  std::string path;
  UniqueFd fd(COWDiskCreatePrivate(name, place, &sb, &path));
  if (!fd.valid()) return false;
  bool ok = fill(fd.get(), place) && !Disk_CheckStop();
  if (ok && g_sys.fsync(fd.get()) != 0) {
    Msg_Append("msg.cowdisk.flushFailed", "Failed to write %s to stable storage: %s\n", name, Msg_ErrString());
    ok = false;
  }
  ok = ok && COWDiskPlace(name, fd.get(), path, place, true);
  if (!ok && !path.empty()) {
    g_sys.unlink(path.c_str());
    COWDiskForgetUnfinished(path);
  }
  return ok;
}

bool COWDisk_BeginFile(const char* name, COWDiskNewFile* file) {
  *file = COWDiskNewFile{};
  file->name = name;
  struct stat old;
  if (!COWDiskFindPlace(name, &file->place, &file->replaces, &old)) return false;
  if (file->replaces) {
    // The file replaced may be a disk in use elsewhere: as for a new disk,
    // its writer lock is held until it is replaced.
    file->lockHolder = COWDiskLockHolder(name);
    if (!DiskLock(name, file->lockHolder, true)) {
      DiskHandleFree(file->lockHolder);
      file->lockHolder = nullptr;
      return false;
    }
  }
  file->fd = UniqueFd(COWDiskCreatePrivate(name, file->place, file->replaces ? &old : nullptr, &file->path));
  if (!file->fd.valid()) {
    COWDisk_AbandonFile(file);
    return false;
  }
  file->building = true;
  return true;
}

bool COWDisk_FinishFile(COWDiskNewFile* file) {
  const char* name = file->name.c_str();
  if (Disk_CheckStop()) return false;
  if (g_sys.fsync(file->fd.get()) != 0) {
    Msg_Append("msg.cowdisk.flushFailed", "Failed to write %s to stable storage: %s\n", name, Msg_ErrString());
    return false;
  }
  if (!COWDiskPlace(name, file->fd.get(), file->path, file->place, file->replaces)) return false;
  file->path.clear();
  file->building = false;
  if (g_sys.close(file->fd.release()) != 0) {
    Msg_Append("msg.cowdisk.flushFailed", "Failed to write %s to stable storage: %s\n", name, Msg_ErrString());
    COWDisk_AbandonFile(file);
    return false;
  }
  COWDisk_AbandonFile(file);  // gives back the lock; nothing is left to remove
  return true;
}

void COWDisk_AbandonFile(COWDiskNewFile* file) {
  file->fd.reset();
  if (file->building && !file->path.empty()) {
    g_sys.unlink(file->path.c_str());
    COWDiskForgetUnfinished(file->path);
  }
  file->path.clear();
  file->building = false;
  if (file->lockHolder != nullptr) {
    DiskUnlock(file->lockHolder);
    DiskHandleFree(file->lockHolder);
    file->lockHolder = nullptr;
  }
}
