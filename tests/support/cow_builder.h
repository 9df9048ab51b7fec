// Builds COW disk files byte by byte, for tests, benchmarks and sample
// disks, independently of the disk library's write path.
//
//   CowBuilder root = CowBuilder::Root(130, 16, 63);   // geometry; G = 32
//   root.Store(0, mbr);                                // bytes at disk sector 0
//   root.WriteTo(dir.File("root.cow"));
//
//   CowBuilder child = CowBuilder::Child(dir.File("root.cow"), root.capacity(), root.generation());
//   child.Store(40, std::string(512, 'x'));
//   CowImage image = child.Build();                    // the file in memory
//   image.Put32(image.GrainEntryOffset(40), 1);        // damage a table entry
//   image.WriteTo(dir.File("child.cow"));
//
// Layout: the header in sectors 0 to 3, the root directory at sector 4, the
// reserved sectors, then grain tables and grains in the order the grains
// were first stored, each table just before the first grain that needs it,
// as a writer filling the disk in that order would place them. The header's
// nextFreeSector is the end of the reservation, as in a freshly created
// file; the file's length is that of all it holds.
//
// SetPlacement(8) places each table and grain at the next multiple of 8
// sectors instead, the sectors between left as zeros (holes), as a writer
// of a file marked for aligned placement does; SetAlignMark writes that mark
// (the bytes "ALIGNED\0" and the unit, at byte 2032), with any unit.
//
// The builder throws std::invalid_argument for a sector beyond the root
// directory's range. Byte order is that of the file: this platform is
// little-endian, and the header struct is used as stored.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "disklib/cowdisk.h"

namespace testsupport {

// Fills one grain of G * 512 bytes whose first disk sector is `firstSector`.
using CowGrainFiller = std::function<void(uint32_t firstSector, uint8_t* grain)>;

// A built COW file and where its parts landed.
struct CowImage {
  std::string bytes;
  uint32_t grainSize = 0;
  uint32_t rootDirOffset = 0;
  std::map<uint32_t, uint32_t> tables;  // root entry -> file sector of its grain table
  std::map<uint32_t, uint32_t> grains;  // grain number (disk sector / G) -> file sector

  // The header as stored, and a replacement for it.
  COWDiskHeader Header() const;
  void SetHeader(const COWDiskHeader& header);

  uint32_t Get32(size_t byteOffset) const;
  void Put32(size_t byteOffset, uint32_t value);
  // Byte offsets in the file of root directory entry `rootEntry`, and of the
  // grain-table entry for disk sector `sector` (its table must be stored).
  size_t RootEntryOffset(uint32_t rootEntry) const;
  size_t GrainEntryOffset(uint32_t sector) const;
  // File sector of disk sector `sector` (its grain must be stored).
  uint32_t FileSectorOf(uint32_t sector) const;

  void WriteTo(const std::string& path) const;
};

class CowBuilder {
 public:
  // A root disk of cylinders * heads * sectors sectors.
  static CowBuilder Root(uint32_t cylinders, uint32_t heads, uint32_t sectors, uint32_t grainSize = 32);
  // A child naming `parentName` (recorded as given) and the parent's
  // generation; `capacity` should be the parent's.
  static CowBuilder Child(const std::string& parentName, uint32_t capacity, uint32_t parentGeneration,
                          uint32_t grainSize = 32);

  CowBuilder& SetGeneration(uint32_t generation);  // default 1
  CowBuilder& SetReserve(uint32_t sectors);        // zero sectors after the root directory
  CowBuilder& SetTexts(const std::string& diskName, const std::string& description);
  CowBuilder& SetPlacement(uint32_t unit);  // a power of two; default 1
  CowBuilder& SetAlignMark(uint32_t unit);  // default: no mark

  // Stores `bytes` from disk sector `sector` on. Each grain touched is
  // stored whole; its other bytes keep what was stored before, or zeros.
  CowBuilder& Store(uint32_t sector, const std::string& bytes);
  // Stores `grains` consecutive grains from the grain holding `sector`,
  // their bytes made by `fill` only when the file is written, so big disks
  // need not be held in memory.
  CowBuilder& StoreFilled(uint32_t sector, uint32_t grains, CowGrainFiller fill);

  uint32_t capacity() const { return capacity_; }
  uint32_t generation() const { return generation_; }
  uint32_t grainSize() const { return grainSize_; }

  // The file in memory, and the same bytes streamed to a file.
  CowImage Build() const;
  void WriteTo(const std::string& path) const;

 private:
  struct Grain {
    std::string bytes;  // empty when `fill` makes them
    std::shared_ptr<const CowGrainFiller> fill;
  };
  using Sink = std::function<void(uint64_t offset, const void* data, size_t size)>;

  CowBuilder(uint32_t capacity, uint32_t grainSize);
  Grain& GrainFor(uint32_t grainNumber);
  // Emits every part of the file through `sink`; answers the file length.
  uint64_t Emit(const Sink& sink, CowImage* layout) const;
  COWDiskHeader MakeHeader() const;

  uint32_t capacity_;
  uint32_t grainSize_;
  uint32_t rootEntries_;
  uint32_t flags_ = 0;
  uint32_t cylinders_ = 0, heads_ = 0, sectors_ = 0;
  std::string parentName_;
  uint32_t parentGeneration_ = 0;
  uint32_t generation_ = 1;
  uint32_t reserve_ = 0;
  uint32_t placement_ = 1;
  bool marked_ = false;
  uint32_t markUnit_ = 0;
  std::string diskName_, description_;
  std::map<uint32_t, Grain> grains_;  // by grain number
  std::vector<uint32_t> order_;       // grain numbers in the order first stored
};

// Reads the COW file `bytes` (header, root directory, grain tables) straight
// from its bytes, without the disk library: where its tables and grains
// lie. Throws std::invalid_argument for a file too short for its header or
// a table that lies outside it.
CowImage ReadCowImage(std::string bytes);

// The contents of the disk of a chain of COW files (the top file first,
// each one's bytes), `capacity` sectors, read from the files' own tables:
// a grain from the first file that stores it, else zeros.
std::string CowChainContents(const std::vector<std::string>& chain, uint32_t capacity);

// Bytes of `count` sectors from `first` in which every 4-byte word holds
// (tag << 24) ^ (sector * 128 + word index): different in every word of
// every sector and every file, so a misplaced sector shows.
std::string PatternSectors(uint8_t tag, uint32_t first, uint32_t count);
void FillPattern(uint8_t tag, uint32_t first, uint32_t count, uint8_t* out);

}  // namespace testsupport
