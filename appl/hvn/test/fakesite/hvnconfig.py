"""HVN's side of a set of fake sites: the configuration lines that make HVN connect to
them, as HVN's configuration file holds them. One VC line per site (its hosts, the
account HVN uses there with the password enciphered under the file's field key, its cloud
id, enabled or not) and the SARI line. The caller puts the blocks into a configuration
file (hvnproc.config_file adds the head and the digest).

    blocks = hvnconfig.blocks(SARI, [hvnconfig.Site(1, "127.9.0.1"), ...])
    blocks = hvnconfig.blocks(SARI, hvnconfig.farm_sites(farm))
"""
import warnings
from dataclasses import dataclass

with warnings.catch_warnings():
    warnings.simplefilter("ignore")  # Blowfish is deprecated; the file format uses it
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

# The field key HVN uses when the installation has no key file of its own.
DEFAULT_FIELD_KEY = b"%k#&*!?m@^q;7vw"
PASSWORD_FIELD = 65  # bytes of the password field, its NUL included
FLAG_ENABLED = 0x1
SSL_VALIDATE_CERTS = 0x1


def encipher_field(text, size, key=DEFAULT_FIELD_KEY):
    """A text field as the configuration file holds it: the text, its NUL and fill bytes
    up to size - 1 bytes, enciphered 8 bytes at a time (each block as two little-endian
    words) and written as upper-case hex digits."""
    data = text.encode("ascii")
    if len(data) >= size:
        raise ValueError("field text too long")
    raw = (data + b"\0" * size)[:size - 1]
    whole = len(raw) - len(raw) % 8
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        enc = Cipher(algorithms.Blowfish(key), modes.ECB()).encryptor()

    def swap(block):  # two little-endian words in, the cipher's big-endian order out
        return block[3::-1] + block[7:3:-1]

    out = b"".join(swap(enc.update(swap(raw[i:i + 8]))) for i in range(0, whole, 8))
    return (out + raw[whole:]).hex().upper()


@dataclass
class Site:
    """What HVN stores of one site connection."""
    cvn_id: int
    domain1: str
    domain2: str = ""
    user: str = "hvn"
    password: str = "hvn-site-pw"
    enabled: bool = True
    name: str = None  # default "site<id>"
    description: str = ""
    cloud_id: str = ""  # empty: HVN takes the one the site reports
    ssl_method: int = 0
    ssl_flags: int = SSL_VALIDATE_CERTS


def vc_line(site, key=DEFAULT_FIELD_KEY):
    """One VC line (bytes, with its line end)."""
    name = site.name if site.name is not None else "site%d" % site.cvn_id
    for text in (name, site.description, site.user, site.domain1, site.domain2):
        if "|" in text or "\\" in text:
            raise ValueError("column text %r would need escaping" % text)
    pw = encipher_field(site.password, PASSWORD_FIELD, key) if site.password else ""
    line = "VC|%3d|%08x|%-10s|%-16s|%-60s|%-60s|%-32s|%-128s|%-12s|%c|%08x\r\n" % (
        site.cvn_id, FLAG_ENABLED if site.enabled else 0, name, site.description,
        site.domain1, site.domain2, site.user, pw, site.cloud_id,
        chr(ord("0") + site.ssl_method), site.ssl_flags)
    return line.encode("ascii")


def sari_line(sari):
    """The system SARI (10 hex digits)."""
    return ("SARI|%s\r\n" % sari).encode("ascii")


def blocks(sari, sites, key=DEFAULT_FIELD_KEY):
    """The SARI block and the VC block, each ended by an empty line."""
    out = b""
    if sari:
        out += sari_line(sari) + b"\r\n"
    if sites:
        out += b"".join(vc_line(s, key) for s in sites) + b"\r\n"
    return out


def farm_sites(farm, **settings):
    """A Site for every site of a SiteFarm (or any iterable of FakeSite) at its address;
    settings apply to all of them."""
    return [Site(s.cvn_id, s.address, **settings) for s in farm]
