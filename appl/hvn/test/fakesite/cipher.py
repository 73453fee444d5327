"""The attribute cipher of the site protocol's password attributes, as a site holds it: RSA
with PKCS #1 v1.5 padding, the text and its NUL in chunks of at most 53 bytes, one 64-byte
block per chunk, all blocks as standard Base64 with "=" padding.

The key pair is the one HVN uses: a test makes it at test time and hands the same private
key (a PEM file) to HVN's side and to the site."""
import base64
import binascii

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

BLOCK = 64  # a 512-bit key
CHUNK = BLOCK - 11  # the largest plain chunk PKCS #1 v1.5 allows in one block


class AttrCipher:
    """Enciphers and deciphers attribute texts with one 512-bit RSA key pair."""

    def __init__(self, private_key):
        if not isinstance(private_key, rsa.RSAPrivateKey) or private_key.key_size != BLOCK * 8:
            raise ValueError("the attribute cipher needs a 512-bit RSA key")
        self.key = private_key
        self.public = private_key.public_key()

    @staticmethod
    def generate():
        return AttrCipher(rsa.generate_private_key(public_exponent=65537, key_size=BLOCK * 8))

    @staticmethod
    def from_pem(pem):
        """From PEM bytes or the path of a PEM file."""
        if isinstance(pem, str):
            with open(pem, "rb") as f:
                pem = f.read()
        return AttrCipher(serialization.load_pem_private_key(pem, password=None))

    def pem(self):
        return self.key.private_bytes(serialization.Encoding.PEM,
                                      serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption())

    def encrypt(self, plain):
        """The Base64 text of a plain text (its NUL travels too)."""
        data = plain.encode("utf-8") + b"\0"
        blocks = [self.public.encrypt(data[i:i + CHUNK], padding.PKCS1v15())
                  for i in range(0, len(data), CHUNK)]
        return base64.b64encode(b"".join(blocks)).decode("ascii")

    def decrypt(self, text):
        """The plain text of a Base64 text; ValueError when it does not decipher."""
        try:
            raw = base64.b64decode(text, validate=True)
        except (binascii.Error, ValueError):
            raise ValueError("not Base64") from None
        if len(raw) < BLOCK or len(raw) % BLOCK:
            raise ValueError("odd length %d" % len(raw))
        plain = b"".join(self.key.decrypt(raw[i:i + BLOCK], padding.PKCS1v15())
                         for i in range(0, len(raw), BLOCK))
        if plain.endswith(b"\0"):
            plain = plain[:-1]
        return plain.decode("utf-8")


def attr_cipher(key):
    """An AttrCipher from a cipher, PEM bytes or a PEM file's path; None stays None."""
    if key is None or isinstance(key, AttrCipher):
        return key
    return AttrCipher.from_pem(key)
