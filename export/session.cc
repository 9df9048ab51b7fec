// One connection's request loop. Every wait on the transport sits in a wait
// window (export/transport.h), so pelnix-mapper's termination signal ends
// the process at once while a session waits, and waits until the disk call
// is over while it serves.
#include "export/session.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>

#include <string>

#include "disklib/disk.h"
#include "export/backend.h"
#include "export/export.h"
#include "export/file_reply.h"
#include "export/request.h"
#include "export/transport.h"
#include "platform/diag.h"
#include "platform/syscall.h"

namespace {

// The kernel sends up to 128 KiB by default and up to 32 MiB when a user
// raises max_sectors_kb.
constexpr uint32_t NBD_MAX_LEN = 32u << 20;

// Requests from this size on move their data between socket and files
// through the pipe; smaller ones are copied. In the VM benchmark the pipe
// made 4 KiB random reads 10-25% slower (a system call more per request,
// and little to copy) and requests of 128 KiB and more 1.3-3.7 times faster;
// the line lies between the sizes measured.
constexpr uint32_t kFilePathMin = 32 << 10;

// Reads and writes in sectors, each refusal warned on the server's
// standard error (pelnix-mapper's texts).
constexpr RequestProfile kOldstyleProfile = {NBD_MAX_LEN, DISK_SECTOR_SIZE, true, "Tried to read beyond EOF\n"};

// While a session may send from files, SIGPIPE is blocked: splice into the
// socket cannot be told not to raise it. A SIGPIPE raised meanwhile is
// dropped before the old mask returns, unless it was blocked before.
class SigpipeBlock {
 public:
  // Blocks nothing unless `wanted`.
  explicit SigpipeBlock(bool wanted) {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    active_ = wanted && g_sys.pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
  }
  ~SigpipeBlock() {
    if (!active_) return;
    if (!sigismember(&old_, SIGPIPE)) {
      const timespec now{};
      while (g_sys.sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE) {
      }
    }
    g_sys.pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  bool active() const { return active_; }

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool active_;
};

}  // namespace

ExportSession::ExportSession(Export* ex, Transport* transport)
    : ex_(ex),
      transport_(transport),
      fromFiles_(ex->settings().sendfileReads),
      toFiles_(ex->settings().spliceWrites),
      flushes_(ex->settings().flushes),
      buf_(sizeof(NbdReplyWire) + 4096) {
  NbdWire_SetReplyMagic(buf_.data());
  NbdWire_SetReplyError(buf_.data(), 0);
}

void ExportSession::Serve() {
  const bool stream = transport_->isStream();
  toFiles_ = toFiles_ && stream;
  SigpipeBlock sigpipe(fromFiles_ && stream);
  fromFiles_ = sigpipe.active();
  while (ServeOne()) {
  }
}

bool ExportSession::SendReply(size_t dataLen) { return transport_->Send(buf_.data(), sizeof(NbdReplyWire) + dataLen); }

uint32_t ExportSession::ErrorWord(const RequestAnswer& answer) const {
  // A failed flush says EIO on every stream: the kernel's driver and
  // pelnix-mapper's own client both take it.
  if (answer.fault == RequestFault::kFlushFailed) return NbdWire_Error(answer.err);
  return ex_->settings().errnoReplies ? NbdWire_Error(answer.err) : NBD_REPLY_FAILED;
}

bool ExportSession::SendError(uint32_t error) {
  NbdWire_SetReplyError(buf_.data(), error);
  bool sent = SendReply(0);
  NbdWire_SetReplyError(buf_.data(), 0);
  return sent;
}

// The reply of a request, its warning shown first: a read's data, or none.
bool ExportSession::Answer(const Request& req, const RequestAnswer& answer) {
  Request_Warn(kOldstyleProfile, req.op, req.length, answer);
  if (answer.err != 0) return SendError(ErrorWord(answer));
  return SendReply(req.op == RequestOp::kRead ? static_cast<size_t>(req.length) : 0);
}

bool ExportSession::ServeRead(const Request& req) {
  const uint64_t first = req.offset / DISK_SECTOR_SIZE;
  const uint32_t len = static_cast<uint32_t>(req.length);
  if (buf_.size() < sizeof(NbdReplyWire) + len) buf_.resize(sizeof(NbdReplyWire) + len);
  // From the files when all of the data could be staged in the pipe; a file
  // shorter than its tables is read below, as without the pipe.
  if (len >= kFilePathMin && fromFiles_ && MakePipe() && len <= pipeCapacity_ / 4 &&
      Backend_MapRead(ex_, first, len / DISK_SECTOR_SIZE, &extents_) &&
      FileReply_Stage(pipeRead_.get(), pipeWrite_.get(), extents_, Data())) {
    return FileReply_SendStaged(transport_->fd(), buf_.data(), sizeof(NbdReplyWire), extents_, pipeRead_.get());
  }
  return Answer(req, Request_Execute(ex_, req, RequestBuffers{Data(), nullptr, nullptr}));
}

// A write whose checks passed but for `readOnly`: its data is read first,
// so the stream stays in step whatever the answer.
bool ExportSession::ServeWrite(const Request& req, bool readOnly) {
  const uint64_t first = req.offset / DISK_SECTOR_SIZE;
  const uint32_t len = static_cast<uint32_t>(req.length);
  if (buf_.size() < sizeof(NbdReplyWire) + len) buf_.resize(sizeof(NbdReplyWire) + len);
  // A rewrite in place may take its data straight from the socket into the
  // file. Nothing after the data can refuse it, so nothing else changes.
  if (!readOnly && len >= kFilePathMin && toFiles_ && MakePipe() && len <= pipeCapacity_ / 4 &&
      Backend_MapRewrite(ex_, first, len / DISK_SECTOR_SIZE, &extents_)) {
    size_t headLen = 0;
    const int got = ReceiveIntoPipe(len, &headLen);
    if (got == 0) return false;
    if (got == 1) {
      std::string why;
      const int rc = Backend_WriteFromPipe(ex_, extents_, Data(), headLen, pipeRead_.get(), Data(), &why);
      return Answer(req, Request_AfterWrite(ex_, req, Request_FromBackend(rc, std::move(why))));
    }
    // The data is in the buffer after all: on as any write.
  } else if (!transport_->Receive(Data(), len)) {
    return false;
  }
  if (readOnly) return Answer(req, Request_Refusal(RequestFault::kReadOnly));
  // Even a write of no sectors goes to the disk.
  return Answer(req, Request_Execute(ex_, req, RequestBuffers{Data(), nullptr, nullptr}));
}

// The splice pipe, as large as the system lets this process make it. False
// when there is none.
bool ExportSession::MakePipe() {
  if (pipeRead_.valid()) return true;
  int fds[2];
  if (g_sys.pipe2(fds, O_CLOEXEC) != 0) {
    fromFiles_ = toFiles_ = false;
    return false;
  }
  pipeRead_.reset(fds[0]);
  pipeWrite_.reset(fds[1]);
  (void)g_sys.fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  const int size = g_sys.fcntl(fds[1], F_GETPIPE_SZ, 0);
  pipeCapacity_ = size > 0 ? static_cast<size_t>(size) : 0;
  return true;
}

// Receives a write's `len` bytes: those already buffered into Data() (their
// number in *headLen), the rest into the pipe. 1 when all arrived that way;
// 0 when the stream ended first; -1 when splice could not take them, after
// which they are all in Data() (and splice is not tried again).
int ExportSession::ReceiveIntoPipe(uint32_t len, size_t* headLen) {
  const int conn = transport_->fd();
  *headLen = transport_->TakeBuffered(Data(), len);
  size_t inPipe = 0;
  bool waited = false;  // the socket was found readable just before
  while (*headLen + inPipe < len) {
    // Never waits on the pipe, which only this session empties: a full one
    // answers EAGAIN (so may an empty socket, for some kinds of socket).
    ssize_t n;
    {
      TransportWait window;
      n = g_sys.splice(conn, nullptr, pipeWrite_.get(), nullptr, len - *headLen - inPipe,
                       SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    }
    if (n < 0 && errno == EAGAIN && !waited) {
      pollfd p = {conn, POLLIN, 0};
      TransportWait window;
      waited = g_sys.poll(&p, 1, -1) > 0;
      if (waited) continue;
    }
    waited = false;
    if (n == 0) return 0;
    if (n < 0) {
      toFiles_ = false;
      uint8_t* at = Data() + *headLen;
      for (size_t got = 0; got < inPipe;) {
        const ssize_t r = g_sys.read(pipeRead_.get(), at + got, inPipe - got);
        if (r <= 0) return 0;
        got += static_cast<size_t>(r);
      }
      return transport_->Receive(at + inPipe, len - *headLen - inPipe) ? -1 : 0;
    }
    inPipe += static_cast<size_t>(n);
  }
  return 1;
}

bool ExportSession::ServeOne() {
  NbdRequestWire wire;
  if (!transport_->Receive(&wire, sizeof wire)) return false;
  const NbdRequest wreq = NbdWire_DecodeRequest(wire);
  if (wreq.magic != NBD_REQUEST_MAGIC) {
    Warning("Wrong request magic number\n");
    return false;
  }
  NbdWire_SetReplyHandle(buf_.data(), wreq.handle);

  // A flush carries no data; its offset and length say nothing. FUA asks
  // nothing of a read: a read does not depend on stable storage. Other
  // flags are not looked at.
  Request req{RequestOp::kRead, 0, wreq.from, wreq.len};
  if (flushes_ && wreq.command == NBD_CMD_FLUSH) {
    req = Request{RequestOp::kFlush, 0, 0, 0};
  } else {
    switch (wreq.command) {
      case NBD_CMD_DISC:
        // The kernel's disconnect: no reply, and the disk is not touched.
        return false;
      case NBD_CMD_READ:
        break;
      case NBD_CMD_WRITE:
        req.op = RequestOp::kWrite;
        if (flushes_ && (wreq.flags & NBD_CMD_FLAG_FUA) != 0) req.flags = REQUEST_FUA;
        break;
      default:
        // Other commands carry no data, so the next request follows at once.
        Warning("Sent an error reply to a request with the unknown command %u\n", wreq.command);
        return SendError(ErrorWord(Request_Refusal(RequestFault::kUnknownCommand)));
    }
  }

  // A write refused here leaves its data on the stream, where it is taken
  // for the next request. The kernel's driver sends no such requests: it
  // stays inside the size word and aligns to the 512-byte blocks it is
  // given. A read-only export's refusal comes after the data is read, and
  // keeps the stream in step.
  const RequestFault fault = Request_Validate(ex_, kOldstyleProfile, req);
  if (fault != RequestFault::kNone && fault != RequestFault::kReadOnly) return Answer(req, Request_Refusal(fault));
  switch (req.op) {
    case RequestOp::kFlush:
      return Answer(req, Request_Flush(ex_));
    case RequestOp::kWrite:
      return ServeWrite(req, fault == RequestFault::kReadOnly);
    default:
      return ServeRead(req);
  }
}
