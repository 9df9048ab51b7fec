// The one place where requests reach the disk: a sector range of the
// export's extent, moved between a buffer and the disk, or a flush. Every
// answer is 0 or an errno value, and a failure's reason is the call's own
// (*why); the request module (export/request.h) turns them into a front
// end's reply and warning.
//
// The disk library still reports a failure's reason by appending it to the
// process-wide pending message text (msg/msg.h). This file alone reads that
// text on the data path: under the disk lock, right after the failed disk
// call, it moves the text into the call's *why and empties the buffer, so
// a reason never reaches another call, another thread, or a later message
// of the tool. Every call below leaves the pending text as it found it
// when it succeeds, and empty when it fails.
//
//   EPERM   a write to a read-only export
//   EIO     a flush after a failed one (below)
//   EINVAL  a range beyond the disk (an extent may claim sectors the disk
//           does not have; they never reach it)
//   other   the disk's own failure: the errno the failure policy gave up
//           with, EIO for a damaged disk; the disk's reason then in *why
//
// Each call holds the export's disk lock (Export::diskLock) around its disk
// calls and the taking of their reason, so front ends of one export may
// call from any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "disklib/diskmap.h"

class Export;

enum class BackendOp { kRead, kWrite, kFlush };

// `count` sectors from sector `first` of the extent, read into or written
// from `buf`; a flush takes neither. A flush answers 0 when every write
// done so far is on stable storage (Disk_Flush). After a failed one the
// writes since the last good one may be lost, and a later sync that
// succeeds cannot tell (the system reports a writeback error only once), so
// every later flush of the export, whichever front end or session asks,
// answers the first failure's errno without reaching the disk (a failed
// flush's reason goes to *why the first time). A read of no sectors does
// not reach the disk; a write of none does (the first write after the open
// renews the disk's generation, whatever its length). `why` may be null.
int Backend_Request(Export* ex, BackendOp op, uint64_t first, uint32_t count, void* buf, std::string* why);

// The warning of a front end that answered a failed read or write (`op`)
// with an error: "Sent an error reply to a failed disk write: " and why.
void Backend_WarnFailure(const char* op, const std::string& why);

// Where a read or a rewrite in place of the range lies in the disk's files
// (Disk_MapRead, Disk_MapRewrite); false when it is not known that way, or
// the range is not inside the disk, or (for a rewrite) the export is
// read-only. The reason of a range that cannot be mapped is dropped: the
// caller moves the data through Backend_Request instead, which gives it
// again. `quiet` is kept for callers that pass it; it changes nothing.
bool Backend_MapRead(Export* ex, uint64_t first, uint32_t count, std::vector<DiskExtent>* out, bool quiet = false);
bool Backend_MapRewrite(Export* ex, uint64_t first, uint32_t count, std::vector<DiskExtent>* out);

// Writes a mapped rewrite from the pipe (Disk_WriteFromPipe); 0 or the
// disk's errno, its reason in *why.
int Backend_WriteFromPipe(Export* ex, const std::vector<DiskExtent>& extents, const uint8_t* head, size_t headLen,
                          int pipeFd, uint8_t* scratch, std::string* why);

// ---- Byte ranges, for the fixed-newstyle request phase ----
//
// `offset` and `len` count bytes from the start of the extent, in any
// alignment; the caller has checked that they lie inside it. A partial
// sector at either end is read, laid over and written back under the disk
// lock, so no other session ever sees it half written. `scratch` is the
// session's own buffer for those sectors. The answers are those above.

int Backend_ReadBytes(Export* ex, uint64_t offset, uint32_t len, uint8_t* out, std::vector<uint8_t>* scratch,
                      std::string* why);
// With `fua`, the write is stable before the call answers: it takes the
// flush of Backend_Request, and so answers a failed earlier flush.
int Backend_WriteBytes(Export* ex, uint64_t offset, uint32_t len, const uint8_t* data, bool fua,
                       std::vector<uint8_t>* scratch, std::string* why);
// Makes the range read as zeros, writing zeros only where it does not read
// as zeros already, so that a range no file stores stays unstored.
int Backend_Zero(Export* ex, uint64_t offset, uint64_t len, bool fua, std::vector<uint8_t>* scratch,
                 std::string* why);

// One run of a block status answer: `length` bytes with NBD_STATE_* flags.
struct BackendStatus {
  uint32_t length;
  uint32_t flags;
};

// Fills `out` (emptied first) with runs that cover the range from its
// start, at most `len` bytes and at least its first byte (a long range may
// be answered in part): a range no file of the chain stores reads as zeros
// and is a hole; everything else (a range whose map cannot be read too) is
// data. `one`: a single run.
int Backend_BlockStatus(Export* ex, uint64_t offset, uint64_t len, bool one, std::vector<BackendStatus>* out);
// The same runs by where the chain stores them (`flags` holds the depth):
// 0 for a range no file stores, 1 for the disk's own file, 2 for its
// parent's, and so on; a range whose map cannot be read is the disk's own.
int Backend_DepthStatus(Export* ex, uint64_t offset, uint64_t len, bool one, std::vector<BackendStatus>* out);
