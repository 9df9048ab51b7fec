#!/usr/bin/env bash
# Cost against capacity: the whole-disk operations of pelnix-disk (info,
# map, check, commit, copy, shrink, convert -O raw, and status: the block
# status of the whole disk from serve, read by nbdinfo --map, with the
# server's start and end) on COW disks of 2 GiB,
# 64 GiB and 1 TiB that hold the same data, with qemu-img beside on the
# same data as qcow2 (info, map, check, commit, convert -O raw). What a disk
# stores should set the cost, not its size. The rounds are interleaved
# (every capacity and tool once a round), every run is checked to have done
# its work, and the figures are medians over the rounds:
#   <capacity> <operation> <tool>: <seconds> s, <peak RSS> KiB
#   RATIO <operation> <tool> 1T / 2G: time <x.xx>, rss <x.xx>
#   RATIO <operation> pelnix-disk / qemu-img at <capacity>: time <x.xx>, rss <x.xx>
# Not a test. The files are sparse: about 6 times the written amount is
# taken in the work directory (TMPDIR), on a file system that takes files
# of 1 TiB sparsely (ext4, xfs, tmpfs).
#   bench/big_disk_bench.sh [--build DIR] [--written MIB] [--rounds N]
#   --written MIB  data written into each disk (default 1024; 64 for a quick run)
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
written=1024
rounds=3
while [[ $# -gt 0 ]]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --written) written=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--written MIB] [--rounds N]" >&2; exit 2 ;;
  esac
done
((written >= 16 && written % 16 == 0)) || { echo "--written takes a multiple of 16 MiB" >&2; exit 2; }
command -v qemu-img >/dev/null || { echo "qemu-img is missing (Debian package qemu-utils)" >&2; exit 1; }
command -v nbdinfo >/dev/null || { echo "nbdinfo is missing (Debian package nbdinfo)" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time is missing (Debian package time)" >&2; exit 1; }
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j 4 --target pelnix-disk >/dev/null
disk=$(realpath "$build/pelnix-disk")

work=$(mktemp -d "${TMPDIR:-/tmp}/big-disk-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
results=$work/results
: >"$results"

caps=(2G 64G 1T)
declare -A bytes=([2G]=$((2 << 30)) [64G]=$((64 << 30)) [1T]=$((1 << 40)))
pieces=16
piece=$((written / pieces))  # MiB
head -c $((piece << 20)) /dev/urandom >"$work/piece"

die() { echo "FAIL: $*" >&2; exit 1; }

# Byte offset of piece i in a disk of `cap`: spread evenly over it.
offset() { echo $(( (${bytes[$1]} / pieces * $2) >> 20 << 20 )); }

# The pieces lie at their offsets of the raw image $2 of capacity $1.
check_pieces() {
  local i
  for ((i = 0; i < pieces; i++)); do
    cmp -s -n $((piece << 20)) "$work/piece" <(dd if="$2" bs=1M skip=$(($(offset "$1" $i) >> 20)) \
      count=$piece status=none) || die "$2: piece $i differs"
  done
}

# Bytes stored in the COW disk $1 by the map.
ours_stored() { "$disk" map "$1" | awk 'NR > 1 { n += $2 } END { print n + 0 }'; }
# Bytes of data in the qcow2 image $1 by its map.
qemu_stored() {
  qemu-img map --output=json "$1" | python3 -c \
    'import json,sys; print(sum(m["length"] for m in json.load(sys.stdin) if m["data"] and m["depth"] == 0))'
}
want_stored() { [[ $2 == $((written << 20)) ]] || die "$1 stores $2 bytes, not $((written << 20))"; }

# Runs the command and records `cap op tool seconds rss`.
measure() {
  local cap=$1 op=$2 tool=$3
  shift 3
  # What the setup and the runs before left dirty goes out first, so that
  # no run waits for another's writeback.
  sync
  local t0=$EPOCHREALTIME
  /usr/bin/time -f %M -o "$work/rss" "$@" >"$work/out" 2>"$work/err" || {
    cat "$work/err" >&2
    die "$cap $op $tool failed"
  }
  local t1=$EPOCHREALTIME
  echo "$cap $op $tool $(python3 -c "print(f'{$t1 - $t0:.4f}')") $(tail -1 "$work/rss")" >>"$results"
}

# The disks: a sparse raw image with the pieces, as COW and as qcow2.
for cap in "${caps[@]}"; do
  d=$work/$cap
  mkdir -p "$d"
  truncate -s "${bytes[$cap]}" "$d/src.img"
  for ((i = 0; i < pieces; i++)); do
    dd if="$work/piece" of="$d/src.img" bs=1M seek=$(($(offset "$cap" $i) >> 20)) conv=notrunc status=none
  done
  "$disk" convert -q -y "$d/src.img" "$d/root.cow" 2>/dev/null
  qemu-img convert -f raw -O qcow2 "$d/src.img" "$d/root.qcow2"
  rm "$d/src.img"
  want_stored "$d/root.cow" "$(ours_stored "$d/root.cow")"
  want_stored "$d/root.qcow2" "$(qemu_stored "$d/root.qcow2")"
done

# serve of the disk $1 on the socket $2 and nbdinfo --map of it into $3;
# the server, whose one client that is, ends after it. Run under
# /usr/bin/time, the server is a child it waits for, so its peak RSS counts.
status_map() {
  "$disk" serve -r --socket "$2" "$1" &
  local pid=$!
  while [[ ! -S $2 ]]; do
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.002
  done
  nbdinfo --map "nbd+unix:///?socket=$2" >"$3" || return 1
  wait "$pid"
}
export -f status_map
export disk

ours_round() {
  local cap=$1 d=$work/$1
  measure "$cap" info pelnix-disk "$disk" info "$d/root.cow"
  grep -q "^virtual size: .* bytes" "$work/out" || die "$cap info: no size"
  measure "$cap" map pelnix-disk "$disk" map "$d/root.cow"
  want_stored "$cap map" "$(awk 'NR > 1 { n += $2 } END { print n + 0 }' "$work/out")"
  measure "$cap" check pelnix-disk "$disk" check "$d/root.cow"
  rm -f "$d/status.sock"
  measure "$cap" status pelnix-disk bash -c 'status_map "$@"' - "$d/root.cow" "$d/status.sock" "$work/map"
  want_stored "$cap status" "$(awk '$3 == 0 { n += $2 } END { print n + 0 }' "$work/map")"
  # commit: a child that holds the data (a rebase onto an empty disk copies
  # it in) committed into that empty disk.
  # The empty disk is converted from an empty raw image of the root's size:
  # create rounds a size up to whole cylinders, convert keeps it exact.
  rm -f "$d/base.cow" "$d/top.cow" "$d/empty.img"
  truncate -s "$("$disk" info --json "$d/root.cow" | python3 -c \
    'import json,sys; print(json.load(sys.stdin)["virtual-size"])')" "$d/empty.img"
  "$disk" convert -q "$d/empty.img" "$d/base.cow"
  rm "$d/empty.img"
  "$disk" child "$d/root.cow" "$d/top.cow"
  "$disk" rebase -q -b "$d/base.cow" "$d/top.cow"
  measure "$cap" commit pelnix-disk "$disk" commit -q "$d/top.cow"
  want_stored "$cap commit" "$(ours_stored "$d/base.cow")"
  rm -f "$d/copy.cow"
  measure "$cap" copy pelnix-disk "$disk" copy -q -y "$d/root.cow" "$d/copy.cow"
  want_stored "$cap copy" "$(ours_stored "$d/copy.cow")"
  measure "$cap" shrink pelnix-disk "$disk" shrink -q -y "$d/copy.cow"
  want_stored "$cap shrink" "$(ours_stored "$d/copy.cow")"
  rm -f "$d/out.img"
  measure "$cap" convert pelnix-disk "$disk" convert -q -y -O raw "$d/root.cow" "$d/out.img"
  check_pieces "$cap" "$d/out.img"
  (($(du -k "$d/out.img" | cut -f1) < (written + 64) * 1024)) || die "$cap convert: the raw image is not sparse"
  rm -f "$d/out.img" "$d/base.cow" "$d/top.cow" "$d/copy.cow"
}

qemu_round() {
  local cap=$1 d=$work/$1
  measure "$cap" info qemu-img qemu-img info "$d/root.qcow2"
  grep -q "^virtual size: " "$work/out" || die "$cap qemu-img info: no size"
  measure "$cap" map qemu-img qemu-img map --output=json "$d/root.qcow2"
  want_stored "$cap qemu-img map" "$(python3 -c \
    'import json,sys; print(sum(m["length"] for m in json.load(sys.stdin) if m["data"]))' <"$work/out")"
  measure "$cap" check qemu-img qemu-img check "$d/root.qcow2"
  # commit: the data image put over an empty base, committed into it.
  rm -f "$d/base.qcow2" "$d/top.qcow2"
  qemu-img create -q -f qcow2 "$d/base.qcow2" "${bytes[$cap]}"
  cp --sparse=always "$d/root.qcow2" "$d/top.qcow2"
  qemu-img rebase -u -f qcow2 -b "$d/base.qcow2" -F qcow2 "$d/top.qcow2"
  measure "$cap" commit qemu-img qemu-img commit -q "$d/top.qcow2"
  want_stored "$cap qemu-img commit" "$(qemu_stored "$d/base.qcow2")"
  rm -f "$d/qout.img"
  measure "$cap" convert qemu-img qemu-img convert -f qcow2 -O raw "$d/root.qcow2" "$d/qout.img"
  check_pieces "$cap" "$d/qout.img"
  rm -f "$d/qout.img" "$d/base.qcow2" "$d/top.qcow2"
}

for ((r = 1; r <= rounds; r++)); do
  for cap in "${caps[@]}"; do
    # The tools take turns going first.
    if ((r % 2)); then ours_round "$cap"; qemu_round "$cap"; else qemu_round "$cap"; ours_round "$cap"; fi
  done
  echo "round $r of $rounds done" >&2
done

echo "$written MiB written into each disk; medians of $rounds rounds"
python3 - "$results" <<'EOF'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    cap, op, tool, secs, rss = line.split()
    runs.setdefault((cap, op, tool), []).append((float(secs), int(rss)))
med = {k: (statistics.median(t for t, _ in v), statistics.median(m for _, m in v)) for k, v in runs.items()}
caps, ops = ["2G", "64G", "1T"], ["info", "map", "check", "status", "commit", "copy", "shrink", "convert"]
for cap in caps:
    for op in ops:
        for tool in ("pelnix-disk", "qemu-img"):
            if (cap, op, tool) in med:
                t, m = med[(cap, op, tool)]
                print(f"{cap:>4} {op:<8} {tool:<12}: {t:8.3f} s, {m:8.0f} KiB")
ratio = lambda a, b: a / max(b, 1e-3)
for op in ops:
    for tool in ("pelnix-disk", "qemu-img"):
        if (("1T", op, tool)) in med:
            (t1, m1), (t0, m0) = med[("1T", op, tool)], med[("2G", op, tool)]
            print(f"RATIO {op} {tool} 1T / 2G: time {ratio(t1, t0):.2f}, rss {m1 / m0:.2f}")
for op in ops:
    for cap in caps:
        if (cap, op, "qemu-img") in med:
            (ta, ma), (tb, mb) = med[(cap, op, "pelnix-disk")], med[(cap, op, "qemu-img")]
            print(f"RATIO {op} pelnix-disk / qemu-img at {cap}: time {ratio(ta, tb):.2f}, rss {ma / mb:.2f}")
EOF
