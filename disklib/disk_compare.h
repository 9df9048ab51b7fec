// Comparing what two disks read, each a COW disk or a raw image: byte for
// byte, or strictly (the same size, and the same ranges stored).
#pragma once

#include <cstdint>

// What a comparison found. The statuses are those of its exit.
enum class DiskCompareStatus {
  kIdentical = 0,
  kDifferent = 1,
  kOpenFailed = 2,  // a disk could not be opened (reason pending)
  kMapFailed = 3,   // what a disk stores could not be told: damaged tables
  kReadFailed = 4,  // a read failed
};

enum class DiskCompareFound {
  kNothing,        // identical
  kContent,        // the sector at `offset` differs
  kSize,           // strict: the sizes differ
  kStoredRanges,   // strict: one stores the range at `offset`, the other not
};

struct DiskCompareResult {
  DiskCompareStatus status;
  DiskCompareFound found;
  uint64_t offset;    // kContent: of the first sector that differs; kStoredRanges: of the range
  bool sizesDiffer;   // their lengths differ
  uint64_t shorter;   // the length of the shorter disk
  int failed;         // a failure: of the disk `a` (0) or `b` (1)
};

// Compares the disks `a` and `b`. Where their lengths differ, the longer's
// bytes past the other's end must be zeros (not strict) or they differ
// (strict). Strict also has them store the same ranges: of a COW disk what
// its chain stores, of a raw image its data extents. Failures leave their
// reason pending.
DiskCompareResult Disk_Compare(const char* a, const char* b, bool strict);
