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

// What a conversion into a COW disk will make of a raw image of `bytes`
// bytes: its sectors (the last one padded with zeros), and the capacity
// of the new disk, rounded up to whole cylinders of 16 heads and 63
// sectors as create rounds a SIZE.
struct DiskConvertSize {
  uint64_t bytes;
  uint64_t imageSectors;
  uint64_t cylinders;
  uint64_t capacity;  // cylinders * 16 * 63
};
DiskConvertSize Disk_ConvertSizeOfRaw(uint64_t bytes);

// Heads and sectors per track of the disks a conversion makes.
inline constexpr uint32_t DISK_CONVERT_HEADS = 16;
inline constexpr uint32_t DISK_CONVERT_SECTORS_PER_TRACK = 63;

// Makes `newName` a COW root disk that reads like the raw image `rawName`
// followed by zeros up to its rounded capacity. All-zero grains and holes
// of the image are not stored. An image too large for a COW disk is
// refused before anything is written. An existing `newName` is replaced
// only after the user agreed; when it is a disk, under its writer lock.
// *size tells the caller what was made (also on a refusal for size).
bool Disk_ConvertRawToCow(const char* newName, const char* rawName, DiskConvertSize* size);

// Makes `newName` a raw image of the disk `sourceName` (a COW disk read
// with its chain, read-only under reader locks), as long as the disk. The
// image is sparse: runs that no file of the chain stores, and blocks of
// 4 KiB that read as zeros, are holes. An existing `newName` is replaced
// only after the user agreed; a file of the source's chain never.
bool Disk_ConvertToRaw(const char* newName, const char* sourceName);
