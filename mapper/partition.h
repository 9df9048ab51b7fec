// The partition table of pelnix-mapper's open disk: the PC table read once
// through export/partitions into the tool's table of at most 32 entries,
// its printout, and the partition the export serves.
#pragma once

#include <cstdint>
#include <string>

#include "export/partitions.h"

struct DiskHandle;

inline constexpr int LOOP_SRV_MAX_PARTITIONS = 32;

// Empties the table and walks it from the master boot record. False after a
// message on standard error.
bool Partition_ReadTable(DiskHandle* disk);

// The record of the first entry numbered `number`, or null. Points into the
// tool's table, valid until the next Partition_ReadTable.
const PartitionRecord* Partition_Find(int number);

// The tool's table, as read.
const PartitionTable& Partition_Table();

// The printout of the table: the column heads and one line per entry.
std::string Partition_Format();

// Writes `text` to the descriptor with as many writes as it takes, going on
// after a short or an interrupted write. False when a write fails, with
// errno telling why (EIO for a write that took nothing without a reason).
// It allocates nothing, so a termination window may enclose it.
bool Partition_Write(int fd, const std::string& text);

// Partition_Format written with Partition_Write.
bool Partition_Print(int fd);

// Entries recorded by the last walk, in walk order.
int Partition_Count();
const PartitionEntry* Partition_Entries();

// Empties the table, as at the start of the process. For tests only.
void Partition_ResetForTest();
