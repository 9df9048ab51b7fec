#!/usr/bin/env bash
# pelnix-disk convert against qemu-img convert on the same 1 GiB of data:
# raw -> COW against raw -> qcow2, and COW -> raw against qcow2 -> raw. The
# image holds 512 MiB of random data, 256 MiB of written zeros and 256 MiB
# of holes, in 8 MiB stripes. Each conversion runs 5 times (warm page
# cache, new file each time); the median times and their ratios (ours /
# qemu-img, lower is better) are printed, the ratios as RATIO lines.
#   bench/convert_bench.sh [build directory] [--rounds N]
# Needs about 4 GiB in TMPDIR.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
[[ $# -gt 0 ]] && shift
rounds=5
[[ ${1:-} == --rounds ]] && rounds=$2
command -v qemu-img >/dev/null || { echo "qemu-img is missing (Debian package qemu-utils)"; exit 1; }
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j 6 --target pelnix-disk >/dev/null
disk=$build/pelnix-disk
work=$(mktemp -d "${TMPDIR:-/tmp}/convert-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

raw=$work/src.img
truncate -s 1G "$raw"
for ((i = 0; i < 128; i += 4)); do
  dd if=/dev/urandom of="$raw" bs=8M seek=$i count=2 conv=notrunc status=none   # data
  dd if=/dev/zero of="$raw" bs=8M seek=$((i + 2)) count=1 conv=notrunc status=none  # zeros
done                                                                             # the rest: holes
"$disk" convert -q "$raw" "$work/src.cow"
qemu-img convert -f raw -O qcow2 "$raw" "$work/src.qcow2"

# Median wall time in seconds of `rounds` runs of the command; the output
# file (last argument) is removed before each run.
median() {
  local out=${!#} times=() t0 t1
  for ((r = 0; r < rounds; r++)); do
    rm -f "$out"
    sync
    t0=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    t1=$(date +%s.%N)
    times+=("$(echo "$t1 - $t0" | bc -l)")
  done
  printf '%s\n' "${times[@]}" | sort -g | sed -n "$(((rounds + 1) / 2))p"
}

ours_in=$(median "$disk" convert -q -y "$raw" "$work/out.cow")
qemu_in=$(median qemu-img convert -f raw -O qcow2 "$raw" "$work/out.qcow2")
ours_out=$(median "$disk" convert -q -y "$work/src.cow" "$work/out.img")
qemu_out=$(median qemu-img convert -f qcow2 -O raw "$work/src.qcow2" "$work/out2.img")
cmp -n 1073741824 "$raw" "$work/out.img"

printf 'raw -> cow    %8.3f s   raw -> qcow2 (qemu-img) %8.3f s\n' "$ours_in" "$qemu_in"
printf 'cow -> raw    %8.3f s   qcow2 -> raw (qemu-img) %8.3f s\n' "$ours_out" "$qemu_out"
printf 'RATIO convert-raw-to-cow/qemu-img %.2f\n' "$(echo "$ours_in / $qemu_in" | bc -l)"
printf 'RATIO convert-cow-to-raw/qemu-img %.2f\n' "$(echo "$ours_out / $qemu_out" | bc -l)"
