#!/bin/sh
# The scenarios of the real-kernel test, run by /init inside the VM (as
# /run.sh) with the disk files in /data/disks. Each prints one verdict line,
# "PELNIX-VM: scenario NAME: PASS" or "... FAIL", after the reasons of a
# failure; a failed scenario is cleaned up so that the next one starts with
# a free device.
DEV=/dev/nbd0
SYS=/sys/block/nbd0
MAPPER_BIN=/bin/pelnix-mapper
# How long, in tenths of a second, a wait for an event may take before it
# counts as a hang: two minutes. Every wait ends at its event; a VM under
# TCG on a loaded host is slow, and only a real hang should fail.
WAIT_TENTHS=1200
cd /data/disks || exit 1
. /big_writes.sh

say() { echo "PELNIX-VM: $*"; }
why() { echo "PELNIX-VM:   $*"; }

# Runs a step; on failure says which and answers non-zero.
step() {
  local what=$1 rc
  shift
  "$@"
  rc=$?
  [ $rc -eq 0 ] || why "failed: $what (status $rc)"
  return $rc
}

# The mapper in the background, its output in /tmp/NAME.out and .err.
# Answers once the kernel serves the device, or non-zero when the mapper
# ended first or the device never came up.
map() {
  local i=0
  MAPPER_NAME=$1
  shift
  "$MAPPER_BIN" "$@" >"/tmp/$MAPPER_NAME.out" 2>"/tmp/$MAPPER_NAME.err" &
  MAPPER=$!
  while [ $i -lt $((WAIT_TENTHS * 2)) ]; do
    [ -e $SYS/pid ] && return 0
    if ! kill -0 $MAPPER 2>/dev/null; then
      wait $MAPPER
      why "pelnix-mapper $* ended with status $? before the device was served"
      show_output
      MAPPER=""
      return 1
    fi
    usleep 50000
    i=$((i + 1))
  done
  why "the device never came up for pelnix-mapper $*"
  show_output
  return 1
}

show_output() {
  sed 's/^/PELNIX-VM:   stdout| /' "/tmp/$MAPPER_NAME.out"
  sed 's/^/PELNIX-VM:   stderr| /' "/tmp/$MAPPER_NAME.err"
}

# Sends a signal to the mapper and waits for it; sets STATUS.
stop_map() {
  kill -"$1" $MAPPER
  wait $MAPPER
  STATUS=$?
  MAPPER=""
}

# Waits until the mapper ends by itself; sets STATUS, or answers non-zero
# while it still runs after WAIT_TENTHS.
await_end() {
  local i=0
  while kill -0 $MAPPER 2>/dev/null; do
    [ $i -lt $WAIT_TENTHS ] || return 1
    usleep 100000
    i=$((i + 1))
  done
  wait $MAPPER
  STATUS=$?
  MAPPER=""
}

# The driver removes the pid attribute once the device is released.
released() {
  local i=0
  while [ -e $SYS/pid ]; do
    [ $i -lt $WAIT_TENTHS ] || return 1
    usleep 100000
    i=$((i + 1))
  done
}

# Runs a command with its output kept back unless it fails.
quietly() {
  local rc
  "$@" >/tmp/quietly.out 2>&1
  rc=$?
  [ $rc -eq 0 ] || sed 's/^/PELNIX-VM:   | /' /tmp/quietly.out
  return $rc
}

status_is() {
  [ "$STATUS" = "$1" ] && return 0
  why "pelnix-mapper ended with status $STATUS, not $1"
  show_output
  return 1
}

no_warnings() {
  [ -s "/tmp/$MAPPER_NAME.err" ] || return 0
  why "pelnix-mapper wrote to standard error:"
  show_output
  return 1
}

mapped_line() {
  grep -q "^Client: The partition is now mapped on the $DEV Network Block Device\.\$" "/tmp/$MAPPER_NAME.out"
}

# Cleans up after a scenario whatever state it left.
cleanup() {
  umount /mnt 2>/dev/null
  # A server that pelnix-disk serve --fork left running.
  [ -s /tmp/serve.pid ] && kill "$(cat /tmp/serve.pid)" 2>/dev/null && /sbin/nbd-client -d $DEV >/dev/null 2>&1
  rm -f "$HOME/.pelnix/config"  # a setting a scenario made for its own export
  if [ -n "$MAPPER" ]; then
    kill -INT $MAPPER 2>/dev/null
    kill -USR1 $MAPPER 2>/dev/null
    wait $MAPPER 2>/dev/null
    MAPPER=""
  fi
  if ! released; then
    /bin/nbd_disconnect $DEV
    released || why "$DEV stays in use"
  fi
}

# holds_lock FILE SUFFIX: the running mapper's lock-id line (local form) is
# the content of FILE.SUFFIX.
holds_lock() {
  local want got
  want=$(printf '%10d' "$MAPPER")
  got=$(cat "$1$2" 2>/dev/null)
  [ "$got" = "$want" ] && return 0
  why "$1$2 holds '$got', not the mapper's '$want'"
  return 1
}

# No lock file or temporary is left beside the disk files.
no_locks() {
  local left
  left=$(ls -a | grep -e '\.cow\.')
  [ -z "$left" ] && return 0
  why "left beside the disks:" $left
  return 1
}

# The generation word of a COW file (bytes 1060 to 1063), as hex bytes.
generation() { od -An -tx1 -j 1060 -N 4 "$1" | tr -d ' '; }

run() {
  MAPPER=""
  cd /data/disks || exit 1
  if "scenario_$1"; then say "scenario $1: PASS"; else say "scenario $1: FAIL"; fi
  cleanup
}

# ---- Scenarios ----

# The table of the root disk, read by the static binary inside the VM.
scenario_print() {
  "$MAPPER_BIN" -p root.cow >/tmp/print.out 2>/tmp/print.err
  STATUS=$?
  MAPPER_NAME=print
  status_is 0 || return 1
  for row in "1 2048 16384 83" "5 20480 110560 83"; do
    set -- $row
    line=$(printf '%2d %10d %10d %2X ' "$1" "$2" "$3" "0x$4")
    grep -q "^$line" /tmp/print.out || { why "no row '$line'"; show_output; return 1; }
  done
}

# 1: the logical partition of the root disk gets a file system and files,
# which read back after the caches are dropped.
scenario_1() {
  map s1 root.cow 5 $DEV || return 1
  holds_lock root.cow .WRITELOCK || return 1
  step "mke2fs" quietly /sbin/mke2fs -q -t ext2 -F $DEV || { show_output; return 1; }
  step "mount" mount -t ext2 $DEV /mnt || return 1
  head -c 1048576 /dev/urandom >/tmp/a
  echo hello >/tmp/c
  step "write files" cp /tmp/a /mnt/a && step "write" cp /bin/busybox /mnt/bb &&
    step "mkdir" mkdir /mnt/d && step "write" cp /tmp/c /mnt/d/c || return 1
  # fsync reports write errors that a plain sync hides.
  step "fsync" sync /mnt/a /mnt/bb /mnt/d/c || return 1
  echo 3 >/proc/sys/vm/drop_caches
  step "read back a" cmp /tmp/a /mnt/a && step "read back bb" cmp /bin/busybox /mnt/bb &&
    step "read back c" cmp /tmp/c /mnt/d/c || return 1
  step "umount" umount /mnt || return 1
  stop_map INT
  status_is 0 && no_warnings && step "mapped line" mapped_line && step "device released" released && no_locks
}

# The child was made from the root's first generation; scenario 1 gave the
# root a new one. Copy it into the child's parentGeneration (bytes 1056 to
# 1059) so that the child names the root as it is now.
adopt_root_generation() {
  dd if=root.cow bs=1 skip=1060 count=4 2>/dev/null | dd of=child.cow bs=1 seek=1056 count=4 conv=notrunc 2>/dev/null
}

# 2: changes through a child stay in the child; a read-only export of the
# child refuses writes at the kernel and leaves the file as it was.
scenario_2() {
  step "adopt the root's generation" adopt_root_generation || return 1
  map s2 child.cow 5 $DEV || return 1
  holds_lock child.cow .WRITELOCK && holds_lock root.cow .READLOCK || return 1
  step "mount child" mount -t ext2 $DEV /mnt || return 1
  step "child shows the root's files" cmp /tmp/a /mnt/a || return 1
  head -c 524288 /dev/urandom >/tmp/a2
  printf 'hello\nchanged\n' >/tmp/c2
  step "overwrite a" cp /tmp/a2 /mnt/a && step "append to c" sh -c 'echo changed >>/mnt/d/c' &&
    step "remove bb" rm /mnt/bb && step "new file" sh -c 'echo new >/mnt/e' || return 1
  step "fsync" sync /mnt/a /mnt/d/c /mnt/e || return 1
  step "umount child" umount /mnt || return 1
  step "e2fsck -fn" quietly /sbin/e2fsck -fn $DEV || return 1
  stop_map INT
  status_is 0 && no_warnings && no_locks || return 1
  step "released" released || return 1

  map s2p -r root.cow 5 $DEV || return 1
  step "mount parent" mount -t ext2 -o ro $DEV /mnt || return 1
  step "parent a unchanged" cmp /tmp/a /mnt/a && step "parent bb unchanged" cmp /bin/busybox /mnt/bb &&
    step "parent c unchanged" cmp /tmp/c /mnt/d/c && step "parent has no e" test ! -e /mnt/e || return 1
  step "umount parent" umount /mnt || return 1
  stop_map INT
  status_is 0 && no_warnings || return 1
  step "released" released || return 1

  before=$(md5sum child.cow)
  map s2r -r child.cow 5 $DEV || return 1
  step "the kernel sees the device read-only" test "$(cat $SYS/ro)" = 1 || return 1
  if mount -t ext2 -o rw $DEV /mnt 2>/dev/null; then
    # A mount that falls back to read-only is fine; a writable one is not.
    if grep " /mnt " /proc/mounts | grep -q " rw,"; then
      why "a read-write mount of the read-only export succeeded"
      return 1
    fi
  else
    step "read-only mount" mount -t ext2 -o ro $DEV /mnt || return 1
  fi
  if (echo x >/mnt/x) 2>/dev/null; then
    why "a write into the read-only mount succeeded"
    return 1
  fi
  step "child a" cmp /tmp/a2 /mnt/a && step "child c" cmp /tmp/c2 /mnt/d/c || return 1
  step "umount" umount /mnt || return 1
  if dd if=/dev/zero of=$DEV bs=4096 count=1 conv=fsync 2>/dev/null; then
    why "a write to the read-only device succeeded"
    return 1
  fi
  stop_map INT
  status_is 0 || return 1
  step "released" released || return 1
  after=$(md5sum child.cow)
  [ "$before" = "$after" ] || { why "child.cow changed under the read-only export"; return 1; }
}

# A read-only export on its own (scenario 2 needs a file system first): the
# kernel refuses a write at once, so that no write request reaches the
# server, and the file stays as it was.
scenario_readonly() {
  before=$(md5sum root.cow)
  map ro -r root.cow 1 $DEV || return 1
  holds_lock root.cow .READLOCK || return 1
  step "the kernel sees the device read-only" test "$(cat $SYS/ro)" = 1 || return 1
  step "read the device" dd if=$DEV of=/dev/null bs=4096 count=64 2>/dev/null || return 1
  if dd if=/dev/zero of=$DEV bs=4096 count=1 conv=fsync 2>/dev/null; then
    why "a write to the read-only device succeeded"
    return 1
  fi
  stop_map INT
  status_is 0 && no_warnings && no_locks || return 1
  step "released" released || return 1
  [ "$(md5sum root.cow)" = "$before" ] || { why "root.cow changed"; return 1; }
}

# 3: a disconnect from outside ends the export by itself, the parent with
# status 1 as after every connection; the disk got no write and keeps its
# generation (and every other byte).
scenario_3() {
  before=$(md5sum root.cow)
  gen=$(generation root.cow)
  map s3 root.cow 1 $DEV || return 1
  holds_lock root.cow .WRITELOCK || return 1
  # Scenario 2's read-only export must not leave the device read-only.
  step "the device is writable again" test "$(cat $SYS/ro)" = 0 || return 1
  step "read the device" dd if=$DEV of=/dev/null bs=4096 count=256 2>/dev/null || return 1
  step "disconnect" /bin/nbd_disconnect $DEV || return 1
  await_end || { why "the mapper still runs after the disconnect"; return 1; }
  status_is 1 || return 1
  if grep -q Panic "/tmp/s3.err"; then show_output; return 1; fi
  step "released" released && no_locks || return 1
  [ "$(generation root.cow)" = "$gen" ] || { why "the generation changed"; return 1; }
  [ "$(md5sum root.cow)" = "$before" ] || { why "root.cow changed"; return 1; }
}

# 4: a quiet export prints only the mapped line, ignores SIGINT and ends on
# SIGUSR1 with status 0.
scenario_4() {
  map s4 -q root.cow 1 $DEV || return 1
  kill -INT $MAPPER
  usleep 500000
  kill -0 $MAPPER 2>/dev/null || { why "SIGINT ended a quiet export"; return 1; }
  step "still served" dd if=$DEV of=/dev/null bs=4096 count=16 2>/dev/null || return 1
  stop_map USR1
  status_is 0 && no_warnings && no_locks || return 1
  expected=$(printf '\nClient: The partition is now mapped on the %s Network Block Device.\n' $DEV | od -An -c)
  got=$(od -An -c /tmp/s4.out)
  [ "$expected" = "$got" ] || { why "the output is not just the mapped line:"; show_output; return 1; }
  step "released" released
}

# Flush requests the block layer has completed on a device (the 16th field
# of its stat file).
flushes() {
  set -- $(cat "/sys/block/$1/stat")
  shift 15
  echo "$1"
}

# A file system on the export, a file written, then sync: with export.flush
# (the default) the block layer sees a write-back cache with FUA and sends
# the export flushes, which the server answers without a warning; with
# export.flush = no the device is write-through and gets none. The export
# runs on a scratch copy of the root disk, whose own partitions the host
# checks afterwards.
scenario_flush() {
  local mode cache before
  step "scratch disk" cp root.cow flush.cow || return 1
  for mode in on off; do
    if [ $mode = off ]; then
      mkdir -p "$HOME/.pelnix" && echo "export.flush = no" >"$HOME/.pelnix/config" || return 1
    fi
    map "flush-$mode" flush.cow 1 $DEV || return 1
    cache=$(cat $SYS/queue/write_cache)
    if [ $mode = on ]; then
      [ "$cache" = "write back" ] || { why "write_cache says '$cache', not 'write back'"; return 1; }
      if [ -e $SYS/queue/fua ]; then
        step "the device takes FUA" test "$(cat $SYS/queue/fua)" = 1 || return 1
      fi
      step "mke2fs" quietly /sbin/mke2fs -q -t ext4 -F $DEV || { show_output; return 1; }
    else
      [ "$cache" = "write through" ] || { why "write_cache says '$cache', not 'write through'"; return 1; }
    fi
    step "mount" mount -t ext4 $DEV /mnt || return 1
    head -c 65536 /dev/urandom >"/mnt/$mode"
    before=$(flushes nbd0)
    step "sync" sync || return 1
    if [ $mode = on ]; then
      [ "$(flushes nbd0)" -gt "$before" ] || { why "sync sent no flush to the export"; return 1; }
    else
      [ "$(flushes nbd0)" = "$before" ] || { why "a write-through export got flushes"; return 1; }
    fi
    step "fsync" sync "/mnt/$mode" || return 1
    step "umount" umount /mnt || return 1
    stop_map INT
    status_is 0 && no_warnings && step "device released" released || return 1
  done
  rm -f "$HOME/.pelnix/config" flush.cow
  no_locks
}

# serve_up ARGS...: pelnix-disk serve ARGS --fork on the VM's loopback
# (TCP 127.0.0.1:10809), attached by nbd-client to $DEV; answers once the
# kernel's partition scan shows ${DEV}p1 and ${DEV}p5.
serve_up() {
  local i=0
  rm -f /tmp/serve.pid
  step "serve $*" /bin/pelnix-disk serve --fork --pid-file /tmp/serve.pid "$@" 2>/tmp/serve.err ||
    { sed 's/^/PELNIX-VM:   stderr| /' /tmp/serve.err; return 1; }
  step "nbd-client" quietly /sbin/nbd-client -N "" 127.0.0.1 10809 $DEV || return 1
  while [ ! -b ${DEV}p1 ] || [ ! -b ${DEV}p5 ]; do
    [ $i -lt $WAIT_TENTHS ] || { why "the partition scan showed no ${DEV}p1 and ${DEV}p5"; return 1; }
    # An open of the device lets the kernel scan its table.
    dd if=$DEV of=/dev/null bs=512 count=1 2>/dev/null
    usleep 100000
    i=$((i + 1))
  done
}

# serve_down: nbd-client lets go of $DEV, and the server, whose only client
# that was, ends by itself with its lock given back.
serve_down() {
  local i=0 pid
  pid=$(cat /tmp/serve.pid)
  step "nbd-client -d" quietly /sbin/nbd-client -d $DEV || return 1
  while kill -0 "$pid" 2>/dev/null; do
    [ $i -lt $WAIT_TENTHS ] || { why "the server did not end after its client"; return 1; }
    usleep 100000
    i=$((i + 1))
  done
  step "device released" released || return 1
  [ ! -s /tmp/serve.err ] || { why "the server wrote to standard error:"; sed 's/^/PELNIX-VM:   | /' /tmp/serve.err; return 1; }
}

# serve: the whole disk served by pelnix-disk serve and attached by the
# kernel's NBD client (nbd-client, netlink): the kernel's partition scan
# shows the partitions, a file system made on ${DEV}p1 is written, and
# after a new, read-only attach it mounts and reads back. The server holds
# the writer lock, then a reader lock, and ends after its client each time.
scenario_serve() {
  step "scratch disk" cp root.cow serve.cow || return 1
  serve_up serve.cow || return 1
  step "the writer lock is held" test -e serve.cow.WRITELOCK || return 1
  step "mke2fs" quietly /sbin/mke2fs -q -t ext2 -F ${DEV}p1 || return 1
  step "mount" mount -t ext2 ${DEV}p1 /mnt || return 1
  head -c 1048576 /dev/urandom >/tmp/served
  step "write" cp /tmp/served /mnt/served && step "fsync" sync /mnt/served || return 1
  step "umount" umount /mnt || return 1
  serve_down || return 1
  serve_up -r serve.cow || return 1
  step "a reader lock is held" test -e serve.cow.READLOCK || return 1
  step "mount read-only" mount -t ext2 -o ro ${DEV}p1 /mnt || return 1
  step "read back" cmp /tmp/served /mnt/served || return 1
  step "umount" umount /mnt || return 1
  serve_down || return 1
  rm -f serve.cow
  no_locks
}

# README's walk-through of pelnix-disk (tests/scripts/walkthrough_test.sh
# runs its other steps on the host and finds each of its sudo steps here):
# a child of the sample disk, exported and given a file system and a file,
# then mapped, committed and deleted; the file is in the sample disk after.
scenario_walkthrough() {
  cd /data/walk || return 1
  cp sample.cow disk.cow
  step "child" pelnix-disk child disk.cow work.cow || return 1
  # modprobe nbd: /init loaded the driver.
  map walkthrough work.cow 1 $DEV || return 1
  step "mkfs" quietly mkfs.ext4 -q $DEV || { show_output; return 1; }
  step "mount" mount $DEV /mnt || return 1
  step "write a file" sh -c 'echo hello | tee /mnt/hello.txt' >/dev/null || return 1
  step "umount" umount /mnt || return 1
  stop_map INT
  status_is 0 && no_warnings && step "released" released || return 1
  pelnix-disk map work.cow >/tmp/walkthrough.map || { why "pelnix-disk map failed"; return 1; }
  grep -q ' work.cow$' /tmp/walkthrough.map || { why "nothing stored in work.cow"; cat /tmp/walkthrough.map; return 1; }
  step "commit" pelnix-disk commit work.cow && step "delete" pelnix-disk delete work.cow || return 1
  [ ! -e work.cow ] || { why "work.cow is still there"; return 1; }
  map walkthrough2 -r disk.cow 1 $DEV || return 1
  step "mount disk.cow" mount -o ro $DEV /mnt || return 1
  step "the file is in disk.cow" grep -qx hello /mnt/hello.txt || return 1
  step "umount" umount /mnt || return 1
  stop_map INT
  status_is 0 && step "released" released && no_locks
}

# big: partition 1 of a 1 TiB disk, which starts past byte 2^32 and ends
# at the disk's last sector (big.part: its first sector, sectors and
# bytes): the device has the partition's size; writes across 2^31 and 2^32
# bytes and at its last sector (big_writes.sh) read back through a new,
# read-only export. The host reads them again from the disk converted to
# raw.
scenario_big() {
  local first sectors bytes got err
  read -r first sectors bytes <big.part
  map big big.cow 1 $DEV || return 1
  got=$(blockdev --getsize64 $DEV)
  [ "$got" = "$bytes" ] || { why "$DEV has $got bytes, not the partition's $bytes"; return 1; }
  got=$(blockdev --getsz $DEV)
  [ "$got" = "$sectors" ] || { why "$DEV has $got sectors, not the partition's $sectors"; return 1; }
  err=$(big_write $DEV "$sectors" big.pat) || { why "$err"; return 1; }
  stop_map INT
  status_is 0 && no_warnings && step "released" released || return 1
  map bigr -r big.cow 1 $DEV || return 1
  echo 3 >/proc/sys/vm/drop_caches
  err=$(big_compare $DEV "$sectors" big.pat) || { why "$err (new export)"; return 1; }
  stop_map INT
  status_is 0 && no_warnings && step "released" released && no_locks
}

# The host may pick scenarios with SCENARIOS=a,b on the kernel command line.
for s in $(echo "${SCENARIOS:-print,1,2,readonly,3,4,flush,serve,walkthrough,big}" | tr , " "); do run "$s"; done
