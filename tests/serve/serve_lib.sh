# shellcheck shell=bash
# Shared pieces of the serve tests: a scratch directory, a partitioned raw
# image with data in places, a COW disk holding the same bytes, and a
# server started with --fork (it returns once it listens, so no test waits
# on a clock). Every server a test starts is ended at its exit.
#   source serve_lib.sh <pelnix-disk>
set -euo pipefail
DISK_BIN=${1:?pelnix-disk binary}
# The distribution's Python first: nbdsh and libnbd's module live there.
export PATH=/usr/bin:$PATH
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
T=$(mktemp -d "${TMPDIR:-/tmp}/pelnix-serve-test.XXXXXX")
PIDS=()

serve_cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do
    # A server gone already answers at once; the wait is bounded by the
    # test's own timeout.
    while kill -0 "$p" 2>/dev/null; do sleep 0.05; done
  done
  rm -rf "$T"
}
trap serve_cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  "$@" || fail "$what"
}

# A raw image of 64.5 MiB with a PC partition table: two primary partitions, an
# extended one holding one logical (numbers 1, 2, 5), random data at the
# start of each partition and in the middle of the disk, zeros elsewhere.
make_raw() {  # make_raw FILE
  local f=$1
  truncate -s 67608576 "$f"  # the size of `create 64M`: whole cylinders of 16 * 63 sectors
  printf 'label: dos\nstart=2048,size=20480,type=83\nstart=22528,size=20480,type=c\nstart=43008,size=40960,type=5\nstart=45056,size=20480,type=83\n' |
    sfdisk -q "$f" >/dev/null
  local at
  for at in 1 11 22 23 32 45; do
    dd if=/dev/urandom of="$f" bs=1M seek="$at" count=1 conv=notrunc status=none
  done
}

# Starts `pelnix-disk serve ARGS... --pid-file` with --fork; the server's
# pid lands in PIDS and in $SERVER_PID.
serve_start() {
  local pidfile
  pidfile=$T/server.$RANDOM.pid
  "$DISK_BIN" serve --fork --pid-file "$pidfile" "$@" || return 1
  SERVER_PID=$(cat "$pidfile")
  PIDS+=("$SERVER_PID")
}

# Waits for the server SERVER_PID to end by itself (it ends after its last
# client); bounded by the test's timeout.
serve_wait_end() {
  local p=${1:-$SERVER_PID}
  while kill -0 "$p" 2>/dev/null; do sleep 0.05; done
}

# The COW disk FILE holding the bytes of the raw image RAW, written through
# the server (also a test of qemu-img convert into a served disk).
make_cow_from_raw() {  # make_cow_from_raw RAW FILE
  "$DISK_BIN" create -q "$2" 64M >/dev/null
  serve_start --socket "$T/fill.sock" "$2"
  qemu-img convert -n -f raw -O raw "$1" "nbd+unix:///?socket=$T/fill.sock"
  serve_wait_end
}

uri() { echo "nbd+unix:///${2:-}?socket=$1"; }
