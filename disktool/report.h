// The outputs of info, map and check: for a person to read, or as JSON.
#pragma once

#include <string>
#include <vector>

#include "disklib/cowdisk_ops.h"

// `chain` starts with the disk itself; `given` is the name as given.
std::string DiskTool_InfoText(const std::string& given, const std::vector<COWDiskFileInfo>& chain);
std::string DiskTool_InfoJson(const std::string& given, const std::vector<COWDiskFileInfo>& chain);

// A byte range of a disk as qemu-img map lists it: stored at byte `offset`
// of the file of the chain at `depth` (data), or stored nowhere in the
// chain (it reads as zeros; `depth` is then that of the chain's last file).
struct DiskToolMapEntry {
  uint64_t start;
  uint64_t length;
  uint32_t depth;
  bool data;
  uint64_t offset;  // data only
};

// The entries cover the disk in order; `files` holds the chain's file
// names by depth. The text lists the ranges that hold data, in qemu-img
// map's columns; the JSON every range, with qemu-img map's keys (and the
// file).
std::string DiskTool_MapText(const std::vector<DiskToolMapEntry>& entries, const std::vector<std::string>& files);
std::string DiskTool_MapJson(const std::vector<DiskToolMapEntry>& entries, const std::vector<std::string>& files);

// A process that holds the checked file, as its lock files name it.
struct DiskToolHolder {
  int pid;
  std::string host;  // empty: this host
  bool writer;
};

// The check's outcome: the problems found, and who holds the file. A file
// held for writing may change while it is read, so it is not called sound
// then; one held for reading only is said to be in use. The holders do not
// make a problem of the file: lock files a power cut left behind name
// processes that may look alive, and the file may well be sound.
// Space at the file's end that no table points at (bytes 0: none), and
// whether check -r cut it off.
struct DiskToolLeak {
  uint64_t from = 0;
  uint64_t bytes = 0;
  bool repaired = false;
};
std::string DiskTool_CheckText(const std::string& given, const std::vector<std::string>& problems,
                               const std::vector<DiskToolHolder>& holders = {}, const DiskToolLeak& leak = {});
std::string DiskTool_CheckJson(const std::string& given, const std::vector<std::string>& problems,
                               const std::vector<DiskToolHolder>& holders = {}, const DiskToolLeak& leak = {});
