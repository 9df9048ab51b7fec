// pelnix-disk attach and detach: a whole disk on a kernel NBD device.
//
// attach opens the disk (under its writer lock; read-only under a reader
// lock with -r; with --snapshot read-only under a reader lock too, with the
// device's writes going into a temporary child that is gone at the end),
// makes a socketpair, hands one end to the kernel's driver and serves the
// other through a session of the export core in a thread of its own, while
// the main thread waits in the driver. There is no handshake and no
// listening socket: the driver speaks the transmission phase from the
// first byte. The kernel scans the device's partition table itself, so the
// partitions of a PC table or a GPT appear as /dev/nbdXp1... when the nbd
// module was loaded with max_part above 0.
//
// It ends when the device is given up: by `pelnix-disk detach` (the
// driver's disconnect), by SIGINT, SIGTERM or SIGHUP (the same disconnect,
// from a thread that waits for them), or when the connection ends. It then
// gives the device back and closes the disk (flushing it).
#pragma once

#include "disktool/cli.h"

// The subcommands; exit status 0 done, 1 failed.
int DiskTool_Attach(const DiskToolOptions& opts);
int DiskTool_Detach(const DiskToolOptions& opts);
