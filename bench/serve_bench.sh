#!/usr/bin/env bash
# pelnix-disk serve against its peers on the same data, on this host (no
# VM): qemu-nbd on a raw image and on a qcow2 image, and nbdkit's file
# plugin on the raw image, each on a UNIX socket with 4 clients allowed.
# fio's nbd engine (libnbd) runs sequential 1 MiB reads and writes at queue
# depth 4 and 4 KiB random reads at queue depth 1 and 16, each for a few
# seconds; nbdcopy copies the whole disk out. The best of ROUNDS rounds
# counts (the targets take turns in each round, so load on the machine
# touches them alike), in MiB/s. The last lines read
#
#   RATIO <test> <ours> / <theirs>: <x.xx>
#
# for ours against qemu-nbd-raw, qemu-nbd-qcow2 and nbdkit-file. Absolute
# figures depend on the machine; the ratios are what count.
#
#   bench/serve_bench.sh [BUILD_DIR] [--rounds N] [--seconds S] [--size MiB]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
[[ $# -gt 0 && $1 != --* ]] && { build=$1; shift; }
rounds=3 seconds=4 size=512
while [[ $# -gt 0 ]]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --size) size=$2; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
export PATH=/usr/bin:$PATH  # the distribution's Python for nbdsh and libnbd
for t in qemu-img qemu-nbd nbdkit fio nbdcopy; do
  command -v "$t" >/dev/null || { echo "$t is missing (qemu-utils, nbdkit, fio, libnbd-bin)" >&2; exit 1; }
done
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j 6 --target pelnix-disk >/dev/null
disk_bin=$(pwd)/$build/pelnix-disk

W=$(mktemp -d "${TMPDIR:-/tmp}/pelnix-serve-bench.XXXXXX")
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do while kill -0 "$p" 2>/dev/null; do sleep 0.05; done; done
  rm -rf "$W"
}
trap cleanup EXIT

echo "Making $size MiB of data as raw, qcow2 and COW"
"$disk_bin" create -q "$W/d.cow" "${size}M" >/dev/null
bytes=$("$disk_bin" info --json "$W/d.cow" | python3 -c 'import json,sys; print(json.load(sys.stdin)["virtual-size"])')
head -c "$bytes" /dev/urandom >"$W/raw.img"
qemu-img convert -f raw -O qcow2 "$W/raw.img" "$W/d.qcow2"
"$disk_bin" serve --fork --socket "$W/fill" "$W/d.cow"
qemu-img convert -n -f raw -O raw "$W/raw.img" "nbd+unix:///?socket=$W/fill"
while [[ -e $W/fill ]]; do sleep 0.05; done

# start NAME: a server for NAME on $W/NAME.sock, its pid in pids.
start() {
  local sock=$W/$1.sock
  rm -f "$sock"
  case $1 in
    ours)
      "$disk_bin" serve --fork --persistent --shared 4 --pid-file "$W/ours.pid" --socket "$sock" "$W/d.cow"
      pids+=("$(cat "$W/ours.pid")") ;;
    qemu-nbd-raw)
      qemu-nbd -f raw -t -e 4 --cache=writeback -k "$sock" "$W/raw.img" & pids+=("$!") ;;
    qemu-nbd-qcow2)
      qemu-nbd -f qcow2 -t -e 4 --cache=writeback -k "$sock" "$W/d.qcow2" & pids+=("$!") ;;
    nbdkit-file)
      nbdkit -f -U "$sock" file "$W/raw.img" & pids+=("$!") ;;
  esac
  while [[ ! -S $sock ]]; do sleep 0.05; done
}

# fio_mibs NAME RW BS DEPTH: MiB/s of one fio job against NAME.
fio_mibs() {
  fio --name=b --ioengine=nbd --uri="nbd+unix:///?socket=$W/$1.sock" --rw="$2" --bs="$3" --iodepth="$4" \
    --size="$bytes" --time_based --runtime="$seconds" --output-format=json 2>/dev/null |
    python3 -c 'import json,sys
t=sys.stdin.read()
j=json.loads(t[t.index("{"):])["jobs"][0]  # the engine prints a line before the JSON
print("%.1f" % ((j["read"]["bw"] + j["write"]["bw"]) / 1024))'
}

copy_mibs() {
  local t0 t1
  t0=$(date +%s.%N)
  nbdcopy "nbd+unix:///?socket=$W/$1.sock" null: 
  t1=$(date +%s.%N)
  python3 -c "print('%.1f' % ($bytes / 1048576 / ($t1 - $t0)))"
}

targets=(ours qemu-nbd-raw qemu-nbd-qcow2 nbdkit-file)
tests=(seq-read seq-write rand4k-qd1 rand4k-qd16 nbdcopy)
declare -A best
for t in "${targets[@]}"; do start "$t"; done
for ((r = 1; r <= rounds; r++)); do
  echo "Round $r of $rounds"
  for t in "${targets[@]}"; do
    for s in "${tests[@]}"; do
      case $s in
        seq-read) v=$(fio_mibs "$t" read 1M 4) ;;
        seq-write) v=$(fio_mibs "$t" write 1M 4) ;;
        rand4k-qd1) v=$(fio_mibs "$t" randread 4k 1) ;;
        rand4k-qd16) v=$(fio_mibs "$t" randread 4k 16) ;;
        nbdcopy) v=$(copy_mibs "$t") ;;
      esac
      old=${best[$t,$s]:-0}
      best[$t,$s]=$(python3 -c "print(max($old, $v))")
    done
  done
done

printf '\nMiB/s, best of %d rounds of %d s (%d MiB of data)\n%-14s' "$rounds" "$seconds" "$size" test
for t in "${targets[@]}"; do printf ' %15s' "$t"; done
printf '\n'
for s in "${tests[@]}"; do
  printf '%-14s' "$s"
  for t in "${targets[@]}"; do printf ' %15s' "${best[$t,$s]}"; done
  printf '\n'
done
echo
for theirs in qemu-nbd-raw qemu-nbd-qcow2 nbdkit-file; do
  for s in "${tests[@]}"; do
    python3 -c "print('RATIO %s ours / %s: %.2f' % ('$s', '$theirs', ${best[ours,$s]} / ${best[$theirs,$s]}))"
  done
done
