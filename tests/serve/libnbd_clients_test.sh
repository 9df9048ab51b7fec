#!/usr/bin/env bash
# libnbd's clients against a served COW disk: nbdinfo --list (every export
# with its description) and --map (the same data ranges `pelnix-disk map`
# lists), nbdcopy out of and into a served disk, and the protocol's corners
# through nbdsh (protocol_test.py).
source "$(dirname "$0")/serve_lib.sh" "$1"

make_raw "$T/raw.img"
make_cow_from_raw "$T/raw.img" "$T/d.cow"

serve_start -r --persistent --shared 8 --socket "$T/s" "$T/d.cow"
list=$(nbdinfo --list --json "nbd+unix://?socket=$T/s")
names=$(python3 -c 'import json,sys; print(" ".join(e["export-name"] for e in json.load(sys.stdin)["exports"]))' <<<"$list")
check "nbdinfo lists the whole disk and partitions 1 2 3 5, not '$names'" test "$names" = " 1 2 3 5"
descr=$(python3 -c 'import json,sys; print([e["description"] for e in json.load(sys.stdin)["exports"]][4])' <<<"$list")
check "partition 5 is described by number, type and size: $descr" \
  test "$descr" = "partition 5, Linux (0x83), 10485760 bytes"
# A read-only export offers no trim and refuses one sent anyway.
trim=$(nbdsh -u "nbd+unix://?socket=$T/s" -c '
print(h.can_trim())
h.set_strict_mode(0)
try:
    h.trim(4096, 0)
    print("trimmed")
except nbd.Error as e:
    print(e.errno)' 2>&1)
check "a read-only export refuses trim: $trim" test "$trim" = "False
EPERM"

# Tables that `partitions` refuses serve the whole disk alone: a chain of
# extended partitions that loops back to itself, an extended partition that
# is the master boot record again (its entries over and over under the same
# numbers), one past the disk's end, two in the master boot record.
table() {  # table FILE LOOP|ZERO|PAST|TWO: a raw image of 64 MiB with that table
  /usr/bin/python3 - "$@" <<'PY'
import struct, sys
path, kind = sys.argv[1], sys.argv[2]
def rec(typ, start, size):
    return struct.pack("<B3sB3sII", 0, b"\0" * 3, typ, b"\0" * 3, start, size)
def sector(*recs):
    body = b"".join(recs).ljust(64, b"\0")
    return bytes(446) + body + b"\x55\xaa"
ext = {"LOOP": 8192, "ZERO": 0, "PAST": 1 << 30, "TWO": 8192}[kind]
mbr = [rec(0x83, 2048, 2048), rec(0x05, ext, 8192)]
if kind == "TWO":
    mbr.append(rec(0x0F, 20480, 8192))
with open(path, "wb") as f:
    f.truncate(64 << 20)
    f.write(sector(*mbr))
    # The chain's one sector: a logical partition, and a link to itself.
    f.seek(8192 * 512)
    f.write(sector(rec(0x83, 63, 100), rec(0x05, 0, 8192)))
PY
}
main=$SERVER_PID
for kind in LOOP ZERO PAST TWO; do
  table "$T/$kind.img" "$kind"
  make_cow_from_raw "$T/$kind.img" "$T/$kind.cow"
  if "$DISK_BIN" partitions "$T/$kind.cow" >/dev/null 2>&1; then fail "partitions took the table $kind"; fi
  serve_start -r --socket "$T/$kind.sock" "$T/$kind.cow"
  names=$(nbdinfo --list --json "nbd+unix://?socket=$T/$kind.sock" |
    python3 -c 'import json,sys; print(repr([e["export-name"] for e in json.load(sys.stdin)["exports"]]))')
  serve_wait_end
  check "the table $kind serves the whole disk alone, not $names" test "$names" = "['']"
done
SERVER_PID=$main

# The data ranges of the map are the stored runs, merged where they touch.
nbdinfo --map --json "$(uri "$T/s")" |
  python3 -c 'import json,sys
r=[]
for e in json.load(sys.stdin):
    if e["type"]&1: continue
    if r and r[-1][1]==e["offset"]: r[-1][1]+=e["length"]
    else: r.append([e["offset"],e["offset"]+e["length"]])
print(r)' >"$T/nbd.map"
"$DISK_BIN" map --json "$T/d.cow" |
  python3 -c 'import json,sys
r=[]
for e in json.load(sys.stdin):
    if not e["data"]: continue
    if r and r[-1][1]==e["start"]: r[-1][1]+=e["length"]
    else: r.append([e["start"],e["start"]+e["length"]])
print(r)' >"$T/disk.map"
check "nbdinfo --map $(cat "$T/nbd.map") is pelnix-disk map $(cat "$T/disk.map")" cmp -s "$T/nbd.map" "$T/disk.map"

nbdcopy "$(uri "$T/s")" "$T/out.raw"
check "nbdcopy out of the served disk gives the raw image" cmp "$T/raw.img" "$T/out.raw"
kill "$SERVER_PID"
serve_wait_end

"$DISK_BIN" create -q "$T/copy.cow" 64M >/dev/null
serve_start --socket "$T/c" "$T/copy.cow"
nbdcopy "$T/raw.img" "$(uri "$T/c")"
serve_wait_end
serve_start -r --socket "$T/c" "$T/copy.cow"
check "nbdcopy into a served disk stores the raw image" qemu-img compare -f raw -F raw "$T/raw.img" "$(uri "$T/c")"
serve_wait_end
# nbdcopy skips the raw image's holes, so the copy stores its data only.
check "the copy stays sparse" test "$(stat -c %s "$T/copy.cow")" -lt $((16 * 1024 * 1024))

# qemu:allocation-depth on a chain of three files, each written through the
# server: nbdinfo's depths are `pelnix-disk map`'s (1 for the top file, 0
# where no file stores the range), and a client that selects both contexts
# gets both answers to one request.
write_served() {  # write_served SOCKET OFFSET:LENGTH:BYTE...
  /usr/bin/python3 - "$@" <<'PY'
import nbd, sys
h = nbd.NBD()
h.connect_unix(sys.argv[1])
for w in sys.argv[2:]:
    off, n, c = w.split(":")
    h.pwrite(c.encode() * int(n), int(off))
h.flush()
h.shutdown()
PY
}
"$DISK_BIN" create -q "$T/c0.cow" 8M
serve_start --socket "$T/w" "$T/c0.cow"
write_served "$T/w" 0:262144:a
serve_wait_end
"$DISK_BIN" child "$T/c0.cow" "$T/c1.cow"
serve_start --socket "$T/w" "$T/c1.cow"
write_served "$T/w" 131072:65536:b 1048576:65536:b
serve_wait_end
"$DISK_BIN" child "$T/c1.cow" "$T/c2.cow"
serve_start --socket "$T/w" "$T/c2.cow"
write_served "$T/w" 196608:65536:c 4194304:4096:c
serve_wait_end
serve_start -r --persistent --socket "$T/w" "$T/c2.cow"
nbdinfo --map=qemu:allocation-depth --json "$(uri "$T/w")" |
  python3 -c 'import json,sys; print([(e["offset"], e["length"], e["type"]) for e in json.load(sys.stdin)])' \
  >"$T/depth.nbd"
"$DISK_BIN" map --output=json "$T/c2.cow" |
  python3 -c 'import json,sys
r=[]
for e in json.load(sys.stdin):
    d = e["depth"] + 1 if e["present"] else 0
    if r and r[-1][2] == d: r[-1] = (r[-1][0], r[-1][1] + e["length"], d)
    else: r.append((e["start"], e["length"], d))
print(r)' >"$T/depth.map"
check "nbdinfo's allocation depths $(cat "$T/depth.nbd") are map's $(cat "$T/depth.map")" \
  cmp -s "$T/depth.nbd" "$T/depth.map"
check "the chain has depths 3, 2, 1 and 0" grep -q "3).*2).*1).*0)" "$T/depth.nbd"
both=$(/usr/bin/python3 - "$T/w" <<'PY'
import nbd, sys
h = nbd.NBD()
h.add_meta_context("base:allocation")
h.add_meta_context("qemu:allocation-depth")
h.connect_unix(sys.argv[1])
got = []
h.block_status(1 << 20, 0, lambda ctx, off, e, err: got.append((ctx, e[0], e[1])) or 0, flags=nbd.CMD_FLAG_REQ_ONE)
print(sorted(got))
PY
)
check "one request answers both contexts: $both" \
  test "$both" = "[('base:allocation', 262144, 0), ('qemu:allocation-depth', 131072, 3)]"
kill "$SERVER_PID"
serve_wait_end

# The protocol's corners on a writable disk with several connections.
serve_start --persistent --shared 8 --socket "$T/p" "$T/d.cow"
# The distribution's Python: its libnbd module lives there.
/usr/bin/python3 "$HERE/protocol_test.py" "$T/p" "$T/raw.img"
echo PASS
