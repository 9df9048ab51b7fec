#!/bin/sh
# The NFS scenarios of the real-kernel test, run by /init inside the VM (as
# /run.sh). The kernel's NFS server exports /export (a tmpfs); two "hosts",
# each a mount and UTS namespace of its own with its own host name, mount it
# at /shared over two server addresses (127.0.0.1 and 127.0.0.2), so that
# the server sees two NFS clients, as it would two machines. Each scenario
# prints "PELNIX-VM: scenario NAME: PASS" or "... FAIL" after its reasons.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
MAPPER_BIN=/bin/pelnix-mapper
EXPORT=/export
SHARED=/shared
# How long, in tenths of a second, a wait for an event may take before it
# counts as a hang: two minutes. Every wait ends at its event; a VM under
# TCG on a loaded host is slow, and only a real hang should fail.
WAIT_TENTHS=1200

say() { echo "PELNIX-VM: $*"; }
why() { echo "PELNIX-VM:   $*"; }

# Runs a command with its output kept back unless it fails.
quietly() {
  "$@" >/tmp/quietly.out 2>&1 && return 0
  rc=$?
  why "failed (status $rc): $*"
  sed 's/^/PELNIX-VM:   | /' /tmp/quietly.out
  return $rc
}

# The server: nfsd's file system, an empty export table, the one export,
# mountd and nfsd for NFSv4 only, and the grace period ended at once (else
# the first creation waits it out).
start_server() {
  mkdir -p /proc/fs/nfsd /var/lib/nfs/v4recovery /etc $EXPORT $SHARED &&
    mount -t nfsd nfsd /proc/fs/nfsd && mount -t tmpfs export $EXPORT && chmod 1777 $EXPORT &&
    : >/var/lib/nfs/etab && : >/etc/exports || return 1
  quietly exportfs -o rw,sync,no_root_squash,insecure,no_subtree_check,fsid=0 127.0.0.0/8:$EXPORT &&
    quietly rpc.mountd -N 2 -N 3 && quietly rpc.nfsd -p 2049 -N 3 -G 10 -L 10 4 || return 1
  echo Y >/proc/fs/nfsd/v4_end_grace
}

# The two hosts' names resolve to an address of their own, so that each
# host's resolver answers its own name as the official one.
write_hosts() {
  printf '127.0.0.1 localhost\n127.0.1.1 alpha\n127.0.1.2 beta\n' >/etc/hosts
  echo 'hosts: files' >/etc/nsswitch.conf
}

# on_host NAME ADDR COMMAND...: runs COMMAND on host NAME: a new mount and
# UTS namespace named NAME that has the export mounted at /shared from
# server address ADDR. actimeo=0: a host sees the other's changes at once,
# as the lock files need (attribute caching would show them after ~30 s).
on_host() {
  local name=$1 addr=$2
  shift 2
  unshare -m -u --propagation private sh -c '
    hostname "$1" && mount -t nfs4 -o vers=4.2,retry=0,actimeo=0 "$2:/" /shared || exit 99
    shift 2
    "$@"
    rc=$?
    umount /shared
    exit $rc' on_host "$name" "$addr" "$@"
}

run() {
  if "scenario_$1"; then say "scenario $1: PASS"; else say "scenario $1: FAIL"; fi
}

# ---- Scenarios ----

# The file system behaves as between two machines: a name one host creates
# the other sees at once, and a link onto it fails with EEXIST.
scenario_nfs_basics() {
  on_host alpha 127.0.0.1 sh -c 'hostname; echo a >/shared/f.tmp && ln /shared/f.tmp /shared/f && stat -f -c %t /shared' >/tmp/a.out 2>&1 || { why "host alpha:"; cat /tmp/a.out; return 1; }
  on_host beta 127.0.0.2 sh -c 'hostname; cat /shared/f; echo b >/shared/g.tmp; ln /shared/g.tmp /shared/f; echo "ln $?"' >/tmp/b.out 2>&1
  sed 's/^/PELNIX-VM:   alpha| /' /tmp/a.out
  sed 's/^/PELNIX-VM:   beta| /' /tmp/b.out
  grep -q '^a$' /tmp/b.out && grep -q '^ln 1$' /tmp/b.out
}

# A lock file's first line as a holder on a remote file system writes it.
lock_line() { printf '%10d %s' "$1" "$2"; }

# Waits until the file $1 exists (at most WAIT_TENTHS).
await_file() {
  local i=0
  while [ ! -e "$1" ]; do
    [ $i -lt $WAIT_TENTHS ] || return 1
    usleep 100000
    i=$((i + 1))
  done
}

# The lock files and temporaries beside the disk $1 on the server.
lock_files() { ls -a "$EXPORT/disks" | grep "^$1\." ; }

# export_on_alpha ARGS...: pelnix-mapper -q ARGS on host alpha in the
# background, in /shared/disks; answers once the kernel serves /dev/nbd0
# (MAPPER: the mapper's process id, HOST: its host's shell).
export_on_alpha() {
  rm -f /tmp/alpha.pid /tmp/alpha.out /tmp/alpha.err
  on_host alpha 127.0.0.1 sh -c 'cd /shared/disks && {
      "$0" -q "$@" >/tmp/alpha.out 2>/tmp/alpha.err & echo $! >/tmp/alpha.pid; wait; }' $MAPPER_BIN "$@" &
  HOST=$!
  if await_file /tmp/alpha.pid && await_file /sys/block/nbd0/pid; then
    MAPPER=$(cat /tmp/alpha.pid)
    return 0
  fi
  why "host alpha's export $* did not come up:"
  sed 's/^/PELNIX-VM:   | /' /tmp/alpha.out /tmp/alpha.err
  return 1
}

# Ends host alpha's (quiet) export with signal $1 and waits until the device is
# released (by the mapper's child, once its connection is gone).
end_alpha_export() {
  kill -"$1" "$MAPPER" 2>/dev/null
  wait $HOST
  RC=$?
  local i=0
  while [ -e /sys/block/nbd0/pid ] && [ $i -lt $WAIT_TENTHS ]; do usleep 100000; i=$((i + 1)); done
}

# on_beta COMMAND: runs pelnix-mapper -q with these arguments on host beta in
# /shared/disks, "0" on its standard input for the hint; sets RC.
on_beta() {
  # A mapper that hangs is killed, so that the scenario fails instead.
  on_host beta 127.0.0.2 sh -c 'cd /shared/disks && echo 0 | timeout -s KILL 120 "$0" -q "$@"' $MAPPER_BIN "$@" \
    >/tmp/beta.out 2>/tmp/beta.err
  RC=$?
}

# beta_refused WHAT DISK: the last on_beta was refused because DISK is locked.
beta_refused() {
  [ $RC = 1 ] && grep -q "^Disk file $2 is locked by other VMs\.\$" /tmp/beta.err && return 0
  why "host beta $1 (status $RC):"
  sed 's/^/PELNIX-VM:   | /' /tmp/beta.out /tmp/beta.err
  return 1
}

# The mapper on one host against the disks on the other: an export on host
# alpha holds root.cow for writing (its lock file names alpha and the
# mapper), so host beta can neither print nor export it; when alpha's
# mapper dies without cleaning up, beta still must not judge alpha's lock
# stale, while alpha recovers it. A read-only export on alpha lets beta
# read but not write; after its normal end nothing is left.
scenario_mapper() {
  mkdir -p $EXPORT/disks && cp /data/disks/root.cow /data/disks/child.cow $EXPORT/disks/ || return 1
  local ok=0 want got
  export_on_alpha root.cow 1 /dev/nbd0 || return 1
  want=$(lock_line "$MAPPER" alpha)
  got=$(cat $EXPORT/disks/root.cow.WRITELOCK)
  [ "$got" = "$want" ] || { why "root.cow.WRITELOCK holds '$got', not '$want'"; ok=1; }
  why "host alpha exports root.cow; root.cow.WRITELOCK: '$got'"
  on_beta -p root.cow
  beta_refused "printed the table of a disk host alpha writes" root.cow &&
    grep -q "^Opening disk root.cow failed because it is locked by other VMs\." /tmp/beta.out || ok=1
  why "host beta refused: $(grep 'is locked by other VMs' /tmp/beta.err)"
  on_beta child.cow 1 /dev/nbd1
  beta_refused "exported a child of a disk host alpha writes" root.cow || ok=1
  [ -z "$(lock_files child.cow)" ] || { why "beta's refused export left: $(lock_files child.cow)"; ok=1; }

  # Alpha's mapper dies holding the lock.
  end_alpha_export KILL
  [ "$(cat $EXPORT/disks/root.cow.WRITELOCK)" = "$want" ] || { why "the dead mapper's lock changed"; ok=1; }
  on_beta -p root.cow
  beta_refused "judged host alpha's lock stale" root.cow || ok=1
  [ "$(cat $EXPORT/disks/root.cow.WRITELOCK)" = "$want" ] || { why "host beta changed alpha's lock"; ok=1; }
  on_host alpha 127.0.0.1 sh -c 'cd /shared/disks && "$0" -q -p root.cow' $MAPPER_BIN >/tmp/alpha.out 2>/tmp/alpha.err
  RC=$?
  [ $RC = 0 ] && grep -q "has exited abnormally without removing lock file" /tmp/alpha.err ||
    { why "host alpha did not recover its own stale lock (status $RC):"; sed 's/^/PELNIX-VM:   | /' /tmp/alpha.out /tmp/alpha.err; ok=1; }
  [ -z "$(lock_files root.cow)" ] || { why "left after the recovery: $(lock_files root.cow)"; ok=1; }

  # Readers of both hosts share; a writer of either is kept out.
  export_on_alpha -r root.cow 1 /dev/nbd0 || return 1
  [ "$(cat $EXPORT/disks/root.cow.READLOCK)" = "$(lock_line "$MAPPER" alpha)" ] ||
    { why "root.cow.READLOCK holds '$(cat $EXPORT/disks/root.cow.READLOCK)' during alpha's read-only export"; ok=1; }
  on_beta -p root.cow
  [ $RC = 0 ] || { why "host beta could not print a disk host alpha only reads (status $RC):"; sed 's/^/PELNIX-VM:   | /' /tmp/beta.out /tmp/beta.err; ok=1; }
  on_beta root.cow 1 /dev/nbd1
  beta_refused "wrote a disk host alpha reads" root.cow || ok=1
  [ "$(cat $EXPORT/disks/root.cow.READLOCK)" = "$(lock_line "$MAPPER" alpha)" ] ||
    { why "host beta left root.cow.READLOCK as '$(cat $EXPORT/disks/root.cow.READLOCK)'"; ok=1; }
  end_alpha_export USR1
  [ $RC = 0 ] || { why "alpha's read-only export ended with status $RC on SIGUSR1"; ok=1; }
  [ -z "$(lock_files root.cow)" ] || { why "left after alpha's read-only export: $(lock_files root.cow)"; ok=1; }
  return $ok
}

# Replays torture logs (the lockers' own records, see tests/host/locker):
# a writer never held the file together with anyone; a lock that a killed
# process of one host left behind kept the other host out until a process
# of its own host cleared it (a stale notice of that host); no locker saw a
# lock file naming anyone but its holder, or failed otherwise. Prints what
# it finds wrong and counts on each host; answers non-zero on a fault.
check_torture() {
  awk '
    function holders(    k, n) { n = 0; for (k in live) n++; return n }
    function fault(text) { print "PELNIX-VM:   " text " (log line " NR ")"; bad = 1 }
    $1 == "E" {
      who = $3 " " $4
      if (who in live) fault("re-entered while holding: " $0)
      if ($2 == "W" && holders() > 0) fault("writer beside " holders() " holder(s): " $0)
      if ($2 == "R") for (k in live) if (live[k] == "W") fault("reader beside writer " k ": " $0)
      for (k in ghost) {
        split(k, g, " ")
        if (g[1] != $3 && (ghost[k] == "W" || $2 == "W"))
          fault("host " $3 " entered past a lock of dead process " k ": " $0)
      }
      live[who] = $2; entered[$3 " " $2]++
      next
    }
    $1 == "L" { delete live[$3 " " $4]; next }
    $1 == "k" {
      who = $2 " " $3
      if (who in live) { ghost[who] = live[who]; delete live[who] }
      killed[$2]++
      next
    }
    $1 == "S" {
      # A notice of host H: that host cleared what a dead process of its
      # own left (which one the record does not say; removemultilock only
      # lets that writer past the dead readers, the list stays).
      if ($4 != "msg.hostPosix.removemultilock")
        for (k in ghost) { split(k, g, " "); if (g[1] == $2) delete ghost[k] }
      stale[$2]++
      next
    }
    # A guard held past its ten attempts is contention: the lock or unlock
    # fails as the protocol says (an unlock leaves the line of a live reader).
    $1 == "B" { busy[$2]++; next }
    $1 == "X" { fault("locker fault: " $0); next }
    { fault("unknown record: " $0) }
    END {
      printf "PELNIX-VM:   entries:"
      for (k in entered) printf " %s=%d", k, entered[k]
      printf "; killed:"
      for (k in killed) printf " %s=%d", k, killed[k]
      printf "; stale notices:"
      for (k in stale) printf " %s=%d", k, stale[k]
      printf "; guard busy:"
      for (k in busy) printf " %s=%d", k, busy[k]
      print ""
      exit bad
    }' "$@"
}

# on_host for the torture: the locker in a PID namespace of its own (so that
# both hosts hand out the same process ids), started as process $3.
locker_on() {
  local name=$1 addr=$2 pid=$3
  shift 3
  on_host "$name" "$addr" unshare -p -f --mount-proc /bin/pelnix-locker -s fake.diskremote=true --pid "$pid" "$@"
}

# hold_on NAME ADDR MODE: a locker of host NAME, process 100 of its PID
# namespace, holds a MODE lock of /shared/t/disk until release_hold.
hold_on() {
  rm -f /tmp/hold.in /tmp/hold.out && mkfifo /tmp/hold.in || return 1
  locker_on "$1" "$2" 100 hold "$3" /shared/t/disk </tmp/hold.in >/tmp/hold.out 2>/tmp/hold.err &
  HOLDER=$!
  exec 3>/tmp/hold.in
  local i=0
  until grep -q '^1 ' /tmp/hold.out; do
    [ $i -lt $WAIT_TENTHS ] || { why "host $1 did not get its $3 lock:"; sed 's/^/PELNIX-VM:   | /' /tmp/hold.out /tmp/hold.err; return 1; }
    usleep 100000
    i=$((i + 1))
  done
}

# Ends the hold; the holder's unlock must succeed.
release_hold() {
  exec 3>&-
  wait $HOLDER
  [ "$(sed -n 2p /tmp/hold.out)" = 1 ] && return 0
  why "the holder's unlock failed:"
  sed 's/^/PELNIX-VM:   | /' /tmp/hold.out /tmp/hold.err
  return 1
}

# try_on NAME ADDR MODE WANT: a locker of host NAME, also process 100 of its
# namespace, tries a MODE lock and must get the result WANT (1 or 0).
try_on() {
  local got
  got=$(locker_on "$1" "$2" 100 try "$3" /shared/t/disk 2>/tmp/try.err)
  [ "$got" = "$4" ] && return 0
  why "host $1: try $3 gave '$got', not $4"
  sed 's/^/PELNIX-VM:   | /' /tmp/try.err
  return 1
}

# The two hosts exclude each other, with the same process id on both: a
# writer of one keeps the other out, as does a reader from writing, while
# readers of both share; each lock file names the host that holds it.
scenario_exclusion() {
  mkdir -p $EXPORT/t && : >$EXPORT/t/disk || return 1
  local ok=0
  hold_on alpha 127.0.0.1 write || return 1
  [ "$(cat $EXPORT/t/disk.WRITELOCK)" = "$(lock_line 100 alpha)" ] ||
    { why "disk.WRITELOCK holds '$(cat $EXPORT/t/disk.WRITELOCK)' while alpha writes"; ok=1; }
  try_on beta 127.0.0.2 read 0 && try_on beta 127.0.0.2 write 0 || ok=1
  release_hold || ok=1
  try_on beta 127.0.0.2 write 1 || ok=1
  hold_on beta 127.0.0.2 read || return 1
  [ "$(cat $EXPORT/t/disk.READLOCK)" = "$(lock_line 100 beta)" ] ||
    { why "disk.READLOCK holds '$(cat $EXPORT/t/disk.READLOCK)' while beta reads"; ok=1; }
  try_on alpha 127.0.0.1 write 0 && try_on alpha 127.0.0.1 read 1 || ok=1
  release_hold || ok=1
  try_on alpha 127.0.0.1 write 1 || ok=1
  local left
  left=$(left_in $EXPORT/t)
  [ -z "$left" ] || { why "left in the directory:" $left; ok=1; }
  return $ok
}

# Files in directory $1 other than the protected file "disk".
left_in() { ls -a "$1" | grep -v -e '^\.$' -e '^\.\.$' -e '^disk$'; }

# One round: both hosts torture /shared/t/disk at once, $2 lockers each
# until each has held $1 locks, $3 of them killed on each host; log in
# /tmp/torture.log. A host's lockers go on after their quota until both
# hosts are done (their standard input ends then): a host that stopped
# first could leave a dead locker's lock that only its own lockers may
# clear. The wait is counted, not timed; the lockers' own cap of minutes
# ends it ("hung") on a real hang.
torture_round() {
  local ok=0 h
  : >/tmp/torture.log
  rm -f /tmp/alpha.in /tmp/beta.in /tmp/alpha.out /tmp/beta.out
  mkfifo /tmp/alpha.in /tmp/beta.in || return 1
  locker_on alpha 127.0.0.1 100 torture /shared/t/disk /tmp/torture.log "$1" "$2" "$3" 11 \
    </tmp/alpha.in >/tmp/alpha.out 2>/tmp/alpha.err &
  local a=$!
  locker_on beta 127.0.0.2 100 torture /shared/t/disk /tmp/torture.log "$1" "$2" "$3" 22 \
    </tmp/beta.in >/tmp/beta.out 2>/tmp/beta.err &
  local b=$!
  exec 4>/tmp/alpha.in 5>/tmp/beta.in
  for h in alpha beta; do
    until [ -s /tmp/$h.out ]; do
      kill -0 $a 2>/dev/null && kill -0 $b 2>/dev/null || break
      usleep 100000
    done
  done
  exec 4>&- 5>&-
  wait $a || { why "host alpha's lockers failed:"; sed 's/^/PELNIX-VM:   | /' /tmp/alpha.out /tmp/alpha.err; ok=1; }
  wait $b || { why "host beta's lockers failed:"; sed 's/^/PELNIX-VM:   | /' /tmp/beta.out /tmp/beta.err; ok=1; }
  if ! check_torture /tmp/torture.log; then
    why "the log:"
    head -n 80 /tmp/torture.log | sed 's/^/PELNIX-VM:   | /'
    ok=1
  fi
  return $ok
}

# Two hosts torture one lock file at once, with process ids that are the
# same on both hosts: first one locker a host without kills (nothing may be
# left afterwards), then two a host with TORTURE_KILLS of them (2) killed on
# each host at random points; then each host clears what its dead lockers
# left, and nothing may be left in the directory.
scenario_torture() {
  mkdir -p $EXPORT/t && : >$EXPORT/t/disk || return 1
  local holds=${TORTURE_HOLDS:-4} kills=${TORTURE_KILLS:-2} ok=0 left
  # One locker a host keeps the guard free for the two hosts' contest.
  why "one locker a host, no kills:"
  torture_round "$holds" 1 0 || ok=1
  left=$(left_in $EXPORT/t)
  [ -z "$left" ] || { why "left in the directory:" $left; ok=1; }
  [ "$kills" -gt 0 ] || return $ok
  why "two lockers a host, $kills of them killed on each:"
  torture_round "$holds" 2 "$kills" || ok=1
  for h in "alpha 127.0.0.1" "beta 127.0.0.2"; do
    set -- $h
    locker_on "$1" "$2" 100 cleanup /shared/t/disk >/tmp/cleanup.out 2>&1 ||
      { why "host $1 could not clear its dead lockers' locks:"; sed 's/^/PELNIX-VM:   | /' /tmp/cleanup.out; ok=1; }
  done
  left=$(left_in $EXPORT/t)
  [ -z "$left" ] || { why "left in the directory after the clean-up:" $left; ok=1; }
  return $ok
}

if start_server; then
  write_hosts
  for s in $(echo "${SCENARIOS:-nfs_basics}" | tr , " "); do run "$s"; done
else
  why "the NFS server did not start"
  say "scenario server: FAIL"
fi
