#!/usr/bin/env bash
# A served COW disk of 1 TiB: nbdinfo reports its size; qemu-io writes
# across 2^31 and 2^32 bytes, far out and at its last sector read back
# through a fresh server and through convert -O raw, and check, info and
# commit of a child hold them. The files are sparse (a few MiB).
source "$(dirname "$0")/serve_lib.sh" "$1"

"$DISK_BIN" create -q "$T/big.cow" 1T >/dev/null
size=$("$DISK_BIN" info --json "$T/big.cow" | python3 -c 'import json,sys; print(json.load(sys.stdin)["virtual-size"])')
((size > 1 << 40)) || fail "create 1T made a disk of $size bytes"
last=$((size - 512))

# Offset and length of each write, and its pattern byte.
writes=("$(((1 << 31) - 1000)) 2000 0x31" "$(((1 << 32) - 4096)) 65536 0x32" "$((1 << 39)) 4096 0x39"
  "$last 512 0x4c")

serve_start --persistent --socket "$T/w" "$T/big.cow"
got=$(nbdinfo --size "$(uri "$T/w")")
check "nbdinfo reports the disk's $size bytes, not $got" test "$got" = "$size"
args=()
for w in "${writes[@]}"; do
  read -r at len pat <<<"$w"
  args+=(-c "write -P $pat $at $len")
done
qemu-io -f raw "${args[@]}" -c flush "$(uri "$T/w")" >/dev/null
kill "$SERVER_PID"
serve_wait_end

# Read back by a new server: each write, and zeros just before it.
serve_start -r --socket "$T/r" "$T/big.cow"
args=()
for w in "${writes[@]}"; do
  read -r at len pat <<<"$w"
  args+=(-c "read -P $pat $at $len" -c "read -P 0 $((at - 512)) 512")
done
out=$(qemu-io -f raw -r "${args[@]}" "$(uri "$T/r")") || fail "qemu-io could not read back: $out"
check "qemu-io reads back every write: $out" test "$(grep -c '^read' <<<"$out")" -eq $((2 * ${#writes[@]}))
! grep -q 'Pattern verification failed' <<<"$out" || fail "a pattern differs: $out"
serve_wait_end

check "check finds the disk sound" "$DISK_BIN" check "$T/big.cow" >/dev/null

# The raw image holds the writes at their bytes, sparsely.
"$DISK_BIN" convert -q -O raw "$T/big.cow" "$T/big.img"
check "the raw image has the disk's size" test "$(stat -c %s "$T/big.img")" = "$size"
out=$(qemu-io -f raw -r "${args[@]}" "$T/big.img") || fail "qemu-io could not read the raw image: $out"
check "the raw image holds every write: $out" test "$(grep -c '^read' <<<"$out")" -eq $((2 * ${#writes[@]}))
! grep -q 'Pattern verification failed' <<<"$out" || fail "a pattern differs in the raw image: $out"
(($(du -k "$T/big.img" | cut -f1) < 16384)) || fail "the raw image of 1 TiB is not sparse"
rm "$T/big.img"

# A child written past 2^32 bytes through the server, committed.
"$DISK_BIN" child "$T/big.cow" "$T/top.cow"
serve_start --socket "$T/c" "$T/top.cow"
qemu-io -f raw -c "write -P 0x77 $(((1 << 32) + 8192)) 4096" -c flush "$(uri "$T/c")" >/dev/null
serve_wait_end
"$DISK_BIN" commit -q "$T/top.cow"
serve_start -r --socket "$T/p" "$T/big.cow"
out=$(qemu-io -f raw -r -c "read -P 0x77 $(((1 << 32) + 8192)) 4096" -c "read -P 0x4c $last 512" "$(uri "$T/p")") ||
  fail "qemu-io could not read the committed parent: $out"
! grep -q 'Pattern verification failed' <<<"$out" || fail "the commit lost a write: $out"
serve_wait_end
echo "PASS"
