#!/usr/bin/python3
# Hostile load against a running plain agent on 127.0.0.1: measures a paired
# phone's GET /api/v1/state latency and the agent's resident memory first
# alone (the reference), then while these are held for --seconds:
#   - 3 HTTP/2 connections without a token, each keeping 100 streams open
#     that post 2 MiB bodies to /api/v1/command;
#   - 1,000 slowloris connections (a request head that never ends);
#   - 1,100 silent sockets.
# Closed attack connections are opened again at once, as an attacker would.
# Usage: hostile_load.py --port P --token T --pid AGENT_PID [--seconds S]
#
# With --attack, one of these instead, each measured against a phone that
# makes a fresh connection for every request meanwhile (success: a 200
# within 1 s), with the agent's resident memory before, at its peak and
# after, beside the aims:
#   keyupdate1, keyupdate2  TLS 1.3 KeyUpdate (update_requested) as fast as
#                           openssl s_client sends them, on 1 or 2
#                           connections (--tls agent);
#   hoard                   250 unauthenticated HTTP/2 connections x 100
#                           streams whose heads are just under 64 KiB once
#                           decoded, built from references to one 4,000-byte
#                           HPACK entry, never ended;
#   spray                   wrong pairing codes from 127.0.0.2 and up while
#                           the phone pairs with the right one (--code; the
#                           phone's requests are GET /api/v1/info, as it has
#                           no token yet);
#   sessions                one token opening 2,000 WebSocket sessions
#                           (--attacker-token: another device's than the
#                           phone's, which must not lose its way in).
import argparse
import multiprocessing
import os
import selectors
import signal
import socket
import ssl
import struct
import subprocess
import threading
import time

import h2.config
import h2.connection
import h2.events
import h2.exceptions

parser = argparse.ArgumentParser()
parser.add_argument("--port", type=int, required=True)
parser.add_argument("--token", required=True)
parser.add_argument("--pid", type=int, required=True)
parser.add_argument("--seconds", type=float, default=20)
parser.add_argument("--attack", choices=["keyupdate1", "keyupdate2", "hoard", "spray", "sessions"])
parser.add_argument("--tls", action="store_true", help="the agent speaks HTTPS")
parser.add_argument("--code", help="the pairing code of the agent's open offer (spray)")
parser.add_argument("--attacker-token", help="the token the sessions attack uses (default: --token)")
args = parser.parse_args()
ADDRESS = ("127.0.0.1", args.port)


def rss_mib():
    with open("/proc/%d/status" % args.pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def open_files():
    import os
    return len(os.listdir("/proc/%d/fd" % args.pid))


REQUEST = ("GET /api/v1/state HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\n\r\n" % args.token).encode()


def read_answer(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = int([l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0].split(b":")[1])
    while len(body) < length:
        body += s.recv(65536)
    if not head.startswith(b"HTTP/1.1 200"):
        raise ConnectionError(head.split(b"\r\n")[0].decode())


def phone(duration):
    """Latencies in ms of requests on a kept-alive connection and on a new
    connection each, alternating, for `duration` seconds; and failures."""
    kept = socket.create_connection(ADDRESS, timeout=10)
    kept.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    keep_alive, fresh, failures = [], [], 0
    end = time.time() + duration
    while time.time() < end:
        start = time.perf_counter()
        try:
            kept.sendall(REQUEST)
            read_answer(kept)
            keep_alive.append((time.perf_counter() - start) * 1000)
        except (OSError, ConnectionError):
            failures += 1
            kept = socket.create_connection(ADDRESS, timeout=10)
        start = time.perf_counter()
        try:
            s = socket.create_connection(ADDRESS, timeout=10)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            s.sendall(REQUEST)
            read_answer(s)
            s.close()
            fresh.append((time.perf_counter() - start) * 1000)
        except (OSError, ConnectionError):
            failures += 1
        time.sleep(0.02)
    return keep_alive, fresh, failures


def attack(duration, ready):
    sel = selectors.DefaultSelector()
    state = {}  # socket -> (kind, data)
    opened = {"slow": 0, "idle": 0, "h2": 0}

    def h2_post(conn, s):
        while conn.open_outbound_streams < 100:
            sid = conn.get_next_available_stream_id()
            conn.send_headers(sid, [(":method", "POST"), (":path", "/api/v1/command"), (":scheme", "http"),
                                    (":authority", "x"), ("content-length", str(2 << 20))])
        for sid in list(conn.streams):
            try:
                room = min(conn.local_flow_control_window(sid), 16384)
                if room > 0:
                    conn.send_data(sid, b"x" * room)
            except (h2.exceptions.StreamClosedError, h2.exceptions.ProtocolError, KeyError):
                pass
        s.sendall(conn.data_to_send())

    def start(kind):
        try:
            s = socket.create_connection(ADDRESS, timeout=5)
        except OSError:
            return False
        s.setblocking(False)
        opened[kind] += 1
        data = None
        if kind == "slow":
            s.send(b"GET /api/v1/info HTTP/1.1\r\nHost: x\r\n")
        elif kind == "h2":
            data = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
            data.initiate_connection()
            s.setblocking(True)
            h2_post(data, s)
            s.setblocking(False)
        state[s] = (kind, data)
        sel.register(s, selectors.EVENT_READ)
        return True

    for kind, count in (("h2", 3), ("slow", 1000), ("idle", 1100)):
        for _ in range(count):
            start(kind)
    ready.set()
    end = time.time() + duration
    last_drip = time.time()
    while time.time() < end:
        for key, _ in sel.select(timeout=0.2):
            s = key.fileobj
            kind, conn = state[s]
            try:
                data = s.recv(65536)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                data = b""
            if not data:
                sel.unregister(s)
                del state[s]
                s.close()
                start(kind)
                continue
            if kind == "h2":
                try:
                    conn.receive_data(data)
                    s.setblocking(True)
                    h2_post(conn, s)
                    s.setblocking(False)
                except (h2.exceptions.ProtocolError, OSError):
                    sel.unregister(s)
                    del state[s]
                    s.close()
                    start(kind)
        if time.time() - last_drip > 5:
            # Slowloris: one more header line now and then, never the end.
            last_drip = time.time()
            for s, (kind, _) in list(state.items()):
                if kind == "slow":
                    try:
                        s.send(b"X-a: b\r\n")
                    except OSError:
                        pass
    print("  attack connections opened: %d HTTP/2, %d slowloris, %d silent" %
          (opened["h2"], opened["slow"], opened["idle"]))


def percentile(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def row(label, values):
    print("  %-40s %6d %8.2f %8.2f %8.2f" % (label, len(values), percentile(values, 50), percentile(values, 99),
                                             max(values) if values else float("nan")))


# --- Attacks measured one at a time against a phone's fresh connections.

def tls_context(alpn=None):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    if alpn:
        context.set_alpn_protocols(alpn)
    return context


def connect_from(source, timeout=5.0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(ADDRESS)
    return s


def fresh_requests(duration, path, token):
    """A phone's requests, each on a new connection (TLS with --tls), for
    `duration` seconds: (attempts, latencies in ms of those answered 200
    within 1 s, how many failed outright)."""
    head = "GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" % path
    if token:
        head += "Authorization: Bearer %s\r\n" % token
    request = (head + "\r\n").encode()
    context = tls_context(["http/1.1"]) if args.tls else None
    attempts, good, failed = 0, [], 0
    end = time.time() + duration
    while time.time() < end:
        attempts += 1
        start = time.perf_counter()
        try:
            s = socket.create_connection(ADDRESS, timeout=1)
            if context:
                s = context.wrap_socket(s)
            s.settimeout(max(0.01, 1 - (time.perf_counter() - start)))
            s.sendall(request)
            read_answer(s)
            s.close()
            elapsed = (time.perf_counter() - start) * 1000
            if elapsed <= 1000:
                good.append(elapsed)
        except (OSError, ConnectionError, ValueError, IndexError):
            failed += 1
        time.sleep(0.05)
    return attempts, good, failed


def frame(kind, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + struct.pack(">BBI", kind, flags, stream) + payload


def hoard_connection(source):
    """One connection holding 100 streams whose heads name one 4,000-byte
    HPACK entry 15 times (about 62 KiB decoded, 2 MB sent in all by 250)."""
    s = connect_from(source)
    entry = b"\x40\x01x\x7f" + bytes([4000 - 127 & 0x7f | 0x80, (4000 - 127) >> 7]) + b"a" * 4000
    pseudo = b"\x82\x86\x04\x0c/api/v1/info\x01\x01x"  # GET, http, a public route, authority x
    blocks = [frame(1, 0x4, 1, pseudo + entry + b"\xbe" * 14)]
    blocks += [frame(1, 0x4, sid, pseudo + b"\xbe" * 15) for sid in range(3, 200, 2)]
    s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, b"") + b"".join(blocks))
    s.setblocking(False)
    return s


def run_hoard(stop):
    sel = selectors.DefaultSelector()
    sources = ["127.0.0.%d" % (2 + i % 4) for i in range(250)]
    for source in sources:
        try:
            sel.register(hoard_connection(source), selectors.EVENT_READ, source)
        except OSError:
            pass
    while not stop.is_set():
        for key, _ in sel.select(timeout=0.2):
            try:
                data = key.fileobj.recv(65536)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                data = b""
            if not data:
                # Closed: open another, as an attacker would.
                sel.unregister(key.fileobj)
                key.fileobj.close()
                try:
                    sel.register(hoard_connection(key.data), selectors.EVENT_READ, key.data)
                except OSError:
                    pass
        # PINGs now and then, to look alive.
        for key in list(sel.get_map().values()):
            try:
                key.fileobj.send(frame(6, 0, 0, b"12345678"))
            except OSError:
                pass
        stop.wait(1)


def run_spray(stop):
    """Wrong codes, from 127.0.0.2 up to 127.0.0.41 in turn."""
    body = b'{"code":"00000000000000000000000000000000","deviceName":"spray"}'
    request = (b"POST /api/v1/pair HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
               b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body)) + body
    context = tls_context(["http/1.1"]) if args.tls else None
    sent = 0
    while not stop.is_set():
        try:
            s = connect_from("127.0.0.%d" % (2 + sent % 40))
            if context:
                s = context.wrap_socket(s)
            s.sendall(request)
            while s.recv(65536):
                pass
            s.close()
        except OSError:
            pass
        sent += 1
    print("  wrong codes sent: %d" % sent)


def run_sessions(stop):
    """One token, 2,000 WebSocket sessions, each opened and held."""
    key = "dGhlIHNhbXBsZSBub25jZQ=="
    request = ("GET /api/v1/ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\nAuthorization: Bearer %s\r\n\r\n" %
               (key, args.attacker_token or args.token)).encode()
    held, accepted = [], 0
    for _ in range(2000):
        if stop.is_set():
            break
        try:
            s = socket.create_connection(ADDRESS, timeout=2)
            s.sendall(request)
            answer = s.recv(4096)
            if answer.startswith(b"HTTP/1.1 101"):
                accepted += 1
            held.append(s)
        except OSError:
            pass
    stop.wait()
    print("  WebSocket sessions accepted: %d of 2000" % accepted)
    for s in held:
        s.close()


def run_keyupdate(stop, connections):
    """openssl s_client sends a KeyUpdate (update_requested) for every read
    of its standard input that starts with "K"; `yes K` keeps it reading.
    A connection the agent closes is opened again."""
    command = ("yes K | openssl s_client -connect 127.0.0.1:%d -tls1_3 -alpn http/1.1 >/dev/null 2>&1" %
               args.port)
    clients = [None] * connections
    restarts = 0
    while not stop.is_set():
        for i, client in enumerate(clients):
            if client is None or client.poll() is not None:
                restarts += client is not None
                clients[i] = subprocess.Popen(["/bin/sh", "-c", command], start_new_session=True)
        stop.wait(0.2)
    for client in clients:
        if client is not None:
            os.killpg(client.pid, signal.SIGTERM)
            client.wait()
    print("  s_client connections closed by the agent and opened again: %d" % restarts)


def measured_attack(name):
    stop = multiprocessing.Event()
    if name.startswith("keyupdate"):
        target, extra = run_keyupdate, (int(name[-1]),)
    else:
        target, extra = {"hoard": run_hoard, "spray": run_spray, "sessions": run_sessions}[name], ()
    path, token = ("/api/v1/info", None) if name == "spray" else ("/api/v1/state", args.token)
    before = rss_mib()
    peak = [before]
    sampling = threading.Event()

    def sample():
        while not sampling.is_set():
            peak[0] = max(peak[0], rss_mib())
            sampling.wait(0.1)

    sampler = threading.Thread(target=sample)
    sampler.start()
    attacker = multiprocessing.Process(target=target, args=(stop,) + extra)
    attacker.start()
    time.sleep(2)  # the attack under way
    attempts, good, failed = fresh_requests(args.seconds, path, token)
    paired = None
    if name == "spray" and args.code:
        # The phone pairs while the wrong codes keep coming.
        reply = subprocess.run(["curl", "-sk", "--max-time", "5", "-o", "/dev/null", "-w", "%{http_code}", "-d",
                                '{"code":"%s","deviceName":"phone"}' % args.code,
                                "%s://127.0.0.1:%d/api/v1/pair" % ("https" if args.tls else "http", args.port)],
                               capture_output=True, text=True)
        paired = reply.stdout
    stop.set()
    attacker.join(30)
    if attacker.is_alive():
        attacker.terminate()
    time.sleep(3)  # the load has ended
    after = rss_mib()
    sampling.set()
    sampler.join()
    rate = 100.0 * len(good) / attempts if attempts else 0.0
    p99 = percentile(good, 99)
    misses = []
    if rate < 95:
        misses.append("phone under 95%")
    if peak[0] - before >= 128:
        misses.append("peak +128 MiB or more")
    if after - before >= 64:
        misses.append("after +64 MiB or more")
    if paired is not None and paired != "200":
        misses.append("phone could not pair (%s)" % paired)
    print("  %-10s phone %5.1f%% of %3d within 1 s, p99 %7.1f ms; RSS %.1f MiB, peak %.1f (+%.1f), after %.1f (+%.1f)%s"
          % (name, rate, attempts, p99, before, peak[0], peak[0] - before, after, after - before,
             "" if paired is None else "; phone pairing: %s" % paired))
    print("  %-10s %d failed or timed out, %d answered late; %s" %
          ("", failed, attempts - len(good) - failed, "meets the aims" if not misses else "MISSES: " + ", ".join(misses)))


if args.attack:
    measured_attack(args.attack)
    raise SystemExit(0)

rss_before = rss_mib()
reference = phone(5)
ready = multiprocessing.Event()
attacker = multiprocessing.Process(target=attack, args=(args.seconds + 5, ready))
attacker.start()
ready.wait(60)
time.sleep(2)
peak = rss_mib()
files = open_files()
loaded = [None]
result = phone(args.seconds)
peak = max(peak, rss_mib())
files = max(files, open_files())
attacker.join()
time.sleep(1)
rss_after = rss_mib()

print("phone GET /api/v1/state latency, ms   requests      p50      p99      max")
row("alone, kept-alive connection", reference[0])
row("alone, new connection each", reference[1])
row("under attack, kept-alive connection", result[0])
row("under attack, new connection each", result[1])
print("  failed phone requests: alone %d, under attack %d" % (reference[2], result[2]))
print("agent resident memory: %.1f MiB before, %.1f MiB peak under attack (+%.1f MiB), %.1f MiB after" %
      (rss_before, peak, peak - rss_before, rss_after))
print("agent open files under attack: %d (limit 1024)" % files)
print("  (aims: phone p99 under 5 ms, memory growth under 64 MiB)")
