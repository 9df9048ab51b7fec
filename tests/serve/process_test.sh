#!/usr/bin/env bash
# The serve process: usage errors, locks (a writable serve holds the writer
# lock, -r and --snapshot reader locks; a disk in use is refused), the
# socket private to its user, --fork and --pid-file, the end after the last
# client with status 0, SIGTERM, SIGINT and SIGHUP giving everything back, the
# snapshot leaving the disk's files untouched, read-only refusals, TCP on
# IPv4 and IPv6.
source "$(dirname "$0")/serve_lib.sh" "$1"

"$DISK_BIN" create -q "$T/d.cow" 16M >/dev/null

# Usage errors: status 2, nothing served.
for args in "serve" "serve --socket $T/s --port 5000 $T/d.cow" "serve --shared 0 $T/d.cow" \
  "serve --port 70000 $T/d.cow" "serve --tls-creds $T --tls-psk $T/k $T/d.cow" "info --socket $T/s $T/d.cow" \
  "serve --socket $T/s $T/d.cow extra" "map -r $T/d.cow"; do
  # shellcheck disable=SC2086
  "$DISK_BIN" $args >"$T/out" 2>&1 && fail "usage error taken: $args"
  # shellcheck disable=SC2086
  "$DISK_BIN" $args >/dev/null 2>&1 || status=$?
  check "usage error of '$args' ends with 2, not $status" test "$status" -eq 2
done
check "serve's help lists its options" bash -c "'$DISK_BIN' serve --help | grep -q -- '--tls-psk FILE'"
# The sentence of serve's help that says when it ends (not the exit status
# lines every help shares) names each signal that ends it.
ends=$("$DISK_BIN" serve --help | tr '\n' ' ' | grep -o '[^.]*SIGTERM[^.]*' | grep -v '128+N')
for sig in SIGINT SIGTERM SIGHUP; do
  check "serve's help names $sig among the signals that end it: $ends" grep -q -w "$sig" <<<"$ends"
done

# A writable serve holds the writer lock; the socket is the user's alone.
serve_start --socket "$T/s" "$T/d.cow"
check "the writer lock is held" test -e "$T/d.cow.WRITELOCK"
check "the socket is private: $(stat -c %a "$T/s")" test "$(stat -c %a "$T/s")" = 600
check "the pid file names the server" kill -0 "$SERVER_PID"
out=$("$DISK_BIN" serve -r --socket "$T/s2" "$T/d.cow" 2>&1) && fail "a disk in use was served again"
check "a disk in use is refused with the locked-disk text: $out" grep -q "locked" <<<"$out"
# -U with -r serves a disk in use without any lock, after a warning line.
"$DISK_BIN" serve -r -U --socket "$T/s3" "$T/d.cow" 2>"$T/err3" &
bg=$!
while [[ ! -S $T/s3 ]]; do kill -0 "$bg" || fail "serve -r -U ended before it listened: $(cat "$T/err3")"; sleep 0.05; done
check "serve -r -U takes no reader lock" test ! -e "$T/d.cow.READLOCK"
nbdinfo --size "$(uri "$T/s3")" >/dev/null
status=0
wait "$bg" || status=$?
check "serve -r -U of a disk in use ends with 0, not $status" test "$status" -eq 0
check "serve -r -U warns in one line: $(cat "$T/err3")" \
  test "$(cat "$T/err3")" = "pelnix-disk: $T/d.cow: warning: read without a lock (-U): its data may change underneath"
out=$("$DISK_BIN" serve --socket "$T/s" "$T/d.cow" 2>&1) && fail "a second server took the socket"
# The server ends after its last client, and gives everything back.
nbdinfo --size "$(uri "$T/s")" >/dev/null
serve_wait_end
for f in "$T/d.cow.WRITELOCK" "$T/s" "$T/server."*.pid; do check "$f is gone after the end" test ! -e "$f"; done

# Status 0 at the end after the last client, and at SIGTERM, SIGINT and SIGHUP,
# each time with the locks given back.
for how in client TERM INT HUP; do
  rm -f "$T/pid"
  persistent=--persistent
  [[ $how == client ]] && persistent=
  "$DISK_BIN" serve $persistent --pid-file "$T/pid" --socket "$T/s" "$T/d.cow" 2>"$T/err" &
  bg=$!
  while [[ ! -s $T/pid ]]; do kill -0 "$bg" || fail "the server ended before it listened: $(cat "$T/err")"; sleep 0.05; done
  nbdinfo --size "$(uri "$T/s")" >/dev/null
  if [[ $how != client ]]; then
    check "a persistent server goes on after its client" kill -0 "$bg"
    kill -"$how" "$bg"
  fi
  status=0
  wait "$bg" || status=$?
  check "the end at $how is status 0, not $status ($(cat "$T/err"))" test "$status" -eq 0
  check "the end at $how gives the writer lock back" test ! -e "$T/d.cow.WRITELOCK"
  check "the end at $how removes the socket and the pid file" test ! -e "$T/s" -a ! -e "$T/pid"
done 2>/dev/null

# -r: reader locks, writes refused with EPERM, readers share the disk.
serve_start -r --persistent --shared 2 --socket "$T/r" "$T/d.cow"
check "a reader lock is held" test -e "$T/d.cow.READLOCK"
serve_start -r --persistent --socket "$T/r2" "$T/d.cow"
out=$(nbdsh -u "$(uri "$T/r")" -c 'print(h.is_read_only())
try:
    h.pwrite(b"x", 0)
    print("written")
except nbd.Error as e:
    print(e.errno)')
check "a read-only export refuses writes with EPERM: $out" test "$out" = $'True\nEPERM'
kill "${PIDS[@]: -2}"
serve_wait_end "${PIDS[-1]}"
serve_wait_end "${PIDS[-2]}"

# --snapshot: writes land in a temporary child; the disk's files and the
# directory are the same afterwards, and nothing is left in TMPDIR.
cp "$T/d.cow" "$T/before.cow"
mkdir "$T/tmp"
TMPDIR=$T/tmp serve_start --snapshot --persistent --socket "$T/n" "$T/d.cow"
check "a snapshot holds a reader lock" test -e "$T/d.cow.READLOCK"
out=$(nbdsh -u "$(uri "$T/n")" -c 'h.pwrite(b"snap" * 1024, 4096)
print(bytes(h.pread(4, 4096 + 4092)))')
check "a snapshot reads its own writes: $out" test "$out" = "b'snap'"
kill "$SERVER_PID"
serve_wait_end
check "the snapshot never wrote the disk" cmp "$T/d.cow" "$T/before.cow"
check "the snapshot's child is gone: $(ls -A "$T/tmp")" test -z "$(ls -A "$T/tmp")"
check "no lock is left after the snapshot" test ! -e "$T/d.cow.READLOCK"

# TCP on 127.0.0.1 and on ::1, and the default address.
port=$((20000 + RANDOM % 20000))
serve_start --persistent --port "$port" "$T/d.cow"
check "TCP on 127.0.0.1" nbdinfo --size "nbd://127.0.0.1:$port/"
kill "$SERVER_PID"
serve_wait_end
if [[ -e /proc/net/if_inet6 ]]; then
  serve_start --persistent --bind ::1 --port "$port" "$T/d.cow"
  check "TCP on ::1" nbdinfo --size "nbd://[::1]:$port/"
  kill "$SERVER_PID"
  serve_wait_end
fi
echo PASS
