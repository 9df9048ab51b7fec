#!/usr/bin/env bash
# qemu's clients against a served COW disk: qemu-img convert into it, info,
# compare with the raw image it was made from, convert out to qcow2 and raw
# and back into a second COW disk, and qemu-io writes read back through the
# COW reader of a fresh server.
source "$(dirname "$0")/serve_lib.sh" "$1"

make_raw "$T/raw.img"
make_cow_from_raw "$T/raw.img" "$T/d.cow"

serve_start -r --persistent --shared 4 --socket "$T/s" "$T/d.cow"
U=$(uri "$T/s")
info=$(qemu-img info --output=json "$U")
check "qemu-img info shows the disk's size" grep -q '"virtual-size": 67608576' <<<"$info"
check "the served disk reads as the raw image" qemu-img compare -f raw -F raw "$T/raw.img" "$U"
qemu-img convert -O qcow2 "$U" "$T/out.qcow2"
qemu-img convert -O raw "$U" "$T/out.raw"
check "the raw copy is the raw image" cmp "$T/raw.img" "$T/out.raw"
check "the qcow2 copy reads as the raw image" qemu-img compare -F raw "$T/out.qcow2" "$T/raw.img"
# A conversion keeps the disk sparse: the zero ranges are holes in qcow2.
used=$(qemu-img info --output=json "$T/out.qcow2" | python3 -c 'import json,sys; print(json.load(sys.stdin)["actual-size"])')
((used < 16 * 1024 * 1024)) || fail "the qcow2 copy stores $used bytes, more than the disk's data"
# Partitions as exports: partition 5 is the logical one at sector 45056.
dd if="$T/raw.img" of="$T/p5.raw" bs=512 skip=45056 count=20480 status=none
check "export 5 is the logical partition" qemu-img compare -f raw -F raw "$T/p5.raw" "$(uri "$T/s" 5)"
kill "$SERVER_PID"
serve_wait_end

# Back: the qcow2 copy converted into a second served COW disk.
"$DISK_BIN" create -q "$T/back.cow" 64M >/dev/null
serve_start --socket "$T/b" "$T/back.cow"
qemu-img convert -n -f qcow2 -O raw "$T/out.qcow2" "$(uri "$T/b")"
serve_wait_end
serve_start -r --socket "$T/b" "$T/back.cow"
check "the disk converted back reads as the raw image" qemu-img compare -f raw -F raw "$T/raw.img" "$(uri "$T/b")"
serve_wait_end

# qemu-io writes, aligned and not, then read back by a new server.
serve_start --socket "$T/w" "$T/d.cow"
qemu-io -f raw -c 'write -P 0x5a 4096 65536' -c 'write -P 0xa5 100001 777' -c 'write -z 1048576 4096' \
  -c flush "$(uri "$T/w")" >/dev/null
serve_wait_end
serve_start -r --socket "$T/w" "$T/d.cow"
out=$(qemu-io -f raw -r -c 'read -P 0x5a 4096 65536' -c 'read -P 0xa5 100001 777' -c 'read -P 0 1048576 4096' \
  -c 'read -P 0x5a 60000 1001' "$(uri "$T/w")") || fail "qemu-io could not read back: $out"
check "qemu-io reads back what it wrote: $out" test "$(grep -c '^read' <<<"$out")" -eq 4
! grep -q 'Pattern verification failed' <<<"$out" || fail "a pattern differs: $out"
serve_wait_end
# A GPT disk: its partitions are exports by their entry numbers.
truncate -s 67608576 "$T/gpt.img"
sgdisk -n 1:2048:+8M -t 1:8300 -c 1:first -n 2:0:+16M -t 2:0700 "$T/gpt.img" >/dev/null
dd if=/dev/urandom of="$T/gpt.img" bs=1M seek=11 count=2 conv=notrunc status=none
"$DISK_BIN" convert -q -f raw -O cow "$T/gpt.img" "$T/gpt.cow" 2>/dev/null
serve_start -r --persistent --socket "$T/g" "$T/gpt.cow"
list=$(nbdinfo --list "nbd+unix://?socket=$T/g")
grep -q 'export="2"' <<<"$list" || fail "nbdinfo --list shows no GPT partition 2: $list"
first=$(sgdisk -i 2 "$T/gpt.img" | sed -n 's/^First sector: \([0-9]*\).*/\1/p')
dd if="$T/gpt.img" of="$T/g2.raw" bs=512 skip="$first" count=32768 status=none
check "export 2 is the second GPT partition" qemu-img compare -f raw -F raw "$T/g2.raw" "$(uri "$T/g" 2)"
kill "$SERVER_PID"
serve_wait_end
echo PASS
