// Until the write path is built, writes and allocation refuse with a
// message, so writable handles link and fail cleanly instead of changing
// the file.
#include "disklib/cowdisk.h"
#include "disklib/cowdisk_state.h"
#include "msg/msg.h"

namespace {

void COWDiskWriteNotBuilt(DiskHandle* disk) {
  Msg_Append("msg.cowdisk.writeNotBuilt", "Cannot write to %s: writing COW disks is not supported yet.\n",
             disk->name.c_str());
}

}  // namespace

int COWDiskWrite(DiskHandle* disk, uint32_t first, uint32_t count, const void* buf) {
  (void)first;
  (void)count;
  (void)buf;
  COWDiskWriteNotBuilt(disk);
  return -1;
}

bool COWDiskMapAllocate(DiskHandle* disk, uint32_t s, uint32_t* fileSector, uint32_t* runLength) {
  (void)s;
  *fileSector = 0;
  *runLength = 0;
  COWDiskWriteNotBuilt(disk);
  return false;
}
