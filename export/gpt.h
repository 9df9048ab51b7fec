// The GUID partition table: a protective master boot record at sector 0, a
// header at sector 1 and a backup header at the disk's last sector, each
// with a CRC-32 of itself and of the array of partition entries it points
// to. The reader checks both CRCs, falls back to the backup header (with a
// warning) when the primary one or its array is damaged, and answers the
// entries as a value; nothing here is process-wide.
//
// Damage that leaves no trustworthy header is refused. Damage within the
// entries of a sound header (entries past the usable area or the disk,
// entries whose end lies before their start, overlapping entries) is
// flagged per entry: such an entry is listed with its problem and never
// handed out as an extent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "export/extent.h"

struct DiskHandle;

// Sixteen bytes as stored on disk: the first three fields little-endian.
struct GptGuid {
  uint8_t bytes[16];
  bool operator==(const GptGuid&) const = default;
};

// One used entry of the array (its type GUID is not all zero).
struct GptPartition {
  int32_t number;  // 1-based index in the entry array
  GptGuid type;
  GptGuid unique;
  uint64_t firstLba;
  uint64_t lastLba;  // inclusive
  uint64_t attributes;
  std::string name;  // UTF-8, from the UTF-16LE name field
  // Why the entry cannot be trusted ("" when it can): past the disk,
  // outside the usable area, ending before it starts, overlapping another.
  std::string problem;
};

struct GptTable {
  GptGuid diskGuid{};
  uint64_t headerLba = 0;  // where the header used lies: 1, or the backup's sector
  uint64_t alternateLba = 0;
  uint64_t firstUsableLba = 0;
  uint64_t lastUsableLba = 0;
  uint64_t entriesLba = 0;
  uint32_t entryCount = 0;
  uint32_t entrySize = 0;
  bool usedBackup = false;               // the primary header or its array was damaged
  std::vector<GptPartition> partitions;  // in entry order
};

// Largest entry array a header may declare, in bytes: far above the 16 KiB
// of 128 entries that partitioning tools write, small enough to hold.
inline constexpr uint64_t GPT_MAX_ARRAY_BYTES = uint64_t{16} << 20;

// True when the 512-byte master boot record `mbr` holds a GPT's protective
// entry (type 0xEE) and its signature.
bool Gpt_HasProtectiveEntry(const uint8_t* mbr);

// Reads the GPT of the disk. True with `table` filled and each remark (the
// fallback to the backup header, a damaged backup header) appended to
// *warnings as one line ended by a newline; false with the reason in *why
// when neither header can be trusted or the disk cannot be read. At most
// `maxEntries` used entries are answered; more is a failure.
bool Gpt_Read(DiskHandle* disk, size_t maxEntries, GptTable* table, std::string* warnings, std::string* why);

// The GUID as text, upper-case, in its usual 8-4-4-4-12 form.
std::string Gpt_GuidText(const GptGuid& guid);

// The usual name of a partition type GUID, or null when it is not known.
const char* Gpt_TypeName(const GptGuid& type);

// The attribute bits by their names, space-separated: RequiredPartition,
// NoBlockIOProtocol, LegacyBIOSBootable, and "GUID:" with the numbers of
// the type-specific bits 48-63 that are set, comma-separated; other bits
// as "bit:N". "" for none.
std::string Gpt_AttributeText(uint64_t attributes);

// The sectors of the entry; false for an entry with a problem.
bool Gpt_Extent(const GptPartition& partition, Extent* extent);

// UTF-16LE code units (up to the first zero unit) as UTF-8; unpaired
// surrogates become U+FFFD.
std::string Gpt_Utf16ToUtf8(const uint8_t* units, size_t count);
