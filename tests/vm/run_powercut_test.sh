#!/usr/bin/env bash
# The power-cut test: a throwaway VM holds the disk files on an ext4 file
# system (default options, with its journal) of its virtio disk; inside it
# the partition of a COW child is exported onto /dev/nbd0, and an ext4 file
# system there is written by a load that fsyncs 64 KiB files and logs each
# completed fsync on the console (tests/vm/powercut_scenario.sh). Then qemu
# is killed with SIGKILL: the guest's page cache is gone, as after a power
# cut, and what the guest had handed its virtio disk is in the host's file.
# Back on the host, each round:
#
#   - e2fsck -fy on the data image replays its journal, and debugfs takes
#     the disk files out;
#   - the disk files are checked (pelnix-disk check, or qemu-img check) and
#     the partition is read through the disk library (vm_disks part, or
#     qemu-img convert);
#   - the inner file system's journal is replayed, as a mount would, and
#     e2fsck -fn must find nothing;
#   - every file whose fsync completed must hold its bytes, and the files
#     the parent disk held before must too (the child's new grains carry
#     copies of the parent's sectors around what was written).
#
# The first cut of pelnix-mapper is also booted again as it was left, on
# the same start-up (target reboot of powercut_scenario.sh): the export must
# come up over the lock files the cut left, whose process id is alive again.
#
#   run_powercut_test.sh BUILD_DIR [VM_DISKS [PELNIX_DISK]]
#
# VM_DISKS is the vm_disks program built from tests/vm/vm_disks.cc (default
# BUILD_DIR/tests/vm_disks), PELNIX_DISK the pelnix-disk program (default
# BUILD_DIR/pelnix-disk). The run's files are in BUILD_DIR/vm-powercut; a
# round that failed keeps its files there (console.log, the image, the
# checks' output).
#
# Settings (environment):
#   POWERCUT_TARGETS  which servers, taken in turn each round (default
#                     "flush aligned"): flush (pelnix-mapper as shipped), noflush
#                     (pelnix-mapper with export.flush = no), aligned
#                     (pelnix-mapper as shipped, on disk files marked for
#                     placement on 4 KiB boundaries), qemu-nbd (on a
#                     qcow2 child of a qcow2 base)
#   POWERCUT_ROUNDS   rounds per target (default 5)
#   POWERCUT_CUT      progress (default): the power goes after a seeded
#                     number of completed fsyncs (20-80) and a seeded extra
#                     0-3 s, so the rounds do not depend on the machine's
#                     speed; time: a seeded moment 5-40 s into the load
#   POWERCUT_SEED     the first round's seed (default: from the clock);
#                     round R of a run uses SEED + R
#   POWERCUT_MAPPER   a static pelnix-mapper built elsewhere
#   POWERCUT_REPORT_ONLY=1  exit 0 whatever the rounds found (the longer
#                     run under bench/ compares targets that lose files)
#
# Exit status 0 when every round of every target kept what was fsynced and
# left clean file systems, 1 otherwise, 77 (skipped) when the host cannot
# run the VM (a failure under CI=true, as for the other VM tests).
set -uo pipefail
source "$(dirname "$0")/vm_lib.sh"

# The whole run is one block, read before it starts, so that the script
# may change on disk while a long run is under way.
{

build=${1:?usage: run_powercut_test.sh BUILD_DIR [VM_DISKS [PELNIX_DISK]]}
build=$(cd "$build" && pwd)
disks_tool=${2:-$build/tests/vm_disks}
disk_tool=${3:-$build/pelnix-disk}
targets=${POWERCUT_TARGETS:-flush aligned}
rounds=${POWERCUT_ROUNDS:-5}
cut=${POWERCUT_CUT:-progress}
seed=${POWERCUT_SEED:-$(date +%s)}
max_files=5000  # 312 MiB of the partition's 490 free
work=$build/vm-powercut
start=$SECONDS

log() { printf '[powercut] %s\n' "$*" >&2; }

vm_preflight
for t in $targets; do
  case $t in
    flush | noflush) ;;
    aligned) need_aligned=1 ;;
    qemu-nbd) need_qemu=1 ;;
    *) echo "FAIL: unknown target $t"; exit 1 ;;
  esac
done
[[ $cut == progress || $cut == time ]] || { echo "FAIL: POWERCUT_CUT is progress or time"; exit 1; }
for t in e2fsck debugfs ${need_qemu:+qemu-img qemu-nbd}; do
  command -v "$t" >/dev/null 2>&1 || vm_cannot_run "missing $t"
done
[[ -x $disks_tool ]] || { echo "FAIL: $disks_tool is not built"; exit 1; }
[[ -x $disk_tool ]] || { echo "FAIL: $disk_tool is not built"; exit 1; }
if [[ -n ${POWERCUT_MAPPER:-} ]]; then
  mapper=$POWERCUT_MAPPER
else
  mapper=$(vm_static_mapper "$build/vm-static") || { echo "FAIL: the static pelnix-mapper does not build"; exit 1; }
fi
log "seed $seed, targets $targets, $rounds round(s) each, power cut by $cut"

# ---- The disks ----

rm -rf "$work" && mkdir -p "$work/data/disks" "$work/tree/w"
pio=$work/powercut_io
gcc -O2 -Wall -Wextra -Werror -o "$pio" "$VM_SRC/tests/vm/powercut_io.c" || exit 1
# The parent's file system: 600 files, every other one deleted again, so
# that the free blocks the load takes hold the parent's old bytes.
"$pio" make "$work/tree/p" "$seed" 600 >"$work/parent-all.sums" || exit 1
truncate -s 512M "$work/part.raw" &&
  mke2fs -q -F -t ext4 -b 4096 -d "$work/tree" "$work/part.raw" || exit 1
awk 'NR % 2 == 1 { print "rm /p/" $1 }' "$work/parent-all.sums" >"$work/rm.cmd"
debugfs -w -f "$work/rm.cmd" "$work/part.raw" >/dev/null 2>&1 || exit 1
awk 'NR % 2 == 0 { print $1, $2 }' "$work/parent-all.sums" >"$work/parent.sums"
e2fsck -fn "$work/part.raw" >"$work/part.fsck" 2>&1 || { cat "$work/part.fsck"; echo "FAIL: the parent's file system"; exit 1; }
rm -rf "$work/tree"
"$disks_tool" wrap "$work/data/disks" "$work/part.raw" || exit 1
if [[ -n ${need_aligned:-} ]]; then
  mkdir -p "$work/data-aligned/disks" && "$disks_tool" wrap "$work/data-aligned/disks" "$work/part.raw" aligned || exit 1
fi
if [[ -n ${need_qemu:-} ]]; then
  qemu-img convert -q -f raw -O qcow2 "$work/part.raw" "$work/data/disks/base.qcow2" &&
    qemu-img create -q -f qcow2 -b base.qcow2 -F qcow2 "$work/data/disks/child.qcow2" ||
    { echo "FAIL: cannot make the qcow2 disks"; exit 1; }
fi
rm -f "$work/part.raw"
# The file system that holds the disk files, as a user would make it.
mke2fs -q -F -t ext4 -d "$work/data" "$work/data.img" 2G || exit 1
rm -rf "$work/data"
if [[ -n ${need_aligned:-} ]]; then
  mke2fs -q -F -t ext4 -d "$work/data-aligned" "$work/data-aligned.img" 2G || exit 1
  rm -rf "$work/data-aligned"
fi

# ---- The VM ----

root=$work/initramfs
vm_initramfs_tree "$root"
cp "$mapper" "$root/bin/pelnix-mapper"
gcc -static -O2 -Wall -Wextra -Werror -o "$root/bin/powercut_io" "$VM_SRC/tests/vm/powercut_io.c" || exit 1
if [[ -n ${need_qemu:-} ]]; then
  vm_copy_with_libs "$(command -v qemu-nbd)" "$root"
  mkdir -p "$root/var/lock"  # qemu-nbd -c keeps its socket there
fi
cp "$VM_SRC/tests/vm/powercut_scenario.sh" "$root/run.sh"
vm_pack "$root" "$work/initramfs.cpio.gz"
rm -rf "$root"
log "prepared in $((SECONDS - start)) s"

now_ms() { date +%s%3N; }

# Boots round $1's VM for target $2 with seed $3 in folder $4, cuts its
# power as POWERCUT_CUT says, and waits for qemu to be gone. Prints what
# the cut was; answers non-zero when the round could not run as planned.
boot_and_cut() {
  local dir=$4 console=$4/console.log boot pid="" begin="" n=0 want_fsyncs="" delay_ms target_ms
  local limit_ms why=""
  RANDOM=$3
  if [[ $cut == progress ]]; then
    want_fsyncs=$((20 + RANDOM % 61))
    delay_ms=$((RANDOM % 3000))
  else
    delay_ms=$((5000 + RANDOM % 35001))
  fi
  : >"$console"
  # The shell's report of the killed qemu goes to qemu.err with qemu's own
  # messages.
  (VM_PIDFILE=$dir/qemu.pid VM_CPUS=2 vm_boot "$work/initramfs.cpio.gz" "$dir/data.img" "$console" 1800 512 \
    "DATA_FS=ext4 POWERCUT_TARGET=$2 POWERCUT_SEED=$3 POWERCUT_MAX=$max_files") >"$dir/qemu.err" 2>&1 &
  boot=$!
  # A generous cap against a hang, never a measure: the load must begin
  # within 10 minutes of the boot and reach its fsyncs within 20 more.
  limit_ms=$(($(now_ms) + 600000))
  target_ms=""
  while :; do
    sleep 0.1
    [[ -z $pid && -s $dir/qemu.pid ]] && pid=$(cat "$dir/qemu.pid")
    if ! kill -0 "$boot" 2>/dev/null; then why="the VM ended before the power cut"; break; fi
    if grep -aq '^PELNIX-VM: POWERCUT FAILED' "$console"; then why="the round failed in the VM"; break; fi
    if [[ -z $begin ]] && grep -aq '^PELNIX-VM: WORKLOAD BEGIN' "$console"; then
      begin=$(now_ms)
      limit_ms=$((begin + 1200000))
      [[ $cut == time ]] && target_ms=$((begin + delay_ms))
    fi
    if [[ -n $begin ]]; then
      n=$(grep -ac '^PELNIX-VM: FSYNC .* done' "$console")
      if [[ -z $target_ms && $n -ge $want_fsyncs ]]; then target_ms=$(($(now_ms) + delay_ms)); fi
      # A load that ran out of files is cut at once.
      grep -aq '^PELNIX-VM: POWERCUT WORKLOAD ENDED' "$console" && target_ms=0
    fi
    [[ -n $target_ms && $(now_ms) -ge $target_ms ]] && break
    if (($(now_ms) > limit_ms)); then why="no power cut within the cap (${begin:+load began, }$n fsyncs)"; break; fi
  done
  [[ -z $pid && -s $dir/qemu.pid ]] && pid=$(cat "$dir/qemu.pid")
  [[ -n $pid ]] && kill -KILL "$pid" 2>/dev/null
  wait "$boot" 2>/dev/null
  if [[ $cut == progress ]]; then
    echo "after $want_fsyncs fsyncs + ${delay_ms} ms"
  else
    echo "${delay_ms} ms into the load"
  fi
  if [[ -n $why ]]; then
    log "$why"
    cat "$dir/qemu.err" >&2
    grep -a '^PELNIX-VM:' "$console" | grep -av '^PELNIX-VM: FSYNC' | sed 's/\r$//' | tail -n 20 >&2
    return 1
  fi
}

# Boots the image that round folder $1's cut left once more, on the same
# start-up, and waits until the export is up (the load does not run); the
# power goes again then. Answers non-zero when it does not come up.
reboot_after_cut() {
  local dir=$1/reboot boot pid="" limit_ms why=""
  mkdir -p "$dir" && cp --sparse=always "$1/data.img" "$dir/data.img" || return 1
  : >"$dir/console.log"
  (VM_PIDFILE=$dir/qemu.pid VM_CPUS=2 vm_boot "$work/initramfs.cpio.gz" "$dir/data.img" "$dir/console.log" 1800 \
    512 "DATA_FS=ext4 POWERCUT_TARGET=reboot") >"$dir/qemu.err" 2>&1 &
  boot=$!
  limit_ms=$(($(now_ms) + 600000))  # a cap against a hang, never a measure
  while :; do
    sleep 0.1
    [[ -z $pid && -s $dir/qemu.pid ]] && pid=$(cat "$dir/qemu.pid")
    grep -aq '^PELNIX-VM: POWERCUT REBOOT UP' "$dir/console.log" && break
    if grep -aq '^PELNIX-VM: POWERCUT FAILED' "$dir/console.log"; then why="the export did not come up"; break; fi
    if ! kill -0 "$boot" 2>/dev/null; then why="the VM ended before the export came up"; break; fi
    if (($(now_ms) > limit_ms)); then why="the export did not come up within the cap"; break; fi
  done
  [[ -z $pid && -s $dir/qemu.pid ]] && pid=$(cat "$dir/qemu.pid")
  [[ -n $pid ]] && kill -KILL "$pid" 2>/dev/null
  wait "$boot" 2>/dev/null
  grep -a '^PELNIX-VM: REBOOT' "$dir/console.log" | sed 's/\r$//' >&2
  if [[ -n $why ]]; then
    log "reboot after the cut: $why"
    grep -a '^PELNIX-VM:' "$dir/console.log" | sed 's/\r$//' | tail -n 20 >&2
    return 1
  fi
  rm -rf "$dir"
}

# Checks what round folder $1 (target $2) left; prints one line of
# key=value results. Answers non-zero when anything was lost or damaged.
check_round() {
  local dir=$1 target=$2 outer inner_journal inner disk=ok f empty_locks=0
  e2fsck -fy "$dir/data.img" >"$dir/outer.fsck" 2>&1
  outer=$?
  mkdir -p "$dir/res"
  debugfs -R "rdump /disks $dir/res" "$dir/data.img" >/dev/null 2>&1
  rm -f "$dir/inner.raw"
  if [[ $target == qemu-nbd ]]; then
    # Status 3 is leaked clusters only: space a cut write left unused.
    for f in child base; do
      qemu-img check -q "$dir/res/disks/$f.qcow2" >>"$dir/disk.check" 2>&1
      case $? in 0 | 3) ;; *) disk=damaged ;; esac
    done
    qemu-img convert -q -f qcow2 -O raw "$dir/res/disks/child.qcow2" "$dir/inner.raw" >>"$dir/disk.check" 2>&1 ||
      disk=unreadable
  else
    # The child names its parent relative to the folder it is opened from.
    # Status 3 is as qemu-img check's: space a cut write left unused.
    for f in child root; do
      (cd "$dir/res/disks" && "$disk_tool" check "$f.cow") >>"$dir/disk.check" 2>&1
      case $? in 0 | 3) ;; *) disk=damaged ;; esac
    done
    # Grains that do not read come back as zeros, so the inner file system
    # is still checked.
    (cd "$dir/res/disks" && "$disks_tool" part child.cow "$dir/inner.raw") >>"$dir/disk.check" 2>&1
    case $? in
      0) ;;
      3) disk=unreadable-grains ;;
      *) disk=unreadable ;;
    esac
    for f in "$dir"/res/disks/*LOCK*; do
      [[ -f $f && ! -s $f ]] && empty_locks=$((empty_locks + 1))
    done
  fi
  # The journal is replayed as a mount would, and nothing else repaired
  # (e2fsck would mend what it meets on the way). Bitmaps written before
  # the cut may not match their checksums until the replay: the kernel does
  # not look at them while it replays, and debugfs -n does not either.
  debugfs -w -n -R journal_run "$dir/inner.raw" >"$dir/inner.journal" 2>&1
  inner_journal=0
  grep -q '^journal_run:' "$dir/inner.journal" && inner_journal=2
  # Then nothing may be wrong but the superblock's free counts, which the
  # kernel keeps in memory and writes only at times (e2fsck -p sets them
  # without a word).
  e2fsck -fn "$dir/inner.raw" >"$dir/inner.fsck" 2>&1
  inner=$?
  if ((inner < 8)) && ! grep -vqE -e '^(e2fsck [0-9.]+ \(|Pass [1-5][A-Z]?: |Fix\? no$|$)' \
    -e '^Free (blocks|inodes) count wrong \([0-9]+, counted=[0-9]+\)\.$' -e ': [0-9]+/[0-9]+ files \(' \
    "$dir/inner.fsck"; then
    inner=0
  fi
  mkdir -p "$dir/dump"
  debugfs -n -R "rdump /w $dir/dump" "$dir/inner.raw" >/dev/null 2>&1
  debugfs -n -R "rdump /p $dir/dump" "$dir/inner.raw" >/dev/null 2>&1
  find "$dir/dump" -type f -print0 | xargs -0 -r "$pio" sum >"$dir/got.sums"
  grep -a '^PELNIX-VM: FSYNC f[0-9]* [0-9a-f]* done' "$dir/console.log" | awk '{ print $3, $4 }' >"$dir/fsynced.sums"
  awk -v outer="$outer" -v journal="$inner_journal" -v inner="$inner" -v disk="$disk" -v locks="$empty_locks" '
    FILENAME == ARGV[1] { got[$1] = $2; zeros[$1] = $3; next }
    {
      if (FILENAME == ARGV[2]) fsynced++; else parents++
      if (!($1 in got)) { if (FILENAME == ARGV[2]) lost++; else plost++; next }
      if (got[$1] == $2) next
      if (FILENAME == ARGV[2]) { wrong++; if (zeros[$1] == 128) allzero++ } else pwrong++
    }
    END {
      printf "fsyncs=%d lost=%d wrong=%d zeros=%d parent_lost=%d parent_wrong=%d", fsynced, lost, wrong, allzero, plost, pwrong
      printf " inner_fsck=%s journal=%s disk=%s outer_fsck=%d empty_locks=%d\n", inner == 0 ? "clean" : "errors", \
        journal <= 1 ? "ok" : "failed", disk, outer, locks
      exit (fsynced == 0 || lost + wrong + plost + pwrong > 0 || inner != 0 || journal > 1 || disk != "ok" || outer > 1)
    }' "$dir/got.sums" "$dir/fsynced.sums" "$work/parent.sums"
}

failed=0
results=$work/results.txt
: >"$results"
for ((r = 1; r <= rounds; r++)); do
  round_seed=$((seed + r))
  for t in $targets; do
    dir=$work/round-$r-$t
    rm -rf "$dir" && mkdir -p "$dir"
    image=$work/data.img
    [[ $t == aligned ]] && image=$work/data-aligned.img
    cp --sparse=always "$image" "$dir/data.img"
    round_start=$SECONDS
    if how=$(boot_and_cut "$r" "$t" "$round_seed" "$dir"); then
      rebooted=""
      if [[ $t == flush && -z ${reboot_done:-} ]]; then
        reboot_done=1
        if reboot_after_cut "$dir"; then rebooted=" reboot=up"; else rebooted=" reboot=failed"; fi
      fi
      line=$(check_round "$dir" "$t")
      ok=$?
      line+=$rebooted
      [[ $rebooted == " reboot=failed" ]] && ok=1
    else
      line="fsyncs=0 harness=failed"
      ok=1
    fi
    printf 'ROUND %d %s seed=%d cut=%s %s\n' "$r" "$t" "$round_seed" "${how// /_}" "$line" | tee -a "$results" >&2
    log "round $r $t: $((SECONDS - round_start)) s"
    if ((ok == 0)); then
      rm -rf "$dir"
    else
      failed=$((failed + 1))
      # The disk files are in res/, the partition in inner.raw.
      rm -rf "$dir/data.img" "$dir/dump"
    fi
  done
done

# Per target: rounds, rounds with fsck errors, fsynced files lost or wrong.
awk '
  {
    t = $3; rounds[t]++
    for (i = 4; i <= NF; i++) { split($i, kv, "="); v[t, kv[1]] += kv[2] + 0; if (kv[2] !~ /^[0-9]+$/) s[t, kv[1] "=" kv[2]]++ }
    if ($0 ~ /inner_fsck=errors/ || $0 ~ /journal=failed/) fsck[t]++
    if ($0 ~ / lost=[1-9]/ || $0 ~ / wrong=[1-9]/) lossy[t]++
    if ($0 ~ /disk=(damaged|unreadable)/) damaged[t]++
    if ($0 ~ /harness=failed/) harness[t]++
  }
  END {
    printf "\n%-9s %6s %12s %12s %9s %8s %8s %8s %12s %8s\n", "target", "rounds", "fsck-errors", "lost-rounds", "fsynced", "lost", "wrong", "zeros", "parent-bad", "damaged"
    for (t in rounds)
      printf "%-9s %6d %12d %12d %9d %8d %8d %8d %12d %8d%s\n", t, rounds[t], fsck[t], lossy[t], v[t, "fsyncs"], v[t, "lost"], \
        v[t, "wrong"], v[t, "zeros"], v[t, "parent_lost"] + v[t, "parent_wrong"], damaged[t], \
        harness[t] ? sprintf(" (%d rounds did not run)", harness[t]) : ""
  }' "$results"
log "total $((SECONDS - start)) s"
if ((failed)) && [[ ${POWERCUT_REPORT_ONLY:-} != 1 ]]; then
  echo "FAIL: $failed round(s) lost fsynced data or left a damaged file system; their files are in $work"
  exit 1
fi
echo "PASS"
exit
}
