// GUID partition tables for tests.
#include "tests/support/gpt_image.h"

#include <cstdlib>
#include <cstring>

#include "host/util.h"

namespace testsupport {

namespace {

// Writes a GUID partition table into a disk image held as bytes: the first sector, two copies of
// the entry array, and a header near each end of the disk. PutGpt places the arrays before the
// headers, because sealing a header reads its array back from the image for the checksum.
// SealArray ends in SealHeader, as the array's checksum is itself part of the header; calling them
// again brings the checksums in line after an edit to the image.
constexpr uint64_t kSector = 512;

uint32_t Le32(const std::vector<uint8_t>& img, uint64_t at) {
  return uint32_t(img[at]) | uint32_t(img[at + 1]) << 8 | uint32_t(img[at + 2]) << 16 | uint32_t(img[at + 3]) << 24;
}
uint64_t Le64(const std::vector<uint8_t>& img, uint64_t at) {
  return uint64_t{Le32(img, at)} | uint64_t{Le32(img, at + 4)} << 32;
}

void PutHeader(std::vector<uint8_t>& img, const GptTestSpec& spec, uint64_t lba, uint64_t alt, uint64_t entriesLba,
               uint64_t firstUsable, uint64_t lastUsable) {
  const uint64_t h = lba * kSector;
  std::memset(img.data() + h, 0, kSector);
  std::memcpy(img.data() + h, "EFI PART", 8);
  PutLe32(img, h + 8, 0x00010000);
  PutLe32(img, h + 12, 92);
  PutLe64(img, h + 24, lba);
  PutLe64(img, h + 32, alt);
  PutLe64(img, h + 40, firstUsable);
  PutLe64(img, h + 48, lastUsable);
  const std::string guid = GuidBytes(spec.diskGuid);
  std::memcpy(img.data() + h + 56, guid.data(), 16);
  PutLe64(img, h + 72, entriesLba);
  PutLe32(img, h + 80, spec.entryCount);
  PutLe32(img, h + 84, spec.entrySize);
  SealArray(img, lba);
}

}  // namespace

void PutLe32(std::vector<uint8_t>& img, uint64_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) img[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void PutLe64(std::vector<uint8_t>& img, uint64_t at, uint64_t v) {
  PutLe32(img, at, static_cast<uint32_t>(v));
  PutLe32(img, at + 4, static_cast<uint32_t>(v >> 32));
}

// 00112233-4455-6677-8899-AABBCCDDEEFF becomes 33 22 11 00 55 44 77 66, then 88 to FF in the order
// written. Short text is padded with zero bytes.
std::string GuidBytes(const std::string& text) {
  std::string hex;
  for (char c : text) {
    if (c != '-') hex += c;
  }
  std::string raw;
  for (size_t i = 0; i + 1 < hex.size() && raw.size() < 16; i += 2) {
    raw += static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
  }
  raw.resize(16);
  // The first three fields are stored little-endian.
  std::string out = raw;
  for (int i = 0; i < 4; ++i) out[i] = raw[3 - i];
  out[4] = raw[5], out[5] = raw[4], out[6] = raw[7], out[7] = raw[6];
  return out;
}

void SealHeader(std::vector<uint8_t>& img, uint64_t lba) {
  const uint64_t h = lba * kSector;
  const uint32_t size = Le32(img, h + 12);
  // The checksum is taken with its own field zeroed, so the field must be cleared first. A header
  // size above 512 is cut to one sector.
  PutLe32(img, h + 16, 0);
  PutLe32(img, h + 16, Util_Crc32(img.data() + h, size <= kSector ? size : kSector));
}

void SealArray(std::vector<uint8_t>& img, uint64_t lba) {
  const uint64_t h = lba * kSector;
  const uint64_t at = Le64(img, h + 72) * kSector;
  const uint64_t bytes = uint64_t{Le32(img, h + 80)} * Le32(img, h + 84);
  // The second test subtracts instead of adding, so a huge size cannot wrap around. An array
  // outside the image leaves the stored checksum as it was, and the header is still sealed.
  if (at < img.size() && bytes <= img.size() - at) PutLe32(img, h + 88, Util_Crc32(img.data() + at, bytes));
  SealHeader(img, lba);
}

// The image must already hold spec.sectors * 512 bytes, since nothing here enlarges it.
void PutGpt(std::vector<uint8_t>& img, const GptTestSpec& spec) {
  const uint64_t last = spec.sectors - 1;
  // With 128 entries of 128 bytes on 2048 sectors, the array takes 32 sectors, sectors 34 to 2014
  // are usable, and the backup array begins at 2015, just before the header at 2047.
  const uint64_t arraySectors = (uint64_t{spec.entryCount} * spec.entrySize + kSector - 1) / kSector;
  const uint64_t firstUsable = 2 + arraySectors;
  const uint64_t backupArray = last - arraySectors;
  const uint64_t lastUsable = backupArray - 1;
  std::memset(img.data(), 0, kSector);
  uint8_t* rec = img.data() + 446;
  rec[4] = 0xEE;
  PutLe32(img, 446 + 8, 1);
  PutLe32(img, 446 + 12, static_cast<uint32_t>(last > 0xFFFFFFFF ? 0xFFFFFFFF : last));
  img[510] = 0x55;
  img[511] = 0xAA;
  std::vector<uint8_t> array(arraySectors * kSector);
  for (const GptTestEntry& e : spec.entries) {
    // The index picks the entry's slot and must be below entryCount; slots not listed stay zero.
    uint8_t* p = array.data() + uint64_t{e.index} * spec.entrySize;
    const std::string type = GuidBytes(e.typeGuid), unique = GuidBytes(e.uniqueGuid);
    std::memcpy(p, type.data(), 16);
    std::memcpy(p + 16, unique.data(), 16);
    for (int i = 0; i < 8; ++i) {
      p[32 + i] = static_cast<uint8_t>(e.first >> (8 * i));
      p[40 + i] = static_cast<uint8_t>(e.last >> (8 * i));
      p[48 + i] = static_cast<uint8_t>(e.attributes >> (8 * i));
    }
    for (size_t i = 0; i < e.name.size() && i < 36; ++i) {
      p[56 + 2 * i] = static_cast<uint8_t>(e.name[i]);
      p[57 + 2 * i] = static_cast<uint8_t>(e.name[i] >> 8);
    }
  }
  if (!array.empty()) {
    std::memcpy(img.data() + 2 * kSector, array.data(), array.size());
    std::memcpy(img.data() + backupArray * kSector, array.data(), array.size());
  }
  PutHeader(img, spec, 1, last, 2, firstUsable, lastUsable);
  PutHeader(img, spec, last, 1, backupArray, firstUsable, lastUsable);
}

}  // namespace testsupport
