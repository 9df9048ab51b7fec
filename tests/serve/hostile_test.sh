#!/usr/bin/env bash
# Hostile clients (raw_client.py) against one persistent server: wrong
# magic numbers and flags, options of 100 MiB and announced 4 GiB, a flood
# of options, requests of 4 GiB, unknown commands and flags, half-sent
# requests, metadata contexts selected by refused options or for another
# export, reads of no bytes, large reads, a client that never reads its replies, a thousand connections
# beyond --shared, a client silent in its negotiation. Each is answered or cut off; the server's memory stays
# bounded, the other clients go on, and the disk and its lock are whole at
# the end.
source "$(dirname "$0")/serve_lib.sh" "$1"

make_raw "$T/raw.img"
make_cow_from_raw "$T/raw.img" "$T/d.cow"
cp "$T/d.cow" "$T/before.cow"

serve_start --persistent --shared 4 --socket "$T/s" "$T/d.cow"
for mode in bad-greeting long-options option-flood requests meta-contexts empty-read; do
  /usr/bin/python3 "$HERE/raw_client.py" "$mode" "$T/s" || fail "$mode"
  check "the server lives after $mode" kill -0 "$SERVER_PID"
done

# A client that never reads: its replies fill the socket, and others are
# served meanwhile.
coproc STALL { /usr/bin/python3 "$HERE/raw_client.py" never-reads "$T/s"; }
read -r word sent <&"${STALL[0]}"
check "the stalling client got going ($word $sent)" test "$word" = stalled
check "others are served while one client does not read" \
  qemu-img compare -f raw -F raw "$T/raw.img" "$(uri "$T/s")"
echo >&"${STALL[1]}"
wait "$STALL_PID" || fail "never-reads"

# Connections beyond --shared 4: three held plus the one of the loop.
HOLD=4 /usr/bin/python3 "$HERE/raw_client.py" beyond-shared "$T/s" || fail "beyond-shared"

# Connections give back the buffers of their large requests: 32 of them
# that each read 6 to 32 MiB, unaligned, leave the server small while they
# are held.
"$DISK_BIN" create -q "$T/big.cow" 64M >/dev/null
main=$SERVER_PID
# (Under ASan its quarantine would hold what was freed: it is turned off.)
ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=0 \
  serve_start --persistent --shared 40 --socket "$T/big" "$T/big.cow"
big=$SERVER_PID
coproc LARGE { /usr/bin/python3 "$HERE/raw_client.py" large-reads "$T/big"; }
read -r word count <&"${LARGE[0]}"
check "the large reads were made ($word $count)" test "$word $count" = "held 32"
rss=$(awk '/^VmRSS/ {print $2}' "/proc/$big/status")
echo "memory with 32 connections after large reads: $rss KiB"
echo >&"${LARGE[1]}"
wait "$LARGE_PID" || fail "large-reads"
((rss < 64 * 1024)) || fail "the server holds $rss KiB after large reads"
kill "$big"
serve_wait_end "$big"
SERVER_PID=$main

# A client that connects and falls silent in the negotiation gives its
# place back: with --shared 1 the next client is served afterwards.
"$DISK_BIN" create -q "$T/one.cow" 1M >/dev/null
main=$SERVER_PID
serve_start --persistent --socket "$T/one" "$T/one.cow"
one=$SERVER_PID
/usr/bin/python3 "$HERE/raw_client.py" silent "$T/one" || fail "silent"
check "the place of a silent client comes free" nbdinfo --size "$(uri "$T/one")"
kill "$one"
serve_wait_end "$one"
SERVER_PID=$main

# Bounded memory: every connection above held at most one request's data.
rss=$(awk '/^VmHWM/ {print $2}' "/proc/$SERVER_PID/status")
echo "peak memory: $rss KiB"
((rss < 400 * 1024)) || fail "the server's peak memory was $rss KiB"
check "the disk reads as before" qemu-img compare -f raw -F raw "$T/raw.img" "$(uri "$T/s")"
kill "$SERVER_PID"
serve_wait_end
check "no lock is left" test ! -e "$T/d.cow.WRITELOCK"
check "the disk's file holds the same data" cmp <("$DISK_BIN" map "$T/d.cow") <("$DISK_BIN" map "$T/before.cow" | sed "s|before.cow|d.cow|")
echo PASS
