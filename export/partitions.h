// Partition tables read from a disk, answered as values. A table format is
// a PartitionReader; today's is the PC table (the master boot record and the
// chain of extended boot records), read one sector at a time through the
// disk's read slot. The tools print a table and take an extent from it;
// nothing here is process-wide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "export/extent.h"
#include "export/gpt.h"

struct DiskHandle;

// The sixteen-byte on-disk partition record, numbers in host order; the
// start of a logical partition is absolute.
struct PartitionRecord {
  uint8_t bootIndicator;
  uint8_t firstCHS[3];
  uint8_t type;
  uint8_t lastCHS[3];
  uint32_t start;
  uint32_t size;
};
static_assert(sizeof(PartitionRecord) == 16);

struct PartitionEntry {
  int32_t number;  // 1-4: master boot record slots; 5 up: logical
  PartitionRecord rec;
};
static_assert(sizeof(PartitionEntry) == 20);

enum class PartitionScheme { kMbr, kGpt };

// The entries in the order the walk recorded them. A GPT keeps what its
// master boot record lists in `entries` (the protective entry, and in a
// hybrid the partitions it also shows) and its own partitions in `gpt`;
// the partitions of the disk are then those of `gpt`.
struct PartitionTable {
  std::vector<PartitionEntry> entries;
  PartitionScheme scheme = PartitionScheme::kMbr;
  GptTable gpt;
  // A GPT whose master boot record lists partitions besides the protective
  // entry.
  bool hybridMbr = false;
  // Remarks of the read that did not stop it, one line each, ended by a
  // newline (a damaged primary GPT header and the backup used instead).
  std::string warnings;
};

// A table format. `read` fills `table` (emptied first) with at most
// `maxEntries` entries and answers true; false with the reason in *why (one
// or more lines, each ended by a newline) when the table is damaged, the
// disk cannot be read or the table holds more entries. The entries recorded
// before a failure stay in the table.
struct PartitionReader {
  const char* name;
  bool (*read)(DiskHandle* disk, size_t maxEntries, PartitionTable* table, std::string* why);
};

// The PC partition table.
extern const PartitionReader PARTITION_READER_MBR;

// The GUID partition table behind a protective master boot record; see
// export/gpt.h. Refuses a disk without one.
extern const PartitionReader PARTITION_READER_GPT;

// Either: the GPT when the master boot record holds a protective entry
// (type 0xEE), else the PC table.
extern const PartitionReader PARTITION_READER_ANY;

// One walk of the PC table in progress: where it records, how much room it
// has, and how many description sectors it has read.
struct PartitionMbrWalk {
  PartitionTable* table;
  size_t maxEntries;
  std::string* why;
  size_t sectorsVisited = 0;
};

// Reads the description sector at base + offset and records its partitions:
// those of the master boot record (base 0) numbered `number` + slot, the one
// data partition of a chain sector numbered `number`, each chain walked where
// its link is met. `base` is 0 for the master boot record and the extended
// partition's first sector for every sector of its chain. False after the
// reason in walk->why.
bool PartitionMbr_Walk(DiskHandle* disk, PartitionMbrWalk* walk, int number, uint32_t base, uint32_t offset);

// Appends one entry; false with the reason in *why when the table already
// holds `maxEntries`.
bool PartitionTable_Add(PartitionTable* table, size_t maxEntries, const PartitionEntry& entry, std::string* why);

// The first entry numbered `number`, or null. Points into the table.
const PartitionEntry* PartitionTable_Find(const PartitionTable& table, int number);

// The sectors of one partition, as its record places them.
Extent Extent_OfPartition(const PartitionRecord& rec);

// The sectors of the partition numbered `number` of either scheme: true
// with *extent set; false when there is none of that number, or (GPT) its
// entry has a problem.
bool PartitionTable_Extent(const PartitionTable& table, int number, Extent* extent);

// The printout of the table: the column heads and one line per entry.
std::string PartitionTable_Format(const PartitionTable& table);

// The type's name, or "Unknown".
const char* Partition_TypeName(uint8_t type);
