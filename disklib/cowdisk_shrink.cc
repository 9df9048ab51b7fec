// Shrinking a root COW disk: a new file of the same geometry that holds only
// the grains with at least one non-zero sector takes the old one's place.
//
// The old file is never removed before the new one is complete in its
// place: the new file is written in full, flushed to stable storage and then
// renamed over the old name in one step, and the directory is flushed. A
// new file that lies on another file system (the user chose another place
// for lack of room) is first copied into the disk's own directory under a
// private name, flushed, and renamed from there. On every failure the old
// file is left as it was.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "disklib/cowdisk.h"
#include "disklib/cowdisk_align.h"
#include "disklib/cowdisk_layout.h"
#include "disklib/cowdisk_ops.h"
#include "disklib/cowdisk_grain.h"
#include "disklib/cowdisk_state.h"
#include "host/hostinfo.h"
#include "host/util.h"
#include "platform/unique_fd.h"
#include "msg/msg.h"
#include "platform/syscall.h"

namespace {

// The longest temporary file name accepted.
constexpr size_t kMaxTempName = 255;

struct DiskCloser {
  void operator()(DiskHandle* disk) const { disk->close(disk); }
};
using DiskPtr = std::unique_ptr<DiskHandle, DiskCloser>;

// What the measure found: the grains worth keeping and the bytes gained.
struct ShrinkPlan {
  uint64_t grains = 0;  // of the root directory's span, for the progress
  struct Kept {
    uint32_t grain;
    uint32_t fileSector;  // where the old file holds it
  };
  std::vector<Kept> kept;  // the grains with a non-zero sector, in ascending order
  int64_t gain = 0;
};

// Progress of the measure, once per root entry whose percentage is new.
class MeasureProgress {
 public:
  MeasureProgress(const char* name, uint32_t entries) : name_(name), entries_(entries) {}
  void ShowUpTo(uint32_t j) {
    for (; next_ <= j && next_ < entries_; ++next_) {
      int percent = static_cast<int>(uint64_t{next_} * 100 / entries_);
      if (percent == last_) continue;
      last_ = percent;
      Msg_Progress(percent, "", "Computing the size gain for %s...", name_);
    }
  }

 private:
  const char* name_;
  uint32_t entries_;
  uint32_t next_ = 0;
  int last_ = -1;
};

// True when one of the `count` sectors at `data` is not all zeros.
bool COWDiskHasData(const uint8_t* data, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    if (!COWDiskIsZeroSector(data + size_t{i} * DISK_SECTOR_SIZE)) return true;
  }
  return false;
}

// The bytes of the grain tables that keep no grain: every table the root
// directory names whose range has no grain in `kept` (ascending).
int64_t COWDiskEmptyTablesGain(const COWDiskState* st, const std::vector<ShrinkPlan::Kept>& kept) {
  int64_t gain = 0;
  size_t k = 0;
  for (uint32_t j = 0; j < st->rootEntries; ++j) {
    bool keeps = false;
    for (; k < kept.size() && kept[k].grain / COWDISK_GT_ENTRIES == j; ++k) keeps = true;
    if (st->rootDir[j] != 0 && !keeps) gain += int64_t{COWDISK_GT_SECTORS} * DISK_SECTOR_SIZE;
  }
  return gain;
}

// Reads every stored grain and sorts it into kept and gained. Grains that
// follow each other on the disk are read a chunk at a time. What it keeps
// in memory follows the grains stored, not the capacity.
bool COWDiskMeasure(DiskHandle* disk, ShrinkPlan* plan) {
  COWDiskState* st = COWDiskGetState(disk);
  const uint32_t g = st->grainSize;
  const char* name = disk->name.c_str();
  plan->grains = uint64_t{st->rootEntries} * COWDISK_GT_ENTRIES;
  std::vector<uint32_t> stored, fileSectors;
  if (!COWDiskForEachGrain(disk, [&](uint32_t number, uint32_t fileSector) {
        stored.push_back(number);
        fileSectors.push_back(fileSector);
        return true;
      })) {
    return false;
  }
  const uint32_t perChunk = std::max<uint32_t>(1, COWDISK_CHUNK_SECTORS / g);
  std::vector<uint8_t> buf(size_t{perChunk} * g * DISK_SECTOR_SIZE);
  MeasureProgress progress(name, st->rootEntries);
  for (size_t i = 0; i < stored.size();) {
    if (Disk_CheckStop()) return false;
    // A run of grains next to each other on the disk, within one chunk.
    size_t n = 1;
    while (n < perChunk && i + n < stored.size() && stored[i + n] == stored[i] + n) ++n;
    progress.ShowUpTo(stored[i] / COWDISK_GT_ENTRIES);
    const uint64_t first = uint64_t{stored[i]} * g;
    // Sectors past the capacity hold nothing of the disk.
    const uint64_t end = std::min<uint64_t>(first + uint64_t{n} * g, disk->capacity);
    if (first < end && disk->read(disk, static_cast<uint32_t>(first), static_cast<uint32_t>(end - first), buf.data()) != 0) {
      return false;
    }
    for (size_t k = 0; k < n; ++k) {
      const uint32_t number = stored[i + k];
      const uint64_t at = first + uint64_t{k} * g;
      const uint32_t count = at < end ? static_cast<uint32_t>(std::min<uint64_t>(g, end - at)) : 0;
      progress.ShowUpTo(number / COWDISK_GT_ENTRIES);
      if (COWDiskHasData(buf.data() + size_t{k} * g * DISK_SECTOR_SIZE, count)) {
        plan->kept.push_back({number, fileSectors[i + k]});
      } else {
        plan->gain += int64_t{g} * DISK_SECTOR_SIZE;
      }
    }
    i += n;
  }
  progress.ShowUpTo(st->rootEntries);
  plan->gain += COWDiskEmptyTablesGain(st, plan->kept);
  Msg_Progress(100, "", "Size gain for %s computed", name);
  return true;
}

// A usable temporary name: not too long, and not the disk itself, which an
// overwrite would destroy while it is being read.
bool COWDiskTempNameFits(const char* name, const std::string& temp) {
  if (temp.size() > kMaxTempName) {
    Msg_Append("msg.disk.shrinkTempName",
               "Cannot shrink %s: the name of the temporary virtual disk %s is longer than %zu characters.\n", name,
               temp.c_str(), kMaxTempName);
    return false;
  }
  struct stat disk, other;
  if (g_sys.stat(name, &disk) == 0 && g_sys.stat(temp.c_str(), &other) == 0 && disk.st_dev == other.st_dev &&
      disk.st_ino == other.st_ino) {
    Msg_Append("msg.disk.shrinkTempIsDisk", "Cannot shrink %s: the temporary virtual disk %s is the disk itself.\n",
               name, temp.c_str());
    return false;
  }
  return true;
}

// Finds a place with room for the new file; false when there is none or
// the user gave up.
bool COWDiskChooseTemp(DiskHandle* disk, int64_t gain, std::string* temp) {
  const char* name = disk->name.c_str();
  *temp = disk->name + ".tmp";
  if (!COWDiskTempNameFits(name, *temp)) return false;
  const int64_t needed = int64_t{COWDiskGetState(disk)->nextFreeSector} * DISK_SECTOR_SIZE - gain;
  for (;;) {
    // A failed query has warned already.
    const int64_t free = Hostinfo_GetFreeSpace(temp->c_str());
    if (free < 0) return false;
    if (free >= needed) return true;
    int answer = Msg_Question(Msg_YesNoButtons, "msg.disk.shrinkNotEnoughSpace",
                              "There is not enough free space left to create %s.\nDo you want to choose another "
                              "location for the temporary virtual disk?\n",
                              temp->c_str());
    if (answer != 0) return false;
    char* chosen = Msg_GetFileName("Location of the temporary virtual disk");
    if (chosen == nullptr) return false;
    *temp = chosen;
    std::free(chosen);
    if (!COWDiskTempNameFits(name, *temp)) return false;
  }
}

// Progress of the copy, once per grain whose percentage is new.
class CopyProgress {
 public:
  CopyProgress(DiskHandle* from, const std::string& temp, uint64_t grains)
      : from_(from->name.c_str()), temp_(temp.c_str()), grains_(grains) {}
  void Show(uint32_t grain) {
    const int percent = static_cast<int>(uint64_t{grain} * 100 / grains_);
    if (percent == last_) return;
    last_ = percent;
    Msg_Progress(percent, "", "Shrinking %s to %s...", from_, temp_);
  }
  void Done() { Msg_Progress(100, "", "%s shrunk", from_); }

 private:
  const char* from_;
  const char* temp_;
  uint64_t grains_;
  int last_ = -1;
};

// Copies `sectors` sectors at file sector `from` of `in` to file sector `to`
// of the new disk, inside the kernel where it can, else through a buffer.
// Failures ask to retry; Abort ends the process.
void COWDiskCopySectors(int in, uint32_t from, DiskHandle* disk, uint32_t to, uint32_t sectors,
                        std::vector<uint8_t>* buf) {
  const int out = COWDiskGetState(disk)->fd.get();
  off_t inAt = static_cast<off_t>(uint64_t{from} * DISK_SECTOR_SIZE);
  off_t outAt = static_cast<off_t>(uint64_t{to} * DISK_SECTOR_SIZE);
  size_t left = size_t{sectors} * DISK_SECTOR_SIZE;
  bool inKernel = true;
  while (left > 0) {
    errno = 0;
    ssize_t n = -1;
    if (inKernel) {
      n = g_sys.copy_file_range(in, &inAt, out, &outAt, left, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
        inKernel = false;
        continue;
      }
    } else {
      const size_t step = std::min(left, buf->size());
      n = g_sys.pread(in, buf->data(), step, inAt);
      if (n > 0) {
        const ssize_t got = n;
        n = g_sys.pwrite(out, buf->data(), static_cast<size_t>(got), outAt);
        if (n >= 0 && n != got) n = -1;
        if (n > 0) inAt += n;
      }
      if (n > 0) outAt += n;
    }
    if (n > 0) {
      left -= static_cast<size_t>(n);
      continue;
    }
    // The old file ends early, or a call failed: the user may make room.
    if (n == 0) errno = EIO;
    COWDiskAskRetry(disk, errno, "write", true);
  }
}

// Places the kept grains straight into the new file, where the write path
// would put them taking them in ascending order (each range's grain table
// just before its first grain, the grains in order after it), and copies
// their bytes file to file, runs that lie together in both files at once.
// Then it writes the tables and the root directory and hands the new handle
// its state. Only grains wholly inside the disk, of old and new files of
// one grain size; answers the index of the first kept grain not placed.
size_t COWDiskPlaceKept(DiskHandle* from, DiskHandle* to, const ShrinkPlan& plan, CopyProgress* progress,
                        COWDiskWriteback* writeback) {
  COWDiskState* st = COWDiskGetState(to);
  const uint32_t g = st->grainSize;
  const int in = COWDiskGetState(from)->fd.get();
  // The tables are written here, past the grain-table cache: it starts
  // empty and is left empty. The space taken is the handle's own, noted in
  // file order as the write path notes it.
  std::fill(st->tableCache.sectors.begin(), st->tableCache.sectors.end(), 0);
  std::vector<uint8_t> buf(size_t{COWDISK_CHUNK_SECTORS} * DISK_SECTOR_SIZE);
  constexpr uint32_t kMaxRun = 32 * 1024;  // sectors copied per call: 16 MiB
  uint32_t next = st->nextFreeSector;
  uint32_t range = UINT32_MAX;
  uint32_t runFrom = 0, runTo = 0, runCount = 0;
  auto flushRun = [&] {
    if (runCount == 0) return;
    COWDiskCopySectors(in, runFrom, to, runTo, runCount, &buf);
    writeback->Wrote(runCount);
    runCount = 0;
  };
  auto closeRange = [&] {
    if (range == UINT32_MAX) return;
    flushRun();
    COWDiskWriteGrainTable(to);
    st->rootDir[range] = st->cachedTableSector;
  };
  size_t i = 0;
  for (; i < plan.kept.size(); ++i) {
    const ShrinkPlan::Kept& k = plan.kept[i];
    if (uint64_t{k.grain + 1} * g > to->capacity) break;
    // A stop leaves the rest unplaced; the caller sees the stop and gives
    // the new file up.
    if (Disk_StopRequested()) break;
    progress->Show(k.grain);
    if (k.grain / COWDISK_GT_ENTRIES != range) {
      closeRange();
      range = k.grain / COWDISK_GT_ENTRIES;
      std::memset(st->grainTable, 0, sizeof st->grainTable);
      next = static_cast<uint32_t>(COWDiskPlaceAt(st, next));
      st->cachedTableSector = next;
      st->ownSpace.push_back({next, range, true});
      next += COWDISK_GT_SECTORS;
    }
    next = static_cast<uint32_t>(COWDiskPlaceAt(st, next));
    st->grainTable[k.grain % COWDISK_GT_ENTRIES] = next;
    st->ownSpace.push_back({next, k.grain, false});
    const bool follows = runCount != 0 && runCount < kMaxRun && uint64_t{runFrom} + runCount == k.fileSector &&
                         uint64_t{runTo} + runCount == next;
    if (!follows) {
      flushRun();
      runFrom = k.fileSector;
      runTo = next;
    }
    runCount += g;
    next += g;
  }
  closeRange();
  st->nextFreeSector = next;
  if (i != 0) COWDiskWriteRootDir(to);
  // The write path loads whatever table it needs next from the file.
  st->cachedTableSector = 0;
  return i;
}

// Copies the kept grains into the new disk: placed straight into the file
// where it can, the rest (a last grain that reaches past the capacity, a
// file of another grain size) through the new disk's write path, whole
// runs of grains per call.
bool COWDiskCopyKept(DiskHandle* from, DiskHandle* to, const ShrinkPlan& plan, const std::string& temp) {
  const uint32_t g = COWDiskGetState(from)->grainSize;
  CopyProgress progress(from, temp, plan.grains);
  COWDiskWriteback writeback(to);
  size_t placed = 0;
  if (COWDiskIsCOW(to) && COWDiskGetState(to)->grainSize == g) {
    placed = COWDiskPlaceKept(from, to, plan, &progress, &writeback);
  }
  const uint32_t perChunk = std::max<uint32_t>(1, COWDISK_CHUNK_SECTORS / g);
  std::vector<uint8_t> buf(size_t{perChunk} * g * DISK_SECTOR_SIZE);
  if (Disk_CheckStop()) return false;
  for (size_t i = placed; i < plan.kept.size();) {
    if (Disk_CheckStop()) return false;
    progress.Show(plan.kept[i].grain);
    size_t run = 1;
    while (run < perChunk && i + run < plan.kept.size() && plan.kept[i + run].grain == plan.kept[i].grain + run) ++run;
    const uint64_t first = uint64_t{plan.kept[i].grain} * g;
    const uint64_t end = std::min<uint64_t>(first + uint64_t{run} * g, from->capacity);
    i += run;
    if (first >= end) continue;
    const uint32_t count = static_cast<uint32_t>(end - first);
    if (from->read(from, static_cast<uint32_t>(first), count, buf.data()) != 0) return false;
    if (to->write(to, static_cast<uint32_t>(first), count, buf.data()) != 0) return false;
    writeback.Wrote(count);
  }
  progress.Done();
  return true;
}

}  // namespace

bool COWDiskCopyFile(const std::string& from, int toFd) {
  UniqueFd in(g_sys.open(from.c_str(), O_RDONLY, 0));
  if (!in.valid()) return false;
  std::vector<uint8_t> buf(size_t{COWDISK_CHUNK_SECTORS} * DISK_SECTOR_SIZE);
  off_t at = 0;
  for (;;) {
    ssize_t n = g_sys.pread(in.get(), buf.data(), buf.size(), at);
    if (n < 0) return false;
    if (n == 0) break;
    errno = 0;
    if (g_sys.pwrite(toFd, buf.data(), static_cast<size_t>(n), at) != n) {
      if (errno == 0) errno = ENOSPC;
      return false;
    }
    at += n;
  }
  return g_sys.fsync(toFd) == 0;
}

namespace {

// Brings the new file from another file system into the disk's directory
// under a private name, with the owner, group and mode of `old` (when
// given); answers that name, or "" (errno set).
std::string COWDiskBringHome(const std::string& temp, const std::string& name, const struct stat* old) {
  std::string local = name + ".shrink-XXXXXX";
  UniqueFd fd(g_sys.mkstemp(local.data()));
  if (!fd.valid()) return "";
  bool ok = (old == nullptr || COWDiskTakeOwnerOf(fd.get(), *old)) && COWDiskCopyFile(temp, fd.get());
  int err = errno;
  if (fd.Close() != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    g_sys.unlink(local.c_str());
    errno = err;
    return "";
  }
  return local;
}

// Puts the complete, flushed new file `temp` in the place of `name`.
bool COWDiskPutInPlace(const std::string& temp, const std::string& name) {
  struct stat old;
  const bool haveOld = g_sys.lstat(name.c_str(), &old) == 0;
  // A symbolic link named as the disk is replaced together with the file
  // it points to, once the new file is in place.
  char* linkTarget = haveOld && S_ISLNK(old.st_mode) ? g_sys.realpath(name.c_str(), nullptr) : nullptr;
  struct stat target;
  const struct stat& owner = linkTarget != nullptr && g_sys.stat(name.c_str(), &target) == 0 ? target : old;

  std::string source = temp;
  bool moved = g_sys.rename(temp.c_str(), name.c_str()) == 0;
  if (!moved && errno == EXDEV) {
    source = COWDiskBringHome(temp, name, haveOld ? &owner : nullptr);
    if (!source.empty()) {
      moved = g_sys.rename(source.c_str(), name.c_str()) == 0;
      int err = errno;
      if (moved) {
        g_sys.unlink(temp.c_str());
      } else {
        g_sys.unlink(source.c_str());
      }
      errno = err;
    }
  }
  if (!moved) {
    Msg_Append("msg.disk.shrinkPlaceFailed",
               "Failed to put the shrunk disk %s in the place of %s: %s\n%s is unchanged; the shrunk disk stays "
               "in %s.\n",
               temp.c_str(), name.c_str(), Msg_ErrString(), name.c_str(), temp.c_str());
    std::free(linkTarget);
    return false;
  }
  COWDiskSyncDirectoryOf(name);
  if (linkTarget != nullptr) {
    g_sys.unlink(linkTarget);
    std::free(linkTarget);
  }
  return true;
}

}  // namespace

bool COWDisk_Shrink(const char* name) {
  // Read only, but under the writer lock: the file is replaced at the end,
  // so nobody else may hold it, not even to read.
  DiskPtr disk(Disk_Open(name, false, true));
  if (disk == nullptr) return false;
  if (!COWDiskIsCOW(disk.get())) {
    Msg_Append("msg.disk.shrinkUnsupported", "Cannot shrink %s: it is not a COW disk.\n", name);
    return false;
  }
  if (disk->parent != nullptr) {
    Msg_Append("msg.disk.shrinkChild",
               "Cannot shrink %s: it is a child disk (redo log). Commit it into its parent, or copy it into a new "
               "root disk, first.\n",
               name);
    return false;
  }
  ShrinkPlan plan;
  if (!COWDiskMeasure(disk.get(), &plan)) return false;
  if (plan.gain == 0) {
    Msg_Post(MSG_INFO, "msg.disk.shrinkNothing",
             "%s holds no space that shrinking would give back; nothing to do.\n", name);
    return true;
  }
  int answer = Msg_Question(Msg_YesNoButtons, "msg.disk.shrinkProceed",
                            "Shrinking the %s virtual disk will reduce its size by %lld bytes (%lld KB).\nDo you "
                            "want to proceed?\n",
                            name, static_cast<long long>(plan.gain), static_cast<long long>(plan.gain / 1024));
  if (answer != 0) return false;

  std::string temp;
  if (!COWDiskChooseTemp(disk.get(), plan.gain, &temp)) return false;
  DiskOpenResult created =
      COWDisk_Build(temp.c_str(), true, disk->cylinders, disk->heads, disk->sectors, nullptr, 0);
  if (created.kind != DiskOpenResult::Kind::Opened) return false;
  DiskPtr shrunk(created.handle);
  // The new file takes the old one's owner, group and mode, before it can
  // be seen: the disk stays its owner's when root shrinks it.
  struct stat owner;
  if (g_sys.fstat(COWDiskGetState(disk.get())->fd.get(), &owner) != 0 ||
      !COWDiskTakeOwnerOf(COWDiskGetState(shrunk.get())->fd.get(), owner)) {
    Msg_Append("msg.cowdisk.createFailed", "Failed to create %s: %s\n", temp.c_str(), Msg_ErrString());
    return false;
  }
  // A disk placed on aligned sectors stays so.
  const uint32_t unit = COWDiskGetState(disk.get())->placeAlign;
  if (COWDiskGetState(shrunk.get())->placeAlign < unit && !COWDiskMarkAligned(shrunk.get(), unit)) return false;
  // Unseen until complete and flushed, as a copy's new file (Disk_Copy).
  Disk_SetNeverFlushed(shrunk.get(), true);
  // A partial new file is of no use: closing its handle removes it, and
  // the old one is untouched.
  if (!COWDiskCopyKept(disk.get(), shrunk.get(), plan, temp) || !COWDisk_Finish(shrunk.get())) return false;
  shrunk.reset();
  // A reference to the old file, taken before it loses its name: once the
  // new one is in place the old one is freed by another process, and this
  // one is done without waiting for that.
  const int old = g_sys.fcntl(COWDiskGetState(disk.get())->fd.get(), F_DUPFD_CLOEXEC, 0);
  const bool placed = COWDiskPutInPlace(temp, name);
  disk.reset();
  if (placed) {
    Util_CloseInBackground(old);
  } else if (old >= 0) {
    g_sys.close(old);
  }
  return placed;
}
