// The disk-type registry, handle allocation and the lock step.
#include "disklib/disk.h"

#include <fcntl.h>

#include <cerrno>
#include <new>

#include "disklib/cowdisk.h"
#include "disklib/stubdisk.h"
#include "msg/msg.h"
#include "platform/diag.h"
#include "platform/unique_fd.h"

const DiskOpenerFn DiskTypeOpeners[] = {
    StubDisk_Open,
    StubDisk_Open,
    COWDisk_Open,
    StubDisk_Open,
    nullptr,
};

DiskHandle* Disk_Open(const char* name, bool writable, bool lockForWriting) {
  return DiskOpen(name, writable, lockForWriting, true);
}

DiskHandle* DiskOpen(const char* name, bool writable, bool lockForWriting, bool lock) {
  // The file must be readable before any type is asked about it.
  // O_NONBLOCK: opening a FIFO named as a disk must not wait for a writer.
  UniqueFd probe(g_sys.open(name, O_RDONLY | O_NONBLOCK, 0));
  if (!probe.valid()) {
    Msg_Append("msg.disk.notFound", "Failed to open disk %s: %s\n", name, Msg_ErrString());
    return nullptr;
  }
  probe.reset();

  for (const DiskOpenerFn* opener = DiskTypeOpeners; *opener != nullptr; ++opener) {
    DiskOpenResult r = (*opener)(name, writable);
    switch (r.kind) {
      case DiskOpenResult::Kind::Failed:
        return nullptr;
      case DiskOpenResult::Kind::Opened:
        if (lock && !DiskLock(name, r.handle, lockForWriting)) {
          r.handle->close(r.handle);
          return nullptr;
        }
        return r.handle;
      case DiskOpenResult::Kind::NotThisType:
        // Whatever the opener said while finding the file is not its type
        // must never show.
        Msg_Reset();
        break;
    }
  }
  Msg_Append("msg.disklib.notRecognized", "\"%s\" is not a recognized disk type.\n", name);
  return nullptr;
}

DiskHandle* DiskHandleAlloc(const char* name) {
  DiskHandle* disk = new (std::nothrow) DiskHandle{};
  if (disk == nullptr) DIAG_NOT_IMPLEMENTED(FILEID_DISKLIB);
  disk->name = name;
  return disk;
}

void DiskHandleFree(DiskHandle* disk) {
  if (disk == nullptr) return;
  *disk = DiskHandle{};
  delete disk;
}

bool DiskLock(const char* name, DiskHandle* disk, bool forWriting) {
  // Lock files are not built yet: every disk may be used.
  (void)name;
  (void)disk;
  (void)forWriting;
  return true;
}

bool DiskUnlock(DiskHandle* disk) {
  if (disk == nullptr || !disk->locked) return true;
  disk->locked = 0;
  disk->lockedForWriting = 0;
  return true;
}
