// The copy-on-write (COW) disk type.
//
// A COW file holds only the grains (runs of G sectors) of a disk that were
// ever written, found through a root directory of grain-table sectors and
// 512-entry grain tables of grain sectors. A root disk reads unwritten
// sectors as zeros; a child ("redo log") reads them from the parent disk
// named in its header, so one disk can be a chain of files.
//
// On-disk layout (all numbers u32 little-endian, positions in 512-byte
// sectors): header at byte 0 (1636 bytes, zero-padded to sector 4), root
// directory at rootDirOffset, then grain tables and grains in order of need
// (each on a 4 KiB boundary in a file marked for it: cowdisk_align.h).
#pragma once

#include <cstdint>

#include "disklib/disk.h"

inline constexpr uint32_t COWDISK_MAGIC = 0x44574F43;  // "COWD"
inline constexpr uint32_t COWDISK_VERSION = 1;
inline constexpr uint32_t COWDISK_FLAG_ROOT = 1;
inline constexpr uint32_t COWDISK_GT_ENTRIES = 512;  // entries per grain table
inline constexpr uint32_t COWDISK_GT_SECTORS = 4;    // 2048 bytes
inline constexpr size_t COWDISK_HEADER_SIZE = 1636;

// The header exactly as stored (host order on this little-endian platform;
// readers convert with le32toh at the edge).
struct COWDiskHeader {
  uint32_t magic;
  uint32_t version;
  uint32_t flags;
  uint32_t capacity;
  uint32_t grainSize;
  uint32_t rootDirOffset;
  uint32_t rootEntries;
  uint32_t nextFreeSector;
  union {
    struct {
      uint32_t cylinders;
      uint32_t heads;
      uint32_t sectors;
    } root;
    char parentFileName[1024];
  } u;
  uint32_t parentGeneration;
  uint32_t generation;
  char diskName[60];
  char description[512];
} __attribute__((packed));
static_assert(sizeof(COWDiskHeader) == COWDISK_HEADER_SIZE);

// Registry entry: COWDiskOpen without a parent.
DiskOpenResult COWDisk_Open(const char* name, bool writable);

// Opens a COW file. A child opens its parent chain through Disk_Open
// (read-only, reader lock), unless the caller hands in an open parent, which
// stays the caller's on failure. Answers NotThisType for a file that is no
// COW disk, Failure (reason pending) for one that cannot be used.
DiskOpenResult COWDiskOpen(const char* name, bool writable, DiskHandle* parent);

// Reads up to a header into `header`; true when a whole header with the COW
// magic and version 1 was read.
bool COWDisk_IsCOWFile(const char* name, COWDiskHeader* header);

// Handle slots.
int COWDiskRead(DiskHandle* disk, uint32_t first, uint32_t count, void* buf);
int COWDiskWrite(DiskHandle* disk, uint32_t first, uint32_t count, const void* buf);
void COWDiskClose(DiskHandle* disk);
void COWDiskGetInfo(DiskHandle* disk, DiskInfo* info);
void COWDiskCommit(DiskHandle* disk);
bool COWDiskRemove(DiskHandle* disk);

// Empties the process-wide list of files whose parent chains are being
// opened (it is empty between opens anyway). For tests only.
void COWDisk_ResetForTest();
