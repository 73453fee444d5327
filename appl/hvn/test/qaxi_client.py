"""A QAXI client as a management client speaks it: TLS, one XML request ended by NUL, the
answer ended by LF NUL, the login with "Open", and the attribute cipher of password-like
attributes with the public key that "Open" answers (RSA PKCS #1 v1.5 over the text and its
NUL in chunks of at most 53 bytes, one 64-byte block per chunk, all blocks as Base64).

As a program: `qaxi_client.py encrypt MODULUS EXPONENT TEXT` prints the enciphered text."""
import base64
import socket
import ssl
import sys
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


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "encrypt":
        print(encrypt(sys.argv[2], sys.argv[3], sys.argv[4]))
    else:
        sys.exit("usage: qaxi_client.py encrypt MODULUS EXPONENT TEXT")
