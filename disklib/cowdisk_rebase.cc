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
#include <optional>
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

// True when every COW file of the chain is still the file its name gives:
// the one opened was not replaced since (a shrink, copy or convert puts a
// new file in its place under the old name).
bool COWDiskChainStillNamed(DiskHandle* chain) {
  for (DiskHandle* d = chain; d != nullptr; d = d->parent) {
    if (!COWDiskIsCOW(d)) continue;
    struct stat opened, named;
    if (g_sys.fstat(COWDiskGetState(d)->fd.get(), &opened) != 0 || g_sys.stat(d->name.c_str(), &named) != 0 ||
        opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
      return false;
    }
  }
  return true;
}

// Refuses (reason pending) a child that a commit left behind: cut off, its
// parent holds part of the child's data under the commit's generation and
// only committing the child again finishes it; committed, the data is in
// the parent. A new parent would leave the old one half committed, or
// bring the committed child back to life.
bool COWDiskCommitLeftAlone(const char* child) {
  std::string parent;
  switch (COWDisk_CommitState(child, &parent)) {
    case COWDiskCommitState::kNone:
      return true;
    case COWDiskCommitState::kCutOff:
      Msg_Append("msg.cowdisk.rebaseCutOff",
                 "Cannot rebase %s: a commit of it into %s was cut off; commit it again to finish that first.\n",
                 child, parent.c_str());
      return false;
    case COWDiskCommitState::kCommitted:
      Msg_Append("msg.cowdisk.rebaseCommitted", "Cannot rebase %s: it was committed into %s and no longer opens.\n",
                 child, parent.c_str());
      return false;
  }
  return false;
}

// Locks held by this rebase besides its open disks: reader locks on the
// files of the new parent's chain that this process
// does not hold already through the child's own chain (a file locked twice
// by one process would be unlocked twice). Taking one is refused while
// anyone writes that file. Given back when the object goes.
class ChainReaderLocks {
 public:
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
  bool TakeOne(const char* name, bool forWriting) { return locks_.Take(name, forWriting); }

 private:
  COWDiskFileLocks locks_;
};

// A range of grain numbers (disk sector / G), from `first` up to `end`.
struct GrainSpan {
  uint64_t first, end;
};

// The grains that the runs touch, sorted and merged, appended to `spans`.
void COWDiskAddGrainSpans(const std::vector<COWDiskExtentRun>& runs, uint32_t g, std::vector<GrainSpan>* spans) {
  for (const COWDiskExtentRun& r : runs) {
    if (r.count != 0) spans->push_back({r.first / g, (uint64_t{r.first} + r.count - 1) / g + 1});
  }
  std::sort(spans->begin(), spans->end(), [](const GrainSpan& a, const GrainSpan& b) { return a.first < b.first; });
  std::vector<GrainSpan> merged;
  for (const GrainSpan& s : *spans) {
    if (!merged.empty() && s.first <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, s.end);
    } else {
      merged.push_back(s);
    }
  }
  *spans = std::move(merged);
}

// The grains of `have` that are not in `take` (both sorted and merged).
std::vector<GrainSpan> COWDiskGrainsWithout(const std::vector<GrainSpan>& have, const std::vector<GrainSpan>& take) {
  std::vector<GrainSpan> left;
  size_t t = 0;
  for (const GrainSpan& h : have) {
    uint64_t cur = h.first;
    while (t < take.size() && take[t].end <= cur) ++t;
    for (size_t k = t; k < take.size() && take[k].first < h.end; ++k) {
      if (take[k].first > cur) left.push_back({cur, take[k].first});
      cur = std::max(cur, take[k].end);
    }
    if (cur < h.end) left.push_back({cur, h.end});
  }
  return left;
}

// Writes into the child the old chain's grains that the new parent reads
// differently, where the child stores nothing itself. Only grains where
// either parent stores something are compared, so the work follows what the
// chains store, not the capacity.
bool COWDiskCopyDifferences(DiskHandle* child, DiskHandle* newParent) {
  DiskHandle* oldParent = child->parent;
  const uint32_t g = COWDiskGetState(child)->grainSize;
  const uint64_t grainCount = (uint64_t{child->capacity} + g - 1) / g;
  std::vector<GrainSpan> candidates, own;
  std::vector<COWDiskExtentRun> runs;
  if (!Disk_RunsToCopy(oldParent, &runs)) return false;
  COWDiskAddGrainSpans(runs, g, &candidates);
  if (!Disk_RunsToCopy(newParent, &runs)) return false;
  COWDiskAddGrainSpans(runs, g, &candidates);
  if (!COWDiskStoredRuns(child, &runs)) return false;
  COWDiskAddGrainSpans(runs, g, &own);
  const std::vector<GrainSpan> toCompare = COWDiskGrainsWithout(candidates, own);

  std::vector<uint8_t> before(size_t{g} * DISK_SECTOR_SIZE), after(before.size());
  int last = -1;
  for (const GrainSpan& span : toCompare) {
    for (uint64_t k = span.first; k < span.end && k < grainCount; ++k) {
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
  if (!COWDiskCommitLeftAlone(child)) return false;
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
  // reading file by file where this process holds no lock of it yet. A
  // file replaced between its open and its lock would have the child
  // record the generation of a file that is gone: the chain is then opened
  // again, under the locks of the last one given back.
  constexpr int kOpenAttempts = 5;
  DiskPtr parent;
  std::optional<ChainReaderLocks> parentLocks;
  for (int attempt = 1;; ++attempt) {
    parentLocks.reset();
    parent.reset(Disk_OpenWithoutLock(newParentName, false));
    if (parent == nullptr) return false;
    if (COWDiskWouldLoop(child, parent.get())) return false;
    if (parent->capacity != header.capacity) {
      Msg_Append("msg.cowdisk.rebaseCapacity",
                 "Cannot rebase %s onto %s: the child has %u sectors, the new parent %u.\n", child, newParentName,
                 header.capacity, parent->capacity);
      return false;
    }
    parentLocks.emplace();
    if (!parentLocks->Take(parent.get(), unsafe ? nullptr : disk.get())) return false;
    if (COWDiskChainStillNamed(parent.get())) break;
    if (attempt == kOpenAttempts) {
      Msg_Append("msg.cowdisk.rebaseReplaced",
                 "Cannot rebase %s onto %s: a file of that disk was replaced each time it was opened.\n", child,
                 newParentName);
      return false;
    }
  }
  if (!unsafe && !COWDiskCopyDifferences(disk.get(), parent.get())) return false;
  return COWDiskRewriteParent(child, parentName, parent->generation, header.generation);
}
