#!/usr/bin/python3
# Hostile and broken clients against a running agent on 127.0.0.1: raw
# HTTP/1.1 sockets, raw HTTP/2 frames and python's h2. Usage: hostile.py PORT
# TOKEN[,TOKEN…] CASE [SERVER_PID] (the first token unless a case says); prints one line describing what the agent did, for
# the test to compare. With the server's pid, memory is read from its
# /proc/PID/status.
import select
import socket
import ssl
import struct
import sys
import threading
import time

import h2.config
import h2.connection
import h2.events
import h2.settings
import hpack

port, tokens, case = int(sys.argv[1]), sys.argv[2].split(","), sys.argv[3]
token = tokens[0]
server_pid = sys.argv[4] if len(sys.argv) > 4 else None


def connect():
    return socket.create_connection(("127.0.0.1", port), timeout=20)


def answer_of(s, until_close=True):
    """Everything the agent sends until it closes (or a complete head when
    until_close is false); returns (status line, headers text, closed)."""
    data = b""
    closed = False
    while True:
        try:
            chunk = s.recv(65536)
        except (ConnectionResetError, socket.timeout):
            closed = True
            break
        if not chunk:
            closed = True
            break
        data += chunk
        if not until_close and b"\r\n\r\n" in data:
            break
    head = data.split(b"\r\n\r\n")[0].decode(errors="replace")
    lines = head.split("\r\n")
    return lines[0], "\n".join(lines[1:]).lower(), closed


def h1(head, body=b""):
    s = connect()
    s.sendall(head.encode() + body)
    status, headers, closed = answer_of(s)
    return status, headers, closed


def auth():
    return "Authorization: Bearer " + token + "\r\n"


def connect_from(source, tls=False):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(20)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    if tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        context.set_alpn_protocols(["h2"])
        s = context.wrap_socket(s)
    return s


# --- HTTP/2 by hand: frames and HPACK as a hoarding client writes them.

def frame(kind, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + struct.pack(">BBI", kind, flags, stream) + payload


def hpack_int(first, bits, value):
    top = (1 << bits) - 1
    if value < top:
        return bytes([first | value])
    out, value = bytearray([first | top]), value - top
    while value >= 128:
        out.append(0x80 | (value & 0x7F))
        value >>= 7
    out.append(value)
    return bytes(out)


def literal_indexed(name, value):
    """A field entered into the dynamic table, where 0xbe names it after."""
    return (b"\x40" + hpack_int(0, 7, len(name)) + name.encode() +
            hpack_int(0, 7, len(value)) + value.encode())


def token_field(of=None):
    of = of or token
    return b"\x00" + hpack_int(0, 7, 13) + b"authorization" + hpack_int(0, 7, 7 + len(of)) + \
        ("Bearer " + of).encode()


def headers_frame(stream, fields, path="/api/v1/info", end_stream=False):
    """GET `path` over http for authority x, then `fields`; END_HEADERS, and
    END_STREAM only when asked."""
    block = b"\x82\x86" + hpack_int(0, 4, 4) + hpack_int(0, 7, len(path)) + path.encode() + b"\x01\x01x" + fields
    return frame(1, 0x4 | (0x1 if end_stream else 0), stream, block)


def raw_h2(source="127.0.0.1", tls=False):
    s = connect_from(source, tls)
    s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, b""))
    return s


def parse_frames(data):
    frames = []
    while len(data) >= 9:
        length = int.from_bytes(data[:3], "big")
        if len(data) < 9 + length:
            break  # the rest has not come yet
        kind, flags, stream = data[3], data[4], int.from_bytes(data[5:9], "big") & 0x7FFFFFFF
        frames.append((kind, stream, data[9:9 + length]))
        data = data[9 + length:]
    return frames


def frames_seen(socks, wait=5.0):
    """What the agent has sent on each hoarding connection, read until it
    has been quiet for 0.5 s (at most `wait`)."""
    data = {s: b"" for s in socks}
    for s in socks:
        s.setblocking(False)
    end, last = time.time() + wait, time.time()
    while time.time() < end and time.time() - last < 0.5:
        readable, _, _ = select.select(socks, [], [], 0.1)
        for s in readable:
            try:
                chunk = s.recv(1 << 20)
            except (BlockingIOError, ssl.SSLWantReadError):
                continue
            except OSError:
                chunk = b""
            if chunk:
                data[s] += chunk
                last = time.time()
            else:
                socks = [x for x in socks if x is not s]
        if not socks:
            break
    results = []
    for s in data:
        seen = {"refused": 0, "calm": 0, "too_large": 0}
        for kind, _, payload in parse_frames(data[s]):
            if kind == 3 and payload[:4] == b"\0\0\0\x07":
                seen["refused"] += 1
            elif kind == 7 and payload[4:8] == b"\0\0\0\x0b":
                seen["calm"] += 1
            elif kind == 0 and b"request header fields too large" in payload:
                seen["too_large"] += 1
        results.append(seen)
    return results


def h2_status(s):
    """The :status of the first answer on a fresh connection, with
    "+retry-after" when the answer asks to wait."""
    s.settimeout(20)
    data = b""
    while True:
        for kind, stream, payload in parse_frames(data):
            if kind == 1 and stream == 1:
                fields = dict(hpack.Decoder().decode(payload, raw=True))
                status = fields[b":status"].decode()
                return status + ("+retry-after" if b"retry-after" in fields else "")
        chunk = s.recv(65536)
        if not chunk:
            return "closed"
        data += chunk


def phone_request(tls):
    """One fresh request of a paired phone with python's h2: True for a 200 within 1 s."""
    start = time.time()
    try:
        s = connect_from("127.0.0.1", tls)
        s.settimeout(1)
        c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        c.initiate_connection()
        c.send_headers(1, [(":method", "GET"), (":path", "/api/v1/state"), (":scheme", "http"),
                           (":authority", "x"), ("authorization", "Bearer " + token)], end_stream=True)
        s.sendall(c.data_to_send())
        while True:
            data = s.recv(65536)
            if not data:
                return False
            for e in c.receive_data(data):
                if isinstance(e, h2.events.ResponseReceived):
                    s.close()
                    return dict(e.headers)[b":status"] == b"200" and time.time() - start < 1
            s.sendall(c.data_to_send())
    except OSError:
        return False


def rss_mib():
    if server_pid is None:
        return 0
    with open("/proc/%s/status" % server_pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) // 1024
    return 0


def show(status, headers, closed):
    extra = " server-header" if "\nserver:" in "\n" + headers else ""
    print(status + (" closed" if closed else " open") + extra)


if case == "h1-401-before-body":
    # Declares 2 MiB and sends none of it: the 401 comes at once, then the end.
    show(*h1("POST /api/v1/command HTTP/1.1\r\nHost: x\r\nContent-Length: 2097152\r\n\r\n"))
elif case == "h1-expect-without-token":
    show(*h1("POST /api/v1/command HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 100\r\n\r\n"))
elif case == "h1-expect-with-token":
    s = connect()
    s.sendall(("POST /api/v1/command HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 20\r\n"
               + auth() + "\r\n").encode())
    first, _, _ = answer_of(s, until_close=False)
    s.sendall(b'{"type":"getState"} ')
    second, _, _ = answer_of(s, until_close=False)
    print(first + " / " + second)
elif case == "h1-pair-over-public-cap":
    show(*h1("POST /api/v1/pair HTTP/1.1\r\nHost: x\r\nContent-Length: 16385\r\n\r\n"))
elif case == "h1-pair-chunked-over-public-cap":
    chunk = b"4000\r\n" + b"a" * 0x4000 + b"\r\n"
    show(*h1("POST /api/v1/pair HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", chunk * 2))
elif case.startswith("h1-te:"):
    # The body would be read as a second request if the coding were ignored.
    smuggled = b"GET /api/v1/info HTTP/1.1\r\nHost: x\r\n\r\n"
    head = "POST /api/v1/pair HTTP/1.1\r\nHost: x\r\n"
    for coding in case[len("h1-te:"):].split("|"):
        head += "Transfer-Encoding: " + coding + "\r\n"
    s = connect()
    s.sendall((head + "\r\n").encode() + smuggled)
    status, headers, closed = answer_of(s)
    print(status + (" closed" if closed else " open"))
elif case.startswith("h1-target:"):
    show(*h1("GET " + case[len("h1-target:"):] + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"))
elif case.startswith("h2-"):
    s = connect()
    c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    c.initiate_connection()
    s.sendall(c.data_to_send())
    what = case[3:]
    headers = [(":method", "POST"), (":scheme", "http"), (":authority", "x")]
    if what == "401-before-body":
        headers += [(":path", "/api/v1/command"), ("content-length", str(2 << 20))]
    elif what == "pair-over-public-cap":
        headers += [(":path", "/api/v1/pair"), ("content-length", "16385")]
    c.send_headers(1, headers, end_stream=False)
    s.sendall(c.data_to_send())
    status, ended, reset, credit = None, False, None, []
    deadline = time.time() + 10
    while time.time() < deadline and reset is None:
        readable, _, _ = select.select([s], [], [], 0.5)
        if not readable:
            continue
        data = s.recv(65536)
        if not data:
            break
        for e in c.receive_data(data):
            if isinstance(e, h2.events.ResponseReceived):
                status = dict(e.headers)[b":status"].decode()
            elif isinstance(e, h2.events.StreamEnded):
                ended = True
            elif isinstance(e, h2.events.WindowUpdated) and e.stream_id == 1:
                credit.append(e.delta)
            elif isinstance(e, h2.events.StreamReset):
                reset = e.error_code.name
            elif isinstance(e, h2.events.RemoteSettingsChanged):
                changed = e.changed_settings.get(h2.settings.SettingCodes.INITIAL_WINDOW_SIZE)
                if changed is not None:
                    print("initial window", changed.new_value, end="; ")
        s.sendall(c.data_to_send())
    # The refused stream was answered and reset, and never given credit
    # beyond the initial window.
    print(status, "ended" if ended else "open", reset, "credit", max(credit) if credit else 0)
elif case.startswith("hoard:"):
    # Heads just under the header list limit, built from references to one
    # large HPACK entry (or to a one-byte field, 1,800 times), on streams that
    # never end, from many strangers at once; a paired phone keeps making
    # fresh requests meanwhile. Prints what became of the streams, the
    # phone's successes and the server's memory.
    _, shape, transport, conns, streams = case.split(":")
    conns, streams = int(conns), int(streams)
    tls = transport == "tls"
    if shape == "table":
        entry, refs = ("x", "a" * 4000), 14
    else:
        entry, refs = ("x", "y"), 1799
    first = literal_indexed(*entry) + b"\xbe" * refs
    rest = b"\xbe" * (refs + 1)
    before = rss_mib()
    attackers = []
    for i in range(conns):
        s = raw_h2(source="127.0.0.%d" % (2 + i % 4), tls=tls)
        s.sendall(b"".join(headers_frame(sid, first if sid == 1 else rest) for sid in range(1, 2 * streams, 2)))
        attackers.append(s)
    time.sleep(0.5)
    peak = rss_mib()
    results = frames_seen(attackers)
    phone_ok = sum(phone_request(tls) for _ in range(10))
    peak = max(peak, rss_mib())
    refused = sum(r["refused"] for r in results)
    calm = sum(r["calm"] for r in results)
    too_large = sum(r["too_large"] for r in results)
    for s in attackers:
        s.close()
    time.sleep(2)
    after = rss_mib()
    print("streams %d refused %d too-large %d calm %d phone %d/10 rss +%d +%d" %
          (conns * streams, refused, too_large, calm, phone_ok, peak - before, after - before))
elif case == "ping-stall":
    # A stream that never ends, kept company by a PING every 3 s: closed by
    # the stall limit all the same, with a GOAWAY.
    s = raw_h2()
    s.sendall(headers_frame(1, b""))
    start = time.time()
    s.settimeout(3)
    goaway = False
    while time.time() - start < 90:
        try:
            data = s.recv(65536)
        except socket.timeout:
            s.sendall(frame(6, 0, 0, b"12345678"))
            continue
        except ConnectionResetError:
            break
        if not data:
            break
        goaway = goaway or any(t == 7 for t, _, _ in parse_frames(data))
    print("closed after", round(time.time() - start), "goaway" if goaway else "no goaway")
elif case == "evict-churn":
    # Strangers on four addresses keep the unauthenticated connections at
    # their cap, opening new ones as fast as they can; a phone that waits
    # 300 ms between connecting and asking still gets its answers.
    stop = time.time() + 8
    def churn(source):
        held = []
        while time.time() < stop:
            try:
                held.append(connect_from(source))
            except OSError:
                time.sleep(0.01)
            if len(held) > 70:
                held.pop(0).close()
        for sock in held:
            sock.close()
    threads = [threading.Thread(target=churn, args=("127.0.0.%d" % (2 + i),)) for i in range(4)]
    for t in threads:
        t.start()
    time.sleep(1.5)
    ok = 0
    for _ in range(15):
        phone = connect()
        time.sleep(0.3)
        try:
            phone.sendall(("GET /api/v1/state HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + auth() + "\r\n").encode())
            status, _, _ = answer_of(phone)
        except OSError:
            status = "reset"
        ok += status == "HTTP/1.1 200 OK"
    for t in threads:
        t.join()
    print("phone %d/15" % ok)
elif case.startswith("auth-cap:"):
    # More HTTP/2 connections with paired devices' tokens (in turn) than the
    # server takes: the ones past the cap are answered 503 with Retry-After;
    # once some close, new ones get in; the public routes answer throughout.
    cap = int(case.split(":")[1])
    conns, answers = [], {}
    for i in range(cap + 10):
        s = raw_h2()
        s.sendall(headers_frame(1, token_field(tokens[i % len(tokens)]), path="/api/v1/state", end_stream=True))
        conns.append(s)
    for s in conns:
        status = h2_status(s)
        answers[status] = answers.get(status, 0) + 1
    for s in conns[:5]:
        s.close()
    time.sleep(0.5)
    again = []
    for i in range(5):
        s = raw_h2()
        # The first five closed were one of each device's.
        s.sendall(headers_frame(1, token_field(tokens[i % len(tokens)]), path="/api/v1/state", end_stream=True))
        again.append(h2_status(s))
        conns.append(s)
    public = h1("GET /api/v1/info HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")[0]
    print(" ".join("%s:%d" % item for item in sorted(answers.items())), "again", ",".join(again), "public", public)
elif case.startswith("device-cap:"):
    # One device's token on more connections (HTTP/2 and WebSocket sessions
    # that are never read) than a device may hold: past its share it is
    # answered 503 with Retry-After, and another device still gets in.
    cap = int(case.split(":")[1])
    conns, answers = [], {}
    for i in range(cap + 10):
        if i % 2:
            s = raw_h2()
            s.sendall(headers_frame(1, token_field(), path="/api/v1/state", end_stream=True))
            status = h2_status(s)
        else:
            s = connect()
            s.sendall(("GET /api/v1/ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" + auth() +
                       "\r\n").encode())
            s.settimeout(20)
            head = s.recv(4096)
            status = head.split(b" ", 2)[1].decode() + ("+retry-after" if b"\r\nretry-after:" in head.lower() else "")
        answers[status] = answers.get(status, 0) + 1
        conns.append(s)
    other = raw_h2()
    other.sendall(headers_frame(1, token_field(tokens[1]), path="/api/v1/state", end_stream=True))
    print(" ".join("%s:%d" % item for item in sorted(answers.items())), "other device", h2_status(other))
elif case == "caps":
    # 300 silent connections from one address, then a paired phone: the
    # phone is answered and the oldest silent ones were closed to make room.
    silent = [connect() for _ in range(300)]
    time.sleep(1)
    status, _, _ = h1("GET /api/v1/state HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + auth() + "\r\n")
    time.sleep(0.5)
    closed = 0
    for sock in silent:
        sock.setblocking(False)
        try:
            closed += sock.recv(1) == b""
        except (BlockingIOError, ConnectionResetError):
            closed += 0
    print(status, "closed enough" if closed >= 300 - 128 else "closed only %d" % closed)
elif case == "time-limits":
    # A head that never ends, a connection that never speaks, an HTTP/2
    # connection that opens no stream: each is ended in time, the last
    # with a GOAWAY.
    start = time.time()
    slow = connect()
    slow.sendall(b"GET /api/v1/info HTTP/1.1\r\nHost: x\r\n")
    silent = connect()
    quiet = connect()
    c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    c.initiate_connection()
    quiet.sendall(c.data_to_send())
    ends = {}
    for name, sock in (("head", slow), ("silent", silent), ("h2", quiet)):
        sock.settimeout(90)
    pending = {"head": slow, "silent": silent, "h2": quiet}
    goaway = False
    while pending:
        readable, _, _ = select.select(list(pending.values()), [], [], 90)
        if not readable:
            break
        for name, sock in list(pending.items()):
            if sock not in readable:
                continue
            try:
                data = sock.recv(65536)
            except ConnectionResetError:
                data = b""
            if name == "h2" and data:
                goaway = goaway or any(isinstance(e, h2.events.ConnectionTerminated) for e in c.receive_data(data))
            if not data:
                ends[name] = time.time() - start
                del pending[name]
    print(" ".join("%s %d" % (n, round(ends.get(n, -1))) for n in ("head", "silent", "h2")),
          "goaway" if goaway else "no goaway")
elif case == "tls-silent":
    # Finishes the TLS handshake and then says nothing.
    import ssl
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    s = context.wrap_socket(connect())
    s.settimeout(90)
    start = time.time()
    try:
        while s.recv(65536):
            pass
    except (ConnectionResetError, ssl.SSLError):
        pass
    print("closed after", round(time.time() - start))
else:
    sys.exit("unknown case " + case)
