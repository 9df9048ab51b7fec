#!/bin/sh
# The scenarios of the attach test, run by /init inside the VM (as /run.sh)
# with the disks in /data/disks. Each prints "PELNIX-VM: scenario NAME:
# PASS" or "... FAIL" after its reasons.
DEV=/dev/nbd0
SYS=/sys/block/nbd0
cd /data/disks || exit 1

say() { echo "PELNIX-VM: $*"; }
why() { echo "PELNIX-VM:   $*"; }

# attach in the background; answers once the driver serves the device.
attach() {
  local i=0
  pelnix-disk attach "$@" >/tmp/attach.out 2>/tmp/attach.err &
  ATTACH=$!
  while [ $i -lt 600 ]; do
    [ -e $SYS/pid ] && return 0
    kill -0 $ATTACH 2>/dev/null || break
    usleep 50000
    i=$((i + 1))
  done
  why "attach $* did not serve the device"
  sed 's/^/PELNIX-VM:   | /' /tmp/attach.out /tmp/attach.err
  return 1
}

# Waits for attach to end (at most 20 s); sets STATUS.
await_end() {
  local i=0
  while kill -0 $ATTACH 2>/dev/null; do
    [ $i -lt 200 ] || { why "attach did not end"; kill -9 $ATTACH; wait $ATTACH; STATUS=255; return 1; }
    usleep 100000
    i=$((i + 1))
  done
  wait $ATTACH
  STATUS=$?
  sed 's/^/PELNIX-VM:   | /' /tmp/attach.err
}

# The partitions the kernel lists for nbd0, as "nbd0p1 nbd0p2 ...". The
# scan runs at the first open after the device came up; under emulation on
# a loaded host it has taken 11 s, so the bound is a minute.
partitions() {
  local i=0
  while [ $i -lt 600 ]; do
    [ -e $SYS/nbd0p1 ] && break
    usleep 100000
    i=$((i + 1))
  done
  usleep 300000
  ls -d $SYS/nbd0p* 2>/dev/null | sed 's|.*/||' | sort | tr '\n' ' '
}

verdict() {
  if [ "$1" = 0 ]; then
    say "scenario $2: PASS"
  else
    dmesg | tail -15 | sed 's/^/PELNIX-VM:   dmesg| /'
    say "scenario $2: FAIL"
  fi
}

scenario_gpt() {
  local ok=0 got
  attach gpt.cow $DEV || return 1
  got=$(partitions)
  [ "$got" = "nbd0p1 nbd0p2 nbd0p3 " ] || { why "GPT partitions: '$got'"; ok=1; }
  [ -b ${DEV}p2 ] || { why "no ${DEV}p2 node"; ok=1; }
  if [ $ok = 0 ]; then
    /sbin/mke2fs -q -F -t ext4 ${DEV}p2 2>/tmp/mke2fs.err || { why "mke2fs failed: $(cat /tmp/mke2fs.err)"; ok=1; }
    mkdir -p /mnt/p2
    if mount -t ext4 ${DEV}p2 /mnt/p2; then
      echo "written through pelnix-disk attach" >/mnt/p2/hello.txt
      sync
      umount /mnt/p2 || { why "umount failed"; ok=1; }
    else
      why "mount failed"
      ok=1
    fi
  fi
  pelnix-disk detach $DEV || { why "detach failed"; ok=1; }
  await_end
  [ "$STATUS" = 0 ] || { why "attach ended with status $STATUS"; ok=1; }
  [ ! -e $SYS/pid ] || { why "the device was not given back"; ok=1; }
  return $ok
}

scenario_mbr() {
  local ok=0 got
  attach -r mbr.cow $DEV || return 1
  got=$(partitions)
  # 1, 2, the extended partition 3 (a stub of the chain) and logical 5.
  [ "$got" = "nbd0p1 nbd0p2 nbd0p3 nbd0p5 " ] || { why "PC partitions: '$got'"; ok=1; }
  dd if=/dev/zero of=${DEV}p1 bs=4096 count=1 2>/dev/null && { why "a write to the read-only device worked"; ok=1; }
  pelnix-disk detach $DEV || { why "detach failed"; ok=1; }
  await_end
  [ "$STATUS" = 0 ] || { why "attach ended with status $STATUS"; ok=1; }
  return $ok
}

scenario_signal() {
  local ok=0
  attach --snapshot gpt.cow $DEV || return 1
  dd if=/dev/zero of=$DEV bs=4096 count=16 2>/tmp/dd.err || { why "a write to the snapshot failed: $(cat /tmp/dd.err)"; ok=1; }
  sync
  kill -TERM $ATTACH
  await_end
  [ "$STATUS" = 0 ] || { why "attach ended with status $STATUS after SIGTERM"; ok=1; }
  [ ! -e $SYS/pid ] || { why "the device was not given back"; ok=1; }
  # The snapshot's writes are gone: the disk file still holds its GPT (read
  # from the file: the kernel may keep the device's old pages cached).
  pelnix-disk partitions gpt.cow >/tmp/parts.out 2>&1
  grep -q "^Partition table: GPT" /tmp/parts.out || { why "the snapshot's writes reached the disk"; ok=1; }
  grep -q "^  2 .*Linux filesystem *data$" /tmp/parts.out || { why "partition 2 is not listed: $(cat /tmp/parts.out)"; ok=1; }
  return $ok
}

for s in gpt mbr signal; do
  scenario_$s
  verdict $? $s
done
