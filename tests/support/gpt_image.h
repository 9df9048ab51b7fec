// GUID partition tables for tests: a protective master boot record, both
// headers and both entry arrays written into a disk image, and helpers to
// damage them and seal the CRCs again (so a test can make a table that
// lies consistently).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct GptTestEntry {
  uint32_t index;  // place in the entry array, from 0
  std::string typeGuid;    // "0FC63DAF-8483-4772-8E79-3D69D8477DE4"
  std::string uniqueGuid;  // likewise
  uint64_t first, last;
  uint64_t attributes = 0;
  std::u16string name = u"";
};

struct GptTestSpec {
  uint64_t sectors;  // of the disk
  uint32_t entryCount = 128;
  uint32_t entrySize = 128;
  std::vector<GptTestEntry> entries = {};
  std::string diskGuid = "11223344-5566-7788-99AA-BBCCDDEEFF00";
};

// Writes the table into `image` (at least spec.sectors * 512 bytes): the
// protective MBR, the primary header at 1 with its array at 2, the backup
// array right before the backup header at the last sector. Usable sectors
// lie between the two arrays.
void PutGpt(std::vector<uint8_t>& image, const GptTestSpec& spec);

// Field setters on the header at sector `lba`; Seal* recompute the CRCs.
void PutLe32(std::vector<uint8_t>& image, uint64_t at, uint32_t v);
void PutLe64(std::vector<uint8_t>& image, uint64_t at, uint64_t v);
// The header's CRC over its declared size.
void SealHeader(std::vector<uint8_t>& image, uint64_t lba);
// The array's CRC (as the header declares it), then the header's.
void SealArray(std::vector<uint8_t>& image, uint64_t lba);

// The 16 on-disk bytes of a GUID in text form.
std::string GuidBytes(const std::string& text);

}  // namespace testsupport
