# Two GET /api/v1/state requests on one kept-alive connection, HTTP/1.1 or
# HTTP/2 (prior knowledge), with the test acting in between: after the first
# answer it creates <sync>/ready and waits for <sync>/go. Prints each answer
# as "<status> <body>", then "same connection" or "new connection".
# Usage: revoke_client.py <port> <token> <h1|h2> <sync folder>
import http.client
import os
import socket
import sys
import time

import h2.config
import h2.connection
import h2.events

port, token, version, sync = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]


def wait_for_go():
    open(os.path.join(sync, "ready"), "w").close()
    deadline = time.monotonic() + 20
    while not os.path.exists(os.path.join(sync, "go")):
        if time.monotonic() > deadline:
            sys.exit("the test never said go")
        time.sleep(0.01)


def over_h1():
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    results = []
    sockets = []
    for i in range(2):
        if i == 1:
            wait_for_go()
        conn.request("GET", "/api/v1/state", headers={"Authorization": "Bearer " + token})
        sockets.append(conn.sock)
        response = conn.getresponse()
        results.append((response.status, response.read().decode()))
    return results, sockets[0] is sockets[1] and sockets[0] is not None


def h2_get(conn, s):
    stream = conn.get_next_available_stream_id()
    conn.send_headers(stream, [(":method", "GET"), (":path", "/api/v1/state"), (":scheme", "http"),
                               (":authority", "127.0.0.1"), ("authorization", "Bearer " + token)], end_stream=True)
    s.sendall(conn.data_to_send())
    status, body = None, b""
    while True:
        data = s.recv(65535)
        if not data:
            return None
        for event in conn.receive_data(data):
            if isinstance(event, h2.events.ResponseReceived) and event.stream_id == stream:
                status = int(dict(event.headers)[b":status"])
            elif isinstance(event, h2.events.DataReceived) and event.stream_id == stream:
                body += event.data
                conn.acknowledge_received_data(event.flow_controlled_length, stream)
            elif isinstance(event, h2.events.StreamEnded) and event.stream_id == stream:
                s.sendall(conn.data_to_send())
                return status, body.decode()
        s.sendall(conn.data_to_send())


def over_h2():
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    s.sendall(conn.data_to_send())
    first = h2_get(conn, s)
    wait_for_go()
    second = h2_get(conn, s)
    results = [r for r in (first, second) if r is not None]
    return results, second is not None


results, same = over_h1() if version == "h1" else over_h2()
for status, body in results:
    print(status, body)
print("same connection" if same else "new connection")
