# A second phone on the agent's WebSocket with a stored token: prints
# "greeted" once the three greeting messages are in, then the close code and
# reason the agent ends the connection with.
#   /usr/bin/python3 ws_close.py URL TOKEN
import asyncio
import ssl
import sys

import websockets


async def main(url, token):
    context = None
    if url.startswith("wss:"):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
    async with websockets.connect(url, ssl=context, extra_headers={"authorization": "Bearer " + token}) as ws:
        for _ in range(3):
            await asyncio.wait_for(ws.recv(), 10)
        print("greeted", flush=True)
        try:
            while True:
                await asyncio.wait_for(ws.recv(), 60)
        except websockets.ConnectionClosed as closed:
            print(f"closed {closed.code} {closed.reason}", flush=True)


asyncio.run(main(sys.argv[1], sys.argv[2]))
