// The export server. It waits for its own client's connection, greets it,
// sends the partition's size and answers NBD requests one at a time: every
// reply goes out completely before the next request is read.
//
// Every wait on the socket or the peer pipe sits in a TermWindow, so the
// termination signal ends the process at once while the server waits, and
// waits until the disk call is over while it serves.
#include "mapper/server.h"

#include <arpa/inet.h>
#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "config/config.h"
#include "disklib/disk.h"
#include "disklib/diskmap.h"
#include "mapper/conn_reader.h"
#include "mapper/file_reply.h"
#include "mapper/net.h"
#include "mapper/partition.h"
#include "mapper/term.h"
#include "msg/msg.h"
#include "platform/diag.h"
#include "platform/syscall.h"
#include "platform/unique_fd.h"

namespace {

constexpr uint32_t NBD_REQUEST_MAGIC = 0x25609513;
constexpr uint32_t NBD_REPLY_MAGIC = 0x67446698;
constexpr uint32_t NBD_REPLY_FAILED = 0xFFFFFFFF;
constexpr uint32_t NBD_REPLY_EIO = 5;  // what a failed flush answers: the errno value EIO

// The command is the low 16 bits of the type word; the high bits are flags.
constexpr uint32_t NBD_CMD_MASK = 0xFFFF;
constexpr uint32_t NBD_CMD_READ = 0;
constexpr uint32_t NBD_CMD_WRITE = 1;
constexpr uint32_t NBD_CMD_DISC = 2;
constexpr uint32_t NBD_CMD_FLUSH = 3;
constexpr uint32_t NBD_CMD_FLAG_FUA = 1u << 16;

// The kernel sends up to 128 KiB by default and up to 32 MiB when a user
// raises max_sectors_kb.
constexpr uint32_t NBD_MAX_LEN = 32u << 20;

// Requests from this size on move their data between socket and files
// through the pipe; smaller ones are copied. In the VM benchmark the pipe
// made 4 KiB random reads 10-25% slower (a system call more per request,
// and little to copy) and requests of 128 KiB and more 1.3-3.7 times faster;
// the line lies between the sizes measured.
constexpr uint32_t kFilePathMin = 32 << 10;

// Wire records, all numbers big-endian.
struct NbdRequestWire {
  uint8_t magic[4];
  uint8_t type[4];
  uint8_t handle[8];
  uint8_t from[8];
  uint8_t len[4];
};
static_assert(sizeof(NbdRequestWire) == 28);

struct NbdReplyWire {
  uint8_t magic[4];
  uint8_t error[4];
  uint8_t handle[8];
};
static_assert(sizeof(NbdReplyWire) == 16);

uint32_t Be32(const uint8_t bytes[4]) {
  uint32_t v;
  std::memcpy(&v, bytes, sizeof v);
  return be32toh(v);
}

void PutBe32(uint8_t bytes[4], uint32_t value) {
  uint32_t v = htobe32(value);
  std::memcpy(bytes, &v, sizeof v);
}

// One request in host order.
struct NbdRequest {
  uint32_t magic;
  uint32_t command;
  uint32_t flags;  // the type word's high bits, in place
  uint8_t handle[8];
  uint64_t from;
  uint32_t len;
};

NbdRequest DecodeRequest(const NbdRequestWire& wire) {
  NbdRequest req;
  req.magic = Be32(wire.magic);
  req.command = Be32(wire.type) & NBD_CMD_MASK;
  req.flags = Be32(wire.type) & ~NBD_CMD_MASK;
  std::memcpy(req.handle, wire.handle, sizeof req.handle);
  req.from = Net_Ntoh64(wire.from);
  req.len = Be32(wire.len);
  return req;
}

// Socket and pipe waits, inside a termination window.
bool Receive(int fd, void* buf, size_t count) {
  TermWindow window;
  return Net_ReadFully(fd, buf, count);
}

bool Send(int fd, const void* buf, size_t count) {
  TermWindow window;
  return Net_WriteFully(fd, buf, count);
}

// Shows why the disk refused, and drops the reason.
void ReportDiskFailure(const char* op) {
  const char* reason = Msg_HasPending() ? Msg_PendingText() : "";
  size_t n = std::strlen(reason);
  const char* end = n > 0 && reason[n - 1] == '\n' ? "" : "\n";
  Warning("Sent an error reply to a failed disk %s%s%s%s", op, n > 0 ? ": " : "", reason, end);
  Msg_Reset();
}

// While a server may send from files, SIGPIPE is blocked: splice into the
// socket cannot be told not to raise it. A SIGPIPE raised meanwhile is dropped before the
// old mask returns, unless it was blocked before.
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

// One connection's request loop. The reply header sits directly before the
// data, so a read reply leaves in one write of 16 + len bytes.
class RequestServer {
 public:
  RequestServer(DiskHandle* disk, int conn, const PartitionRecord* partition, bool readOnly, ServerDataPaths paths)
      : disk_(disk),
        conn_(conn),
        partition_(partition),
        readOnly_(readOnly || disk->write == nullptr),
        fromFiles_(paths.sendfileReads),
        toFiles_(paths.spliceWrites),
        flushes_(paths.flushes),
        reader_(conn),
        buf_(sizeof(NbdReplyWire) + 4096) {
    PutBe32(buf_.data() + offsetof(NbdReplyWire, magic), NBD_REPLY_MAGIC);
  }

  // Serves one request. False when the loop must end.
  bool ServeOne();

 private:
  void SetReplyError(uint32_t error) { PutBe32(buf_.data() + offsetof(NbdReplyWire, error), error); }
  void SetReplyHandle(const uint8_t handle[8]) {
    std::memcpy(buf_.data() + offsetof(NbdReplyWire, handle), handle, sizeof NbdReplyWire::handle);
  }
  uint8_t* Data() { return buf_.data() + sizeof(NbdReplyWire); }

  // The next bytes of the request stream. The window opens also when they
  // are buffered already, so a pending termination signal is acted on
  // before every request, as when each one was a read of its own.
  bool ReceiveStream(void* buf, size_t count) {
    TermWindow window;
    return reader_.Read(buf, count);
  }
  bool SendReply(size_t dataLen) { return Send(conn_, buf_.data(), sizeof(NbdReplyWire) + dataLen); }
  bool SendError(uint32_t error = NBD_REPLY_FAILED);
  bool SendStableReply();
  bool CheckRequest(const NbdRequest& req);
  bool WithinDisk(uint64_t first, uint32_t count) const;
  bool ServeRead(uint64_t first, uint32_t len);
  bool MakePipe();
  int ReceiveIntoPipe(uint32_t len, size_t* headLen);
  bool ServeWrite(uint64_t first, uint32_t len, bool fua);
  bool WriteReceived(uint64_t first, uint32_t len, bool fua);

  DiskHandle* disk_;
  int conn_;
  const PartitionRecord* partition_;
  bool readOnly_;  // -r, or a disk opened without a write slot
  bool fromFiles_;  // read replies sent from the disk's files where they can be
  bool toFiles_;    // rewrites spliced from the socket into the files where they can be
  bool flushes_;    // flush requests and the FUA flag are served
  int flushFailure_ = 0;  // the errno value of the first failed flush; 0 while none failed
  UniqueFd pipeRead_, pipeWrite_;  // the splice pipe, made at first use; empty between requests
  size_t pipeCapacity_ = 0;
  std::vector<DiskExtent> extents_;
  ConnReader reader_;
  std::vector<uint8_t> buf_;
};

bool RequestServer::SendError(uint32_t error) {
  SetReplyError(error);
  bool sent = SendReply(0);
  SetReplyError(0);
  return sent;
}

// The reply to a flush, or to a write with FUA once the write is done: 0
// when every write acknowledged so far is stable. After a failed flush the
// writes since the last good one may be lost, and a later sync that
// succeeds cannot tell (the system reports a writeback error only once), so
// from then on every such reply is an error.
bool RequestServer::SendStableReply() {
  if (flushFailure_ == 0) flushFailure_ = Disk_Flush(disk_);
  if (flushFailure_ == 0) return SendReply(0);
  Warning("Sent an error reply to a failed disk flush: %s\n", Msg_ErrNumString(flushFailure_));
  return SendError(NBD_REPLY_EIO);
}

// The checks every read and write passes before any data moves. False after
// the warning.
bool RequestServer::CheckRequest(const NbdRequest& req) {
  if (req.len > NBD_MAX_LEN) {
    Warning("Requested len=%u is too large\n", req.len);
    return false;
  }
  if (req.len % DISK_SECTOR_SIZE != 0) {
    Warning("'len' is not sector size aligned\n");
    return false;
  }
  if (req.from % DISK_SECTOR_SIZE != 0) {
    Warning("'from' is not sector size aligned\n");
    return false;
  }
  // first < 2^55 and count <= 2^16, so the sum cannot wrap; checked anyway.
  uint64_t end;
  if (__builtin_add_overflow(req.from / DISK_SECTOR_SIZE, req.len / DISK_SECTOR_SIZE, &end) ||
      end > partition_->size) {
    Warning("Tried to read beyond EOF\n");
    return false;
  }
  return true;
}

// A partition that the table places partly beyond the disk: requests past
// the disk's last sector never reach the disk, whose own range checks would
// end the process.
bool RequestServer::WithinDisk(uint64_t first, uint32_t count) const {
  uint64_t end;
  return !__builtin_add_overflow(uint64_t{partition_->start}, first, &end) &&
         !__builtin_add_overflow(end, uint64_t{count}, &end) && end <= disk_->capacity;
}

bool RequestServer::ServeRead(uint64_t first, uint32_t len) {
  const uint32_t count = len / DISK_SECTOR_SIZE;
  if (!WithinDisk(first, count)) {
    Warning("Tried to read beyond EOF\n");
    return SendError();
  }
  if (buf_.size() < sizeof(NbdReplyWire) + len) buf_.resize(sizeof(NbdReplyWire) + len);
  const uint32_t diskFirst = static_cast<uint32_t>(partition_->start + first);
  // From the files when all of the data could be staged in the pipe; a file
  // shorter than its tables is read below, as without the pipe.
  if (len >= kFilePathMin && fromFiles_ && MakePipe() && len <= pipeCapacity_ / 4 &&
      Disk_MapRead(disk_, diskFirst, count, &extents_) &&
      FileReply_Stage(pipeRead_.get(), pipeWrite_.get(), extents_, Data())) {
    return FileReply_SendStaged(conn_, buf_.data(), sizeof(NbdReplyWire), extents_, pipeRead_.get());
  }
  if (count > 0 && disk_->read(disk_, diskFirst, count, Data()) != 0) {
    ReportDiskFailure("read");
    return SendError();
  }
  return SendReply(len);
}


bool RequestServer::ServeWrite(uint64_t first, uint32_t len, bool fua) {
  const uint32_t count = len / DISK_SECTOR_SIZE;
  if (buf_.size() < sizeof(NbdReplyWire) + len) buf_.resize(sizeof(NbdReplyWire) + len);
  // A rewrite in place may take its data straight from the socket into the
  // file. The checks below cannot refuse it, so nothing else changes.
  if (len >= kFilePathMin && toFiles_ && !readOnly_ && WithinDisk(first, count) && MakePipe() &&
      len <= pipeCapacity_ / 4) {
    const uint32_t diskFirst = static_cast<uint32_t>(partition_->start + first);
    if (Disk_MapRewrite(disk_, diskFirst, count, &extents_)) {
      size_t headLen = 0;
      const int got = ReceiveIntoPipe(len, &headLen);
      if (got == 0) return false;
      if (got == 1) {
        Disk_WriteFromPipe(disk_, extents_, Data(), headLen, pipeRead_.get(), Data());
        return fua ? SendStableReply() : SendReply(0);
      }
      // The data is in the buffer after all: on as any write.
      return WriteReceived(first, len, fua);
    }
  }
  // The data is read before any refusal below, so the stream stays in step.
  if (!ReceiveStream(Data(), len)) return false;
  return WriteReceived(first, len, fua);
}

// The splice pipe, as large as the system lets this process make it. False
// when there is none.
bool RequestServer::MakePipe() {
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
int RequestServer::ReceiveIntoPipe(uint32_t len, size_t* headLen) {
  *headLen = reader_.TakeBuffered(Data(), len);
  size_t inPipe = 0;
  bool waited = false;  // the socket was found readable just before
  while (*headLen + inPipe < len) {
    // Never waits on the pipe, which only this process empties: a full one
    // answers EAGAIN (so may an empty socket, for some kinds of socket).
    ssize_t n;
    {
      TermWindow window;
      n = g_sys.splice(conn_, nullptr, pipeWrite_.get(), nullptr, len - *headLen - inPipe,
                       SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    }
    if (n < 0 && errno == EAGAIN && !waited) {
      pollfd p = {conn_, POLLIN, 0};
      TermWindow window;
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
      return ReceiveStream(at + inPipe, len - *headLen - inPipe) ? -1 : 0;
    }
    inPipe += static_cast<size_t>(n);
  }
  return 1;
}

// A write whose data is in Data(): the refusals that keep the stream in
// step, then the disk's write.
bool RequestServer::WriteReceived(uint64_t first, uint32_t len, bool fua) {
  const uint32_t count = len / DISK_SECTOR_SIZE;
  if (readOnly_) {
    Warning("Sent an error reply to an ignored write request while in read-only mode.\n");
    return SendError();
  }
  if (!WithinDisk(first, count)) {
    Warning("Tried to read beyond EOF\n");
    return SendError();
  }
  // Even a write of no sectors goes to the disk: the first write after the
  // open gives the disk its new generation, whatever its length.
  if (disk_->write(disk_, static_cast<uint32_t>(partition_->start + first), count, Data()) != 0) {
    ReportDiskFailure("write");
    return SendError();
  }
  return fua ? SendStableReply() : SendReply(0);
}

bool RequestServer::ServeOne() {
  NbdRequestWire wire;
  if (!ReceiveStream(&wire, sizeof wire)) return false;
  const NbdRequest req = DecodeRequest(wire);
  if (req.magic != NBD_REQUEST_MAGIC) {
    Warning("Wrong request magic number\n");
    return false;
  }
  SetReplyHandle(req.handle);

  // A flush carries no data; its offset and length say nothing.
  if (flushes_ && req.command == NBD_CMD_FLUSH) return SendStableReply();
  switch (req.command) {
    case NBD_CMD_DISC:
      // The kernel's disconnect: no reply, and the disk is not touched.
      return false;
    case NBD_CMD_READ:
    case NBD_CMD_WRITE:
      break;
    default:
      // Other commands carry no data, so the next request follows at once.
      Warning("Sent an error reply to a request with the unknown command %u\n", req.command);
      return SendError();
  }

  // A write refused here leaves its data on the stream, where it is taken
  // for the next request. The kernel's driver sends no such requests: it
  // stays inside the size word and aligns to the 512-byte blocks it is
  // given. Refusals after the data is read keep the stream in step.
  if (!CheckRequest(req)) return SendError();
  const uint64_t first = req.from / DISK_SECTOR_SIZE;
  if (req.command == NBD_CMD_READ) return ServeRead(first, req.len);
  // FUA asks nothing of a read: a read does not depend on stable storage.
  return ServeWrite(first, req.len, flushes_ && (req.flags & NBD_CMD_FLAG_FUA) != 0);
}

// Reads the 2-byte local port that the client sends on the peer pipe. The
// client writes it in one write of less than PIPE_BUF bytes, so once the
// pipe is readable this does not wait. False at the end of the pipe.
bool ReadChildPort(int peerFd, int* port) {
  uint16_t value;
  if (!Receive(peerFd, &value, sizeof value)) return false;
  *port = value;
  return true;
}

// True when `fd` is readable (or at its end) right now.
bool ReadableNow(int fd) {
  pollfd p = {fd, POLLIN, 0};
  return g_sys.poll(&p, 1, 0) > 0;
}

// The first connection on the listening socket, taken while waiting in a
// termination window. Invalid after a warning.
UniqueFd AcceptFirst(int listenFd) {
  for (;;) {
    UniqueFd conn;
    {
      TermWindow window;
      conn.reset(g_sys.accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
    }
    if (conn.valid()) return conn;
    if (errno != ECONNABORTED && errno != EINTR) break;  // ECONNABORTED: gone before it was accepted
  }
  Warning("Error while in accept()\n");
  return UniqueFd();
}

// Waits for the client's connection: from 127.0.0.1 and the port announced
// on the peer pipe. The client announces the port before it connects, so a
// connection accepted while the port is unknown, once the pipe has been
// looked at again, is not the client's. Every other connection is closed
// as soon as it is taken, unanswered, and the listening socket is drained
// without waiting, so strangers that fill its queue cannot keep the client
// out. The pipe is watched until the client's connection is taken: the
// client holds its end while it lives, so its end means the client died,
// before or after it announced its port, and will never connect. Invalid
// after a warning.
UniqueFd AcceptChild(int listenFd, int peerFd) {
  const int flags = g_sys.fcntl(listenFd, F_GETFL, 0);
  if (flags < 0 || g_sys.fcntl(listenFd, F_SETFL, flags | O_NONBLOCK) != 0) {
    Warning("Error while in accept()\n");
    return UniqueFd();
  }
  int childPort = -1;
  // Reads the port; false after the warning when the pipe ended without
  // one: the child will not connect.
  auto readPort = [&] {
    if (ReadChildPort(peerFd, &childPort)) return true;
    Warning("Communication failure\n");
    return false;
  };
  for (;;) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {peerFd, POLLIN, 0}};
    int n;
    {
      TermWindow window;
      n = g_sys.poll(fds, 2, -1);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Warning("Error while in accept()\n");
      return UniqueFd();
    }
    if (fds[1].revents != 0) {
      if (childPort < 0) {
        if (!readPort()) return UniqueFd();
      } else {
        // The client writes nothing after its port: the pipe has ended.
        Warning("Communication failure\n");
        return UniqueFd();
      }
    }
    if (fds[0].revents == 0) continue;
    for (;;) {
      sockaddr_in peer{};
      socklen_t peerLen = sizeof peer;
      UniqueFd conn(g_sys.accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC));
      if (!conn.valid()) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;  // drained: wait again
        if (errno == ECONNABORTED || errno == EINTR) continue;
        Warning("Error while in accept()\n");
        return UniqueFd();
      }
      if (childPort < 0 && ReadableNow(peerFd) && !readPort()) return UniqueFd();
      if (peer.sin_family == AF_INET && peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK) &&
          ntohs(peer.sin_port) == childPort) {
        return conn;
      }
    }
  }
}

// The greeting both ways, then the size word. False after a warning.
bool Greet(int conn, const PartitionRecord* partition) {
  char answer[LOOP_GREETING_LEN];
  if (!Send(conn, LOOP_GREETING, LOOP_GREETING_LEN) || !Receive(conn, answer, sizeof answer)) {
    Warning("Communication failure\n");
    return false;
  }
  if (std::memcmp(answer, LOOP_GREETING, LOOP_GREETING_LEN) != 0) {
    Warning("Wrong client protocol\n");
    return false;
  }
  const uint32_t size = htobe32(partition->size);
  if (!Send(conn, &size, sizeof size)) {
    Warning("Communication failure\n");
    return false;
  }
  return true;
}

}  // namespace

void ServeConnection(const PartitionRecord* partition, int listenFd, bool readOnly, int peerFd) {
  UniqueFd conn = peerFd >= 0 ? AcceptChild(listenFd, peerFd) : AcceptFirst(listenFd);
  if (!conn.valid()) return;
  // Each reply leaves in one write; nothing is gained by holding its last
  // segment back until the previous one is acknowledged.
  int on = 1;
  (void)g_sys.setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (!Greet(conn.get(), partition)) return;
  ServeRequests(g_openDisk, conn.get(), partition, readOnly);
}

void ServeRequests(DiskHandle* disk, int conn, const PartitionRecord* partition, bool readOnly) {
  ServerDataPaths paths;
  paths.sendfileReads = Config_GetBool(SERVER_SENDFILE_DEFAULT, "export.sendfile");
  paths.spliceWrites = Config_GetBool(SERVER_SPLICE_DEFAULT, "export.splice");
  paths.flushes = Config_GetBool(SERVER_FLUSH_DEFAULT, "export.flush");
  ServeRequestsUsing(disk, conn, partition, readOnly, paths);
}

void ServeRequestsUsing(DiskHandle* disk, int conn, const PartitionRecord* partition, bool readOnly,
                        ServerDataPaths paths) {
  const bool stream = FileReply_IsStreamSocket(conn);
  paths.spliceWrites = paths.spliceWrites && stream;
  SigpipeBlock sigpipe(paths.sendfileReads && stream);
  paths.sendfileReads = sigpipe.active();
  // Without flushes the driver takes the device for one without a cache:
  // every write must be in the disk's files when its reply goes out.
  if (disk->write != nullptr) Disk_SetNeverFlushed(disk, !paths.flushes);
  RequestServer server(disk, conn, partition, readOnly, paths);
  while (server.ServeOne()) {
  }
}
