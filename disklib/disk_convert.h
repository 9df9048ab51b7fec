// Moving a disk between formats: a raw image (the disk's bytes, sector
// after sector, in one file) into a new COW root disk, and a disk (a COW
// disk with its whole chain) into a raw image.
//
// The new file is built under a private name beside its place and takes
// its name only once it is complete and flushed, so nothing half-made is
// ever seen under it; on every failure the private file goes again and a
// file the new one was to replace stays as it was. Failures leave their
// reasons pending (Msg_Append) for the caller to post.
#pragma once

#include <cstdint>
#include <string>

#include "disklib/disk.h"

#include "disklib/cowdisk_layout.h"

// What a conversion into a COW disk will make of a raw image of `bytes`
// bytes: a disk of exactly its sectors, the last one padded with zeros
// when the image is no whole number of sectors (`rounded`), with a
// geometry whose product is that capacity (COWDisk_GeometryOf).
struct DiskConvertSize {
  uint64_t bytes;
  uint64_t capacity;  // sectors
  bool rounded;       // bytes is no whole number of sectors
  COWDiskGeometry geometry;  // for a capacity of 1 to 2^32 - 1 sectors
};
DiskConvertSize Disk_ConvertSizeOfRaw(uint64_t bytes);

// The zero detection of a conversion into a raw image unless told: 4 KiB
// blocks. (A root COW disk never stores a grain of zeros it did not store
// before, whatever the unit.)
inline constexpr uint64_t kDiskConvertRawZeroUnit = 4096;

// What the first bytes of a conversion's source say it is.
enum class DiskSourceKind {
  kRaw,      // nothing known: the disk's bytes
  kCow,      // a COW disk, or a file that begins as one (its open says why it fails)
  kForeign,  // an image of another format (`format` names it)
};
struct DiskSourceProbe {
  DiskSourceKind kind;
  const char* format;  // kForeign: "qcow2", "VMDK", ...; null otherwise
};

// Looks at the file `name` without blocking (a FIFO is refused before any
// read): a regular file, told by its magic numbers. False, with the reason
// pending, for what cannot be a source: a file that cannot be opened or
// read, one that is not a regular file, and one that begins as a COW disk
// but is cut shorter than its header. A foreign image is answered, not
// refused: Disk_RefuseForeign says how to bring it in.
bool Disk_ProbeConvertSource(const char* name, DiskSourceProbe* probe);

// Appends why the image `name` of the foreign `format` is not converted,
// and how to bring it in (through a raw image, or into a served disk).
void Disk_RefuseForeign(const char* name, const char* format);

// The format the extension of `name` names ("qcow2" for .qcow2, "COW" for
// .cow, "raw" for .raw), or null for none this tool knows of.
const char* Disk_FormatOfExtension(const char* name);

// Makes `newName` a COW root disk that reads like the raw image `rawName`,
// as long as it (its last sector padded with zeros). All-zero grains and
// holes of the image are not stored. A source that is not a regular file
// (a FIFO, a device), an empty image and one too large for a COW disk are
// refused before anything is written. An existing `newName` is replaced
// only after the user agreed; when it is a disk, under its writer lock.
// *size tells the caller what was made (also on a refusal for size).
bool Disk_ConvertRawToCow(const char* newName, const char* rawName, DiskConvertSize* size);

// Makes `newName` a raw image of the disk `sourceName` (a COW disk read
// with its chain, read-only under reader locks), as long as the disk. The
// image is sparse: runs that no file of the chain stores, and blocks of
// `zeroUnit` bytes (4 KiB unless told) that read as zeros, are holes; with
// a `zeroUnit` of 0 every byte is written. An existing `newName` is
// replaced only after the user agreed; a file of the source's chain never.
bool Disk_ConvertToRaw(const char* newName, const char* sourceName, uint64_t zeroUnit = kDiskConvertRawZeroUnit);

// Writes the open disk `source` into the open, writable disk `target` of
// the same capacity (a COW disk, or a raw image as RawImage_Open opens it),
// in place: runs of `zeroUnit` bytes of zeros (0: none) are not written
// where the target reads as zeros already, and nowhere with
// `targetIsZero` (the caller knows the target reads as zeros). A target
// that is a file of the source's chain is refused. The caller flushes.
// False with the reason pending.
bool Disk_ConvertInto(DiskHandle* target, DiskHandle* source, uint64_t zeroUnit, bool targetIsZero);
