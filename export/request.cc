// The request path shared by the front ends: validation, execution, the
// errno of each fault and its warning, each in one place.
#include "export/request.h"

#include <cerrno>

#include "disklib/disk.h"
#include "export/export.h"
#include "msg/msg.h"
#include "platform/diag.h"

namespace {

// The flags each command takes; any other is kUnknownFlags. FUA asks
// nothing of a read, a flush or block status, but clients may send it.
uint32_t AllowedFlags(RequestOp op) {
  switch (op) {
    case RequestOp::kZero:
      return REQUEST_FUA | REQUEST_NO_HOLE;
    case RequestOp::kBlockStatus:
      return REQUEST_FUA | REQUEST_ONE;
    case RequestOp::kRead:
    case RequestOp::kWrite:
    case RequestOp::kFlush:
    case RequestOp::kTrim:
      break;
  }
  return REQUEST_FUA;
}

bool SectorAligned(const Request& req) {
  return req.offset % DISK_SECTOR_SIZE == 0 && req.length % DISK_SECTOR_SIZE == 0;
}

const char* OpName(RequestOp op) {
  switch (op) {
    case RequestOp::kRead:
      return "read";
    case RequestOp::kFlush:
      return "flush";
    case RequestOp::kTrim:
      return "trim";
    case RequestOp::kWrite:
    case RequestOp::kZero:
    case RequestOp::kBlockStatus:
      break;
  }
  return "write";
}

// A read or a write of the extent: as sectors when aligned (a write of no
// sectors still reaches the disk), through the byte paths otherwise.
int Move(Export* ex, const Request& req, const RequestBuffers& b, std::string* why) {
  const bool write = req.op == RequestOp::kWrite;
  const uint32_t len = static_cast<uint32_t>(req.length);
  if (SectorAligned(req)) {
    return Backend_Request(ex, write ? BackendOp::kWrite : BackendOp::kRead, req.offset / DISK_SECTOR_SIZE,
                           len / DISK_SECTOR_SIZE, b.data, why);
  }
  if (write) return Backend_WriteBytes(ex, req.offset, len, b.data, false, b.scratch, why);
  return Backend_ReadBytes(ex, req.offset, len, b.data, b.scratch, why);
}

}  // namespace

int Request_Errno(RequestFault fault, int diskErr) {
  switch (fault) {
    case RequestFault::kNone:
      return 0;
    case RequestFault::kReadOnly:
      return EPERM;
    case RequestFault::kDiskFailed:
      return diskErr != 0 ? diskErr : EIO;
    case RequestFault::kFlushFailed:
      return EIO;
    case RequestFault::kUnknownCommand:
    case RequestFault::kUnknownFlags:
    case RequestFault::kTooLong:
    case RequestFault::kUnalignedLength:
    case RequestFault::kUnalignedOffset:
    case RequestFault::kNoLength:
    case RequestFault::kBeyondExport:
    case RequestFault::kBeyondDisk:
      break;
  }
  return EINVAL;
}

RequestFault Request_Validate(const Export* ex, const RequestProfile& profile, const Request& req) {
  if ((req.flags & ~AllowedFlags(req.op)) != 0) return RequestFault::kUnknownFlags;
  if (req.op == RequestOp::kFlush) return RequestFault::kNone;
  if (req.op == RequestOp::kRead || req.op == RequestOp::kWrite) {
    if (req.length > profile.maxLength) return RequestFault::kTooLong;
    if (req.length % profile.alignment != 0) return RequestFault::kUnalignedLength;
    if (req.offset % profile.alignment != 0) return RequestFault::kUnalignedOffset;
  }
  if (req.op == RequestOp::kBlockStatus && req.length == 0) return RequestFault::kNoLength;
  // offset <= size first, so size - offset cannot wrap; an extent too large
  // to count in bytes ends at the last byte there is.
  uint64_t size = 0;
  if (__builtin_mul_overflow(ex->extent().count, uint64_t{DISK_SECTOR_SIZE}, &size)) size = UINT64_MAX;
  if (req.offset > size || req.length > size - req.offset) return RequestFault::kBeyondExport;
  // Last, so that a request both out of range and a write is refused for
  // its range, before its payload is read (pelnix-mapper's stream).
  const bool changes = req.op == RequestOp::kWrite || req.op == RequestOp::kZero || req.op == RequestOp::kTrim;
  if (changes && ex->readOnly()) return RequestFault::kReadOnly;
  return RequestFault::kNone;
}

RequestAnswer Request_FromBackend(int rc, std::string why) {
  RequestAnswer a;
  if (rc == 0) return a;
  a.fault = rc == EPERM ? RequestFault::kReadOnly : rc == EINVAL ? RequestFault::kBeyondDisk : RequestFault::kDiskFailed;
  a.err = Request_Errno(a.fault, rc);
  if (a.fault == RequestFault::kDiskFailed) a.why = std::move(why);
  return a;
}

RequestAnswer Request_Refusal(RequestFault fault) {
  RequestAnswer a;
  a.fault = fault;
  a.err = Request_Errno(fault);
  return a;
}

RequestAnswer Request_Flush(Export* ex) {
  const int rc = Backend_Request(ex, BackendOp::kFlush, 0, 0, nullptr, nullptr);
  RequestAnswer a;
  if (rc == 0) return a;
  a.fault = RequestFault::kFlushFailed;
  a.err = Request_Errno(a.fault);
  a.why = Msg_ErrNumString(rc);
  return a;
}

RequestAnswer Request_Execute(Export* ex, const Request& req, const RequestBuffers& b) {
  std::string why;
  int rc = 0;
  switch (req.op) {
    case RequestOp::kFlush:
      return Request_Flush(ex);
    case RequestOp::kBlockStatus: {
      const bool one = (req.flags & REQUEST_ONE) != 0;
      if (b.status != nullptr) rc = Backend_BlockStatus(ex, req.offset, req.length, one, b.status);
      if (rc == 0 && b.depth != nullptr) rc = Backend_DepthStatus(ex, req.offset, req.length, one, b.depth);
      return Request_FromBackend(rc, "");
    }
    case RequestOp::kRead:
      rc = Move(ex, req, b, &why);
      return Request_FromBackend(rc, std::move(why));
    case RequestOp::kWrite:
      rc = Move(ex, req, b, &why);
      break;
    case RequestOp::kZero:
      rc = Backend_Zero(ex, req.offset, req.length, false, b.scratch, &why);
      break;
    case RequestOp::kTrim:
      // Nothing to drop: the range reads as before, which the protocol
      // allows, and no parent's data can show through.
      break;
  }
  return Request_AfterWrite(ex, req, Request_FromBackend(rc, std::move(why)));
}

RequestAnswer Request_AfterWrite(Export* ex, const Request& req, RequestAnswer written) {
  // FUA without flushes is ignored: the export then has no write cache
  // (Disk_SetNeverFlushed), every write is in the files when answered.
  const bool fua = (req.flags & REQUEST_FUA) != 0 && ex->settings().flushes;
  // The write's own failure first; then its flush, which answers a failed
  // earlier flush too: the write is not stable when what came before may
  // be lost.
  if (written.err != 0 || !fua) return written;
  return Request_Flush(ex);
}

void Request_Warn(const RequestProfile& profile, RequestOp op, uint64_t length, const RequestAnswer& answer) {
  switch (answer.fault) {
    case RequestFault::kNone:
      return;
    case RequestFault::kDiskFailed:
      Backend_WarnFailure(OpName(op), answer.why);
      return;
    case RequestFault::kFlushFailed:
      Warning("Sent an error reply to a failed disk flush: %s\n", answer.why.c_str());
      return;
    default:
      break;
  }
  if (!profile.warnRefusals) return;
  switch (answer.fault) {
    case RequestFault::kTooLong:
      Warning("Requested len=%llu is too large\n", static_cast<unsigned long long>(length));
      return;
    case RequestFault::kUnalignedLength:
      Warning("'len' is not sector size aligned\n");
      return;
    case RequestFault::kUnalignedOffset:
      Warning("'from' is not sector size aligned\n");
      return;
    case RequestFault::kBeyondExport:
    case RequestFault::kBeyondDisk:
      Warning("%s", profile.beyondWarning);
      return;
    case RequestFault::kReadOnly:
      Warning("Sent an error reply to an ignored write request while in read-only mode.\n");
      return;
    case RequestFault::kUnknownCommand:
    case RequestFault::kUnknownFlags:
    case RequestFault::kNoLength:
      // The front ends that warn of refusals name an unknown command
      // themselves (they alone know its number) and send no flags.
      Warning("Sent an error reply to a malformed %s request\n", OpName(op));
      return;
    case RequestFault::kNone:
    case RequestFault::kDiskFailed:
    case RequestFault::kFlushFailed:
      break;
  }
}

const char* Request_ClientText(RequestFault fault) {
  switch (fault) {
    case RequestFault::kNone:
      return "";
    case RequestFault::kUnknownCommand:
      return "the command is not offered";
    case RequestFault::kUnknownFlags:
      return "unknown flags for the command";
    case RequestFault::kTooLong:
      return "the request is longer than the largest block";
    case RequestFault::kUnalignedLength:
    case RequestFault::kUnalignedOffset:
      return "the request is not aligned";
    case RequestFault::kNoLength:
    case RequestFault::kBeyondExport:
      return "the range is not inside the export";
    case RequestFault::kReadOnly:
      return "the export is read-only";
    case RequestFault::kBeyondDisk:
      return "the range lies beyond the disk's end";
    case RequestFault::kDiskFailed:
      return "the disk failed the request";
    case RequestFault::kFlushFailed:
      break;
  }
  return "a flush of the disk failed";
}
