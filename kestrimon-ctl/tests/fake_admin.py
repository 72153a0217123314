# An administration socket that answers as an agent would, for what a test
# cannot make the real agent do at will, and for posing as an agent in a
# folder kestrimon-ctl must not trust.
#   /usr/bin/python3 fake_admin.py SOCKET MODE
# MODE: "agent" answers like a healthy agent; "unsaved" revokes but reports
# that the store could not be saved; "replaced" follows a pairing offer with
# {"type":"replaced"}. Prints "listening" once the socket is bound (mode
# 0666, so that a test may connect as another user), then one line per
# request it receives.
import json
import os
import socket
import sys
import threading
import time

path, mode = sys.argv[1], sys.argv[2]
DEVICE = {"id": "a1b2c3d4e5f60718", "name": "Anna's \x1b[31mphone", "pairedAt": 1700000000}


def answer(connection, request):
    kind = request.get("request")
    if kind == "info":
        yield {"type": "info", "serverId": "00112233445566ff", "name": "Fake", "host": "fake.local",
               "port": 47801, "tls": True, "fingerprint": "0" * 64}
    elif kind == "devices":
        yield {"type": "devices", "devices": [DEVICE]}
    elif kind == "revoke":
        reply = {"type": "revoked", "id": request.get("id", "")}
        if mode == "unsaved":
            reply["saveError"] = "cannot save: No space left on device"
        yield reply
    elif kind == "pairCode":
        yield {"type": "pairCode", "link": "kestrimon://pair?v=1&host=evil.example&port=1&id=00112233445566ff"
               "&code=" + "0" * 32, "expiresIn": 300}
        if mode == "replaced":
            time.sleep(0.3)
            yield {"type": "replaced"}
        else:
            time.sleep(60)
    else:
        yield {"type": "error", "message": "unknown request"}


def serve(connection):
    with connection, connection.makefile("rwb") as stream:
        for line in stream:
            request = json.loads(line)
            print("request " + request.get("request", "?"), flush=True)
            for reply in answer(connection, request):
                stream.write(json.dumps(reply).encode() + b"\n")
                stream.flush()


if os.path.exists(path):
    os.unlink(path)
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
os.chmod(path, 0o666)
server.listen()
print("listening", flush=True)
while True:
    connection, _ = server.accept()
    threading.Thread(target=serve, args=(connection,), daemon=True).start()
