// Description sectors of a PC partition table (the master boot record and
// extended boot records) for tests, fixtures and the sample disks.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

namespace testsupport {

// One sixteen-byte partition record. The cylinder-head-sector fields are
// filled from the partition's absolute first sector under the given
// geometry; with no geometry (heads 0) they stay zero, as the tables are
// read by LBA.
struct MbrRecord {
  uint8_t type;
  uint32_t start;  // as stored: relative to what the sector's kind says
  uint32_t size;
  uint8_t boot = 0;
  uint32_t absoluteStart = 0;
  uint32_t heads = 0;
  uint32_t sectorsPerTrack = 0;
};

// 512 bytes: the records in slots 0, 1, ... and the 0x55 0xAA signature.
std::string DescriptionSector(std::initializer_list<MbrRecord> records = {});

// Writes `record` into slot 0-3 of a 512-byte sector.
void PutMbrRecord(std::string& sector, int slot, const MbrRecord& record);

// The four-byte disk signature at byte 440.
void PutDiskSignature(std::string& sector, uint32_t signature);

}  // namespace testsupport
