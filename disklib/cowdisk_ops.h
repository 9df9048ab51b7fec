// Whole-disk operations of the COW disk type: creating a file, committing a
// child into its parent, shrinking a root disk, and describing, mapping and
// checking the files of a chain.
//
// Every function reports a failure by appending its reason to the pending
// message text (Msg_Append) and answering failure; the caller posts it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "disklib/disk.h"
#include "platform/unique_fd.h"

// The longest parent name a child's header holds: its 1024-byte field keeps
// room for the ending zero byte.
inline constexpr size_t COWDISK_MAX_PARENT_NAME = 1023;

// Sectors a file of grain size 32 takes once every grain of a disk of
// `capacity` sectors is stored: header, root directory, one grain table per
// root entry and one grain per grain of the disk.
constexpr uint64_t COWDiskFullFileSectors(uint64_t capacity) {
  const uint64_t grains = (capacity + 31) / 32;
  const uint64_t tables = (grains + 511) / 512;
  return 4 + (tables * 4 + 511) / 512 + tables * 4 + grains * 32;
}

// The largest capacity, in sectors, of a root disk that can be created
// (about 2047.5 GiB): the file's fields are 32-bit sector numbers, and even
// when every grain is stored, each grain and table offset and the file's
// length in sectors (its next free sector) stay below 2^32.
inline constexpr uint32_t COWDISK_MAX_SECTORS = 4293916896u;
static_assert(COWDiskFullFileSectors(COWDISK_MAX_SECTORS) <= UINT32_MAX);
static_assert(COWDiskFullFileSectors(uint64_t{COWDISK_MAX_SECTORS} + 1) > UINT32_MAX);

// The largest capacity that older readers of the format take (2047M): the
// capacity C for which C + C * 5 / 16384 still stays within 0x400000
// sectors, a file of at most 2^31 bytes. `create --compat` keeps to it.
inline constexpr uint32_t COWDISK_COMPAT_MAX_SECTORS = 4193025;

// Creates a COW file and answers it open for reading and writing, locked for
// writing unless `temporary`: a root disk of cylinders * heads * sectors
// sectors (`parent` null), or a child of the open `parent` (`root` false),
// whose handle the new child then owns. `reserve` sector pairs are
// preallocated after the root directory. An existing file is overwritten
// only after the user agreed. Answers Failure with the reason pending or
// already posted; a parent handed in then stays the caller's. A temporary
// file loses its name at once and lives as long as the handle.
DiskOpenResult COWDisk_Create(const char* name, bool temporary, bool root, uint32_t cylinders, uint32_t heads,
                              uint32_t sectors, DiskHandle* parent, uint32_t reserve);

// Like COWDisk_Create (never temporary), but the new file is built under a
// private name beside its place and stays there, unlocked when it is new,
// until COWDisk_Finish puts it in place: nothing of it is seen under its
// name before it is complete. An existing file to overwrite (after Yes) is
// held under its writer lock from the start and stays as it is until then.
// Closing or removing the handle before that removes the private file.
DiskOpenResult COWDisk_Build(const char* name, bool root, uint32_t cylinders, uint32_t heads, uint32_t sectors,
                             DiskHandle* parent, uint32_t reserve);

// Puts a new file of COWDisk_Build in its place: flushes it (Disk_Flush),
// renames it over the file it replaces or links it to its new name (which
// must still be free), flushes the directory, and takes the writer lock of
// a new name. False, with the reason pending, when a stop was asked for,
// the flush or the placing failed (the private file stays with the
// handle), or the new name's lock was refused (the file stays in place).
bool COWDisk_Finish(DiskHandle* disk);

// A new plain file (a raw image) made as COWDisk_Build makes a disk: under
// a private name beside its place, which it takes only in
// COWDisk_FinishFile. An existing file is replaced only after the user
// agreed, and is held under its writer lock until then.
struct COWDiskNewFile {
  std::string name;   // as given
  std::string place;  // where it goes (a symbolic link's target)
  std::string path;   // the private file's name; empty for an unnamed one
  bool building = false;  // made, and not yet placed or removed
  bool replaces = false;
  UniqueFd fd;  // open for reading and writing
  DiskHandle* lockHolder = nullptr;  // holds the replaced file's writer lock
};

// Creates the private file. False (reason pending, or nothing pending and
// errno EEXIST when the user declined) when it cannot be made.
bool COWDisk_BeginFile(const char* name, COWDiskNewFile* file);

// Flushes the private file and puts it in place, then closes it and gives
// back the lock. False, with the reason pending, when a stop was asked for
// or the flush, the placing or the close failed; the caller then abandons
// the file.
bool COWDisk_FinishFile(COWDiskNewFile* file);

// Removes the private file (if not placed) and gives back the lock.
void COWDisk_AbandonFile(COWDiskNewFile* file);

// Removes the private files of every new file this process has not put in
// place, without closing their handles: for an exit path that cannot close
// them.
void COWDisk_RemoveUnfinished();

// Merges the child disk `name` into its parent, which is opened writable
// and locked for writing; the child itself is read only. A commit that was
// cut off (a killed process, a full disk, a power loss) leaves the parent
// with a generation derived from the child, which a second commit of the
// same child accepts and completes, with *resumed set. A parent changed by
// anything else is refused as for any open of the child. Progress lines go
// through Msg_Progress. Answers true when the parent holds the child's data.
bool COWDisk_Commit(const char* name, bool* resumed);

// What a commit left of the child `name`. A finished commit marks the
// child just past its header (in the zero bytes before the root directory,
// which no open reads), so that it is known as committed whatever happens
// to the parent afterwards; a commit that was cut off is known by the
// parent's generation, which only that commit of that child gives it.
enum class COWDiskCommitState { kNone, kCommitted, kCutOff };

// The commit state of the child `name`, with the parent's name as its header
// holds it in *parent (empty for a file that is no child). kNone for
// anything that is not a readable child COW file. Changes nothing.
COWDiskCommitState COWDisk_CommitState(const char* name, std::string* parent);

// Deletes the child `name` that COWDisk_CommitState knows as committed,
// under its writer lock: such a child no longer opens, so Disk_Delete
// cannot. False with the reason pending.
bool COWDisk_DeleteCommitted(const char* name);

// Rebuilds the root disk `name` without its all-zero grains, after asking
// whether to go on (the question names the bytes gained). The new file is
// written completely and flushed before it replaces the old one in one
// rename; the old file is intact on every failure. Answers true when the
// shrunk file is in place.
bool COWDisk_Shrink(const char* name);

// Records `newParent` (its name as given, and its generation) as the
// parent of the child disk `child`, whose capacity it must have; a parent
// whose chain holds the child, and a parent in use for writing, are
// refused. Unless `unsafe`, the child keeps what it reads: the grains
// where its old parent chain and the new parent differ are copied into it
// first. With `unsafe` only the header changes (for a parent that was moved
// or copied). The header is rewritten crash-safely, and the child keeps
// its own generation. True when the child names its new parent.
bool COWDisk_Rebase(const char* child, const char* newParent, bool unsafe);

// One file of a chain as COWDisk_Describe reports it.
struct COWDiskFileInfo {
  std::string name;          // as given, or as the child's header names it
  std::string resolvedName;  // absolute path; empty when it cannot be resolved
  uint32_t capacity;         // sectors
  uint32_t cylinders, heads, sectors;
  uint32_t grainSize;  // sectors
  uint32_t generation;
  bool isRoot;
  std::string parentName;     // as stored in the header; empty for a root disk
  uint32_t parentGeneration;  // as stored in the header
  uint64_t fileBytes;         // the file's length
  uint64_t allocatedBytes;    // what the file takes on its file system
};

// Opens the disk `name` without any lock and describes every file of its
// chain, the disk itself first. False with the reason pending when the
// chain does not open.
bool COWDisk_Describe(const char* name, std::vector<COWDiskFileInfo>* chain);

// A maximal run of sectors stored in the same file of a chain: depth 0 is
// the disk itself, depth k its k-th parent.
struct COWDiskRun {
  uint32_t first;
  uint32_t count;
  uint32_t depth;
};

// Where each stored sector of the open disk lies in its chain, in ascending
// order of `first`; sectors stored nowhere are left out. `files` gets the
// names of the chain's files by depth. False with the reason pending when a
// table is damaged.
bool COWDisk_MapChain(DiskHandle* disk, std::vector<COWDiskRun>* runs, std::vector<std::string>* files);

// Validates every header field, root directory entry and grain table entry
// of the file `name` and its length, without trusting any of them, and for
// a file that holds together also that its chain opens. Each problem found
// is one line in `problems`. False, with the reason pending, only when the
// file cannot be read at all.
bool COWDisk_Check(const char* name, std::vector<std::string>* problems);

// Space at the end of a COW file that no table points at: past its root
// directory, its last table or grain and the next free sector its header
// records. A write cut off by a crash leaves it, and so does a reservation
// once the file is opened again (an open allocates behind the file's end).
// It wastes space and harms no data.
struct COWDiskLeak {
  uint64_t fromSector;  // where it starts: the length the file needs
  uint64_t sectors;     // 0: none
};

// COWDisk_Check, also telling the space at the file's end that no table
// points at; *leak is told only for a file without problems.
bool COWDisk_CheckLeaks(const char* name, std::vector<std::string>* problems, COWDiskLeak* leak);

// Cuts the file `name` to the length it needs, dropping the space at its end
// that no table points at, under the disk's writer lock (a disk in use is
// refused): the file is checked again under the lock, and cut only when it
// has no problem. The cut is made durable before the answer. *leak tells
// what was cut (nothing when there was no such space). False with the
// reason pending.
bool COWDisk_RepairLeaks(const char* name, COWDiskLeak* leak);

// Clears each root directory or grain table entry of the file `name` that
// places a table or grain past the end of the file (a table or grain that
// never reached it, or a damaged entry), under its writer lock: the range
// then reads as stored nowhere in this file (its parent's data, or zeros).
// Each entry is one 4-byte write, made durable before the answer; a crash
// leaves each cleared or as it was. *cleared tells how many. False with the
// reason pending.
bool COWDisk_RepairPastEnd(const char* name, size_t* cleared);

// Gives the disk `name` and every file of its chain a capacity of
// `capacity` sectors (1 to COWDISK_MAX_SECTORS), the root a geometry whose
// product is exactly that (COWDisk_GeometryOf), under the writer lock of
// every file (a disk in use is refused). Less than it has only with
// `shrink`, and only when no file stores anything but zeros past the new
// end. What the disk reads below the smaller of the two capacities stays
// as it is, and every sector past it reads as zeros. Each file is rebuilt
// beside its place (the root directory must cover the new capacity), its
// header's other fields, generations included, kept, and takes the file's
// place once flushed: a crash leaves each file old or new. The files go
// from the root up; a resize cut off between two of them leaves a chain
// that does not open (its capacities differ), and the same resize finishes
// it, as the chain is found by its headers and a file that has the new
// capacity already is left alone. True when every file has it.
bool COWDisk_Resize(const char* name, uint64_t capacity, bool shrink);
