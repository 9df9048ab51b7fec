// A raw image as a disk: the disk's bytes, sector after sector, in one
// regular file or block device, read and written in place. A raw image
// has no header to record a geometry, a parent or a generation: the
// geometry is made up from its size (COWDisk_GeometryOf), and it is always
// a root disk.
#pragma once

#include "disklib/disk.h"

// Opens the raw image `name`, writable or not. It must be a regular file
// or a block device of whole sectors (at least one, at most 2^32 - 1).
// With `lock` the image is held as a disk is: a writable open alone
// (flock LOCK_EX), read-only opens together (LOCK_SH); an image held
// otherwise by another process is refused. Answers the handle, or null
// with the reason pending (Msg_Append).
DiskHandle* RawImage_Open(const char* name, bool writable, bool lock);
