#!/bin/sh
# One round of the power-cut test, run by /init inside the VM (as /run.sh)
# with the disk files in /data/disks, on an ext4 file system of the VM's
# virtio disk. The target's server exports the child disk onto /dev/nbd0,
# which holds an ext4 file system; the file load then writes and fsyncs
# files there, one console line per completed fsync, until the host kills
# qemu. The round never ends by itself: after the load (or a failure) it
# waits for the kill, so that whatever it did is checked as a power cut
# leaves it.
#
# POWERCUT_TARGET (kernel command line):
#   flush     pelnix-mapper with the default settings
#   noflush   pelnix-mapper with export.flush = no
#   aligned   pelnix-mapper with the default settings, on disk files marked
#             for placement on 4 KiB boundaries
#   qemu-nbd  qemu-nbd on the qcow2 child (backing file: the qcow2 base)
#   reboot    the boot after a power cut of flush, on the same start-up:
#             the export must come up over the lock files the cut left,
#             although the process id they name is alive again (ids repeat
#             between boots: another process is given it first here)
# POWERCUT_SEED seeds the files' bytes, POWERCUT_MAX caps their number.
DEV=/dev/nbd0
cd /data/disks || exit 1
say() { echo "PELNIX-VM: $*"; }

# Stays until the host cuts the power.
await_power_cut() {
  say "POWERCUT $*"
  while :; do sleep 60; done
}

if [ "$POWERCUT_TARGET" = reboot ]; then
  old=$(awk '{ print $1; exit }' child.cow.WRITELOCK 2>/dev/null)
  [ -n "$old" ] || await_power_cut "FAILED: the power cut left no child.cow.WRITELOCK"
  # The next process created gets the old server's id, unless a process of
  # this boot has it already: either way it is alive.
  echo $((old - 1)) >/proc/sys/kernel/ns_last_pid 2>/dev/null
  sleep 100000 &
  kill -0 "$old" 2>/dev/null || await_power_cut "FAILED: process $old could not be made (the sleeper is $!)"
  say "REBOOT the lock names process $old, alive again"
fi

case $POWERCUT_TARGET in
  flush | noflush | reboot | aligned)
    if [ "$POWERCUT_TARGET" = noflush ]; then
      mkdir -p /etc/pelnix
      echo "export.flush = no" >/etc/pelnix/config
    fi
    /bin/pelnix-mapper child.cow 1 $DEV >/tmp/mapper.out 2>/tmp/mapper.err &
    ;;
  qemu-nbd)
    qemu-nbd --fork --pid-file=/tmp/qemu-nbd.pid -c $DEV -f qcow2 child.qcow2 2>/tmp/mapper.err
    ;;
  *) await_power_cut "FAILED: unknown target '$POWERCUT_TARGET'" ;;
esac
# Served once the driver has a server and the size (a newer kernel shows
# the pid before the capacity).
served() { [ -e /sys/block/nbd0/pid ] && [ "$(cat /sys/block/nbd0/size)" != 0 ]; }
i=0
while ! served && [ $i -lt 600 ]; do usleep 50000; i=$((i + 1)); done
if ! served; then
  sed 's/^/PELNIX-VM:   | /' /tmp/mapper.err
  await_power_cut "FAILED: $DEV never came up"
fi
if ! mount -t ext4 $DEV /mnt; then
  sed 's/^/PELNIX-VM:   | /' /tmp/mapper.err
  dmesg | tail -n 20 | sed 's/^/PELNIX-VM:   dmesg| /'
  await_power_cut "FAILED: the file system on $DEV does not mount"
fi
[ "$POWERCUT_TARGET" = reboot ] && await_power_cut "REBOOT UP"
say "WORKLOAD BEGIN"
/bin/powercut_io files /mnt/w "$POWERCUT_SEED" "$POWERCUT_MAX" 2>/tmp/load.err
status=$?
sed 's/^/PELNIX-VM:   | /' /tmp/load.err
await_power_cut "WORKLOAD ENDED with status $status"
