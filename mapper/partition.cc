// The PC partition table walk, the process-wide table and its printout.
//
// The master boot record lists up to four partitions; an extended partition
// among them holds a chain of extended boot records, each describing one
// logical partition and linking to the next. The chain is walked depth first
// at the moment its link is met, so logical partitions follow the extended
// partition's own entry in the table.
#include "mapper/partition.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "disklib/disk.h"
#include "msg/msg.h"
#include "platform/fileio.h"
#include "platform/syscall.h"

namespace {

PartitionEntry g_table[LOOP_SRV_MAX_PARTITIONS];
int g_count = 0;

// Description sectors read by the current walk. A chain of extended boot
// records read from the disk may loop back on itself; this bound ends it.
// Every chain sector that records a partition takes a table slot, so a
// legitimate chain visits at most LOOP_SRV_MAX_PARTITIONS + 1 sectors per
// extended partition; link-only sectors are rare and few.
int g_sectorsVisited = 0;
constexpr int kMaxDescriptionSectors = 4 * (LOOP_SRV_MAX_PARTITIONS + 2);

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

// The walk's messages go to standard error as they are, without a prefix.
void Complain(const char* text) {
  std::fputs(text, stderr);
  std::fflush(stderr);
}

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

// One entry, through Partition_Add.
bool Record(int number, const PartitionRecord& rec) { return Partition_Add(PartitionEntry{number, rec}); }

// Reads the description sector at `sector`; false after a message.
bool ReadDescriptionSector(DiskHandle* disk, uint64_t sector, uint8_t* buf) {
  if (++g_sectorsVisited > kMaxDescriptionSectors) {
    Complain("The partition table has a bad format: the chain of extended partitions is too long or loops\n");
    return false;
  }
  if (sector == 0 && disk->capacity == 0) {
    Complain("Unable to read the partition description sector 0: the disk has no sectors\n");
    return false;
  }
  if (sector >= disk->capacity) {
    Complain("The partition table has a bad format: an extended partition lies beyond the end of the disk\n");
    return false;
  }
  if (disk->read(disk, static_cast<uint32_t>(sector), 1, buf) != 0) {
    // The disk's own reason comes first, then which sector could not be read.
    if (Msg_HasPending()) {
      Complain(Msg_PendingText());
      Msg_Reset();
    }
    char line[96];
    std::snprintf(line, sizeof line, "Unable to read the partition description sector %llu\n",
                  static_cast<unsigned long long>(sector));
    Complain(line);
    return false;
  }
  return true;
}

}  // namespace

// The recursion ends: every call reads one more description sector, and
// ReadDescriptionSector refuses more than kMaxDescriptionSectors of them per
// walk.
bool Partition_Walk(DiskHandle* disk, int number, uint32_t base, uint32_t offset) {
  uint8_t sector[DISK_SECTOR_SIZE];
  if (!ReadDescriptionSector(disk, uint64_t(base) + offset, sector)) return false;
  if (sector[510] != 0x55 || sector[511] != 0xAA) {
    Complain("Invalid sector magic number\n");
    return false;
  }

  const bool isMbr = base == 0;
  bool hadExtended = false;
  bool hadData = false;
  for (int slot = 0; slot < 4; ++slot) {
    PartitionRecord rec = DecodeRecord(sector + kRecordOffset + slot * kRecordSize);
    if (rec.type == 0) continue;
    if (IsExtended(rec.type)) {
      if (hadExtended) {
        Complain("The partition table has a bad format: only one extended partition entry is allowed in a description sector\n");
        return false;
      }
      hadExtended = true;
      bool ok;
      if (isMbr) {
        if (!Record(number + slot, rec)) return false;
        ok = Partition_Walk(disk, 5, rec.start, 0);
      } else {
        // The link's start counts from the first sector of the extended
        // partition.
        ok = Partition_Walk(disk, number + 1, base, rec.start);
      }
      if (!ok) return false;
      continue;
    }
    if (isMbr) {
      if (!Record(number + slot, rec)) return false;
      continue;
    }
    if (hadData) {
      Complain("The partition table has a bad format: only one partition entry is allowed in a non-MBR description sector\n");
      return false;
    }
    hadData = true;
    // A logical partition's start counts from its own description sector.
    // A sum past 32 bits would wrap round to a sector near the disk's start,
    // inside another partition, so such a table is refused.
    const uint64_t start = uint64_t{base} + offset + rec.start;
    if (start > UINT32_MAX) {
      Complain("The partition table has a bad format: the start of a logical partition does not fit in 32 bits\n");
      return false;
    }
    rec.start = static_cast<uint32_t>(start);
    if (!Record(number, rec)) return false;
  }
  return true;
}

bool Partition_Add(const PartitionEntry& entry) {
  if (g_count == LOOP_SRV_MAX_PARTITIONS) {
    Complain("Not enough room to store the partition table. Note to developers: Increase LOOP_SRV_MAX_PARTITIONS\n");
    return false;
  }
  g_table[g_count++] = entry;
  return true;
}

bool Partition_ReadTable(DiskHandle* disk) {
  g_count = 0;
  g_sectorsVisited = 0;
  return Partition_Walk(disk, 1, 0, 0);
}

const PartitionRecord* Partition_Find(int number) {
  for (int i = 0; i < g_count; ++i) {
    if (g_table[i].number == number) return &g_table[i].rec;
  }
  return nullptr;
}

std::string Partition_Format() {
  std::string out =
      "Nr      Start       Size Id Sytem                   \n"
      "-- ---------- ---------- -- ------------------------\n";
  for (int i = 0; i < g_count; ++i) {
    const PartitionEntry& e = g_table[i];
    char line[128];
    std::snprintf(line, sizeof line, "%2d %10u %10u %2X %s\n", e.number, e.rec.start, e.rec.size,
                  e.rec.type, Partition_TypeName(e.rec.type));
    out += line;
  }
  return out;
}

bool Partition_Write(int fd, const std::string& text) { return Platform_WriteAll(fd, text.data(), text.size()); }

bool Partition_Print(int fd) { return Partition_Write(fd, Partition_Format()); }

const char* Partition_TypeName(uint8_t type) {
  for (const TypeName& row : kTypeNames) {
    if (row.id == type) return row.name;
  }
  return "Unknown";
}

int Partition_Count() { return g_count; }
const PartitionEntry* Partition_Entries() { return g_table; }

void Partition_ResetForTest() {
  g_count = 0;
  g_sectorsVisited = 0;
}
