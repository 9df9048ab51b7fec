// One request path for every front end (the old-style session, the
// new-style session, the ublk queue): a front end decodes its wire record
// into a Request, Request_Validate checks it once against the export and
// the front end's profile, Request_Execute runs it through the backend, and
// the answer is an errno value with the reason of a disk failure. The front
// end then only encodes its reply and, through Request_Warn, its warning.
//
//   decode -> Request_Validate -> Request_Execute -> Request_Warn -> encode
//
// A new command is one RequestOp, one row in the validation and one case
// in the execution. Nothing here is process-wide: the answer carries its
// own reason, and every disk call takes the export's disk lock inside the
// backend (export/backend.h), so any number of threads may call at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "export/backend.h"

class Export;

// kTrim: the client no longer needs the range. It changes nothing (the
// range keeps reading as it did, so a child never shows its parent's data
// where it wrote its own); with REQUEST_FUA it takes the export's flush.
enum class RequestOp : uint8_t { kRead, kWrite, kFlush, kZero, kBlockStatus, kTrim };

// The request's flags, as the front end decoded them.
inline constexpr uint32_t REQUEST_FUA = 1u << 0;      // stable before the answer (writes, zeroing)
inline constexpr uint32_t REQUEST_NO_HOLE = 1u << 1;  // zeroing may not leave a hole (accepted, not needed)
inline constexpr uint32_t REQUEST_ONE = 1u << 2;      // block status: a single run
inline constexpr uint32_t REQUEST_UNKNOWN = 1u << 31; // a flag the front end does not know

struct Request {
  RequestOp op;
  uint32_t flags;   // REQUEST_*
  uint64_t offset;  // bytes from the start of the export
  uint64_t length;  // bytes; a flush has none
};

// Why a request was refused or failed. Request_Errno gives each its errno.
enum class RequestFault : uint8_t {
  kNone,
  kUnknownCommand,   // a command the front end does not offer (its decoder says so)
  kUnknownFlags,     // a flag the command does not take
  kTooLong,          // a read or write longer than the front end takes
  kUnalignedLength,  // a read or write length off the front end's alignment
  kUnalignedOffset,  // a read or write offset off it
  kNoLength,         // block status of no bytes
  kBeyondExport,     // the range passes the export's end
  kReadOnly,         // a write, zeroing or trim of a read-only export
  kBeyondDisk,       // inside the export but past the disk's end (a partition the table
                     // lets pass the disk); never reaches the disk
  kDiskFailed,       // the disk failed a read or a write
  kFlushFailed,      // a flush (or a FUA write's flush) failed, now or before
};

// What a front end takes, and how it reports refusals.
struct RequestProfile {
  uint64_t maxLength;  // of a read or a write
  uint32_t alignment;  // of a read's or write's offset and length: 1, or the sector size
  // Refusals of the request itself (all faults but the disk's) warn on
  // standard error; otherwise only the disk's failures do, and the client
  // learns the reason from its reply.
  bool warnRefusals;
  // The warning of kBeyondExport and kBeyondDisk, when refusals warn.
  const char* beyondWarning;
};

// The answer of a request: err is 0 or the errno of the reply.
struct RequestAnswer {
  int err = 0;
  RequestFault fault = RequestFault::kNone;
  std::string why;  // kDiskFailed: the disk's reason; kFlushFailed: the flush's errno text
};

// The errno value of a fault, for every front end: EINVAL for the
// request's own faults, EPERM for read-only, EIO for a flush, and `diskErr`
// (the disk's own errno) for a disk failure.
int Request_Errno(RequestFault fault, int diskErr = 0);

// The one validation of a request: flags, length and alignment by the
// profile, the range against the export's size (no sum may wrap), and last
// the export's read-only flag, as the Export decided it. The first fault
// found, or kNone. A flush has no range.
RequestFault Request_Validate(const Export* ex, const RequestProfile& profile, const Request& req);

// The buffers of one request, owned by the front end. `data`: a read's
// room or a write's bytes (req.length of them); `scratch`: the partial
// sectors of an unaligned range; `status`: block status's runs of
// allocation, `depth`: its runs of chain depth (Backend_DepthStatus), each
// left alone when null.
struct RequestBuffers {
  uint8_t* data = nullptr;
  std::vector<uint8_t>* scratch = nullptr;
  std::vector<BackendStatus>* status = nullptr;
  std::vector<BackendStatus>* depth = nullptr;
};

// Runs a validated request. A write or zeroing with REQUEST_FUA, on an
// export that serves flushes, takes the export's flush after it (so it
// answers a failed earlier flush, too). A sector-aligned read or write
// goes to the disk as sectors, any other through the byte paths.
RequestAnswer Request_Execute(Export* ex, const Request& req, const RequestBuffers& bufs);

// The end of a write or zeroing that answered `written`: with REQUEST_FUA
// on an export that serves flushes, the export's flush once it succeeded.
// For a front end that moved a write's data its own way (a splice).
RequestAnswer Request_AfterWrite(Export* ex, const Request& req, RequestAnswer written);

// The export's flush: every write done so far on stable storage. Fails
// with kFlushFailed (EIO) once any flush of the export failed.
RequestAnswer Request_Flush(Export* ex);

// The answer of a backend call that gave `rc` (0 or errno) and `why`.
RequestAnswer Request_FromBackend(int rc, std::string why);

// A refusal of fault `fault`, without running anything.
RequestAnswer Request_Refusal(RequestFault fault);

// The warning of an answer of op `op` on standard error (none for
// success, none for refusals unless the profile says so). `length` is the
// request's, for kTooLong.
void Request_Warn(const RequestProfile& profile, RequestOp op, uint64_t length, const RequestAnswer& answer);

// A short text of the answer's fault for a client that takes one (a
// structured reply's error message).
const char* Request_ClientText(RequestFault fault);
