#!/usr/bin/python3
# Hostile and broken clients against a running agent on 127.0.0.1: raw
# HTTP/1.1 sockets and python's h2. Usage: hostile.py PORT TOKEN CASE; prints
# one line describing what the agent did, for the test to compare.
import select
import socket
import sys
import time

import h2.config
import h2.connection
import h2.events
import h2.settings

port, token, case = int(sys.argv[1]), sys.argv[2], sys.argv[3]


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
