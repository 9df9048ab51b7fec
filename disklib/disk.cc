// The disk-type registry, handle allocation and the lock step.
#include "disklib/disk.h"

#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "config/config.h"
#include "disklib/cowdisk.h"
#include "disklib/diskmap.h"
#include "disklib/stubdisk.h"
#include "host/hostposix.h"
#include "msg/msg.h"
#include "platform/diag.h"
#include "platform/unique_fd.h"

namespace {

// The last open failed in a lock step (see Disk_OpenRefusedByLock).
bool g_lockRefused = false;

// The handles that hold a lock, in the order they took it, with the process
// that took it: a forked child inherits the list but not the locks.
struct HeldLock {
  DiskHandle* disk;
  pid_t owner;
};
std::vector<HeldLock> g_heldLocks;

// Process-wide because a signal handler sets it (Disk_RequestStop).
volatile sig_atomic_t g_stopRequested = 0;

DiskAbortFn g_abortHandler = nullptr;

// Read-only opens take no lock (Disk_SetForceShare).
bool g_forceShare = false;

// The front end's report of a lock that could not be had, or null for the
// hints (Disk_SetLockReport).
DiskLockReportFn g_lockReport = nullptr;

void DiskForgetLock(const DiskHandle* disk) {
  for (size_t i = g_heldLocks.size(); i-- > 0;) {
    if (g_heldLocks[i].disk == disk) g_heldLocks.erase(g_heldLocks.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

}  // namespace

const DiskOpenerFn DiskTypeOpeners[] = {
    StubDisk_Open,
    StubDisk_Open,
    COWDisk_Open,
    StubDisk_Open,
    nullptr,
};

namespace {

// A mapping that fails leaves nothing pending that was not pending before:
// the read or write that follows finds the same fault and reports it.
bool DiskMapWith(bool (*map)(DiskHandle*, uint32_t, uint32_t, std::vector<DiskExtent>*), DiskHandle* disk,
                 uint32_t first, uint32_t count, std::vector<DiskExtent>* out) {
  out->clear();
  if (map == nullptr || uint64_t{first} + count > disk->capacity) return false;
  const bool hadPending = Msg_HasPending();
  if (map(disk, first, count, out)) return true;
  if (!hadPending) Msg_Reset();
  out->clear();
  return false;
}

}  // namespace

bool Disk_MapRead(DiskHandle* disk, uint32_t first, uint32_t count, std::vector<DiskExtent>* out) {
  return DiskMapWith(disk->storedRuns != nullptr ? disk->storedRuns->mapRead : nullptr, disk, first, count, out);
}

bool Disk_MapRewrite(DiskHandle* disk, uint32_t first, uint32_t count, std::vector<DiskExtent>* out) {
  // A handle without a write slot is read-only: it rewrites nothing.
  const bool can = disk->write != nullptr && disk->storedRuns != nullptr;
  return DiskMapWith(can ? disk->storedRuns->mapRewrite : nullptr, disk, first, count, out);
}

int Disk_WriteFromPipe(DiskHandle* disk, const std::vector<DiskExtent>& extents, const uint8_t* head, size_t headLen,
                       int pipeFd, uint8_t* scratch) {
  DIAG_ASSERT(FILEID_DISKLIB, disk->write != nullptr && disk->storedRuns != nullptr &&
                                  disk->storedRuns->writeFromPipe != nullptr);
  return disk->storedRuns->writeFromPipe(disk, extents, head, headLen, pipeFd, scratch);
}

int Disk_Flush(DiskHandle* disk) {
  DIAG_ASSERT(FILEID_DISKLIB, disk != nullptr);
  return disk->flush != nullptr ? disk->flush(disk) : 0;
}

void Disk_SetNeverFlushed(DiskHandle* disk, bool never) {
  DIAG_ASSERT(FILEID_DISKLIB, disk != nullptr);
  disk->neverFlushed = never;
}

namespace {

// Opens under way that take no lock; the parents such an open opens take
// none either, so that a chain is read without any lock file.
int g_unlockedOpens = 0;

DiskHandle* DiskOpenNamed(const char* name, bool writable, bool lockForWriting, bool lock) {
  lock = lock && g_unlockedOpens == 0 && !(g_forceShare && !writable && !lockForWriting);
  if (!lock) ++g_unlockedOpens;
  struct Leave {
    bool counted;
    ~Leave() {
      if (counted) --g_unlockedOpens;
    }
  } leave{!lock};
  // A parent's open runs inside its child's and may set this again; nothing
  // clears it after that, so a child that fails because of its parent's
  // lock reports the refusal too.
  g_lockRefused = false;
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

}  // namespace

DiskHandle* Disk_Open(const char* name, bool writable, bool lockForWriting) {
  return DiskOpenNamed(name, writable, lockForWriting, true);
}

DiskHandle* Disk_OpenWithoutLock(const char* name, bool writable) {
  return DiskOpenNamed(name, writable, writable, false);
}

DiskHandle* DiskHandleAlloc(const char* name) {
  DiskHandle* disk = new (std::nothrow) DiskHandle{};
  if (disk == nullptr) DIAG_NOT_IMPLEMENTED(FILEID_DISKLIB);
  disk->name = name;
  return disk;
}

void DiskHandleFree(DiskHandle* disk) {
  if (disk == nullptr) return;
  DiskForgetLock(disk);
  *disk = DiskHandle{};
  delete disk;
}

namespace {

constexpr size_t kLockBaseSize = 1000;

struct DiskInfoDeleter {
  void operator()(DiskInfo* info) const { Disk_FreeInfo(info); }
};

// The handle's name as its getInfo reports it: the name both lock calls get.
std::string DiskLockName(DiskHandle* disk) {
  std::unique_ptr<DiskInfo, DiskInfoDeleter> info(static_cast<DiskInfo*>(std::calloc(1, sizeof(DiskInfo))));
  if (info == nullptr) DIAG_NOT_IMPLEMENTED(FILEID_DISKLIB);
  disk->getInfo(disk, info.get());
  return info->name != nullptr ? info->name : disk->name;
}

}  // namespace

bool DiskLock(const char* name, DiskHandle* disk, bool forWriting) {
  disk->locked = 0;
  if (!Config_GetBool(true, "disk.locking")) return true;

  const std::string file = DiskLockName(disk);
  char base[kLockBaseSize] = "";
  const int locked = HostPosix_Lock(file.c_str(), !forWriting, base, sizeof base);
  if ((locked == 0 || locked == -1) && g_lockReport != nullptr) {
    g_lockRefused = true;
    const DiskLockRefusal refusal{name, file.c_str(), base, forWriting, locked == 0};
    g_lockReport(&refusal);
    return false;
  }
  switch (locked) {
    case 1:
      disk->locked = 1;
      disk->lockedForWriting = forWriting;
      try {
        g_heldLocks.push_back({disk, g_sys.getpid()});
      } catch (const std::bad_alloc&) {
        DIAG_NOT_IMPLEMENTED(FILEID_DISKLIB);
      }
      return true;
    case 0:
      Msg_Hint(true, "hint.disklib.islocked", MSG_HINT_OK,
               "Opening disk %s failed because it is locked by other VMs.\n\nA single VM may hold a write lock "
               "(persistent or undoable disk), or multiple VMs may hold a read lock (nonpersistent disk).\n\nIt "
               "is also possible that the existing locks are stale.  Check the files\n\n%s.READLOCK\n%s.WRITELOCK"
               "\n\nThey contain lines in the form PID [HOSTNAME], indicating that process PID on host HOSTNAME "
               "is holding the lock (a missing HOSTNAME refers to the local host).  If none of these processes "
               "exist, the files may be safely removed.\n\nRemoving valid locks may lead to corruption of your "
               "disk file.\n",
               name, base, base);
      Msg_Append("msg.disklib.islocked", "Disk file %s is locked by other VMs.\n", name);
      g_lockRefused = true;
      return false;
    case -1:
      if (Msg_Hint(true, "hint.disklib.lockerror", MSG_HINT_OKCANCEL,
                   "An error occurred while attempting to lock disk %s.  Pelnix cannot detect if other processes "
                   "are using this disk at this time.\n\nIf your disk is on a FAT filesystem, this message is "
                   "harmless. You can press OK safely if you are certain that no other application is currently "
                   "accessing the disk.\n\nPress OK to continue, Cancel to abort.  If you choose not to show "
                   "this hint in the future, an OK answer is implied.\n",
                   name) == 1) {
        Msg_Append("msg.disklib.lockerror", "Failed to lock disk file %s for %s.\n", name,
                   forWriting ? "writing" : "reading");
        g_lockRefused = true;
        return false;
      }
      // OK, or the hint is switched off: the disk is used without a lock,
      // and the protocol's own messages are dropped.
      Msg_Reset();
      return true;
    default:
      DIAG_NOTREACHED(FILEID_DISKLIB);
  }
}

bool DiskUnlock(DiskHandle* disk) {
  if (!disk->locked) return true;
  DiskForgetLock(disk);
  const std::string file = DiskLockName(disk);
  if (HostPosix_Unlock(file.c_str(), !disk->lockedForWriting, nullptr, 0) < 0) {
    Msg_Post(MSG_ERROR, "msg.disklib.unlock", "Error unlocking disk file %s.\n", disk->name.c_str());
    return false;
  }
  return true;
}

bool Disk_OpenRefusedByLock() { return g_lockRefused; }

void Disk_SetForceShare(bool on) { g_forceShare = on; }

void Disk_SetLockReport(DiskLockReportFn report) { g_lockReport = report; }

void Disk_ReleaseLocks() {
  const pid_t self = g_sys.getpid();
  // Latest first, as closing a chain does; DiskUnlock takes each entry out.
  for (size_t i = g_heldLocks.size(); i-- > 0;) {
    if (i >= g_heldLocks.size() || g_heldLocks[i].owner != self) continue;
    DiskHandle* disk = g_heldLocks[i].disk;
    DiskUnlock(disk);
    disk->locked = 0;  // a later close must not release it again
  }
}

void Disk_RequestStop() { g_stopRequested = 1; }

bool Disk_StopRequested() { return g_stopRequested != 0; }

bool Disk_CheckStop() {
  if (!g_stopRequested) return false;
  Msg_Append("msg.disk.stopped", "Stopped by a termination signal.\n");
  return true;
}

void Disk_SetAbortHandler(DiskAbortFn handler) { g_abortHandler = handler; }

DiskAbortFn Disk_GetAbortHandler() { return g_abortHandler; }

void Disk_ResetForTest() {
  g_heldLocks.clear();
  g_lockRefused = false;
  g_stopRequested = 0;
  g_abortHandler = nullptr;
}
