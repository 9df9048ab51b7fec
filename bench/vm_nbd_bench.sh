#!/usr/bin/env bash
# Sequential throughput of a mapped partition on the real kernel's NBD
# driver, against the same bytes served as a raw image by qemu-nbd, the
# server a user would pick instead. One throwaway VM (software emulation)
# runs both: dd with 1 MiB blocks and direct I/O, writing then reading back
# BENCH_MIB MiB (default 256) through /dev/nbd0 (pelnix-mapper on a COW
# disk) and /dev/nbd1 (qemu-nbd on a raw file), both files on the same data
# disk. Absolute figures under emulation are slow; the ratios are what count.
#
#   bench/vm_nbd_bench.sh BUILD_DIR [VM_DISKS]
#
# Needs what tests/vm/run_vm_test.sh needs, and qemu-nbd (qemu-utils).
set -uo pipefail
source "$(dirname "$0")/../tests/vm/vm_lib.sh"

build=${1:?usage: vm_nbd_bench.sh BUILD_DIR [VM_DISKS]}
build=$(cd "$build" && pwd)
disks_tool=${2:-$build/tests/vm_disks}
mib=${BENCH_MIB:-256}
work=$build/vm-bench

missing=$(vm_missing_tools) || { echo "missing: ${missing//$'\n'/ }"; exit 1; }
qemu_nbd=$(command -v qemu-nbd) || { echo "missing: qemu-nbd (package qemu-utils)"; exit 1; }
[[ -x $disks_tool ]] || { echo "$disks_tool is not built"; exit 1; }
vm_kernel || exit 1
mapper=$(vm_static_mapper "$build/vm-static") || exit 1

rm -rf "$work" && mkdir -p "$work/data/disks" "$work/host"
"$disks_tool" make "$work/host" || exit 1
cp "$work/host/bench.cow" "$work/data/disks/"
sectors=$(sed -n 's/^bench.partition.sectors //p' "$work/host/manifest.txt")
truncate -s $((sectors * 512)) "$work/data/disks/bench.raw"

root=$work/initramfs
vm_initramfs_tree "$root"
cp "$mapper" "$root/bin/pelnix-mapper"
vm_copy_with_libs "$qemu_nbd" "$root"
mkdir -p "$root/var/lock"  # qemu-nbd -c keeps its socket there
cat >"$root/run.sh" <<'EOF'
#!/bin/sh
# Runs inside the VM: write, then read back, each device in turn.
cd /data/disks || exit 1
MIB=${BENCH_MIB:-256}
say() { echo "PELNIX-VM: $*"; }

# Elapsed hundredths of a second of a command, from /proc/uptime.
hundredths() {
  t0=$(cut -d' ' -f1 /proc/uptime)
  "$@" 2>/tmp/dd.err || { sed 's/^/PELNIX-VM:   | /' /tmp/dd.err >&2; echo fail; return; }
  t1=$(cut -d' ' -f1 /proc/uptime)
  echo "$t0 $t1" | awk '{ printf "%d\n", ($2 - $1) * 100 }'
}

ready() {
  i=0
  while [ ! -e "/sys/block/$1/pid" ] && [ $i -lt 600 ]; do usleep 50000; i=$((i + 1)); done
  [ -e "/sys/block/$1/pid" ]
}

# A COW root disk does not store all-zero sectors, so write real data.
head -c $((MIB << 20)) /dev/urandom >/tmp/pattern

measure() {  # name device
  w=$(hundredths dd if=/tmp/pattern of="$2" bs=1M count="$MIB" oflag=direct conv=fsync)
  echo 3 >/proc/sys/vm/drop_caches
  r=$(hundredths dd if="$2" of=/dev/null bs=1M count="$MIB" iflag=direct)
  say "BENCH $1 write_cs=$w read_cs=$r mib=$MIB"
}

/bin/pelnix-mapper -q bench.cow 1 /dev/nbd0 >/tmp/m.out 2>/tmp/m.err &
mapper=$!
if ready nbd0; then measure pelnix /dev/nbd0; else say "pelnix-mapper did not map"; cat /tmp/m.err; fi
kill -USR1 $mapper
wait $mapper

qemu-nbd --fork -c /dev/nbd1 -f raw bench.raw
if ready nbd1; then measure qemu-nbd /dev/nbd1; else say "qemu-nbd did not map"; fi
qemu-nbd -d /dev/nbd1 >/dev/null
EOF
vm_pack "$root" "$work/initramfs.cpio.gz"
vm_data_image "$work/data.img" 2G "$work/data" || exit 1

start=$SECONDS
vm_boot "$work/initramfs.cpio.gz" "$work/data.img" "$work/console.log" 1800 2048 "BENCH_MIB=$mib"
vm_log "VM ran $((SECONDS - start)) s"
grep -a '^PELNIX-VM:' "$work/console.log" | sed 's/\r$//' | grep -v '^PELNIX-VM: BENCH'

# Figures as MiB/s and the ratios pelnix / qemu-nbd.
grep -a '^PELNIX-VM: BENCH' "$work/console.log" | sed 's/\r$//' | awk '
  { split($4, w, "="); split($5, r, "="); split($6, m, "=");
    name[NR] = $3; wr[NR] = w[2]; rd[NR] = r[2]; mib = m[2] }
  function rate(cs) { return cs > 0 ? mib * 100 / cs : 0 }
  function show(cs) { return cs == "fail" ? "   failed" : sprintf("%7.2f MiB/s", rate(cs)) }
  END {
    for (i = 1; i <= NR; i++)
      printf "%-9s write %s   read %s   (%d MiB)\n", name[i], show(wr[i]), show(rd[i]), mib
    if (NR != 2 || wr[1] == "fail" || wr[2] == "fail" || rd[1] == "fail" || rd[2] == "fail") {
      print "incomplete run, no ratios; see the console log"; exit 1 }
    printf "ratio     write %7.2f x        read %7.2f x        (%s / %s; aim: read >= 0.8, write >= 0.6)\n",
      rate(wr[1]) / rate(wr[2]), rate(rd[1]) / rate(rd[2]), name[1], name[2]
  }'
