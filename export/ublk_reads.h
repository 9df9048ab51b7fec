// Reads of a ublk queue served from the disk's files through the queue's
// io_uring, many at once: a read whose sectors are runs of the disk's files
// (the disk's storedRuns capability) is mapped under the export's disk lock
// and then read by the kernel straight into the request's buffer, the lock
// given back. So the queue fetches and answers other requests while a
// read waits for its file, and reads of several queues overlap, where a
// read through the backend holds the disk lock until its bytes are in.
//
// Should any file read fail or come back short, the request is read again
// through the backend (Ublk_Serve): the answer, its warning and its errno
// are then exactly those of a read that never took this path. A range not
// known as runs (beyond the disk, damaged tables, a disk without the
// capability) takes that path at once.
//
// Follow one read: Begin maps it, lays zeros into the buffer where no file
// stores the sectors, copies what the page cache holds at once (a read
// that may not wait) and queues one ring read for the rest of each file
// run; each completion comes back through Complete, and the last one says
// the request is answered.
#pragma once

#include <liburing.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "disklib/diskmap.h"

class Export;

// Read-only views of the disk's files (shared mappings), for all of a
// device's queues. A read that is one run of one file, all of it in the
// page cache, is committed with the address of its bytes in the view: the
// driver then copies them from the page cache into the request, one copy
// where the queue's buffer takes two. Only a device whose writes ask for
// their buffer (UBLK_F_NEED_GET_DATA) may commit such an address, since a
// tag's next write would otherwise be copied to it.
class UblkFileViews {
 public:
  // For a disk of `diskBytes`, reads of at most `maxIoBytes`.
  UblkFileViews(uint64_t diskBytes, uint32_t maxIoBytes);
  ~UblkFileViews();
  UblkFileViews(const UblkFileViews&) = delete;
  UblkFileViews& operator=(const UblkFileViews&) = delete;

  // Where `length` bytes at byte `offset` of the disk file `fd` are seen;
  // null when they are not all inside the file and in the page cache (the
  // driver's copy would wait for the device in the queue's thread), or no
  // view can be made.
  const uint8_t* Find(int fd, uint64_t offset, uint64_t length);
  // `length` bytes of zeros (at most maxIoBytes), or null.
  const uint8_t* Zeros(uint64_t length) const;

  // The driver's copy maps the pages it reads into the process, where the
  // page cache cannot drop them when asked (a file's mapped pages stay)
  // and the process counts them as its own. So they are unmapped again
  // (the page cache keeps them as it keeps any other): once reads of
  // kReleaseBytes were committed from views since the last time, and when
  // a queue found nothing to do for a while (`idle`). Call after the
  // commits went in; a page that another queue's commit still has the
  // driver copy is mapped again by that copy.
  void Committed(uint64_t bytes) { committed_ += bytes; }
  void Release(bool idle);
  static constexpr uint64_t kReleaseBytes = uint64_t{256} << 20;

 private:
  struct View {
    int fd;
    const uint8_t* base;
    uint64_t room;  // bytes mapped, past the file's end for a file that grows
    uint64_t size;  // the file's length when last looked at
  };
  const View* ViewOf(int fd, uint64_t end);

  std::mutex lock_;  // guards views_ and mapped_: every queue's thread finds and makes views
  std::vector<View> views_;
  uint64_t diskBytes_;
  uint64_t mapped_ = 0;  // room of all views
  std::atomic<uint64_t> committed_ = 0;  // bytes read from views since the last release
  const uint8_t* zeros_ = nullptr;
  uint32_t zerosBytes_ = 0;
};

class UblkReads {
 public:
  // Reads for `tags` request tags of a queue, submitted to `ring`. Without
  // `fromCache`, every file run goes through the ring.
  UblkReads(io_uring* ring, unsigned tags, bool fromCache = true);

  enum class Began {
    kQueued,     // file reads are under way; Complete answers the request
    kDone,       // every byte is in the buffer already
    kView,       // every byte is at *view (UblkFileViews); commit with that
    kNotMapped,  // serve the request through the backend instead
  };

  // Starts the read of `count` sectors from sector `first` of the export's
  // extent into `buf` for request `tag`. The tag has no read under way.
  // With `views` and `view`, a read that one view holds answers kView.
  Began Begin(Export* ex, uint16_t tag, uint64_t first, uint32_t count, uint8_t* buf,
              UblkFileViews* views = nullptr, const uint8_t** view = nullptr);

  // True when a completion of the ring belongs to one of these reads.
  static bool Owns(uint64_t userData);

  // Takes one of those completions. True when it was the last read of its
  // request, whose tag is then in *tag and *ok says whether every byte
  // came in.
  bool Complete(uint64_t userData, int32_t res, uint16_t* tag, bool* ok);

  // File reads submitted or queued and not yet complete.
  unsigned inFlight() const { return inFlight_; }

  // A request is taken this way only while its runs are at most this many;
  // a read in more pieces goes through the backend.
  static constexpr size_t kMaxRuns = 32;

 private:
  struct TagState {
    uint32_t pending = 0;
    bool failed = false;
  };
  io_uring* ring_;
  bool fromCache_;
  std::vector<TagState> tags_;
  std::vector<DiskExtent> runs_;
  unsigned inFlight_ = 0;
};
