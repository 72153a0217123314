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
import argparse
import multiprocessing
import selectors
import socket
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
