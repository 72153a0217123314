# Peers that hold a client without ever answering, as they do in the field,
# and one that records what it is sent.
#   /usr/bin/python3 fake_peer.py MODE [FOLDER]
# MODE:
#   trickle  sends the start of a TLS record, then one byte every half second
#   silent   accepts and reads, never sends a byte (no TLS at all)
#   ping     completes TLS with ALPN h2 (a fresh certificate made in FOLDER),
#            sends SETTINGS, then an HTTP/2 PING every 5 s, and never answers
#   record   accepts and prints "received N" for every N bytes it is sent
# Prints "listening PORT" (and, for ping, " FINGERPRINT": the SHA-256 of the
# certificate) once it accepts connections on 127.0.0.1.
import hashlib
import os
import socket
import ssl
import subprocess
import sys
import threading
import time

mode = sys.argv[1]


def trickle(connection):
    connection.sendall(b"\x16\x03\x03\x40\x00")
    while True:
        time.sleep(0.5)
        connection.sendall(b"\x02")


def silent(connection):
    while connection.recv(4096):
        pass


def record(connection):
    while True:
        data = connection.recv(4096)
        if not data:
            return
        print(f"received {len(data)}", flush=True)


def ping(connection):
    connection.sendall(b"\x00\x00\x00\x04\x00\x00\x00\x00\x00")  # SETTINGS, empty
    reader = threading.Thread(target=silent, args=(connection,), daemon=True)
    reader.start()
    while True:
        connection.sendall(b"\x00\x00\x08\x06\x00\x00\x00\x00\x00" + b"kestrimo")
        time.sleep(5)


def serve(handler, connection):
    try:
        handler(connection)
    except OSError:
        pass
    finally:
        connection.close()


listener = socket.create_server(("127.0.0.1", 0))
port = listener.getsockname()[1]
context = None
if mode == "ping":
    folder = sys.argv[2]
    key, cert = os.path.join(folder, "peer.key"), os.path.join(folder, "peer.crt")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=fake"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    context.set_alpn_protocols(["h2", "http/1.1"])
    with open(cert) as pem:
        fingerprint = hashlib.sha256(ssl.PEM_cert_to_DER_cert(pem.read())).hexdigest()
    print(f"listening {port} {fingerprint}", flush=True)
else:
    print(f"listening {port}", flush=True)

handler = {"trickle": trickle, "silent": silent, "ping": ping, "record": record}[mode]
while True:
    connection, _ = listener.accept()
    if context is not None:
        try:
            connection.settimeout(10)
            connection = context.wrap_socket(connection, server_side=True)
            connection.settimeout(None)
        except (OSError, ssl.SSLError):
            connection.close()
            continue
    threading.Thread(target=serve, args=(handler, connection), daemon=True).start()
