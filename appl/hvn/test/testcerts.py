"""Test certificates made at test time: a CA, site and server certificates with a chosen
subject, SAN and validity, expired and untrusted ones, written as PEM into a folder.

HVN trusts what stands in "certs/trusted" below its working directory (the bundle file
"certs/trusted/ca-bundle.crt"); `trust(root, ca)` puts a CA there.

    ca = make_ca(folder)
    site = make_cert(folder, "site", ca)                      # default site subject
    old = make_cert(folder, "old", ca, days=-1)               # already expired
    stranger = make_cert(folder, "stranger", None)            # self-signed, not trusted
    trust(hvn_root, ca)
    install_qaxi_server(hvn_root)                             # the QAXI server's certificate

Command line: `python3 testcerts.py FOLDER` writes a CA and the standard set of site
certificates into FOLDER and prints their paths.
"""
import datetime
import ipaddress
import os
import sys
from dataclasses import dataclass

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import NameOID

# The subject HVN expects of a site's certificate unless its configuration says otherwise;
# the common name is fixed, the other five name the site manager's maker.
DEFAULT_SITE_SUBJECT = (
    ("countryName", "DE"),
    ("stateOrProvinceName", "Berlin"),
    ("localityName", "Berlin"),
    ("organizationName", "Cellvane"),
    ("organizationalUnitName", "DECT"),
    ("commonName", "Cellvane Manager"),
)

# Attribute long names as OpenSSL prints them, to the OIDs that build a name.
_NAME_OIDS = {
    "countryName": NameOID.COUNTRY_NAME,
    "stateOrProvinceName": NameOID.STATE_OR_PROVINCE_NAME,
    "localityName": NameOID.LOCALITY_NAME,
    "organizationName": NameOID.ORGANIZATION_NAME,
    "organizationalUnitName": NameOID.ORGANIZATIONAL_UNIT_NAME,
    "commonName": NameOID.COMMON_NAME,
    "emailAddress": NameOID.EMAIL_ADDRESS,
    "serialNumber": NameOID.SERIAL_NUMBER,
}

LOOPBACK_SAN = ("127.0.0.1", "localhost")


@dataclass
class Issued:
    """One certificate and its key, in memory and as PEM files."""
    cert: x509.Certificate
    key: object
    cert_path: str
    key_path: str

    @property
    def cert_pem(self):
        return self.cert.public_bytes(serialization.Encoding.PEM)


def _name(subject):
    pairs = subject.items() if isinstance(subject, dict) else subject
    attrs = []
    for long_name, value in pairs:
        if long_name not in _NAME_OIDS:
            raise ValueError("unknown subject attribute %r" % long_name)
        attrs.append(x509.NameAttribute(_NAME_OIDS[long_name], value))
    return x509.Name(attrs)


def _new_key(kind):
    if kind == "rsa":
        return rsa.generate_private_key(public_exponent=65537, key_size=2048)
    if kind == "ec":
        return ec.generate_private_key(ec.SECP256R1())
    raise ValueError("key kind is rsa or ec, not %r" % kind)


def _san(items):
    names = []
    for item in items:
        try:
            names.append(x509.IPAddress(ipaddress.ip_address(item)))
        except ValueError:
            names.append(x509.DNSName(item))
    return x509.SubjectAlternativeName(names)


def _write(folder, stem, cert, key):
    os.makedirs(folder, exist_ok=True)
    cert_path = os.path.join(folder, stem + ".crt")
    key_path = os.path.join(folder, stem + ".key")
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM,
                                  serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    os.chmod(key_path, 0o600)
    return Issued(cert, key, cert_path, key_path)


def make_cert(folder, stem, issuer, subject=DEFAULT_SITE_SUBJECT, san=LOOPBACK_SAN,
              days=365, not_before=None, not_after=None, key="rsa", is_ca=False):
    """A certificate signed by `issuer` (an Issued CA), or self-signed when issuer is None.

    Validity runs from not_before (default: one hour ago) to not_after (default: not_before
    plus `days`; a negative `days` gives a certificate that has already expired). `san` is a
    list of IP addresses and host names; empty leaves the extension out."""
    now = datetime.datetime.now(datetime.timezone.utc)
    start = not_before or now - datetime.timedelta(hours=1)
    end = not_after or now + datetime.timedelta(days=days)
    if end <= start:
        start = end - datetime.timedelta(days=30)
    own_key = _new_key(key)
    name = _name(subject)
    builder = (x509.CertificateBuilder()
               .subject_name(name)
               .issuer_name(issuer.cert.subject if issuer else name)
               .public_key(own_key.public_key())
               .serial_number(x509.random_serial_number())
               .not_valid_before(start)
               .not_valid_after(end)
               .add_extension(x509.BasicConstraints(ca=is_ca, path_length=None), critical=True)
               .add_extension(x509.SubjectKeyIdentifier.from_public_key(own_key.public_key()),
                              critical=False))
    if is_ca:
        builder = builder.add_extension(
            x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                          data_encipherment=False, key_agreement=False, key_cert_sign=True,
                          crl_sign=True, encipher_only=False, decipher_only=False),
            critical=True)
    if san:
        builder = builder.add_extension(_san(san), critical=False)
    if issuer:
        builder = builder.add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer.key.public_key()),
            critical=False)
    signer = issuer.key if issuer else own_key
    cert = builder.sign(signer, hashes.SHA256())
    return _write(folder, stem, cert, own_key)


def make_ca(folder, name="HVN Test CA", stem="ca", days=3650, key="rsa"):
    return make_cert(folder, stem, None, subject=(("commonName", name),), san=(), days=days,
                     key=key, is_ca=True)


def trust(root, *cas):
    """Appends the CAs to HVN's trust bundle below `root` (its working directory)."""
    folder = os.path.join(root, "certs", "trusted")
    os.makedirs(folder, exist_ok=True)
    bundle = os.path.join(folder, "ca-bundle.crt")
    with open(bundle, "ab") as f:
        for ca in cas:
            f.write(ca.cert_pem)
    return bundle


def attr_key(path):
    """Writes the attribute cipher's key pair (RSA-512, as the installation's sites hold it)
    to path as PEM (mode 0600); returns path."""
    key = rsa.generate_private_key(public_exponent=65537, key_size=512)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return path


def install_qaxi_server(root, key="ec"):
    """The QAXI server's certificate where HVN looks by default (certs/server below its
    working directory root): server.pem (certificate and key) and cacert.pem; key "rsa" for
    the suites with RSA key exchange or authentication."""
    pki = os.path.join(root, "pki")
    ca = make_ca(pki, name="QAXI Test CA", stem="qaxi-ca", key="ec")
    server = make_cert(pki, "qaxi-server", ca, subject=(("commonName", "hvn"),),
                       san=("127.0.0.1", "::1", "localhost"), key=key)
    folder = os.path.join(root, "certs", "server")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "server.pem"), "wb") as f:
        for path in (server.cert_path, server.key_path):
            with open(path, "rb") as part:
                f.write(part.read())
    with open(os.path.join(folder, "cacert.pem"), "wb") as f:
        f.write(ca.cert_pem)


def standard_set(folder):
    """The CA and the site certificates that most TLS tests need, by name."""
    ca = make_ca(folder)
    other_ca = make_ca(folder, name="Stranger CA", stem="other-ca")
    wrong = dict(DEFAULT_SITE_SUBJECT)
    wrong["organizationName"] = "Somebody Else"
    return {
        "ca": ca,
        "site": make_cert(folder, "site", ca),
        "expired": make_cert(folder, "expired", ca, days=-1),
        "not-yet-valid": make_cert(
            folder, "not-yet-valid", ca,
            not_before=datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=1),
            not_after=datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=30)),
        "self-signed": make_cert(folder, "self-signed", None),
        "other-ca": make_cert(folder, "other-ca-site", other_ca),
        "wrong-subject": make_cert(folder, "wrong-subject", ca, subject=wrong),
    }


def main(argv):
    if len(argv) != 2:
        print("usage: testcerts.py FOLDER", file=sys.stderr)
        return 2
    for name, issued in standard_set(argv[1]).items():
        print("%-14s %s %s" % (name, issued.cert_path, issued.key_path))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
