"""A QAXI client as a management client speaks it: TLS, one XML request ended by NUL, the
answer ended by LF NUL, the login with "Open", and the attribute cipher of password-like
attributes with the public key that "Open" answers (RSA PKCS #1 v1.5 over the text and its
NUL in chunks of at most 53 bytes, one 64-byte block per chunk, all blocks as Base64).

As a program: `qaxi_client.py encrypt MODULUS EXPONENT TEXT` prints the enciphered text."""
import base64
import select
import socket
import ssl
import sys
import time
import xml.etree.ElementTree as ET
from xml.sax.saxutils import quoteattr

from cryptography.hazmat.primitives.asymmetric import padding, rsa

BLOCK = 64  # bytes of a block with a 512-bit key
CHUNK = BLOCK - 11  # the largest chunk PKCS #1 v1.5 takes into one block


def encrypt(modulus_hex, exponent_hex, text):
    """The Base64 text of text (with its NUL) under the public key given as hex digits."""
    key = rsa.RSAPublicNumbers(int(exponent_hex, 16), int(modulus_hex, 16)).public_key()
    data = text.encode("utf-8") + b"\0"
    blocks = [key.encrypt(data[i:i + CHUNK], padding.PKCS1v15())
              for i in range(0, len(data), CHUNK)]
    return base64.b64encode(b"".join(blocks)).decode("ascii")


def request(name, /, **attrs):
    """The text of one request element with its attributes (in the given order)."""
    return "<%s%s/>" % (name, "".join(" %s=%s" % (k, quoteattr(str(v)))
                                      for k, v in attrs.items()))


def client_context():
    """TLS as a client that does not check the server's certificate."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def connect(port, host="127.0.0.1", source=None, timeout=20.0):
    """A TCP connection to the port, from the source address when one is given."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    raw = socket.socket(family, socket.SOCK_STREAM)
    raw.settimeout(timeout)
    if source:
        raw.bind((source, 0))
    raw.connect((host, port))
    return raw


class QaxiClient:
    """One TLS connection to the QAXI port."""

    def __init__(self, port, host="127.0.0.1", source=None, timeout=20.0):
        self.sock = client_context().wrap_socket(connect(port, host, source, timeout))
        self.buf = b""
        self.public_key = None  # (modulus, exponent) of the last admitted login

    def ask_raw(self, text):
        """Sends one request and returns its answer without LF NUL; None once closed."""
        self.sock.sendall(text.encode("utf-8") + b"\0")
        return self.next()

    def next(self):
        """The next answer or event without LF NUL; None once closed."""
        while b"\n\0" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buf += chunk
        message, self.buf = self.buf.split(b"\n\0", 1)
        return message

    def ask(self, name, /, **attrs):
        """The answer's root element; None when the server closed the connection."""
        answer = self.ask_raw(request(name, **attrs))
        return None if answer is None else ET.fromstring(answer)

    def open(self, username, password, **attrs):
        """Logs in; the answer's root element (its "errCode" says whether it failed)."""
        answer = self.ask("Open", username=username, password=password, **attrs)
        key = answer.find("publicKey") if answer is not None else None
        if key is not None:
            self.public_key = (key.get("modulus"), key.get("exponent"))
        return answer

    def get_file(self, name, max_chunks=100000, **attrs):
        """Downloads a file with "GetFile": (the answers, the bytes); the answers end with
        the one that carried "eof" or an "errCode"."""
        answers, data = [], b""
        for _ in range(max_chunks):
            a = self.ask("GetFile", name=name, **attrs)
            answers.append(a)
            if a is None or a.get("errCode"):
                break
            data += base64.b64decode(a.get("data"))
            if a.get("eof") == "true":
                break
        return answers, data

    def put_file(self, name, data, chunk=65538, **attrs):
        """Uploads data with "PutFile" in chunks of chunk bytes; the last answer (the first
        with an "errCode", None when the server closed the connection)."""
        at = 0
        while True:
            piece = data[at:at + chunk]
            last = at + len(piece) >= len(data)
            extra = {"eof": "true"} if last else {}
            a = self.ask("PutFile", name=name, **attrs, offset=at,
                         data=base64.b64encode(piece).decode("ascii"), **extra)
            if a is None or a.get("errCode") or last:
                return a
            at += len(piece)

    def encrypt(self, text):
        """text enciphered with the key the login answered."""
        return encrypt(self.public_key[0], self.public_key[1], text)

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()



class PipeClient:
    """A TLS connection whose sending and reading are apart: requests are queued and written
    as the socket takes them, answers are read only when asked, so the client can write
    thousands of requests while it reads nothing (TLS over memory buffers on a non-blocking
    socket; one thread)."""

    def __init__(self, port, host="127.0.0.1", timeout=30.0):
        self.raw = connect(port, host, timeout=timeout)
        self.raw.setblocking(False)
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = client_context().wrap_bio(self.incoming, self.outgoing)
        self.pending = b""  # TLS bytes not yet taken by the socket
        self.plain = b""  # request bytes not yet given to TLS
        self.buf = b""  # answer bytes not yet split
        self.closed = False
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self._pump(read=True, deadline=deadline)
        self._pump(read=False, deadline=deadline)

    def _flush(self):
        self.pending += self.outgoing.read()
        while self.pending:
            try:
                n = self.raw.send(self.pending)
            except BlockingIOError:
                return False
            except ConnectionError:
                self.closed = True
                self.pending = b""
                return True
            self.pending = self.pending[n:]
        return True

    def _pump(self, read, deadline, wait=True):
        """Writes what TLS has for the socket; with read, also takes what the socket has
        (waiting for it up to the deadline when wait)."""
        while not self._flush():
            select.select([], [self.raw], [], max(0.0, deadline - time.monotonic()))
            if time.monotonic() > deadline:
                raise TimeoutError("the server takes no more")
        if not read:
            return
        if wait:
            r, _, _ = select.select([self.raw], [], [], max(0.0, deadline - time.monotonic()))
            if not r:
                raise TimeoutError("nothing to read")
        try:
            data = self.raw.recv(1 << 20)
        except BlockingIOError:
            return
        except ConnectionError:
            data = b""
        if not data:
            self.closed = True
            self.incoming.write_eof()
        else:
            self.incoming.write(data)

    def queue(self, text):
        """Queues one request (with its NUL) for sending."""
        self.plain += text.encode("utf-8") + b"\0"

    def send_some(self):
        """Writes what the socket takes now without waiting and without reading; True when
        everything queued is out."""
        while self.plain:
            piece, self.plain = self.plain[:16384], self.plain[16384:]
            self.tls.write(piece)
            if not self._flush():
                break
        return not self.plain and self._flush()

    def answers(self, count, timeout=60.0):
        """The next count answers or events without LF NUL, sending what is still queued
        meanwhile; fewer when the server closed."""
        out = []
        deadline = time.monotonic() + timeout
        while True:
            at = 0
            while len(out) < count:
                end = self.buf.find(b"\n\0", at)
                if end < 0:
                    break
                out.append(self.buf[at:end])
                at = end + 2
            self.buf = self.buf[at:]
            if len(out) == count or self.closed:
                return out
            try:
                self.buf += self.tls.read(1 << 20)
                continue
            except ssl.SSLWantReadError:
                pass
            except (ssl.SSLZeroReturnError, ssl.SSLEOFError, ConnectionError):
                self.closed = True
                continue
            if time.monotonic() > deadline:
                raise TimeoutError("%d of %d answers" % (len(out), count))
            writing = not self.send_some()
            r, _, _ = select.select([self.raw], [self.raw] if writing else [], [], 0.2)
            if r:
                self._pump(read=True, deadline=deadline, wait=False)

    def close(self):
        self.raw.close()


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "encrypt":
        print(encrypt(sys.argv[2], sys.argv[3], sys.argv[4]))
    else:
        sys.exit("usage: qaxi_client.py encrypt MODULUS EXPONENT TEXT")
