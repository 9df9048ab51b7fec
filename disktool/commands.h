// The subcommands of pelnix-disk. Each answers the exit status: 0 done,
// 1 failed or declined (the library's reasons are shown on standard error).
#pragma once

#include "disktool/cli.h"

int DiskTool_Run(const DiskToolOptions& opts);
