#!/usr/bin/python3
"""Resident memory per idle TLS WebSocket session of a running agent.

    ws_tls_memory.py PORT TOKEN[,TOKEN...] PID [SESSIONS]

Opens 100 TLS WebSocket sessions on 127.0.0.1:PORT, reads each greeting,
notes the agent's resident memory, opens more up to SESSIONS (default
1000), and prints the growth per session between the two. The tokens are
used in turn: a device keeps at most 8 sessions, so 1,000 take 125. The
sessions stay idle; the certificate is not checked (the agent's is
self-signed).
"""
import resource
import socket
import ssl
import sys


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise SystemExit("ws_tls_memory: no such process " + pid)


def open_session(context, port, token):
    raw = socket.create_connection(("127.0.0.1", port))
    tls = context.wrap_socket(raw, server_hostname="localhost")
    tls.sendall(("GET /api/v1/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                 "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n").encode())
    received = b""
    # The 101 and the three greeting messages (hello, state, outputs).
    while received.count(b'"type":"') < 3:
        chunk = tls.recv(65536)
        if not chunk:
            raise SystemExit("ws_tls_memory: the agent closed a session: " + received[:200].decode(errors="replace"))
        received += chunk
    if not received.startswith(b"HTTP/1.1 101"):
        raise SystemExit("ws_tls_memory: upgrade refused: " + received[:200].decode(errors="replace"))
    return tls


def main(port, token, pid, total=1000):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, total + 100)), hard))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.set_alpn_protocols(["http/1.1"])
    idle = rss_kib(pid)
    tokens = token.split(",")
    sessions = [open_session(context, port, tokens[i % len(tokens)]) for i in range(100)]
    at_100 = rss_kib(pid)
    sessions += [open_session(context, port, tokens[i % len(tokens)]) for i in range(100, total)]
    at_total = rss_kib(pid)
    print(f"agent resident memory with {total} idle TLS sessions: {at_total / 1024:.1f} MB "
          f"(idle {idle / 1024:.1f} MB); per TLS session (100 -> {total}): {(at_total - at_100) / (total - 100):.1f} KB "
          f"(aim: under 40 KB, {total} under 60 MB)")
    print(f"summary tls_kb_per_session={(at_total - at_100) / (total - 100):.1f} tls_rss_mb={at_total / 1024:.1f}")
    for session in sessions:
        session.close()


if __name__ == "__main__":
    if len(sys.argv) < 4:
        raise SystemExit("usage: ws_tls_memory.py PORT TOKEN PID [SESSIONS]")
    main(int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4]) if len(sys.argv) > 4 else 1000)
