#!/usr/bin/env bash
# The connections of a server: a negotiation trickled a byte at a time
# (plain and inside the TLS handshake) is cut off at its deadline and the
# place comes free; a second server probing a busy socket neither starts
# nor ends the first one; nbdcopy with its default options against every
# --shared; SIGTERM answering the request in flight and NBD_ESHUTDOWN
# after; a thread that cannot be started refusing its one connection.
source "$(dirname "$0")/serve_lib.sh" "$1"

"$DISK_BIN" create -q "$T/d.cow" 16M >/dev/null
serve_start -r --socket "$T/z" "$T/d.cow"
size=$(nbdinfo --size "$(uri "$T/z")")
serve_wait_end

# The negotiation has one deadline, TLS handshake included (2 seconds
# here): a client that trickles its bytes holds the one place of --shared
# 1 no longer, and a real client is served after it.
psktool -u alice -p "$T/keys.psk" >/dev/null
for tls in "" "--tls-psk $T/keys.psk"; do
  mode=trickle uri=$(uri "$T/t")
  [[ -n $tls ]] && mode=trickle-tls uri="nbds+unix://alice@/?socket=$T/t&tls-psk-file=$T/keys.psk"
  # shellcheck disable=SC2086
  PELNIX_NEGOTIATION_SECONDS=2 serve_start --persistent $tls --socket "$T/t" "$T/d.cow"
  /usr/bin/python3 "$HERE/raw_client.py" "$mode" "$T/t" || fail "$mode"
  check "a real client is served after the $mode client" nbdinfo --can connect "$uri"
  kill "$SERVER_PID"
  serve_wait_end
done

# A second server on the socket of a running one fails to start; its probe
# is no client of the first, which serves on and ends after its first real
# client.
"$DISK_BIN" create -q "$T/other.cow" 1M >/dev/null
serve_start --socket "$T/s" "$T/d.cow"
out=$("$DISK_BIN" serve --socket "$T/s" "$T/other.cow" 2>&1) && fail "a second server started on a busy socket"
check "the second server says the socket is busy: $out" grep -q "already listens" <<<"$out"
check "the first server serves after the probe" nbdinfo --can connect "$(uri "$T/s")"
serve_wait_end
check "the first server ended after its client" test ! -e "$T/s" -a ! -e "$T/d.cow.WRITELOCK"

# nbdcopy opens several connections where CAN_MULTI_CONN is offered: it
# must find room for them under every --shared, out of and into the disk.
head -c "$size" /dev/urandom >"$T/raw.img"
for n in 1 2 3 4 5 8; do
  serve_start --persistent --shared "$n" --socket "$T/m$n" "$T/d.cow"
  nbdcopy "$T/raw.img" "$(uri "$T/m$n")" || fail "nbdcopy into a disk served with --shared $n"
  rm -f "$T/out.raw"
  nbdcopy "$(uri "$T/m$n")" "$T/out.raw" || fail "nbdcopy out of a disk served with --shared $n"
  check "nbdcopy with --shared $n copies the disk" cmp "$T/raw.img" "$T/out.raw"
  multi=$(nbdinfo --json "$(uri "$T/m$n")" | python3 -c 'import json,sys; print(json.load(sys.stdin)["exports"][0]["can_multi_conn"])')
  want=False
  ((n >= 4)) && want=True
  check "--shared $n offers CAN_MULTI_CONN: $multi, not $want" test "$multi" = "$want"
  kill "$SERVER_PID"
  serve_wait_end
done

# SIGTERM while a write is half sent: the write is served and answered,
# later requests get NBD_ESHUTDOWN, and the server ends with status 0 with
# its lock given back.
rm -f "$T/pid"
"$DISK_BIN" serve --persistent --pid-file "$T/pid" --socket "$T/e" "$T/d.cow" 2>"$T/err" &
bg=$!
while [[ ! -s $T/pid ]]; do kill -0 "$bg" || fail "the server ended before it listened: $(cat "$T/err")"; sleep 0.05; done
coproc END { /usr/bin/python3 "$HERE/raw_client.py" end "$T/e"; }
read -r word <&"${END[0]}" || fail "the end client did not start"
check "the end client sent half a write ($word)" test "$word" = half
kill -TERM "$bg"
echo >&"${END[1]}"
wait "$END_PID" || fail "requests around the end"
status=0
wait "$bg" || status=$?
check "the end at SIGTERM is status 0, not $status ($(cat "$T/err"))" test "$status" -eq 0
check "the end gives the writer lock back" test ! -e "$T/d.cow.WRITELOCK"
serve_start -r --socket "$T/e" "$T/d.cow"
check "the write in flight at SIGTERM is on the disk" \
  nbdsh -u "$(uri "$T/e")" -c 'assert h.pread(1 << 20, 0) == b"\x5a" * (1 << 20)'
serve_wait_end

# A thread that cannot be started (a server as another user, allowed one
# process) refuses its connection only: the server goes on, and its end
# gives the lock back.
chmod 0711 "$T"
mkdir -m 0777 "$T/nproc"
cp "$T/d.cow" "$T/nproc/n.cow"
chmod 0666 "$T/nproc/n.cow"
# The leak checker of a sanitized build ends the process with a thread of
# its own, which cannot start either: it is left out here.
ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 \
  setpriv --reuid=65534 --regid=65534 --clear-groups prlimit --nproc=1 -- \
  "$DISK_BIN" serve --persistent --pid-file "$T/nproc/pid" --socket "$T/nproc/s" "$T/nproc/n.cow" 2>"$T/err" &
bg=$!
while [[ ! -s $T/nproc/pid ]]; do kill -0 "$bg" || fail "the limited server ended before it listened: $(cat "$T/err")"; sleep 0.05; done
! nbdinfo --size "$(uri "$T/nproc/s")" >/dev/null 2>&1 || fail "a connection without a thread was served"
! nbdinfo --size "$(uri "$T/nproc/s")" >/dev/null 2>&1 || fail "a connection without a thread was served"
check "the server lives after connections it could not serve ($(cat "$T/err"))" kill -0 "$bg"
check "the refusal is said: $(cat "$T/err")" grep -q "cannot start its thread" "$T/err"
kill -TERM "$bg"
status=0
wait "$bg" || status=$?
check "the limited server ends with status 0, not $status" test "$status" -eq 0
check "the limited server gives its lock back" test ! -e "$T/nproc/n.cow.WRITELOCK"
echo PASS
