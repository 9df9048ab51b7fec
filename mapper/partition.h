// The PC partition table of the open disk: the master boot record and the
// chain of extended boot records, read one sector at a time through the
// disk's read slot into a process-wide table of at most 32 entries.
#pragma once

#include <cstdint>
#include <string>

struct DiskHandle;

inline constexpr int LOOP_SRV_MAX_PARTITIONS = 32;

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

// Empties the table and walks it from the master boot record. False after a
// message on standard error.
bool Partition_ReadTable(DiskHandle* disk);

// Reads the description sector at base + offset and records its partitions:
// those of the master boot record (base 0) numbered `number` + slot, the one
// data partition of a chain sector numbered `number`, each chain walked where
// its link is met. `base` is 0 for the master boot record and the extended
// partition's first sector for every sector of its chain. False after a
// message on standard error.
bool Partition_Walk(DiskHandle* disk, int number, uint32_t base, uint32_t offset);

// Appends one entry to the table; false after a message when it is full.
bool Partition_Add(const PartitionEntry& entry);

// The record of the first entry numbered `number`, or null. Points into the
// process-wide table, valid until the next Partition_ReadTable.
const PartitionRecord* Partition_Find(int number);

// The printout of the table: the column heads and one line per entry.
std::string Partition_Format();

// Writes `text` to the descriptor with as many writes as it takes, going on
// after a short or an interrupted write. False when a write fails, with
// errno telling why (EIO for a write that took nothing without a reason).
// It allocates nothing, so a termination window may enclose it.
bool Partition_Write(int fd, const std::string& text);

// Partition_Format written with Partition_Write.
bool Partition_Print(int fd);

// The type's name, or "Unknown".
const char* Partition_TypeName(uint8_t type);

// Entries recorded by the last walk, in walk order.
int Partition_Count();
const PartitionEntry* Partition_Entries();

// Empties the table, as at the start of the process. For tests only.
void Partition_ResetForTest();
