// The fixed-newstyle request phase.
//
// A request is read whole (header, then payload) before it is answered, so
// the stream stays in step whatever the answer; a payload too long to hold
// is skipped in pieces. A reply leaves in one write where it can: the
// data sits in buf_ right behind room for its header.
#include "export/session_newstyle.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "disklib/disk.h"
#include "export/backend.h"
#include "export/export.h"
#include "export/handshake_newstyle.h"
#include "export/nbd_wire.h"
#include "export/transport.h"
#include "platform/diag.h"

namespace {

// Room before the data for its reply's header: a simple reply's 16 bytes,
// or a data chunk's 20 and its offset's 8.
constexpr size_t kHeadroom = sizeof(NbdStructuredReplyWire) + 8;
static_assert(kHeadroom >= sizeof(NbdReplyWire));

// A failure of the disk itself is shown, with the disk's reason, on the
// server's standard error; the client gets its error reply.
void ReportDiskFailure(int rc, const char* op, const std::string& why) {
  if (rc == 0 || rc == EPERM || rc == EINVAL) return;
  const char* end = !why.empty() && why.back() == '\n' ? "" : "\n";
  Warning("Sent an error reply to a failed disk %s%s%s%s", op, why.empty() ? "" : ": ", why.c_str(), end);
}

}  // namespace

uint16_t NewstyleSession_Flags(bool readOnly, bool multiConn) {
  uint16_t flags = NBD_FLAG_HAS_FLAGS | NBD_FLAG_SEND_FLUSH | NBD_FLAG_SEND_FUA;
  flags |= readOnly ? NBD_FLAG_READ_ONLY : NBD_FLAG_SEND_WRITE_ZEROES;
  // Every session reaches the one disk through one lock, and a flush makes
  // every write acknowledged on any of them stable: what several
  // connections need of each other holds.
  if (multiConn) flags |= NBD_FLAG_CAN_MULTI_CONN;
  return flags;
}

NewstyleSession::NewstyleSession(Export* ex, Transport* transport, bool structured, bool baseAllocation)
    : ex_(ex),
      transport_(transport),
      size_(ex->extent().count * DISK_SECTOR_SIZE),
      structured_(structured),
      baseAllocation_(baseAllocation),
      buf_(kHeadroom + 4096) {}

bool NewstyleSession::SimpleReply(uint32_t error, size_t dataLen) {
  uint8_t* h = buf_.data() + kHeadroom - sizeof(NbdReplyWire);
  NbdWire_SetReplyMagic(h);
  NbdWire_SetReplyError(h, error);
  NbdWire_SetReplyHandle(h, handle_);
  return transport_->Send(h, sizeof(NbdReplyWire) + dataLen);
}

// The final chunk of a reply, with its payload.
bool NewstyleSession::Chunk(uint16_t type, const uint8_t* payload, size_t len) {
  std::vector<uint8_t> c(sizeof(NbdStructuredReplyWire) + len);
  NbdWire_SetStructuredReply(c.data(), NBD_REPLY_FLAG_DONE, type, handle_, static_cast<uint32_t>(len));
  if (len > 0) std::memcpy(c.data() + sizeof(NbdStructuredReplyWire), payload, len);
  return transport_->Send(c.data(), c.size());
}

// A read's data in one final chunk, from buf_ where ServeRead put it.
bool NewstyleSession::DataChunk(uint64_t offset, uint32_t len) {
  uint8_t* c = buf_.data();
  NbdWire_SetStructuredReply(c, NBD_REPLY_FLAG_DONE, NBD_REPLY_TYPE_OFFSET_DATA, handle_, 8 + len);
  NbdWire_Put64(c + sizeof(NbdStructuredReplyWire), offset);
  return transport_->Send(c, kHeadroom + len);
}

bool NewstyleSession::Error(int err, const char* message) {
  if (!structured_) return SimpleReply(NbdWire_Error(err), 0);
  const size_t mlen = std::strlen(message);
  std::vector<uint8_t> p(6 + mlen);
  NbdWire_Put32(p.data(), NbdWire_Error(err));
  NbdWire_Put16(p.data() + 4, static_cast<uint16_t>(mlen));
  std::memcpy(p.data() + 6, message, mlen);
  return Chunk(NBD_REPLY_TYPE_ERROR, p.data(), p.size());
}

// The reply of a request without data: done, or its error.
bool NewstyleSession::Done(int err) {
  if (err != 0) return Error(err, err == EPERM ? "the export is read-only" : "the disk failed the request");
  return structured_ ? Chunk(NBD_REPLY_TYPE_NONE, nullptr, 0) : SimpleReply(0, 0);
}

bool NewstyleSession::Skip(uint64_t len) {
  uint8_t sink[4096];
  while (len > 0) {
    const size_t n = len < sizeof sink ? static_cast<size_t>(len) : sizeof sink;
    if (!transport_->Receive(sink, n)) return false;
    len -= n;
  }
  return true;
}

bool NewstyleSession::ServeRead(uint64_t offset, uint32_t len) {
  // A data chunk describes at least one byte: a read of none is done
  // without one.
  if (len == 0) return Done(0);
  if (buf_.size() < kHeadroom + len) buf_.resize(kHeadroom + len);
  std::string why;
  const int rc = Backend_ReadBytes(ex_, offset, len, buf_.data() + kHeadroom, &scratch_, &why);
  ReportDiskFailure(rc, "read", why);
  if (rc != 0) return Error(rc, "the disk could not be read");
  return structured_ ? DataChunk(offset, len) : SimpleReply(0, len);
}

bool NewstyleSession::ServeBlockStatus(uint64_t offset, uint32_t len, bool one) {
  if (!structured_ || !baseAllocation_) return Error(EINVAL, "no metadata context was selected");
  std::vector<BackendStatus> status;
  const int rc = Backend_BlockStatus(ex_, offset, len, one, &status);
  if (rc != 0) return Error(rc, "the disk's map could not be read");
  std::vector<uint8_t> p(4 + 8 * status.size());
  NbdWire_Put32(p.data(), kMetaContextBaseAllocation);
  for (size_t i = 0; i < status.size(); ++i) {
    NbdWire_Put32(p.data() + 4 + 8 * i, status[i].length);
    NbdWire_Put32(p.data() + 8 + 8 * i, status[i].flags);
  }
  return Chunk(NBD_REPLY_TYPE_BLOCK_STATUS, p.data(), p.size());
}

bool NewstyleSession::ServeOne() {
  const bool on = ServeRequest();
  GiveBackLargeBuffers();
  return on;
}

void NewstyleSession::GiveBackLargeBuffers() {
  if (buf_.capacity() > kHeadroom + kNewstyleKeptBuffer) std::vector<uint8_t>(kHeadroom + 4096).swap(buf_);
  if (scratch_.capacity() > kNewstyleKeptBuffer) std::vector<uint8_t>().swap(scratch_);
}

bool NewstyleSession::ServeRequest() {
  NbdRequestWire wire;
  if (!transport_->Receive(&wire, sizeof wire)) return false;
  const NbdRequest req = NbdWire_DecodeRequest(wire);
  if (req.magic != NBD_REQUEST_MAGIC) return false;
  std::memcpy(handle_, req.handle, sizeof handle_);
  if (transport_->Ending() && req.command != NBD_CMD_DISC) {
    // The server shuts down: a request read from now on is answered so,
    // not served; a write's payload is taken first to keep the stream in step.
    if (req.command == NBD_CMD_WRITE && !Skip(req.len)) return false;
    return Error(ESHUTDOWN, "the server is shutting down");
  }
  const bool fua = (req.flags & NBD_CMD_FLAG_FUA) != 0;
  const bool inside = req.from <= size_ && req.len <= size_ - req.from;
  std::string why;

  switch (req.command) {
    case NBD_CMD_DISC:
      return false;
    case NBD_CMD_WRITE: {
      // The payload is taken first, whatever the answer.
      if (req.len > kNewstyleMaxPayload) return Skip(req.len) && Error(EINVAL, "the write is longer than 32 MiB");
      if (buf_.size() < kHeadroom + req.len) buf_.resize(kHeadroom + req.len);
      uint8_t* data = buf_.data() + kHeadroom;
      if (!transport_->Receive(data, req.len)) return false;
      if ((req.flags & ~NBD_CMD_FLAG_FUA) != 0) return Error(EINVAL, "unknown flags for a write");
      if (ex_->readOnly()) return Error(EPERM, "the export is read-only");
      if (!inside) return Error(ENOSPC, "the write ends beyond the export");
      const int rc = Backend_WriteBytes(ex_, req.from, req.len, data, fua, &scratch_, &why);
      ReportDiskFailure(rc, "write", why);
      return Done(rc);
    }
    case NBD_CMD_READ:
      if ((req.flags & ~NBD_CMD_FLAG_FUA) != 0) return Error(EINVAL, "unknown flags for a read");
      if (req.len > kNewstyleMaxPayload) return Error(EINVAL, "the read is longer than 32 MiB");
      if (!inside) return Error(EINVAL, "the read ends beyond the export");
      return ServeRead(req.from, req.len);
    case NBD_CMD_FLUSH:
      if ((req.flags & ~NBD_CMD_FLAG_FUA) != 0) return Error(EINVAL, "unknown flags for a flush");
    {
      const int rc = Backend_Request(ex_, BackendOp::kFlush, 0, 0, nullptr, &why);
      ReportDiskFailure(rc, "flush", why);
      return Done(rc);
    }
    case NBD_CMD_WRITE_ZEROES:
      if ((req.flags & ~(NBD_CMD_FLAG_FUA | NBD_CMD_FLAG_NO_HOLE)) != 0) return Error(EINVAL, "unknown flags for zeroing");
      if (ex_->readOnly()) return Error(EPERM, "the export is read-only");
      if (!inside) return Error(ENOSPC, "the zeroing ends beyond the export");
    {
      const int rc = Backend_Zero(ex_, req.from, req.len, fua, &scratch_, &why);
      ReportDiskFailure(rc, "write", why);
      return Done(rc);
    }
    case NBD_CMD_BLOCK_STATUS:
      if ((req.flags & ~(NBD_CMD_FLAG_FUA | NBD_CMD_FLAG_REQ_ONE)) != 0) {
        return Error(EINVAL, "unknown flags for block status");
      }
      if (!inside || req.len == 0) return Error(EINVAL, "the range is not inside the export");
      return ServeBlockStatus(req.from, req.len, (req.flags & NBD_CMD_FLAG_REQ_ONE) != 0);
    default:
      // Commands not offered (trim, cache, ...) carry no payload.
      return Error(EINVAL, "the command is not offered");
  }
}

void NewstyleSession::Serve() {
  while (ServeOne()) {
  }
}
