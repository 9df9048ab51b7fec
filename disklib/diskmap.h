// Where the bytes of a disk read lie in the disk's files, for a caller that
// moves them without copying them through its own memory (the export
// server sends them to its socket straight from the file).
#pragma once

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
// file merged. Answers true when the whole range is known that way; false
// when it is not: a disk type other than COW somewhere in the chain, a
// range beyond the disk, damaged tables. After false the caller reads
// through the `read` slot, which reports the reason as usual; the mapping
// leaves nothing pending that was not pending before. Grain tables are
// read (and their failures asked about) as the read itself would.
bool Disk_MapRead(DiskHandle* disk, uint32_t first, uint32_t count, std::vector<DiskExtent>* out);
