// Whole-disk operations by file name: create a disk of a type and geometry,
// copy a disk (a whole chain) into a new disk, create a COW child, delete a
// disk, describe a disk without locking it.
//
// Failures leave their reasons as pending message text (Msg_Append) for the
// caller to post. No handle outlives these calls.
#pragma once

#include <cstdint>
#include <vector>

#include "disklib/cowdisk_layout.h"
#include "disklib/disk.h"

// The type code of the second disk kind, which this system cannot create.
inline constexpr int DISK_TYPE_KIND2 = 2;

// Creates a root disk of cylinders * heads * sectors sectors of the type
// `params` names. True when the disk was created.
bool Disk_Create(const char* name, uint32_t cylinders, uint32_t heads, uint32_t sectors,
                 const DiskCreateParams* params);

// Creates `newName` as one disk of the type `params` names, with the
// geometry of `sourceName` and reading like it, chain and all; all-zero
// grains are not stored. The source is opened read-only under a reader
// lock. The new disk is built under a private name beside `newName` and
// takes that name only once it is complete and flushed. True when the new
// disk holds the source's contents; on failure nothing of it is left (an
// existing file it was to replace stays as it was).
bool Disk_Copy(const char* newName, const char* sourceName, const DiskCreateParams* params);

// Creates the COW child `childName` of the disk `parentName`, reserving
// `reserve` sector pairs. True when the child was created.
bool Disk_CreateChild(const char* childName, const char* parentName, uint32_t reserve);

// Describes the disk `name` without touching any lock file of it. A new
// record (free it with Disk_FreeInfo), or null with the reason pending.
DiskInfo* Disk_GetInfo(const char* name);

// Deletes the file of the disk `name` (its parents stay), under its writer
// lock: a disk that anyone else holds is refused. True when the file was
// deleted.
bool Disk_Delete(const char* name);

// The runs of the open disk worth reading for a copy: those that some file
// of its COW chain stores (the others read as zeros), or the whole disk for
// a disk of another kind. False with the reason pending when a table is
// damaged.
bool Disk_RunsToCopy(DiskHandle* disk, std::vector<COWDiskExtentRun>* runs);

// True (reason pending) when `name` is one of the files of the open chain
// `disk`: replacing it would destroy a file that is being read. `what`
// names that file in the reason ("a file of the disk being copied").
bool Disk_IsFileOfChain(DiskHandle* disk, const char* name, const char* what);
