// Where the bytes of a disk read lie in the disk's files, for a caller that
// moves them without copying them through its own memory (the export
// server sends them to its socket straight from the file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct DiskHandle;

// A run of a read's bytes: `length` bytes at byte `offset` of the open file
// `fd` (borrowed from the disk: valid while the disk is open), or zeros
// when `fd` is -1.
struct DiskExtent {
  int fd;
  uint64_t offset;
  uint64_t length;
};

// Fills `out` (emptied first) with the extents that the disk's `read` of
// `count` sectors from `first` would copy, in order, neighbours in the same
// file merged (the disk's storedRuns capability). Answers true when the
// whole range is known that way; false when it is not: a disk without the
// capability somewhere in the chain, a range beyond the disk, damaged
// tables. After false the caller reads
// through the `read` slot, which reports the reason as usual; the mapping
// leaves nothing pending that was not pending before. Grain tables are
// read (and their failures asked about) as the read itself would.
bool Disk_MapRead(DiskHandle* disk, uint32_t first, uint32_t count, std::vector<DiskExtent>* out);

// How deep in the disk's chain the file behind an extent's `fd` lies: 1
// for the disk's own file, 2 for its parent's, and so on; 0 for an fd no
// COW file of the chain holds (a hole's -1 among them).
uint32_t Disk_FileDepth(const DiskHandle* disk, int fd);

// Where a write of `count` sectors from `first` would go when it changes
// nothing but those sectors' bytes: every one of them stored in the disk's
// own file already, and the generation renewed by an earlier write (a
// rewrite in place). Fills `out` with the file extents in order, merged as
// by Disk_MapRead. False when the write must go through the `write` slot;
// nothing is pending then that was not before.
bool Disk_MapRewrite(DiskHandle* disk, uint32_t first, uint32_t count, std::vector<DiskExtent>* out);

// Writes a rewrite mapped by Disk_MapRewrite (nothing may have changed the
// disk since): its first `headLen` bytes from `head`, the rest from the pipe
// `pipeFd`, which holds exactly those. They move from the pipe into the file
// with splice, without passing through this process; should splice fail,
// the rest is read from the pipe into `scratch` (room for every byte of the
// write) and written as any write is. 0 when every byte is written; an
// errno value when a file write failed and the failure policy gave up on it
// (disklib/disk_failure.h).
int Disk_WriteFromPipe(DiskHandle* disk, const std::vector<DiskExtent>& extents, const uint8_t* head,
                       size_t headLen, int pipeFd, uint8_t* scratch);
