// The GUID partition table reader over an in-memory disk: a sound table
// field by field, the fallback to the backup header, and hostile tables
// (sizes that overflow, arrays and entries past the disk, overlaps, CRCs
// that lie) refused or flagged.
#include "export/gpt.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "export/partitions.h"
#include "msg/msg.h"
#include "tests/support/gpt_image.h"
#include "tests/support/mem_disk.h"

namespace {

using testsupport::GptTestSpec;
using testsupport::MemDisk;
using testsupport::PutLe32;
using testsupport::PutLe64;
using testsupport::SealArray;
using testsupport::SealHeader;

constexpr uint32_t kSectors = 4096;
// The backup header's sector, 4095. With the usual 128 entries of 128 bytes, each array fills 128
// * 128 / 512 = 32 sectors: the primary's takes sectors 2 to 33 and the backup's 4063 to 4094,
// which leaves 34 to 4062 for partitions.
constexpr uint64_t kLast = kSectors - 1;
const char* const kLinux = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
const char* const kEsp = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";

// Two partitions that exactly touch: 34 to 1000 and 1001 to 4000, last sectors included. They sit
// in slots 0 and 5, so a reader that numbers partitions by counting the used entries gives the
// second one 2 instead of 6.
GptTestSpec TwoPartitions() {
  GptTestSpec spec{kSectors};
  spec.entries = {
      {0, kEsp, "01234567-89AB-CDEF-0123-456789ABCDEF", 34, 1000, 1, u"EFI"},
      // A name with a letter outside the basic plane (a surrogate pair).
      {5, kLinux, "FEDCBA98-7654-3210-FEDC-BA9876543210", 1001, 4000, (uint64_t{1} << 2) | (uint64_t{1} << 60),
       u"r\u00f6\U0001F600t"},
  };
  return spec;
}

struct Read {
  bool ok;
  PartitionTable table;
  std::string why;
};

// Reads through the reader that accepts either scheme. `room` is the most partitions the caller
// takes. Whether the read succeeds or fails, its text has to come back in `why`, so a message left
// pending fails the test that called.
Read ReadAny(MemDisk& disk, size_t room = 256) {
  Read r;
  r.ok = PARTITION_READER_ANY.read(disk.handle(), room, &r.table, &r.why);
  EXPECT_FALSE(Msg_HasPending());
  return r;
}

TEST(GptRead, SoundTableFieldByField) {
  MemDisk disk(kSectors);
  testsupport::PutGpt(disk.bytes(), TwoPartitions());
  Read r = ReadAny(disk);
  ASSERT_TRUE(r.ok) << r.why;
  ASSERT_EQ(r.table.scheme, PartitionScheme::kGpt);
  EXPECT_EQ(r.table.warnings, "");
  EXPECT_FALSE(r.table.hybridMbr);
  const GptTable& g = r.table.gpt;
  EXPECT_EQ(Gpt_GuidText(g.diskGuid), "11223344-5566-7788-99AA-BBCCDDEEFF00");
  EXPECT_EQ(g.headerLba, 1u);
  EXPECT_FALSE(g.usedBackup);
  EXPECT_EQ(g.firstUsableLba, 34u);
  // 4095 - 33 = 4062: the backup header and the 32 sectors of its array lie behind it.
  EXPECT_EQ(g.lastUsableLba, kLast - 33);
  EXPECT_EQ(g.entryCount, 128u);
  ASSERT_EQ(g.partitions.size(), 2u);
  const GptPartition& a = g.partitions[0];
  const GptPartition& b = g.partitions[1];
  EXPECT_EQ(a.number, 1);
  EXPECT_STREQ(Gpt_TypeName(a.type), "EFI System");
  EXPECT_EQ(Gpt_GuidText(a.unique), "01234567-89AB-CDEF-0123-456789ABCDEF");
  EXPECT_EQ(a.name, "EFI");
  EXPECT_EQ(Gpt_AttributeText(a.attributes), "RequiredPartition");
  // The number is the slot plus one. The empty slots 1 to 4 are not listed, yet they count.
  EXPECT_EQ(b.number, 6);
  EXPECT_STREQ(Gpt_TypeName(b.type), "Linux filesystem");
  // U+00F6 becomes two bytes of UTF-8. The surrogate pair of U+1F600 becomes one sequence of four
  // bytes, not two of three.
  EXPECT_EQ(b.name, "r\xc3\xb6\xf0\x9f\x98\x80t");
  EXPECT_EQ(Gpt_AttributeText(b.attributes), "LegacyBIOSBootable GUID:60");
  EXPECT_EQ(b.problem, "");
  Extent e{};
  ASSERT_TRUE(PartitionTable_Extent(r.table, 6, &e));
  EXPECT_EQ(e.first, 1001u);
  // Both ends belong to the partition: 4000 - 1001 + 1 = 3000.
  EXPECT_EQ(e.count, 3000u);
  // The lookup goes by partition number, not by position in the list: the list has a second
  // element, but it is number 6, and slot 1 is empty.
  EXPECT_FALSE(PartitionTable_Extent(r.table, 2, &e));
  // The protective entry is what the master boot record holds.
  ASSERT_EQ(r.table.entries.size(), 1u);
  EXPECT_EQ(r.table.entries[0].rec.type, 0xEE);
}

// Entry arrays of other counts and sizes than the usual 128 by 128.
TEST(GptRead, AnyDeclaredCountAndSize) {
  // The sizes cover an array smaller than a sector (1 x 128), one that fills a sector exactly (4 x
  // 128), entries larger than a sector (9 x 4096) and no array at all. 1000 slots also pass with
  // ReadAny's room of 256, because room limits the partitions found and not the slots declared.
  struct Case {
    uint32_t count, size;
  } cases[] = {{4, 128}, {1, 128}, {128, 256}, {1000, 128}, {9, 4096}, {0, 128}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " x " + std::to_string(c.size));
    MemDisk disk(kSectors);
    GptTestSpec spec{kSectors, c.count, c.size};
    // Only the last slot is used, so the reader has to walk the whole array with the right step:
    // with 9 entries of 4096 bytes, the used one starts at byte 32768 of the array.
    if (c.count > 0) spec.entries = {{c.count - 1, kLinux, kEsp, 200, 300, 0, u"last"}};
    testsupport::PutGpt(disk.bytes(), spec);
    Read r = ReadAny(disk);
    ASSERT_TRUE(r.ok) << r.why;
    EXPECT_EQ(r.table.warnings, "");
    ASSERT_EQ(r.table.gpt.partitions.size(), c.count > 0 ? 1u : 0u);
    if (c.count > 0) {
      EXPECT_EQ(r.table.gpt.partitions[0].number, int(c.count));
    }
  }
}

// One way to spoil a good image. `apply` runs after PutGpt has sealed the image, so a plain byte
// flip leaves a CRC that no longer matches, while Field32 and Field64 seal the header again.
struct Damage {
  const char* name;
  std::function<void(std::vector<uint8_t>&)> apply;
  // What the primary's damage is called in the warning, when the backup
  // stands in; empty when the read must fail.
  std::string warning;
  std::string failure;
};

// Applies to the header at `lba` a field value and reseals its CRCs: a
// table that lies consistently.
std::function<void(std::vector<uint8_t>&)> Field32(uint64_t lba, uint64_t offset, uint32_t v) {
  // Captures by value, since the returned function runs after Field32 has returned and its
  // parameters are gone.
  return [=](std::vector<uint8_t>& img) {
    PutLe32(img, lba * 512 + offset, v);
    // Without a new seal the header's CRC would be wrong as well, and a case could not show that
    // the field itself is checked.
    SealHeader(img, lba);
  };
}
// The same for the 64-bit fields, which hold sector numbers: 24 is the header's own sector, 40 and
// 48 the first and last usable sector, 72 the start of the entry array.
std::function<void(std::vector<uint8_t>&)> Field64(uint64_t lba, uint64_t offset, uint64_t v) {
  return [=](std::vector<uint8_t>& img) {
    PutLe64(img, lba * 512 + offset, v);
    SealHeader(img, lba);
  };
}

TEST(GptRead, DamagedPrimaryHeaderFallsBackToTheBackup) {
  // Some values are picked for arithmetic that wraps. An entry size of 0x80000000 times 128
  // entries is 2^38, which is 0 in 32 bits. An array of 32 sectors starting at UINT64_MAX - 1
  // would end near sector 30 in 64 bits and seem to fit the disk. The usable area from 4070 to
  // 4062 has both ends on the disk and is wrong only in their order.
  const Damage cases[] = {
      {"header CRC lies", [](std::vector<uint8_t>& img) { img[512 + 16] ^= 1; }, "its CRC-32 does not match", ""},
      {"array CRC lies", [](std::vector<uint8_t>& img) { img[2 * 512 + 100] ^= 1; },
       "the CRC-32 of its entry array does not match", ""},
      {"no signature", [](std::vector<uint8_t>& img) { img[512] = 'X'; }, "no GPT signature", ""},
      {"header size too large", Field32(1, 12, 513), "its size 513 is not 92 to 512", ""},
      {"header size too small", Field32(1, 12, 91), "its size 91", ""},
      {"revision 2", Field32(1, 8, 0x00020000), "revision 00020000", ""},
      {"entry count overflows the array bound", Field32(1, 80, 0xFFFFFFFF), "make an array larger than", ""},
      {"entry size overflows", Field32(1, 84, 0x80000000), "entry size 2147483648", ""},
      {"entry size not a power of two", Field32(1, 84, 200), "entry size 200", ""},
      {"entry size too small", Field32(1, 84, 64), "entry size 64", ""},
      {"array past the disk", Field64(1, 72, kSectors - 1), "lies past the end of the disk", ""},
      {"array start wraps", Field64(1, 72, UINT64_MAX - 1), "lies past the end of the disk", ""},
      {"array inside the usable sectors", Field64(1, 72, 100), "overlaps its usable sectors", ""},
      {"usable area past the disk", Field64(1, 48, kSectors), "do not fit the disk", ""},
      {"usable area reversed", Field64(1, 40, 4070), "do not fit the disk", ""},
      {"header elsewhere", Field64(1, 24, 7), "it says it lies at sector 7", ""},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    MemDisk disk(kSectors);
    testsupport::PutGpt(disk.bytes(), TwoPartitions());
    c.apply(disk.bytes());
    Read r = ReadAny(disk);
    // Damage to the primary alone does not fail the read; the caller learns of it from usedBackup
    // and the warning.
    ASSERT_TRUE(r.ok) << r.why;
    EXPECT_TRUE(r.table.gpt.usedBackup);
    EXPECT_EQ(r.table.gpt.headerLba, kLast);
    // rfind with position 0 matches only at the start of the text, so this checks a prefix.
    EXPECT_EQ(r.table.warnings.rfind("Warning: the primary GPT header at sector 1 is damaged (", 0), 0u)
        << r.table.warnings;
    EXPECT_NE(r.table.warnings.find(c.warning), std::string::npos) << r.table.warnings;
    EXPECT_NE(r.table.warnings.find("the backup header at sector 4095 is used\n"), std::string::npos);
    ASSERT_EQ(r.table.gpt.partitions.size(), 2u);
    EXPECT_EQ(r.table.gpt.partitions[1].name, "r\xc3\xb6\xf0\x9f\x98\x80t");
  }
}

// A disk grown since it was partitioned (a raw image rounded up to whole
// cylinders) keeps its backup header where the primary says.
TEST(GptRead, BackupWhereThePrimarySaysWhenNotAtTheEnd) {
  // The disk ends at sector 4595, but PutGpt goes by the spec's 4096 sectors and leaves the backup
  // at 4095. The first read must accept that without a warning.
  MemDisk disk(kSectors + 500);
  testsupport::PutGpt(disk.bytes(), TwoPartitions());
  Read r = ReadAny(disk);
  ASSERT_TRUE(r.ok) << r.why;
  EXPECT_EQ(r.table.warnings, "");
  disk.bytes()[512 + 200] ^= 1;  // past the header's 92 bytes: not covered
  // Only the first usable sector, at byte 40, is changed. The backup's sector number, at byte 32,
  // still reads 4095, and that is where the second read must find the backup.
  disk.bytes()[512 + 40] ^= 1;   // covered: the CRC lies now
  r = ReadAny(disk);
  ASSERT_TRUE(r.ok) << r.why;
  EXPECT_EQ(r.table.gpt.headerLba, kLast);
}

TEST(GptRead, UnusableTablesAreRefused) {
  // `why` is a part of the message to look for, not the whole of it.
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> apply;
    std::string why;
  } cases[] = {
      {"both header CRCs lie",
       [](std::vector<uint8_t>& img) {
         img[512 + 16] ^= 1;
         img[kLast * 512 + 16] ^= 1;
       },
       "The GUID partition table is damaged: the primary header at sector 1 is unusable (its CRC-32 does not match "
       "its contents), and so is the backup header at sector 4095 (its CRC-32 does not match its contents)\n"},
      {"both arrays lie about their count",
       [](std::vector<uint8_t>& img) {
         // Field32 returns a function, which is called here at once on the image. Both headers get
         // the same false count with good CRCs, so the backup must pass the same bounds as the
         // primary.
         Field32(1, 80, 0x7FFFFFFF)(img);
         Field32(kLast, 80, 0x7FFFFFFF)(img);
       },
       "make an array larger than"},
      {"the backup points its array past the disk",
       [](std::vector<uint8_t>& img) {
         img[512] = 0;
         // The array starts on the last sector, which exists, but its 32 sectors would run to
         // 4126. Checking the start alone would let it through.
         Field64(kLast, 72, kLast)(img);
       },
       "and so is the backup header at sector 4095 (its entry array at sector 4095 lies past the end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemDisk disk(kSectors);
    testsupport::PutGpt(disk.bytes(), TwoPartitions());
    c.apply(disk.bytes());
    Read r = ReadAny(disk);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.why.find(c.why), std::string::npos) << r.why;
  }
}

TEST(GptRead, DamagedBackupIsAWarningOnly) {
  MemDisk disk(kSectors);
  testsupport::PutGpt(disk.bytes(), TwoPartitions());
  // Byte 30 is among the 92 that the header's CRC covers.
  disk.bytes()[kLast * 512 + 30] ^= 1;
  Read r = ReadAny(disk);
  ASSERT_TRUE(r.ok) << r.why;
  // A sound primary stays in use, but the backup is still checked, so the user hears that there is
  // nothing to fall back on.
  EXPECT_FALSE(r.table.gpt.usedBackup);
  EXPECT_EQ(r.table.warnings,
            "Warning: the backup GPT header at sector 4095 is damaged: its CRC-32 does not match its contents\n");
}

// Entries of a sound header that cannot be right are listed with their
// problem and give no extent; the others stay usable.
TEST(GptRead, BadEntriesAreFlagged) {
  // The ranges include their last sector: 100 to 200 and 200 to 300 share sector 200, while 201 to
  // 300 only touches. Both partners of an overlap are flagged, also when another entry stands
  // between them in the array, as with slots 0 and 2. An entry that ends at 4106 is outside the
  // usable sectors too, but the end of the disk is the problem reported.
  struct Case {
    const char* name;
    std::vector<testsupport::GptTestEntry> entries;
    std::vector<std::string> problems;  // by entry, "" for none
  } cases[] = {
      {"past the disk", {{0, kLinux, kEsp, 100, kSectors + 10}}, {"it ends at sector 4106, past the end of the disk"}},
      {"past the usable sectors", {{0, kLinux, kEsp, 100, kLast - 1}}, {"it lies outside the usable sectors 34 to 4062"}},
      {"over the primary array", {{0, kLinux, kEsp, 2, 100}}, {"it lies outside the usable sectors 34 to 4062"}},
      {"ends before it starts", {{0, kLinux, kEsp, 500, 400}}, {"its last sector 400 lies before its first 500"}},
      {"overlapping",
       {{0, kLinux, kEsp, 100, 200}, {1, kLinux, kEsp, 300, 400}, {2, kLinux, kEsp, 150, 160}},
       {"it overlaps partition 3", "", "it overlaps partition 1"}},
      {"one sector shared", {{0, kLinux, kEsp, 100, 200}, {1, kLinux, kEsp, 200, 300}},
       {"it overlaps partition 2", "it overlaps partition 1"}},
      {"adjacent", {{0, kLinux, kEsp, 100, 200}, {1, kLinux, kEsp, 201, 300}}, {"", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemDisk disk(kSectors);
    GptTestSpec spec{kSectors};
    spec.entries = c.entries;
    testsupport::PutGpt(disk.bytes(), spec);
    Read r = ReadAny(disk);
    ASSERT_TRUE(r.ok) << r.why;
    ASSERT_EQ(r.table.gpt.partitions.size(), c.problems.size());
    for (size_t i = 0; i < c.problems.size(); ++i) {
      const GptPartition& p = r.table.gpt.partitions[i];
      EXPECT_EQ(p.problem, c.problems[i]) << i;
      Extent e{};
      // An extent is given exactly when the entry has no problem, so a flagged partition cannot be
      // exported by its number.
      EXPECT_EQ(PartitionTable_Extent(r.table, p.number, &e), c.problems[i].empty()) << i;
    }
  }
}

TEST(GptRead, MoreEntriesThanRoomAndUnreadableDisk) {
  MemDisk disk(kSectors);
  testsupport::PutGpt(disk.bytes(), TwoPartitions());
  // Two partitions with room for one: the read is refused as a whole instead of returning a
  // shortened list.
  Read r = ReadAny(disk, 1);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.why, "The partition table has more than 1 partitions\n");

  disk.failReads = true;
  r = ReadAny(disk);
  EXPECT_FALSE(r.ok);
  // The disk's own error text must reach the caller inside `why`.
  EXPECT_NE(r.why.find("Injected read failure\n"), std::string::npos) << r.why;
}

// A PC table stays a PC table; a hybrid master boot record is seen.
TEST(GptRead, MbrAndHybrid) {
  MemDisk disk(kSectors);
  std::vector<uint8_t>& img = disk.bytes();
  // The partition records start at byte 446, 16 bytes each, with the type at 4, the first sector
  // at 8 and the sector count at 12. Bytes 510 and 511 are the boot signature.
  img[446 + 4] = 0x83;
  PutLe32(img, 446 + 8, 63);
  PutLe32(img, 446 + 12, 100);
  img[510] = 0x55;
  img[511] = 0xAA;
  Read r = ReadAny(disk);
  ASSERT_TRUE(r.ok) << r.why;
  EXPECT_EQ(r.table.scheme, PartitionScheme::kMbr);
  Extent e{};
  ASSERT_TRUE(PartitionTable_Extent(r.table, 1, &e));
  EXPECT_EQ(e.first, 63u);

  // Writes the GPT over the same image, so one disk is read first as a PC table and then as a GPT.
  testsupport::PutGpt(img, TwoPartitions());
  img[446 + 16 + 4] = 0x0C;  // slot 1 shows the EFI partition to old systems
  PutLe32(img, 446 + 16 + 8, 34);
  // 1000 - 34 + 1 = 967 sectors, the same range as the GPT's first partition.
  PutLe32(img, 446 + 16 + 12, 967);
  r = ReadAny(disk);
  ASSERT_TRUE(r.ok) << r.why;
  EXPECT_EQ(r.table.scheme, PartitionScheme::kGpt);
  // A second real record beside the protective one does not turn the disk back into a PC table; it
  // only sets the flag.
  EXPECT_TRUE(r.table.hybridMbr);
  // Partition 2 is the GPT's, and it has none: the hybrid's slot is not it.
  EXPECT_FALSE(PartitionTable_Extent(r.table, 2, &e));
}

TEST(GptText, Utf16AndAttributes) {
  // A zero unit ends the name, whatever follows it. Half a surrogate pair becomes U+FFFD, and the
  // unit after it is kept, as the 'x' shows. A high half as the last unit must not make the
  // decoder read beyond the array.
  struct Case {
    std::vector<uint16_t> units;
    std::string utf8;
  } names[] = {
      {{'a', 'b', 0, 'c'}, "ab"},
      {{0x00E9}, "\xc3\xa9"},
      {{0x20AC}, "\xe2\x82\xac"},
      {{0xD83D, 0xDE00}, "\xf0\x9f\x98\x80"},
      {{0xD83D, 'x'}, "\xef\xbf\xbdx"},
      {{0xDE00}, "\xef\xbf\xbd"},
      {{0xD83D}, "\xef\xbf\xbd"},
  };
  for (const auto& c : names) {
    std::vector<uint8_t> bytes;
    for (uint16_t u : c.units) {
      // Names are stored low byte first, whatever the byte order of the host.
      bytes.push_back(static_cast<uint8_t>(u));
      bytes.push_back(static_cast<uint8_t>(u >> 8));
    }
    // The length is given in 16-bit units, not in bytes.
    EXPECT_EQ(Gpt_Utf16ToUtf8(bytes.data(), c.units.size()), c.utf8);
  }
  EXPECT_EQ(Gpt_AttributeText(0), "");
  EXPECT_EQ(Gpt_AttributeText(7), "RequiredPartition NoBlockIOProtocol LegacyBIOSBootable");
  // Bits without a name are listed by number, those from 48 up in a group of their own. 48 and 63
  // are the two ends of that group.
  EXPECT_EQ(Gpt_AttributeText((uint64_t{1} << 63) | (uint64_t{1} << 48) | 8), "bit:3 GUID:48,63");
  // A type without a name gives a null pointer, so callers must test the result before printing
  // it.
  EXPECT_EQ(Gpt_TypeName(GptGuid{}), nullptr);
}

}  // namespace
