#!/usr/bin/python3
"""A scripted WebSocket client for the server's tests.

    ws_client.py URL TOKEN STEP...

TOKEN "-" sends no authorization header. Steps run in order:
    recv:N       read N messages and print each on a line of its own
    send:TEXT    send TEXT as a text frame
    binary:HEX   send the bytes as a binary frame
Prints "refused STATUS" when the server refuses the upgrade, and
"closed CODE REASON" when the server closes the session.
Certificates are not checked (the server's is self-signed).
"""
import asyncio
import ssl
import sys

import websockets


async def main(url, token, steps):
    headers = {} if token == "-" else {"Authorization": "Bearer " + token}
    context = None
    if url.startswith("wss:"):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
    try:
        ws = await websockets.connect(url, extra_headers=headers, ssl=context, max_size=None)
    except websockets.exceptions.InvalidStatusCode as refused:
        print("refused", refused.status_code, flush=True)
        return
    try:
        try:
            for step in steps:
                kind, _, arg = step.partition(":")
                if kind == "recv":
                    for _ in range(int(arg)):
                        message = await asyncio.wait_for(ws.recv(), timeout=10)
                        print(message if isinstance(message, str) else "binary " + message.hex(), flush=True)
                elif kind == "send":
                    await ws.send(arg)
                elif kind == "binary":
                    await ws.send(bytes.fromhex(arg))
                else:
                    raise SystemExit("unknown step " + step)
        except websockets.exceptions.ConnectionClosed as closed:
            print("closed", closed.code, closed.reason, flush=True)
    finally:
        await ws.close()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], sys.argv[2], sys.argv[3:]))
