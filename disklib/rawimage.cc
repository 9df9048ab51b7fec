// A raw image served in place: reads and writes are preads and pwrites of
// the file, a flush its fdatasync.
#include "disklib/rawimage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "disklib/cowdisk_layout.h"
#include "msg/msg.h"
#include "platform/syscall.h"
#include "platform/unique_fd.h"

namespace {

// Serves a regular file or block device as a DiskHandle whose slots are the functions here.
// RawImage_Open checks the file, locks it when asked, measures it and fills the slots; the
// descriptor then lives in a RawState behind disk->state, where the slots that do I/O reach it.
// Read and Write are thin fronts of Move, which checks the range and repeats short transfers.
// Read, Write and Flush answer 0 or an errno value with the reason pending, while a refused open
// answers null. Close ends both the handle and its state.
struct RawState {
  UniqueFd fd;
};

int FdOf(DiskHandle* disk) { return static_cast<RawState*>(disk->state)->fd.get(); }

// Compares with a subtraction because first + count could wrap in 32 bits. With a capacity of 100,
// sector 90 takes a count of 10 but not 11; a count of 0 passes even at sector 100.
bool InDisk(const DiskHandle* disk, uint32_t first, uint32_t count) {
  return first <= disk->capacity && count <= disk->capacity - first;
}

// A slot's failure: its reason pending, an errno value answered.
int Failed(const DiskHandle* disk, const char* op, int err) {
  Msg_Append("msg.rawimage.io", "Cannot %s %s: %s.\n", op, disk->name.c_str(), std::strerror(err));
  return err;
}

// Moves `count` sectors from `first` between the image and `buf` (a
// write when `out` is set), going on after EINTR and partial moves.
int Move(DiskHandle* disk, uint32_t first, uint32_t count, char* buf, const char* out) {
  // Tested before the first transfer, so a request that crosses the end moves nothing and a write
  // cannot lengthen a regular file.
  if (!InDisk(disk, first, count)) return Failed(disk, out != nullptr ? "write past the end of" : "read past the end of", EINVAL);
  const size_t bytes = static_cast<size_t>(count) * DISK_SECTOR_SIZE;
  // Widened before multiplying: sector 8388608 of 512 bytes starts at byte 4294967296, which 32
  // bits cannot hold.
  const off_t at = static_cast<off_t>(first) * DISK_SECTOR_SIZE;
  for (size_t done = 0; done < bytes;) {
    const off_t where = at + static_cast<off_t>(done);
    // The offset is passed with each call, so transfers neither use nor move the descriptor's own
    // file position.
    const ssize_t n = out != nullptr ? g_sys.pwrite(FdOf(disk), out + done, bytes - done, where)
                                     : g_sys.pread(FdOf(disk), buf + done, bytes - done, where);
    // `done` is unchanged here, so the same remainder is asked for again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failed(disk, out != nullptr ? "write" : "read", errno);
    // Nothing moved: the image was cut shorter underneath.
    if (n == 0) return Failed(disk, out != nullptr ? "write" : "read", EIO);
    done += static_cast<size_t>(n);
  }
  return 0;
}

int Read(DiskHandle* disk, uint32_t first, uint32_t count, void* buf) {
  return Move(disk, first, count, static_cast<char*>(buf), nullptr);
}

int Write(DiskHandle* disk, uint32_t first, uint32_t count, const void* buf) {
  return Move(disk, first, count, nullptr, static_cast<const char*>(buf));
}

int Flush(DiskHandle* disk) {
  // Such a disk reports success without asking the kernel for anything.
  if (disk->neverFlushed) return 0;
  return g_sys.fdatasync(FdOf(disk)) == 0 ? 0 : Failed(disk, "make the writes stable in", errno);
}

void ValidRange(DiskHandle* disk, uint32_t first, uint32_t count, int, uint32_t* allowedFirst,
                uint32_t* allowedCount) {
  // Cuts a range to the disk instead of refusing it. With a capacity of 100, a start of 90 and a
  // count of 20 give 90 and 10; a start of 100 or more gives 100 and 0.
  if (first >= disk->capacity) {
    *allowedFirst = disk->capacity;
    *allowedCount = 0;
    return;
  }
  *allowedFirst = first;
  *allowedCount = count < disk->capacity - first ? count : disk->capacity - first;
}

// Deletes the state first, while the handle that points at it still exists. Nothing is flushed
// here, and the handle must not be used afterwards.
void Close(DiskHandle* disk) {
  delete static_cast<RawState*>(disk->state);
  delete disk;
}

void GetInfo(DiskHandle* disk, DiskInfo* info) {
  // A malloc'd copy, so the name outlives the handle and whoever owns `info` has to free it.
  info->name = strdup(disk->name.c_str());
  info->capacity = disk->capacity;
  info->cylinders = disk->cylinders;
  info->heads = disk->heads;
  info->sectors = disk->sectors;
  info->generation = 0;
  info->isRoot = 1;
  // An absent write slot is what marks a read-only image; RawImage_Open fills it for writable
  // opens alone.
  info->readOnly = disk->write == nullptr;
  info->type = 0;
}

// Always answers null, so a failed check can report and return in one statement. An `err` of 0
// means the reason is not an errno value, and no system text is added.
DiskHandle* Refuse(const char* name, const char* why, int err = 0) {
  if (err != 0) {
    Msg_Append("msg.rawimage.open", "Cannot open the raw image %s: %s: %s.\n", name, why, std::strerror(err));
  } else {
    Msg_Append("msg.rawimage.open", "Cannot open the raw image %s: %s.\n", name, why);
  }
  return nullptr;
}

}  // namespace

DiskHandle* RawImage_Open(const char* name, bool writable, bool lock) {
  struct stat sb;
  // Looked at before the open, which would wait for a FIFO's writer.
  if (g_sys.stat(name, &sb) != 0) return Refuse(name, "cannot look at it", errno);
  if (!S_ISREG(sb.st_mode) && !S_ISBLK(sb.st_mode)) return Refuse(name, "it is no regular file or block device");
  UniqueFd fd(g_sys.open(name, (writable ? O_RDWR : O_RDONLY) | O_NOCTTY, 0));
  if (!fd.valid()) return Refuse(name, "cannot open it", errno);
  // Checked again on the descriptor, since the name may have come to mean another file after the
  // first look.
  if (g_sys.fstat(fd.get(), &sb) != 0) return Refuse(name, "cannot look at it", errno);
  if (!S_ISREG(sb.st_mode) && !S_ISBLK(sb.st_mode)) return Refuse(name, "it is no regular file or block device");
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting. A read-only open
  // asks for a shared lock, which only an exclusive holder blocks, hence the two wordings.
  if (lock && g_sys.flock(fd.get(), (writable ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Refuse(name, writable ? "another process uses it" : "another process writes it");
    return Refuse(name, "cannot lock it", errno);
  }
  // Seeking to the end also measures a block device, for which st_size tells nothing.
  const off_t size = g_sys.lseek(fd.get(), 0, SEEK_END);
  if (size < 0) return Refuse(name, "cannot tell its size", errno);
  const uint64_t bytes = static_cast<uint64_t>(size);
  if (bytes == 0) return Refuse(name, "it is empty");
  if (bytes % DISK_SECTOR_SIZE != 0) return Refuse(name, "its size is no whole number of 512-byte sectors");
  // Keeps the later cast to the 32-bit capacity lossless.
  if (bytes / DISK_SECTOR_SIZE > UINT32_MAX) return Refuse(name, "it is larger than a disk of 2^32 - 1 sectors");
  DiskHandle* disk = new (std::nothrow) DiskHandle{};
  RawState* state = new (std::nothrow) RawState;
  // Either allocation may have failed alone; deleting a null pointer does nothing, so both are
  // simply deleted.
  if (disk == nullptr || state == nullptr) {
    delete disk;
    delete state;
    return Refuse(name, "no memory");
  }
  state->fd = std::move(fd);
  disk->name = name;
  disk->capacity = static_cast<uint32_t>(bytes / DISK_SECTOR_SIZE);
  const COWDiskGeometry g = COWDisk_GeometryOf(disk->capacity);
  disk->cylinders = g.cylinders;
  disk->heads = g.heads;
  disk->sectors = g.sectors;
  disk->locked = lock;
  disk->lockedForWriting = lock && writable;
  disk->read = Read;
  if (writable) {
    disk->write = Write;
    disk->flush = Flush;
  }
  disk->validRange = ValidRange;
  disk->close = Close;
  disk->getInfo = GetInfo;
  disk->state = state;
  return disk;
}
