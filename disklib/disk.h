// Disk handles and the disk-type registry.
//
// Every virtual disk is used through one DiskHandle record: its name,
// capacity, geometry, generation, lock state, parent, and a table of
// operation slots that the disk's type fills in. Callers touch a disk only
// through these slots, so the tool never knows which kind of disk it serves.
// A disk is opened by name through DiskTypeOpeners, an ordered table of
// openers asked in turn whether the file is of their type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr uint32_t DISK_SECTOR_SIZE = 512;
inline constexpr int DISK_TYPE_COW = 3;

struct DiskHandle;
struct DiskInfo;
struct DiskExtent;

// Operation slots. Every slot takes the handle first.
//
// read/write: sector range and a buffer of count * 512 bytes. They answer 0
// when done; non-zero when the request could not be served (a damaged file, a
// range beyond the disk), with the reason appended to the pending message
// text. A failed read leaves the buffer's contents unspecified.
using DiskReadFn = int (*)(DiskHandle* disk, uint32_t first, uint32_t count, void* buf);
using DiskWriteFn = int (*)(DiskHandle* disk, uint32_t first, uint32_t count, const void* buf);
// Narrows a range to the part the disk allows (dir 0 read, 1 write). The
// caller presets the outputs to the asked range.
using DiskValidRangeFn = void (*)(DiskHandle* disk, uint32_t first, uint32_t count, int dir,
                                  uint32_t* allowedFirst, uint32_t* allowedCount);
using DiskCommitFn = void (*)(DiskHandle* disk);
// Makes every write that this handle acknowledged before the call stable in
// every file of its chain. 0 when done; an errno value when a file could not
// be made stable (EIO for a failed sync): the writes since the last
// successful flush may then be lost, and the caller must not report success.
using DiskFlushFn = int (*)(DiskHandle* disk);
using DiskSpareFn = void (*)(DiskHandle* disk);
// Releases the lock, closes the parent chain, the file and the handle.
using DiskCloseFn = void (*)(DiskHandle* disk);
// Like close, then deletes the disk's file; true when it was deleted.
using DiskRemoveFn = bool (*)(DiskHandle* disk);
// Fills the record; its strings are new copies owned by the caller.
using DiskGetInfoFn = void (*)(DiskHandle* disk, DiskInfo* info);

// The capability of a disk type whose sectors are runs of bytes in its
// files (diskmap.h has the callers' side). Every slot takes the handle
// first; a range lies within the disk.
struct DiskStoredRuns {
  // Appends the extents that a read of `count` sectors from `first` would
  // copy, in order, neighbours in the same file merged. False when a part
  // of the range is not known that way (damaged tables, a parent without
  // the capability); the reason may be pending.
  bool (*mapRead)(DiskHandle* disk, uint32_t first, uint32_t count, std::vector<DiskExtent>* out);
  // Appends the file extents of a write that would change nothing but
  // those sectors' bytes (a rewrite in place), or answers false.
  bool (*mapRewrite)(DiskHandle* disk, uint32_t first, uint32_t count, std::vector<DiskExtent>* out);
  // Writes a mapped rewrite: its first `headLen` bytes from `head`, the
  // rest from the pipe `pipeFd`, which holds exactly those (`scratch` has
  // room for every byte of the write). 0 when all of it is in the file, an
  // errno value when a file write failed and the failure policy gave up on
  // it (disklib/disk_failure.h).
  int (*writeFromPipe)(DiskHandle* disk, const std::vector<DiskExtent>& extents, const uint8_t* head,
                       size_t headLen, int pipeFd, uint8_t* scratch);
};

struct DiskHandle {
  std::string name;  // as the caller gave it to the open or create call
  uint32_t capacity;  // sectors
  uint32_t cylinders;
  uint32_t heads;
  uint32_t sectors;
  uint32_t generation;
  uint8_t reservedFlag;
  uint8_t locked;            // the lock step holds a lock for this handle
  uint8_t lockedForWriting;  // that lock is a writer lock
  uint8_t neverFlushed;      // the user never flushes (Disk_SetNeverFlushed)
  DiskHandle* parent;        // owned: closed with this handle
  DiskReadFn read;           // always present
  DiskWriteFn write;         // present only when opened writable
  DiskValidRangeFn validRange;
  DiskCommitFn commit;
  DiskFlushFn flush;  // present only when opened writable
  DiskSpareFn spare;
  DiskCloseFn close;  // always present
  DiskRemoveFn remove;
  DiskGetInfoFn getInfo;  // always present
  const DiskStoredRuns* storedRuns;  // null when the disk's bytes are not runs of its files
  void* state;            // the type's private state
};

// Type-specific part of a COW disk's description.
struct DiskInfoCOW {
  char* parentName;  // owned; null for a root disk
  uint32_t allocatedSectors;
  uint32_t usedSectors;
  char* diskName;     // owned
  char* description;  // owned
};

// Type-specific part of the second disk kind (nothing fills it here).
struct DiskInfoKind2 {
  int32_t count;
  struct {
    char* name;  // owned
    uint32_t words[3];
  } entries[16];
};

struct DiskInfo {
  char* name;  // owned
  uint32_t capacity;
  uint32_t cylinders;
  uint32_t heads;
  uint32_t sectors;
  uint32_t generation;
  uint8_t reservedFlag;
  uint8_t isRoot;
  uint8_t readOnly;  // this process may not write the file
  int type;
  union {
    DiskInfoCOW cow;
    DiskInfoKind2 kind2;
  } u;
};

// Frees a DiskInfo allocated with calloc and the strings in it (malloc'd,
// as getInfo makes them); null is ignored.
void Disk_FreeInfo(DiskInfo* info);

// Creation parameters: the disk type code first, then type-specific words.
struct DiskCreateParams {
  int type;
  uint32_t reserve;  // COW: sectors reserved after the root directory
};

// The three answers of an opener: the disk, "not of my type", or "of my type
// but it failed" (the reason is pending message text).
struct DiskOpenResult {
  enum class Kind { Opened, NotThisType, Failed };
  Kind kind;
  DiskHandle* handle;  // set only when kind == Opened; the caller owns it

  static DiskOpenResult Opened(DiskHandle* h) { return {Kind::Opened, h}; }
  static DiskOpenResult NotThisType() { return {Kind::NotThisType, nullptr}; }
  static DiskOpenResult Failure() { return {Kind::Failed, nullptr}; }
};

using DiskOpenerFn = DiskOpenResult (*)(const char* name, bool writable);

// The openers, tried in order; ends with a null entry.
extern const DiskOpenerFn DiskTypeOpeners[];

// Opens a disk by name with the lock step on. Answers the open handle, or null
// with the reason pending (Msg_Append).
DiskHandle* Disk_Open(const char* name, bool writable, bool lockForWriting);

// Like Disk_Open, without the lock step, for the disk and every parent its
// open opens: for looking at a disk (describe, check, map) without taking
// any lock of its chain, so that a disk in use can be looked at, and for
// tests.
DiskHandle* Disk_OpenWithoutLock(const char* name, bool writable);

// Runs the handle's flush slot; 0 at once for a handle opened read-only,
// which has written nothing.
int Disk_Flush(DiskHandle* disk);

// Tells a writable handle whether its user ever flushes. By default it
// does, and a disk type may then keep back in memory what only stable
// storage needs in a certain order (a COW disk holds the table entries of
// new grains until their bytes are synced, at the next flush or after a
// bounded amount): a process killed between flushes may then lose writes
// made since the last one, as a power loss may. A user that never flushes
// sets `never`, and every write is then in the file when it is answered, so
// a killed process loses nothing it was answered for; against a power loss
// it gets no order: an entry may reach stable storage before the data it
// names.
void Disk_SetNeverFlushed(DiskHandle* disk, bool never);

// New zeroed handle holding its own copy of the name. Out of memory panics.
DiskHandle* DiskHandleAlloc(const char* name);

// Frees the handle and its name copy; null is ignored. The type's close
// releases the state, the parent and the file first.
void DiskHandleFree(DiskHandle* disk);

// Lock step run after each successful opener and creation: takes the
// writer or reader lock of the disk's file, unless "disk.locking" is off.
// True to go on with the disk (locked, locking off, or a lock error the user
// accepted), false when it must not be used (reason pending).
bool DiskLock(const char* name, DiskHandle* disk, bool forWriting);

// Releases the lock the handle holds, if any; run by close and remove. True
// when nothing was held or it was released; a failed release is posted.
bool DiskUnlock(DiskHandle* disk);

// From now on read-only opens (not writable, not locked for writing) take
// no lock, for them or for the parents they open: for a user's explicit
// choice to read a disk that others may hold, or that lies where no lock
// file can be made. Writable opens and creations lock as before.
void Disk_SetForceShare(bool on);

// What the lock step could not have, for a front end that tells it its own
// way.
struct DiskLockRefusal {
  const char* name;     // the disk as the open named it
  const char* file;     // the file the lock was asked for
  const char* base;     // its lock base name; empty when not known
  bool forWriting;      // a writer lock was asked for
  bool lockedByOthers;  // else the lock failed (the lock protocol's reasons pending)
};
using DiskLockReportFn = void (*)(const DiskLockRefusal* refusal);

// Installs `report` in place of the lock step's hints: a lock held by
// others, or a lock that failed, is then reported by it (it leaves the
// reason pending) and the open or creation fails; there is no choice to go
// on without the lock. Null restores the hints.
void Disk_SetLockReport(DiskLockReportFn report);

// True when the last open that answered none failed in a lock step: its
// file, or a file of its parent chain, is locked by others, or its lock
// failed and the user chose Cancel. The pending text then says which.
bool Disk_OpenRefusedByLock();

// Gives back every lock that handles of this process still hold, without
// closing them: for an exit path that cannot close a disk because its open
// is still under way (a termination signal at a question of the lock step).
// Locks a forked child inherited knowledge of are the parent's and stay.
void Disk_ReleaseLocks();

// Asks the whole-disk operations of this process to stop at their next safe
// point: they then fail as after any other failure (an incomplete new file
// is removed, a commit stays finishable) with "msg.disk.stopped" pending.
// Only sets a flag, so a signal handler may call it.
void Disk_RequestStop();
bool Disk_StopRequested();

// A safe point of a whole-disk operation: true, with the reason appended,
// when a stop was asked for.
bool Disk_CheckStop();

// What choosing Abort at the retry question of a failed file operation
// does. Without a handler the library warns that the file may be corrupted
// and ends the process through Panic. A tool that can end cleanly installs
// one that ends the process itself (it must not return; if it does, the
// Panic follows). `file` is the disk's name, `operation` "read" or "write",
// `err` the system's error number. Null puts the default back.
using DiskAbortFn = void (*)(const char* file, const char* operation, int err);
void Disk_SetAbortHandler(DiskAbortFn handler);
DiskAbortFn Disk_GetAbortHandler();

// Forgets the held locks, the last refusal, a stop asked for and the abort
// handler. For tests only.
void Disk_ResetForTest();
