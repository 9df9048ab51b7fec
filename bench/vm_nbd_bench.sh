#!/usr/bin/env bash
# The export's speed on the real kernel's NBD driver, side by side with the
# servers a user would pick instead, in one throwaway VM on Debian's kernel
# (software emulation, one processor). Six targets serve the same bytes of
# one BENCH_MIB MiB partition (default 256):
#
#   root             pelnix-mapper on a COW root disk holding the partition,
#                    handed to the kernel over TCP
#   chain            pelnix-mapper on the top of a 3-file COW chain
#   qemu-nbd-raw     qemu-nbd on the partition as a raw image
#   qemu-nbd-qcow2   qemu-nbd on a qcow2 chain of the same layout (qemu-img)
#   loop             the kernel's loop device on the raw image
#   attach           pelnix-disk attach of the whole root disk (a copy of
#                    it) over NBD through a socketpair, no listening port,
#                    measured on its partition 1 as the kernel's scan shows
#                    it (/dev/nbd6p1; the nbd module gets max_part=8)
#
# All six are mapped at once and measured with direct I/O (bench/vm_io.c),
# each test on every target in turn, BENCH_ROUNDS times over (default 2):
# sequential cold reads (the target's files dropped from the page cache) and
# warm reads of the whole partition in 1 MiB calls, 4 KiB and 128 KiB random
# reads with 1 and 8 requests in flight (BENCH_SECS seconds each, default
# 2). Each figure is the best of its rounds: under emulation the host's load
# moves figures more than many differences between servers do, and taking
# targets in turn compares them at nearly the same moment. Then a 16 MiB
# window is checksummed against the host's copy, so a server that is fast
# but wrong shows, and the whole partition is written: "seq-write" is the
# first pass (a chain's top allocates where it lacks grains), "rewrite" the
# best later one (in place); each pass ends with one fsync. Then the writes
# that ask for stability, BENCH_SECS seconds each: 4 KiB random writes with 8
# in flight and one fsync at the end ("rand-write-4k-qd8"), 4 KiB random
# writes each followed by fdatasync ("fsync-4k"), and, on an ext4 file system
# made on each target, new 4 KiB files each fsynced ("fsync-files": every
# file is a journal commit). These two are counted in operations per second.
# The server's CPU seconds per GiB and its peak
# RSS are printed too. Absolute figures under emulation are slow; the ratios
# are what count. The last lines read
#
#   RATIO <test> <ours> / <theirs>: <x.xx>
#
# for root against qemu-nbd-raw and loop, chain against qemu-nbd-qcow2 and
# loop, and attach against root (the socketpair against the mapper's TCP
# hand-off of the same bytes), qemu-nbd-raw and loop.
#
# With VM_KERNEL_SERIES=6.12 it boots Debian's 6.12 kernel on VM_CPUS
# processors (default 2) and adds a target on its own copy of the root
# disk, measured on its partition 1 as the kernel's scan shows it:
#
#   ublk             pelnix-disk attach --ublk (/dev/ublkb0p1)
#
# and the random tests (reads, and 4 KiB writes) run at BENCH_DEPTHS
# requests in flight (default "1 16 64"; on 6.1 reads at "1 8" and writes
# at 8), with RATIO lines for ublk against qemu-nbd-raw, loop and attach.
#
#   bench/vm_nbd_bench.sh [BUILD_DIR]     (default: build in the source tree)
#   bench/vm_nbd_bench.sh --report CONSOLE_LOG [KERNEL]
#                                         the figures of an earlier run again
#
# BENCH_MAPPER=PATH runs a static pelnix-mapper built elsewhere instead of
# building one from this tree. BENCH_OLD_MAPPER=PATH adds a second static
# build as the targets root-old and chain-old (their own copies of the root
# and of the chain's top), measured in turn with the others, and the ratios
# root / root-old and chain / chain-old: the way to show what a change gains.
#
# Builds what it needs in BUILD_DIR and installs missing Debian packages
# (qemu-utils and the like) when run as root. The run's files stay in
# BUILD_DIR/vm-bench (console log: vm-bench/console.log).
set -uo pipefail
source "$(dirname "$0")/../tests/vm/vm_lib.sh"

build=${1:-$VM_SRC/build}
ublk=0
if [[ $VM_KERNEL_SERIES != 6.1 ]]; then
  ublk=1
  VM_CPUS=${VM_CPUS:-2}
fi
depths=${BENCH_DEPTHS:-$( ((ublk)) && echo "1 16 64" || echo "1 8")}
mib=${BENCH_MIB:-256}
secs=${BENCH_SECS:-2}
rounds=${BENCH_ROUNDS:-2}

# ---- Host tools ----

# The Debian package of each tool the run needs.
package_of() {
  case $1 in
    qemu-system-x86_64) echo qemu-system-x86 ;;
    qemu-nbd | qemu-img) echo qemu-utils ;;
    mke2fs | debugfs) echo e2fsprogs ;;
    xz) echo xz-utils ;;
    libc.a) echo libc6-dev ;;
    ninja) echo ninja-build ;;
    *) echo "$1" ;;
  esac
}

install_missing() {
  local missing pkgs=() t
  missing=$(vm_missing_tools)
  for t in qemu-nbd qemu-img ninja; do command -v "$t" >/dev/null 2>&1 || missing+=$'\n'$t; done
  for t in $missing; do pkgs+=("$(package_of "$t")"); done
  ((${#pkgs[@]} == 0)) && return 0
  if [[ $(id -u) -ne 0 ]]; then
    echo "missing: ${pkgs[*]} (install them, or run as root)"
    return 1
  fi
  vm_log "installing ${pkgs[*]}"
  apt-get install -y -qq "${pkgs[@]}" >/dev/null 2>&1 ||
    { apt-get update -qq >/dev/null 2>&1 && apt-get install -y -qq "${pkgs[@]}" >/dev/null 2>&1; } ||
    { echo "cannot install ${pkgs[*]}"; return 1; }
}

# The loop driver is a module of Debian's kernel, not among the ones the
# real-kernel test loads. It is taken from the same kernel package into a
# cache of its own, so the shared kernel cache stays as vm_kernel made it.
loop_module() {
  local pkg dir tmp f
  pkg=$(basename "$(dirname "$VM_MODDIR")")
  dir=$VM_CACHE/bench-modules/$pkg
  if [[ ! -s $dir/loop.ko ]]; then
    vm_log "fetching loop.ko from $pkg"
    tmp=$(mktemp -d) || return 1
    (cd "$tmp" && apt-get download "$pkg" 2>&1 | grep -v '^W: Download is performed unsandboxed' >&2)
    dpkg-deb -x "$tmp"/"$pkg"_*.deb "$tmp/unpack" 2>/dev/null
    mkdir -p "$tmp/m"
    if ! vm_copy_module "$tmp/unpack/lib/modules" loop "$tmp/m" 2>/dev/null; then
      rm -rf "$tmp"
      vm_log "no loop module in $pkg"
      return 1
    fi
    mkdir -p "$dir" && cp "$tmp/m/loop.ko" "$dir/loop.ko.tmp" && mv "$dir/loop.ko.tmp" "$dir/loop.ko"
    rm -rf "$tmp"
  fi
  echo "$dir/loop.ko"
}

# ---- Figures ----

# report CONSOLE_LOG KERNEL: the tables and the RATIO lines of a run.
report() {
  local status=0
  grep -a '^PELNIX-VM: \(BENCH\|RSS\|CPUS\|TARGETS\)' "$1" | sed 's/\r$//' | awk -v kernel="$2" '
    $2 == "RSS" { rss[$3] = $4; next }
    $2 == "CPUS" { cpus = $3; next }
    # The targets the VM set out to serve: one that never came up leaves
    # its ratios missing.
    $2 == "TARGETS" { listed = 1; for (i = 3; i <= NF; i++) meant[$i] = 1; next }
    !(($4) in seen) { seen[$4] = 1; order[++norder] = $4 }
    { ran[$3] = 1 }
    $5 == "failed" { next }
    {
      split($5, fb, "="); split($6, fn, "="); split($7, fc, "=")
      bytes = fb[2]; ns = fn[2]
      if (ns <= 0) next
      # The best round, and the CPU time it took.
      r = bytes / 1048576 / (ns / 1e9)
      if (($3, $4) in rate && rate[$3, $4] >= r) next
      rate[$3, $4] = r
      delete cpu[$3, $4]
      if (fc[2] != "-" && bytes > 0) cpu[$3, $4] = fc[2] / 100 / (bytes / 1073741824)
    }
    function cell(v, fmt) { return v == "" ? sprintf("%9s", "-") : sprintf(fmt, v) }
    END {
      # A log from before the VM listed its targets: the five first ones,
      # those with figures, and attach beside ublk, as runs then had it.
      if (!listed) {
        for (t in ran) meant[t] = 1
        split("root chain qemu-nbd-raw qemu-nbd-qcow2 loop", base, " ")
        for (t in base) meant[base[t]] = 1
        if ("ublk" in meant) meant["attach"] = 1
      }
      nall = split("root chain qemu-nbd-raw qemu-nbd-qcow2 loop ublk attach root-old chain-old", all, " ")
      ntargets = 0
      for (t = 1; t <= nall; t++) if (all[t] in meant) targets[++ntargets] = all[t]
      ntests = 0
      for (i = 1; i <= norder; i++) tests[++ntests] = order[i]
      # ours:theirs pairs, of the targets the run had
      nall = split("root:qemu-nbd-raw root:loop chain:qemu-nbd-qcow2 chain:loop" \
                   " ublk:qemu-nbd-raw ublk:loop attach:root attach:qemu-nbd-raw attach:loop ublk:attach" \
                   " root:root-old chain:chain-old", all, " ")
      npairs = 0
      for (p = 1; p <= nall; p++) {
        split(all[p], pr, ":")
        if ((pr[1] in meant) && (pr[2] in meant)) pairs[++npairs] = all[p]
      }
      printf "\nMiB/s (best round; fsync-* in 4 KiB operations per second), kernel %s, %s vCPU under TCG\n%-17s", kernel, cpus == "" ? 1 : cpus, ""
      for (t = 1; t <= ntargets; t++) printf " %14s", targets[t]
      printf "\n"
      for (s = 1; s <= ntests; s++) {
        printf "%-17s", tests[s]
        scale = tests[s] ~ /^fsync-/ ? 256 : 1
        for (t = 1; t <= ntargets; t++) {
          r = rate[targets[t], tests[s]]
          printf " %14s", cell(r == "" ? "" : r * scale, "%14.1f")
        }
        printf "\n"
      }
      printf "\nserver CPU seconds per GiB\n"
      for (s = 1; s <= ntests; s++) {
        printf "%-17s", tests[s]
        for (t = 1; t <= ntargets; t++) printf " %14s", cell(cpu[targets[t], tests[s]], "%14.2f")
        printf "\n"
      }
      printf "%-17s", "peak RSS KiB"
      for (t = 1; t <= ntargets; t++) printf " %14s", cell(rss[targets[t]], "%14d")
      printf "\n\n"
      missing = 0
      for (p = 1; p <= npairs; p++) {
        split(pairs[p], pr, ":")
        for (s = 1; s <= ntests; s++) {
          a = rate[pr[1], tests[s]]; b = rate[pr[2], tests[s]]
          if (a == "" || b == "" || b == 0) { missing++; continue }
          printf "RATIO %s %s / %s: %.2f\n", tests[s], pr[1], pr[2], a / b
        }
      }
      if (missing) { printf "incomplete run: %d ratios missing; see the console log\n", missing; exit 1 }
    }' || status=1
  if grep -aq 'CHECK .* WRONG' "$1"; then
    echo "some target served wrong bytes; see above"
    status=1
  fi
  return $status
}

main() {
  install_missing || exit 1
  vm_kernel || exit 1
  kernel=$(basename "$(dirname "$VM_MODDIR")")
  kernel=${kernel#linux-image-}
  loop_ko=$(loop_module) || exit 1

  mkdir -p "$build" && build=$(cd "$build" && pwd)
  if [[ ! -e $build/CMakeCache.txt ]]; then
    cmake -S "$VM_SRC" -B "$build" -G Ninja >/dev/null || exit 1
  fi
  cmake --build "$build" --target vm_bench_disks -j 6 >/dev/null || { echo "vm_bench_disks does not build"; exit 1; }
  if [[ -n ${BENCH_MAPPER:-} ]]; then
    mapper=$BENCH_MAPPER  # a static pelnix-mapper built elsewhere, to compare builds
  else
    mapper=$(vm_static_mapper "$build/vm-static" 2>"$build/vm-static.log") ||
      { cat "$build/vm-static.log"; exit 1; }
  fi
  # pelnix-disk as built, with the libraries it links (GnuTLS has no static
  # build).
  cmake --build "$build" --target pelnix-disk -j 6 >/dev/null || { echo "pelnix-disk does not build"; exit 1; }
  work=$build/vm-bench

  # ---- Disks ----

  rm -rf "$work" && mkdir -p "$work/data/disks" "$work/host"
  data=$work/data/disks
  "$build/bench/vm_bench_disks" "$work/host" "$mib" || exit 1
  mv "$work"/host/{bench,chain-base,chain-mid,chain-top}.cow "$data/"
  if [[ -n ${BENCH_OLD_MAPPER:-} ]]; then
    # The old build's own root and chain top; the chain's lower files, opened
    # read-only by both, are shared.
    cp "$data/bench.cow" "$data/bench-old.cow"
    cp "$data/chain-top.cow" "$data/chain-top-old.cow"
  fi
  cp "$work/host/bench.raw" "$data/loop.raw"
  # attach takes the disk's writer lock: each attach target its own copy.
  cp "$data/bench.cow" "$data/attach.cow"
  ((ublk)) && cp "$data/bench.cow" "$data/ublk.cow"
  (
    cd "$work/host" &&
      qemu-img convert -q -f raw -O qcow2 bench.raw base.qcow2 &&
      # Safe rebasing writes into the overlay exactly the clusters in which the
      # old backing file (the view) differs from the new one.
      qemu-img create -q -f qcow2 -b view-mid.raw -F raw mid.qcow2 &&
      qemu-img rebase -q -f qcow2 -b base.qcow2 -F qcow2 mid.qcow2 &&
      qemu-img create -q -f qcow2 -b view-top.raw -F raw top.qcow2 &&
      qemu-img rebase -q -f qcow2 -b mid.qcow2 -F qcow2 top.qcow2 &&
      qemu-img compare -q top.qcow2 view-top.raw
  ) || { echo "cannot build the qcow2 chain"; exit 1; }
  mv "$work"/host/{base,mid,top}.qcow2 "$work/host/bench.raw" "$data/"
  # The checksummed window: 16 MiB from the middle of the partition.
  window=$((mib / 2))
  ((window + 16 > mib)) && window=0
  sum() { dd if="$1" bs=1M skip="$window" count=16 2>/dev/null | md5sum | cut -d' ' -f1; }
  {
    echo "flat $(sum "$data/bench.raw")"
    echo "chain $(sum "$work/host/view-top.raw")"
  } >"$data/expected.txt"
  rm -f "$work"/host/view-*.raw

  # ---- The VM ----

  root=$work/initramfs
  vm_initramfs_tree "$root"
  cp "$loop_ko" "$root/lib/modules/"
  echo loop >>"$root/lib/modules/order"
  cp "$mapper" "$root/bin/pelnix-mapper"
  [[ -n ${BENCH_OLD_MAPPER:-} ]] && cp "$BENCH_OLD_MAPPER" "$root/bin/pelnix-mapper-old"
  vm_copy_with_libs "$build/pelnix-disk" "$root" /bin/pelnix-disk
  gcc -static -O2 -Wall -Wextra -Werror -pthread -o "$root/bin/vm_io" "$VM_SRC/bench/vm_io.c" || exit 1
  vm_copy_with_libs "$(command -v qemu-nbd)" "$root"
  # e2fsprogs' mke2fs (busybox's makes ext2 only), under a name of its own.
  vm_copy_with_libs "$(command -v mke2fs)" "$root"
  ln -s "$(command -v mke2fs)" "$root/bin/mke2fs.e2fsprogs"
  mkdir -p "$root/var/lock"  # qemu-nbd -c keeps its socket there
  cat >"$root/run.sh" <<'EOF'
#!/bin/sh
# Runs inside the VM. Every target is mapped at once, and each test runs on
# every target in turn, ROUNDS times over, so that targets are compared at
# nearly the same moment: under emulation the host's load moves the figures
# more than most differences between servers do.
cd /data/disks || exit 1
MIB=${BENCH_MIB:-256}
SECS=${BENCH_SECS:-2}
ROUNDS=${BENCH_ROUNDS:-2}
DEPTHS=$(echo "${BENCH_DEPTHS:-1,8}" | tr , " ")
# Random writes at 8 in flight, or at every depth of the ublk run.
WRITE_DEPTHS=8
[ "${BENCH_UBLK:-0}" = 1 ] && WRITE_DEPTHS=$DEPTHS
WINDOW=$((MIB / 2))
[ $((WINDOW + 16)) -gt $MIB ] && WINDOW=0
say() { echo "PELNIX-VM: $*"; }

# target device server-pid checksum-name files...
TARGETS="root chain qemu-nbd-raw qemu-nbd-qcow2 loop attach"
[ "${BENCH_UBLK:-0}" = 1 ] && TARGETS="$TARGETS ublk"
[ -x /bin/pelnix-mapper-old ] && TARGETS="$TARGETS root-old chain-old"
dev_root=/dev/nbd0 dev_chain=/dev/nbd1 dev_qemu_nbd_raw=/dev/nbd2 dev_qemu_nbd_qcow2=/dev/nbd3 dev_loop=/dev/loop0
dev_root_old=/dev/nbd4 dev_chain_old=/dev/nbd5 dev_ublk=/dev/ublkb0p1 dev_attach=/dev/nbd6p1
files_ublk=ublk.cow files_attach=attach.cow sum_ublk=flat sum_attach=flat
files_root=bench.cow files_chain="chain-base.cow chain-mid.cow chain-top.cow" files_qemu_nbd_raw=bench.raw
files_root_old=bench-old.cow files_chain_old="chain-base.cow chain-mid.cow chain-top-old.cow"
sum_root_old=flat sum_chain_old=chain
files_qemu_nbd_qcow2="base.qcow2 mid.qcow2 top.qcow2" files_loop=loop.raw
sum_root=flat sum_chain=chain sum_qemu_nbd_raw=flat sum_qemu_nbd_qcow2=chain sum_loop=flat
var() { eval "echo \"\$${1}_$(echo "$2" | tr - _)\""; }
# What the run sets out to serve, so that the report counts a target that
# never came up as missing.
say "TARGETS $TARGETS"

# CPU ticks (user + system) of a process; "-" without one.
ticks() { if [ -n "$1" ]; then awk '{ print $14 + $15 }' "/proc/$1/stat"; else echo -; fi; }

# measure TARGET TEST COMMAND...: one BENCH line.
measure() {
  target=$1 test=$2
  shift 2
  pid=$(var pid "$target")
  c0=$(ticks "$pid")
  if out=$("$@" 2>/tmp/io.err); then
    c1=$(ticks "$pid")
    cpu=-
    [ "$c0" = - ] || cpu=$((c1 - c0))
    say "BENCH $target $test $out ticks=$cpu"
  else
    say "BENCH $target $test failed"
    sed 's/^/PELNIX-VM:   | /' /tmp/io.err
  fi
}

ready() {
  i=0
  while [ ! -e "/sys/block/$1/pid" ] && [ $i -lt 600 ]; do usleep 50000; i=$((i + 1)); done
  [ -e "/sys/block/$1/pid" ]
}

released() {
  i=0
  while [ -e "/sys/block/$1/pid" ] && [ $i -lt 200 ]; do usleep 50000; i=$((i + 1)); done
}

# ---- Mapping ----
MAPPED=""
map_pelnix() {  # TARGET FILE NBD [MAPPER]
  ${4:-/bin/pelnix-mapper} -q "$2" 1 "/dev/$3" >"/tmp/$1.out" 2>"/tmp/$1.err" &
  eval "pid_$(echo "$1" | tr - _)=$!"
  if ready "$3"; then MAPPED="$MAPPED $1"; else say "pelnix-mapper did not map $2"; cat "/tmp/$1.err"; fi
}
map_qemu() {  # TARGET FORMAT FILE NBD
  qemu-nbd --fork --pid-file="/tmp/$4.pid" -c "/dev/$4" -f "$2" "$3"
  if ready "$4"; then
    eval "pid_$(echo "$1" | tr - _)=$(cat "/tmp/$4.pid")"
    MAPPED="$MAPPED $1"
  else
    say "qemu-nbd did not map $3"
  fi
}
map_pelnix root bench.cow nbd0
map_pelnix chain chain-top.cow nbd1
# An older build beside this one, when the host gave one (BENCH_OLD_MAPPER).
if [ -x /bin/pelnix-mapper-old ]; then
  map_pelnix root-old bench-old.cow nbd4 /bin/pelnix-mapper-old
  map_pelnix chain-old chain-top-old.cow nbd5 /bin/pelnix-mapper-old
fi
# pelnix-disk attach, the whole disk over NBD (through a socketpair) or
# over ublk; the partition the others serve is its first. Served once
# attach says so on standard error and the kernel's scan has made the
# partition's node: a minute at most, since under emulation on a loaded
# host the scan alone has taken 11 s.
map_attach() {  # TARGET FILE [NBD]
  if [ -n "$3" ]; then
    pelnix-disk attach "$2" "/dev/$3" >"/tmp/$1.out" 2>"/tmp/$1.err" &
  else
    pelnix-disk attach --ublk "$2" >"/tmp/$1.out" 2>"/tmp/$1.err" &
  fi
  pid=$!
  eval "pid_$1=$pid"
  dev=$(var dev "$1")
  i=0
  while [ $i -lt 1200 ] && kill -0 "$pid" 2>/dev/null; do
    if [ -b "$dev" ] && grep -q " is attached to " "/tmp/$1.err"; then
      MAPPED="$MAPPED $1"
      return 0
    fi
    usleep 50000
    i=$((i + 1))
  done
  say "attach did not serve $2 as $dev"
  sed "s/^/PELNIX-VM:   $1| /" "/tmp/$1.out" "/tmp/$1.err"
}
if [ "${BENCH_UBLK:-0}" = 1 ]; then
  say "CPUS $(grep -c ^processor /proc/cpuinfo)"
  map_attach ublk ublk.cow
fi
map_attach attach attach.cow nbd6
map_qemu qemu-nbd-raw raw bench.raw nbd2
map_qemu qemu-nbd-qcow2 qcow2 top.qcow2 nbd3
if losetup /dev/loop0 loop.raw; then MAPPED="$MAPPED loop"; else say "losetup failed"; fi

# ---- Reads ----
round=1
while [ $round -le "$ROUNDS" ]; do
  for t in $MAPPED; do
    # A quiet moment first: a server that maps file pages to serve them
    # (the ublk target) gives them back when idle, so that the drop takes
    # them too.
    sleep 2
    /bin/vm_io drop $(var files "$t")
    measure "$t" cold-read /bin/vm_io read "$(var dev "$t")" 1048576 "$MIB"
  done
  for t in $MAPPED; do measure "$t" warm-read /bin/vm_io read "$(var dev "$t")" 1048576 "$MIB"; done
  for bs in 4 128; do
    for depth in $DEPTHS; do
      for t in $MAPPED; do
        measure "$t" "rand-${bs}k-qd$depth" /bin/vm_io rand "$(var dev "$t")" $((bs * 1024)) $depth "$SECS" $round
      done
    done
  done
  round=$((round + 1))
done

for t in $MAPPED; do
  got=$(dd if="$(var dev "$t")" bs=1M skip=$WINDOW count=16 iflag=direct 2>/dev/null | md5sum | cut -d' ' -f1)
  want=$(sed -n "s/^$(var sum "$t") //p" expected.txt)
  if [ "$got" = "$want" ]; then say "CHECK $t ok"; else say "CHECK $t WRONG BYTES ($got, not $want)"; fi
done

# ---- Writes: the first pass allocates where a chain's top lacks grains,
# later passes rewrite in place ----
round=1
while [ $round -le "$ROUNDS" ]; do
  test=seq-write
  [ $round -gt 1 ] && test=rewrite
  for t in $MAPPED; do measure "$t" $test /bin/vm_io write "$(var dev "$t")" 1048576 "$MIB"; done
  round=$((round + 1))
done

# ---- Writes that ask for stability: each flush reaches the server's files
# (or qemu-nbd's), so these show what durability costs ----
round=1
while [ $round -le "$ROUNDS" ]; do
  for depth in $WRITE_DEPTHS; do
    for t in $MAPPED; do
      measure "$t" rand-write-4k-qd$depth /bin/vm_io randwrite "$(var dev "$t")" 4096 $depth "$SECS" $round
    done
  done
  for t in $MAPPED; do measure "$t" fsync-4k /bin/vm_io fsync "$(var dev "$t")" 4096 "$SECS" $round; done
  round=$((round + 1))
done
# A journal-heavy file system load, on an ext4 made on each target.
FS_MOUNTED=""
for t in $MAPPED; do
  mkdir -p "/mnt/$t"
  if /bin/mke2fs.e2fsprogs -q -F -t ext4 -E nodiscard "$(var dev "$t")" >/tmp/mkfs.out 2>&1 &&
    mount -t ext4 "$(var dev "$t")" "/mnt/$t"; then
    FS_MOUNTED="$FS_MOUNTED $t"
  else
    say "BENCH $t fsync-files failed"
    sed 's/^/PELNIX-VM:   | /' /tmp/mkfs.out
  fi
done
round=1
while [ $round -le "$ROUNDS" ]; do
  for t in $FS_MOUNTED; do
    mkdir "/mnt/$t/$round"
    measure "$t" fsync-files /bin/vm_io files "/mnt/$t/$round" 4096 "$SECS"
  done
  round=$((round + 1))
done
for t in $FS_MOUNTED; do umount "/mnt/$t" || say "umount /mnt/$t failed"; done

# ---- Unmapping ----
for t in root chain qemu-nbd-raw qemu-nbd-qcow2 root-old chain-old ublk attach; do
  pid=$(var pid "$t")
  [ -n "$pid" ] && say "RSS $t $(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status")"
done
# stop SIGNAL TARGET...: ends our servers and shows what they said.
stop() {
  sig=$1
  shift
  for t in "$@"; do
    pid=$(var pid "$t")
    [ -n "$pid" ] || continue
    kill -"$sig" "$pid"
    wait "$pid"
    sed "s/^/PELNIX-VM:   $t stderr| /" "/tmp/$t.err"
  done
}
stop TERM ublk attach
losetup -d /dev/loop0 2>/dev/null
for n in 2 3; do qemu-nbd -d /dev/nbd$n >/dev/null 2>&1; done
stop USR1 root chain root-old chain-old
EOF
  vm_pack "$root" "$work/initramfs.cpio.gz"
  vm_data_image "$work/data.img" $((mib * 14 + 512))M "$work/data" || exit 1

  start=$SECONDS
  # max_part: the kernel makes attach's partition devices only when the nbd
  # module may have them.
  vm_boot "$work/initramfs.cpio.gz" "$work/data.img" "$work/console.log" 3600 4096 \
    "NBDS_MAX=8 NBD_MAX_PART=8 BENCH_UBLK=$ublk BENCH_DEPTHS=${depths// /,} BENCH_MIB=$mib BENCH_SECS=$secs BENCH_ROUNDS=$rounds"
  vm_log "VM ran $((SECONDS - start)) s"
  grep -a '^PELNIX-VM:' "$work/console.log" | sed 's/\r$//' | grep -v -e '^PELNIX-VM: BENCH [^ ]* [^ ]* bytes' -e '^PELNIX-VM: RSS'
  report "$work/console.log" "$kernel"
}

if [[ ${1:-} == --report ]]; then
  report "${2:?usage: vm_nbd_bench.sh --report CONSOLE_LOG [KERNEL]}" "${3:-?}"
  exit
fi
# All of the run is one function, read whole before it starts, so that the
# script may change on disk while a run is under way.
main "$@"
exit
