// A disk read as a run of bytes, whichever its format: a COW disk with its
// chain, or a raw image (the disk's bytes in one file). For the commands
// that read two disks side by side (compare) or size what a conversion
// would make of one (measure).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct DiskHandle;

struct DiskImage;
struct DiskImageCloser {
  void operator()(DiskImage* image) const;
};
using DiskImagePtr = std::unique_ptr<DiskImage, DiskImageCloser>;

// A byte range [begin, end) of an image.
struct DiskImageRange {
  uint64_t begin;
  uint64_t end;
};

// Opens `name` for reading: a file with the COW magic as a COW disk (under
// reader locks, as any read-only open), any other regular file as a raw
// image; an image of another known format (qcow2, VMDK...) and a file that
// is not a regular file are refused. Null with the reason pending.
DiskImagePtr DiskImage_Open(const char* name);

// The image's length in bytes; its COW disk (null for a raw image).
uint64_t DiskImage_Length(const DiskImage* image);
DiskHandle* DiskImage_Disk(const DiskImage* image);

// The ranges that may hold data, in order: what some file of a COW chain
// stores, the data extents of a raw image (its holes left out, where the
// file system tells them). The rest reads as zeros. False with the reason
// pending when a table is damaged.
bool DiskImage_StoredRanges(DiskImage* image, std::vector<DiskImageRange>* ranges);

// Reads `count` bytes at `offset` (a multiple of 512 for a COW disk, whole
// sectors); bytes past the end read as zeros. False with the reason pending.
bool DiskImage_Read(DiskImage* image, uint64_t offset, size_t count, uint8_t* buf);
