// Disks read as runs of bytes: a COW chain through its handle, a raw image
// through its file.
#include "disklib/disk_image.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "disklib/cowdisk_layout.h"
#include "disklib/disk.h"
#include "disklib/disk_convert.h"
#include "disklib/disk_front.h"
#include "msg/msg.h"
#include "platform/syscall.h"
#include "platform/unique_fd.h"

// Opening settles which of two backings an image has, and the later calls branch on whether `disk`
// is set: a COW disk goes through its handle's slots, a raw image through `fd`. `length` is fixed
// at open and bounds both the range listing and the reads, so a raw file that grows later is still
// seen at its first size. The deleter releases either backing.
struct DiskImage {
  std::string name;
  DiskHandle* disk = nullptr;  // a COW disk, owned
  UniqueFd fd;                 // a raw image
  uint64_t length = 0;
};

// Also runs on the early returns of DiskImage_Open, when `disk` may still be null. The handle
// needs its close slot called; `fd` is released by its own destructor.
void DiskImageCloser::operator()(DiskImage* image) const {
  if (image->disk != nullptr) image->disk->close(image->disk);
  delete image;
}

DiskImagePtr DiskImage_Open(const char* name) {
  DiskImagePtr image(new DiskImage);
  image->name = name;
  struct stat st;
  if (g_sys.stat(name, &st) != 0) {
    Msg_Append("msg.disklib.imageOpen", "Cannot open %s: %s\n", name, Msg_ErrString());
    return nullptr;
  }
  // Tested before the open below, because opening a FIFO for reading would wait for a writer.
  if (!S_ISREG(st.st_mode)) {
    Msg_Append("msg.disklib.imageNotRegular", "Cannot read %s: it is not a regular file.\n", name);
    return nullptr;
  }
  DiskSourceProbe probe;
  if (!Disk_ProbeConvertSource(name, &probe)) return nullptr;
  if (probe.kind == DiskSourceKind::kForeign) {
    Msg_Append("msg.disklib.imageForeign",
               "Cannot read %s: it is a %s image, not a raw image or a COW disk (qemu-img convert -O raw makes a "
               "raw image of it).\n",
               name, probe.format);
    return nullptr;
  }
  if (probe.kind == DiskSourceKind::kCow) {
    image->disk = Disk_Open(name, false, false);
    if (image->disk == nullptr) return nullptr;
    // Widened before multiplying: 8388608 sectors of 512 bytes are 4 GiB, which 32 bits cannot
    // hold.
    image->length = uint64_t{image->disk->capacity} * DISK_SECTOR_SIZE;
    return image;
  }
  image->fd.reset(g_sys.open(name, O_RDONLY | O_NOCTTY, 0));
  // The size is taken again from the open descriptor, since the path may name another file by now.
  if (!image->fd.valid() || g_sys.fstat(image->fd.get(), &st) != 0) {
    Msg_Append("msg.disklib.imageOpen", "Cannot open %s: %s\n", name, Msg_ErrString());
    return nullptr;
  }
  image->length = static_cast<uint64_t>(st.st_size);
  return image;
}

uint64_t DiskImage_Length(const DiskImage* image) { return image->length; }

DiskHandle* DiskImage_Disk(const DiskImage* image) { return image->disk; }

bool DiskImage_StoredRanges(DiskImage* image, std::vector<DiskImageRange>* ranges) {
  ranges->clear();
  if (image->disk != nullptr) {
    std::vector<COWDiskExtentRun> runs;
    if (!Disk_RunsToCopy(image->disk, &runs)) return false;
    for (const COWDiskExtentRun& r : runs) {
      ranges->push_back({uint64_t{r.first} * DISK_SECTOR_SIZE, (uint64_t{r.first} + r.count) * DISK_SECTOR_SIZE});
    }
    return true;
  }
  const int fd = image->fd.get();
  // Each turn finds the next data, then the hole that ends it. With data only in [4096, 8192), the
  // first turn adds that range and the second ends with ENXIO.
  for (uint64_t at = 0; at < image->length;) {
    const off_t data = g_sys.lseek(fd, static_cast<off_t>(at), SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // only a hole from here on
    if (data < 0) {
      // The file system cannot say: every byte may be data.
      ranges->assign(1, {0, image->length});
      return true;
    }
    const off_t hole = g_sys.lseek(fd, data, SEEK_HOLE);
    const uint64_t end = hole < 0 ? image->length : std::min<uint64_t>(static_cast<uint64_t>(hole), image->length);
    // Data found past `length` means the file has grown; stopping here keeps ranges non-empty and
    // `at` advancing.
    if (static_cast<uint64_t>(data) >= end) break;
    ranges->push_back({static_cast<uint64_t>(data), end});
    at = end;
  }
  return true;
}

bool DiskImage_Read(DiskImage* image, uint64_t offset, size_t count, uint8_t* buf) {
  // The inner min keeps the subtraction from wrapping when `offset` is past the end. For length
  // 1000, offset 900 and count 512, `have` is 100 and the other 412 bytes are zeroed.
  const size_t have = static_cast<size_t>(std::min<uint64_t>(count, image->length - std::min(offset, image->length)));
  std::memset(buf + have, 0, count - have);
  if (image->disk != nullptr) {
    if (have == 0) return true;
    if (image->disk->read(image->disk, static_cast<uint32_t>(offset / DISK_SECTOR_SIZE),
                          static_cast<uint32_t>(have / DISK_SECTOR_SIZE), buf) == 0) {
      return true;
    }
    Msg_Append("msg.disklib.imageRead", "Failed to read %s\n", image->name.c_str());
    return false;
  }
  // pread may return fewer bytes than asked, so it resumes at `done`.
  for (size_t done = 0; done < have;) {
    const ssize_t n = g_sys.pread(image->fd.get(), buf + done, have - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;  // the file was cut shorter under the read
      Msg_Append("msg.disklib.imageRead", "Failed to read %s: %s\n", image->name.c_str(), Msg_ErrString());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}
