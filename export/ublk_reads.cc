// Reads of stored runs through a queue's io_uring.
#include "export/ublk_reads.h"

#include <sys/uio.h>

#include <cstring>

#include "disklib/disk.h"
#include "export/backend.h"

namespace {

// A file read's completion carries this bit, its tag in the low 16 bits and
// the bytes it asked for above them (at most a request's, below 2^32); the
// queue's own commands carry their tag alone.
constexpr uint64_t kReadBit = uint64_t{1} << 63;

uint64_t ReadData(uint16_t tag, uint32_t bytes) { return kReadBit | uint64_t{bytes} << 16 | tag; }

}  // namespace

UblkReads::UblkReads(io_uring* ring, unsigned tags, bool fromCache) : ring_(ring), fromCache_(fromCache), tags_(tags) {}

bool UblkReads::Owns(uint64_t userData) { return (userData & kReadBit) != 0; }

UblkReads::Began UblkReads::Begin(Export* ex, uint16_t tag, uint64_t first, uint32_t count, uint8_t* buf) {
  if (count == 0 || tag >= tags_.size() || !Backend_MapRead(ex, first, count, &runs_, true)) {
    return Began::kNotMapped;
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
      const ssize_t got = ::preadv2(r.fd, &iov, 1, static_cast<off_t>(r.offset), RWF_NOWAIT);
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
