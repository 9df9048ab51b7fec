// Comparing two disks. The range of both is walked in order, in pieces
// bounded by where either's stored ranges begin and end: a piece that
// neither stores reads as zeros on both sides and is not read; the others
// are read in chunks and compared sector by sector, so that the first
// difference is said as the offset of its sector.
#include "disklib/disk_compare.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "disklib/disk.h"
#include "disklib/disk_image.h"
#include "disklib/cowdisk_layout.h"

namespace {

constexpr size_t kChunkBytes = size_t{COWDISK_CHUNK_SECTORS} * DISK_SECTOR_SIZE;

// One side of the comparison: the image, its stored ranges and the next
// of them that does not end before the walk.
struct Side {
  DiskImagePtr image;
  std::vector<DiskImageRange> ranges;
  size_t next = 0;

  // Whether the byte `at` is stored, and where that answer may change
  // next (the end of the range it is in, or the start of the next).
  bool StoredAt(uint64_t at, uint64_t* change) {
    while (next < ranges.size() && ranges[next].end <= at) ++next;
    if (next == ranges.size()) {
      *change = UINT64_MAX;
      return false;
    }
    if (ranges[next].begin <= at) {
      *change = ranges[next].end;
      return true;
    }
    *change = ranges[next].begin;
    return false;
  }
};

// The offset of the first sector of `n` bytes where `a` and `b` differ,
// or `n` when none does.
size_t FirstDifferentSector(const uint8_t* a, const uint8_t* b, size_t n) {
  for (size_t at = 0; at < n; at += DISK_SECTOR_SIZE) {
    if (std::memcmp(a + at, b + at, std::min<size_t>(DISK_SECTOR_SIZE, n - at)) != 0) return at;
  }
  return n;
}

DiskCompareResult Result(DiskCompareStatus status, DiskCompareFound found = DiskCompareFound::kNothing,
                         uint64_t offset = 0) {
  return {status, found, offset, false, 0, 0};
}

DiskCompareResult Failure(DiskCompareStatus status, int side) {
  DiskCompareResult r = Result(status);
  r.failed = side;
  return r;
}

}  // namespace

DiskCompareResult Disk_Compare(const char* a, const char* b, bool strict) {
  Side sides[2];
  const char* names[2] = {a, b};
  for (int i = 0; i < 2; ++i) {
    sides[i].image = DiskImage_Open(names[i]);
    if (sides[i].image == nullptr) return Failure(DiskCompareStatus::kOpenFailed, i);
  }
  const uint64_t lengths[2] = {DiskImage_Length(sides[0].image.get()), DiskImage_Length(sides[1].image.get())};
  DiskCompareResult found = Result(DiskCompareStatus::kDifferent);
  found.sizesDiffer = lengths[0] != lengths[1];
  found.shorter = std::min(lengths[0], lengths[1]);
  if (strict && found.sizesDiffer) {
    found.found = DiskCompareFound::kSize;
    return found;
  }
  for (int i = 0; i < 2; ++i) {
    if (!DiskImage_StoredRanges(sides[i].image.get(), &sides[i].ranges)) {
      return Failure(DiskCompareStatus::kMapFailed, i);
    }
  }
  const uint64_t end = std::max(lengths[0], lengths[1]);
  std::vector<uint8_t> bufs[2] = {std::vector<uint8_t>(kChunkBytes), std::vector<uint8_t>(kChunkBytes)};
  for (uint64_t at = 0; at < end;) {
    uint64_t change[2];
    const bool stored[2] = {sides[0].StoredAt(at, &change[0]), sides[1].StoredAt(at, &change[1])};
    if (strict && stored[0] != stored[1]) {
      found.found = DiskCompareFound::kStoredRanges;
      found.offset = at;
      return found;
    }
    const uint64_t pieceEnd = std::min({change[0], change[1], end});
    if (!stored[0] && !stored[1]) {
      at = pieceEnd;
      continue;
    }
    // Whole sectors from a sector's start: a piece's bounds need not be.
    at = at / DISK_SECTOR_SIZE * DISK_SECTOR_SIZE;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(pieceEnd - at, kChunkBytes));
    const size_t whole = (n + DISK_SECTOR_SIZE - 1) / DISK_SECTOR_SIZE * DISK_SECTOR_SIZE;
    for (int i = 0; i < 2; ++i) {
      if (!DiskImage_Read(sides[i].image.get(), at, whole, bufs[i].data())) {
        return Failure(DiskCompareStatus::kReadFailed, i);
      }
    }
    const size_t diff = FirstDifferentSector(bufs[0].data(), bufs[1].data(), whole);
    if (diff < whole) {
      found.found = DiskCompareFound::kContent;
      found.offset = at + diff;
      return found;
    }
    at += n;
  }
  found.status = DiskCompareStatus::kIdentical;
  return found;
}
