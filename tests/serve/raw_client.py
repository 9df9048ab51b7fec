#!/usr/bin/env python3
"""A client that speaks NBD byte by byte, for what real clients never send:
options before STARTTLS on a TLS server, wrong magic numbers, lengths of
4 GiB, option floods, unknown commands, half-sent requests, replies never
read, connections beyond --shared, large reads held, metadata contexts selected for another
export or by refused options, reads of no bytes under structured replies, negotiations
trickled a byte at a time, requests around the server's end. Each mode checks the server's answers
and exits 1 with the reason when one is wrong.

    raw_client.py MODE SOCKET
"""
import os
import socket
import struct
import sys
import time

NBDMAGIC, IHAVEOPT, REPLY_MAGIC = 0x4E42444D41474943, 0x49484156454F5054, 0x3E889045565A9
REQ_MAGIC, SIMPLE_MAGIC, STRUCT_MAGIC = 0x25609513, 0x67446698, 0x668E33EF
OPT_EXPORT_NAME, OPT_LIST, OPT_INFO, OPT_GO, OPT_STRUCTURED = 1, 3, 6, 7, 8
OPT_LIST_META, OPT_SET_META = 9, 10
REP_ACK, REP_META = 1, 4
ERR_UNSUP, ERR_INVALID, ERR_TLS_REQD, ERR_UNKNOWN, ERR_TOO_BIG = 0x80000001, 0x80000003, 0x80000005, 0x80000006, 0x80000009
CMD_READ, CMD_BLOCK_STATUS = 0, 7
CHUNK_NONE, CHUNK_DATA, CHUNK_STATUS, CHUNK_ERROR = 0, 1, 5, 0x8001

mode, path = sys.argv[1], sys.argv[2]


def fail(why):
    print("FAIL:", mode, why, file=sys.stderr)
    sys.exit(1)


def connect():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    return s


def recv_exact(s, n):
    b = b""
    while len(b) < n:
        try:
            c = s.recv(n - len(b))
        except ConnectionResetError:  # the server closed with our bytes unread
            return None
        if not c:
            return None
        b += c
    return b


def closed(s):
    """True when the server ends the connection (any pending bytes read)."""
    s.settimeout(120)  # a hang fails loudly instead of passing
    try:
        while True:
            c = s.recv(65536)
            if not c:
                return True
    except ConnectionResetError:
        return True


def greet(s, flags=3):
    g = recv_exact(s, 18)
    if g is None:
        return False
    magic, opt, hflags = struct.unpack(">QQH", g)
    if magic != NBDMAGIC or opt != IHAVEOPT or hflags != 3:
        fail(f"greeting {g!r}")
    s.sendall(struct.pack(">I", flags))
    return True


def option(s, opt, data=b""):
    s.sendall(struct.pack(">QII", IHAVEOPT, opt, len(data)) + data)


def reply(s):
    h = recv_exact(s, 20)
    if h is None:
        return None
    magic, opt, typ, n = struct.unpack(">QIII", h)
    if magic != REPLY_MAGIC:
        fail(f"option reply magic {magic:#x}")
    return opt, typ, recv_exact(s, n)


def go(s, name=b""):
    option(s, OPT_GO, struct.pack(">I", len(name)) + name + struct.pack(">H", 0))
    size = None
    while True:
        r = reply(s)
        if r is None:
            fail("GO ended the connection")
        _, typ, data = r
        if typ == 3 and struct.unpack(">H", data[:2])[0] == 0:
            size = struct.unpack(">Q", data[2:10])[0]
        if typ == 1:
            return size
        if typ & 0x80000000:
            fail(f"GO refused: {typ:#x} {data!r}")


def request(s, typ, offset, length, flags=0, handle=7):
    s.sendall(struct.pack(">IHHQQI", REQ_MAGIC, flags, typ, handle, offset, length))


def simple_reply(s, datalen=0):
    h = recv_exact(s, 16)
    if h is None:
        return None
    magic, err, handle = struct.unpack(">IIQ", h)
    if magic != SIMPLE_MAGIC:
        fail(f"reply magic {magic:#x}")
    if err == 0 and datalen:
        recv_exact(s, datalen)
    return err


def meta(s, opt, queries, name=b""):
    """A meta context option: the contexts it answered, and its last reply type."""
    data = struct.pack(">I", len(name)) + name + struct.pack(">I", len(queries))
    data += b"".join(struct.pack(">I", len(q)) + q for q in queries)
    option(s, opt, data)
    contexts = []
    while True:
        r = reply(s)
        if r is None:
            fail(f"meta context option {opt} ended the connection")
        _, typ, data = r
        if typ != REP_META:
            return contexts, typ
        contexts.append(data[4:])


def chunk(s):
    """One structured reply chunk: flags, type, payload."""
    h = recv_exact(s, 20)
    if h is None:
        fail("the connection ended instead of a reply")
    magic, flags, typ, _, n = struct.unpack(">IHHQI", h)
    if magic != STRUCT_MAGIC:
        fail(f"structured reply magic {magic:#x}")
    return flags, typ, recv_exact(s, n)


def ready():
    s = connect()
    greet(s)
    return s, go(s)


def read_works(s):
    request(s, 0, 0, 512)
    return simple_reply(s, 512) == 0


if mode == "tls-required":
    s = connect()
    greet(s)
    for opt, data in [(OPT_LIST, b""), (OPT_STRUCTURED, b""), (OPT_INFO, struct.pack(">IH", 0, 0)), (99, b"x")]:
        option(s, opt, data)
        r = reply(s)
        if r is None or r[1] != ERR_TLS_REQD:
            fail(f"option {opt} before STARTTLS answered {r}")
    option(s, OPT_EXPORT_NAME, b"")
    if not closed(s):
        fail("an export name before STARTTLS did not end the connection")
elif mode == "bad-greeting":
    for flags in [0, 0x80000003]:  # not fixed newstyle; flags unknown
        s = connect()
        greet(s, flags)
        if not closed(s):
            fail(f"client flags {flags:#x} were taken")
    s = connect()
    greet(s)
    s.sendall(struct.pack(">QII", 0x1122334455667788, OPT_LIST, 0))
    if not closed(s):
        fail("an option with a wrong magic number was taken")
elif mode == "long-options":
    s = connect()
    greet(s)
    # 4 GiB announced, 100 MiB sent: skipped in pieces and refused, then the
    # connection goes on.
    big = 100 << 20
    s.sendall(struct.pack(">QII", IHAVEOPT, OPT_GO, big))
    chunk = bytes(1 << 20)
    for _ in range(big >> 20):
        s.sendall(chunk)
    r = reply(s)
    if r is None or r[1] != ERR_TOO_BIG:
        fail(f"a 100 MiB option answered {r}")
    option(s, 12345, b"abc")
    r = reply(s)
    if r is None or r[1] != ERR_UNSUP:
        fail(f"an unknown option answered {r}")
    option(s, OPT_LIST, b"x")
    r = reply(s)
    if r is None or r[1] != ERR_INVALID:
        fail(f"LIST with data answered {r}")
    go(s)
    if not read_works(s):
        fail("no read after the long option")
    # An option announcing 4 GiB whose data never comes: the client leaves.
    s2 = connect()
    greet(s2)
    s2.sendall(struct.pack(">QII", IHAVEOPT, OPT_GO, 0xFFFFFFFF) + b"partial")
    s2.close()
elif mode == "option-flood":
    s = connect()
    greet(s)
    replies = 0
    payload = b"".join(struct.pack(">QII", IHAVEOPT, 999, 0) for _ in range(5000))
    s.sendall(payload)
    s.settimeout(120)
    while reply(s) is not None:
        replies += 1
    if not 0 < replies <= 4096:
        fail(f"{replies} replies to a flood of 5000 options")
elif mode == "requests":
    s, size = ready()
    for typ, offset, length, flags, want in [
        (0, 0, 0xFFFFFFFF, 0, 22),          # a read of 4 GiB
        (0, size, 1, 0, 22),                # past the end
        (0, 0xFFFFFFFFFFFFFF00, 512, 0, 22),  # an offset that wraps
        (99, 0, 512, 0, 22),                # an unknown command
        (5, 0, 512, 0, 22),                 # cache: not offered
        (4, size, 512, 0, 22),              # trim past the end
        (4, 0, 512, 1 << 1, 22),            # trim with NO_HOLE, a flag it does not take
        (0, 0, 512, 0x80, 22),              # an unknown flag
        (7, 0, 512, 0, 22),                 # block status without a context
    ]:
        request(s, typ, offset, length, flags)
        err = simple_reply(s)
        if err != want:
            fail(f"request {typ} at {offset} len {length} flags {flags:#x} answered {err}")
    # A write longer than 32 MiB: its payload is skipped, the reply EINVAL.
    request(s, 1, 0, 40 << 20)
    chunk = bytes(1 << 20)
    for _ in range(40):
        s.sendall(chunk)
    if simple_reply(s) != 22:
        fail("a 40 MiB write was not refused with EINVAL")
    if not read_works(s):
        fail("no read after the refusals")
    # A request with a wrong magic number ends the connection.
    s.sendall(struct.pack(">IHHQQI", 0xDEADBEEF, 0, 0, 1, 0, 512))
    if not closed(s):
        fail("a request with a wrong magic number was taken")
    # Half a request, then gone.
    s, _ = ready()
    s.sendall(struct.pack(">IHHQQI", REQ_MAGIC, 0, 1, 1, 0, 4096) + b"half")
    s.close()
    # A 4 GiB write announced, its payload never sent.
    s, _ = ready()
    request(s, 1, 0, 0xFFFFFFFF)
    s.sendall(bytes(4096))
    s.close()
elif mode == "never-reads":
    # Requests whose replies are never read fill the socket; the server's
    # thread for this client waits, the others go on (checked by the
    # caller while this client holds on: it waits for a line on stdin).
    s, _ = ready()
    s.setblocking(False)
    sent = 0
    hdr = struct.pack(">IHHQQI", REQ_MAGIC, 0, 0, 1, 0, 32 << 20)
    try:
        for _ in range(200):
            s.send(hdr)
            sent += 1
    except BlockingIOError:
        pass
    print("stalled", sent, flush=True)
    sys.stdin.readline()
    s.close()
elif mode == "large-reads":
    # 32 connections that each made one large unaligned read, all held
    # while the caller looks at the server's memory (it sends a line on
    # stdin when done).
    held = []
    for offset, length in [(1, 32 << 20), (3, 16 << 20), (5, 8 << 20), (7, 6 << 20)] * 8:
        s, _ = ready()
        request(s, 0, offset, length)
        if simple_reply(s, length) != 0:
            fail(f"a read of {length} bytes at {offset} failed")
        held.append(s)
    print("held", len(held), flush=True)
    sys.stdin.readline()
elif mode == "silent":
    # A client that takes the one place and says nothing after the
    # greeting is cut off in the end, so the place comes free.
    s = connect()
    if recv_exact(s, 18) is None:
        fail("no greeting")
    if not closed(s):
        fail("a silent client kept its place")
elif mode == "beyond-shared":
    # HOLD connections in the request phase, then 1000 more: each of those
    # is closed without a greeting, and the held ones still work.
    hold = int(os.environ.get("HOLD", "2"))
    held = [ready()[0] for _ in range(hold)]
    cut = 0
    for _ in range(1000):
        s = connect()
        s.settimeout(120)
        try:
            if s.recv(1) == b"":
                cut += 1
        except ConnectionResetError:
            cut += 1
        s.close()
    if cut != 1000:
        fail(f"{1000 - cut} of 1000 connections beyond --shared were let in")
    for s in held:
        if not read_works(s):
            fail("a held connection stopped working")
elif mode == "meta-contexts":
    # What each negotiation leaves selected when GO "" ends it: block status
    # answers the context, or EINVAL (and the connection goes on).
    A, BASE = b"base:allocation", b"base:"
    cases = [
        ("base:allocation", [(OPT_SET_META, [A], b"", [A], REP_ACK)], True),
        ("base: lists base:allocation", [(OPT_LIST_META, [BASE], b"", [A], REP_ACK)], False),
        ("base: selects nothing", [(OPT_SET_META, [BASE], b"", [], REP_ACK)], False),
        ("selected for 1, then GO \"\"", [(OPT_SET_META, [A], b"1", [A], REP_ACK)], False),
        ("a refused SET drops the selection",
         [(OPT_SET_META, [A], b"", [A], REP_ACK), (OPT_SET_META, [A], b"nope", [], ERR_UNKNOWN)], False),
    ]
    for what, options, selected in cases:
        s = connect()
        greet(s)
        option(s, OPT_STRUCTURED)
        if reply(s)[1] != REP_ACK:
            fail("structured replies refused")
        for opt, queries, name, want, last in options:
            got = meta(s, opt, queries, name)
            if got != (want, last):
                fail(f"{what}: option {opt} {queries} for {name!r} answered {got}")
        go(s)
        request(s, CMD_BLOCK_STATUS, 0, 4096)
        flags, typ, data = chunk(s)
        if selected and (typ != CHUNK_STATUS or flags != 1):
            fail(f"{what}: block status answered {typ:#x}")
        if not selected and (typ != CHUNK_ERROR or struct.unpack(">I", data[:4])[0] != 22):
            fail(f"{what}: block status without a context answered {typ:#x} {data!r}")
        request(s, CMD_READ, 0, 512)
        flags, typ, data = chunk(s)
        if typ != CHUNK_DATA or len(data) != 8 + 512:
            fail(f"{what}: no read after block status")
elif mode == "empty-read":
    # A read of no bytes under structured replies: one NONE chunk that ends
    # the reply, anywhere inside the export; then the connection goes on.
    s = connect()
    greet(s)
    option(s, OPT_STRUCTURED)
    reply(s)
    size = go(s)
    for offset in [0, 1, size]:
        request(s, CMD_READ, offset, 0)
        got = chunk(s)
        if got != (1, CHUNK_NONE, b""):
            fail(f"a read of no bytes at {offset} answered {got}")
    request(s, CMD_READ, 1, 1)
    flags, typ, data = chunk(s)
    if (flags, typ, len(data)) != (1, CHUNK_DATA, 9):
        fail(f"a read of one byte answered {(flags, typ, len(data))}")
elif mode in ("trickle", "trickle-tls"):
    # A client that keeps its negotiation going with one byte at a time
    # (in the TLS handshake, for trickle-tls) is cut off all the same once
    # the negotiation's deadline passed (a short one, PELNIX_NEGOTIATION_SECONDS).
    s = connect()
    greet(s)
    if mode == "trickle-tls":
        option(s, 5)  # STARTTLS
        r = reply(s)
        if r is None or r[1] != 1:
            fail(f"STARTTLS answered {r}")
        # A handshake record of 512 bytes, sent a byte at a time.
        head, body = bytes([0x16, 3, 1, 2, 0]), bytes(512)
    else:
        head, body = struct.pack(">QII", IHAVEOPT, OPT_GO, 1000), bytes(1000)
    s.sendall(head)
    s.settimeout(0.5)
    give_up = time.monotonic() + 60  # a guard against a hang, not a measure
    for byte in body:
        if time.monotonic() > give_up:
            break
        try:
            if s.recv(1) == b"":
                sys.exit(0)  # cut off
            fail("the server answered a half-sent negotiation")
        except socket.timeout:
            pass
        except ConnectionResetError:
            sys.exit(0)
        try:
            s.sendall(bytes([byte]))
        except (BrokenPipeError, ConnectionResetError):
            sys.exit(0)
    fail("a client trickling its negotiation was never cut off")
elif mode == "end":
    # The server is told to end (by the caller, when this client says
    # "half" on stdout and waits for a line on stdin) while a write is
    # half sent: that write is served and answered; requests read after
    # the end get NBD_ESHUTDOWN (a write's payload taken, so the stream
    # stays in step); after NBD_CMD_DISC the server closes.
    s, _ = ready()
    payload = b"\x5a" * (1 << 20)
    half = len(payload) // 2
    request(s, 1, 0, len(payload), handle=1)
    s.sendall(payload[:half])
    print("half", flush=True)
    sys.stdin.readline()
    s.sendall(payload[half:])
    err = simple_reply(s)
    if err != 0:
        fail(f"the write in flight at the end was answered {err}")
    for n in range(100000):
        request(s, 0, 0, 512, handle=2 + n)
        err = simple_reply(s, 512)
        if err == 108:
            break
        if err != 0:
            fail(f"a read before the end answered {err}")
    else:
        fail("no NBD_ESHUTDOWN after the end")
    request(s, 1, 4096, 4096)
    s.sendall(bytes(4096))
    err = simple_reply(s)
    if err != 108:
        fail(f"a write after the end answered {err}")
    request(s, 0, 0, 512)
    err = simple_reply(s, 512)
    if err != 108:
        fail(f"a read after the end answered {err}")
    request(s, 2, 0, 0)  # NBD_CMD_DISC
    if not closed(s):
        fail("the server did not close after NBD_CMD_DISC")
else:
    fail("unknown mode")
sys.exit(0)
