// Requests against the export's disk.
#include "export/backend.h"

#include <cerrno>
#include <mutex>

#include "disklib/disk.h"
#include "export/export.h"
#include "msg/msg.h"

namespace {

// The disk sector of the range, when it lies inside the disk. The disk's
// sectors are 32-bit numbers: a range inside it starts below its capacity.
bool DiskSector(const Export* ex, uint64_t first, uint32_t count, uint32_t* sector) {
  uint64_t at = 0;
  if (!Extent_DiskSector(ex->extent(), first, count, ex->disk()->capacity, &at)) return false;
  *sector = static_cast<uint32_t>(at);
  return true;
}

// A slot's failure as an errno value, its reason moved from the pending
// message text into *why: a slot answers the errno its failure policy gave
// up with, or -1 (damage, refusal).
int Failure(int rc, std::string* why) {
  if (why != nullptr) *why = Msg_HasPending() ? Msg_PendingText() : "";
  Msg_Reset();
  return rc > 0 ? rc : EIO;
}

}  // namespace

int Backend_Request(Export* ex, BackendOp op, uint64_t first, uint32_t count, void* buf, std::string* why) {
  DiskHandle* disk = ex->disk();
  std::lock_guard<std::mutex> hold(ex->diskLock());
  if (op == BackendOp::kFlush) return Disk_Flush(disk);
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

bool Backend_MapRead(Export* ex, uint64_t first, uint32_t count, std::vector<DiskExtent>* out) {
  std::lock_guard<std::mutex> hold(ex->diskLock());
  uint32_t sector = 0;
  return DiskSector(ex, first, count, &sector) && Disk_MapRead(ex->disk(), sector, count, out);
}

bool Backend_MapRewrite(Export* ex, uint64_t first, uint32_t count, std::vector<DiskExtent>* out) {
  std::lock_guard<std::mutex> hold(ex->diskLock());
  uint32_t sector = 0;
  return !ex->readOnly() && DiskSector(ex, first, count, &sector) &&
         Disk_MapRewrite(ex->disk(), sector, count, out);
}

int Backend_WriteFromPipe(Export* ex, const std::vector<DiskExtent>& extents, const uint8_t* head, size_t headLen,
                          int pipeFd, uint8_t* scratch, std::string* why) {
  std::lock_guard<std::mutex> hold(ex->diskLock());
  const int rc = Disk_WriteFromPipe(ex->disk(), extents, head, headLen, pipeFd, scratch);
  return rc == 0 ? 0 : Failure(rc, why);
}
