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

#include <cstdint>
#include <string>

#include "disktool/cli.h"

// The subcommands; exit status 0 done, 1 failed.
int DiskTool_Attach(const DiskToolOptions& opts);
int DiskTool_Detach(const DiskToolOptions& opts);

// One try of attach over NBD at having the kernel read the partition table
// of the device it serves (/dev/nbdN, of `sectors` 512-byte sectors), which
// the waiting thread makes every twentieth of a second until the kernel
// takes one. The driver shows its serving process a moment before it gives
// the device its size, and a re-read in that moment scans an empty device
// and succeeds, while the kernel's own scan waits for a later open that may
// never come: so nothing is asked (kNotYet) until /sys/block/nbdN shows
// both the process and the disk's size. kRefused: the device did not open
// or the kernel refused the re-read (it does while the device starts).
enum class AttachReread { kNotYet, kRefused, kTaken };
AttachReread Attach_RereadPartitions(const std::string& device, uint64_t sectors);
