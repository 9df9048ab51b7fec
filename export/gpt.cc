// Reading a GUID partition table. Everything read from the disk is judged
// before it is used: the header's size, CRC, own sector and usable area;
// the entry array's size (bounded before anything is allocated), place and
// CRC; then each entry against the usable area, the disk and the others.
#include "export/gpt.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "disklib/disk.h"
#include "host/util.h"
#include "msg/msg.h"
#include "platform/strformat.h"

namespace {

// Loads a GPT in stages that each narrow what the next may assume. Gpt_Read wants a protective
// boot record, then has ReadHeader fetch the primary header and its array, and turns to a backup
// when that fails; JudgeHeader fills a Header and bounds its numbers before ReadHeader allocates
// or reads by them. ParseEntries decodes the chosen array and JudgeEntries marks bad entries,
// which Gpt_Extent later refuses. The header checks return a phrase, with "" for success, which
// Gpt_Read builds into its messages. State lives in the caller's objects.
constexpr uint8_t kSignature[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
constexpr uint32_t kMinHeaderSize = 92;
constexpr uint32_t kMinEntrySize = 128;
constexpr uint32_t kMaxEntrySize = 64 * 1024;
constexpr size_t kNameOffset = 56;
constexpr size_t kNameUnits = 36;

// Works byte by byte, so `p` needs no alignment and the host's byte order does not matter. The
// casts come before the shifts because a top byte of 0x80 or more would not fit a signed int once
// shifted by 24.
uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t Le64(const uint8_t* p) { return uint64_t{Le32(p)} | uint64_t{Le32(p + 4)} << 32; }

// Keeps the bytes in disk order; only Gpt_GuidText swaps the little-endian fields, for display.
GptGuid GuidAt(const uint8_t* p) {
  GptGuid g;
  std::memcpy(g.bytes, p, sizeof g.bytes);
  return g;
}

using ull = unsigned long long;

// Reads `count` sectors from `first`; false with the disk's reason and the
// sectors in *why. The caller has checked the range against the capacity.
bool ReadSectors(DiskHandle* disk, uint64_t first, uint32_t count, uint8_t* buf, std::string* why) {
  // `count` must be at least 1, or the last sector in the message below would wrap; ReadHeader
  // skips the call for an empty array.
  if (disk->read(disk, static_cast<uint32_t>(first), count, buf) == 0) return true;
  if (Msg_HasPending()) {
    *why += Msg_PendingText();
    Msg_Reset();
  }
  *why += Platform_Format("Unable to read sectors %llu to %llu of the partition table\n", ull(first),
                          ull(first + count - 1));
  return false;
}

// A header that passed its checks, with its array.
struct Header {
  // Filled while the header is still being judged, so the values mean something only once
  // ReadHeader has returned "".
  GptTable fields;
  uint32_t arrayCrc = 0;
  // Whole sectors, so it may be longer than entryCount * entrySize; the tail is not covered by
  // arrayCrc.
  std::vector<uint8_t> array;
};

// Judges the header sector read at `lba`; "" when it can be used, else why
// not (one phrase).
std::string JudgeHeader(const uint8_t* s, uint64_t lba, uint64_t capacity, Header* h) {
  if (std::memcmp(s, kSignature, sizeof kSignature) != 0) return "it has no GPT signature";
  const uint32_t revision = Le32(s + 8);
  // The major version is the upper half: 0x00010000 is 1.0, and any minor version is accepted.
  if (revision >> 16 != 1) return Platform_Format("its revision %08X is not 1.x", revision);
  const uint32_t size = Le32(s + 12);
  // Must come before the copy: `size` is from the disk, and `copy` and the sector hold only 512
  // bytes.
  if (size < kMinHeaderSize || size > DISK_SECTOR_SIZE)
    return Platform_Format("its size %u is not 92 to 512 bytes", size);
  uint8_t copy[DISK_SECTOR_SIZE];
  std::memcpy(copy, s, size);
  // The header's CRC is defined with its own field taken as zero, so that field is cleared in a
  // copy and the stored value is read from the untouched sector.
  std::memset(copy + 16, 0, 4);
  const uint32_t crc = Le32(s + 16);
  if (Util_Crc32(copy, size) != crc) return "its CRC-32 does not match its contents";
  GptTable& t = h->fields;
  t.headerLba = Le64(s + 24);
  t.alternateLba = Le64(s + 32);
  t.firstUsableLba = Le64(s + 40);
  t.lastUsableLba = Le64(s + 48);
  t.diskGuid = GuidAt(s + 56);
  t.entriesLba = Le64(s + 72);
  t.entryCount = Le32(s + 80);
  t.entrySize = Le32(s + 84);
  h->arrayCrc = Le32(s + 88);
  // A valid CRC does not show that the header belongs here: a primary header copied to the
  // backup's sector passes the CRC but still names sector 1.
  if (t.headerLba != lba) return Platform_Format("it says it lies at sector %llu", ull(t.headerLba));
  // lastUsableLba is inclusive, hence >= against the capacity. The area cannot start before sector
  // 2, as sectors 0 and 1 hold the boot record and the primary header.
  if (t.firstUsableLba > t.lastUsableLba || t.lastUsableLba >= capacity || t.firstUsableLba < 2) {
    return Platform_Format("its usable sectors %llu to %llu do not fit the disk of %llu sectors", ull(t.firstUsableLba),
                           ull(t.lastUsableLba), ull(capacity));
  }
  if (lba >= t.firstUsableLba && lba <= t.lastUsableLba) return "it lies inside its own usable sectors";
  // The mask test leaves only powers of two: 384 & 383 is 256, so 384 is refused. The minimum of
  // 128 also lets ParseEntries read a whole entry, whose name field ends at byte 56 + 72 = 128.
  if (t.entrySize < kMinEntrySize || t.entrySize > kMaxEntrySize || (t.entrySize & (t.entrySize - 1)) != 0) {
    return Platform_Format("its entry size %u is not 128 times a power of two up to 65536", t.entrySize);
  }
  // Both factors are 32-bit: the product fits 64 bits.
  const uint64_t bytes = uint64_t{t.entryCount} * t.entrySize;
  // Bounds the allocation in ReadHeader and keeps the sector count at 32768 or less, so its
  // narrowing to 32 bits there loses nothing.
  if (bytes > GPT_MAX_ARRAY_BYTES) {
    return Platform_Format("its %u entries of %u bytes make an array larger than %llu bytes", t.entryCount, t.entrySize,
                           ull(GPT_MAX_ARRAY_BYTES));
  }
  // Rounds up to whole sectors: 128 entries of 128 bytes fill 32, while 130 entries (16640 bytes)
  // need 33.
  const uint64_t sectors = (bytes + DISK_SECTOR_SIZE - 1) / DISK_SECTOR_SIZE;
  // entriesLba is 64 bits from the disk: compare before adding.
  if (t.entriesLba < 1 || t.entriesLba > capacity || sectors > capacity - t.entriesLba) {
    return Platform_Format("its entry array at sector %llu lies past the end of the disk", ull(t.entriesLba));
  }
  // The usable range is inclusive and this end is not, which decides the comparisons below: an
  // array at sector 2 of 32 sectors ends at 34, and a usable area starting at 34 does not overlap
  // it.
  const uint64_t arrayEnd = t.entriesLba + sectors;  // exclusive
  if (sectors != 0 &&
      ((t.entriesLba <= t.lastUsableLba && arrayEnd > t.firstUsableLba) || (t.entriesLba <= lba && arrayEnd > lba))) {
    return Platform_Format("its entry array at sector %llu overlaps its usable sectors or the header",
                           ull(t.entriesLba));
  }
  return "";
}

// Reads and judges the header at `lba` and its array; "" when both can be
// used. A read failure is a reason too (it goes to *why as well).
std::string ReadHeader(DiskHandle* disk, uint64_t lba, Header* h, std::string* why) {
  // `lba` can be an alternateLba straight from the disk, so it is bounded before ReadSectors,
  // which does no range check of its own.
  if (lba == 0 || lba >= disk->capacity) return "it lies past the end of the disk";
  uint8_t s[DISK_SECTOR_SIZE];
  if (!ReadSectors(disk, lba, 1, s, why)) return "it cannot be read";
  std::string bad = JudgeHeader(s, lba, disk->capacity, h);
  if (!bad.empty()) return bad;
  const size_t bytes = size_t{h->fields.entryCount} * h->fields.entrySize;
  const uint32_t sectors = static_cast<uint32_t>((bytes + DISK_SECTOR_SIZE - 1) / DISK_SECTOR_SIZE);
  try {
    h->array.assign(size_t{sectors} * DISK_SECTOR_SIZE, 0);
  } catch (const std::bad_alloc&) {
    return "its entry array does not fit in memory";
  }
  // An entryCount of 0 passes JudgeHeader and gives no sectors; the read is skipped and the CRC is
  // taken over zero bytes.
  if (sectors != 0 && !ReadSectors(disk, h->fields.entriesLba, sectors, h->array.data(), why)) {
    return "its entry array cannot be read";
  }
  // Covers the declared entries only, not the padding up to the sector's end.
  if (Util_Crc32(h->array.data(), bytes) != h->arrayCrc) return "the CRC-32 of its entry array does not match";
  return "";
}

// Flags entries that lie outside the disk or the usable area, end before
// they start, or overlap another entry.
void JudgeEntries(const GptTable& t, uint64_t capacity, std::vector<GptPartition>* parts) {
  for (GptPartition& p : *parts) {
    // The first matching test supplies the reason. Once this one has passed, first <= last holds,
    // so the later tests need only one bound at each end.
    if (p.lastLba < p.firstLba) {
      p.problem = Platform_Format("its last sector %llu lies before its first %llu", ull(p.lastLba), ull(p.firstLba));
    } else if (p.lastLba >= capacity) {
      p.problem = Platform_Format("it ends at sector %llu, past the end of the disk", ull(p.lastLba));
    } else if (p.firstLba < t.firstUsableLba || p.lastLba > t.lastUsableLba) {
      p.problem = Platform_Format("it lies outside the usable sectors %llu to %llu", ull(t.firstUsableLba),
                                  ull(t.lastUsableLba));
    }
  }
  std::vector<GptPartition*> order;
  // Entries already flagged stay out of the overlap check, so an entry with a nonsense range does
  // not condemn sound neighbours. The pointers stay valid because *parts is not resized here.
  for (GptPartition& p : *parts) {
    if (p.problem.empty()) order.push_back(&p);
  }
  std::sort(order.begin(), order.end(),
            [](const GptPartition* a, const GptPartition* b) { return a->firstLba < b->firstLba; });
  // Sorted by start, an entry overlaps an earlier one exactly when it
  // starts at or before the furthest end seen so far.
  GptPartition* furthest = nullptr;
  // With A 100-200, B 150-160 and C 180-300, B and A flag each other; A stays the furthest, so C
  // is checked against 200 rather than B's 160 and is flagged too, then becomes the furthest.
  for (GptPartition* p : order) {
    if (furthest != nullptr && p->firstLba <= furthest->lastLba) {
      p->problem = Platform_Format("it overlaps partition %d", furthest->number);
      // Keeps the first overlap found when several later entries run into the same one.
      if (furthest->problem.empty()) furthest->problem = Platform_Format("it overlaps partition %d", p->number);
    }
    if (furthest == nullptr || p->lastLba > furthest->lastLba) furthest = p;
  }
}

// Expects a Header accepted by ReadHeader: the array is indexed by entryCount and entrySize
// without further checks. Entries flagged by JudgeEntries stay in the list and do not make this
// fail.
bool ParseEntries(const Header& h, uint64_t capacity, size_t maxEntries, GptTable* table, std::string* why) {
  table->partitions.clear();
  const GptTable& t = h.fields;
  for (uint32_t i = 0; i < t.entryCount; ++i) {
    const uint8_t* e = h.array.data() + size_t{i} * t.entrySize;
    GptPartition p;
    p.type = GuidAt(e);
    // An all-zero type marks an unused slot. Slots are skipped but still counted, so numbers can
    // have gaps: with slots 0 and 2 in use, the partitions are 1 and 3.
    if (p.type == GptGuid{}) continue;
    // Tested before adding, so exactly `maxEntries` used entries are accepted and only one more
    // fails.
    if (table->partitions.size() >= maxEntries) {
      *why += Platform_Format("The partition table has more than %zu partitions\n", maxEntries);
      return false;
    }
    p.number = static_cast<int32_t>(i + 1);
    p.unique = GuidAt(e + 16);
    p.firstLba = Le64(e + 32);
    p.lastLba = Le64(e + 40);
    p.attributes = Le64(e + 48);
    p.name = Gpt_Utf16ToUtf8(e + kNameOffset, kNameUnits);
    try {
      table->partitions.push_back(std::move(p));
    } catch (const std::bad_alloc&) {
      *why += "Out of memory.\n";
      return false;
    }
  }
  JudgeEntries(t, capacity, &table->partitions);
  return true;
}

// Appends one code point as one to four bytes, lead byte first, with six bits in each following
// byte: U+20AC becomes E2 82 AC. It does not reject surrogates; Gpt_Utf16ToUtf8 replaces them
// beforehand.
void PutUtf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | cp >> 6));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | cp >> 12));
    out->push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | cp >> 18));
    out->push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// `guid` must be upper-case in the form Gpt_GuidText produces, because Gpt_TypeName compares the
// text exactly.
struct TypeName {
  const char* guid;
  const char* name;
};

// Partition type GUIDs in common use, by the names partitioning tools show.
constexpr TypeName kTypeNames[] = {
    {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "EFI System"},
    {"024DEE41-33E7-11D3-9D69-0008C781F39F", "MBR partition scheme"},
    {"21686148-6449-6E6F-744E-656564454649", "BIOS boot"},
    {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", "Linux filesystem"},
    {"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", "Linux swap"},
    {"E6D6D379-F507-44C2-A23C-238F2A3DF928", "Linux LVM"},
    {"A19D880F-05FC-4D3B-A006-743F0F84911E", "Linux RAID"},
    {"933AC7E1-2EB4-4F13-B844-0E14E2AEF915", "Linux home"},
    {"3B8F8425-20E0-4F3B-907F-1A25A76F98E8", "Linux server data"},
    {"4F68BCE3-E8CD-4DB1-96E7-FBCAF984B709", "Linux root (x86-64)"},
    {"44479540-F297-41B2-9AF7-D131D5F0458A", "Linux root (x86)"},
    {"B921B045-1DF0-41C3-AF44-4C6F280D3FAE", "Linux root (ARM-64)"},
    {"BC13C2FF-59E6-4262-A352-B275FD6F7172", "Linux extended boot"},
    {"CA7D7CCB-63ED-4C53-861C-1742536059CC", "Linux LUKS"},
    {"8DA63339-0007-60C0-C436-083AC8230908", "Linux reserved"},
    {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "Microsoft basic data"},
    {"E3C9E316-0B5C-4DB8-817D-F92DF00215AE", "Microsoft reserved"},
    {"DE94BBA4-06D1-4D40-A16A-BFD50179D6AC", "Windows recovery environment"},
    {"5808C8AA-7E8F-42E0-85D2-E1E90434CFB3", "Microsoft LDM metadata"},
    {"AF9B60A0-1431-4F62-BC68-3311714A69AD", "Microsoft LDM data"},
    {"48465300-0000-11AA-AA11-00306543ECAC", "Apple HFS/HFS+"},
    {"7C3457EF-0000-11AA-AA11-00306543ECAC", "Apple APFS"},
    {"516E7CB4-6ECF-11D6-8FF8-00022D09712B", "FreeBSD data"},
    {"516E7CB5-6ECF-11D6-8FF8-00022D09712B", "FreeBSD swap"},
    {"516E7CB6-6ECF-11D6-8FF8-00022D09712B", "FreeBSD UFS"},
    {"516E7CBA-6ECF-11D6-8FF8-00022D09712B", "FreeBSD ZFS"},
    {"6A898CC3-1DD2-11B2-99A6-080020736631", "Solaris /usr & Apple ZFS"},
};

}  // namespace

// Reads all 512 bytes' worth of layout: the signature in the last two bytes and four 16-byte slots
// from 446, with the type at byte 4 of each, so at 450, 466, 482 and 498. The protective entry may
// be in any slot.
bool Gpt_HasProtectiveEntry(const uint8_t* mbr) {
  if (mbr[510] != 0x55 || mbr[511] != 0xAA) return false;
  for (int slot = 0; slot < 4; ++slot) {
    if (mbr[446 + 16 * slot + 4] == 0xEE) return true;
  }
  return false;
}

bool Gpt_Read(DiskHandle* disk, size_t maxEntries, GptTable* table, std::string* warnings, std::string* why) {
  *table = GptTable{};
  const uint64_t capacity = disk->capacity;
  // A boot record, a header and at least one usable sector from 2 upwards already take three
  // sectors; this also keeps capacity - 1 from wrapping or naming the primary header.
  if (capacity < 3) {
    *why += "The disk is too small to hold a GUID partition table\n";
    return false;
  }
  uint8_t mbr[DISK_SECTOR_SIZE];
  if (!ReadSectors(disk, 0, 1, mbr, why)) return false;
  if (!Gpt_HasProtectiveEntry(mbr)) {
    *why += "The disk has no protective master boot record of a GUID partition table\n";
    return false;
  }
  Header primary;
  std::string readWhy;  // read failures, shown only if no header can be used
  // Covers the entry array as well, so a sound header with a damaged array also leads to the
  // backup.
  const std::string primaryBad = ReadHeader(disk, 1, &primary, &readWhy);
  const Header* used = &primary;
  Header backup;
  if (primaryBad.empty()) {
    // The primary is already good, so a bad backup only earns a warning; the table is still read
    // from the primary.
    const std::string backupBad = ReadHeader(disk, primary.fields.alternateLba, &backup, &readWhy);
    if (!backupBad.empty()) {
      *warnings += Platform_Format("Warning: the backup GPT header at sector %llu is damaged: %s\n",
                                   ull(primary.fields.alternateLba), backupBad.c_str());
    }
  } else {
    // The primary header cannot say where its backup lies; the backup
    // belongs at the disk's last sector. A disk grown since it was
    // partitioned keeps it where the primary header says, which is tried
    // next; a header found there must still say it lies there and pass
    // its CRC checks.
    std::vector<uint64_t> places = {capacity - 1};
    uint8_t s[DISK_SECTOR_SIZE];
    std::string ignored;
    // The signature alone is enough here because the sector is used only for a hint about where to
    // look; ReadHeader judges whatever lies there in full. A failed read just leaves the last
    // sector as the one place to try.
    if (ReadSectors(disk, 1, 1, s, &ignored) && std::memcmp(s, kSignature, sizeof kSignature) == 0) {
      const uint64_t alt = Le64(s + 32);
      // Leaves out a repeat of the last sector, the boot record, the primary header itself and
      // places beyond the disk.
      if (alt != capacity - 1 && alt > 1 && alt < capacity) places.push_back(alt);
    }
    std::string backupBad;
    for (uint64_t at : places) {
      // Starts each attempt afresh, so no fields or array bytes of a rejected header remain.
      backup = Header{};
      backupBad = ReadHeader(disk, at, &backup, &readWhy);
      if (backupBad.empty()) break;
    }
    if (!backupBad.empty()) {
      *why += readWhy;
      *why += Platform_Format(
          "The GUID partition table is damaged: the primary header at sector 1 is unusable (%s), "
          "and so is the backup header at sector %llu (%s)\n",
          primaryBad.c_str(), ull(capacity - 1), backupBad.c_str());
      return false;
    }
    used = &backup;
    *warnings += Platform_Format(
        "Warning: the primary GPT header at sector 1 is damaged (%s); the backup header at sector "
        "%llu is used\n",
        primaryBad.c_str(), ull(backup.fields.headerLba));
  }
  // Built in a local and moved to *table only after ParseEntries succeeds; on failure the caller
  // is left with the empty table set at the start.
  GptTable result = used->fields;
  result.usedBackup = used == &backup;
  if (!ParseEntries(*used, capacity, maxEntries, &result, why)) return false;
  *table = std::move(result);
  return true;
}

// The first three fields are swapped from little-endian and the other eight bytes printed as
// stored: a GUID starting with bytes 28 73 2A C1 reads C12A7328.
std::string Gpt_GuidText(const GptGuid& g) {
  const uint8_t* b = g.bytes;
  return Platform_Format("%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Le32(b), unsigned(b[4] | b[5] << 8),
                         unsigned(b[6] | b[7] << 8), b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

// The result points to a string literal of the table, so it outlives the call and must not be
// freed.
const char* Gpt_TypeName(const GptGuid& type) {
  const std::string text = Gpt_GuidText(type);
  for (const TypeName& row : kTypeNames) {
    if (text == row.guid) return row.name;
  }
  return nullptr;
}

// Walks the bits upwards, so the words come in bit order, with the GUID group last:
// 0x8000000000000005 has bits 0, 2 and 63 and gives "RequiredPartition LegacyBIOSBootable
// GUID:63".
std::string Gpt_AttributeText(uint64_t attributes) {
  static const char* const kNamed[] = {"RequiredPartition", "NoBlockIOProtocol", "LegacyBIOSBootable"};
  std::string out;
  auto add = [&out](const std::string& word) {
    if (!out.empty()) out += ' ';
    out += word;
  };
  for (int bit = 0; bit < 3; ++bit) {
    if (attributes >> bit & 1) add(kNamed[bit]);
  }
  for (int bit = 3; bit < 48; ++bit) {
    if (attributes >> bit & 1) add(Platform_Format("bit:%d", bit));
  }
  std::string guidBits;
  for (int bit = 48; bit < 64; ++bit) {
    if (attributes >> bit & 1) guidBits += (guidBits.empty() ? "" : ",") + std::to_string(bit);
  }
  if (!guidBits.empty()) add("GUID:" + guidBits);
  return out;
}

// lastLba is inclusive, so 2048 to 4095 gives a count of 2048. The order is tested again because a
// GptPartition that has not been through JudgeEntries has no problem set, and the subtraction
// would wrap. *extent is untouched on false.
bool Gpt_Extent(const GptPartition& p, Extent* extent) {
  if (!p.problem.empty() || p.lastLba < p.firstLba) return false;
  *extent = Extent{p.firstLba, p.lastLba - p.firstLba + 1};
  return true;
}

// `count` is in 16-bit units, so `units` must hold 2 * count bytes unless a zero unit comes
// earlier.
std::string Gpt_Utf16ToUtf8(const uint8_t* units, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    uint32_t u = units[2 * i] | uint32_t(units[2 * i + 1]) << 8;
    if (u == 0) break;
    // A high surrogate in the last unit has no partner to read, so the bound keeps the look-ahead
    // inside the buffer.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count) {
      const uint32_t low = units[2 * i + 2] | uint32_t(units[2 * i + 3]) << 8;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        // The extra ++i then steps over the low half.
        PutUtf8(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00), &out);
        ++i;
        continue;
      }
    }
    // Only the lone surrogate is replaced; the unit after it was not consumed and is decoded on
    // its own next.
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    PutUtf8(u, &out);
  }
  return out;
}
