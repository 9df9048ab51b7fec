// The fixed-newstyle request phase.
//
// A request is read whole (header, then payload) before it is answered, so
// the stream stays in step whatever the answer; a payload too long to hold
// is skipped in pieces. A reply leaves in one write where it can: the
// data sits in buf_ right behind room for its header.
#include "export/session_newstyle.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "disklib/disk.h"
#include "export/backend.h"
#include "export/export.h"
#include "export/handshake_newstyle.h"
#include "export/nbd_wire.h"
#include "export/request.h"
#include "export/transport.h"
#include "platform/diag.h"

namespace {

// Room before the data for its reply's header: a simple reply's 16 bytes,
// or a data chunk's 20 and its offset's 8.
constexpr size_t kHeadroom = sizeof(NbdStructuredReplyWire) + 8;
static_assert(kHeadroom >= sizeof(NbdReplyWire));

const char* CommandName(uint32_t command) {
  switch (command) {
    case NBD_CMD_READ:
      return "read";
    case NBD_CMD_WRITE:
      return "write";
    case NBD_CMD_FLUSH:
      return "flush";
    case NBD_CMD_TRIM:
      return "trim";
    case NBD_CMD_WRITE_ZEROES:
      return "write zeroes";
    case NBD_CMD_BLOCK_STATUS:
      return "block status";
    default:
      break;
  }
  return "unknown command";
}

}  // namespace

uint16_t NewstyleSession_Flags(bool readOnly, bool multiConn) {
  uint16_t flags = NBD_FLAG_HAS_FLAGS | NBD_FLAG_SEND_FLUSH | NBD_FLAG_SEND_FUA;
  flags |= readOnly ? NBD_FLAG_READ_ONLY : NBD_FLAG_SEND_WRITE_ZEROES | NBD_FLAG_SEND_TRIM;
  // Every session reaches the one disk through one lock, and a flush makes
  // every write acknowledged on any of them stable: what several
  // connections need of each other holds.
  if (multiConn) flags |= NBD_FLAG_CAN_MULTI_CONN;
  return flags;
}

void NewstyleSession_Log(const char* fmt, ...) {
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "pelnix-disk: %s\n", line);
}

NewstyleSession::NewstyleSession(Export* ex, Transport* transport, bool structured, bool baseAllocation,
                                 bool allocationDepth)
    : ex_(ex),
      transport_(transport),
      structured_(structured),
      baseAllocation_(baseAllocation),
      allocationDepth_(allocationDepth),
      buf_(kHeadroom + 4096) {}

bool NewstyleSession::SimpleReply(uint32_t error, size_t dataLen) {
  uint8_t* h = buf_.data() + kHeadroom - sizeof(NbdReplyWire);
  NbdWire_SetReplyMagic(h);
  NbdWire_SetReplyError(h, error);
  NbdWire_SetReplyHandle(h, handle_);
  return transport_->Send(h, sizeof(NbdReplyWire) + dataLen);
}

// A chunk of a reply, with its payload; `done`: the reply's last.
bool NewstyleSession::Chunk(uint16_t type, const uint8_t* payload, size_t len, bool done) {
  std::vector<uint8_t> c(sizeof(NbdStructuredReplyWire) + len);
  NbdWire_SetStructuredReply(c.data(), done ? NBD_REPLY_FLAG_DONE : 0, type, handle_, static_cast<uint32_t>(len));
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
  if (logName_ != nullptr) {
    NewstyleSession_Log("%s: %s of %u bytes at %llu failed: %s (%s)", logName_->c_str(), CommandName(request_.command),
                        request_.len, static_cast<unsigned long long>(request_.from), message, std::strerror(err));
  }
  if (!structured_) return SimpleReply(NbdWire_Error(err), 0);
  const size_t mlen = std::strlen(message);
  std::vector<uint8_t> p(6 + mlen);
  NbdWire_Put32(p.data(), NbdWire_Error(err));
  NbdWire_Put16(p.data() + 4, static_cast<uint16_t>(mlen));
  std::memcpy(p.data() + 6, message, mlen);
  return Chunk(NBD_REPLY_TYPE_ERROR, p.data(), p.size());
}

// The reply of a request without data that succeeded.
bool NewstyleSession::Done() {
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

// A block status chunk of the context `context`, from its runs.
bool NewstyleSession::BlockStatusChunk(uint32_t context, const std::vector<BackendStatus>& status, bool done) {
  std::vector<uint8_t> p(4 + 8 * status.size());
  NbdWire_Put32(p.data(), context);
  for (size_t i = 0; i < status.size(); ++i) {
    NbdWire_Put32(p.data() + 4 + 8 * i, status[i].length);
    NbdWire_Put32(p.data() + 8 + 8 * i, status[i].flags);
  }
  return Chunk(NBD_REPLY_TYPE_BLOCK_STATUS, p.data(), p.size(), done);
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

namespace {

// Reads and writes at any alignment up to the largest block; refusals are
// told to the client in its reply, not warned.
constexpr RequestProfile kNewstyleProfile = {kNewstyleMaxPayload, 1, false, ""};

// The request of a wire record: false for a command not offered.
bool Decode(const NbdRequest& w, Request* req) {
  switch (w.command) {
    case NBD_CMD_READ:
      req->op = RequestOp::kRead;
      break;
    case NBD_CMD_WRITE:
      req->op = RequestOp::kWrite;
      break;
    case NBD_CMD_FLUSH:
      req->op = RequestOp::kFlush;
      break;
    case NBD_CMD_WRITE_ZEROES:
      req->op = RequestOp::kZero;
      break;
    case NBD_CMD_BLOCK_STATUS:
      req->op = RequestOp::kBlockStatus;
      break;
    case NBD_CMD_TRIM:
      req->op = RequestOp::kTrim;
      break;
    default:
      // Commands not offered (cache, ...) carry no payload.
      return false;
  }
  req->flags = 0;
  if ((w.flags & NBD_CMD_FLAG_FUA) != 0) req->flags |= REQUEST_FUA;
  if ((w.flags & NBD_CMD_FLAG_NO_HOLE) != 0) req->flags |= REQUEST_NO_HOLE;
  if ((w.flags & NBD_CMD_FLAG_REQ_ONE) != 0) req->flags |= REQUEST_ONE;
  if ((w.flags & ~(NBD_CMD_FLAG_FUA | NBD_CMD_FLAG_NO_HOLE | NBD_CMD_FLAG_REQ_ONE)) != 0) req->flags |= REQUEST_UNKNOWN;
  req->offset = w.from;
  req->length = w.len;
  return true;
}

// The protocol's error of an answer: a write or zeroing past the end is
// ENOSPC to an NBD client, as the protocol asks.
int ClientErrno(const Request& req, const RequestAnswer& answer) {
  const bool writes = req.op == RequestOp::kWrite || req.op == RequestOp::kZero;
  return writes && answer.fault == RequestFault::kBeyondExport ? ENOSPC : answer.err;
}

}  // namespace

// The reply of an answered request without data of its own: done, or its
// error with the fault's text; the disk's failures warned first.
bool NewstyleSession::Reply(const Request& req, const RequestAnswer& answer) {
  Request_Warn(kNewstyleProfile, req.op, req.length, answer);
  if (answer.err != 0) return Error(ClientErrno(req, answer), Request_ClientText(answer.fault));
  return Done();
}

bool NewstyleSession::ServeRequest() {
  NbdRequestWire wire;
  if (!transport_->Receive(&wire, sizeof wire)) return false;
  const NbdRequest w = NbdWire_DecodeRequest(wire);
  if (w.magic != NBD_REQUEST_MAGIC) return false;
  std::memcpy(handle_, w.handle, sizeof handle_);
  request_ = w;
  if (w.command == NBD_CMD_DISC) return false;
  if (transport_->Ending()) {
    // The server shuts down: a request read from now on is answered so,
    // not served; a write's payload is taken first to keep the stream in step.
    if (w.command == NBD_CMD_WRITE && !Skip(w.len)) return false;
    return Error(ESHUTDOWN, "the server is shutting down");
  }
  Request req{};
  if (!Decode(w, &req)) return Error(EINVAL, Request_ClientText(RequestFault::kUnknownCommand));

  uint8_t* data = nullptr;
  if (req.op == RequestOp::kWrite || req.op == RequestOp::kRead) {
    // A write's payload is taken first, whatever the answer; one too long
    // to hold is skipped.
    if (req.op == RequestOp::kWrite && req.length > kNewstyleMaxPayload) {
      return Skip(req.length) && Error(EINVAL, Request_ClientText(RequestFault::kTooLong));
    }
    if (req.length <= kNewstyleMaxPayload && buf_.size() < kHeadroom + req.length) buf_.resize(kHeadroom + req.length);
    data = buf_.data() + kHeadroom;
    if (req.op == RequestOp::kWrite && !transport_->Receive(data, req.length)) return false;
  }
  const RequestFault fault = Request_Validate(ex_, kNewstyleProfile, req);
  if (fault != RequestFault::kNone) return Reply(req, Request_Refusal(fault));
  if (req.op == RequestOp::kBlockStatus && (!structured_ || (!baseAllocation_ && !allocationDepth_))) {
    return Error(EINVAL, "no metadata context was selected");
  }
  // A data chunk describes at least one byte: a read of none is done
  // without one.
  if (req.op == RequestOp::kRead && req.length == 0) return Done();

  std::vector<BackendStatus> status, depth;
  const RequestAnswer answer = Request_Execute(
      ex_, req,
      RequestBuffers{data, &scratch_, baseAllocation_ ? &status : nullptr, allocationDepth_ ? &depth : nullptr});
  if (answer.err != 0 || (req.op != RequestOp::kRead && req.op != RequestOp::kBlockStatus)) return Reply(req, answer);
  if (req.op == RequestOp::kBlockStatus) {
    // One chunk per selected context, the last one ending the reply.
    if (baseAllocation_ && !BlockStatusChunk(kMetaContextBaseAllocation, status, !allocationDepth_)) return false;
    return !allocationDepth_ || BlockStatusChunk(kMetaContextAllocationDepth, depth, true);
  }
  const uint32_t len = static_cast<uint32_t>(req.length);
  return structured_ ? DataChunk(req.offset, len) : SimpleReply(0, len);
}

void NewstyleSession::Serve() {
  while (ServeOne()) {
  }
}
