// pelnix-disk's report of a disk lock it could not take: one line that
// names the holder and says what to do, in place of the disk library's
// hints (which speak of VMs and offer buttons a command line has not got).
#pragma once

// Installs the report for the rest of the process. `offersForceShare`: the
// subcommand takes -U, so a read-only use is told it can read the disk
// without a lock.
void DiskTool_InstallLockReport(bool offersForceShare);
