#!/usr/bin/env python3
"""A scripted site for the session tests: listens on 127.0.0.1 (TLS or plain TCP), reads
NUL-framed texts and prints one line per event on standard output:

  PORT <port>                       once, when listening
  CONN <n>                          connection n accepted (TLS handshake done)
  RECV <n> <length> <first 60>      one text received on connection n
  CLOSED <n>                        connection n ended

A received text that starts with "!" is a command for the peer:

  !echo <text>     send <text> back
  !split <text>    send NUL, NUL, <text>, NUL one byte at a time, each in its own write
  !multi <a,b,c>   send "a", NUL, NUL, "b", NUL, "c", NUL in one write
  !big <n>         send n bytes "y" and a NUL
  !bigraw <n>      send n bytes "y" without a NUL
  !hold            stop reading, send "held" and a NUL, print "HELD <n>", and read again
                   only after the line "resume" on standard input

Lines on standard input: "say <text>" sends <text> and a NUL on every held connection;
"resume" lets them read again.
  !flood <n> <size>  send n texts "f<i>:zzz..." of size bytes each, i from 0, each
                   followed by its NUL and drained before the next
  !records <n> <k>   send one text of n * k bytes "r" in n writes of k bytes (one TLS
                   record each), then its NUL
  !close           close the connection
  !abort           close the socket at once, without a TLS close notification
  !last <a,b,c>    send "a", "b" and "c", each with its NUL in its own write, then close
"""
import argparse
import asyncio
import socket
import ssl
import sys

resume_events = []
held_writers = []


def out(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


async def command(text, writer, cid):
    word, _, arg = text.partition(b" ")
    if word == b"!echo":
        writer.write(arg + b"\0")
    elif word == b"!split":
        for b in b"\0\0" + arg + b"\0":
            writer.write(bytes([b]))
            await writer.drain()
            await asyncio.sleep(0.002)
    elif word == b"!multi":
        items = arg.split(b",")
        writer.write(items[0] + b"\0\0" + b"".join(i + b"\0" for i in items[1:]))
    elif word == b"!big":
        writer.write(b"y" * int(arg) + b"\0")
    elif word == b"!bigraw":
        writer.write(b"y" * int(arg))
    elif word == b"!hold":
        ev = asyncio.Event()
        resume_events.append(ev)
        writer.transport.pause_reading()
        held_writers.append(writer)
        writer.write(b"held\0")
        await writer.drain()
        out("HELD %d" % cid)
        await ev.wait()
        held_writers.remove(writer)
        writer.transport.resume_reading()
    elif word == b"!flood":
        n, size = (int(x) for x in arg.split())
        for i in range(n):
            head = b"f%d:" % i
            writer.write(head + b"z" * max(0, size - len(head)) + b"\0")
            await writer.drain()
    elif word == b"!records":
        n, k = (int(x) for x in arg.split())
        for _ in range(n):
            writer.write(b"r" * k)
            await writer.drain()
        writer.write(b"\0")
    elif word == b"!close":
        return False
    elif word == b"!abort":
        writer.transport.abort()
        return False
    elif word == b"!last":
        for item in arg.split(b","):
            writer.write(item + b"\0")
        await writer.drain()
        return False
    await writer.drain()
    return True


class Server:
    def __init__(self):
        self.count = 0

    async def handle(self, reader, writer):
        self.count += 1
        cid = self.count
        out("CONN %d" % cid)
        try:
            while True:
                try:
                    data = await reader.readuntil(b"\0")
                except asyncio.IncompleteReadError:
                    break
                text = data[:-1]
                out("RECV %d %d %s" % (cid, len(text), text[:60].decode("latin-1")))
                if text.startswith(b"!") and not await command(text, writer, cid):
                    break
        except (ConnectionError, ssl.SSLError, asyncio.LimitOverrunError):
            pass
        out("CLOSED %d" % cid)
        writer.close()


def on_stdin():
    line = sys.stdin.readline()
    if not line:
        asyncio.get_running_loop().remove_reader(sys.stdin.fileno())
        return
    word, _, arg = line.rstrip("\n").partition(" ")
    if word == "say":
        for w in held_writers:
            w.write(arg.encode() + b"\0")
    elif word == "resume":
        while resume_events:
            resume_events.pop().set()


async def serve(args):
    ctx = None
    if not args.plain:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        if args.tls12:
            ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        if args.ciphers:
            ctx.set_ciphers(args.ciphers)
    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if args.rcvbuf:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, args.rcvbuf)
    sock.bind((args.host, 0))
    sock.listen(1024)
    srv = Server()
    server = await asyncio.start_server(srv.handle, sock=sock, ssl=ctx, limit=1 << 21,
                                        backlog=1024)
    asyncio.get_running_loop().add_reader(sys.stdin.fileno(), on_stdin)
    out("PORT %d" % sock.getsockname()[1])
    async with server:
        await server.serve_forever()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--plain", action="store_true")
    ap.add_argument("--tls12", action="store_true", help="TLS 1.2 only")
    ap.add_argument("--ciphers")
    ap.add_argument("--rcvbuf", type=int, default=0, help="receive buffer of the sessions")
    ap.add_argument("--host", default="127.0.0.1")
    args = ap.parse_args()
    try:
        asyncio.run(serve(args))
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
