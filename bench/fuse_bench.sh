#!/usr/bin/env bash
# pelnix-disk fuse against nbdfuse on the same data, on this host: nbdfuse
# over qemu-nbd on a raw image, and nbdfuse over pelnix-disk serve on a COW
# disk. fio's psync engine (one job, O_DIRECT, so no page cache answers in
# anyone's place) runs 4 KiB random reads and writes and 1 MiB sequential
# reads and writes on each mount's file for a few seconds. The targets take
# turns in each round, so load on the machine touches them alike; the
# median of ROUNDS rounds counts, in MiB/s. The last lines read
#
#   RATIO <test> ours / <theirs>: <x.xx>
#
# for ours against nbdfuse-qemu-nbd and nbdfuse-serve. Absolute figures
# depend on the machine; the ratios are what count.
#
#   bench/fuse_bench.sh [BUILD_DIR] [--rounds N] [--seconds S] [--size MiB]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
[[ $# -gt 0 && $1 != --* ]] && { build=$1; shift; }
rounds=5 seconds=3 size=512
while [[ $# -gt 0 ]]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --size) size=$2; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
for t in qemu-img qemu-nbd nbdfuse fusermount3 fio; do
  command -v "$t" >/dev/null || { echo "$t is missing (qemu-utils, nbdfuse, fuse3, fio)" >&2; exit 1; }
done
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j 3 --target pelnix-disk >/dev/null
disk_bin=$(pwd)/$build/pelnix-disk

W=$(mktemp -d "${TMPDIR:-/tmp}/pelnix-fuse-bench.XXXXXX")
pids=()
mounts=()
cleanup() {
  local m p
  for m in "${mounts[@]}"; do fusermount3 -u "$m" 2>/dev/null || true; done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do while kill -0 "$p" 2>/dev/null; do sleep 0.05; done; done
  rm -rf "$W"
}
trap cleanup EXIT

echo "Making $size MiB of data as raw and as two COW disks"
"$disk_bin" create -q "$W/d.cow" "${size}M" >/dev/null
bytes=$("$disk_bin" info --json "$W/d.cow" | python3 -c 'import json,sys; print(json.load(sys.stdin)["virtual-size"])')
head -c "$bytes" /dev/urandom >"$W/raw.img"
"$disk_bin" serve --fork --socket "$W/fill" "$W/d.cow"
qemu-img convert -n -f raw -O raw "$W/raw.img" "nbd+unix:///?socket=$W/fill"
while [[ -e $W/fill ]]; do sleep 0.05; done
cp "$W/d.cow" "$W/served.cow"

# mount NAME: the file of NAME's mount in file[NAME].
declare -A file
mount_target() {
  local dir=$W/$1
  mkdir -p "$dir"
  mounts+=("$dir")
  case $1 in
    ours)
      "$disk_bin" fuse "$W/d.cow" "$dir"
      file[$1]=$dir/disk ;;
    nbdfuse-qemu-nbd)
      qemu-nbd -f raw -t -e 4 --cache=writeback -k "$W/qn.sock" "$W/raw.img" & pids+=("$!")
      while [[ ! -S $W/qn.sock ]]; do sleep 0.05; done
      nbdfuse -P "$W/nf1.pid" "$dir/disk" --unix "$W/qn.sock" &
      while [[ ! -s $W/nf1.pid ]]; do sleep 0.05; done
      file[$1]=$dir/disk ;;
    nbdfuse-serve)
      "$disk_bin" serve --fork --persistent --shared 4 --pid-file "$W/serve.pid" --socket "$W/serve.sock" "$W/served.cow"
      pids+=("$(cat "$W/serve.pid")")
      nbdfuse -P "$W/nf2.pid" "$dir/disk" --unix "$W/serve.sock" &
      while [[ ! -s $W/nf2.pid ]]; do sleep 0.05; done
      file[$1]=$dir/disk ;;
  esac
  [[ $(stat -c %s "${file[$1]}") == "$bytes" ]] || { echo "$1: the file is not $bytes bytes" >&2; exit 1; }
}

# fio_mibs NAME RW BS: MiB/s of one psync job on NAME's file.
fio_mibs() {
  fio --name=b --ioengine=psync --direct=1 --filename="${file[$1]}" --rw="$2" --bs="$3" --size="$bytes" \
    --time_based --runtime="$seconds" --output-format=json 2>/dev/null |
    python3 -c 'import json,sys
j=json.load(sys.stdin)["jobs"][0]
print("%.1f" % ((j["read"]["bw"] + j["write"]["bw"]) / 1024))'
}

targets=(ours nbdfuse-qemu-nbd nbdfuse-serve)
tests=(rand4k-read rand4k-write seq1m-read seq1m-write)
declare -A results
for t in "${targets[@]}"; do mount_target "$t"; done
for ((r = 1; r <= rounds; r++)); do
  echo "Round $r of $rounds"
  for s in "${tests[@]}"; do
    for t in "${targets[@]}"; do
      case $s in
        rand4k-read) v=$(fio_mibs "$t" randread 4k) ;;
        rand4k-write) v=$(fio_mibs "$t" randwrite 4k) ;;
        seq1m-read) v=$(fio_mibs "$t" read 1M) ;;
        seq1m-write) v=$(fio_mibs "$t" write 1M) ;;
      esac
      results[$t,$s]="${results[$t,$s]:-} $v"
    done
  done
done

median() { python3 -c 'import statistics,sys; print("%.1f" % statistics.median(map(float, sys.argv[1:])))' $1; }
declare -A med
printf '\nMiB/s, median of %d rounds of %d s (%d MiB of data)\n%-14s' "$rounds" "$seconds" "$size" test
for t in "${targets[@]}"; do printf ' %17s' "$t"; done
printf '\n'
for s in "${tests[@]}"; do
  printf '%-14s' "$s"
  for t in "${targets[@]}"; do
    med[$t,$s]=$(median "${results[$t,$s]}")
    printf ' %17s' "${med[$t,$s]}"
  done
  printf '\n'
done
printf '\n'
for s in "${tests[@]}"; do
  for t in nbdfuse-qemu-nbd nbdfuse-serve; do
    python3 -c "print('RATIO $s ours / $t: %.2f' % (${med[ours,$s]} / max(${med[$t,$s]}, 0.01)))"
  done
done
