// The request phase of a fixed-newstyle connection, and the disk calls
// behind it.
//
// A request is read whole (its header, then its payload) before anything is
// answered; a reply leaves in one write, its header directly before its
// data in the connection's buffer. The connection's thread holds the disk's
// lock only while it calls the disk, never while it waits on its socket,
// so a client that stops reading its replies stalls only itself.
#include "export/connection.h"

#include <endian.h>
#include <errno.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "disklib/disk.h"
#include "disklib/diskmap.h"
#include "msg/msg.h"
#include "platform/syscall.h"

namespace {

constexpr uint32_t kRequestMagic = 0x25609513;
constexpr uint32_t kSimpleReplyMagic = 0x67446698;
constexpr uint32_t kStructuredReplyMagic = 0x668e33ef;

enum Command : uint16_t {
  kCmdRead = 0,
  kCmdWrite = 1,
  kCmdDisc = 2,
  kCmdFlush = 3,
  kCmdWriteZeroes = 6,
  kCmdBlockStatus = 7,
};
constexpr uint16_t kCmdFlagFua = 1 << 0;
constexpr uint16_t kCmdFlagNoHole = 1 << 1;
constexpr uint16_t kCmdFlagReqOne = 1 << 3;

constexpr uint16_t kFlagHasFlags = 1 << 0;
constexpr uint16_t kFlagReadOnly = 1 << 1;
constexpr uint16_t kFlagSendFlush = 1 << 2;
constexpr uint16_t kFlagSendFua = 1 << 3;
constexpr uint16_t kFlagSendWriteZeroes = 1 << 6;
constexpr uint16_t kFlagCanMultiConn = 1 << 8;

constexpr uint16_t kReplyFlagDone = 1 << 0;
constexpr uint16_t kReplyTypeOffsetData = 1;
constexpr uint16_t kReplyTypeBlockStatus = 5;
constexpr uint16_t kReplyTypeError = 0x8001;

constexpr uint32_t kStateHole = 1, kStateZero = 2;

// The errors the protocol knows; every other errno is sent as EIO.
uint32_t NbdError(int err) {
  switch (err) {
    case EPERM:
    case EROFS:
      return 1;
    case ENOMEM:
      return 12;
    case EINVAL:
      return 22;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return 28;
    case EOVERFLOW:
      return 75;
    case ENOTSUP:
      return 95;
    case ESHUTDOWN:
      return 108;
    default:
      return 5;
  }
}

// Block status looks this far at most per request; the client asks again
// for the rest.
constexpr uint64_t kMaxStatusBytes = 1ull << 30;

// Sectors [first, first + count) of the extent, as disk sectors (32-bit, as
// the disk's slots take them). False beyond the disk.
bool DiskRange(const Extent& extent, uint64_t first, uint64_t count, uint32_t capacity, uint32_t* diskFirst) {
  uint64_t at = 0;
  if (!Extent_DiskSector(extent, first, count, capacity, &at) || at > UINT32_MAX) return false;
  *diskFirst = static_cast<uint32_t>(at);
  return true;
}

}  // namespace

// ---- The disk behind every connection ----

int ServedDisk::Failed(const char* op, int rc) {
  const char* reason = Msg_HasPending() ? Msg_PendingText() : "";
  std::fprintf(stderr, "pelnix-disk: a client's %s failed%s%s", op, reason[0] != '\0' ? ": " : "\n", reason);
  if (reason[0] != '\0' && reason[std::strlen(reason) - 1] != '\n') std::fputc('\n', stderr);
  Msg_Reset();
  return rc > 0 && rc < 4096 ? rc : EIO;
}

int ServedDisk::ReadSectors(const Extent& extent, uint64_t sector, uint32_t count, uint8_t* out) {
  uint32_t first = 0;
  if (!DiskRange(extent, sector, count, disk_->capacity, &first)) return EIO;
  if (count == 0) return 0;
  const int rc = disk_->read(disk_, first, count, out);
  return rc == 0 ? 0 : Failed("read", rc);
}

int ServedDisk::WriteSectors(const Extent& extent, uint64_t sector, uint32_t count, const uint8_t* data) {
  uint32_t first = 0;
  if (!DiskRange(extent, sector, count, disk_->capacity, &first)) return ENOSPC;
  if (count == 0) return 0;
  const int rc = disk_->write(disk_, first, count, data);
  return rc == 0 ? 0 : Failed("write", rc);
}

int ServedDisk::Read(const Extent& extent, uint64_t offset, uint32_t len, uint8_t* out) {
  if (len == 0) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t first = offset / DISK_SECTOR_SIZE;
  const uint64_t end = (offset + len + DISK_SECTOR_SIZE - 1) / DISK_SECTOR_SIZE;
  const uint32_t count = static_cast<uint32_t>(end - first);
  if (offset % DISK_SECTOR_SIZE == 0 && len % DISK_SECTOR_SIZE == 0) return ReadSectors(extent, first, count, out);
  edge_.resize(size_t{count} * DISK_SECTOR_SIZE);
  const int rc = ReadSectors(extent, first, count, edge_.data());
  if (rc == 0) std::memcpy(out, edge_.data() + offset % DISK_SECTOR_SIZE, len);
  return rc;
}

// An unaligned write reads its first and last sectors, lays the data over
// them and writes the whole run, all under the lock: no other connection
// reads or writes those sectors in between.
int ServedDisk::Write(const Extent& extent, uint64_t offset, uint32_t len, const uint8_t* data, bool fua) {
  if (readOnly_) return EPERM;
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t first = offset / DISK_SECTOR_SIZE;
  const uint64_t end = (offset + len + DISK_SECTOR_SIZE - 1) / DISK_SECTOR_SIZE;
  const uint32_t count = static_cast<uint32_t>(end - first);
  int rc = 0;
  if (offset % DISK_SECTOR_SIZE == 0 && len % DISK_SECTOR_SIZE == 0) {
    rc = WriteSectors(extent, first, count, data);
  } else {
    edge_.resize(size_t{count} * DISK_SECTOR_SIZE);
    uint8_t* run = edge_.data();
    rc = ReadSectors(extent, first, 1, run);
    if (rc == 0 && count > 1) rc = ReadSectors(extent, end - 1, 1, run + size_t{count - 1} * DISK_SECTOR_SIZE);
    if (rc == 0) {
      std::memcpy(run + offset % DISK_SECTOR_SIZE, data, len);
      rc = WriteSectors(extent, first, count, run);
    }
  }
  if (rc == 0 && fua) rc = Disk_Flush(disk_);
  return rc;
}

// Zeros are written only where the range does not read as zeros already: a
// range that no file stores stays unstored, so the disk stays sparse.
int ServedDisk::Zero(const Extent& extent, uint64_t offset, uint64_t len, bool fua) {
  if (readOnly_) return EPERM;
  static const std::vector<uint8_t> zeros(1 << 20);
  uint64_t at = offset;
  const uint64_t stop = offset + len;
  while (at < stop) {
    const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(stop - at, zeros.size()));
    std::vector<std::pair<uint32_t, uint32_t>> status;
    int rc = BlockStatus(extent, at, piece, false, &status);
    if (rc != 0) return rc;
    for (const auto& [length, flags] : status) {
      if ((flags & kStateZero) == 0) {
        rc = Write(extent, at, length, zeros.data(), false);
        if (rc != 0) return rc;
      }
      at += length;
    }
  }
  return fua ? Flush() : 0;
}

int ServedDisk::Flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  const int rc = Disk_Flush(disk_);
  if (rc != 0) Msg_Reset();
  return rc;
}

int ServedDisk::BlockStatus(const Extent& extent, uint64_t offset, uint64_t len, bool one,
                            std::vector<std::pair<uint32_t, uint32_t>>* out) {
  len = std::min(len, kMaxStatusBytes);
  const uint64_t first = offset / DISK_SECTOR_SIZE;
  const uint64_t end = (offset + len + DISK_SECTOR_SIZE - 1) / DISK_SECTOR_SIZE;
  uint32_t diskFirst = 0;
  std::vector<DiskExtent> runs;
  bool mapped = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    mapped = DiskRange(extent, first, end - first, disk_->capacity, &diskFirst) &&
             Disk_MapRead(disk_, diskFirst, static_cast<uint32_t>(end - first), &runs);
    Msg_Reset();
  }
  // Where the map is not known, all of it counts as data.
  if (!mapped) runs.assign(1, DiskExtent{0, 0, (end - first) * DISK_SECTOR_SIZE});
  uint64_t runStart = first * DISK_SECTOR_SIZE;  // byte offset in the extent of the current run
  for (const DiskExtent& r : runs) {
    const uint64_t from = std::max(runStart, offset), to = std::min(runStart + r.length, offset + len);
    runStart += r.length;
    if (from >= to) continue;
    const uint32_t flags = r.fd < 0 ? kStateHole | kStateZero : 0;
    uint64_t n = to - from;
    if (!out->empty() && out->back().second == flags && out->back().first + n <= UINT32_MAX) {
      out->back().first += static_cast<uint32_t>(n);
      continue;
    }
    // A descriptor's length is 32 bits; the rest waits for the next request.
    if (n > UINT32_MAX - (DISK_SECTOR_SIZE - 1)) n = UINT32_MAX - (DISK_SECTOR_SIZE - 1);
    out->emplace_back(static_cast<uint32_t>(n), flags);
    if (n < to - from) break;
  }
  if (one && out->size() > 1) out->resize(1);
  return 0;
}

// ---- One connection ----

namespace {

void Put16(uint8_t* p, uint16_t v) {
  v = htobe16(v);
  std::memcpy(p, &v, sizeof v);
}
void Put32(uint8_t* p, uint32_t v) {
  v = htobe32(v);
  std::memcpy(p, &v, sizeof v);
}
void Put64(uint8_t* p, uint64_t v) {
  v = htobe64(v);
  std::memcpy(p, &v, sizeof v);
}
uint16_t Get16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return be16toh(v);
}
uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return be32toh(v);
}
uint64_t Get64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return be64toh(v);
}

bool PlainRead(int fd, void* buf, size_t count) {
  auto* p = static_cast<uint8_t*>(buf);
  while (count > 0) {
    const ssize_t n = g_sys.recv(fd, p, count, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

bool PlainWrite(int fd, const void* buf, size_t count) {
  auto* p = static_cast<const uint8_t*>(buf);
  while (count > 0) {
    const ssize_t n = g_sys.send(fd, p, count, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

// The connection's byte stream: the socket, or the TLS session over it.
struct Stream {
  int fd;
  const ConnectionTls* tls;
  void* session = nullptr;
  ~Stream() {
    if (session != nullptr) tls->close(session);
  }
  bool Read(void* buf, size_t n) { return session != nullptr ? tls->read(session, buf, n) : PlainRead(fd, buf, n); }
  bool Write(const void* buf, size_t n) {
    return session != nullptr ? tls->write(session, buf, n) : PlainWrite(fd, buf, n);
  }
};

// Room before the data of a reply for its header: 16 bytes of a simple
// reply, 20 + 8 of a structured data chunk.
constexpr size_t kHeadroom = 32;

class Transmission {
 public:
  Transmission(Stream* stream, ServedDisk* disk, const ConnectionExport& e, const HandshakeResult& negotiated)
      : stream_(stream), disk_(disk), export_(e), size_(e.extent.count * DISK_SECTOR_SIZE),
        structured_(negotiated.structuredReplies), baseAllocation_(negotiated.baseAllocation) {}

  // Serves one request; false when the connection must end.
  bool One();

 private:
  bool SimpleReply(uint32_t error, size_t dataLen);
  bool Chunk(uint16_t flags, uint16_t type, const uint8_t* payload, size_t len);
  bool Error(int err, const char* message);
  bool Reply(int err) { return err == 0 ? (structured_ ? Chunk(kReplyFlagDone, 0, nullptr, 0) : SimpleReply(0, 0)) : Error(err, nullptr); }
  bool Skip(uint64_t len);
  bool ServeRead(uint64_t offset, uint32_t len);
  bool ServeBlockStatus(uint64_t offset, uint32_t len, bool one);

  Stream* stream_;
  ServedDisk* disk_;
  const ConnectionExport& export_;
  uint64_t size_;
  bool structured_;
  bool baseAllocation_;
  uint8_t handle_[8] = {};
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(kHeadroom + 4096);
};

bool Transmission::SimpleReply(uint32_t error, size_t dataLen) {
  uint8_t* h = buf_.data() + kHeadroom - 16;
  Put32(h, kSimpleReplyMagic);
  Put32(h + 4, error);
  std::memcpy(h + 8, handle_, 8);
  return stream_->Write(h, 16 + dataLen);
}

// One structured chunk whose payload is `len` bytes at `payload`; a payload
// already in buf_ at kHeadroom - 0 is passed as null.
bool Transmission::Chunk(uint16_t flags, uint16_t type, const uint8_t* payload, size_t len) {
  uint8_t h[20];
  Put32(h, kStructuredReplyMagic);
  Put16(h + 4, flags);
  Put16(h + 6, type);
  std::memcpy(h + 8, handle_, 8);
  Put32(h + 16, static_cast<uint32_t>(len));
  if (payload == nullptr && len > 0) {
    uint8_t* at = buf_.data() + kHeadroom - 8 - 20;  // the data chunk's header sits before offset and data
    std::memcpy(at, h, sizeof h);
    return stream_->Write(at, sizeof h + len);
  }
  return stream_->Write(h, sizeof h) && (len == 0 || stream_->Write(payload, len));
}

bool Transmission::Error(int err, const char* message) {
  if (!structured_) return SimpleReply(NbdError(err), 0);
  const size_t mlen = message != nullptr ? std::strlen(message) : 0;
  std::vector<uint8_t> p(6 + mlen);
  Put32(p.data(), NbdError(err));
  Put16(p.data() + 4, static_cast<uint16_t>(mlen));
  if (mlen > 0) std::memcpy(p.data() + 6, message, mlen);
  return Chunk(kReplyFlagDone, kReplyTypeError, p.data(), p.size());
}

// Drops `len` bytes of payload that will not be used, in pieces.
bool Transmission::Skip(uint64_t len) {
  uint8_t sink[4096];
  while (len > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(len, sizeof sink));
    if (!stream_->Read(sink, n)) return false;
    len -= n;
  }
  return true;
}

bool Transmission::ServeRead(uint64_t offset, uint32_t len) {
  if (buf_.size() < kHeadroom + len) buf_.resize(kHeadroom + len);
  uint8_t* data = buf_.data() + kHeadroom;
  const int rc = disk_->Read(export_.extent, offset, len, data);
  if (rc != 0) return Error(rc, "the disk could not be read");
  if (!structured_) return SimpleReply(0, len);
  Put64(data - 8, offset);
  return Chunk(kReplyFlagDone, kReplyTypeOffsetData, nullptr, 8 + size_t{len});
}

bool Transmission::ServeBlockStatus(uint64_t offset, uint32_t len, bool one) {
  if (!structured_ || !baseAllocation_) return Error(EINVAL, "no metadata context was selected");
  std::vector<std::pair<uint32_t, uint32_t>> status;
  const int rc = disk_->BlockStatus(export_.extent, offset, len, one, &status);
  if (rc != 0) return Error(rc, "the disk's map could not be read");
  std::vector<uint8_t> p(4 + 8 * status.size());
  Put32(p.data(), kMetaContextBaseAllocation);
  for (size_t i = 0; i < status.size(); ++i) {
    Put32(p.data() + 4 + 8 * i, status[i].first);
    Put32(p.data() + 8 + 8 * i, status[i].second);
  }
  return Chunk(kReplyFlagDone, kReplyTypeBlockStatus, p.data(), p.size());
}

bool Transmission::One() {
  uint8_t req[28];
  if (!stream_->Read(req, sizeof req)) return false;
  if (Get32(req) != kRequestMagic) return false;
  const uint16_t flags = Get16(req + 4);
  const uint16_t type = Get16(req + 6);
  std::memcpy(handle_, req + 8, 8);
  const uint64_t offset = Get64(req + 16);
  const uint32_t len = Get32(req + 24);
  const bool fua = (flags & kCmdFlagFua) != 0;
  const bool inside = offset <= size_ && len <= size_ - offset;

  switch (type) {
    case kCmdDisc:
      return false;
    case kCmdWrite: {
      // The payload is taken first, whatever the answer, so the stream
      // stays in step; one too long to hold is skipped.
      if (len > kConnectionMaxPayload) return Skip(len) && Error(EINVAL, "the write is longer than 32 MiB");
      if (buf_.size() < kHeadroom + len) buf_.resize(kHeadroom + len);
      if (!stream_->Read(buf_.data() + kHeadroom, len)) return false;
      if ((flags & ~kCmdFlagFua) != 0) return Error(EINVAL, "unknown flags for a write");
      if (disk_->readOnly()) return Error(EPERM, "the export is read-only");
      if (!inside) return Error(ENOSPC, "the write ends beyond the export");
      return Reply(disk_->Write(export_.extent, offset, len, buf_.data() + kHeadroom, fua));
    }
    case kCmdRead:
      if (flags & ~kCmdFlagFua) return Error(EINVAL, "unknown flags for a read");
      if (len > kConnectionMaxPayload) return Error(EINVAL, "the read is longer than 32 MiB");
      if (!inside) return Error(EINVAL, "the read ends beyond the export");
      return ServeRead(offset, len);
    case kCmdFlush:
      if (flags & ~kCmdFlagFua) return Error(EINVAL, "unknown flags for a flush");
      return Reply(disk_->Flush());
    case kCmdWriteZeroes:
      if ((flags & ~(kCmdFlagFua | kCmdFlagNoHole)) != 0) return Error(EINVAL, "unknown flags for zeroing");
      if (disk_->readOnly()) return Error(EPERM, "the export is read-only");
      if (!inside) return Error(ENOSPC, "the zeroing ends beyond the export");
      return Reply(disk_->Zero(export_.extent, offset, len, fua));
    case kCmdBlockStatus:
      if ((flags & ~(kCmdFlagFua | kCmdFlagReqOne)) != 0) return Error(EINVAL, "unknown flags for block status");
      if (!inside || len == 0) return Error(EINVAL, "the range is not inside the export");
      return ServeBlockStatus(offset, len, (flags & kCmdFlagReqOne) != 0);
    default:
      // Commands not offered (trim, cache, ...) carry no payload.
      return Error(EINVAL, "the command is not offered");
  }
}

}  // namespace

ConnectionServer::ConnectionServer(DiskHandle* disk, std::vector<ConnectionExport> exports, bool readOnly,
                                   bool multiConn, const ConnectionTls* tls)
    : disk_(disk, readOnly), exports_(std::move(exports)), tls_(tls) {
  for (const ConnectionExport& e : exports_) {
    offered_.push_back({e.name, e.description, e.extent.count * DISK_SECTOR_SIZE});
  }
  // Every connection reaches the one handle through one lock, and a flush
  // makes every write acknowledged on any connection stable: what several
  // connections need of each other holds. Offered only where a second
  // connection would be let in at all.
  flags_ = kFlagHasFlags | kFlagSendFlush | kFlagSendFua;
  if (multiConn) flags_ |= kFlagCanMultiConn;
  flags_ |= readOnly ? kFlagReadOnly : kFlagSendWriteZeroes;
}

void ConnectionServer::Serve(int fd) {
  Stream stream{fd, tls_};
  HandshakeStream hs{};
  hs.ctx = &stream;
  hs.read = [](void* ctx, void* buf, size_t n) { return static_cast<Stream*>(ctx)->Read(buf, n); };
  hs.write = [](void* ctx, const void* buf, size_t n) { return static_cast<Stream*>(ctx)->Write(buf, n); };
  if (tls_ != nullptr) {
    hs.startTls = [](void* ctx) {
      Stream* s = static_cast<Stream*>(ctx);
      std::string why;
      s->session = s->tls->accept(s->tls->ctx, s->fd, &why);
      return s->session != nullptr;
    };
  }
  HandshakeConfig config{&offered_, flags_, tls_ != nullptr, 1, kConnectionPreferredBlock, kConnectionMaxPayload};
  HandshakeResult result;
  std::string why;
  if (Handshake_Newstyle(hs, config, &result, &why) != HandshakeOutcome::kTransmission) return;
  Transmission t(&stream, &disk_, exports_[result.exportIndex], result);
  while (t.One()) {
  }
}
