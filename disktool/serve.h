// pelnix-disk serve: an NBD server (fixed newstyle) for one disk, its
// whole disk and its partitions as exports.
#pragma once

#include "disktool/cli.h"

// Serves opts.args[0] until the last client left (or a termination signal
// came, or for good with --persistent). 0 when it ended cleanly, 1 when the
// disk, the listening socket or the TLS credentials could not be had.
int DiskTool_Serve(const DiskToolOptions& opts);
