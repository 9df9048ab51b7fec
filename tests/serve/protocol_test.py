#!/usr/bin/env python3
"""The protocol's corners through libnbd, against a writable served disk
that holds the bytes of a raw image: structured replies, block status,
unaligned reads and writes against a model of the disk, zero writes, FUA,
errors, reads of no bytes, the query "base:", and several connections
that see each other's writes and never lose bytes to each other's
read-modify-write.

    protocol_test.py SOCKET RAW_IMAGE
"""
import random
import sys
import threading

import nbd

sock, raw = sys.argv[1], sys.argv[2]
model = bytearray(open(raw, "rb").read())
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def connect(name=""):
    h = nbd.NBD()
    h.add_meta_context("base:allocation")
    h.set_export_name(name)
    h.connect_unix(sock)
    return h


def status_map(h, offset, length, flags=0):
    extents = []

    def cb(metacontext, off, entries, err):
        if metacontext == "base:allocation":
            extents.extend(zip(entries[0::2], entries[1::2]))
        return 0

    h.block_status(length, offset, cb, flags=flags)
    return extents


h = connect()
check(h.get_structured_replies_negotiated(), "structured replies are negotiated")
check(h.can_meta_context("base:allocation"), "base:allocation is offered")
check(h.get_size() == len(model), "the size is the disk's")
check(h.can_multi_conn() and h.can_flush() and h.can_fua() and h.can_zero(), "multi-conn, flush, FUA and zero are offered")
check(h.can_trim() and not h.is_read_only(), "trim is offered; writable")
check(h.get_block_size(nbd.SIZE_MINIMUM) == 1, "requests need no alignment")

# Block status: the first 16 KiB hold the table (data), then a hole up to
# the random MiB at 1 MiB.
ext = status_map(h, 0, 4 << 20)
check(sum(n for n, _ in ext) <= 4 << 20, "block status covers at most the range asked")
check(ext[0] == (16384, 0) and ext[1] == ((1 << 20) - 16384, 3), f"block status of the start: {ext[:3]}")
one = status_map(h, 0, 4 << 20, nbd.CMD_FLAG_REQ_ONE)
check(len(one) == 1, f"REQ_ONE gives one extent: {one}")
odd = status_map(h, 1000, 100000)
check(sum(n for n, _ in odd) <= 100000 and odd[0][1] == 0, f"block status of an unaligned range: {odd}")

# Unaligned and aligned writes and reads against the model, in a fixed
# pseudo-random order.
rng = random.Random(21)
cases = [(0, 1), (511, 2), (513, 1000), (4095, 4098), (1 << 20, 512), ((1 << 20) - 3, 7), (len(model) - 5, 5),
         (3 << 20, 70000)]
cases += [(rng.randrange(len(model) - 200000), rng.randrange(1, 200000)) for _ in range(40)]
for off, n in cases:
    data = bytes(rng.getrandbits(8) for _ in range(min(n, 64))) * (n // 64 + 1)
    data = data[:n]
    flags = nbd.CMD_FLAG_FUA if off % 3 == 0 else 0
    h.pwrite(data, off, flags=flags)
    model[off:off + n] = data
for off, n in cases + [(0, 1 << 20), (len(model) - (1 << 20), 1 << 20)]:
    got = h.pread(n, off)
    check(got == bytes(model[off:off + n]), f"read of {n} bytes at {off} gives what was written")

# Zero writes: over data, over a hole (stays a hole), unaligned, NO_HOLE.
for off, n, flags in [(1 << 20, 8192, 0), (5 << 20, 1 << 20, 0), (11534336 + 77, 1000, nbd.CMD_FLAG_NO_HOLE),
                      (22 << 20, 65536, nbd.CMD_FLAG_FUA)]:
    h.zero(n, off, flags=flags)
    model[off:off + n] = bytes(n)
    check(h.pread(n, off) == bytes(n), f"zeroed {n} bytes at {off} read as zeros")
check(status_map(h, 5 << 20, 1 << 20)[0][1] & 1, "zeroing a hole keeps it a hole")
h.flush()

# Trim succeeds, with FUA too, at any alignment, and changes nothing: the
# range reads as before (never as a parent's or another range's bytes).
for off, n, flags in [(0, 1 << 20, 0), (513, 70000, nbd.CMD_FLAG_FUA), (len(model) - 7, 7, 0)]:
    h.trim(n, off, flags=flags)
    check(h.pread(n, off) == bytes(model[off:off + n]), f"trimmed {n} bytes at {off} read as before")

# Errors come back as NBD errors and leave the connection usable.
for what, call in [("a read past the end", lambda: h.pread(2, len(model) - 1)),
                   ("a write past the end", lambda: h.pwrite(b"xy", len(model) - 1)),
                   ("a read over 32 MiB", lambda: h.pread(33 << 20, 0)),
                   ("a trim past the end", lambda: h.trim(2, len(model) - 1))]:
    try:
        call()
        check(False, f"{what} fails")
    except nbd.Error as e:
        check(e.errno in ("EINVAL", "ENOSPC") or e.errnum in (22, 28), f"{what} fails with EINVAL or ENOSPC: {e}")
check(h.pread(4, 0) == bytes(model[0:4]), "the connection goes on after errors")

# A read of no bytes (libnbd sends one once its strict check is off) is
# answered in a way libnbd takes, and the connection goes on.
z = connect()
z.set_strict_mode(z.get_strict_mode() & ~nbd.STRICT_ZERO_SIZE)
for off in [0, 777, len(model)]:
    try:
        check(z.pread(0, off) == b"", f"a read of no bytes at {off} gives nothing")
    except nbd.Error as e:
        check(False, f"a read of no bytes at {off}: {e}")
alive = z.aio_is_ready()
check(alive and z.pread(4, 1) == bytes(model[1:5]), "the connection goes on after reads of no bytes")
if alive:
    z.shutdown()

# "base:" asks for the namespace's every context in a list, and for none
# when libnbd sets the contexts before GO.
q = nbd.NBD()
q.set_opt_mode(True)
q.add_meta_context("base:")
q.connect_unix(sock)
listed = []
q.opt_list_meta_context(lambda name: listed.append(name) or 0)
check(listed == ["base:allocation"], f"LIST of base: gives base:allocation: {listed}")
q.opt_go()
check(not q.can_meta_context("base:allocation"), "SET of base: selects no context")
q.shutdown()

# A second connection sees the first's acknowledged writes at once.
h2 = connect()
h.pwrite(b"seen", 12345)
model[12345:12349] = b"seen"
check(h2.pread(4, 12345) == b"seen", "another connection reads an acknowledged write")

# Connections writing neighbouring bytes of the same sectors at once: each
# read-modify-write holds the disk's lock, so no byte written is lost.
handles = [connect() for _ in range(4)]
base = 7 << 20
rounds = 200


def writer(k, hh):
    for r in range(rounds):
        sector = base + (r % 16) * 512
        off = sector + k * 100 + (r % 7)
        hh.pwrite(bytes([k + 1]) * 50, off)


threads = [threading.Thread(target=writer, args=(k, hh)) for k, hh in enumerate(handles)]
for t in threads:
    t.start()
for t in threads:
    t.join()
for r in range(rounds):
    for k in range(4):
        off = base + (r % 16) * 512 + k * 100 + (r % 7)
        model[off:off + 50] = bytes([k + 1]) * 50
check(h.pread(16 * 512, base) == bytes(model[base:base + 16 * 512]), "no byte of a concurrent unaligned write is lost")

# A partition export reads the partition's bytes.
p5 = connect("5")
check(p5.get_size() == 20480 * 512, "export 5 has the logical partition's size")
check(p5.pread(65536, 0) == bytes(model[45056 * 512:45056 * 512 + 65536]), "export 5 reads the partition")
p5.pwrite(b"part", 10)
model[45056 * 512 + 10:45056 * 512 + 14] = b"part"
check(h.pread(4, 45056 * 512 + 10) == b"part", "a write to a partition lands in the whole disk")

for hh in [h, h2, p5] + handles:
    hh.shutdown()
sys.exit(1 if failures else 0)
