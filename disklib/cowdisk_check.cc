// Checking a COW file: every header field, root directory entry and grain
// table entry and the file's length, read straight from the file and
// trusted nowhere, so that a damaged file is described rather than refused.
// Tables and grains must lie past the header and the root directory, within
// the file, and not on top of each other.
#include <endian.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "disklib/cowdisk.h"
#include "disklib/cowdisk_ops.h"
#include "disklib/cowdisk_grain.h"
#include "disklib/cowdisk_state.h"
#include "disklib/cowdisk_validate.h"
#include "platform/unique_fd.h"
#include "msg/msg.h"
#include "platform/syscall.h"

namespace {

// Problems listed one by one; beyond that only their number.
constexpr size_t kMaxListed = 200;

// Collects problems as one-line texts in the caller's vector, which must start empty. count_ goes
// on past the listing limit, so decisions about whether the file is sound use count() and not the
// vector's size.
class ProblemList {
 public:
  explicit ProblemList(std::vector<std::string>* out) : out_(out) {}
  // The format is argument 2 because the hidden this pointer is argument 1. A line longer than 511
  // characters is cut.
  [[gnu::format(printf, 2, 3)]] void Add(const char* fmt, ...) {
    ++count_;
    if (out_->size() >= kMaxListed) return;
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    out_->emplace_back(line);
  }
  // To be called once, after the last Add: 203 problems become 200 lines and "3 more problems". A
  // second call would count that closing line as a listed problem.
  void Finish() {
    if (count_ > out_->size()) out_->push_back(std::to_string(count_ - out_->size()) + " more problems");
  }
  size_t count() const { return count_; }

 private:
  std::vector<std::string>* out_;
  size_t count_ = 0;
};

// A stretch of the file taken by one table or one grain. Both kinds go into one list, so that a
// table lying on a grain is found as well as two grains on each other.
struct Piece {
  uint64_t first;   // file sector
  uint64_t length;  // sectors
  bool table;
  uint32_t index;   // root entry of a table, grain number of a grain
};

// The calls build on each other: Header fills fileSectors_ and layout_, Tables needs both and sets
// usedEnd_ and pastEnd_, and Leak and PastEnd report those. The descriptor and the problem list
// stay the caller's.
class FileCheck {
 public:
  FileCheck(int fd, uint64_t size, ProblemList* p) : fd_(fd), size_(size), p_(p) {}

  // Header fields; false when the tables cannot be walked at all.
  bool Header(COWDiskHeader* h) {
    // Tested before the read, so that a short file is described by its length and not as a read
    // error.
    if (size_ < sizeof *h) {
      p_->Add("the file (%" PRIu64 " bytes) is too short to hold a header of %zu bytes", size_, sizeof *h);
      return false;
    }
    if (g_sys.pread(fd_, h, sizeof *h, 0) != static_cast<ssize_t>(sizeof *h)) {
      p_->Add("the header cannot be read: %s", Msg_ErrString());
      return false;
    }
    COWDiskHeaderToHost(h);
    if (h->magic != COWDISK_MAGIC) {
      p_->Add("bad magic number 0x%08x: not a COW disk", h->magic);
      return false;
    }
    if (h->version != COWDISK_VERSION) {
      p_->Add("unsupported version %u", h->version);
      return false;
    }
    // Unknown flags are noted but do not stop the check, as the walk of the tables does not depend
    // on them.
    if (h->flags & ~COWDISK_FLAG_ROOT) p_->Add("unknown flag bits 0x%x", h->flags & ~COWDISK_FLAG_ROOT);
    if (size_ % DISK_SECTOR_SIZE > 1) {
      p_->Add("the file length %" PRIu64 " is not a whole number of sectors", size_);
    }
    // Rounded down: a last sector that is only partly there does not count as room for a table or
    // grain.
    fileSectors_ = size_ / DISK_SECTOR_SIZE;
    // Equality is fine: the next table or grain then goes right at the end of the file.
    if (h->nextFreeSector > fileSectors_) {
      p_->Add("the header's next free sector %u lies beyond the end of the file (%" PRIu64 " sectors)",
              h->nextFreeSector, fileSectors_);
    }
    if (h->capacity == 0) p_->Add("the capacity is 0 sectors");
    Names(*h);
    // The walk relies on the grain size, the number of root entries and the directory's place, so
    // a fault in one of them ends the check of this file here.
    switch (COWDiskValidateLayout(*h, fileSectors_, &layout_)) {
      case COWDiskLayoutFault::None:
        return true;
      case COWDiskLayoutFault::GrainSize:
        p_->Add("grain size %u is not a power of two from 1 to %u sectors", h->grainSize, COWDISK_MAX_GRAIN_SIZE);
        return false;
      case COWDiskLayoutFault::RootEntries:
        p_->Add("the root directory has %u entries; a capacity of %u sectors needs %u", h->rootEntries,
                h->capacity, COWDiskRootEntriesFor(h->grainSize, h->capacity));
        return false;
      case COWDiskLayoutFault::RootDir:
        // dirEnd is the sector after the directory, hence the 1 taken off for the last sector
        // shown.
        p_->Add("the root directory (sectors %" PRIu64 " to %" PRIu64 ") does not lie between the header and the "
                "end of the file",
                layout_.dirFirst, layout_.dirEnd - 1);
        return false;
    }
    return false;
  }

  // Root directory and grain tables.
  void Tables(const COWDiskHeader& h) {
    std::vector<uint32_t> dir(h.rootEntries);
    const size_t bytes = dir.size() * 4;
    if (bytes != 0 && g_sys.pread(fd_, dir.data(), bytes, static_cast<off_t>(layout_.dirFirst * DISK_SECTOR_SIZE)) !=
                          static_cast<ssize_t>(bytes)) {
      p_->Add("the root directory cannot be read: %s", Msg_ErrString());
      return;
    }
    std::vector<Piece> pieces;
    for (uint32_t r = 0; r < h.rootEntries; ++r) {
      const uint32_t t = le32toh(dir[r]);
      // A zero entry means that nothing was written in that part of the disk, which is no problem.
      if (t == 0) continue;
      if (!InFile(t, COWDISK_GT_SECTORS)) {
        p_->Add("root directory entry %u places a grain table at sector %u, outside the file's tables", r, t);
        // Keeps the byte offset of the entry itself, for COWDisk_RepairPastEnd to zero: with the
        // directory at sector 4, entry 3 lies at 4 * 512 + 12 = 2060. An entry pointing into the
        // header or directory is reported but not kept here.
        if (uint64_t{t} + COWDISK_GT_SECTORS > fileSectors_) pastEnd_.push_back(layout_.dirFirst * DISK_SECTOR_SIZE + r * 4);
        continue;
      }
      pieces.push_back({t, COWDISK_GT_SECTORS, true, r});
      Grains(h, r, t, &pieces);
    }
    Overlaps(&pieces);
    // Sectors below the header's next free sector count as used even when no table points at them,
    // so gaps left by aligned placement are no leak.
    usedEnd_ = std::max<uint64_t>(layout_.dirEnd, h.nextFreeSector);
    for (const Piece& piece : pieces) usedEnd_ = std::max(usedEnd_, piece.first + piece.length);
  }

  // The byte offsets of the entries that place a table or grain past the
  // end of the file.
  const std::vector<uint64_t>& PastEnd() const { return pastEnd_; }

  // The space at the file's end past all that the file uses.
  COWDiskLeak Leak() const {
    // Without a walk of the tables nothing is known to be unused, so no leak is given. Otherwise a
    // used end of 100 in a file of 164 sectors gives 64 sectors from sector 100.
    if (usedEnd_ == 0 || usedEnd_ >= fileSectors_) return {usedEnd_, 0};
    return {usedEnd_, fileSectors_ - usedEnd_};
  }

  // Whether the chain opens, for a file with no problem of its own.
  void Opens(const char* name) {
    // Opened without a lock, since the repair functions call the check while they hold the writer
    // lock themselves.
    DiskHandle* disk = Disk_OpenWithoutLock(name, false);
    if (disk != nullptr) {
      disk->close(disk);
      return;
    }
    // The reason becomes a line of the problem list, so it is taken out of the pending messages;
    // the check itself has not failed.
    std::string why = Msg_PendingText();
    Msg_Reset();
    std::string parent;
    // A finished or cut-off commit changes the parent's generation, which is why the child is
    // refused. Naming the commit tells the user more than the refusal does.
    switch (COWDisk_CommitState(name, &parent)) {
      case COWDiskCommitState::kCommitted:
        p_->Add("it was committed into %s and no longer opens", parent.c_str());
        return;
      case COWDiskCommitState::kCutOff:
        p_->Add("a commit into %s was cut off; committing it again finishes it", parent.c_str());
        return;
      case COWDiskCommitState::kNone:
        break;
    }
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    std::replace(why.begin(), why.end(), '\n', ' ');  // a problem is one line
    p_->Add("the disk does not open: %s", why.c_str());
  }

 private:
  // The flag decides which half of the header's union is looked at: the geometry of a root disk or
  // the parent name of a child.
  void Names(const COWDiskHeader& h) {
    if (h.flags & COWDISK_FLAG_ROOT) {
      // The first factor is widened so that the product is taken in 64 bits: 65536/65536/1 gives
      // 4294967296 and cannot pass for a capacity of 0.
      const uint64_t product = uint64_t{h.u.root.cylinders} * h.u.root.heads * h.u.root.sectors;
      if (product != h.capacity) {
        p_->Add("the geometry %u/%u/%u does not make the capacity of %u sectors", h.u.root.cylinders,
                h.u.root.heads, h.u.root.sectors, h.capacity);
      }
      if (h.parentGeneration != 0) p_->Add("a root disk records parent generation %u instead of 0", h.parentGeneration);
    } else if (std::memchr(h.u.parentFileName, '\0', sizeof h.u.parentFileName) == nullptr) {
      p_->Add("the parent file name is not ended within its %zu bytes", sizeof h.u.parentFileName);
    } else if (h.u.parentFileName[0] == '\0') {
      p_->Add("the parent file name is empty");
    }
    if (std::memchr(h.diskName, '\0', sizeof h.diskName) == nullptr) {
      p_->Add("the disk name is not ended within its %zu bytes", sizeof h.diskName);
    }
    if (std::memchr(h.description, '\0', sizeof h.description) == nullptr) {
      p_->Add("the description is not ended within its %zu bytes", sizeof h.description);
    }
  }

  // Meaningful only after Header has filled layout_.
  bool InFile(uint64_t first, uint64_t length) const { return COWDiskLayoutHolds(layout_, first, length); }

  // Reads one grain table and adds its usable grains to the pieces. A table that cannot be read is
  // one problem, and the walk goes on with the next root entry.
  void Grains(const COWDiskHeader& h, uint32_t r, uint32_t tableSector, std::vector<Piece>* pieces) {
    uint32_t table[COWDISK_GT_ENTRIES];
    if (g_sys.pread(fd_, table, sizeof table, static_cast<off_t>(uint64_t{tableSector} * DISK_SECTOR_SIZE)) !=
        static_cast<ssize_t>(sizeof table)) {
      p_->Add("the grain table at sector %u cannot be read: %s", tableSector, Msg_ErrString());
      return;
    }
    for (uint32_t i = 0; i < COWDISK_GT_ENTRIES; ++i) {
      const uint32_t s = le32toh(table[i]);
      if (s == 0) continue;
      // Entry 5 of root entry 2 is grain 2 * 512 + 5 = 1029; with grains of 32 sectors it holds
      // the disk from sector 32928.
      const uint32_t grain = r * COWDISK_GT_ENTRIES + i;
      const uint64_t diskSector = uint64_t{grain} * h.grainSize;
      if (!InFile(s, h.grainSize)) {
        p_->Add("the grain of disk sector %" PRIu64 " is said to lie at sector %u, outside the file's grains",
                diskSector, s);
        if (uint64_t{s} + h.grainSize > fileSectors_) {
          // Again the offset of the entry, this time inside its grain table: entry 5 of a table at
          // sector 9 lies at 4608 + 20 = 4628.
          pastEnd_.push_back(uint64_t{tableSector} * DISK_SECTOR_SIZE + i * 4);
        }
        continue;
      }
      // Only the grain's first sector counts, as the last grain may stick out past the capacity.
      // With a capacity of 100 and grains of 32, grain 3 (sector 96) is fine and grain 4 (sector
      // 128) is reported. Such a grain still joins the pieces, because it takes up room in the
      // file.
      if (diskSector >= h.capacity) {
        p_->Add("the grain of disk sector %" PRIu64 " lies beyond the disk's capacity of %u sectors", diskSector,
                h.capacity);
      }
      pieces->push_back({s, h.grainSize, false, grain});
    }
  }

  // After sorting by first sector it is enough to compare neighbours: if two pieces overlap, the
  // piece right after the earlier one starts no later than the other and so overlaps it too. The
  // lines are not a count of all pairs: three grains at one sector give two.
  void Overlaps(std::vector<Piece>* pieces) {
    std::sort(pieces->begin(), pieces->end(), [](const Piece& a, const Piece& b) { return a.first < b.first; });
    for (size_t i = 1; i < pieces->size(); ++i) {
      const Piece& a = (*pieces)[i - 1];
      const Piece& b = (*pieces)[i];
      if (a.first + a.length <= b.first) continue;
      p_->Add("%s %u (sectors %" PRIu64 " to %" PRIu64 ") and %s %u (sectors %" PRIu64 " to %" PRIu64 ") overlap",
              a.table ? "the grain table of root entry" : "the grain of grain number", a.index, a.first,
              a.first + a.length - 1, b.table ? "the grain table of root entry" : "the grain of grain number",
              b.index, b.first, b.first + b.length - 1);
    }
  }

  int fd_;
  uint64_t size_;
  ProblemList* p_;
  uint64_t fileSectors_ = 0;
  uint64_t usedEnd_ = 0;  // 0 until the tables are walked
  std::vector<uint64_t> pastEnd_;
  COWDiskLayout layout_{};
};

}  // namespace

// True means that the file could be examined, not that it is sound; that is told by an empty
// problem list.
bool COWDisk_Check(const char* name, std::vector<std::string>* problems) {
  COWDiskLeak leak;
  return COWDisk_CheckLeaks(name, problems, &leak);
}

namespace {

// The check of COWDisk_CheckLeaks; the entries past the file's end too.
bool CheckFile(const char* name, std::vector<std::string>* problems, COWDiskLeak* leak,
               std::vector<uint64_t>* pastEnd) {
  problems->clear();
  *leak = {0, 0};
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO, so the test for a
  // regular file is reached.
  UniqueFd fd(g_sys.open(name, O_RDONLY | O_NONBLOCK, 0));
  struct stat sb;
  if (!fd.valid() || g_sys.fstat(fd.get(), &sb) != 0) {
    Msg_Append("msg.disk.notFound", "Failed to open disk %s: %s\n", name, Msg_ErrString());
    return false;
  }
  if (!S_ISREG(sb.st_mode)) {
    Msg_Append("msg.cowdisk.checkNotFile", "Cannot check %s: it is not a regular file.\n", name);
    return false;
  }
  ProblemList list(problems);
  FileCheck check(fd.get(), static_cast<uint64_t>(sb.st_size), &list);
  COWDiskHeader h;
  if (check.Header(&h)) check.Tables(h);
  // Tried only when nothing was found so far, since a damaged file may fail to open for the very
  // reasons already listed.
  if (list.count() == 0) check.Opens(name);
  // Asked again because Opens may have added a problem; space at the end is offered for cutting
  // only in a file without one.
  if (list.count() == 0) *leak = check.Leak();
  if (pastEnd != nullptr) *pastEnd = check.PastEnd();
  list.Finish();
  return true;
}

}  // namespace

bool COWDisk_CheckLeaks(const char* name, std::vector<std::string>* problems, COWDiskLeak* leak) {
  return CheckFile(name, problems, leak, nullptr);
}

// Zeroes the directory and table entries that point past the end of the file. Their sectors then
// read as never written: from the parent in a child, as zeros in a root disk. A zeroed directory
// entry gives up its whole grain table. Other problems are left alone and do not make this fail.
bool COWDisk_RepairPastEnd(const char* name, size_t* cleared) {
  *cleared = 0;
  // The file may be too damaged to open as a disk, so a bare handle owns the lock; it must be
  // unlocked and freed here.
  DiskHandle* holder = COWDiskLockHolder(name);
  if (!DiskLock(name, holder, true)) {
    DiskHandleFree(holder);
    return false;
  }
  std::vector<std::string> problems;
  std::vector<uint64_t> pastEnd;
  COWDiskLeak leak;
  // Checked under the lock, so that the offsets still hold when they are written.
  bool ok = CheckFile(name, &problems, &leak, &pastEnd);
  if (ok && !pastEnd.empty()) {
    UniqueFd fd(g_sys.open(name, O_WRONLY, 0));
    static const uint32_t kZero = 0;
    ok = fd.valid();
    for (size_t i = 0; ok && i < pastEnd.size(); ++i) {
      ok = g_sys.pwrite(fd.get(), &kZero, sizeof kZero, static_cast<off_t>(pastEnd[i])) == sizeof kZero;
    }
    // The count is given only after the flush. On failure it stays 0, though some entries may be
    // zeroed already.
    ok = ok && g_sys.fsync(fd.get()) == 0;
    if (!ok) Msg_Append("msg.cowdisk.repairEntries", "Failed to repair %s: %s\n", name, Msg_ErrString());
    if (ok) *cleared = pastEnd.size();
  }
  DiskUnlock(holder);
  DiskHandleFree(holder);
  return ok;
}

// Cuts unused space off the end of a file that has no problem. The disk is opened first, so one
// that does not open is refused before the check.
bool COWDisk_RepairLeaks(const char* name, COWDiskLeak* leak) {
  *leak = {0, 0};
  // The writer lock keeps every other user away while the file is cut.
  DiskHandle* disk = Disk_Open(name, true, true);
  if (disk == nullptr) return false;
  std::vector<std::string> problems;
  bool ok = COWDisk_CheckLeaks(name, &problems, leak);
  // With a problem in the tables the used end cannot be relied on, and a cut could take stored
  // grains with it.
  if (ok && !problems.empty()) {
    Msg_Append("msg.cowdisk.repairProblems", "Cannot repair %s: %s.\n", name, problems[0].c_str());
    ok = false;
  }
  // Without a whole unused sector the file is not touched.
  if (ok && leak->sectors != 0) {
    UniqueFd fd(g_sys.open(name, O_WRONLY, 0));
    ok = fd.valid() && g_sys.ftruncate(fd.get(), static_cast<off_t>(leak->fromSector * DISK_SECTOR_SIZE)) == 0 &&
         g_sys.fsync(fd.get()) == 0;
    if (!ok) Msg_Append("msg.cowdisk.repairCut", "Failed to cut %s to its length: %s\n", name, Msg_ErrString());
  }
  disk->close(disk);
  return ok;
}
