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

std::string DiskTool_CheckText(const std::string& given, const std::vector<std::string>& problems);
std::string DiskTool_CheckJson(const std::string& given, const std::vector<std::string>& problems);
