#!/bin/sh
# The scenarios of the attach test, run by /init inside the VM (as /run.sh)
# with the disks in /data/disks. Each prints "PELNIX-VM: scenario NAME:
# PASS" or "... FAIL" after its reasons.
#
# ATTACH_TRANSPORTS (from the kernel command line, comma-separated) lists
# the ways the disks are attached, each running every scenario: "nbd"
# (/dev/nbd0, the disks gpt.cow, mbr.cow and big.cow) and "ublk" (attach
# --ublk, /dev/ublkb0, the disks ublk-gpt.cow, ublk-mbr.cow and
# ublk-big.cow). Scenarios over ublk are named ublk-NAME.
cd /data/disks || exit 1
. /big_writes.sh

say() { echo "PELNIX-VM: $*"; }
why() { echo "PELNIX-VM:   $*"; }

# use_transport nbd|ublk: sets DEV, SYS, the disks' prefix and the name
# prefix of the scenarios.
use_transport() {
  TRANSPORT=$1
  if [ "$1" = ublk ]; then
    DEV=/dev/ublkb0 SYS=/sys/block/ublkb0 DISK=ublk- NAME=ublk-
  else
    DEV=/dev/nbd0 SYS=/sys/block/nbd0 DISK= NAME=
  fi
  PART=$(basename $DEV)p
}

# Whether the driver serves the device: NBD names the serving process, a
# ublk device exists only while it is served.
served() {
  if [ "$TRANSPORT" = ublk ]; then [ -e $SYS ]; else [ -e $SYS/pid ]; fi
}

# attach OPTIONS DISK in the background; answers once the driver serves the
# device.
attach() {
  local i=0
  if [ "$TRANSPORT" = ublk ]; then
    pelnix-disk attach --ublk "$@" >/tmp/attach.out 2>/tmp/attach.err &
  else
    pelnix-disk attach "$@" $DEV >/tmp/attach.out 2>/tmp/attach.err &
  fi
  ATTACH=$!
  while [ $i -lt 600 ]; do
    served && grep -q "is attached to $DEV" /tmp/attach.err 2>/dev/null && return 0
    kill -0 $ATTACH 2>/dev/null || break
    usleep 50000
    i=$((i + 1))
  done
  why "attach $* did not serve the device"
  sed 's/^/PELNIX-VM:   | /' /tmp/attach.out /tmp/attach.err
  return 1
}

# The device was given back: NBD has no server any more; the ublk device
# is gone, its server's node too.
given_back() {
  if [ "$TRANSPORT" = ublk ]; then
    [ ! -e $SYS ] && [ ! -e /sys/class/ublk-char/ublkc0 ]
  else
    [ ! -e $SYS/pid ]
  fi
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

# The partitions the kernel lists for the device, as "1 2 ...". The scan
# runs at the first open after the device came up; under emulation on a
# loaded host it has taken 11 s, so the bound is a minute.
partitions() {
  local i=0
  while [ $i -lt 600 ]; do
    [ -e $SYS/${PART}1 ] && break
    usleep 100000
    i=$((i + 1))
  done
  usleep 300000
  ls -d $SYS/${PART}* 2>/dev/null | sed "s|.*/$PART||" | sort | tr '\n' ' '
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
  attach ${DISK}gpt.cow || return 1
  got=$(partitions)
  [ "$got" = "1 2 3 " ] || { why "GPT partitions: '$got'"; ok=1; }
  [ -b ${DEV}p2 ] || { why "no ${DEV}p2 node"; ok=1; }
  if [ $ok = 0 ]; then
    /sbin/mke2fs -q -F -t ext4 ${DEV}p2 2>/tmp/mke2fs.err || { why "mke2fs failed: $(cat /tmp/mke2fs.err)"; ok=1; }
    mkdir -p /mnt/p2
    if mount -t ext4 ${DEV}p2 /mnt/p2; then
      echo "written through pelnix-disk attach over $TRANSPORT" >/mnt/p2/hello.txt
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
  given_back || { why "the device was not given back"; ok=1; }
  return $ok
}

scenario_mbr() {
  local ok=0 got
  attach -r ${DISK}mbr.cow || return 1
  got=$(partitions)
  # 1, 2, the extended partition 3 (a stub of the chain) and logical 5.
  [ "$got" = "1 2 3 5 " ] || { why "PC partitions: '$got'"; ok=1; }
  dd if=/dev/zero of=${DEV}p1 bs=4096 count=1 2>/dev/null && { why "a write to the read-only device worked"; ok=1; }
  pelnix-disk detach $DEV || { why "detach failed"; ok=1; }
  await_end
  [ "$STATUS" = 0 ] || { why "attach ended with status $STATUS"; ok=1; }
  return $ok
}

scenario_signal() {
  local ok=0
  attach --snapshot ${DISK}gpt.cow || return 1
  dd if=/dev/zero of=$DEV bs=4096 count=16 2>/tmp/dd.err || { why "a write to the snapshot failed: $(cat /tmp/dd.err)"; ok=1; }
  sync
  kill -TERM $ATTACH
  await_end
  [ "$STATUS" = 0 ] || { why "attach ended with status $STATUS after SIGTERM"; ok=1; }
  given_back || { why "the device was not given back"; ok=1; }
  # The snapshot's writes are gone: the disk file still holds its GPT (read
  # from the file: the kernel may keep the device's old pages cached).
  pelnix-disk partitions ${DISK}gpt.cow >/tmp/parts.out 2>&1
  grep -q "^Partition table: GPT" /tmp/parts.out || { why "the snapshot's writes reached the disk"; ok=1; }
  grep -q "^  2 .*Linux filesystem *data$" /tmp/parts.out || { why "partition 2 is not listed: $(cat /tmp/parts.out)"; ok=1; }
  return $ok
}

# attach --fork in a command substitution, which waits for the end of the
# output of every process that holds it: it returns once the device is
# served, with nothing on standard output and its messages on standard
# error; the server it left behind serves until detach. The substitution
# runs in the background so that a server holding on to the output fails
# the scenario instead of hanging it.
scenario_fork() {
  local ok=0 i=0
  rm -f /tmp/fork.status /tmp/fork.out
  if [ "$TRANSPORT" = ublk ]; then
    ( out=$(pelnix-disk attach --fork --ublk -r ${DISK}mbr.cow 2>/tmp/fork.err); echo $? >/tmp/fork.status
      printf '%s' "$out" >/tmp/fork.out ) &
  else
    ( out=$(pelnix-disk attach --fork -r ${DISK}mbr.cow $DEV 2>/tmp/fork.err); echo $? >/tmp/fork.status
      printf '%s' "$out" >/tmp/fork.out ) &
  fi
  while [ ! -e /tmp/fork.out ] && [ $i -lt 600 ]; do
    usleep 100000
    i=$((i + 1))
  done
  if [ ! -e /tmp/fork.out ]; then
    why "out=\$(attach --fork) did not return while the device was served"
    ok=1
  else
    [ "$(cat /tmp/fork.status)" = 0 ] || { why "attach --fork ended with status $(cat /tmp/fork.status)"; ok=1; }
    [ ! -s /tmp/fork.out ] || { why "attach --fork wrote on standard output: $(cat /tmp/fork.out)"; ok=1; }
    grep -q "serves $DEV; pelnix-disk detach $DEV ends it" /tmp/fork.err ||
      { why "attach --fork did not say what serves $DEV: $(cat /tmp/fork.err)"; ok=1; }
  fi
  served || { why "nothing serves $DEV after attach --fork"; ok=1; }
  pelnix-disk detach $DEV || { why "detach failed"; ok=1; }
  await_given_back || ok=1
  wait
  return $ok
}

# Waits until the device was given back (at most 20 s).
await_given_back() {
  local i=0
  while ! given_back && [ $i -lt 200 ]; do
    usleep 100000
    i=$((i + 1))
  done
  given_back || { why "the device was not given back"; return 1; }
}

# big: a 1 TiB disk (big.sectors sectors, big.bytes bytes; the file is
# sparse): the device has its size; writes across 2^31 and 2^32 bytes and
# at the last sector (big_writes.sh) read back through a new, read-only
# attach. The host reads them again from the disk converted to raw.
scenario_big() {
  local ok=0 sectors bytes got err
  sectors=$(cat big.sectors) bytes=$(cat big.bytes)
  attach ${DISK}big.cow || return 1
  got=$(blockdev --getsize64 $DEV)
  [ "$got" = "$bytes" ] || { why "$DEV has $got bytes, not $bytes"; ok=1; }
  got=$(blockdev --getsz $DEV)
  [ "$got" = "$sectors" ] || { why "$DEV has $got sectors, not $sectors"; ok=1; }
  err=$(big_write $DEV "$sectors" big.pat) || { why "$err"; ok=1; }
  pelnix-disk detach $DEV || { why "detach failed"; ok=1; }
  await_end
  [ "$STATUS" = 0 ] || { why "attach ended with status $STATUS"; ok=1; }
  await_given_back || return 1
  attach -r ${DISK}big.cow || return 1
  echo 3 >/proc/sys/vm/drop_caches
  err=$(big_compare $DEV "$sectors" big.pat) || { why "$err (new attach)"; ok=1; }
  pelnix-disk detach $DEV || { why "detach failed"; ok=1; }
  await_end
  [ "$STATUS" = 0 ] || { why "attach -r ended with status $STATUS"; ok=1; }
  await_given_back || ok=1
  return $ok
}

# user: attach --ublk run by an ordinary user (uid 1000, through as_user)
# on a disk of that user's, in a directory of that user's. attach asks for
# an unprivileged device; /dev/ublk-control is open to everyone and the new
# nodes are given to the user as they appear, as a udev rule would. The
# kernel lets only the owner (and CAP_SYS_ADMIN) open an unprivileged
# device, any other user gets EPERM; the user writes and reads it (big.pat
# at 1 MiB) and detaches it; the host reads the pattern back from the disk
# converted to raw.
USER_ID=1000 OTHER_ID=1001
as_user() { /bin/as_user $USER_ID $USER_ID "$@"; }
scenario_user() {
  local ok=0 i=0 chowner dev=
  mkdir -p user && mv ublk-user.cow user/ && chown -R $USER_ID:$USER_ID user || return 1
  chmod 0666 /dev/ublk-control
  ( while :; do
      for n in /dev/ublkc* /dev/ublkb*; do [ -e "$n" ] && chown $USER_ID:$USER_ID "$n"; done
      usleep 20000
    done ) &
  chowner=$!
  as_user pelnix-disk attach --ublk user/ublk-user.cow >/tmp/attach.out 2>/tmp/attach.err &
  ATTACH=$!
  while [ $i -lt 600 ] && [ -z "$dev" ]; do
    dev=$(sed -n 's|.* is attached to \(/dev/ublkb[0-9]*\).*|\1|p' /tmp/attach.err 2>/dev/null)
    kill -0 $ATTACH 2>/dev/null || break
    [ -n "$dev" ] || usleep 50000
    i=$((i + 1))
  done
  if [ -z "$dev" ]; then
    kill $chowner
    why "attach --ublk as uid $USER_ID did not serve a device"
    await_end
    return 1
  fi
  as_user dd if=big.pat of=$dev bs=4096 seek=256 conv=fsync 2>/tmp/dd.err ||
    { why "the user's write to $dev failed: $(cat /tmp/dd.err)"; ok=1; }
  # The device is the user's alone: another ordinary user is refused even
  # where the node's mode lets everyone in (root, with CAP_SYS_ADMIN, is
  # not). A device added as privileged would let that user in.
  chmod 0666 $dev
  if /bin/as_user $OTHER_ID $OTHER_ID dd if=$dev of=/dev/null bs=4096 count=1 2>/tmp/dd.err; then
    why "uid $OTHER_ID could open uid $USER_ID's $dev"; ok=1
  elif ! grep -q "Operation not permitted" /tmp/dd.err; then
    why "uid $OTHER_ID's open of $dev failed otherwise: $(cat /tmp/dd.err)"; ok=1
  fi
  echo 3 >/proc/sys/vm/drop_caches
  as_user dd if=$dev of=/tmp/user.back bs=4096 skip=256 count=3 2>/tmp/dd.err ||
    { why "the user's read of $dev failed: $(cat /tmp/dd.err)"; ok=1; }
  cmp -s big.pat /tmp/user.back || { why "$dev did not read back what the user wrote"; ok=1; }
  as_user pelnix-disk detach $dev 2>/tmp/detach.err || { why "the user's detach failed: $(cat /tmp/detach.err)"; ok=1; }
  await_end
  kill $chowner
  [ "$STATUS" = 0 ] || { why "attach ended with status $STATUS"; ok=1; }
  [ ! -e /sys/block/$(basename $dev) ] || { why "$dev was not given back"; ok=1; }
  return $ok
}

for t in $(echo "${ATTACH_TRANSPORTS:-nbd}" | tr , " "); do
  use_transport $t
  for s in gpt mbr signal fork big; do
    scenario_$s
    verdict $? $NAME$s
  done
done
case ",${ATTACH_TRANSPORTS:-nbd}," in
  *,ublk,*) scenario_user; verdict $? ublk-user ;;
esac
