"""The real hvn with fake sites: a private root that trusts a test CA, fake sites on a block
of loopback addresses with a certificate that names them all, HVN's configuration with the
system SARI and a VC line per site, and readers of the console listings that show the
sites ("qc status", "esm", "qcnf vc").

Site n (1 to 511) listens on 127.B.(n >> 8).(n & 255) (its domain1); a site given a
standby listens on 127.B.3.n (its domain2), with the same CVN identifier.

    net = SiteNet(sites={1: {}, 2: {"protocol_version": 52}}, standby={1: {}})
    h = net.start(durations={"qc_ping": 300})
    net.site(1).wait_received("Subscribe")

A site given "process": True runs in a fake-site process of its own (a RemoteSite, driven
through its control socket), so that what it does never holds up the other sites' thread.
"""
import os
import random
import re
import shutil
import xml.etree.ElementTree as ET

import testcerts
from fakesite import FakeSite, SiteFarm
from fakesite import hvnconfig
from fakesite.remote import RemoteSite
from hvnproc import Hvn, config_file, make_root
from qaxi_client import QaxiClient

SARI = "1F10A2B3C4"
CONF = "var/opt/hvn/hvn_conf.txt"


# QACL's line for each request it writes to a site: the request's reference and its "seq".
QACL_SENDING = re.compile(r"APP\[(-?\d+)\] => CVN\[(\d+)\]   sending QCM_SEND_DATA_REQ signal: "
                          r"\w+ seq=(\d+)$")


def received_of(site, lines, cvn_id, refs, start=0):
    """What the site of cvn_id received, from its start-th document on, of the requests whose
    references are in refs: the documents whose "seq" QACL gave to such a request (QACL's log
    level 2 or lower)."""
    seqs = set()
    for line in list(lines):
        m = QACL_SENDING.search(line)
        if m and int(m.group(2)) == cvn_id and int(m.group(1)) in refs:
            seqs.add(m.group(3))
    return [d for d in site.received()[start:] if d.seq in seqs]


def domain1(block, cvn_id):
    return "127.%d.%d.%d" % (block, cvn_id >> 8, cvn_id & 0xFF)


def domain2(block, cvn_id):
    return "127.%d.3.%d" % (block, cvn_id & 0xFF)


def qaxi_hvn(accounts, port, levels=None, env=None, marker=None):
    """HVN without sites whose configuration holds the accounts and whose QAXI port is port,
    started and listening; marker: a file below the root made before the start."""
    root = make_root(levels or {"MAIN": 0, "QAXI": 2})
    testcerts.install_qaxi_server(root)
    if marker:
        open(os.path.join(root, marker), "w").close()
    with open(os.path.join(root, CONF), "wb") as f:
        f.write(config_file(hvnconfig.blocks(SARI, [], accounts=accounts)))
    h = Hvn(args=["-qaxis", str(port)], root=root, env=env)
    try:
        h.wait_started(timeout=60)
        h.wait_for(r"QAXI: Created listening socket", timeout=60)
    except Exception:
        h.kill()
        raise
    return h


class QaxiLogins:
    """For a TestCase whose HVN listens for QAXI on self.port: logins that must succeed and
    requests that must be answered, each connection closed with the test."""

    def login(self, user, password):
        c = QaxiClient(self.port)
        self.addCleanup(c.close)
        answer = c.open(user, password)
        self.assertIsNone(answer.get("errCode"), ET.tostring(answer))
        return c

    def ask(self, c, text):
        answer = c.ask_raw(text)
        self.assertIsNotNone(answer, "closed instead of answering %s" % text)
        return ET.fromstring(answer)


# RH's periods as the roaming tests shorten them (with DS's tick), in ms.
RH_SHORT_PERIODS = {"ds_tick": 100, "rh_finish_short": 300, "rh_finish_mid": 300,
                    "rh_finish_long": 300}


def counted_once(h, stat_id):
    """The statistics counter (hexadecimal id) shows one occurrence (HVN process h)."""
    mark = len(h.lines)
    h.send("stat list %x" % stat_id)
    h.wait_for(r"STAT: %03X - .{34} \|\s*\d+\|\s*1\|" % stat_id, start=mark, timeout=30)


class SiteNet:
    """sites: {cvn_id: fake site settings (answers.SiteConfig fields, "rules")};
    standby: the same for the sites that also listen on their domain2; hvn_sites:
    {cvn_id: hvnconfig.Site fields} that HVN's VC line of the site takes over; central: more
    configuration lines (bytes, such as hvnconfig.pp_lines) after the sites' blocks;
    accounts: management accounts ((id, name, password[, permissions])) of the MA block."""

    def __init__(self, sites, standby=None, hvn_sites=None, tls=True, sari=SARI, levels=None,
                 central=b"", accounts=()):
        self.tls = tls
        self.sari = sari
        self.root = make_root(levels or {"MAIN": 0, "QC": 2, "ESM": 2})
        self.hvn = None
        self.remote = {}
        standby = standby or {}
        ca = testcerts.make_ca(os.path.join(self.root, "ca"), key="ec")
        testcerts.trust(self.root, ca)
        for _ in range(50):
            block = random.randint(2, 253)
            names = [domain1(block, i) for i in sites] + [domain2(block, i) for i in standby]
            cert = testcerts.make_cert(os.path.join(self.root, "ca"), "site", ca,
                                       san=names + ["127.0.0.1"], key="ec") if tls else None
            self.farm = SiteFarm(tls=tls, cert=cert, block=block)
            for cvn_id, settings in sites.items():
                if not settings.get("process"):
                    self.farm.add(cvn_id, **{"sari": sari, **settings})
            self.standby = {
                cvn_id: FakeSite(cvn_id=cvn_id, address=domain2(block, cvn_id), tls=tls,
                                 cert=cert, loop=self.farm.loop, **{"sari": sari, **settings})
                for cvn_id, settings in standby.items()}
            try:
                self.farm.start()
                for s in self.standby.values():
                    s.start()
            except OSError:
                for s in self.standby.values():
                    if s.listener is not None:
                        s.listener.close()
                self.farm.stop()
                continue
            self.block = block
            break
        else:
            raise OSError("no free loopback block for the sites")
        for cvn_id, settings in sites.items():
            if settings.get("process"):
                config = {k: v for k, v in settings.items() if k not in ("process", "rules")}
                item = {"cvn_id": cvn_id, "address": domain1(self.block, cvn_id),
                        "config": {"sari": sari, **config}, "rules": settings.get("rules", [])}
                self.remote[cvn_id] = RemoteSite(item, tls=tls, cert=cert)
        vc = []
        for cvn_id in sites:
            fields = dict(domain1=domain1(self.block, cvn_id))
            if cvn_id in standby:
                fields["domain2"] = domain2(self.block, cvn_id)
            fields.update((hvn_sites or {}).get(cvn_id, {}))
            vc.append(hvnconfig.Site(cvn_id, **fields))
        path = os.path.join(self.root, CONF)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(config_file(hvnconfig.blocks(sari, vc, accounts=accounts) + central))

    def site(self, cvn_id):
        return self.remote[cvn_id] if cvn_id in self.remote else self.farm[cvn_id]

    def start(self, durations=None, args=(), env=None):
        """Starts HVN with the periods shortened (name: ms) and the further environment
        variables; the store's writer saves at once after a change, so that the file shows
        what the store holds."""
        d = {"qcnf_writer": 200}
        d.update(durations or {})
        env = {"HVN_DURATIONS": ",".join("%s=%d" % kv for kv in d.items()), **(env or {})}
        args = tuple(args) + (() if self.tls else ("-raw",))
        self.hvn = Hvn(args=args, env=env, root=self.root)
        self.hvn.wait_started(timeout=60)
        return self.hvn

    def stop(self):
        if self.hvn is not None:
            if self.hvn.proc.poll() is None:
                self.hvn.send("hvn stop")
                try:
                    self.hvn.wait_exit(timeout=60)
                finally:
                    self.hvn.kill()
            for pipe in (self.hvn.proc.stdin, self.hvn.proc.stdout):
                pipe.close()
        for s in self.standby.values():
            s.stop()
        for s in self.remote.values():
            s.stop()
        self.farm.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def saved_enabled(self):
        """{cvn_id: enabled} as the configuration file on disk holds it (VC lines)."""
        with open(os.path.join(self.root, CONF), "rb") as f:
            text = f.read().decode("utf-8", "replace")
        out = {}
        for line in text.split("\r\n"):
            cols = line.split("|")
            if cols[0] == "VC" and len(cols) > 2 and cols[1].strip().isdigit():
                out[int(cols[1])] = int(cols[2], 16) & hvnconfig.FLAG_ENABLED != 0
        return out

    # ---- console listings

    def listing(self, command, key):
        """The console lines of one command, from behind "KEY : " (that key's console lines
        only). "qc" follows it as a marker: its usage comes after the listing."""
        h = self.hvn
        mark = len(h.lines)
        h.send(command)
        h.send("qc")
        last = h.wait_for(r"QC-cmd Version", start=mark, timeout=30)
        # Console lines only (level mark "!"): the key's own log lines may come in between.
        tag = "%-4s: " % key
        console = re.compile(r" ! +" + re.escape(tag))
        return [l.split(tag, 1)[1] for l in h.lines[mark:last] if console.search(l)]

    def qc_status(self):
        lines = self.listing("qc status", "QC")
        first = lines.index("********************* QC Status Start *********************")
        return lines[first:]

    def esm(self):
        lines = self.listing("esm", "ESM")
        return lines[lines.index("Event Subscription Manager (ESM):"):]

    def states(self):
        """{cvn_id: state} of the sites "qc status" lists."""
        out = {}
        for l in self.qc_status():
            m = re.match(r"   CVN-ID: +(\d+) status: (\S+) +app_ref#: +\d+ conn-since: \d+ sec\.$",
                         l)
            if m:
                out[int(m.group(1))] = m.group(2)
        return out

    def records(self):
        """{cvn_id: {"enabled", "connected1", "connected2", "subscribed", "pc", "cloud_id",
        "domain1", "domain2"}} as "qcnf vc" lists the store's site records."""
        out = {}
        for l in self.listing("qcnf vc", "QCNF"):
            cols = [c.strip() for c in l.split("|")]
            if len(cols) != 8 or not re.fullmatch(r"\d{3}", cols[0]):
                continue
            marks = cols[2].split()
            out[int(cols[0])] = {
                "cloud_id": cols[1], "enabled": marks[0] == "X", "connected1": marks[2] == "X",
                "connected2": marks[3] == "X", "subscribed": marks[4] == "X",
                "pc": marks[6] == "X", "domain1": cols[6], "domain2": cols[7]}
        return out
