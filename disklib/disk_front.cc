// The library front: whole-disk operations through the registry and the
// handle slots.
//
// A copy reads the source in chunks of whole grains and writes them into
// the new root disk, whose write path leaves all-zero grains out; the file
// is the one a copy sector by sector would make. Where the source is a COW
// chain, only the sectors some file of it stores are read: the others read
// as zeros and would not be stored anyway.
#include "disklib/disk_front.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "disklib/cowdisk_layout.h"
#include "disklib/cowdisk_ops.h"
#include "msg/msg.h"
#include "platform/diag.h"
#include "platform/syscall.h"

namespace {

struct DiskCloser {
  void operator()(DiskHandle* disk) const { disk->close(disk); }
};
using DiskPtr = std::unique_ptr<DiskHandle, DiskCloser>;

struct InfoFreer {
  void operator()(DiskInfo* info) const { Disk_FreeInfo(info); }
};

// The new disk of Disk_Create and Disk_Copy, open, or null (reason pending).
DiskHandle* DiskCreateNew(const char* name, uint32_t cylinders, uint32_t heads, uint32_t sectors,
                          const DiskCreateParams* params) {
  if (params->type == DISK_TYPE_KIND2) {
    Msg_Append("msg.disklib.createUnsupported",
               "Cannot create %s: disks of type %d cannot be created; only COW disks (type %d) can.\n", name,
               params->type, DISK_TYPE_COW);
    return nullptr;
  }
  DIAG_ASSERT(FILEID_DISKLIB, params->type == DISK_TYPE_COW);
  DiskOpenResult r = COWDisk_Create(name, false, true, cylinders, heads, sectors, nullptr, params->reserve);
  return r.kind == DiskOpenResult::Kind::Opened ? r.handle : nullptr;
}

// True when every file of the chain is a COW file that reads as it stores.
bool DiskChainIsPlainCOW(DiskHandle* disk) {
  for (DiskHandle* d = disk; d != nullptr; d = d->parent) {
    if (!COWDiskIsCOW(d) || d->validRange != nullptr) return false;
  }
  return true;
}

// The runs of the source worth reading: where its chain stores something,
// or the whole disk for a source of another kind.
bool DiskRunsToCopy(DiskHandle* source, std::vector<COWDiskExtentRun>* runs) {
  runs->clear();
  if (!DiskChainIsPlainCOW(source)) {
    if (source->capacity != 0) runs->push_back({0, source->capacity});
    return true;
  }
  std::vector<COWDiskRun> map;
  std::vector<std::string> files;
  if (!COWDisk_MapChain(source, &map, &files)) return false;
  for (const COWDiskRun& r : map) {
    if (!runs->empty() && uint64_t{runs->back().first} + runs->back().count == r.first) {
      runs->back().count += r.count;
    } else {
      runs->push_back({r.first, r.count});
    }
  }
  return true;
}

// True (reason pending) when `name` is one of the files of the open chain
// `disk`: creating it would truncate a file that is being read.
bool DiskIsFileOfChain(DiskHandle* disk, const char* name, const char* what) {
  struct stat target;
  if (g_sys.stat(name, &target) != 0) return false;
  for (DiskHandle* d = disk; d != nullptr; d = d->parent) {
    struct stat sb;
    if (g_sys.stat(d->name.c_str(), &sb) == 0 && sb.st_dev == target.st_dev && sb.st_ino == target.st_ino) {
      Msg_Append("msg.disklib.targetInChain", "Cannot create %s: it is %s, which the new disk is made from.\n", name,
                 what);
      return true;
    }
  }
  return false;
}

bool DiskCopyRuns(DiskHandle* source, DiskHandle* target, const std::vector<COWDiskExtentRun>& runs) {
  uint64_t total = 0;
  for (const COWDiskExtentRun& r : runs) total += r.count;
  std::vector<uint8_t> buf(size_t{COWDISK_CHUNK_SECTORS} * DISK_SECTOR_SIZE);
  uint64_t copied = 0;
  COWDiskWriteback writeback(target);
  int last = -1;
  for (const COWDiskExtentRun& run : runs) {
    for (uint32_t done = 0; done < run.count;) {
      if (Disk_CheckStop()) return false;
      const int percent = static_cast<int>(copied * 100 / total);
      if (percent != last) {
        last = percent;
        Msg_Progress(percent, "msg.disklib.copyStatus", "Copying %s to %s", source->name.c_str(),
                     target->name.c_str());
      }
      // Chunks end at a chunk boundary of the disk, a whole grain.
      const uint32_t at = run.first + done;
      const uint32_t n = std::min(run.count - done, COWDISK_CHUNK_SECTORS - at % COWDISK_CHUNK_SECTORS);
      if (source->read(source, at, n, buf.data()) != 0) return false;
      if (target->write(target, at, n, buf.data()) != 0) return false;
      writeback.Wrote(n);
      done += n;
      copied += n;
    }
  }
  Msg_Progress(100, "msg.disklib.copyDone", "Finished copying %s to %s", source->name.c_str(),
               target->name.c_str());
  return true;
}

}  // namespace

bool Disk_RunsToCopy(DiskHandle* disk, std::vector<COWDiskExtentRun>* runs) { return DiskRunsToCopy(disk, runs); }

bool Disk_IsFileOfChain(DiskHandle* disk, const char* name, const char* what) {
  return DiskIsFileOfChain(disk, name, what);
}

bool Disk_Create(const char* name, uint32_t cylinders, uint32_t heads, uint32_t sectors,
                 const DiskCreateParams* params) {
  DiskHandle* disk = DiskCreateNew(name, cylinders, heads, sectors, params);
  if (disk == nullptr) return false;
  disk->close(disk);
  return true;
}

bool Disk_Copy(const char* newName, const char* sourceName, const DiskCreateParams* params) {
  if (params->type == DISK_TYPE_KIND2) {
    // Refused before the source is opened: nothing is locked or created.
    return DiskCreateNew(newName, 0, 0, 0, params) != nullptr;
  }
  DiskPtr source(Disk_Open(sourceName, false, false));
  if (source == nullptr) return false;
  DIAG_ASSERT(FILEID_DISKLIB, source->read != nullptr && source->getInfo != nullptr);
  std::unique_ptr<DiskInfo, InfoFreer> info(static_cast<DiskInfo*>(std::calloc(1, sizeof(DiskInfo))));
  if (info == nullptr) DIAG_NOT_IMPLEMENTED(FILEID_DISKLIB);
  source->getInfo(source.get(), info.get());
  if (DiskIsFileOfChain(source.get(), newName, "a file of the disk being copied")) return false;
  std::vector<COWDiskExtentRun> runs;
  if (!DiskRunsToCopy(source.get(), &runs)) return false;
  // Built beside its name and put there only when complete and flushed.
  DIAG_ASSERT(FILEID_DISKLIB, params->type == DISK_TYPE_COW);
  DiskOpenResult built =
      COWDisk_Build(newName, true, info->cylinders, info->heads, info->sectors, nullptr, params->reserve);
  if (built.kind != DiskOpenResult::Kind::Opened) return false;
  DiskHandle* target = built.handle;
  DIAG_ASSERT(FILEID_DISKLIB, target->write != nullptr && target->remove != nullptr);
  // No one sees the new file before it is complete and flushed, so the
  // order in which its bytes reach the device does not matter: its table
  // entries go out with its grains instead of waiting for syncs on the way.
  Disk_SetNeverFlushed(target, true);
  if (DiskCopyRuns(source.get(), target, runs) && COWDisk_Finish(target)) {
    target->close(target);
    return true;
  }
  Msg_Append("msg.disklib.copyFailed", "Aborting creation of disk %s\n", newName);
  if (!target->remove(target)) {
    Msg_Append("msg.disklib.cleanupFailed", "Failed to cleanup incomplete disk %s\n", newName);
  }
  return false;
}

bool Disk_CreateChild(const char* childName, const char* parentName, uint32_t reserve) {
  DiskHandle* parent = Disk_Open(parentName, false, false);
  if (parent == nullptr) return false;
  if (DiskIsFileOfChain(parent, childName, "a file of the parent disk")) {
    parent->close(parent);
    return false;
  }
  DiskOpenResult r = COWDisk_Create(childName, false, false, 0, 0, 0, parent, reserve);
  if (r.kind != DiskOpenResult::Kind::Opened) {
    parent->close(parent);
    return false;
  }
  // The child owns the parent: closing it closes both.
  r.handle->close(r.handle);
  return true;
}

DiskInfo* Disk_GetInfo(const char* name) {
  DiskInfo* info = static_cast<DiskInfo*>(std::calloc(1, sizeof(DiskInfo)));
  if (info == nullptr) Panic("malloc fail in Disk_GetInfo()\n");
  DiskHandle* disk = Disk_OpenWithoutLock(name, false);
  if (disk == nullptr) {
    std::free(info);
    return nullptr;
  }
  disk->getInfo(disk, info);
  disk->close(disk);
  return info;
}

bool Disk_Delete(const char* name) {
  // Under the writer lock: any other holder, even a reader, keeps the file.
  DiskHandle* disk = Disk_Open(name, false, true);
  if (disk == nullptr) return false;
  if (disk->remove != nullptr) return disk->remove(disk);
  disk->close(disk);
  Msg_Append("msg.disklib.deleteFailed", "Cannot delete %s: operation not supported.\n", name);
  return false;
}
