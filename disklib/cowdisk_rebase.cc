// Recording a new parent in a child disk.
//
// A safe rebase keeps what the child reads: every grain the child does not
// store itself, and that its old parent chain and the new parent might
// read differently (some file of either stores a sector of it), is
// compared, and where the two differ the old chain's grain is written into
// the child first. Those writes change nothing the child reads, so a crash
// among them leaves a child that still reads as before with its old
// parent. Only then is the header rewritten: the parent's name and
// generation in a copy of the child made beside it, which takes the
// child's place once flushed, so a crash leaves the old header or the new
// one. The child keeps its own generation: what it reads did not change,
// and children made of it stay valid.
//
// An unsafe rebase (-u) rewrites the header alone: for a parent that was
// moved or copied, whose old name may not open any more.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "disklib/cowdisk.h"
#include "disklib/cowdisk_layout.h"
#include "disklib/cowdisk_ops.h"
#include "disklib/cowdisk_state.h"
#include "disklib/disk_front.h"
#include "msg/msg.h"
#include "platform/syscall.h"
#include "platform/unique_fd.h"

namespace {

constexpr size_t kParentNameOffset = 32;
constexpr size_t kParentNameField = 1024;
constexpr size_t kParentGenerationOffset = 1056;
constexpr size_t kGenerationOffset = 1060;

struct DiskCloser {
  void operator()(DiskHandle* disk) const { disk->close(disk); }
};
using DiskPtr = std::unique_ptr<DiskHandle, DiskCloser>;

// True (reason pending) when the child is a file of the chain `parent`:
// it would become its own parent.
bool COWDiskWouldLoop(const char* child, DiskHandle* parent) {
  struct stat c;
  if (g_sys.stat(child, &c) != 0) return false;
  for (DiskHandle* d = parent; d != nullptr; d = d->parent) {
    struct stat sb;
    if (g_sys.stat(d->name.c_str(), &sb) == 0 && sb.st_dev == c.st_dev && sb.st_ino == c.st_ino) {
      Msg_Append("msg.cowdisk.rebaseLoop", "Cannot rebase %s onto %s: %s is a file of that disk's own chain.\n",
                 child, parent->name.c_str(), d->name.c_str());
      return true;
    }
  }
  return false;
}

bool COWDiskSameFile(const char* a, const char* b) {
  struct stat x, y;
  return g_sys.stat(a, &x) == 0 && g_sys.stat(b, &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

// Locks held by this rebase besides its open disks: reader locks on the
// files of the new parent's chain that this process
// does not hold already through the child's own chain (a file locked twice
// by one process would be unlocked twice). Taking one is refused while
// anyone writes that file. Given back when the object goes.
class ChainReaderLocks {
 public:
  ~ChainReaderLocks() {
    for (DiskHandle* h : holders_) {
      DiskUnlock(h);
      DiskHandleFree(h);
    }
  }
  // False, with the reason pending, when a lock is refused.
  bool Take(DiskHandle* chain, DiskHandle* held) {
    for (DiskHandle* d = chain; d != nullptr; d = d->parent) {
      bool already = false;
      for (DiskHandle* h = held; h != nullptr && !already; h = h->parent) {
        already = COWDiskSameFile(h->name.c_str(), d->name.c_str());
      }
      if (!already && !TakeOne(d->name.c_str(), false)) return false;
    }
    return true;
  }
  // The lock of one file; false, with the reason pending, when refused.
  bool TakeOne(const char* name, bool forWriting) {
    DiskHandle* holder = COWDiskLockHolder(name);
    if (!DiskLock(name, holder, forWriting)) {
      DiskHandleFree(holder);
      return false;
    }
    holders_.push_back(holder);
    return true;
  }

 private:
  std::vector<DiskHandle*> holders_;
};

// Marks in `grains` each grain of G sectors that a run touches.
void COWDiskMarkGrains(const std::vector<COWDiskExtentRun>& runs, uint32_t g, std::vector<bool>* grains) {
  for (const COWDiskExtentRun& r : runs) {
    if (r.count == 0) continue;
    for (uint64_t k = r.first / g; k <= (uint64_t{r.first} + r.count - 1) / g && k < grains->size(); ++k) {
      (*grains)[k] = true;
    }
  }
}

// Writes into the child the old chain's grains that the new parent reads
// differently, where the child stores nothing itself.
bool COWDiskCopyDifferences(DiskHandle* child, DiskHandle* newParent) {
  DiskHandle* oldParent = child->parent;
  const uint32_t g = COWDiskGetState(child)->grainSize;
  const uint64_t grainCount = (uint64_t{child->capacity} + g - 1) / g;
  std::vector<bool> candidates(grainCount, false);
  std::vector<COWDiskExtentRun> runs;
  if (!Disk_RunsToCopy(oldParent, &runs)) return false;
  COWDiskMarkGrains(runs, g, &candidates);
  if (!Disk_RunsToCopy(newParent, &runs)) return false;
  COWDiskMarkGrains(runs, g, &candidates);
  std::vector<bool> own(grainCount, false);
  if (!COWDiskStoredRuns(child, &runs)) return false;
  COWDiskMarkGrains(runs, g, &own);

  std::vector<uint8_t> before(size_t{g} * DISK_SECTOR_SIZE), after(before.size());
  int last = -1;
  for (uint64_t k = 0; k < grainCount; ++k) {
    if (!candidates[k] || own[k]) continue;
    if (Disk_CheckStop()) return false;
    const int percent = static_cast<int>(k * 100 / grainCount);
    if (percent != last) {
      last = percent;
      Msg_Progress(percent, "msg.cowdisk.rebaseStatus", "Rebasing %s onto %s", child->name.c_str(),
                   newParent->name.c_str());
    }
    const uint32_t first = static_cast<uint32_t>(k * g);
    const uint32_t n = std::min<uint32_t>(g, child->capacity - first);
    if (oldParent->read(oldParent, first, n, before.data()) != 0) return false;
    if (newParent->read(newParent, first, n, after.data()) != 0) return false;
    if (std::memcmp(before.data(), after.data(), size_t{n} * DISK_SECTOR_SIZE) == 0) continue;
    if (child->write(child, first, n, before.data()) != 0) return false;
  }
  Msg_Progress(100, "msg.cowdisk.rebaseDone", "Finished rebasing %s onto %s", child->name.c_str(),
               newParent->name.c_str());
  if (int err = Disk_Flush(child); err != 0) {
    Msg_Append("msg.cowdisk.flushFailed", "Failed to write %s to stable storage: %s\n", child->name.c_str(),
               Msg_ErrNumString(err));
    return false;
  }
  return true;
}

bool COWDiskPutLe32(int fd, size_t offset, uint32_t value) {
  uint8_t b[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
  return g_sys.pwrite(fd, b, sizeof b, static_cast<off_t>(offset)) == 4;
}

// The child's header with the new parent's name and generation, and the
// child's own generation as it was before the rebase.
bool COWDiskRewriteParent(const char* child, const std::string& parentName, uint32_t parentGeneration,
                          uint32_t generation) {
  return COWDiskRewriteFile(child, [&](int fd) {
    char field[kParentNameField] = {};
    std::memcpy(field, parentName.data(), parentName.size());
    if (g_sys.pwrite(fd, field, sizeof field, kParentNameOffset) != static_cast<ssize_t>(sizeof field) ||
        !COWDiskPutLe32(fd, kParentGenerationOffset, parentGeneration) ||
        !COWDiskPutLe32(fd, kGenerationOffset, generation)) {
      Msg_Append("msg.cowdisk.rewriteFailed", "Failed to rewrite %s: %s\n", child, Msg_ErrString());
      return false;
    }
    return true;
  });
}

}  // namespace

bool COWDisk_Rebase(const char* child, const char* newParentName, bool unsafe) {
  COWDiskHeader header;
  if (!COWDisk_IsCOWFile(child, &header)) {
    // A file that does not open says why (missing, not readable), which is
    // not that it is no COW disk.
    UniqueFd fd(g_sys.open(child, O_RDONLY | O_NONBLOCK, 0));
    if (!fd.valid()) {
      Msg_Append("msg.cowdisk.rebaseOpenFailed", "Cannot rebase %s: %s\n", child, Msg_ErrString());
    } else {
      Msg_Append("msg.cowdisk.rebaseNotCow", "Cannot rebase %s: it is not a COW disk.\n", child);
    }
    return false;
  }
  if (header.flags & COWDISK_FLAG_ROOT) {
    Msg_Append("msg.cowdisk.rebaseRoot", "Cannot rebase %s: it is a root disk, which has no parent.\n", child);
    return false;
  }
  const std::string parentName = newParentName;
  if (parentName.size() > COWDISK_MAX_PARENT_NAME) {
    Msg_Append("msg.cowdisk.parentNameTooLong",
               "Cannot create %s: the name of its parent disk is %zu characters long; a child disk can record "
               "at most %zu.\n",
               child, parentName.size(), COWDISK_MAX_PARENT_NAME);
    return false;
  }
  // Safe: the child with its old chain, under its writer lock and their
  // reader locks. Unsafe: the old parent is not opened (it may be gone),
  // and only the child's writer lock keeps others away.
  DiskPtr disk;
  ChainReaderLocks locks;
  if (unsafe) {
    if (!locks.TakeOne(child, true)) return false;
  } else {
    disk.reset(Disk_Open(child, true, true));
    if (disk == nullptr) return false;
    if (!COWDiskIsCOW(disk.get()) || disk->parent == nullptr) {
      Msg_Append("msg.cowdisk.rebaseRoot", "Cannot rebase %s: it is a root disk, which has no parent.\n", child);
      return false;
    }
  }
  // The new parent's chain is opened without the lock step and locked for
  // reading file by file where this process holds no lock of it yet.
  DiskPtr parent(Disk_OpenWithoutLock(newParentName, false));
  if (parent == nullptr) return false;
  if (COWDiskWouldLoop(child, parent.get())) return false;
  if (parent->capacity != header.capacity) {
    Msg_Append("msg.cowdisk.rebaseCapacity",
               "Cannot rebase %s onto %s: the child has %u sectors, the new parent %u.\n", child, newParentName,
               header.capacity, parent->capacity);
    return false;
  }
  if (!locks.Take(parent.get(), unsafe ? nullptr : disk.get())) return false;
  if (!unsafe && !COWDiskCopyDifferences(disk.get(), parent.get())) return false;
  return COWDiskRewriteParent(child, parentName, parent->generation, header.generation);
}
