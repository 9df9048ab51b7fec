// The one place where requests reach the disk: a sector range of the
// export's extent, moved between a buffer and the disk, or a flush. Every
// answer is 0 or an errno value; the session turns it into its reply and
// its warning at the edge (export/session.cc).
//
//   EPERM   a write to a read-only export
//   EINVAL  a range beyond the disk (an extent may claim sectors the disk
//           does not have; they never reach it)
//   other   the disk's own failure: the errno the failure policy gave up
//           with, EIO for a damaged disk; the disk's reason then in *why
//
// Each call holds the export's disk lock, so sessions of one export may
// call from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "disklib/diskmap.h"

class Export;

enum class BackendOp { kRead, kWrite, kFlush };

// `count` sectors from sector `first` of the extent, read into or written
// from `buf`; a flush takes neither. A read of no sectors does not reach
// the disk; a write of none does (the first write after the open renews
// the disk's generation, whatever its length). `why` may be null.
int Backend_Request(Export* ex, BackendOp op, uint64_t first, uint32_t count, void* buf, std::string* why);

// Where a read or a rewrite in place of the range lies in the disk's files
// (Disk_MapRead, Disk_MapRewrite); false when it is not known that way, or
// the range is not inside the disk, or (for a rewrite) the export is
// read-only.
bool Backend_MapRead(Export* ex, uint64_t first, uint32_t count, std::vector<DiskExtent>* out);
bool Backend_MapRewrite(Export* ex, uint64_t first, uint32_t count, std::vector<DiskExtent>* out);

// Writes a mapped rewrite from the pipe (Disk_WriteFromPipe); 0 or the
// disk's errno, its reason in *why.
int Backend_WriteFromPipe(Export* ex, const std::vector<DiskExtent>& extents, const uint8_t* head, size_t headLen,
                          int pipeFd, uint8_t* scratch, std::string* why);
