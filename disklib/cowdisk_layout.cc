// What the files of a COW chain store: the walk over one file's stored
// grains, the map of a whole chain, and the description of its files.
//
// The map of a chain is built file by file from the top: a file's runs
// count where no file above it stores anything, so each sector is reported
// at the depth a read finds it, and a sector stored nowhere is left out.
#include "disklib/cowdisk_layout.h"

#include <endian.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "disklib/cowdisk.h"
#include "disklib/cowdisk_ops.h"
#include "disklib/cowdisk_grain.h"
#include "disklib/cowdisk_state.h"
#include "msg/msg.h"
#include "platform/syscall.h"
#include "platform/unique_fd.h"

COWDiskGeometry COWDisk_GeometryOf(uint32_t capacity) {
  constexpr uint32_t kMostHeads = 16, kMostSectors = 63;
  COWDiskGeometry best{capacity, 1, 1};
  if (capacity == 0) return best;
  // Every pair is tried (1008 divisions); the largest track-times-heads
  // product that divides the capacity wins, the larger track on a tie.
  for (uint32_t s = kMostSectors; s >= 1; --s) {
    for (uint32_t h = kMostHeads; h >= 1; --h) {
      if (capacity % (h * s) == 0 && h * s > best.heads * best.sectors) best = {capacity / (h * s), h, s};
    }
  }
  return best;
}

bool COWDiskIsCOW(const DiskHandle* disk) { return disk != nullptr && disk->close == COWDiskClose; }

namespace {

// Starts the writeback of every dirty page of the file, without waiting
// for it.
void COWDiskStartWriteback(int fd) { g_sys.sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

}  // namespace

// The helper thread of a COWDiskWriteback: starts the writeback of one file
// each time it is asked to, asks coming while it is busy folded into one.
// It takes no signals: they stay with the thread that runs the operation.
class COWDiskWriteback::Starter {
 public:
  explicit Starter(int fd) : fd_(fd) {
    sigset_t all, old;
    sigfillset(&all);
    const bool masked = g_sys.pthread_sigmask(SIG_SETMASK, &all, &old) == 0;
    try {
      if (masked) thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      // No thread: the caller starts the writeback itself.
    }
    if (masked) g_sys.pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  ~Starter() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  Starter(const Starter&) = delete;
  Starter& operator=(const Starter&) = delete;

  // False when there is no thread to ask.
  bool Ask() {
    if (!thread_.joinable()) return false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      asked_ = true;
    }
    wake_.notify_one();
    return true;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return asked_ || stop_; });
      // What is still unwritten at the stop is the flush's to write.
      if (stop_) return;
      asked_ = false;
      lock.unlock();
      COWDiskStartWriteback(fd_);
      lock.lock();
    }
  }

  const int fd_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool asked_ = false;
  bool stop_ = false;
  std::thread thread_;
};

COWDiskWriteback::COWDiskWriteback(DiskHandle* disk) : disk_(disk) {}

COWDiskWriteback::~COWDiskWriteback() = default;

void COWDiskWriteback::Wrote(uint32_t sectors) {
  constexpr uint64_t kEvery = 16 * 1024 * 1024 / DISK_SECTOR_SIZE;
  pending_ += sectors;
  if (pending_ < kEvery || !COWDiskIsCOW(disk_)) return;
  pending_ = 0;
  const int fd = COWDiskGetState(disk_)->fd.get();
  if (starter_ == nullptr) starter_ = std::make_unique<Starter>(fd);
  if (!starter_->Ask()) COWDiskStartWriteback(fd);
}

void COWDiskSync(DiskHandle* disk) {
  COWDiskState* st = COWDiskGetState(disk);
  // Entries held for the next flush are written first, after the grains
  // they name are synced.
  COWDiskWriteHeld(disk, false);
  while (g_sys.fsync(st->fd.get()) != 0) COWDiskAskRetry(disk, errno, "write", true);
}

std::string COWDiskDirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

void COWDiskSyncDirectoryOf(const std::string& path) {
  const std::string dir = COWDiskDirectoryOf(path);
  UniqueFd fd(g_sys.open(dir.c_str(), O_RDONLY | O_DIRECTORY, 0));
  if (fd.valid()) g_sys.fsync(fd.get());
}

bool COWDiskForEachGrain(DiskHandle* disk, const std::function<bool(uint32_t grain, uint32_t fileSector)>& fn) {
  COWDiskState* st = COWDiskGetState(disk);
  const uint32_t g = st->grainSize;
  for (uint32_t r = 0; r < st->rootEntries; ++r) {
    const uint32_t tableSector = st->rootDir[r];
    if (tableSector == 0) continue;
    if (!COWDiskLoadGrainTable(disk, r)) return false;
    // The callback may load other tables of this file: keep a copy.
    uint32_t table[COWDISK_GT_ENTRIES];
    std::memcpy(table, st->grainTable, sizeof table);
    for (uint32_t i = 0; i < COWDISK_GT_ENTRIES; ++i) {
      if (table[i] == 0) continue;
      const uint32_t grain = r * COWDISK_GT_ENTRIES + i;
      if (!COWDiskGrainEntryValid(st, grain, table[i])) {
        Msg_Append("msg.cowdisk.badGrainEntry",
                   "Disk %s is damaged: the grain of sector %u is said to lie at sector %u, outside the file's "
                   "grains.\n",
                   disk->name.c_str(), grain * g, table[i]);
        return false;
      }
      if (!fn(grain, table[i])) return true;
    }
  }
  return true;
}

bool COWDiskStoredRuns(DiskHandle* disk, std::vector<COWDiskExtentRun>* runs) {
  const uint32_t g = COWDiskGetState(disk)->grainSize;
  const uint32_t capacity = disk->capacity;
  runs->clear();
  return COWDiskForEachGrain(disk, [&](uint32_t grain, uint32_t) {
    const uint64_t first = uint64_t{grain} * g;
    if (first >= capacity) return false;  // ascending: nothing further lies in the disk
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(g, capacity - first));
    if (!runs->empty() && uint64_t{runs->back().first} + runs->back().count == first) {
      runs->back().count += count;
    } else {
      runs->push_back({static_cast<uint32_t>(first), count});
    }
    return true;
  });
}

namespace {

// `have` minus `take`; both sorted and free of overlaps.
std::vector<COWDiskExtentRun> COWDiskSubtract(const std::vector<COWDiskExtentRun>& have,
                                              const std::vector<COWDiskExtentRun>& take) {
  std::vector<COWDiskExtentRun> left;
  size_t t = 0;
  for (COWDiskExtentRun run : have) {
    uint64_t cur = run.first;
    const uint64_t end = uint64_t{run.first} + run.count;
    while (t < take.size() && uint64_t{take[t].first} + take[t].count <= cur) ++t;
    for (size_t k = t; k < take.size() && take[k].first < end; ++k) {
      if (take[k].first > cur) left.push_back({static_cast<uint32_t>(cur), static_cast<uint32_t>(take[k].first - cur)});
      cur = std::max<uint64_t>(cur, uint64_t{take[k].first} + take[k].count);
    }
    if (cur < end) left.push_back({static_cast<uint32_t>(cur), static_cast<uint32_t>(end - cur)});
  }
  return left;
}

// The parts of `stored` that lie in `open`, appended to `out` at `depth`.
void COWDiskIntersect(const std::vector<COWDiskExtentRun>& stored, const std::vector<COWDiskExtentRun>& open,
                      uint32_t depth, std::vector<COWDiskRun>* out) {
  size_t o = 0;
  for (COWDiskExtentRun run : stored) {
    const uint64_t end = uint64_t{run.first} + run.count;
    while (o < open.size() && uint64_t{open[o].first} + open[o].count <= run.first) ++o;
    for (size_t k = o; k < open.size() && open[k].first < end; ++k) {
      const uint64_t a = std::max(run.first, open[k].first);
      const uint64_t b = std::min(end, uint64_t{open[k].first} + open[k].count);
      if (a < b) out->push_back({static_cast<uint32_t>(a), static_cast<uint32_t>(b - a), depth});
    }
  }
}

}  // namespace

bool COWDisk_MapChain(DiskHandle* disk, std::vector<COWDiskRun>* runs, std::vector<std::string>* files) {
  runs->clear();
  files->clear();
  std::vector<COWDiskExtentRun> open;
  if (disk->capacity != 0) open.push_back({0, disk->capacity});
  uint32_t depth = 0;
  // The chain is finite: the open refused loops and overlong chains.
  for (DiskHandle* d = disk; d != nullptr && !open.empty(); d = d->parent, ++depth) {
    files->push_back(d->name);
    std::vector<COWDiskExtentRun> stored;
    if (!COWDiskIsCOW(d)) {
      // A disk of another type is taken to store every sector it has.
      stored.push_back({0, d->capacity});
    } else if (!COWDiskStoredRuns(d, &stored)) {
      return false;
    }
    COWDiskIntersect(stored, open, depth, runs);
    open = COWDiskSubtract(open, stored);
  }
  std::sort(runs->begin(), runs->end(), [](const COWDiskRun& a, const COWDiskRun& b) { return a.first < b.first; });
  // Pieces of one file that meet are one run.
  std::vector<COWDiskRun> merged;
  for (const COWDiskRun& r : *runs) {
    if (!merged.empty() && merged.back().depth == r.depth &&
        uint64_t{merged.back().first} + merged.back().count == r.first) {
      merged.back().count += r.count;
    } else {
      merged.push_back(r);
    }
  }
  *runs = std::move(merged);
  return true;
}

namespace {

// Fills what the handle and its file say about one COW file.
void COWDiskDescribeOne(DiskHandle* d, COWDiskFileInfo* info) {
  COWDiskState* st = COWDiskGetState(d);
  info->name = d->name;
  char* resolved = g_sys.realpath(d->name.c_str(), nullptr);
  info->resolvedName = resolved != nullptr ? resolved : "";
  std::free(resolved);
  info->capacity = d->capacity;
  info->cylinders = d->cylinders;
  info->heads = d->heads;
  info->sectors = d->sectors;
  info->grainSize = st->grainSize;
  info->generation = d->generation;
  info->isRoot = (st->flags & COWDISK_FLAG_ROOT) != 0;
  info->parentGeneration = 0;
  COWDiskHeader h;
  if (g_sys.pread(st->fd.get(), &h, sizeof h, 0) == static_cast<ssize_t>(sizeof h)) {
    info->parentGeneration = le32toh(h.parentGeneration);
    if (!info->isRoot) info->parentName.assign(h.u.parentFileName, strnlen(h.u.parentFileName, sizeof h.u.parentFileName));
  }
  struct stat sb;
  if (g_sys.fstat(st->fd.get(), &sb) == 0) {
    info->fileBytes = static_cast<uint64_t>(sb.st_size);
    info->allocatedBytes = static_cast<uint64_t>(sb.st_blocks) * 512;
  } else {
    info->fileBytes = info->allocatedBytes = 0;
  }
}

}  // namespace

bool COWDisk_Describe(const char* name, std::vector<COWDiskFileInfo>* chain) {
  chain->clear();
  DiskHandle* disk = Disk_OpenWithoutLock(name, false);
  if (disk == nullptr) return false;
  for (DiskHandle* d = disk; d != nullptr && COWDiskIsCOW(d); d = d->parent) {
    chain->emplace_back();
    COWDiskDescribeOne(d, &chain->back());
  }
  disk->close(disk);
  return true;
}
