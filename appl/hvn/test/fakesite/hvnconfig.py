"""HVN's side of a set of fake sites: the configuration lines that make HVN connect to
them, as HVN's configuration file holds them. One VC line per site (its hosts, the
account HVN uses there with the password enciphered under the file's field key, its cloud
id, enabled or not, provisioned by HVN or not) and the SARI line. The caller puts the blocks into a configuration
file (hvnproc.config_file adds the head and the digest).

    blocks = hvnconfig.blocks(SARI, [hvnconfig.Site(1, "127.9.0.1"), ...])
    blocks = hvnconfig.blocks(SARI, hvnconfig.farm_sites(farm))

The PP records and the system line for whole-process tests of the central records:

    blocks += hvnconfig.sys_line() + hvnconfig.pp_lines(users, devices)
"""
import ctypes
import ctypes.util
import functools
import warnings
from dataclasses import dataclass, field

with warnings.catch_warnings():
    warnings.simplefilter("ignore")  # Blowfish is deprecated; the file format uses it
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

# The field key HVN uses when the installation has no key file of its own.
DEFAULT_FIELD_KEY = b"%k#&*!?m@^q;7vw"
PASSWORD_FIELD = 65  # bytes of the password field, its NUL included
FLAG_ENABLED = 0x1
FLAG_PROVISIONING = 0x2  # the site loads its configuration from HVN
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
    provisioning: bool = False
    name: str = None  # default "site<id>"
    description: str = ""
    cloud_id: str = ""  # empty: HVN takes the one the site reports
    ssl_method: int = 0
    ssl_flags: int = SSL_VALIDATE_CERTS
    provisioning: bool = False  # sites fetch their provisioning file from HVN


def vc_line(site, key=DEFAULT_FIELD_KEY):
    """One VC line (bytes, with its line end)."""
    name = site.name if site.name is not None else "site%d" % site.cvn_id
    for text in (name, site.description, site.user, site.domain1, site.domain2):
        if "|" in text or "\\" in text:
            raise ValueError("column text %r would need escaping" % text)
    pw = encipher_field(site.password, PASSWORD_FIELD, key) if site.password else ""
    line = "VC|%3d|%08x|%-10s|%-16s|%-60s|%-60s|%-32s|%-128s|%-12s|%c|%08x\r\n" % (
        site.cvn_id, (FLAG_ENABLED if site.enabled else 0) |
        (FLAG_PROVISIONING if site.provisioning else 0), name, site.description,
        site.domain1, site.domain2, site.user, pw, site.cloud_id,
        chr(ord("0") + site.ssl_method), site.ssl_flags)
    return line.encode("ascii")


def sari_line(sari):
    """The system SARI (10 hex digits)."""
    return ("SARI|%s\r\n" % sari).encode("ascii")


def account_line(account_id, name, password, permissions=0x6, flags=FLAG_ENABLED,
                 key=DEFAULT_FIELD_KEY):
    """One MA line: a management account, enabled by default (bytes, with its line end)."""
    pw = encipher_field(password, PASSWORD_FIELD, key)
    return ("MA|%3d|%08x|%08x|%-32s|%s\r\n" % (account_id, flags, permissions, name,
                                                pw)).encode("ascii")


def file_block(files):
    """A FILE block of stored files ((id, name, content bytes)) and its ending empty line."""
    out = b""
    for file_id, name, content in files:
        head = ("FILE|%10u|%10d|%4d|%s" % (file_id, 1700000000, len(content), name)).encode()
        dashes = b"-" * len(head) + b"\r\n"
        out += head + b"\r\n" + dashes + content
        out += (b"" if content.endswith(b"\n") else b"\r\n") + dashes
    return out + b"\r\n"


def blocks(sari, sites, key=DEFAULT_FIELD_KEY, accounts=()):
    """The SARI block, the VC block and the MA block of the accounts ((id, name, password)),
    each ended by an empty line."""
    out = b""
    if sari:
        out += sari_line(sari) + b"\r\n"
    if sites:
        out += b"".join(vc_line(s, key) for s in sites) + b"\r\n"
    if accounts:
        out += b"".join(account_line(*a, key=key) for a in accounts) + b"\r\n"
    return out


def farm_sites(farm, **settings):
    """A Site for every site of a SiteFarm (or any iterable of FakeSite) at its address;
    settings apply to all of them."""
    return [Site(s.cvn_id, s.address, **settings) for s in farm]


# ---- PP users and devices (PPD, PPU and PPUA lines) and the system line (SYS)

DEFAULT_CREDENTIAL = "0000"  # what HVN gives a PIN that a file leaves empty
REL_CHARS = {0: "0", 20: "D", 22: "F"}
SUBSCR_CHARS = {0: "0", 1: "S", 3: "C"}
ROAMING_CHARS = {0: " ", 1: "I", 2: "A", 3: "C"}
FLAG_PERMANENT = 0x80000


class _Blowfish:
    """The store's Blowfish with keys of any length up to 72 bytes (its number keys have
    63), from the system's libcrypto: each block is two little-endian words."""
    _lib = None

    def __init__(self, key):
        if _Blowfish._lib is None:
            _Blowfish._lib = ctypes.CDLL(ctypes.util.find_library("crypto") or "libcrypto.so.3")
        self._ks = ctypes.create_string_buffer(4168)  # BF_KEY
        _Blowfish._lib.BF_set_key(self._ks, len(key), key)

    def blocks(self, raw):
        out = bytearray(raw)
        words = (ctypes.c_uint * 2)()
        for i in range(0, len(raw) - len(raw) % 8, 8):
            words[0] = int.from_bytes(raw[i:i + 4], "little")
            words[1] = int.from_bytes(raw[i + 4:i + 8], "little")
            _Blowfish._lib.BF_encrypt(words, self._ks)
            out[i:i + 4] = (words[0] & 0xFFFFFFFF).to_bytes(4, "little")
            out[i + 4:i + 8] = (words[1] & 0xFFFFFFFF).to_bytes(4, "little")
        return bytes(out)


@functools.lru_cache(maxsize=8)
def _cipher(key):
    return _Blowfish(key)


def number_key(number):
    """The key of a user's secrets: 63 bytes of blanks holding the number and its NUL."""
    data = number.encode()[:62]
    return (data + b"\0" + b" " * 63)[:63]


@functools.lru_cache(maxsize=1)
def _fill():
    """The bytes the store puts behind a secret's NUL: the C library's rand_r from the
    store's seed, the low byte of each."""
    libc = ctypes.CDLL(ctypes.util.find_library("c"))
    seed = ctypes.c_uint(0x48564E31)
    return bytes(libc.rand_r(ctypes.byref(seed)) & 0xFF for _ in range(1024))


def encipher_secret(text, size, number):
    """A user's secret as the PP lines hold it and as the store writes it: the text, its
    NUL and the store's fill bytes (the field's size - 1 bytes) enciphered under the
    number key, as 2 * size - 2 upper-case hex digits."""
    data = text.encode()
    raw = (data + b"\0" + _fill())[:size - 1]
    return _cipher(number_key(number)).blocks(raw).hex().upper()


def encipher_uak(uak, ipei):
    """A device's key (16 bytes) enciphered with its IPEI text as the 16-byte key."""
    key = (ipei.encode() + b"\0" * 16)[:16]
    return _Blowfish(key).blocks(bytes(uak)).hex().upper()


def _column(text, width):
    """One text column as the store writes it: "|" and the text left-aligned."""
    if "|" in text or "^" in text:
        raise ValueError("column text %r would need escaping" % text)
    return "|" + text + " " * max(0, width - len(text))


@dataclass
class User:
    """What the PPU and PPUA lines hold of a PP user."""
    uid: int
    number: str
    name: str = ""
    permanent: bool = False
    ppn: int = 0
    rel: int = 0  # 0 unbound, 20 dynamic, 22 fixed
    flags: int = 0  # further user flags
    pin: str = DEFAULT_CREDENTIAL
    key_lock_pin: str = DEFAULT_CREDENTIAL
    hold_ring_back: int = 0  # seconds; on the PPUA line
    ts: int = 1700000000


@dataclass
class Device:
    """What the PPD line holds of a PP device."""
    ppn: int
    ipei: str = ""
    uid: int = 0
    rel: int = 0
    subscr: int = 0  # 0, 1 or 3
    uak: bytes = field(default_factory=lambda: bytes(16))
    flags: int = 0
    ts: int = 1700000000
    ppn_sec: int = 0  # the site-local PPN
    pari: str = "00000000"  # 8 hex digits: the site the handset is on and was last seen on
    roaming: int = 0  # a key of ROAMING_CHARS


def ppd_line(d):
    uak = encipher_uak(d.uak, d.ipei) if d.subscr in (1, 3) else ""
    zero = lambda n: "|" + "00" * n
    return ("PPD|%5d|%5d|%10d|%-15s|%-8s|%5d|%s|%s|%-32s" % (
        d.ppn, d.ppn_sec, d.ts, d.ipei, "", d.uid, REL_CHARS[d.rel], SUBSCR_CHARS[d.subscr], uak)
        + zero(6) + "|%02X|%04X|%02X" % (0, d.flags & 0xFFFF, 0) + "|" + d.pari + "|" + d.pari
        + "|%s " % ROAMING_CHARS[d.roaming] + zero(8) + zero(8)
        + "|%12s|%10d|%10d|%10d|%10d\r\n" % ("", d.ts, d.ts, d.ts, d.ts)).encode()


def ppu_line(u):
    flags = (u.flags | (FLAG_PERMANENT if u.permanent else 0)) & 0xFFFFFF
    line = "PPU|%5d|%5d|%10d|%08X" % (u.uid, 0, u.ts, flags)
    line += _column(u.name, 20) + _column(u.number, 31)
    line += "|%5d|%s" % (u.ppn, REL_CHARS[u.rel])
    line += _column("", 64) + _column("", 16) + _column("", 16)
    line += "|0| |%5d|%5u| %d| %d| %d| %d|%5u|%5d" % (0, 0, 0, 0, 0, 0, 0, 0)
    line += _column("", 31) * 3 + _column("", 63)
    line += "|%128s" % "" + "|%-256s|%10d| %d| %d" % ("", u.ts, 0, 0)
    line += _column("", 63) * 2
    # The service password, as HVN gives it to a user whose file has none.
    line += "|%s|%10d\r\n" % (encipher_secret(DEFAULT_CREDENTIAL, 65, u.number), u.ts)
    return line.encode()


def ppua_line(u):
    pin = encipher_secret(u.pin, 129, u.number)
    key_lock = encipher_secret(u.key_lock_pin, 9, u.number)
    return ("PPUA|%5u|%s|%2u|%3u|  %s|  %s|   %3d|%s\r\n" % (
        u.uid, pin, 0, u.hold_ring_back, " ", "X", 0, key_lock)).encode()


def pp_lines(users, devices):
    """The PPD block of the devices and the PPU and PPUA blocks of the users, each ended
    by an empty line, as HVN writes them (secrets enciphered as the store does)."""
    out = b""
    if devices:
        out += b"".join(ppd_line(d) for d in devices) + b"\r\n"
    out += b"".join(ppu_line(u) for u in users) + b"\r\n"
    out += b"".join(ppua_line(u) for u in users) + b"\r\n"
    return out


def sys_line(auto_create=False, name="", security_level=2):
    """The SYS line (automatic device creation, system name, security level) and its
    block's empty line."""
    return ("SYS|%s|%-10s|  |%d \r\n\r\n" % ("X" if auto_create else " ", name,
                                            security_level)).encode()
