// Committing a COW child into its parent: every sector the child's file
// stores is written into the parent through the parent's write slot.
//
// Runs of stored sectors move in chunks of whole grains, in ascending
// order; the parent's write path stores them exactly as it would one sector
// at a time (grains taken in the same order, all-zero shares of a root
// parent's unstored grains left out). Only a parent that narrows its ranges
// gets single sectors where a run is not allowed whole, so its warnings and
// questions come sector by sector.
//
// A commit that is cut off must be finishable. Its first write would give
// the parent a new generation at random, after which the child no longer
// opens. Instead the parent first gets a generation derived from the
// child's own (flushed before any data is written): a second commit of the
// same child recognises it and completes the work, rewriting what was
// already written with the same bytes. Any other write into the parent
// draws a random generation, so the child is then refused as for any open.
// When the data is in and flushed, the parent takes a fresh random
// generation, and the child no longer opens at all. The child is then
// marked as committed just past its header, where no open looks, so that
// it can be told apart from a child whose parent changed otherwise.
#include <endian.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <strings.h>
#include <vector>

#include "disklib/cowdisk.h"
#include "disklib/cowdisk_layout.h"
#include "disklib/cowdisk_ops.h"
#include "disklib/cowdisk_grain.h"
#include "disklib/cowdisk_state.h"
#include "msg/msg.h"
#include "platform/diag.h"
#include "platform/syscall.h"
#include "platform/unique_fd.h"

namespace {

const MsgButton AbortIgnoreButtons[] = {
    {"msg.Abort", "Abort"},
    {"msg.Ignore", "Ignore"},
    {"msg.IgnoreAll", "Ignore All"},
    {nullptr, nullptr},
};

constexpr off_t kGenerationOffset = offsetof(COWDiskHeader, generation);

// The mark of a committed child, in the zero bytes between its header and
// sector 4: these letters, then the parent's generation after the commit.
constexpr char kCommittedMagic[8] = {'C', 'O', 'M', 'M', 'I', 'T', 'E', 'D'};
constexpr off_t kCommittedOffset = COWDISK_HEADER_SIZE;

// Progress about fifty times: at every sector that is a multiple of `step`.
class CommitProgress {
 public:
  explicit CommitProgress(DiskHandle* disk) : capacity_(disk->capacity), parent_(disk->parent->name.c_str()) {
    step_ = capacity_ / 50;
    if (step_ == 0) step_ = 1;
  }
  // Shows the lines of every multiple of the step up to and including s.
  void ShowUpTo(uint64_t s) {
    for (; next_ <= s && next_ < capacity_; next_ += step_) {
      Msg_Progress(static_cast<int>(next_ * 100 / capacity_), "msg.cowdisk.commitStatus", "Committing changes to %s",
                   parent_);
    }
  }
  void Done() {
    ShowUpTo(capacity_);
    Msg_Progress(100, "msg.cowdisk.commitDone", "Finished committing changes to %s", parent_);
  }

 private:
  uint64_t capacity_;
  const char* parent_;
  uint64_t step_;
  uint64_t next_ = 0;
};

struct WildWrites {
  bool skipAll = false;
};

// Writes one sector into a parent that narrows its ranges, as a commit one
// sector at a time does: a sector outside the allowed range is skipped with
// a warning, after a question when nothing of its grain is allowed.
bool COWDiskCommitNarrowedSector(DiskHandle* disk, uint32_t s, const uint8_t* data, WildWrites* wild) {
  DiskHandle* parent = disk->parent;
  const uint32_t g = COWDiskGetState(disk)->grainSize;
  uint32_t allowedFirst = 0, allowedCount = 0;
  parent->validRange(parent, s, 1, 1, &allowedFirst, &allowedCount);
  if (allowedCount != 0) return parent->write(parent, s, 1, data) == 0;
  if (wild->skipAll) {
    Warning("Skipping write to sector %u\n", s);
    return true;
  }
  allowedFirst = allowedCount = 0;
  parent->validRange(parent, s & ~(g - 1), g, 1, &allowedFirst, &allowedCount);
  if (allowedCount != 0) {
    Warning("Skipping write to sector %u\n", s);
    return true;
  }
  int answer = Msg_Question(AbortIgnoreButtons, "msg.cowdisk.wildwrite",
                            "There was an attempt to write sector %u.  This is outside the allowed\nrange for safe "
                            "raw disk '%s'. You can allow this write\nto be ignored and the commit to continue, "
                            "all such writes to be ignored,\nor you can abort the commit. Note that if you choose "
                            "to allow the commit\nto continue, this sector of data will not be committed to the "
                            "disk.\n\n",
                            s, parent->name.c_str());
  switch (answer) {
    case 0:
      Panic("COW disk write error\n");
    case 1:
      return true;
    case 2:
      wild->skipAll = true;
      return true;
    default:
      Warning("Unexpected reply\n");
      DIAG_NOTREACHED(FILEID_COWDISK);
  }
}

// Writes a chunk of the child's sectors into the parent.
bool COWDiskCommitChunk(DiskHandle* disk, uint32_t first, uint32_t count, const uint8_t* data, WildWrites* wild) {
  DiskHandle* parent = disk->parent;
  if (parent->validRange != nullptr) {
    uint32_t allowedFirst = first, allowedCount = count;
    parent->validRange(parent, first, count, 1, &allowedFirst, &allowedCount);
    if (allowedFirst != first || allowedCount != count) {
      for (uint32_t i = 0; i < count; ++i) {
        if (!COWDiskCommitNarrowedSector(disk, first + i, data + size_t{i} * DISK_SECTOR_SIZE, wild)) return false;
      }
      return true;
    }
  }
  return parent->write(parent, first, count, data) == 0;
}

// The commit itself. False, with the reason pending, when the child cannot
// be read or the parent refuses a write.
bool COWDiskCommitRuns(DiskHandle* disk) {
  DIAG_ASSERT(FILEID_COWDISK, disk != nullptr && disk->state != nullptr);
  COWDiskState* st = COWDiskGetState(disk);
  DIAG_ASSERT(FILEID_COWDISK, !(st->flags & COWDISK_FLAG_ROOT));
  DIAG_ASSERT(FILEID_COWDISK, disk->parent != nullptr);
  DIAG_ASSERT(FILEID_COWDISK, disk->parent->write != nullptr);
  CommitProgress progress(disk);
  std::vector<COWDiskExtentRun> runs;
  if (!COWDiskStoredRuns(disk, &runs)) return false;
  std::vector<uint8_t> buf(size_t{COWDISK_CHUNK_SECTORS} * DISK_SECTOR_SIZE);
  WildWrites wild;
  COWDiskWriteback writeback(disk->parent);
  for (const COWDiskExtentRun& run : runs) {
    for (uint32_t done = 0; done < run.count;) {
      if (Disk_CheckStop()) return false;
      const uint32_t at = run.first + done;
      const uint32_t n = std::min(COWDISK_CHUNK_SECTORS, run.count - done);
      progress.ShowUpTo(at);
      if (disk->read(disk, at, n, buf.data()) != 0) return false;
      if (!COWDiskCommitChunk(disk, at, n, buf.data(), &wild)) return false;
      writeback.Wrote(n);
      done += n;
    }
  }
  progress.Done();
  return true;
}

// The generation a commit of this child gives the parent while it runs:
// the same for every attempt, unlike the parent's earlier one, and unlikely
// to be drawn by any other write.
uint32_t COWDiskCommitGeneration(uint32_t childGeneration, uint32_t parentGeneration) {
  uint64_t x = (uint64_t{childGeneration} << 32 | parentGeneration) ^ 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  x ^= x >> 31;
  uint32_t g = static_cast<uint32_t>(x >> 32) ^ static_cast<uint32_t>(x);
  return g == parentGeneration ? g ^ 1 : g;
}

// Writes `generation` into the header of the COW parent and flushes it,
// asking to retry after a failure; the parent's own update is disarmed.
void COWDiskSetGeneration(DiskHandle* parent, uint32_t generation) {
  COWDiskState* st = COWDiskGetState(parent);
  const uint32_t le = htole32(generation);
  for (;;) {
    errno = 0;
    ssize_t n = g_sys.pwrite(st->fd.get(), &le, sizeof le, kGenerationOffset);
    if (n == static_cast<ssize_t>(sizeof le) && g_sys.fsync(st->fd.get()) == 0) break;
    COWDiskAskRetry(parent, errno, "write", true);
  }
  parent->generation = generation;
  st->generationUpdatePending = false;
}

// Marks the open child as committed into a parent now at `generation`,
// asking to retry a failed write as for any write of a COW file. A child
// that cannot be opened for writing (a read-only file) stays unmarked, with
// a warning: the commit is done either way.
void COWDiskMarkCommitted(DiskHandle* child, uint32_t generation) {
  uint8_t mark[sizeof kCommittedMagic + 4];
  std::memcpy(mark, kCommittedMagic, sizeof kCommittedMagic);
  const uint32_t le = htole32(generation);
  std::memcpy(mark + sizeof kCommittedMagic, &le, sizeof le);
  UniqueFd fd(g_sys.open(child->name.c_str(), O_WRONLY | O_CLOEXEC, 0));
  if (!fd.valid()) {
    Msg_Post(MSG_WARNING, "msg.cowdisk.commitMarkFailed", "Could not mark %s as committed: %s\n",
             child->name.c_str(), Msg_ErrString());
    return;
  }
  for (;;) {
    errno = 0;
    if (g_sys.pwrite(fd.get(), mark, sizeof mark, kCommittedOffset) == static_cast<ssize_t>(sizeof mark) &&
        g_sys.fsync(fd.get()) == 0) {
      return;
    }
    COWDiskAskRetry(child, errno, "write", true);
  }
}

// Reads the child's header; false (reason pending) when the file is not a
// child COW disk that could be committed.
bool COWDiskReadChildHeader(const char* name, COWDiskHeader* h) {
  if (!COWDisk_IsCOWFile(name, h)) {
    // The registry's open says why: missing, unreadable, another type or
    // another version.
    DiskHandle* disk = Disk_OpenWithoutLock(name, false);
    if (disk == nullptr) return false;
    disk->close(disk);
    Msg_Append("msg.cowdisk.commitUnsupported", "Cannot commit %s: it is not a COW disk.\n", name);
    return false;
  }
  h->flags = le32toh(h->flags);
  h->generation = le32toh(h->generation);
  h->parentGeneration = le32toh(h->parentGeneration);
  if (h->flags & COWDISK_FLAG_ROOT) {
    Msg_Append("msg.cowdisk.commitRoot", "Cannot commit %s: it is a root disk, which has no parent.\n", name);
    return false;
  }
  if (std::memchr(h->u.parentFileName, '\0', sizeof h->u.parentFileName) == nullptr) {
    Msg_Append("msg.cowdisk.badParentName",
               "Failed to open cowdisk %s: The parent file name is not ended within its %d bytes.\n", name,
               static_cast<int>(sizeof h->u.parentFileName));
    return false;
  }
  return true;
}

}  // namespace

void COWDiskCommit(DiskHandle* disk) {
  if (COWDiskCommitRuns(disk)) return;
  Msg_PostPending(MSG_ERROR);
  Panic("COW disk write error\n");
}

bool COWDisk_Commit(const char* name, bool* resumed) {
  *resumed = false;
  COWDiskHeader h;
  if (!COWDiskReadChildHeader(name, &h)) return false;
  const char* parentName = h.u.parentFileName;
  DiskHandle* parent = Disk_Open(parentName, true, true);
  if (parent == nullptr) {
    Msg_Append("msg.cowdisk.parentFailure", "Failure opening parent disk %s of %s\n", parentName, name);
    return false;
  }
  const bool cowParent = COWDiskIsCOW(parent);
  const uint32_t commitGeneration = COWDiskCommitGeneration(h.generation, h.parentGeneration);
  const uint32_t parentGeneration = parent->generation;
  // A parent at the commit's own generation was left so by an earlier
  // commit of this child that did not finish: the child opens as over the
  // parent it was made from.
  *resumed = cowParent && parentGeneration == commitGeneration;
  if (*resumed) parent->generation = h.parentGeneration;
  DiskOpenResult r = COWDiskOpen(name, false, parent);
  parent->generation = parentGeneration;
  if (r.kind != DiskOpenResult::Kind::Opened) {
    parent->close(parent);
    return false;
  }
  DiskHandle* child = r.handle;  // owns the parent from here on
  if (!DiskLock(name, child, false)) {
    child->close(child);
    return false;
  }
  // A damaged table refuses the commit before the parent changes.
  if (!COWDiskForEachGrain(child, [](uint32_t, uint32_t) { return true; })) {
    child->close(child);
    return false;
  }
  if (cowParent && !*resumed) COWDiskSetGeneration(parent, commitGeneration);
  if (cowParent) COWDiskGetState(parent)->generationUpdatePending = false;
  bool ok = COWDiskCommitRuns(child);
  if (ok) {
    // Every byte committed is stable before the parent's generation says
    // the commit is done; a failed flush leaves it finishable.
    if (int err = Disk_Flush(parent); err != 0) {
      Msg_Append("msg.cowdisk.flushFailed", "Failed to write %s to stable storage: %s\n", parent->name.c_str(),
                 Msg_ErrNumString(err));
      ok = false;
    }
  }
  if (ok && cowParent) {
    uint32_t fresh = COWDiskNewGeneration();
    while (fresh == commitGeneration || fresh == h.parentGeneration) fresh = COWDiskNewGeneration();
    COWDiskSetGeneration(parent, fresh);
    COWDiskMarkCommitted(child, fresh);
  }
  child->close(child);
  return ok;
}

COWDiskCommitState COWDisk_CommitState(const char* name, std::string* parent) {
  parent->clear();
  COWDiskHeader h;
  if (!COWDisk_IsCOWFile(name, &h) || (le32toh(h.flags) & COWDISK_FLAG_ROOT) ||
      std::memchr(h.u.parentFileName, '\0', sizeof h.u.parentFileName) == nullptr) {
    return COWDiskCommitState::kNone;
  }
  *parent = h.u.parentFileName;
  char mark[sizeof kCommittedMagic];
  UniqueFd fd(g_sys.open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0));
  if (fd.valid() && g_sys.pread(fd.get(), mark, sizeof mark, kCommittedOffset) == static_cast<ssize_t>(sizeof mark) &&
      std::memcmp(mark, kCommittedMagic, sizeof mark) == 0) {
    return COWDiskCommitState::kCommitted;
  }
  COWDiskHeader ph;
  if (COWDisk_IsCOWFile(parent->c_str(), &ph) &&
      le32toh(ph.generation) == COWDiskCommitGeneration(le32toh(h.generation), le32toh(h.parentGeneration))) {
    return COWDiskCommitState::kCutOff;
  }
  return COWDiskCommitState::kNone;
}

bool COWDisk_DeleteCommitted(const char* name) {
  COWDiskHeader h;
  std::string parentName;
  if (COWDisk_CommitState(name, &parentName) != COWDiskCommitState::kCommitted || !COWDisk_IsCOWFile(name, &h)) {
    Msg_Append("msg.cowdisk.notCommitted", "%s is not a committed child disk.\n", name);
    return false;
  }
  // The child opens as over the parent it was made from; the parent is
  // only read, and not locked: it is another disk by now.
  DiskHandle* parent = Disk_OpenWithoutLock(parentName.c_str(), false);
  if (parent == nullptr) return false;
  const uint32_t generation = parent->generation;
  parent->generation = le32toh(h.parentGeneration);
  DiskOpenResult r = COWDiskOpen(name, false, parent);
  parent->generation = generation;
  if (r.kind != DiskOpenResult::Kind::Opened) {
    parent->close(parent);
    return false;
  }
  DiskHandle* child = r.handle;
  if (!DiskLock(name, child, true)) {
    child->close(child);
    return false;
  }
  return child->remove(child);
}
