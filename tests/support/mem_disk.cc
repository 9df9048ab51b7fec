// The in-memory test disk.
#include "tests/support/mem_disk.h"

#include <cstring>

#include "msg/msg.h"

namespace testsupport {

// The byte count is formed in 64 bits, so a capacity near the 32-bit limit does not wrap.
MemDisk::MemDisk(uint32_t capacity, bool writable)
    : bytes_(uint64_t{capacity} * DISK_SECTOR_SIZE), handle_(DiskHandleAlloc("mem")) {
  handle_->capacity = capacity;
  handle_->state = this;
  handle_->read = Read;
  handle_->write = writable ? Write : nullptr;
  handle_->flush = writable ? Flush : nullptr;
  handle_->close = Close;
  handle_->getInfo = GetInfo;
}

MemDisk::~MemDisk() {
  // The close slot has already freed the handle when `closed` is set, so freeing here again would
  // be a double free.
  if (!closed) DiskHandleFree(handle_);
}

void MemDisk::FillPattern() {
  // The cast keeps the low byte. With 512-byte sectors i * 7 alone repeats in each sector (512 * 7
  // is a multiple of 256), so the second term sets them apart: sector 0 starts with 0, sector 1
  // with 1.
  for (size_t i = 0; i < bytes_.size(); ++i) bytes_[i] = static_cast<uint8_t>(i * 7 + i / DISK_SECTOR_SIZE);
}

bool MemDisk::MayMove(uint32_t first, uint32_t count, bool fail, const char* op) {
  // The sum is 64-bit, so 0xFFFFFFFF + 1 is refused instead of wrapping to 0. This test precedes
  // the injected failure, so a bad range is counted even while failures are on.
  if (uint64_t{first} + count > handle_->capacity) {
    ++outOfRange;
    Msg_Append("msg.memdisk.range", "Sectors %u+%u are beyond the disk\n", first, count);
    return false;
  }
  if (fail) {
    Msg_Append("msg.memdisk.failed", "Injected %s failure\n", op);
    return false;
  }
  return true;
}

int MemDisk::Read(DiskHandle* disk, uint32_t first, uint32_t count, void* buf) {
  MemDisk* self = Of(disk);
  // Counted before the checks, so refused calls are included.
  ++self->reads;
  if (!self->MayMove(first, count, self->failReads, "read")) return -1;
  std::memcpy(buf, self->Sector(first), uint64_t{count} * DISK_SECTOR_SIZE);
  return 0;
}

int MemDisk::Write(DiskHandle* disk, uint32_t first, uint32_t count, const void* buf) {
  MemDisk* self = Of(disk);
  ++self->writes;
  if (!self->MayMove(first, count, self->failWrites, "write")) return -1;
  std::memcpy(self->Sector(first), buf, uint64_t{count} * DISK_SECTOR_SIZE);
  return 0;
}

int MemDisk::Flush(DiskHandle* disk) {
  MemDisk* self = Of(disk);
  ++self->flushes;
  // The hook runs before flushAnswer is read, so it can still change this call's answer.
  if (self->onFlush) self->onFlush();
  return self->flushAnswer;
}

void MemDisk::Close(DiskHandle* disk) {
  MemDisk* self = Of(disk);
  self->closed = true;
  DiskHandleFree(disk);
  self->handle_ = nullptr;
}

void MemDisk::GetInfo(DiskHandle* disk, DiskInfo* info) {
  std::memset(info, 0, sizeof *info);
  info->name = strdup(disk->name.c_str());
  info->capacity = disk->capacity;
  info->isRoot = 1;
}

}  // namespace testsupport
