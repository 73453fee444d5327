#!/usr/bin/env python3
"""Makes the QAXI server's certificate folders of the tests: FOLDER/<name>/ each as HVN reads
it through Vane_CertificatePath.

good/       server.pem (certificate and key), cacert.pem
passphrase/ server.pem with its key enciphered under the pass phrase in FOLDER/pass.txt
nocacert/   server.pem only
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "../../../../test"))
from cryptography.hazmat.primitives import serialization  # noqa: E402

import testcerts  # noqa: E402

PASS_PHRASE = b"qaxi test pass phrase"
SAN = ("127.0.0.1", "::1", "localhost")


def server_pem(folder, issued, password=None):
    os.makedirs(folder, exist_ok=True)
    enc = (serialization.BestAvailableEncryption(password) if password
           else serialization.NoEncryption())
    with open(os.path.join(folder, "server.pem"), "wb") as f:
        f.write(issued.cert_pem)
        f.write(issued.key.private_bytes(serialization.Encoding.PEM,
                                         serialization.PrivateFormat.PKCS8, enc))


def main(folder):
    ca = testcerts.make_ca(os.path.join(folder, "pki"), name="QAXI Test CA", key="ec")
    server = testcerts.make_cert(os.path.join(folder, "pki"), "server", ca,
                                 subject=(("commonName", "hvn"),), san=SAN, key="ec")
    for name, password, with_ca in (("good", None, True), ("passphrase", PASS_PHRASE, True),
                                    ("nocacert", None, False)):
        server_pem(os.path.join(folder, name), server, password)
        if with_ca:
            with open(os.path.join(folder, name, "cacert.pem"), "wb") as f:
                f.write(ca.cert_pem)
    with open(os.path.join(folder, "pass.txt"), "wb") as f:
        f.write(PASS_PHRASE + b"\n")


if __name__ == "__main__":
    main(sys.argv[1])
