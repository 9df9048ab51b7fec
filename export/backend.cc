// Requests against the export's disk.
#include "export/backend.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "disklib/disk.h"
#include "export/export.h"
#include "export/nbd_wire.h"
#include "msg/msg.h"
#include "platform/diag.h"

namespace {

// The disk sector of the range, when it lies inside the disk. The disk's
// sectors are 32-bit numbers: a range inside it starts below its capacity.
bool DiskSector(const Export* ex, uint64_t first, uint32_t count, uint32_t* sector) {
  uint64_t at = 0;
  if (!Extent_DiskSector(ex->extent(), first, count, ex->disk()->capacity, &at)) return false;
  *sector = static_cast<uint32_t>(at);
  return true;
}

// The one place where the data path reads the message buffer: the disk
// library appends a failed call's reason to the process-wide pending text,
// and this moves it into the call's own *why (dropped when why is null) and
// empties the buffer, the disk lock still held. So no reason outlives its
// call, nor reaches another call or thread.
void TakeReason(std::string* why) {
  if (why != nullptr) *why = Msg_HasPending() ? Msg_PendingText() : "";
  Msg_Reset();
}

// A slot's failure as an errno value, its reason taken into *why: a slot
// answers the errno its failure policy gave up with, or -1 (damage,
// refusal).
int Failure(int rc, std::string* why) {
  TakeReason(why);
  return rc > 0 ? rc : EIO;
}

}  // namespace

int Backend_Request(Export* ex, BackendOp op, uint64_t first, uint32_t count, void* buf, std::string* why) {
  DiskHandle* disk = ex->disk();
  std::lock_guard<std::mutex> hold(ex->diskLock());
  if (op == BackendOp::kFlush) {
    int& failure = ex->flushFailure();
    if (failure == 0) {
      failure = Disk_Flush(disk);
      if (failure != 0) TakeReason(why);
    }
    return failure;
  }
  if (op == BackendOp::kWrite && ex->readOnly()) return EPERM;
  uint32_t sector = 0;
  if (!DiskSector(ex, first, count, &sector)) return EINVAL;
  if (op == BackendOp::kRead) {
    if (count == 0) return 0;
    const int rc = disk->read(disk, sector, count, buf);
    return rc == 0 ? 0 : Failure(rc, why);
  }
  const int rc = disk->write(disk, sector, count, buf);
  return rc == 0 ? 0 : Failure(rc, why);
}

void Backend_WarnFailure(const char* op, const std::string& why) {
  const size_t n = why.size();
  const char* end = n > 0 && why[n - 1] == '\n' ? "" : "\n";
  Warning("Sent an error reply to a failed disk %s%s%s%s", op, n > 0 ? ": " : "", why.c_str(), end);
}

bool Backend_MapRead(Export* ex, uint64_t first, uint32_t count, std::vector<DiskExtent>* out, bool quiet) {
  (void)quiet;
  std::lock_guard<std::mutex> hold(ex->diskLock());
  uint32_t sector = 0;
  const bool mapped = DiskSector(ex, first, count, &sector) && Disk_MapRead(ex->disk(), sector, count, out);
  if (!mapped) TakeReason(nullptr);
  return mapped;
}

bool Backend_MapRewrite(Export* ex, uint64_t first, uint32_t count, std::vector<DiskExtent>* out) {
  std::lock_guard<std::mutex> hold(ex->diskLock());
  uint32_t sector = 0;
  const bool mapped = !ex->readOnly() && DiskSector(ex, first, count, &sector) &&
                      Disk_MapRewrite(ex->disk(), sector, count, out);
  if (!mapped) TakeReason(nullptr);
  return mapped;
}

int Backend_WriteFromPipe(Export* ex, const std::vector<DiskExtent>& extents, const uint8_t* head, size_t headLen,
                          int pipeFd, uint8_t* scratch, std::string* why) {
  std::lock_guard<std::mutex> hold(ex->diskLock());
  const int rc = Disk_WriteFromPipe(ex->disk(), extents, head, headLen, pipeFd, scratch);
  return rc == 0 ? 0 : Failure(rc, why);
}

namespace {

// Block status answers this far at most per call (the most one run's
// 32-bit length holds, in whole sectors); the client asks again for the
// rest. It maps the range a window at a time, so that the runs of a window
// held at once stay few however much the range stores.
constexpr uint64_t kMaxStatusBytes = UINT32_MAX - (DISK_SECTOR_SIZE - 1);
constexpr uint64_t kStatusWindowBytes = 1ull << 30;

// Sector-aligned moves of the extent's sectors, the disk lock held.
int ReadLocked(Export* ex, uint64_t first, uint32_t count, uint8_t* out, std::string* why) {
  uint32_t sector = 0;
  if (!DiskSector(ex, first, count, &sector)) return EINVAL;
  if (count == 0) return 0;
  DiskHandle* disk = ex->disk();
  const int rc = disk->read(disk, sector, count, out);
  return rc == 0 ? 0 : Failure(rc, why);
}

int WriteLocked(Export* ex, uint64_t first, uint32_t count, const uint8_t* data, std::string* why) {
  uint32_t sector = 0;
  if (!DiskSector(ex, first, count, &sector)) return EINVAL;
  DiskHandle* disk = ex->disk();
  const int rc = disk->write(disk, sector, count, data);
  return rc == 0 ? 0 : Failure(rc, why);
}

// The sectors [*first, *first + *count) that hold the bytes.
void SectorsOf(uint64_t offset, uint64_t len, uint64_t* first, uint32_t* count) {
  *first = offset / DISK_SECTOR_SIZE;
  *count = static_cast<uint32_t>((offset + len + DISK_SECTOR_SIZE - 1) / DISK_SECTOR_SIZE - *first);
}

bool Aligned(uint64_t offset, uint64_t len) { return offset % DISK_SECTOR_SIZE == 0 && len % DISK_SECTOR_SIZE == 0; }

// The write of Backend_WriteBytes under the disk lock, without its FUA.
int WriteBytesLocked(Export* ex, uint64_t offset, uint32_t len, const uint8_t* data, std::vector<uint8_t>* scratch,
                     std::string* why) {
  uint64_t first = 0;
  uint32_t count = 0;
  SectorsOf(offset, len, &first, &count);
  std::lock_guard<std::mutex> hold(ex->diskLock());
  int rc = 0;
  if (len == 0) {
    // Reaches the disk as a write of no sectors, as the sector path does.
    rc = WriteLocked(ex, first, 0, data, why);
  } else if (Aligned(offset, len)) {
    rc = WriteLocked(ex, first, count, data, why);
  } else {
    // The first and the last sector as they are, the data laid over them,
    // then the whole run: one write, nothing seen half done.
    scratch->resize(size_t{count} * DISK_SECTOR_SIZE);
    uint8_t* run = scratch->data();
    rc = ReadLocked(ex, first, 1, run, why);
    if (rc == 0 && count > 1) rc = ReadLocked(ex, first + count - 1, 1, run + size_t{count - 1} * DISK_SECTOR_SIZE, why);
    if (rc == 0) {
      std::memcpy(run + offset % DISK_SECTOR_SIZE, data, len);
      rc = WriteLocked(ex, first, count, run, why);
    }
  }
  return rc;
}

}  // namespace

int Backend_ReadBytes(Export* ex, uint64_t offset, uint32_t len, uint8_t* out, std::vector<uint8_t>* scratch,
                      std::string* why) {
  if (len == 0) return 0;
  uint64_t first = 0;
  uint32_t count = 0;
  SectorsOf(offset, len, &first, &count);
  std::lock_guard<std::mutex> hold(ex->diskLock());
  if (Aligned(offset, len)) return ReadLocked(ex, first, count, out, why);
  scratch->resize(size_t{count} * DISK_SECTOR_SIZE);
  const int rc = ReadLocked(ex, first, count, scratch->data(), why);
  if (rc == 0) std::memcpy(out, scratch->data() + offset % DISK_SECTOR_SIZE, len);
  return rc;
}

int Backend_WriteBytes(Export* ex, uint64_t offset, uint32_t len, const uint8_t* data, bool fua,
                       std::vector<uint8_t>* scratch, std::string* why) {
  if (ex->readOnly()) return EPERM;
  const int rc = WriteBytesLocked(ex, offset, len, data, scratch, why);
  // FUA takes the export's flush, which answers a failed earlier flush
  // too: the write is not stable when what came before may be lost.
  if (rc != 0 || !fua) return rc;
  return Backend_Request(ex, BackendOp::kFlush, 0, 0, nullptr, why);
}

int Backend_Zero(Export* ex, uint64_t offset, uint64_t len, bool fua, std::vector<uint8_t>* scratch,
                 std::string* why) {
  if (ex->readOnly()) return EPERM;
  static const std::vector<uint8_t> zeros(1 << 20);
  std::vector<BackendStatus> status;
  for (uint64_t at = offset, stop = offset + len; at < stop;) {
    const uint64_t piece = std::min<uint64_t>(stop - at, zeros.size());
    int rc = Backend_BlockStatus(ex, at, piece, false, &status);
    if (rc != 0) return rc;
    for (const BackendStatus& s : status) {
      if ((s.flags & NBD_STATE_ZERO) == 0) {
        rc = Backend_WriteBytes(ex, at, s.length, zeros.data(), false, scratch, why);
        if (rc != 0) return rc;
      }
      at += s.length;
    }
  }
  return fua ? Backend_Request(ex, BackendOp::kFlush, 0, 0, nullptr, why) : 0;
}

namespace {

// Appends the runs of [offset, offset + len), len at most a window, to
// `out`, merging with its last run. False once a run would not fit in 32
// bits: the rest waits for the next call.
// `depth`: the runs' values are depths in the chain (Backend_DepthStatus),
// not NBD_STATE_* flags.
bool StatusOfWindow(Export* ex, uint64_t offset, uint64_t len, bool depth, std::vector<BackendStatus>* out) {
  uint64_t first = 0;
  uint32_t count = 0;
  SectorsOf(offset, len, &first, &count);
  std::vector<DiskExtent> runs;
  // A range whose map cannot be read is data; its reason is dropped.
  const bool mapped = Backend_MapRead(ex, first, count, &runs, true);
  if (!mapped) runs.assign(1, DiskExtent{0, 0, uint64_t{count} * DISK_SECTOR_SIZE});
  uint64_t runStart = first * DISK_SECTOR_SIZE;  // where the current run begins, in bytes of the extent
  for (const DiskExtent& r : runs) {
    const uint64_t from = std::max(runStart, offset), to = std::min(runStart + r.length, offset + len);
    runStart += r.length;
    if (from >= to) continue;
    uint32_t flags = r.fd < 0 ? NBD_STATE_HOLE | NBD_STATE_ZERO : 0;
    // A range whose map cannot be read is taken as the top file's.
    if (depth) flags = mapped ? Disk_FileDepth(ex->disk(), r.fd) : 1;
    const uint64_t n = to - from;
    if (!out->empty() && out->back().flags == flags && out->back().length + n <= UINT32_MAX) {
      out->back().length += static_cast<uint32_t>(n);
      continue;
    }
    // A run's length is 32 bits: what does not fit waits for the next call.
    const uint64_t room = UINT32_MAX - (DISK_SECTOR_SIZE - 1);
    out->push_back({static_cast<uint32_t>(std::min(n, room)), flags});
    if (n > room) return false;
  }
  return true;
}

}  // namespace

namespace {

int StatusRuns(Export* ex, uint64_t offset, uint64_t len, bool one, bool depth, std::vector<BackendStatus>* out) {
  out->clear();
  const uint64_t stop = offset + std::min(len, kMaxStatusBytes);
  for (uint64_t at = offset; at < stop;) {
    // Windows end on whole sectors, so that none maps a sector twice.
    const uint64_t end = std::min(stop, (at / kStatusWindowBytes + 1) * kStatusWindowBytes);
    if (!StatusOfWindow(ex, at, end - at, depth, out)) break;
    if (one && out->size() > 1) break;
    at = end;
  }
  if (one && out->size() > 1) out->resize(1);
  return 0;
}

}  // namespace

int Backend_BlockStatus(Export* ex, uint64_t offset, uint64_t len, bool one, std::vector<BackendStatus>* out) {
  return StatusRuns(ex, offset, len, one, false, out);
}

int Backend_DepthStatus(Export* ex, uint64_t offset, uint64_t len, bool one, std::vector<BackendStatus>* out) {
  return StatusRuns(ex, offset, len, one, true, out);
}
