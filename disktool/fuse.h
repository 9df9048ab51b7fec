// pelnix-disk fuse: the whole disk and each of its partitions as files of
// a FUSE mount, for a user without root (fusermount3 mounts it).
#pragma once

#include "disktool/cli.h"

// Mounts opts.args[0] on opts.args[1] and serves it until the mount goes
// (fusermount3 -u), SIGINT, SIGTERM or SIGHUP, or the disk's file is
// removed. 0 when it ended cleanly, 1 when the disk could not be had or
// mounted, or its writes could not be made stable at the end.
int DiskTool_Fuse(const DiskToolOptions& opts);
