"""A web-socket client of the tests (python3-websockets): one scenario a run, its results
one line each on stdout.

    ws_client.py URL ORIGIN SCENARIO
    frames  a text message of 200 000 B in one frame, a binary frame, each answered by the
            server with "got <bytes>"; then 1 MiB + 1 B: the close code
    open    only the handshake: "open" or "status <code>"
"""
import asyncio
import ssl
import sys

import websockets
from websockets.exceptions import ConnectionClosed, InvalidStatusCode


def tls():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


async def frames(ws):
    await ws.send("x" * 200000)
    print(await ws.recv())
    await ws.send(b"\x00\x01\x02")
    print(await ws.recv())
    try:
        await ws.send("y" * (1024 * 1024 + 1))
        await ws.recv()
        print("no close")
    except ConnectionClosed as e:
        print("close %s" % (e.rcvd.code if e.rcvd else "none"))


async def main(url, origin, scenario):
    kw = {"ssl": tls()} if url.startswith("wss:") else {}
    try:
        async with websockets.connect(url, origin=origin, max_size=None, **kw) as ws:
            print("open")
            if scenario == "frames":
                await frames(ws)
    except InvalidStatusCode as e:
        print("status %d" % e.status_code)


asyncio.run(main(*sys.argv[1:4]))
