// The output of `pelnix-disk partitions`: a disk's partition table (PC or
// GPT), for a person to read or as JSON.
#pragma once

#include <cstdint>
#include <string>

#include "export/partitions.h"

// `given` is the disk's name as given, `capacity` its size in sectors.
std::string DiskTool_PartitionsText(const std::string& given, uint64_t capacity, const PartitionTable& table);
std::string DiskTool_PartitionsJson(const std::string& given, uint64_t capacity, const PartitionTable& table);

// True when some entry of the table has a problem: a GPT entry flagged by
// its reader, or a PC entry past the disk's end or overlapping another.
bool DiskTool_PartitionsFlagged(uint64_t capacity, const PartitionTable& table);
