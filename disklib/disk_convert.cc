// Conversions between raw images and COW disks.
//
// Raw into COW: the image's data is found with SEEK_DATA and SEEK_HOLE
// (holes are never read), read in chunks of whole grains, and only grains
// holding a non-zero byte are written, so the new disk stores what a copy
// of a disk would store. COW into raw: only the runs some file of the
// chain stores are read (the others read as zeros and stay holes of the
// new file, which starts as one hole of the disk's length), and of those
// only the 4 KiB blocks holding a non-zero byte are written. The zero
// detection's unit may be told (-S), or turned off.
//
// Either way the new file is built beside its place and put there only
// once it is complete and flushed (COWDisk_Build, COWDisk_BeginFile); a
// stop asked for by a signal ends the copy at its next chunk.
#include "disklib/disk_convert.h"

#include <endian.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "disklib/cowdisk.h"
#include "disklib/cowdisk_layout.h"
#include "disklib/cowdisk_ops.h"
#include "disklib/disk_front.h"
#include "msg/msg.h"
#include "platform/syscall.h"
#include "platform/unique_fd.h"

namespace {

using ull = unsigned long long;

constexpr uint64_t kGrainBytes = 32 * DISK_SECTOR_SIZE;  // of every disk a conversion creates

constexpr size_t kChunkBytes = size_t{COWDISK_CHUNK_SECTORS} * DISK_SECTOR_SIZE;

struct DiskCloser {
  void operator()(DiskHandle* disk) const { disk->close(disk); }
};
using DiskPtr = std::unique_ptr<DiskHandle, DiskCloser>;

bool IsZero(const uint8_t* p, size_t n) {
  // A zero first byte and each byte equal to its successor: all zero.
  return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

// Calls fn(begin, end, zero) for each maximal run of `buf` (the disk's
// bytes from byte `offset`, `count` of them) made of units of `unit` bytes,
// aligned to `unit` on the disk, that are all zero (`zero`) or that hold a
// non-zero byte. A `unit` of 0 makes the whole buffer one run of data.
template <typename Fn>
bool ForEachRun(const uint8_t* buf, size_t count, uint64_t offset, uint64_t unit, Fn fn) {
  if (unit == 0) return count == 0 || fn(size_t{0}, count, false);
  auto unitEnd = [&](size_t at) { return std::min<size_t>(count, at + (unit - (offset + at) % unit)); };
  for (size_t b = 0; b < count;) {
    size_t e = unitEnd(b);
    const bool zero = IsZero(buf + b, e - b);
    while (e < count) {
      const size_t next = unitEnd(e);
      if (IsZero(buf + e, next - e) != zero) break;
      e = next;
    }
    if (!fn(b, e, zero)) return false;
    b = e;
  }
  return true;
}

// pread of `count` bytes at `offset`, going on after EINTR and short reads;
// bytes past the end of the file read as zeros. False with errno set.
bool ReadAt(int fd, uint8_t* buf, size_t count, uint64_t offset) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = g_sys.pread(fd, buf + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  std::memset(buf + done, 0, count - done);
  return true;
}

bool WriteAt(int fd, const uint8_t* buf, size_t count, uint64_t offset) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = g_sys.pwrite(fd, buf + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

void Progress(uint64_t done, uint64_t total, const char* from, const char* to, int* last) {
  const int percent = total == 0 ? 100 : static_cast<int>(done * 100 / total);
  if (percent == *last || percent >= 100) return;
  *last = percent;
  Msg_Progress(percent, "msg.disklib.convertStatus", "Converting %s to %s", from, to);
}

// The byte ranges of the open file that may hold data, in order: its data
// extents where the file system tells them, else the whole file.
bool DataRanges(int fd, uint64_t length, std::vector<std::pair<uint64_t, uint64_t>>* ranges) {
  ranges->clear();
  uint64_t at = 0;
  while (at < length) {
    off_t data = g_sys.lseek(fd, static_cast<off_t>(at), SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // only a hole from here on
    if (data < 0) {
      // The file system cannot say: every byte may be data.
      ranges->assign(1, {0, length});
      return true;
    }
    off_t hole = g_sys.lseek(fd, data, SEEK_HOLE);
    if (hole < 0) hole = static_cast<off_t>(length);
    const uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(hole), length);
    if (static_cast<uint64_t>(data) >= end) break;
    ranges->push_back({static_cast<uint64_t>(data), end});
    at = end;
  }
  return true;
}

// Writes the chunk of the raw image at disk sector `first` (`sectors`
// long, in `buf`) into the COW disk, leaving its all-zero grains out.
bool WriteNonZeroGrains(DiskHandle* target, uint32_t first, uint32_t sectors, const uint8_t* buf) {
  return ForEachRun(buf, size_t{sectors} * DISK_SECTOR_SIZE, uint64_t{first} * DISK_SECTOR_SIZE, kGrainBytes,
                    [&](size_t b, size_t e, bool zero) {
                      return zero || target->write(target, first + static_cast<uint32_t>(b / DISK_SECTOR_SIZE),
                                                   static_cast<uint32_t>((e - b) / DISK_SECTOR_SIZE), buf + b) == 0;
                    });
}

bool CopyRawIntoCow(int src, uint64_t length, DiskHandle* target, const char* from, const char* to) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  DataRanges(src, length, &ranges);
  std::vector<uint8_t> buf(kChunkBytes);
  COWDiskWriteback writeback(target);
  uint64_t done = 0;  // bytes of the image handled, in chunk-aligned steps
  int last = -1;
  for (const auto& [begin, end] : ranges) {
    for (uint64_t at = std::max(done, begin / kChunkBytes * kChunkBytes); at < end; at += kChunkBytes) {
      if (Disk_CheckStop()) return false;
      Progress(at, length, from, to, &last);
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunkBytes, length - at));
      if (!ReadAt(src, buf.data(), n, at)) {
        Msg_Append("msg.disklib.convertRead", "Failed to read %s: %s\n", from, Msg_ErrString());
        return false;
      }
      // The last sector of an image that is no whole number of sectors
      // is padded with zeros.
      const size_t padded = (n + DISK_SECTOR_SIZE - 1) / DISK_SECTOR_SIZE * DISK_SECTOR_SIZE;
      std::memset(buf.data() + n, 0, padded - n);
      const uint32_t sectors = static_cast<uint32_t>(padded / DISK_SECTOR_SIZE);
      if (!WriteNonZeroGrains(target, static_cast<uint32_t>(at / DISK_SECTOR_SIZE), sectors, buf.data())) {
        return false;
      }
      writeback.Wrote(sectors);
      done = at + kChunkBytes;
    }
  }
  Msg_Progress(100, "msg.disklib.convertDone", "Finished converting %s to %s", from, to);
  return true;
}

// Writes the runs of `buf` (the disk's bytes from byte `offset`) that hold
// a non-zero byte in every unit; the runs of zeros stay holes of the new
// file.
bool WriteNonZeroBlocks(int fd, const uint8_t* buf, size_t count, uint64_t offset, uint64_t unit) {
  return ForEachRun(buf, count, offset, unit,
                    [&](size_t b, size_t e, bool zero) { return zero || WriteAt(fd, buf + b, e - b, offset + b); });
}

// Widens each run to the units of `unit` bytes it touches (within the
// disk's `capacity`), merging those that meet: a hole is a whole unit of
// zeros, never a shorter gap between stored runs.
void WidenToUnits(std::vector<COWDiskExtentRun>* runs, uint64_t unit, uint32_t capacity) {
  const uint64_t u = std::max<uint64_t>(1, unit / DISK_SECTOR_SIZE);
  std::vector<COWDiskExtentRun> wide;
  for (const COWDiskExtentRun& r : *runs) {
    const uint64_t first = r.first / u * u;
    const uint64_t end = std::min<uint64_t>(capacity, (uint64_t{r.first} + r.count + u - 1) / u * u);
    if (!wide.empty() && uint64_t{wide.back().first} + wide.back().count >= first) {
      wide.back().count = static_cast<uint32_t>(std::max<uint64_t>(end, uint64_t{wide.back().first} + wide.back().count) -
                                                wide.back().first);
    } else {
      wide.push_back({static_cast<uint32_t>(first), static_cast<uint32_t>(end - first)});
    }
  }
  *runs = std::move(wide);
}

// Reads the runs of `source` chunk by chunk (no chunk crossing a multiple
// of COWDISK_CHUNK_SECTORS) and hands each to put(at, sectors, buf),
// with progress lines and a stop asked for by a signal taken between
// chunks. False when a read or put failed (reason pending).
template <typename Put>
bool ForEachChunk(DiskHandle* source, const std::vector<COWDiskExtentRun>& runs, const char* to, Put put) {
  uint64_t total = 0;
  for (const COWDiskExtentRun& r : runs) total += r.count;
  std::vector<uint8_t> buf(kChunkBytes);
  uint64_t copied = 0;
  int last = -1;
  for (const COWDiskExtentRun& run : runs) {
    for (uint32_t done = 0; done < run.count;) {
      if (Disk_CheckStop()) return false;
      Progress(copied, total, source->name.c_str(), to, &last);
      const uint32_t at = run.first + done;
      const uint32_t n = std::min(run.count - done, COWDISK_CHUNK_SECTORS - at % COWDISK_CHUNK_SECTORS);
      if (source->read(source, at, n, buf.data()) != 0 || !put(at, n, buf.data())) return false;
      done += n;
      copied += n;
    }
  }
  Msg_Progress(100, "msg.disklib.convertDone", "Finished converting %s to %s", source->name.c_str(), to);
  return true;
}

bool CopyDiskIntoRaw(DiskHandle* source, int fd, const std::vector<COWDiskExtentRun>& runs, const char* to,
                     uint64_t unit) {
  return ForEachChunk(source, runs, to, [&](uint32_t at, uint32_t n, const uint8_t* buf) {
    if (WriteNonZeroBlocks(fd, buf, size_t{n} * DISK_SECTOR_SIZE, uint64_t{at} * DISK_SECTOR_SIZE, unit)) return true;
    Msg_Append("msg.disklib.convertWrite", "Failed to write %s: %s\n", to, Msg_ErrString());
    return false;
  });
}

}  // namespace

DiskConvertSize Disk_ConvertSizeOfRaw(uint64_t bytes) {
  DiskConvertSize s{};
  s.bytes = bytes;
  s.capacity = bytes / DISK_SECTOR_SIZE + (bytes % DISK_SECTOR_SIZE != 0);
  s.rounded = bytes % DISK_SECTOR_SIZE != 0;
  if (s.capacity >= 1 && s.capacity <= UINT32_MAX) s.geometry = COWDisk_GeometryOf(static_cast<uint32_t>(s.capacity));
  return s;
}

namespace {

// A magic number at a fixed place of an image's first sector.
struct Magic {
  const char* format;
  size_t offset;
  std::string_view bytes;
};

using namespace std::string_view_literals;

constexpr Magic kMagics[] = {
    {"qcow2", 0, "QFI\xfb"sv},
    {"VMDK", 0, "KDMV"sv},
    {"VMDK", 0, "# Disk DescriptorFile"sv},
    {"VHDX", 0, "vhdxfile"sv},
    {"VHD", 0, "conectix"sv},
    {"QED", 0, "QED\0"sv},
    {"LUKS", 0, "LUKS\xba\xbe"sv},
};

bool HasAt(const uint8_t* buf, size_t have, size_t offset, std::string_view bytes) {
  return offset + bytes.size() <= have && std::memcmp(buf + offset, bytes.data(), bytes.size()) == 0;
}

// The foreign format the first sector `head` (`have` bytes of it) and the
// last sector `tail` of a file of `length` bytes show, or null.
const char* ForeignFormat(const uint8_t* head, size_t have, const uint8_t* tail, uint64_t length) {
  for (const Magic& m : kMagics) {
    if (HasAt(head, have, m.offset, m.bytes)) return m.format;
  }
  // VDI: a text that begins "<<< " and its signature at byte 0x40.
  if (HasAt(head, have, 0, "<<< "sv) && HasAt(head, have, 0x40, "\x7f\x10\xda\xbe"sv)) return "VDI";
  // A fixed VHD has its footer only, in its last sector.
  if (length >= 2 * DISK_SECTOR_SIZE && HasAt(tail, DISK_SECTOR_SIZE, 0, "conectix"sv)) return "VHD";
  return nullptr;
}

}  // namespace

namespace {

// Opens the source `name` for reading, without blocking: a FIFO must not
// stall the open, and it, a device or a directory is refused. The
// descriptor and its status, or -1 (reason pending).
int OpenSource(const char* name, struct stat* st) {
  UniqueFd fd(g_sys.open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0));
  if (!fd.valid()) {
    Msg_Append("msg.disklib.convertOpen", "Cannot open %s: %s\n", name, Msg_ErrString());
    return -1;
  }
  if (g_sys.fstat(fd.get(), st) != 0 || !S_ISREG(st->st_mode)) {
    Msg_Append("msg.disklib.convertNotRegular", "Cannot convert %s: it is not a regular file.\n", name);
    return -1;
  }
  return fd.release();
}

}  // namespace

bool Disk_ProbeConvertSource(const char* name, DiskSourceProbe* probe) {
  *probe = {DiskSourceKind::kRaw, nullptr};
  struct stat st;
  UniqueFd fd(OpenSource(name, &st));
  if (!fd.valid()) return false;
  const uint64_t length = static_cast<uint64_t>(st.st_size);
  uint8_t head[DISK_SECTOR_SIZE] = {}, tail[DISK_SECTOR_SIZE] = {};
  const size_t have = static_cast<size_t>(std::min<uint64_t>(length, sizeof head));
  if (!ReadAt(fd.get(), head, have, 0) ||
      (length >= sizeof tail && !ReadAt(fd.get(), tail, sizeof tail, length - sizeof tail))) {
    Msg_Append("msg.disklib.convertRead", "Failed to read %s: %s\n", name, Msg_ErrString());
    return false;
  }
  uint32_t magic = 0;
  std::memcpy(&magic, head, sizeof magic);
  if (have >= sizeof magic && le32toh(magic) == COWDISK_MAGIC) {
    if (length < COWDISK_HEADER_SIZE) {
      Msg_Append("msg.disklib.convertShortCow",
                 "Cannot convert %s: it begins as a COW disk does but is only %llu bytes long, shorter than a COW "
                 "disk's header (%zu bytes); -f raw copies its bytes as a raw image.\n",
                 name, ull(length), COWDISK_HEADER_SIZE);
      return false;
    }
    probe->kind = DiskSourceKind::kCow;
    return true;
  }
  probe->format = ForeignFormat(head, have, tail, length);
  if (probe->format != nullptr) probe->kind = DiskSourceKind::kForeign;
  return true;
}

void Disk_RefuseForeign(const char* name, const char* format) {
  Msg_Append("msg.disklib.convertForeign",
             "Cannot convert %s: it is a %s image, not a raw image or a COW disk. Bring it in through a raw image "
             "(qemu-img convert -O raw %s IMAGE, then pelnix-disk convert IMAGE NEWFILE), or into a COW disk of "
             "its size while pelnix-disk serves it (pelnix-disk serve --socket SOCKET NEWFILE, then qemu-img "
             "convert -n -O raw %s 'nbd+unix:///?socket=SOCKET'); -f raw copies its bytes as they are.\n",
             name, format, name, name);
}

const char* Disk_FormatOfExtension(const char* name) {
  static constexpr std::pair<std::string_view, const char*> kExtensions[] = {
      {".qcow2", "qcow2"}, {".qcow", "qcow"}, {".vmdk", "VMDK"}, {".vhd", "VHD"}, {".vpc", "VHD"},
      {".vhdx", "VHDX"},   {".vdi", "VDI"},   {".qed", "QED"},   {".luks", "LUKS"}, {".cow", "COW"},
      {".raw", "raw"},
  };
  const std::string_view n(name);
  for (const auto& [ext, format] : kExtensions) {
    if (n.size() > ext.size() && strncasecmp(n.data() + n.size() - ext.size(), ext.data(), ext.size()) == 0) {
      return format;
    }
  }
  return nullptr;
}

bool Disk_ConvertRawToCow(const char* newName, const char* rawName, DiskConvertSize* size) {
  struct stat st;
  UniqueFd src(OpenSource(rawName, &st));
  if (!src.valid()) return false;
  struct stat dst;
  if (g_sys.stat(newName, &dst) == 0 && dst.st_dev == st.st_dev && dst.st_ino == st.st_ino) {
    Msg_Append("msg.disklib.convertOntoItself", "Cannot convert %s into itself.\n", rawName);
    return false;
  }
  const uint64_t length = static_cast<uint64_t>(st.st_size);
  *size = Disk_ConvertSizeOfRaw(length);
  if (size->capacity == 0) {
    Msg_Append("msg.disklib.convertEmpty", "Cannot convert %s: it is empty, and a disk holds at least one sector.\n",
               rawName);
    return false;
  }
  if (size->capacity > COWDISK_MAX_SECTORS) {
    Msg_Append("msg.disklib.convertTooLarge",
               "Cannot convert %s: its %llu sectors are more than a COW disk holds (%u sectors, %llu bytes).\n",
               rawName, ull(size->capacity), COWDISK_MAX_SECTORS,
               ull(uint64_t{COWDISK_MAX_SECTORS} * DISK_SECTOR_SIZE));
    return false;
  }
  DiskOpenResult r = COWDisk_Build(newName, true, size->geometry.cylinders, size->geometry.heads,
                                   size->geometry.sectors, nullptr, 0);
  if (r.kind != DiskOpenResult::Kind::Opened) return false;
  DiskHandle* target = r.handle;
  if (CopyRawIntoCow(src.get(), length, target, rawName, newName) && COWDisk_Finish(target)) {
    target->close(target);
    return true;
  }
  Msg_Append("msg.disklib.convertFailed", "Aborting the conversion into %s\n", newName);
  // The private file goes with the handle.
  target->remove(target);
  return false;
}

bool Disk_ConvertToRaw(const char* newName, const char* sourceName, uint64_t zeroUnit) {
  DiskPtr source(Disk_Open(sourceName, false, false));
  if (source == nullptr) return false;
  if (Disk_IsFileOfChain(source.get(), newName, "a file of the disk being converted")) return false;
  std::vector<COWDiskExtentRun> runs;
  if (!Disk_RunsToCopy(source.get(), &runs)) return false;
  if (zeroUnit == 0) runs.assign(1, {0, source->capacity});  // every byte written, the unstored too
  else WidenToUnits(&runs, zeroUnit, source->capacity);
  COWDiskNewFile file;
  if (!COWDisk_BeginFile(newName, &file)) return false;
  const int fd = file.fd.get();
  bool ok = g_sys.ftruncate(fd, static_cast<off_t>(uint64_t{source->capacity} * DISK_SECTOR_SIZE)) == 0;
  if (!ok) Msg_Append("msg.disklib.convertWrite", "Failed to write %s: %s\n", newName, Msg_ErrString());
  ok = ok && CopyDiskIntoRaw(source.get(), fd, runs, newName, zeroUnit) && COWDisk_FinishFile(&file);
  if (ok) return true;
  Msg_Append("msg.disklib.convertFailed", "Aborting the conversion into %s\n", newName);
  COWDisk_AbandonFile(&file);
  return false;
}

bool Disk_ConvertInto(DiskHandle* target, DiskHandle* source, uint64_t zeroUnit, bool targetIsZero) {
  if (target->capacity != source->capacity) {
    Msg_Append("msg.disklib.convertIntoSize",
               "Cannot convert %s into %s: it has %u sectors, and %s %u; the target must have the source's size.\n",
               source->name.c_str(), target->name.c_str(), target->capacity, source->name.c_str(), source->capacity);
    return false;
  }
  if (Disk_IsFileOfChain(source, target->name.c_str(), "a file of the disk being converted")) return false;
  // A target that reads as zeros needs only what the source stores; any
  // other needs every sector looked at, its old bytes replaced by zeros
  // where the source reads as zeros.
  std::vector<COWDiskExtentRun> runs;
  if (!targetIsZero) runs.push_back({0, source->capacity});
  else if (!Disk_RunsToCopy(source, &runs)) return false;
  std::vector<uint8_t> old(kChunkBytes);
  const std::vector<uint8_t> zeros(kChunkBytes, 0);
  return ForEachChunk(source, runs, target->name.c_str(), [&](uint32_t at, uint32_t n, const uint8_t* buf) {
    return ForEachRun(buf, size_t{n} * DISK_SECTOR_SIZE, uint64_t{at} * DISK_SECTOR_SIZE, zeroUnit,
                      [&](size_t b, size_t e, bool zero) {
                        const uint32_t first = at + static_cast<uint32_t>(b / DISK_SECTOR_SIZE);
                        const uint32_t count = static_cast<uint32_t>((e - b) / DISK_SECTOR_SIZE);
                        if (!zero) return target->write(target, first, count, buf + b) == 0;
                        if (targetIsZero) return true;
                        // Zeros are written only over what does not read as zeros.
                        if (target->read(target, first, count, old.data()) != 0) return false;
                        return IsZero(old.data(), e - b) || target->write(target, first, count, zeros.data()) == 0;
                      });
  });
}
