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

# --run: one command converts the served disk to qcow2; while it runs the
# socket lies in a directory of the user's alone and the writer lock is
# held; at its end the server ends with the command's status and leaves
# neither its directory nor its lock behind.
(cd "$T" && "$DISK_BIN" serve --run 'stat -c %a "$(dirname "$socket")" >mode; echo "$socket" >where
  test -e d.cow.WRITELOCK && qemu-img convert -O qcow2 "$uri" out.qcow2' d.cow)
check "the qcow2 made through --run reads as the disk" qemu-img compare -q -f raw -F qcow2 "$T/d.raw" "$T/out.qcow2"
check "--run's socket is in a private directory: $(cat "$T/mode")" test "$(cat "$T/mode")" = 700
check "--run's directory is gone at the end" test ! -e "$(dirname "$(cat "$T/where")")"
check "the writer lock is given back" test ! -e "$T/d.cow.WRITELOCK"
# The command's exit status is the server's (128+N for a signal); $uri and
# $nbd reach an export named by -x, whatever its characters; a write by
# the command is in the disk after the end.
for k in "0|true" "7|exit 7" "143|kill -TERM \$\$" \
  "0|test \"\$uri\" = \"nbd+unix:///a%20b/c?socket=\$socket\" && test \"\$nbd\" = \"nbd:unix:\$socket:exportname=a b/c\"" \
  "0|qemu-io -f raw -c 'write -P 0x5a 1M 64k' \"\$nbd\" >/dev/null && nbdinfo --size \"\$uri\" >/dev/null"; do
  want=${k%%|*}
  status=0
  "$DISK_BIN" serve -x "a b/c" --run "${k#*|}" "$T/d.cow" || status=$?
  check "--run '${k#*|}' ends with $want, not $status" test "$status" -eq "$want"
done
check "the command's write is in the disk" bash -c "'$DISK_BIN' convert -q '$T/d.cow' '$T/back.raw' &&
  qemu-io -f raw -c 'read -P 0x5a 1M 64k' '$T/back.raw' | grep -q 'read 65536'"
# SIGTERM to the server ends the command too, and the server with it.
rm -f "$T/pid"
"$DISK_BIN" serve --pid-file "$T/pid" --run 'exec sleep 600' "$T/d.cow" &
bg=$!
while [[ ! -s $T/pid ]]; do kill -0 "$bg" || fail "serve --run ended before it listened"; sleep 0.05; done
kill -TERM "$bg"
status=0
wait "$bg" || status=$?
check "SIGTERM ends --run's command and the server with 143, not $status" test "$status" -eq 143
check "the lock is given back after SIGTERM" test ! -e "$T/d.cow.WRITELOCK"
# Usage: --run has its own socket and stays in the foreground.
for args in "--run true --socket $T/s" "--run true --port 10900" "--run true --fork" "--run="; do
  status=0
  # shellcheck disable=SC2086
  "$DISK_BIN" serve $args "$T/d.cow" 2>/dev/null || status=$?
  check "serve $args is a usage error, not $status" test "$status" -eq 2
done

# --exit-with-parent: the parent killed, the server ends as at SIGTERM,
# its socket, pid file and lock gone.
rm -f "$T/pid"
bash -c '"$0" serve --exit-with-parent --persistent --pid-file "$1/pid" --socket "$1/p" "$1/d.cow" & wait' \
  "$DISK_BIN" "$T" &
parent=$!
while [[ ! -s $T/pid ]]; do kill -0 "$parent" || fail "serve --exit-with-parent ended before it listened"; sleep 0.05; done
server=$(cat "$T/pid")
nbdinfo --size "$(uri "$T/p")" >/dev/null
check "the persistent server outlives its client" kill -0 "$server"
kill -KILL "$parent"
wait "$parent" 2>/dev/null || true
serve_wait_end "$server"
for f in "$T/d.cow.WRITELOCK" "$T/p" "$T/pid"; do check "$f is gone after the parent's end" test ! -e "$f"; done
status=0
"$DISK_BIN" serve --exit-with-parent --fork --socket "$T/p" "$T/d.cow" 2>/dev/null || status=$?
check "--exit-with-parent with --fork is a usage error, not $status" test "$status" -eq 2

# -f raw: a raw image served in place, read and written by qemu-io, held
# as a disk is held (a second writer or a reader refused); --snapshot
# leaves it as it was; what cannot be a disk is refused with its reason.
truncate -s 8M "$T/r.img"
serve_start -f raw --socket "$T/r.s" "$T/r.img"
out=$("$DISK_BIN" serve -f raw --socket "$T/r2.s" "$T/r.img" 2>&1) && fail "a raw image in use was served twice"
check "a second writer is refused: $out" grep -q "another process uses it" <<<"$out"
out=$("$DISK_BIN" serve -f raw -r --socket "$T/r2.s" "$T/r.img" 2>&1) && fail "a raw image in use was served to a reader"
check "a reader is refused: $out" grep -q "another process writes it" <<<"$out"
qemu-io -f raw -c 'write -P 0x33 4096 8192' -c 'read -P 0x33 4096 8192' -c 'write -P 0x44 8388096 512' "$(uri "$T/r.s")" >"$T/io" ||
  fail "qemu-io through the served raw image: $(cat "$T/io")"
serve_wait_end
check "the writes are in the image" bash -c "qemu-io -f raw -c 'read -P 0x33 4096 8192' -c 'read -P 0x44 8388096 512' \
  -c 'read -P 0 0 4096' '$T/r.img' | grep -c '^read' | grep -qx 3"
check "the image keeps its size" test "$(stat -c %s "$T/r.img")" -eq $((8 << 20))
cp "$T/r.img" "$T/r.before"
"$DISK_BIN" serve -f raw --snapshot --run 'qemu-io -f raw -c "write -P 0x77 0 1M" "$uri" >/dev/null' "$T/r.img"
check "--snapshot leaves the raw image as it was" cmp -s "$T/r.img" "$T/r.before"
truncate -s 1000 "$T/odd.img"
mkfifo "$T/fifo"
for k in "odd.img|no whole number of 512-byte sectors" "fifo|no regular file or block device" "none|cannot look at it"; do
  out=$("$DISK_BIN" serve -f raw --socket "$T/x.s" "$T/${k%%|*}" 2>&1) && fail "${k%%|*} was served"
  check "${k%%|*} is refused with its reason: $out" grep -q "${k#*|}" <<<"$out"
done

# Socket activation: systemd-socket-activate listens and hands its socket
# over; the server serves on it and ends after its client as ever.
command -v systemd-socket-activate >/dev/null || fail "systemd-socket-activate is not installed (systemd)"
systemd-socket-activate -l "$T/act.sock" -- "$DISK_BIN" serve "$T/d.cow" 2>"$T/act.err" &
bg=$!
PIDS+=("$bg")
while [[ ! -S $T/act.sock ]]; do kill -0 "$bg" || fail "systemd-socket-activate ended: $(cat "$T/act.err")"; sleep 0.05; done
check "the activated server serves the disk" test "$(nbdinfo --size "$(uri "$T/act.sock")")" = 67608576
status=0
wait "$bg" || status=$?
check "the activated server ends after its client with 0, not $status: $(cat "$T/act.err")" test "$status" -eq 0
check "the activated server gives its lock back" test ! -e "$T/d.cow.WRITELOCK"
# What systemd would hand over, set by hand: descriptor 3 and the
# variables (LISTEN_PID empty: the launched process itself). Handed
# descriptors that are no listening sockets, a count that is none, or
# --socket besides, are refused; variables meant for another process are
# left alone.
activate() {  # activate FILE-FOR-FD-3 LISTEN_PID LISTEN_FDS ARGS...
  python3 -c 'import os, sys
os.dup2(os.open(sys.argv[1], os.O_RDWR), 3)
os.environ["LISTEN_PID"] = sys.argv[2] or str(os.getpid())
os.environ["LISTEN_FDS"] = sys.argv[3]
os.execv(sys.argv[4], sys.argv[4:])' "$@"
}
for k in "$T/d.raw||1|not a listening stream socket" "$T/d.raw||x|not a count of sockets" \
  "$T/d.raw||0|not a count of sockets"; do
  IFS='|' read -r file pid count want <<<"$k"
  out=$(activate "$file" "$pid" "$count" "$DISK_BIN" serve "$T/d.cow" 2>&1) && fail "served with LISTEN_FDS=$count on $file"
  check "LISTEN_FDS=$count on $file is refused: $out" grep -q "$want" <<<"$out"
done
rm -f "$T/pid"
activate "$T/d.raw" 1 1 "$DISK_BIN" serve --pid-file "$T/pid" --socket "$T/own.sock" "$T/d.cow" 2>"$T/own.err" &
bg=$!
while [[ ! -s $T/pid ]]; do kill -0 "$bg" || fail "the server of another LISTEN_PID ended: $(cat "$T/own.err")"; sleep 0.05; done
check "LISTEN_PID of another process leaves --socket to serve" test "$(nbdinfo --size "$(uri "$T/own.sock")")" = 67608576
wait "$bg"
systemd-socket-activate -l "$T/act2.sock" -- "$DISK_BIN" serve --socket "$T/x.sock" "$T/d.cow" 2>"$T/act.err" &
bg=$!
while [[ ! -S $T/act2.sock ]]; do kill -0 "$bg" || fail "systemd-socket-activate ended: $(cat "$T/act.err")"; sleep 0.05; done
nbdinfo --size "$(uri "$T/act2.sock")" >/dev/null 2>&1 || true
status=0
wait "$bg" || status=$?
check "activation and --socket are refused with 1, not $status" test "$status" -eq 1
check "activation and --socket: $(cat "$T/act.err")" grep -q "no --socket or --run" "$T/act.err"
# The example service's command, its disk here, serves what the example
# socket's systemd would hand over.
exec_start=$(sed -n 's/^ExecStart=//p' "$HERE/../../packaging/systemd/pelnix-disk.service")
check "the example service runs pelnix-disk serve: $exec_start" grep -q '^/usr/bin/pelnix-disk serve .*/var/lib/pelnix/disk.cow$' <<<"$exec_start"
read -ra cmd <<<"${exec_start/\/usr\/bin\/pelnix-disk/$DISK_BIN}"
cmd[-1]=$T/d.cow
check "the example socket listens on a stream" grep -q '^ListenStream=' "$HERE/../../packaging/systemd/pelnix-disk.socket"
systemd-socket-activate -l "$T/unit.sock" -- "${cmd[@]}" 2>"$T/act.err" &
bg=$!
while [[ ! -S $T/unit.sock ]]; do kill -0 "$bg" || fail "the example service ended: $(cat "$T/act.err")"; sleep 0.05; done
check "the example service serves the disk" test "$(nbdinfo --size "$(uri "$T/unit.sock")")" = 67608576
wait "$bg" || fail "the example service ended with an error: $(cat "$T/act.err")"

# -v in the foreground: where it listens and what it exports, once; then a
# line per client and per failed request. Without -v nothing at all.
verbose_run() {  # verbose_run [-v]: a client writes once in range and once past the end
  rm -f "$T/v.sock"
  "$DISK_BIN" serve "$@" --socket "$T/v.sock" "$T/d.cow" 2>"$T/v.err" &
  bg=$!
  while [[ ! -S $T/v.sock ]]; do kill -0 "$bg" || fail "serve $* ended: $(cat "$T/v.err")"; sleep 0.05; done
  /usr/bin/python3 - "$T/v.sock" <<'PY'
import nbd, sys
h = nbd.NBD()
h.connect_unix(sys.argv[1])
h.set_strict_mode(0)
h.pwrite(b"ok", 0)
try:
    h.pwrite(b"xy", h.get_size() - 1)
except nbd.Error:
    pass
h.shutdown()
PY
  wait "$bg" || fail "serve $* ended with an error: $(cat "$T/v.err")"
}
verbose_run
check "serve is quiet without -v: $(cat "$T/v.err")" test ! -s "$T/v.err"
verbose_run -v
cat >"$T/v.want" <<EOF
pelnix-disk: listening on UNIX socket $T/v.sock, serving $T/d.cow as exports "", "1", "2", "3", "5"
pelnix-disk: client on a UNIX socket connected to export "" without TLS
pelnix-disk: client on a UNIX socket: write of 2 bytes at 67608575 failed: the range is not inside the export (No space left on device)
EOF
check "-v logs where it listens, each client and each failed request: $(cat "$T/v.err")" cmp -s "$T/v.want" "$T/v.err"

echo "PASS"
