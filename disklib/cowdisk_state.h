// Private state of an open COW disk, shared by the open, grain map, read and
// write modules of the COW disk type. Nothing outside disklib/cowdisk*.cc uses it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "disklib/cowdisk.h"
#include "disklib/cowdisk_validate.h"
#include "platform/unique_fd.h"

inline constexpr uint32_t COWDISK_HEADER_SECTORS = 4;  // header, zero-padded to 2048 bytes

// Grain tables kept besides the current one, so that requests wandering
// over the ranges of many root entries (random reads) do not read a table
// again and again. A table is either the current one or in a slot, never
// both: loading one moves it into the current place and the current one
// into its slot. A table equals the file's, or it is held: it carries
// entries of new grains that wait for the next flush (see COWDiskWriteHeld
// in cowdisk_grain.h). A held table never gives way before it is written;
// code that rewrites tables in the file some other way must write what is
// held and empty the cache (and the current table) first. The least
// recently used slot gives way.
struct COWDiskTableCache {
  static constexpr size_t kSlots = 127;  // with the current one: 128 tables, 256 KiB
  std::vector<uint32_t> sectors;         // per slot: the table's file sector; 0 empty
  std::vector<uint64_t> lastUse;         // per slot
  std::vector<uint8_t> held;             // per slot: differs from the file's table
  std::vector<uint32_t> entries;         // kSlots tables of COWDISK_GT_ENTRIES
  uint64_t clock = 0;
};

// Space this handle took at the end of its file: a grain table (for root
// entry `owner`) or a grain (of grain number `owner`, disk sector / G).
struct COWDiskOwnSpace {
  uint32_t sector;
  uint32_t owner;
  bool table;
};

struct COWDiskState {
  uint32_t flags;                 // header flags; COWDISK_FLAG_ROOT for a root disk
  uint32_t grainSize;             // G, sectors per grain: a power of two
  UniqueFd fd;                    // read-write when opened writable
  std::vector<uint32_t> rootDir;  // the file's, or held (rootDirHeld)
  uint32_t rootEntries;
  uint32_t rootDirOffset;
  uint32_t nextFreeSector;                  // first unused sector; file length / 512
  uint32_t placeAlign = 1;  // new tables and grains start on multiples of it (cowdisk_align.h)
  uint32_t grainTable[COWDISK_GT_ENTRIES];  // the current grain table
  uint32_t cachedTableSector;               // 0: no current table
  bool grainTableHeld;                      // the current table is held
  COWDiskTableCache tableCache;             // the tables kept besides it
  // Entries waiting for the next flush: the root directory differs from
  // the file's, and the sectors of the new grains that held entries name.
  bool rootDirHeld;
  uint32_t heldSectors;
  // A sync of the file failed: what was written since the last good one
  // may be lost although its pages look clean, so no later flush succeeds.
  bool syncFailed;
  std::vector<uint8_t> grainBuffer;         // G * 512 bytes of scratch
  char diskName[60];
  char description[512];
  bool generationUpdatePending;  // armed by a writable open
  // What a table or grain entry is judged against (COWDiskTableEntryValid,
  // COWDiskGrainEntryValid): the file's extent when it was opened (0 for a
  // file this handle created), the sorted sectors of the grain tables its
  // root directory named then, and the space this handle took since, in
  // file order. An entry at or past openExtent is sound only where this
  // handle put that very table or grain.
  uint32_t openExtent;
  std::vector<uint32_t> fileTables;
  std::vector<COWDiskOwnSpace> ownSpace;
  // A new file that is not in its place yet (COWDisk_Build): the name of
  // the private file beside its place that holds it (empty for a file made
  // unnamed), and the place it goes to (the name, or the file a symbolic
  // link of that name points to). Both are empty once it is in place, and
  // for every file opened.
  std::string buildPath;
  std::string placePath;
  bool replaces;  // it takes the place of an existing file, whose writer lock it holds
  // A write, flush or rewrite of this handle was given up on by the failure
  // policy (disk_failure.h). Its tables in memory may then be ahead of the
  // file, and a later write that trusted them could leave a sector it
  // acknowledged unlinked, so the handle takes no more of them.
  bool writesGivenUp = false;
};

inline COWDiskState* COWDiskGetState(DiskHandle* disk) { return static_cast<COWDiskState*>(disk->state); }

// Sectors the root directory takes in the file: rootEntries * 4 bytes,
// rounded up to whole sectors.
inline uint32_t COWDiskRootDirSectors(const COWDiskState* st) { return COWDiskRootDirSectorsFor(st->rootEntries); }

// Disk sectors the root directory can map: rootEntries * 512 * G. At least
// the capacity (the open checks rootEntries), and it may exceed 32 bits.
inline uint64_t COWDiskSpan(const COWDiskState* st) {
  return uint64_t{st->rootEntries} * COWDISK_GT_ENTRIES * st->grainSize;
}

// Write path helpers.
void COWDiskUpdateGeneration(DiskHandle* disk);
uint32_t COWDiskNewGeneration();
bool COWDiskIsZeroSector(const void* sector);

// Converts a header read from a file to host order (the geometry only for a
// root disk, whose bytes it is).
void COWDiskHeaderToHost(COWDiskHeader* h);

// Drops the private file of a new file that is not in its place yet
// (nothing for any other file): closing or removing such a handle leaves
// nothing behind.
void COWDiskDropUnfinished(COWDiskState* st);

// Fills the operation slots of an open COW handle; `write` only when
// writable.
void COWDiskSetSlots(DiskHandle* disk, bool writable);

// Runs a write-side slot's body under the failure guard: once one has been
// given up on, every later one answers EIO at once (reason pending).
int COWDiskGuardWrite(DiskHandle* disk, const std::function<int()>& write);

// The stored-runs capability of COW handles (disklib/cowdisk_map.cc).
extern const DiskStoredRuns COWDiskRunSlots;

// Gives the new file `fd` the owner, group and mode of `old`, the file it
// is to replace: owner and group where this process may give them (root
// may; anyone may give a group of their own), the mode always. False
// (errno set) when the mode cannot be set.
bool COWDiskTakeOwnerOf(int fd, const struct stat& old);

// Copies the file `from` to the new file `toFd`, flushed. False (errno set).
bool COWDiskCopyFile(const std::string& from, int toFd);

// A handle that holds no disk, only the lock of the file `name` once
// DiskLock took it; release it with DiskUnlock and DiskHandleFree.
DiskHandle* COWDiskLockHolder(const char* name);

// Locks of whole files held besides any open disk (a chain's files while a
// rebase or a resize rewrites them), given back when the object goes.
class COWDiskFileLocks {
 public:
  COWDiskFileLocks() = default;
  COWDiskFileLocks(const COWDiskFileLocks&) = delete;
  COWDiskFileLocks& operator=(const COWDiskFileLocks&) = delete;
  ~COWDiskFileLocks() {
    for (DiskHandle* h : holders_) {
      DiskUnlock(h);
      DiskHandleFree(h);
    }
  }
  // The reader or writer lock of the file `name`; false, with the reason
  // pending, when it is refused.
  bool Take(const char* name, bool forWriting) {
    DiskHandle* holder = COWDiskLockHolder(name);
    if (!DiskLock(name, holder, forWriting)) {
      DiskHandleFree(holder);
      return false;
    }
    holders_.push_back(holder);
    return true;
  }

 private:
  std::vector<DiskHandle*> holders_;
};

// Replaces the file `name` by a patched copy: the copy is made beside it
// under a private name, `patch` changes it (false to give up, reason
// pending), and it takes the file's place once flushed, so that a crash
// leaves the old file or the new one, never a mix. False, with the reason
// pending, when it could not; the file is then unchanged.
bool COWDiskRewriteFile(const char* name, const std::function<bool(int fd)>& patch);

// Like COWDiskRewriteFile, but `fill` writes the new file whole: it is
// given the new file and the path of the file it replaces.
bool COWDiskReplaceFile(const char* name, const std::function<bool(int fd, const std::string& place)>& fill);
