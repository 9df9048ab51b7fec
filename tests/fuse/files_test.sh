#!/usr/bin/env bash
# pelnix-disk fuse as an ordinary user (nobody, when the test runs as root):
# the files of a PC-partitioned and a GPT-partitioned disk and their sizes;
# unaligned reads and writes, at the ends and past them, checked against a
# model image; mkfs.ext4, e2fsck, debugfs and fuse2fs on a partition file;
# cp --sparse=always, qemu-img convert and SEEK_DATA/SEEK_HOLE keeping
# holes; fsync; the ends (fusermount3 -u, SIGTERM, the disk's file
# removed), each leaving the
# mount and the lock files gone and the disk whole (check, and convert -O raw
# compared with what the files read); a second mount refused by the lock;
# -r refusing writes.
#   files_test.sh <pelnix-disk>
set -euo pipefail
DISK_BIN=$(realpath "${1:?pelnix-disk binary}")
export PATH=/usr/bin:/usr/sbin:/sbin:$PATH
T=$(mktemp -d "${TMPDIR:-/tmp}/pelnix-fuse-test.XXXXXX")
chmod 755 "$T"
MOUNTS=()

cleanup() {
  local m
  for m in "${MOUNTS[@]}"; do
    as mountpoint -q "$m" && { fusermount3 -u "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true; }
  done
  rm -rf "$T"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The user the tool runs as, and the directory it owns.
if [[ $(id -u) == 0 ]]; then
  AS=(setpriv --reuid=65534 --regid=65534 --clear-groups)
else
  AS=()
fi
U=$T/u
mkdir "$U"
[[ $(id -u) == 0 ]] && chown 65534:65534 "$U"
as() { "${AS[@]}" "$@"; }
# A sanitizer build's reports of a mount in the background (its standard
# error is /dev/null) go to files, which must not appear.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}log_path=$U/sanitizer"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}log_path=$U/sanitizer"
# /dev/fuse is 0666 on a usual system; a container may have made it 0600.
[[ -c /dev/fuse ]] || fail "/dev/fuse is missing"
if ! as test -r /dev/fuse -a -w /dev/fuse; then chmod 0666 /dev/fuse; fi

# mount DISK DIR [OPTIONS...]: mounted once the tool returned.
mount_disk() {
  local disk=$1 dir=$2
  shift 2
  as mkdir -p "$dir"
  MOUNTS+=("$dir")
  as "$DISK_BIN" fuse "$@" "$disk" "$dir" || fail "fuse $* $disk $dir"
  as mountpoint -q "$dir" || fail "$dir is no mount point after fuse returned"
}

unmount_disk() {  # DISK DIR: unmounted, the process gone, its locks with it
  local disk=$1 dir=$2
  as fusermount3 -u "$dir" || fail "fusermount3 -u $dir"
  wait_released "$disk"
}

# The locks go when the process ends (after the unmount it flushes and
# closes the disk); the test's timeout bounds the wait.
wait_released() {
  while compgen -G "$1.*LOCK*" >/dev/null || fuser "$1" >/dev/null 2>&1; do sleep 0.05; done
}

py() { as python3 - "$@"; }

# ---- A PC table: two primaries and a logical ----
D=$U/pc.cow
as "$DISK_BIN" create -q "$D" 40M >/dev/null
M=$U/m
mount_disk "$D" "$M"
[[ $(as ls "$M") == disk ]] || fail "a disk without a table shows $(as ls "$M" | tr '\n' ' ')"
size=$(as stat -c %s "$M/disk")
[[ $size == $(as "$DISK_BIN" info --json "$D" | python3 -c 'import json,sys; print(json.load(sys.stdin)["virtual-size"])') ]] ||
  fail "disk is $size bytes"
printf 'label: dos\nstart=2048, size=20480, type=83\nstart=22528, size=16384, type=83\nstart=38912, type=5\nstart=40960, size=8192, type=83\n' |
  as sfdisk -q "$M/disk" >/dev/null || fail "sfdisk on the disk file"
as sync "$M/disk"
unmount_disk "$D" "$M"
mount_disk "$D" "$M"
[[ $(as ls "$M" | tr '\n' ' ') == "disk p1 p2 p3 p5 " ]] || fail "the files are $(as ls "$M" | tr '\n' ' ')"
for want in p1:20480 p2:16384 p5:8192; do
  got=$(as stat -c %s "$M/${want%%:*}")
  [[ $got == $((${want#*:} * 512)) ]] || fail "${want%%:*} is $got bytes"
done

# Unaligned reads and writes at the starts, ends and middles of the disk
# and of a partition, the same bytes written into a model image; a write
# crossing the end is cut there, one at the end has no room, a read there
# reads nothing.
as cat "$M/disk" >"$T/model.raw"
py "$M" "$size" <<'EOF' >"$T/writes"
import os, sys, random
m, size = sys.argv[1], int(sys.argv[2])
random.seed(7)
p1 = 2048 * 512
cases = [("disk", 1, 3), ("disk", 1023, 2), ("disk", 4095, 4099), ("disk", size - 1, 1),
         ("disk", size - 700, 700), ("disk", 12345678, 100000), ("p1", 0, 1), ("p1", 777, 513),
         ("p1", 20480 * 512 - 5, 5), ("p5", 3, 8192 * 512 - 6)]
for name, off, n in cases:
    data = random.randbytes(n)
    fd = os.open(os.path.join(m, name), os.O_RDWR)
    assert os.pwrite(fd, data, off) == n, (name, off, n)
    os.fsync(fd)
    back = os.pread(fd, n + 10, off)
    end = os.fstat(fd).st_size
    assert back[:n] == data and len(back) == min(n + 10, end - off), (name, off, n)
    os.close(fd)
    base = {"disk": 0, "p1": p1, "p5": 40960 * 512}[name]
    print(base + off, data.hex())
fd = os.open(os.path.join(m, "p2"), os.O_RDWR)
end = os.fstat(fd).st_size
assert os.pwrite(fd, b"abcdef", end - 3) == 3
try:
    os.pwrite(fd, b"x", end)
    raise SystemExit("a write at the end went in")
except OSError as e:
    assert e.errno == 28, e
assert os.pread(fd, 10, end) == b""
assert os.pread(fd, 10, end - 3) == b"abc"
os.fdatasync(fd)
os.close(fd)
print(22528 * 512 + end - 3, b"abc".hex())
EOF
python3 - "$T/model.raw" "$T/writes" <<'EOF'
import sys
with open(sys.argv[1], "r+b") as f:
    for line in open(sys.argv[2]):
        off, data = line.split()
        f.seek(int(off)); f.write(bytes.fromhex(data))
EOF
as cat "$M/disk" | cmp - "$T/model.raw" || fail "the disk file does not read as the model"
as cat "$M/p1" | cmp - <(dd if="$T/model.raw" bs=512 skip=2048 count=20480 status=none) ||
  fail "p1 does not read as its sectors of the disk"

# SEEK_DATA/SEEK_HOLE: the writes above are the data; a stretch no write
# reached is a hole, and cp --sparse=always keeps it one.
py "$M/disk" "$size" <<'EOF' || fail "SEEK_DATA/SEEK_HOLE"
import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
size = int(sys.argv[2])
assert os.lseek(fd, 0, os.SEEK_DATA) == 0
hole = os.lseek(fd, 0, os.SEEK_HOLE)
assert 0 < hole < 2048 * 512, hole
data = os.lseek(fd, hole, os.SEEK_DATA)
assert hole < data <= 2048 * 512, data
assert os.lseek(fd, size - 1, os.SEEK_DATA) == size - 1
assert os.lseek(fd, size - 1, os.SEEK_HOLE) == size
for whence in (os.SEEK_DATA, os.SEEK_HOLE):
    try:
        os.lseek(fd, size, whence)
        raise SystemExit("a seek at the end answered")
    except OSError as e:
        assert e.errno == 6, e
EOF
as cp --sparse=always "$M/disk" "$U/copy.raw"
cmp "$U/copy.raw" "$T/model.raw" || fail "cp --sparse=always copied other bytes"
(($(stat -c %b "$U/copy.raw") * 512 < size / 4)) || fail "cp --sparse=always filled the holes: $(du -k "$U/copy.raw")"
as qemu-img convert -f raw -O qcow2 "$M/disk" "$U/copy.qcow2" || fail "qemu-img convert of the disk file"
qemu-img compare -q -f raw -F qcow2 "$T/model.raw" "$U/copy.qcow2" || fail "qemu-img convert copied other bytes"
(($(stat -c %s "$U/copy.qcow2") < size / 4)) || fail "qemu-img convert stored the holes: $(stat -c %s "$U/copy.qcow2") bytes"

# A file system on a partition file, made, checked and written by the
# user's own tools.
as mkfs.ext4 -q -F "$M/p1" || fail "mkfs.ext4 on p1"
as e2fsck -fn "$M/p1" >/dev/null 2>&1 || fail "e2fsck -fn on p1"
echo "hello through fuse" >"$T/hello"
chmod 644 "$T/hello"
as debugfs -w -R "write $T/hello hello" "$M/p1" >/dev/null 2>&1 || fail "debugfs -w write"
[[ $(as debugfs -R 'cat /hello' "$M/p1" 2>/dev/null) == "hello through fuse" ]] || fail "debugfs cat /hello"
if command -v fuse2fs >/dev/null; then
  as mkdir "$U/e2"
  MOUNTS+=("$U/e2")
  as fuse2fs "$M/p1" "$U/e2" -o fakeroot -f >"$T/fuse2fs.log" 2>&1 &
  f2pid=$!
  while ! as mountpoint -q "$U/e2"; do kill -0 $f2pid 2>/dev/null || fail "fuse2fs on p1: $(cat "$T/fuse2fs.log")"; sleep 0.05; done
  [[ $(as cat "$U/e2/hello") == "hello through fuse" ]] || fail "fuse2fs reads another /hello"
  as sh -c "echo second >'$U/e2/second'" || fail "a write into the ext4 fuse2fs mounted"
  as fusermount3 -u "$U/e2"
  wait $f2pid || fail "fuse2fs ended with $?: $(cat "$T/fuse2fs.log")"
  [[ $(as debugfs -R 'cat /second' "$M/p1" 2>/dev/null) == second ]] || fail "fuse2fs's write is not on p1"
else
  fail "fuse2fs is missing (package fuse2fs)"
fi
as e2fsck -fn "$M/p1" >/dev/null 2>&1 || fail "e2fsck -fn on p1 after the writes"

# A second mount of the disk is refused by the lock; the first stays.
as mkdir "$U/m2"
MOUNTS+=("$U/m2")
if as "$DISK_BIN" fuse "$D" "$U/m2" 2>"$T/second.err"; then fail "a second mount of a mounted disk"; fi
grep -qi lock "$T/second.err" || fail "the second mount's refusal says: $(cat "$T/second.err")"
as mountpoint -q "$U/m2" && fail "the refused mount is mounted"
as cat "$M/disk" >"$T/final.raw"
unmount_disk "$D" "$M"
as mountpoint -q "$M" && fail "still mounted after fusermount3 -u"

as "$DISK_BIN" check "$D" >/dev/null || fail "check after the mount"
as "$DISK_BIN" convert -O raw "$D" "$U/out.raw" >/dev/null || fail "convert -O raw"
cmp "$U/out.raw" "$T/final.raw" || fail "convert -O raw differs from what the files read"
dd if="$U/out.raw" of="$T/p1.img" bs=512 skip=2048 count=20480 status=none
e2fsck -fn "$T/p1.img" >/dev/null 2>&1 || fail "the ext4 of p1 in the converted image is damaged"

# -r: the files read the same, refuse writes; reader locks.
mount_disk "$D" "$M" -r
[[ $(as stat -c %A "$M/p1") == -r--r--r-- ]] || fail "p1 of a read-only mount is $(as stat -c %A "$M/p1")"
as cat "$M/disk" | cmp - "$T/final.raw" || fail "-r reads other bytes"
if py "$M/disk" <<<'import os, sys; os.open(sys.argv[1], os.O_RDWR)' 2>/dev/null; then fail "-r opened for writing"; fi
unmount_disk "$D" "$M"

# --foreground ends at SIGTERM, unmounted and the disk closed; --snapshot
# drops its writes.
as mkdir -p "$M"
"${AS[@]}" "$DISK_BIN" fuse --foreground --snapshot "$D" "$M" &
pid=$!
while ! as mountpoint -q "$M"; do kill -0 $pid 2>/dev/null || fail "fuse --foreground ended"; sleep 0.05; done
as dd if=/dev/zero of="$M/disk" bs=64K count=4 conv=notrunc,fsync status=none || fail "a write to the snapshot"
kill -TERM $pid
wait $pid || fail "fuse --foreground ended with $? at SIGTERM"
as mountpoint -q "$M" && fail "still mounted after SIGTERM"
wait_released "$D"
as "$DISK_BIN" convert -O raw "$D" "$U/out2.raw" >/dev/null
cmp "$U/out2.raw" "$T/final.raw" || fail "--snapshot's writes reached the disk"

# The disk's file removed: the mount ends by itself.
as cp "$D" "$U/gone.cow"
mount_disk "$U/gone.cow" "$M"
as rm "$U/gone.cow"
while as mountpoint -q "$M"; do sleep 0.1; done
wait_released "$U/gone.cow"
compgen -G "$U/gone.cow*" >/dev/null && fail "left behind: $(ls "$U")"

# ---- A GPT: its partitions by entry number ----
G=$U/gpt.cow
as "$DISK_BIN" create -q "$G" 20M >/dev/null
mount_disk "$G" "$M"
as sgdisk -o -n 1:2048:+4M -n 3:0:+2M "$M/disk" >/dev/null || fail "sgdisk on the disk file"
unmount_disk "$G" "$M"
mount_disk "$G" "$M"
[[ $(as ls "$M" | tr '\n' ' ') == "disk p1 p3 " ]] || fail "a GPT's files are $(as ls "$M" | tr '\n' ' ')"
[[ $(as stat -c %s "$M/p1") == $((4 * 1048576)) && $(as stat -c %s "$M/p3") == $((2 * 1048576)) ]] || fail "the GPT partitions' sizes"
as mkfs.ext4 -q -F "$M/p3" && as e2fsck -fn "$M/p3" >/dev/null 2>&1 || fail "mkfs and e2fsck on a GPT partition"
unmount_disk "$G" "$M"
as "$DISK_BIN" check "$G" >/dev/null || fail "check of the GPT disk"
compgen -G "$U/sanitizer*" >/dev/null && fail "sanitizer reports: $(cat "$U"/sanitizer*)"
echo "fuse files: all passed"
