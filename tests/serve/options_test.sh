#!/usr/bin/env bash
# serve's options as the NBD tools spell them: -x and -D name and describe
# the whole disk's export; --run serves a private socket to one command and
# ends with it; --exit-with-parent ends the server with its parent; -f raw
# serves a raw image as it is; systemd's socket activation hands the server
# its listening sockets.
source "$(dirname "$0")/serve_lib.sh" "$1"

make_raw "$T/d.raw"
make_cow_from_raw "$T/d.raw" "$T/d.cow"

# -x and -D: the whole disk under its new name and text, the partitions
# under their numbers; the name -x gave hides the partition of that number,
# and "" is no longer served.
serve_start --persistent -x 1 -D "the disk, described" --socket "$T/s" "$T/d.cow"
nbdinfo --list "$(uri "$T/s")" >"$T/list"
check "-x names the whole disk's export: $(cat "$T/list")" grep -q '^export="1":' "$T/list"
check "-D describes it" grep -q 'description: the disk, described$' "$T/list"
check "the export 1 is the whole disk" test "$(nbdinfo --size "$(uri "$T/s" 1)")" = 67608576
check "the other partitions stay" grep -q '^export="2":' "$T/list"
check "the export \"\" is gone" bash -c "! nbdinfo --size '$(uri "$T/s")' 2>/dev/null"
kill "$SERVER_PID"
serve_wait_end
long=$(head -c 4097 /dev/zero | tr '\0' x)
for opt in -x -D; do
  status=0
  "$DISK_BIN" serve "$opt" "$long" --socket "$T/s" "$T/d.cow" 2>/dev/null || status=$?
  check "$opt of 4097 bytes is a usage error, not $status" test "$status" -eq 2
done

echo "PASS"
