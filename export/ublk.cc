// The ublk front end: control commands, queue threads, and each request
// through the export's backend.
#include "export/ublk.h"

#include <fcntl.h>
#include <liburing.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "disklib/disk.h"
#include "export/export.h"
#include "export/request.h"
#include "export/ublk_reads.h"
#include "platform/diag.h"
#include "platform/syscall.h"

namespace {

constexpr const char* kControlPath = "/dev/ublk-control";

// The driver answers a fetch with this once the device stopped: the tag
// takes no more requests.
constexpr int32_t kAborted = -ENODEV;

// While a stop was asked, a queue that gets nothing in this many waits of
// a second ends; its ring's close cancels what the driver still holds.
// Only a driver that never answers the stop with its aborts needs it.
constexpr int kIdleWaitsAfterStop = 3;

// How many seconds a queue that ends waits for its file reads.
constexpr int kReadDrainWaits = 30;

// Requests in sectors, each refusal warned on the server's standard
// error. The driver sends none longer than the queue's buffer (checked
// before) nor past the device's end, which is the export's.
constexpr RequestProfile kUblkProfile = {UINT64_MAX, DISK_SECTOR_SIZE, true,
                                         "Sent an error reply to a request beyond the end of the disk\n"};

// The driver's answer of a request: its bytes, or -errno after the warning.
int32_t Answer(const Request& req, const RequestAnswer& answer) {
  Request_Warn(kUblkProfile, req.op, req.length, answer);
  return answer.err != 0 ? -answer.err : static_cast<int32_t>(req.length);
}

int32_t Serve(Export* ex, const Request& req, void* buf) {
  const RequestFault fault = Request_Validate(ex, kUblkProfile, req);
  if (fault != RequestFault::kNone) return Answer(req, Request_Refusal(fault));
  return Answer(req, Request_Execute(ex, req, RequestBuffers{static_cast<uint8_t*>(buf), nullptr, nullptr}));
}

int32_t Move(Export* ex, bool write, const UblkIoDesc& iod, void* buf, uint32_t bufBytes) {
  const uint64_t bytes = uint64_t{iod.nrSectors} * DISK_SECTOR_SIZE;
  if (bytes > bufBytes) {
    Warning("Sent an error reply to a request of %llu bytes, more than its buffer holds\n",
            static_cast<unsigned long long>(bytes));
    return -EINVAL;
  }
  // The sector number is the driver's 64-bit one: a range whose bytes do
  // not count in 64 bits passes the end of any export.
  uint64_t offset = 0;
  if (__builtin_mul_overflow(iod.startSector, uint64_t{DISK_SECTOR_SIZE}, &offset)) offset = UINT64_MAX;
  const uint32_t fua = write && (iod.opFlags & UBLK_IO_F_FUA) != 0 ? REQUEST_FUA : 0;
  return Serve(ex, Request{write ? RequestOp::kWrite : RequestOp::kRead, fua, offset, bytes}, buf);
}

void PutCommand(io_uring_sqe* sqe, int fd, uint32_t op, const void* cmd, size_t len, uint64_t userData) {
  std::memset(sqe, 0, sizeof *sqe);
  sqe->opcode = IORING_OP_URING_CMD;
  sqe->fd = fd;
  sqe->cmd_op = op;
  std::memcpy(sqe->cmd, cmd, len);
  io_uring_sqe_set_data64(sqe, userData);
}

std::string ControlFailure(int err) {
  if (err == ENOENT || err == ENODEV || err == ENXIO) {
    return std::string(kControlPath) +
           " is missing: the kernel's ublk driver is not loaded (as root: modprobe ublk_drv; "
           "it needs Linux 6.5 or later); pelnix-disk attach without --ublk uses NBD instead";
  }
  if (err == EACCES || err == EPERM) {
    return std::string("no access to ") + kControlPath +
           " (root, or a rule that lets this user open it, see README); pelnix-disk attach without --ublk uses NBD "
           "instead";
  }
  return std::string("cannot open ") + kControlPath + ": " + std::strerror(err);
}

}  // namespace

int32_t Ublk_Serve(Export* ex, const UblkIoDesc& iod, void* buf, uint32_t bufBytes) {
  switch (static_cast<uint8_t>(iod.opFlags & 0xff)) {
    case UBLK_IO_OP_READ:
      return Move(ex, false, iod, buf, bufBytes);
    case UBLK_IO_OP_WRITE:
      return Move(ex, true, iod, buf, bufBytes);
    case UBLK_IO_OP_FLUSH:
      return Serve(ex, Request{RequestOp::kFlush, 0, 0, 0}, nullptr);
    default:
      Warning("Sent an error reply to a request with the unknown operation %u\n", iod.opFlags & 0xff);
      return -EOPNOTSUPP;
  }
}

std::string Ublk_BlockPath(uint32_t id) { return "/dev/ublkb" + std::to_string(id); }
std::string Ublk_CharPath(uint32_t id) { return "/dev/ublkc" + std::to_string(id); }

bool Ublk_ParseBlockPath(const std::string& path, uint32_t* id) {
  const size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  constexpr size_t kPrefix = 5;  // "ublkb"
  if (base.size() <= kPrefix || base.size() > kPrefix + 7 || base.compare(0, kPrefix, "ublkb") != 0) return false;
  uint32_t n = 0;
  for (size_t i = kPrefix; i < base.size(); ++i) {
    if (base[i] < '0' || base[i] > '9') return false;
    n = n * 10 + static_cast<uint32_t>(base[i] - '0');
  }
  if (base.size() > kPrefix + 1 && base[kPrefix] == '0') return false;
  *id = n;
  return true;
}

// ---- Control ----

struct UblkControl::Ring {
  io_uring ring;
};

UblkControl::UblkControl() = default;

UblkControl::~UblkControl() {
  if (ring_ != nullptr) io_uring_queue_exit(&ring_->ring);
  if (fd_ >= 0) g_sys.close(fd_);
}

bool UblkControl::Open(std::string* why) {
  fd_ = g_sys.open(kControlPath, O_RDWR, 0);
  if (fd_ < 0) {
    *why = ControlFailure(errno);
    return false;
  }
  auto ring = std::make_unique<Ring>();
  io_uring_params params{};
  params.flags = IORING_SETUP_SQE128;
  if (const int rc = io_uring_queue_init_params(4, &ring->ring, &params); rc < 0) {
    *why = std::string("cannot set up an io_uring for the ublk driver: ") + std::strerror(-rc);
    return false;
  }
  ring_ = std::move(ring);
  return true;
}

int UblkControl::Command(uint32_t op, uint32_t id, void* buf, uint16_t len, uint64_t data, bool withPath) {
  std::lock_guard<std::mutex> hold(lock_);
  if (ring_ == nullptr) return EBADF;
  UblkCtrlCmd cmd{};
  cmd.devId = id;
  cmd.queueId = 0xFFFF;
  cmd.data[0] = data;
  std::vector<uint8_t> prefixed;
  if (withPath) {
    const std::string path = Ublk_CharPath(id);
    prefixed.assign(path.begin(), path.end());
    prefixed.insert(prefixed.end(), static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + len);
    cmd.devPathLen = static_cast<uint16_t>(path.size());
    cmd.addr = reinterpret_cast<uintptr_t>(prefixed.data());
    cmd.len = static_cast<uint16_t>(prefixed.size());
  } else {
    cmd.addr = reinterpret_cast<uintptr_t>(buf);
    cmd.len = len;
  }
  io_uring_sqe* sqe = io_uring_get_sqe(&ring_->ring);
  if (sqe == nullptr) return EBUSY;
  // The 128-byte entry holds the 32-byte record after its first 48 bytes.
  std::memset(sqe, 0, 2 * sizeof *sqe);
  PutCommand(sqe, fd_, op, &cmd, sizeof cmd, 1);
  int rc = io_uring_submit(&ring_->ring);
  if (rc < 0) return -rc;
  io_uring_cqe* cqe = nullptr;
  do {
    rc = io_uring_wait_cqe(&ring_->ring, &cqe);
  } while (rc == -EINTR);
  if (rc < 0) return -rc;
  const int res = cqe->res;
  io_uring_cqe_seen(&ring_->ring, cqe);
  if (withPath && res >= 0 && len > 0) std::memcpy(buf, prefixed.data() + cmd.devPathLen, len);
  return res < 0 ? -res : 0;
}

int UblkControl::Info(uint32_t id, UblkDevInfo* info) {
  *info = UblkDevInfo{};
  return Command(UBLK_U_CMD_GET_DEV_INFO2, id, info, sizeof *info, 0, true);
}

// ---- Device ----

struct UblkDevice::Queue {
  uint16_t id = 0;
  io_uring ring{};
  bool ringUp = false;
  const UblkIoDesc* descs = nullptr;  // the driver's array, depth entries
  size_t descsBytes = 0;
  uint8_t* bufs = nullptr;  // depth buffers of maxIoBytes
  size_t bufsBytes = 0;
  std::thread thread;
  // Set once every tag's fetch is submitted (1) or the queue failed
  // (a negative errno value).
  std::mutex startLock;
  std::condition_variable started;
  int startState = 0;

  void Started(int state) {
    std::lock_guard<std::mutex> hold(startLock);
    startState = state;
    started.notify_all();
  }
};

UblkDevice::UblkDevice(Export* ex) : ex_(ex) {}

UblkDevice::~UblkDevice() {
  if (!added_) return;
  Stop();
  EndQueues();
  (void)Delete();
}

bool UblkDevice::Start(const UblkSettings& settings, std::string* why) {
  settings_ = settings;
  if (!control_.Open(why)) return false;
  info_ = UblkDevInfo{};
  info_.nrHwQueues = static_cast<uint16_t>(settings.queues);
  info_.queueDepth = static_cast<uint16_t>(settings.depth);
  info_.maxIoBufBytes = settings.maxIoBytes;
  info_.devId = UINT32_MAX;  // the driver picks the number
  info_.flags = UBLK_F_CMD_IOCTL_ENCODE | (settings.unprivileged ? UBLK_F_UNPRIVILEGED_DEV : 0) |
                (settings.fileReads && settings.viewReads ? UBLK_F_NEED_GET_DATA : 0);
  int err = control_.Command(UBLK_U_CMD_ADD_DEV, UINT32_MAX, &info_, sizeof info_, 0, false);
  if (err == EINVAL && (info_.flags & UBLK_F_NEED_GET_DATA) != 0) {
    // A driver without it: every read through the queue's buffer.
    info_.flags &= ~UBLK_F_NEED_GET_DATA;
    info_.devId = UINT32_MAX;
    err = control_.Command(UBLK_U_CMD_ADD_DEV, UINT32_MAX, &info_, sizeof info_, 0, false);
  }
  if ((info_.flags & UBLK_F_NEED_GET_DATA) != 0) {
    views_ = std::make_unique<UblkFileViews>(ex_->extent().count * DISK_SECTOR_SIZE, settings.maxIoBytes);
  }
  if (err != 0) {
    *why = std::string("the ublk driver refused a new device: ") + std::strerror(err);
    if (err == EPERM && !settings.unprivileged) *why += " (needs root)";
    return false;
  }
  added_ = true;

  // The node appears as the device is added (devtmpfs); a device manager
  // may still be giving it its owner.
  const std::string charPath = Ublk_CharPath(info_.devId);
  for (int i = 0; i < 250 && charFd_ < 0; ++i) {
    charFd_ = g_sys.open(charPath.c_str(), O_RDWR, 0);
    if (charFd_ >= 0 || (errno != ENOENT && errno != EACCES)) break;
    const timespec pause{0, 20 * 1000 * 1000};
    g_sys.nanosleep(&pause, nullptr);
  }
  if (charFd_ < 0) {
    *why = "cannot open " + charPath + ": " + std::strerror(errno);
    return false;  // the destructor deletes the device
  }

  UblkParams params{};
  params.len = sizeof params;
  params.types = UBLK_PARAM_TYPE_BASIC;
  params.basic.logicalBsShift = 9;
  params.basic.physicalBsShift = 12;
  params.basic.ioOptShift = 12;
  params.basic.ioMinShift = 9;
  params.basic.maxSectors = settings.maxIoBytes / DISK_SECTOR_SIZE;
  params.basic.devSectors = ex_->extent().count;
  if (ex_->readOnly()) params.basic.attrs |= UBLK_ATTR_READ_ONLY;
  if (ex_->settings().flushes) params.basic.attrs |= UBLK_ATTR_VOLATILE_CACHE | UBLK_ATTR_FUA;
  if (const int err = control_.Command(UBLK_U_CMD_SET_PARAMS, info_.devId, &params, sizeof params, 0,
                                       settings.unprivileged);
      err != 0) {
    *why = std::string("the ublk driver refused the device's parameters: ") + std::strerror(err);
    return false;
  }
  if (!StartQueues(why)) return false;
  // Returns once the kernel has added the block device and read its
  // partition table through the queues.
  if (const int err = control_.Command(UBLK_U_CMD_START_DEV, info_.devId, nullptr, 0,
                                       static_cast<uint64_t>(g_sys.getpid()), settings.unprivileged);
      err != 0) {
    *why = std::string("the ublk driver did not start the device: ") + std::strerror(err);
    return false;
  }
  return true;
}

bool UblkDevice::StartQueues(std::string* why) {
  for (unsigned i = 0; i < settings_.queues; ++i) {
    auto q = std::make_unique<Queue>();
    q->id = static_cast<uint16_t>(i);
    Queue* raw = q.get();
    queues_.push_back(std::move(q));
    raw->thread = std::thread([this, raw] { ServeQueue(raw); });
  }
  for (auto& q : queues_) {
    std::unique_lock<std::mutex> hold(q->startLock);
    q->started.wait(hold, [&] { return q->startState != 0; });
    if (q->startState < 0) {
      *why = "queue " + std::to_string(q->id) + " of the ublk device did not start: " + std::strerror(-q->startState);
      return false;
    }
  }
  return true;
}

void UblkDevice::ServeQueue(Queue* q) {
  const unsigned depth = settings_.depth;
  const uint32_t bufBytes = settings_.maxIoBytes;
  auto fail = [&](int err) {
    int none = 0;
    queueFailure_.compare_exchange_strong(none, err);
  };
  // Room for every tag's command and the file reads of requests under way
  // (UblkReads): up to kMaxRuns completions a request besides its command.
  const unsigned entries = 2 * depth;
  io_uring_params params{};
  params.flags = IORING_SETUP_COOP_TASKRUN | IORING_SETUP_CQSIZE;
  params.cq_entries = std::min<unsigned>(depth * (UblkReads::kMaxRuns + 1), 32768);
  int rc = io_uring_queue_init_params(entries, &q->ring, &params);
  if (rc == -EINVAL) {
    params = io_uring_params{};
    rc = io_uring_queue_init_params(entries, &q->ring, &params);
  }
  if (rc < 0) return q->Started(rc);
  q->ringUp = true;
  const long page = 4096;
  q->descsBytes = (depth * sizeof(UblkIoDesc) + page - 1) / page * page;
  void* descs = g_sys.mmap(nullptr, q->descsBytes, PROT_READ, MAP_SHARED | MAP_POPULATE, charFd_,
                           static_cast<off_t>(q->id * UBLK_QUEUE_ARRAY_ROOM));
  if (descs == MAP_FAILED) return q->Started(-errno);
  q->descs = static_cast<const UblkIoDesc*>(descs);
  q->bufsBytes = size_t{depth} * bufBytes;
  void* bufs = g_sys.mmap(nullptr, q->bufsBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                          -1, 0);
  if (bufs == MAP_FAILED) return q->Started(-errno);
  q->bufs = static_cast<uint8_t*>(bufs);

  auto command = [&](uint16_t tag, uint32_t op, int32_t result, const uint8_t* addr = nullptr) {
    io_uring_sqe* sqe = io_uring_get_sqe(&q->ring);
    if (sqe == nullptr) {
      // File reads filled the ring: they go in first.
      (void)io_uring_submit(&q->ring);
      sqe = io_uring_get_sqe(&q->ring);
    }
    if (sqe == nullptr) return false;  // never: one command per tag, and room for them
    if (addr == nullptr) addr = q->bufs + size_t{tag} * bufBytes;
    UblkIoCmd cmd{q->id, tag, result, reinterpret_cast<uintptr_t>(addr)};
    PutCommand(sqe, charFd_, op, &cmd, sizeof cmd, tag);
    return true;
  };
  for (unsigned tag = 0; tag < depth; ++tag) command(static_cast<uint16_t>(tag), UBLK_U_IO_FETCH_REQ, 0);
  rc = io_uring_submit(&q->ring);
  if (rc != static_cast<int>(depth)) return q->Started(rc < 0 ? rc : -EIO);
  q->Started(1);

  // Reads of stored runs are seen in views of the files (UblkFileViews) or
  // go to the files through the ring; the others, and every other request,
  // through the backend at once.
  UblkReads reads(&q->ring, depth);
  auto bufOf = [&](uint16_t tag) { return q->bufs + size_t{tag} * bufBytes; };
  auto serve = [&](uint16_t tag) {
    const UblkIoDesc& iod = q->descs[tag];
    const uint64_t bytes = uint64_t{iod.nrSectors} * DISK_SECTOR_SIZE;
    if (settings_.fileReads && (iod.opFlags & 0xff) == UBLK_IO_OP_READ && bytes <= bufBytes) {
      const uint8_t* view = nullptr;
      switch (reads.Begin(ex_, tag, iod.startSector, iod.nrSectors, bufOf(tag), views_.get(), &view)) {
        case UblkReads::Began::kQueued:
          return;
        case UblkReads::Began::kDone:
          command(tag, UBLK_U_IO_COMMIT_AND_FETCH_REQ, static_cast<int32_t>(bytes));
          return;
        case UblkReads::Began::kView:
          // The driver copies the bytes from the file's pages.
          command(tag, UBLK_U_IO_COMMIT_AND_FETCH_REQ, static_cast<int32_t>(bytes), view);
          views_->Committed(bytes);
          return;
        case UblkReads::Began::kNotMapped:
          break;
      }
    }
    command(tag, UBLK_U_IO_COMMIT_AND_FETCH_REQ, Ublk_Serve(ex_, iod, bufOf(tag), bufBytes));
  };
  // A file read came in; the last one of its request answers it. A read
  // that failed or came back short is read again through the backend,
  // which gives the answer and the warning of any failed read.
  auto readDone = [&](uint64_t userData, int32_t res, bool answer) {
    uint16_t tag = 0;
    bool ok = false;
    if (!reads.Complete(userData, res, &tag, &ok) || !answer) return;
    const UblkIoDesc& iod = q->descs[tag];
    const int32_t result = ok ? static_cast<int32_t>(uint64_t{iod.nrSectors} * DISK_SECTOR_SIZE)
                              : Ublk_Serve(ex_, iod, bufOf(tag), bufBytes);
    command(tag, UBLK_U_IO_COMMIT_AND_FETCH_REQ, result);
  };

  // Each pass submits the answers of the last one (and their next
  // fetches) and waits for more.
  struct Done {
    uint64_t userData;
    int32_t res;
  };
  std::vector<Done> batch;
  auto take = [&] {
    batch.clear();
    unsigned head;
    io_uring_cqe* cqe;
    io_uring_for_each_cqe(&q->ring, head, cqe) batch.push_back(Done{cqe->user_data, cqe->res});
    io_uring_cq_advance(&q->ring, static_cast<unsigned>(batch.size()));
  };
  unsigned live = depth;
  int idle = 0;
  while (live > 0) {
    __kernel_timespec second{1, 0};
    io_uring_cqe* first = nullptr;
    rc = io_uring_submit_and_wait_timeout(&q->ring, &first, 1, &second, nullptr);
    if (rc < 0 && rc != -ETIME && rc != -EINTR) {
      fail(-rc);
      break;
    }
    take();
    // The commits from views went in with that submission.
    if (views_ != nullptr) views_->Release(batch.empty());
    for (const Done& d : batch) {
      if (UblkReads::Owns(d.userData)) {
        readDone(d.userData, d.res, true);
        continue;
      }
      const uint16_t tag = static_cast<uint16_t>(d.userData);
      if (d.res == UBLK_IO_RES_OK && tag < depth) {
        serve(tag);
      } else if (d.res == UBLK_IO_RES_NEED_GET_DATA && tag < depth) {
        // A write: its data comes into the tag's buffer, and the tag then
        // completes again with the request.
        command(tag, UBLK_U_IO_NEED_GET_DATA, 0);
      } else {
        // The tag takes no more requests: the device stopped (kAborted),
        // or the driver refused the command.
        --live;
        if (d.res != kAborted && !stopped_.load()) fail(-d.res);
      }
    }
    idle = batch.empty() ? idle + 1 : 0;
    if (idle >= kIdleWaitsAfterStop && stopped_.load() && reads.inFlight() == 0) break;
  }
  // File reads still under way write into the tags' buffers: they finish
  // before the ring and the buffers go.
  for (int waits = 0; reads.inFlight() > 0 && waits < kReadDrainWaits; ++waits) {
    __kernel_timespec second{1, 0};
    io_uring_cqe* first = nullptr;
    (void)io_uring_submit_and_wait_timeout(&q->ring, &first, 1, &second, nullptr);
    take();
    for (const Done& d : batch) {
      if (UblkReads::Owns(d.userData)) readDone(d.userData, d.res, false);
    }
  }
  // Closing the ring cancels what the driver still holds of this queue.
  io_uring_queue_exit(&q->ring);
  q->ringUp = false;
  if (live > 0 && !stopped_.load()) {
    // A queue that failed takes the device down with it: its requests
    // would wait for ever.
    Stop();
  }
}

void UblkDevice::Stop() {
  if (!added_) return;
  (void)control_.Command(UBLK_U_CMD_STOP_DEV, info_.devId, nullptr, 0, 0, settings_.unprivileged);
  stopped_ = true;
}

void UblkDevice::EndQueues() {
  for (auto& q : queues_) {
    if (q->thread.joinable()) q->thread.join();
    if (q->ringUp) io_uring_queue_exit(&q->ring);
    if (q->descs != nullptr) g_sys.munmap(const_cast<UblkIoDesc*>(q->descs), q->descsBytes);
    if (q->bufs != nullptr) g_sys.munmap(q->bufs, q->bufsBytes);
  }
  queues_.clear();
  if (charFd_ >= 0) g_sys.close(charFd_);
  charFd_ = -1;
}

int UblkDevice::Delete() {
  added_ = false;
  return control_.Command(UBLK_U_CMD_DEL_DEV, info_.devId, nullptr, 0, 0, settings_.unprivileged);
}

int UblkDevice::Wait(std::string* why) {
  for (auto& q : queues_) {
    if (q->thread.joinable()) q->thread.join();
  }
  EndQueues();
  int err = queueFailure_.load();
  if (err != 0) *why = std::string("a queue of the ublk device failed: ") + std::strerror(err);
  if (const int del = Delete(); del != 0 && err == 0) {
    err = del;
    *why = "the ublk driver did not delete " + Ublk_BlockPath(info_.devId) + ": " + std::strerror(del);
  }
  return err;
}
