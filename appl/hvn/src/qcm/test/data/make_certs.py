#!/usr/bin/env python3
"""Makes the certificates of the session tests into a folder.

ca.pem               the authority HVN trusts
other_ca.pem         an authority HVN does not trust
<name>.pem/.key      site certificates (RSA 2048) of the cases below
"""
import datetime
import ipaddress
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID

NOW = datetime.datetime.utcnow()
YEAR = datetime.timedelta(days=365)


def key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def name(cn, org=None):
    attrs = [x509.NameAttribute(NameOID.COUNTRY_NAME, "DE")]
    if org:
        attrs.append(x509.NameAttribute(NameOID.ORGANIZATION_NAME, org))
    attrs.append(x509.NameAttribute(NameOID.COMMON_NAME, cn))
    return x509.Name(attrs)


def authority(cn):
    k = key()
    n = name(cn)
    cert = (x509.CertificateBuilder().subject_name(n).issuer_name(n).public_key(k.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(NOW - YEAR).not_valid_after(NOW + 10 * YEAR)
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False,
                                         key_encipherment=False, data_encipherment=False,
                                         key_agreement=False, key_cert_sign=True, crl_sign=True,
                                         encipher_only=False, decipher_only=False), critical=True)
            .sign(k, hashes.SHA256()))
    return k, cert


def leaf(ca, subject, hosts, ips, not_before, not_after):
    k = key()
    ca_key, ca_cert = ca
    sans = [x509.DNSName(h) for h in hosts] + [x509.IPAddress(ipaddress.ip_address(i)) for i in ips]
    cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(ca_cert.subject)
            .public_key(k.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(not_before).not_valid_after(not_after)
            .add_extension(x509.SubjectAlternativeName(sans), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .sign(ca_key, hashes.SHA256()))
    return k, cert


def write(folder, base, k, cert):
    with open(os.path.join(folder, base + ".pem"), "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    if k is not None:
        with open(os.path.join(folder, base + ".key"), "wb") as f:
            f.write(k.private_bytes(serialization.Encoding.PEM,
                                    serialization.PrivateFormat.TraditionalOpenSSL,
                                    serialization.NoEncryption()))


def main(folder):
    os.makedirs(folder, exist_ok=True)
    ca = authority("Session Test CA")
    other = authority("Other Test CA")
    write(folder, "ca", None, ca[1])
    write(folder, "other_ca", None, other[1])
    site = name("Cellvane Manager", "Site Maker")
    local = (["localhost"], ["127.0.0.1", "::1"])
    cases = {
        "site": (ca, site, *local, NOW - YEAR, NOW + YEAR),
        "wrong_subject": (ca, name("Somebody Else", "Site Maker"), *local, NOW - YEAR, NOW + YEAR),
        "untrusted": (other, site, *local, NOW - YEAR, NOW + YEAR),
        "expired": (ca, site, *local, NOW - 3 * YEAR, NOW - 2 * YEAR),
        "other_host": (ca, site, ["other.example"], ["10.9.8.7"], NOW - YEAR, NOW + YEAR),
    }
    for base, args in cases.items():
        write(folder, base, *leaf(*args))


if __name__ == "__main__":
    main(sys.argv[1])
