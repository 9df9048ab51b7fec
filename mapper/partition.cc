// pelnix-mapper's partition table: one PartitionTable value, read from the
// open disk through the PC table reader with room for 32 entries, its
// messages written to standard error as they are, without a prefix.
#include "mapper/partition.h"

#include <cstdio>
#include <string>

#include "export/partitions.h"
#include "platform/fileio.h"

namespace {

// The tool reads the one table of its one disk, once; the export takes its
// extent from it by value.
PartitionTable g_table;

bool Complain(bool ok, const std::string& why) {
  if (!ok) {
    std::fputs(why.c_str(), stderr);
    std::fflush(stderr);
  }
  return ok;
}

}  // namespace

bool Partition_ReadTable(DiskHandle* disk) {
  std::string why;
  return Complain(PARTITION_READER_MBR.read(disk, LOOP_SRV_MAX_PARTITIONS, &g_table, &why), why);
}

const PartitionRecord* Partition_Find(int number) {
  const PartitionEntry* e = PartitionTable_Find(g_table, number);
  return e != nullptr ? &e->rec : nullptr;
}

const PartitionTable& Partition_Table() { return g_table; }

std::string Partition_Format() { return PartitionTable_Format(g_table); }

bool Partition_Write(int fd, const std::string& text) { return Platform_WriteAll(fd, text.data(), text.size()); }

bool Partition_Print(int fd) { return Partition_Write(fd, Partition_Format()); }

int Partition_Count() { return static_cast<int>(g_table.entries.size()); }
const PartitionEntry* Partition_Entries() { return g_table.entries.data(); }

void Partition_ResetForTest() { g_table.entries.clear(); }
