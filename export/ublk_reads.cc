// Reads of stored runs: seen in views of the files, or read through a
// queue's io_uring.
#include "export/ublk_reads.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <cstring>

#include "disklib/disk.h"
#include "export/backend.h"
#include "platform/syscall.h"

namespace {

// A file read's completion carries this bit, its tag in the low 16 bits and
// the bytes it asked for above them (at most a request's, below 2^32); the
// queue's own commands carry their tag alone.
constexpr uint64_t kReadBit = uint64_t{1} << 63;

uint64_t ReadData(uint16_t tag, uint32_t bytes) { return kReadBit | uint64_t{bytes} << 16 | tag; }

constexpr uint64_t kPage = 4096;
uint64_t PageUp(uint64_t n) { return (n + kPage - 1) / kPage * kPage; }

// All views together reserve at most this much address space; a file that
// grows may gain this much besides the disk's size before its view ends.
constexpr uint64_t kMaxMapped = uint64_t{32} << 40;
constexpr uint64_t kGrowthSlack = uint64_t{64} << 20;

// The largest read whose pages are looked up in one go.
constexpr size_t kMaxPages = 160;

}  // namespace

UblkFileViews::UblkFileViews(uint64_t diskBytes, uint32_t maxIoBytes) : diskBytes_(diskBytes) {
  // Pages never touched read as zeros, and the driver only reads them.
  void* zeros = g_sys.mmap(nullptr, maxIoBytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (zeros != MAP_FAILED) {
    zeros_ = static_cast<const uint8_t*>(zeros);
    zerosBytes_ = maxIoBytes;
  }
}

UblkFileViews::~UblkFileViews() {
  for (const View& v : views_) g_sys.munmap(const_cast<uint8_t*>(v.base), v.room);
  if (zeros_ != nullptr) g_sys.munmap(const_cast<uint8_t*>(zeros_), zerosBytes_);
}

const uint8_t* UblkFileViews::Zeros(uint64_t length) const { return length <= zerosBytes_ ? zeros_ : nullptr; }

// The view of `fd` that reaches `end`, made at the first call; null when
// the file is shorter or no view can be made.
const UblkFileViews::View* UblkFileViews::ViewOf(int fd, uint64_t end) {
  std::lock_guard<std::mutex> hold(lock_);
  View* view = nullptr;
  for (View& v : views_) {
    if (v.fd == fd) view = &v;
  }
  if (view == nullptr) {
    struct stat st {};
    if (g_sys.fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    // A file opened for reading only is a parent, which no one writes
    // while the chain is open; the top file grows by the grains it stores.
    const int mode = g_sys.fcntl(fd, F_GETFL, 0);
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    uint64_t room = PageUp(size);
    if (mode < 0 || (mode & O_ACCMODE) != O_RDONLY) room = PageUp(size + diskBytes_ + diskBytes_ / 8 + kGrowthSlack);
    if (room == 0 || room > kMaxMapped - mapped_) return nullptr;
    void* base = g_sys.mmap(nullptr, room, PROT_READ, MAP_SHARED | MAP_NORESERVE, fd, 0);
    if (base == MAP_FAILED) return nullptr;
    mapped_ += room;
    views_.push_back(View{fd, static_cast<const uint8_t*>(base), room, size});
    view = &views_.back();
  }
  if (end > view->room) return nullptr;
  if (end > view->size) {
    // Grown since: a page of the view past the file's end is no page.
    struct stat st {};
    if (g_sys.fstat(fd, &st) != 0) return nullptr;
    view->size = static_cast<uint64_t>(st.st_size);
    if (end > view->size) return nullptr;
  }
  return view;
}

const uint8_t* UblkFileViews::Find(int fd, uint64_t offset, uint64_t length) {
  if (length == 0) return nullptr;
  const View* view = ViewOf(fd, offset + length);
  if (view == nullptr) return nullptr;
  const uint64_t from = offset / kPage * kPage;
  const size_t pages = static_cast<size_t>((offset + length - from + kPage - 1) / kPage);
  if (pages > kMaxPages) return nullptr;
  unsigned char resident[kMaxPages];
  if (g_sys.mincore(const_cast<uint8_t*>(view->base + from), static_cast<size_t>(offset + length - from), resident) != 0) {
    return nullptr;
  }
  for (size_t i = 0; i < pages; ++i) {
    if ((resident[i] & 1) == 0) return nullptr;
  }
  return view->base + offset;
}

void UblkFileViews::Release(bool idle) {
  const uint64_t committed = committed_.load();
  if (committed == 0 || (!idle && committed < kReleaseBytes)) return;
  committed_ -= committed;
  std::lock_guard<std::mutex> hold(lock_);
  for (const View& v : views_) (void)g_sys.madvise(const_cast<uint8_t*>(v.base), v.room, MADV_DONTNEED);
}

UblkReads::UblkReads(io_uring* ring, unsigned tags, bool fromCache) : ring_(ring), fromCache_(fromCache), tags_(tags) {}

bool UblkReads::Owns(uint64_t userData) { return (userData & kReadBit) != 0; }

UblkReads::Began UblkReads::Begin(Export* ex, uint16_t tag, uint64_t first, uint32_t count, uint8_t* buf,
                                  UblkFileViews* views, const uint8_t** view) {
  if (count == 0 || tag >= tags_.size() || !Backend_MapRead(ex, first, count, &runs_, true)) {
    return Began::kNotMapped;
  }
  if (views != nullptr && view != nullptr && runs_.size() == 1) {
    const DiskExtent& r = runs_[0];
    *view = r.fd < 0 ? views->Zeros(r.length) : views->Find(r.fd, r.offset, r.length);
    if (*view != nullptr) return Began::kView;
  }
  size_t fileRuns = 0;
  for (const DiskExtent& r : runs_) fileRuns += r.fd >= 0 ? 1 : 0;
  if (fileRuns > kMaxRuns) return Began::kNotMapped;
  if (io_uring_sq_space_left(ring_) < fileRuns) {
    // Room for all of them, or none goes: a request is never half queued.
    (void)io_uring_submit(ring_);
    if (io_uring_sq_space_left(ring_) < fileRuns) return Began::kNotMapped;
  }
  TagState& state = tags_[tag];
  state = TagState{};
  size_t at = 0;
  for (const DiskExtent& r : runs_) {
    if (r.fd < 0) {
      std::memset(buf + at, 0, r.length);
      at += r.length;
      continue;
    }
    // What the page cache holds is copied now, without waiting for the
    // device: the ring would only add a trip through the kernel.
    uint64_t cached = 0;
    if (fromCache_) {
      iovec iov{buf + at, static_cast<size_t>(r.length)};
      const ssize_t got = g_sys.preadv2(r.fd, &iov, 1, static_cast<off_t>(r.offset), RWF_NOWAIT);
      if (got > 0) cached = static_cast<uint64_t>(got);
    }
    if (cached < r.length) {
      const uint32_t rest = static_cast<uint32_t>(r.length - cached);
      io_uring_sqe* sqe = io_uring_get_sqe(ring_);
      io_uring_prep_read(sqe, r.fd, buf + at + cached, rest, r.offset + cached);
      io_uring_sqe_set_data64(sqe, ReadData(tag, rest));
      ++state.pending;
    }
    at += r.length;
  }
  inFlight_ += state.pending;
  return state.pending == 0 ? Began::kDone : Began::kQueued;
}

bool UblkReads::Complete(uint64_t userData, int32_t res, uint16_t* tag, bool* ok) {
  const uint16_t t = static_cast<uint16_t>(userData);
  const uint32_t asked = static_cast<uint32_t>(userData >> 16);
  if (t >= tags_.size() || tags_[t].pending == 0) return false;
  TagState& state = tags_[t];
  if (res < 0 || static_cast<uint32_t>(res) != asked) state.failed = true;
  --inFlight_;
  if (--state.pending > 0) return false;
  *tag = t;
  *ok = !state.failed;
  return true;
}
