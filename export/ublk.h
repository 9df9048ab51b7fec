// The ublk front end: an export served as a kernel block device of the
// user-space block driver (ublk_drv, Linux 6.5 and later) instead of over an
// NBD stream. There is no socket and no wire format: the driver leaves each
// request's description in an array shared with the server, copies a
// write's data into the server's buffer before handing the request over and
// a read's data out of it once the server commits the request, and one
// io_uring_enter both commits a batch of answered requests and fetches the
// next ones.
//
// The device has N queues, each served by a thread of its own with its own
// io_uring, D requests deep, each request with its own buffer. Every
// request goes through the export's request module (export/request.h), as
// a session's do: the same range checks, the same read-only refusal, the
// same flush that remembers a failure, the same warnings.
//
// Follow one request: the queue's fetch command completes with its tag,
// the descriptor at that tag says read, write or flush, where and how much,
// Ublk_Serve makes it a Request and runs it over the tag's buffer, and
// the next submission commits the answer (bytes done, or -errno) and asks
// for the tag's next request.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "export/ublk_uapi.h"

class Export;
class UblkFileViews;

// The answer to one request of the driver: the bytes it moved, 0 for a
// flush, or a negative errno value. `buf` holds `bufBytes`: a write's data,
// or room for a read's. A write with FUA, and a flush, answer once every
// write done so far is stable; a failed one warns and answers -EIO, as
// every later one does. Other failures warn as a session does and answer
// their errno; an operation the device does not offer answers -EOPNOTSUPP.
int32_t Ublk_Serve(Export* ex, const UblkIoDesc& iod, void* buf, uint32_t bufBytes);

struct UblkSettings {
  unsigned queues = 1;
  unsigned depth = 128;                // requests in flight per queue
  uint32_t maxIoBytes = 512u << 10;    // the largest request
  // A device of the calling user: any user who may open /dev/ublk-control
  // and the device's nodes may add one; the kernel scans no partitions on
  // it. Off for root, whose devices are scanned.
  bool unprivileged = false;
  // Reads of sectors stored in the disk's files go to the files through
  // the queue's io_uring, several at once (export/ublk_reads.h); off, every
  // read goes through the backend in turn.
  bool fileReads = true;
  // With fileReads, a read that one run of one file holds, all of it in the
  // page cache, is copied by the driver straight from the file's pages
  // (UblkFileViews); writes then ask for their buffer first.
  bool viewReads = true;
};

// The device node of device `id`: "/dev/ublkbN" (block) or "/dev/ublkcN"
// (the server's character device).
std::string Ublk_BlockPath(uint32_t id);
std::string Ublk_CharPath(uint32_t id);

// The number N of "/dev/ublkbN" (or of a path ending so); false for any
// other name.
bool Ublk_ParseBlockPath(const std::string& path, uint32_t* id);

// A control channel: /dev/ublk-control with an io_uring of its own. One
// command at a time (a lock), from any thread.
class UblkControl {
 public:
  UblkControl();
  ~UblkControl();
  UblkControl(const UblkControl&) = delete;
  UblkControl& operator=(const UblkControl&) = delete;

  // Opens the driver's control node. False with *why: when the driver is
  // not loaded, how to load it, and that attach without --ublk uses NBD.
  bool Open(std::string* why);

  // One command about device `id` with its record at `buf` (`len` bytes,
  // in or out) and its inline argument; with `withPath`, as an unprivileged
  // device's commands and GET_DEV_INFO2 must be, the record follows the
  // path of the device's character node. 0 or the driver's errno value.
  int Command(uint32_t op, uint32_t id, void* buf, uint16_t len, uint64_t data, bool withPath);

  // What the driver tells of device `id`: 0 or its errno value.
  int Info(uint32_t id, UblkDevInfo* info);

 private:
  struct Ring;
  std::mutex lock_;  // guards ring_: one command in the ring at a time, from any thread
  std::unique_ptr<Ring> ring_;
  int fd_ = -1;
};

class UblkDevice {
 public:
  explicit UblkDevice(Export* ex);
  // Stops the device if it still runs, ends its queues and deletes it.
  ~UblkDevice();
  UblkDevice(const UblkDevice&) = delete;
  UblkDevice& operator=(const UblkDevice&) = delete;

  // Adds a device, starts its queue threads and then the device itself:
  // the kernel has read its partition table (a privileged device) when this
  // returns true. False with *why, the device deleted again.
  bool Start(const UblkSettings& settings, std::string* why);

  uint32_t id() const { return info_.devId; }

  // Asks the driver to stop the device, from any thread (the waiter of the
  // termination signals): the block device goes away once its requests
  // under way are answered, and the queues end.
  void Stop();

  // Waits until every queue has ended: the device was stopped (by Stop, or
  // by another process such as pelnix-disk detach) or a queue failed. Then
  // gives the device back to the driver (DEL_DEV). 0, or an errno value
  // with *why when a queue failed or the device could not be deleted.
  int Wait(std::string* why);

 private:
  struct Queue;
  void ServeQueue(Queue* q);
  bool StartQueues(std::string* why);
  void EndQueues();
  int Delete();

  Export* ex_;
  UblkSettings settings_;
  UblkControl control_;
  UblkDevInfo info_{};
  int charFd_ = -1;
  bool added_ = false;
  std::atomic<bool> stopped_ = false;   // STOP_DEV answered
  std::atomic<int> queueFailure_ = 0;   // a queue's first fatal errno
  std::vector<std::unique_ptr<Queue>> queues_;
  std::unique_ptr<UblkFileViews> views_;  // with UBLK_F_NEED_GET_DATA
};
