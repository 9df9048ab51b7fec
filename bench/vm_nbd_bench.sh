#!/usr/bin/env bash
# The export's speed on the real kernel's NBD driver, side by side with the
# servers a user would pick instead, in one throwaway VM on Debian's kernel
# (software emulation, one processor). Five targets serve the same bytes of
# one BENCH_MIB MiB partition (default 256):
#
#   root             pelnix-mapper on a COW root disk holding the partition
#   chain            pelnix-mapper on the top of a 3-file COW chain
#   qemu-nbd-raw     qemu-nbd on the partition as a raw image
#   qemu-nbd-qcow2   qemu-nbd on a qcow2 chain of the same layout (qemu-img)
#   loop             the kernel's loop device on the raw image
#
# Each is measured with direct I/O (bench/vm_io.c): sequential cold reads
# (caches dropped) and warm reads of the whole partition in 1 MiB calls, 4 KiB
# and 128 KiB random reads with 1 and 8 requests in flight (BENCH_SECS
# seconds each, default 3), then sequential writes of the whole partition.
# Before the writes a 16 MiB window is checksummed against the host's copy,
# so a server that is fast but wrong shows. The server's CPU seconds per GiB
# and its peak RSS are printed too. Absolute figures under emulation are
# slow; the ratios are what count. The last lines read
#
#   RATIO <test> <ours> / <theirs>: <x.xx>
#
# for root against qemu-nbd-raw and loop, and chain against qemu-nbd-qcow2
# and loop.
#
#   bench/vm_nbd_bench.sh [BUILD_DIR]     (default: build in the source tree)
#
# Builds what it needs in BUILD_DIR and installs missing Debian packages
# (qemu-utils and the like) when run as root. The run's files stay in
# BUILD_DIR/vm-bench (console log: vm-bench/console.log).
set -uo pipefail
source "$(dirname "$0")/../tests/vm/vm_lib.sh"

build=${1:-$VM_SRC/build}
mib=${BENCH_MIB:-256}
secs=${BENCH_SECS:-3}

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
    f=$(find "$tmp/unpack/lib/modules" -name loop.ko 2>/dev/null | head -n 1)
    if [[ -z $f ]]; then
      rm -rf "$tmp"
      vm_log "no loop.ko in $pkg"
      return 1
    fi
    mkdir -p "$dir" && cp "$f" "$dir/loop.ko.tmp" && mv "$dir/loop.ko.tmp" "$dir/loop.ko"
    rm -rf "$tmp"
  fi
  echo "$dir/loop.ko"
}

# ---- Figures ----

# report CONSOLE_LOG KERNEL: the tables and the RATIO lines of a run.
report() {
  local status=0
  grep -a '^PELNIX-VM: \(BENCH\|RSS\)' "$1" | sed 's/\r$//' | awk -v kernel="$2" '
    BEGIN {
      ntargets = split("root chain qemu-nbd-raw qemu-nbd-qcow2 loop", targets, " ")
      ntests = split("cold-read warm-read seq-write rand-4k-qd1 rand-4k-qd8 rand-128k-qd1 rand-128k-qd8", tests, " ")
      # ours:theirs pairs
      npairs = split("root:qemu-nbd-raw root:loop chain:qemu-nbd-qcow2 chain:loop", pairs, " ")
    }
    $2 == "RSS" { rss[$3] = $4; next }
    $5 == "failed" { next }
    {
      split($5, fb, "="); split($6, fn, "="); split($7, fc, "=")
      bytes = fb[2]; ns = fn[2]
      if (ns > 0) rate[$3, $4] = bytes / 1048576 / (ns / 1e9)
      if (fc[2] != "-" && bytes > 0) cpu[$3, $4] = fc[2] / 100 / (bytes / 1073741824)
    }
    function cell(v, fmt) { return v == "" ? sprintf("%9s", "-") : sprintf(fmt, v) }
    END {
      printf "\nMiB/s, %s, 1 vCPU under TCG\n%-14s", kernel, ""
      for (t = 1; t <= ntargets; t++) printf " %14s", targets[t]
      printf "\n"
      for (s = 1; s <= ntests; s++) {
        printf "%-14s", tests[s]
        for (t = 1; t <= ntargets; t++) printf " %14s", cell(rate[targets[t], tests[s]], "%14.1f")
        printf "\n"
      }
      printf "\nserver CPU seconds per GiB\n"
      for (s = 1; s <= ntests; s++) {
        printf "%-14s", tests[s]
        for (t = 1; t <= ntargets; t++) printf " %14s", cell(cpu[targets[t], tests[s]], "%14.2f")
        printf "\n"
      }
      printf "%-14s", "peak RSS KiB"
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
  mapper=$(vm_static_mapper "$build/vm-static" 2>"$build/vm-static.log") ||
    { cat "$build/vm-static.log"; exit 1; }
  work=$build/vm-bench

  # ---- Disks ----

  rm -rf "$work" && mkdir -p "$work/data/disks" "$work/host"
  data=$work/data/disks
  "$build/bench/vm_bench_disks" "$work/host" "$mib" || exit 1
  mv "$work"/host/{bench,chain-base,chain-mid,chain-top}.cow "$data/"
  cp "$work/host/bench.raw" "$data/loop.raw"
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
  gcc -static -O2 -Wall -Wextra -Werror -pthread -o "$root/bin/vm_io" "$VM_SRC/bench/vm_io.c" || exit 1
  vm_copy_with_libs "$(command -v qemu-nbd)" "$root"
  mkdir -p "$root/var/lock"  # qemu-nbd -c keeps its socket there
  cat >"$root/run.sh" <<'EOF'
#!/bin/sh
# Runs inside the VM: every target in turn, every test on it.
cd /data/disks || exit 1
MIB=${BENCH_MIB:-256}
SECS=${BENCH_SECS:-3}
WINDOW=$((MIB / 2))
[ $((WINDOW + 16)) -gt $MIB ] && WINDOW=0
say() { echo "PELNIX-VM: $*"; }

# CPU ticks (user + system) of a process; "-" without one.
ticks() { if [ -n "$1" ]; then awk '{ print $14 + $15 }' "/proc/$1/stat"; else echo -; fi; }

# measure TARGET TEST PID COMMAND...: one BENCH line.
measure() {
  target=$1 test=$2 pid=$3
  shift 3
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

run_tests() {  # TARGET DEVICE SERVER-PID EXPECTED-SUM-NAME
  sync
  echo 3 >/proc/sys/vm/drop_caches
  measure "$1" cold-read "$3" /bin/vm_io read "$2" 1048576 "$MIB"
  measure "$1" warm-read "$3" /bin/vm_io read "$2" 1048576 "$MIB"
  for bs in 4 128; do
    for depth in 1 8; do
      measure "$1" "rand-${bs}k-qd$depth" "$3" /bin/vm_io rand "$2" $((bs * 1024)) $depth "$SECS" 7
    done
  done
  got=$(dd if="$2" bs=1M skip=$WINDOW count=16 iflag=direct 2>/dev/null | md5sum | cut -d' ' -f1)
  want=$(sed -n "s/^$4 //p" expected.txt)
  if [ "$got" = "$want" ]; then say "CHECK $1 ok"; else say "CHECK $1 WRONG BYTES ($got, not $want)"; fi
  measure "$1" seq-write "$3" /bin/vm_io write "$2" 1048576 "$MIB"
  [ -n "$3" ] && say "RSS $1 $(awk '/^VmHWM:/ { print $2 }' "/proc/$3/status")"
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

pelnix() {  # TARGET FILE EXPECTED
  /bin/pelnix-mapper -q "$2" 1 /dev/nbd0 >/tmp/m.out 2>/tmp/m.err &
  pid=$!
  if ready nbd0; then
    run_tests "$1" /dev/nbd0 $pid "$3"
  else
    say "pelnix-mapper did not map $2"
  fi
  kill -USR1 $pid
  wait $pid
  sed 's/^/PELNIX-VM:   stderr| /' /tmp/m.err
  released nbd0
}

qemu() {  # TARGET FORMAT FILE EXPECTED
  qemu-nbd --fork -c /dev/nbd1 -f "$2" "$3"
  if ready nbd1; then
    run_tests "$1" /dev/nbd1 "$(pidof qemu-nbd)" "$4"
  else
    say "qemu-nbd did not map $3"
  fi
  qemu-nbd -d /dev/nbd1 >/dev/null
  released nbd1
  while pidof qemu-nbd >/dev/null; do usleep 50000; done
}

pelnix root bench.cow flat
pelnix chain chain-top.cow chain
qemu qemu-nbd-raw raw bench.raw flat
qemu qemu-nbd-qcow2 qcow2 top.qcow2 chain
if losetup /dev/loop0 loop.raw; then
  run_tests loop /dev/loop0 "" flat
  losetup -d /dev/loop0
else
  say "losetup failed"
fi
EOF
  vm_pack "$root" "$work/initramfs.cpio.gz"
  vm_data_image "$work/data.img" $((mib * 10 + 512))M "$work/data" || exit 1

  start=$SECONDS
  vm_boot "$work/initramfs.cpio.gz" "$work/data.img" "$work/console.log" 3600 2048 "BENCH_MIB=$mib BENCH_SECS=$secs"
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
