// The PC partition table: the master boot record lists up to four
// partitions; an extended partition among them holds a chain of extended
// boot records, each describing one logical partition and linking to the
// next. The chain is walked depth first at the moment its link is met, so
// logical partitions follow the extended partition's own entry in the table.
#include "export/partitions.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "disklib/disk.h"
#include "msg/msg.h"

namespace {

constexpr size_t kRecordOffset = 446;
constexpr size_t kRecordSize = 16;

struct TypeName {
  uint8_t id;
  const char* name;
};

// Searched from the first row; the order is part of the table's meaning.
constexpr TypeName kTypeNames[] = {
    {0x00, "Empty"},
    {0x01, "FAT12"},
    {0x02, "XENIX root"},
    {0x03, "XENIX usr"},
    {0x04, "FAT16 <32M"},
    {0x05, "Extended"},
    {0x06, "FAT16"},
    {0x07, "HPFS/NTFS"},
    {0x08, "AIX"},
    {0x09, "AIX bootable"},
    {0x0A, "OS/2 Boot Manager"},
    {0x0B, "Win95 FAT32"},
    {0x0C, "Win95 FAT32 (LBA)"},
    {0x0E, "Win95 FAT16 (LBA)"},
    {0x0F, "Win95 Ext'd (LBA)"},
    {0x10, "OPUS"},
    {0x11, "Hidden FAT12"},
    {0x12, "Compaq diagnostics"},
    {0x14, "Hidden FAT16 <32M"},
    {0x16, "Hidden FAT16"},
    {0x17, "Hidden HPFS/NTFS"},
    {0x18, "AST Windows swapfile"},
    {0x24, "NEC DOS"},
    {0x3C, "PartitionMagic recovery"},
    {0x40, "Venix 80286"},
    {0x41, "PPC PReP Boot"},
    {0x42, "SFS"},
    {0x4D, "QNX4.x"},
    {0x4E, "QNX4.x 2nd part"},
    {0x4F, "QNX4.x 3rd part"},
    {0x50, "OnTrack DM"},
    {0x51, "OnTrack DM6 Aux1"},
    {0x52, "CP/M"},
    {0x53, "OnTrack DM6 Aux3"},
    {0x54, "OnTrackDM6"},
    {0x55, "EZ-Drive"},
    {0x56, "Golden Bow"},
    {0x5C, "Priam Edisk"},
    {0x61, "SpeedStor"},
    {0x63, "GNU HURD or SysV"},
    {0x64, "Novell Netware 286"},
    {0x65, "Novell Netware 386"},
    {0x70, "DiskSecure Multi-Boot"},
    {0x75, "PC/IX"},
    {0x80, "Old Minix"},
    {0x81, "Minix / old Linux"},
    {0x82, "Linux swap"},
    {0x83, "Linux"},
    {0x84, "OS/2 hidden C: drive"},
    {0x85, "Linux extended"},
    {0x86, "NTFS volume set"},
    {0x87, "NTFS volume set"},
    {0x93, "Amoeba"},
    {0x94, "Amoeba BBT"},
    {0xA0, "IBM Thinkpad hibernation"},
    {0xA5, "BSD/386"},
    {0xA6, "OpenBSD"},
    {0xA7, "NeXTSTEP"},
    {0xB7, "BSDI fs"},
    {0xB8, "BSDI swap"},
    {0xC1, "DRDOS/sec (FAT-12)"},
    {0xC4, "DRDOS/sec (FAT-16 < 32M)"},
    {0xC6, "DRDOS/sec (FAT-16)"},
    {0xC7, "Syrinx"},
    {0xDB, "CP/M / CTOS / ..."},
    {0xE1, "DOS access"},
    {0xE3, "DOS R/O"},
    {0xE4, "SpeedStor"},
    {0xEB, "BeOS fs"},
    {0xF1, "SpeedStor"},
    {0xF4, "SpeedStor"},
    {0xF2, "DOS secondary"},
    {0xFE, "LANstep"},
    {0xFF, "BBT"},
};
static_assert(sizeof(kTypeNames) / sizeof(kTypeNames[0]) == 74);

bool IsExtended(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

PartitionRecord DecodeRecord(const uint8_t* p) {
  PartitionRecord r{};
  r.bootIndicator = p[0];
  std::memcpy(r.firstCHS, p + 1, 3);
  r.type = p[4];
  std::memcpy(r.lastCHS, p + 5, 3);
  r.start = Le32(p + 8);
  r.size = Le32(p + 12);
  return r;
}

bool Fail(PartitionMbrWalk* walk, const char* text) {
  *walk->why += text;
  return false;
}

// One entry, through PartitionTable_Add.
bool Record(PartitionMbrWalk* walk, int number, const PartitionRecord& rec) {
  return PartitionTable_Add(walk->table, walk->maxEntries, PartitionEntry{number, rec}, walk->why);
}

// A chain of extended boot records read from the disk may loop back on
// itself; this bound on the description sectors of one walk ends it. Every
// chain sector that records a partition takes a table slot, so a legitimate
// chain visits at most maxEntries + 1 sectors per extended partition;
// link-only sectors are rare and few. The walk recurses once per sector,
// so the bound is also its depth: room for more than 256 entries (the
// kernel's own limit of partitions on a disk) adds no depth, which keeps
// a looping chain from overflowing the stack.
size_t MaxDescriptionSectors(const PartitionMbrWalk* walk) {
  constexpr size_t kMostEntries = 256;
  return 4 * (std::min(walk->maxEntries, kMostEntries) + 2);
}

// Reads the description sector at `sector`; false after the reason.
bool ReadDescriptionSector(DiskHandle* disk, PartitionMbrWalk* walk, uint64_t sector, uint8_t* buf) {
  if (++walk->sectorsVisited > MaxDescriptionSectors(walk)) {
    return Fail(walk, "The partition table has a bad format: the chain of extended partitions is too long or loops\n");
  }
  if (sector == 0 && disk->capacity == 0) {
    return Fail(walk, "Unable to read the partition description sector 0: the disk has no sectors\n");
  }
  if (sector >= disk->capacity) {
    return Fail(walk, "The partition table has a bad format: an extended partition lies beyond the end of the disk\n");
  }
  if (disk->read(disk, static_cast<uint32_t>(sector), 1, buf) != 0) {
    // The disk's own reason comes first, then which sector could not be read.
    if (Msg_HasPending()) {
      *walk->why += Msg_PendingText();
      Msg_Reset();
    }
    char line[96];
    std::snprintf(line, sizeof line, "Unable to read the partition description sector %llu\n",
                  static_cast<unsigned long long>(sector));
    return Fail(walk, line);
  }
  return true;
}

bool MbrRead(DiskHandle* disk, size_t maxEntries, PartitionTable* table, std::string* why) {
  table->entries.clear();
  PartitionMbrWalk walk{table, maxEntries, why};
  return PartitionMbr_Walk(disk, &walk, 1, 0, 0);
}

}  // namespace

const PartitionReader PARTITION_READER_MBR = {
    .name = "mbr",
    .read = MbrRead,
};

// The recursion ends: every call reads one more description sector, and
// ReadDescriptionSector refuses more than MaxDescriptionSectors of them per
// walk.
bool PartitionMbr_Walk(DiskHandle* disk, PartitionMbrWalk* walk, int number, uint32_t base, uint32_t offset) {
  uint8_t sector[DISK_SECTOR_SIZE];
  if (!ReadDescriptionSector(disk, walk, uint64_t(base) + offset, sector)) return false;
  if (sector[510] != 0x55 || sector[511] != 0xAA) return Fail(walk, "Invalid sector magic number\n");

  const bool isMbr = base == 0;
  bool hadExtended = false;
  bool hadData = false;
  for (int slot = 0; slot < 4; ++slot) {
    PartitionRecord rec = DecodeRecord(sector + kRecordOffset + slot * kRecordSize);
    if (rec.type == 0) continue;
    if (IsExtended(rec.type)) {
      if (hadExtended) {
        return Fail(walk, "The partition table has a bad format: only one extended partition entry is allowed in a description sector\n");
      }
      hadExtended = true;
      bool ok;
      if (isMbr) {
        if (!Record(walk, number + slot, rec)) return false;
        ok = PartitionMbr_Walk(disk, walk, 5, rec.start, 0);
      } else {
        // The link's start counts from the first sector of the extended
        // partition.
        ok = PartitionMbr_Walk(disk, walk, number + 1, base, rec.start);
      }
      if (!ok) return false;
      continue;
    }
    if (isMbr) {
      if (!Record(walk, number + slot, rec)) return false;
      continue;
    }
    if (hadData) {
      return Fail(walk, "The partition table has a bad format: only one partition entry is allowed in a non-MBR description sector\n");
    }
    hadData = true;
    // A logical partition's start counts from its own description sector.
    // The record holds 32 bits: a sum past them would be printed wrapped
    // round to a sector near the disk's start, inside another partition, so
    // such a table is refused.
    const uint64_t start = uint64_t{base} + offset + rec.start;
    if (start > UINT32_MAX) {
      return Fail(walk, "The partition table has a bad format: the start of a logical partition does not fit in 32 bits\n");
    }
    rec.start = static_cast<uint32_t>(start);
    if (!Record(walk, number, rec)) return false;
  }
  return true;
}

bool PartitionTable_Add(PartitionTable* table, size_t maxEntries, const PartitionEntry& entry, std::string* why) {
  if (table->entries.size() >= maxEntries) {
    *why += "Not enough room to store the partition table. Note to developers: Increase LOOP_SRV_MAX_PARTITIONS\n";
    return false;
  }
  try {
    table->entries.push_back(entry);
  } catch (const std::bad_alloc&) {
    *why += "Out of memory.\n";
    return false;
  }
  return true;
}

const PartitionEntry* PartitionTable_Find(const PartitionTable& table, int number) {
  for (const PartitionEntry& e : table.entries) {
    if (e.number == number) return &e;
  }
  return nullptr;
}

Extent Extent_OfPartition(const PartitionRecord& rec) { return Extent{rec.start, rec.size}; }

std::string PartitionTable_Format(const PartitionTable& table) {
  std::string out =
      "Nr      Start       Size Id Sytem                   \n"
      "-- ---------- ---------- -- ------------------------\n";
  for (const PartitionEntry& e : table.entries) {
    char line[128];
    std::snprintf(line, sizeof line, "%2d %10u %10u %2X %s\n", e.number, e.rec.start, e.rec.size, e.rec.type,
                  Partition_TypeName(e.rec.type));
    out += line;
  }
  return out;
}

const char* Partition_TypeName(uint8_t type) {
  for (const TypeName& row : kTypeNames) {
    if (row.id == type) return row.name;
  }
  return "Unknown";
}

namespace {

bool GptRead(DiskHandle* disk, size_t maxEntries, PartitionTable* table, std::string* why) {
  *table = PartitionTable{};
  table->scheme = PartitionScheme::kGpt;
  if (!Gpt_Read(disk, maxEntries, &table->gpt, &table->warnings, why)) return false;
  // What the master boot record shows besides the protective entry makes
  // it a hybrid. Its own walk may fail (a hybrid's chain is nobody's
  // concern once the GPT is sound): the GPT stands either way.
  std::string ignored;
  PartitionTable mbr;
  MbrRead(disk, maxEntries, &mbr, &ignored);
  table->entries = std::move(mbr.entries);
  for (const PartitionEntry& e : table->entries) {
    if (e.rec.type != 0xEE) table->hybridMbr = true;
  }
  return true;
}

bool AnyRead(DiskHandle* disk, size_t maxEntries, PartitionTable* table, std::string* why) {
  *table = PartitionTable{};
  uint8_t mbr[DISK_SECTOR_SIZE];
  if (disk->capacity != 0) {
    if (disk->read(disk, 0, 1, mbr) != 0) {
      // The walk reads sector 0 again and says why it cannot.
      Msg_Reset();
    } else if (Gpt_HasProtectiveEntry(mbr)) {
      return GptRead(disk, maxEntries, table, why);
    }
  }
  return MbrRead(disk, maxEntries, table, why);
}

}  // namespace

const PartitionReader PARTITION_READER_GPT = {
    .name = "gpt",
    .read = GptRead,
};

const PartitionReader PARTITION_READER_ANY = {
    .name = "any",
    .read = AnyRead,
};

bool PartitionTable_Extent(const PartitionTable& table, int number, Extent* extent) {
  if (table.scheme == PartitionScheme::kGpt) {
    for (const GptPartition& p : table.gpt.partitions) {
      if (p.number == number) return Gpt_Extent(p, extent);
    }
    return false;
  }
  const PartitionEntry* e = PartitionTable_Find(table, number);
  if (e == nullptr) return false;
  *extent = Extent_OfPartition(e->rec);
  return true;
}
