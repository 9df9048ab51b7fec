// The outputs of info, map and check: for a person to read, or as JSON.
#pragma once

#include <string>
#include <vector>

#include "disklib/cowdisk_ops.h"

// `chain` starts with the disk itself; `given` is the name as given.
std::string DiskTool_InfoText(const std::string& given, const std::vector<COWDiskFileInfo>& chain);
std::string DiskTool_InfoJson(const std::string& given, const std::vector<COWDiskFileInfo>& chain);

// `files` holds the chain's file names by depth.
std::string DiskTool_MapText(const std::vector<COWDiskRun>& runs, const std::vector<std::string>& files);
std::string DiskTool_MapJson(const std::vector<COWDiskRun>& runs, const std::vector<std::string>& files);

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
std::string DiskTool_CheckText(const std::string& given, const std::vector<std::string>& problems,
                               const std::vector<DiskToolHolder>& holders = {});
std::string DiskTool_CheckJson(const std::string& given, const std::vector<std::string>& problems,
                               const std::vector<DiskToolHolder>& holders = {});
