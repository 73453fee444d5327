"""The console command "qaxi" in the real process: showPasswd, lograw (the client traces in
full while on), send2CVN (a file's text to a fake site as it stands), togAxiConn on the
system variant that has it (external logins refused while off), START with 0 keeping a port
after STOP; the console's output against golden files below data/ (HVN_UPDATE_GOLDEN=1
writes them anew)."""
import os
import re
import unittest

import testcerts
from hvnproc import listen_port
from hvnsites import QaxiLogins, SiteNet, qaxi_hvn
from qaxi_client import QaxiClient

ADMIN_PASSWORD = "Qx7-admin-Pw.93"
DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")
PROBE = '<ConsoleProbe from="send2CVN" text="a &amp; b"/>'


def listing(h, command):
    """What one console command printed: its QAXI console lines. "qc" follows it as a
    marker: its usage comes after the command's output."""
    mark = len(h.lines)
    h.send(command)
    h.send("qc")
    last = h.wait_for(r"QC-cmd Version", start=mark, timeout=30)
    tag = re.compile(r" ! +QAXI: ")
    return [tag.split(line, 1)[1] for line in h.lines[mark:last] if tag.search(line)]


def session(h, commands, replace=()):
    """The console's output of the commands, each after its "> " line; (old, new) pairs
    replace texts that change from run to run."""
    text = ""
    for c in commands:
        text += "> %s\n" % c
        text += "".join(l + "\n" for l in listing(h, c))
    for old, new in replace:
        text = text.replace(old, new)
    return text


class QaxiConsole(QaxiLogins, unittest.TestCase):
    def golden(self, name, text):
        path = os.path.join(DATA, name)
        if os.environ.get("HVN_UPDATE_GOLDEN"):
            with open(path, "w") as f:
                f.write(text)
        with open(path) as f:
            self.assertEqual(text, f.read(), path)

    def login(self, user="hvn", password=ADMIN_PASSWORD):
        return QaxiLogins.login(self, user, password)

    def test_send2cvn_lograw_showpasswd_and_start(self):
        net = SiteNet(sites={1: {}}, levels={"MAIN": 0, "QAXI": 2, "QC": 2},
                      accounts=[(0, "hvn", ADMIN_PASSWORD)])
        self.addCleanup(net.stop)
        testcerts.install_qaxi_server(net.root)
        self.port = listen_port()
        h = net.start(args=("-qaxis", str(self.port)))
        h.wait_for(r"QAXI: Created listening socket", timeout=60)
        site = net.site(1)
        site.wait_received("Subscribe", timeout=60)
        probe = os.path.join(net.root, "probe.xml")
        with open(probe, "w") as f:
            f.write(PROBE)
        on = "qaxi lograw hvn %s on" % ADMIN_PASSWORD
        text = session(h, ["qaxi showPasswd", "qaxi showPasswd", "qaxi togAxiConn",
                           "qaxi send2CVN 1 %s" % probe, "qaxi send2CVN 1 %s.missing" % probe,
                           "qaxi send2CVN 501 %s" % probe, "qaxi lograw", on],
                       replace=[(net.root, "<root>"), (ADMIN_PASSWORD, "<password>")])
        self.golden("qaxi_console_variant1.txt", text)
        # The site read the file's text as it stands, once.
        site.wait(lambda: site.received("ConsoleProbe"), timeout=30, what="the probe")
        probes = site.received("ConsoleProbe")
        self.assertEqual(len(probes), 1)
        self.assertEqual((probes[0].elem.get("from"), probes[0].elem.get("text")),
                         ("send2CVN", "a & b"))

        # Raw logging on: a client's request is traced whole (its password masked).
        request = '<GetCVN id="1" seq="71"/>'
        mark = len(h.lines)
        c = self.login()
        self.ask(c, request)
        h.wait_for(re.escape(request), start=mark, timeout=30)
        self.assertTrue([l for l in h.lines[mark:] if 'password="*****"' in l])
        self.assertFalse([l for l in h.lines if ADMIN_PASSWORD in l])
        # Off again: only the head of a request.
        session(h, ["qaxi lograw off"])
        mark = len(h.lines)
        self.ask(c, request.replace("71", "72"))
        h.wait_for(r"Response: <GetCVNResp ", start=mark, timeout=30)
        self.assertFalse([l for l in h.lines[mark:] if 'seq="72"' in l])

        # STOP, then START with 0 for both ports: the server answers on its port again.
        mark = len(h.lines)
        session(h, ["qaxi STOP", "qaxi START 0 0"])
        h.wait_for(r"QAXI: sending HVN_INIT_ACK signal to MAIN", start=mark, timeout=60)
        self.ask(self.login(), request.replace("71", "73"))

    def test_togaxiconn_on_the_variant_that_has_it(self):
        self.port = listen_port()
        h = qaxi_hvn([(0, "hvn", ADMIN_PASSWORD)], self.port, marker="var/opt/stream_scsip")
        self.addCleanup(h.kill)
        text = session(h, ["qaxi togAxiConn", "qaxi help"])
        # Off: an external login is refused.
        with QaxiClient(self.port) as c:
            self.assertEqual(c.open("hvn", ADMIN_PASSWORD).get("errCode"), "ENoEnt")
        text += session(h, ["qaxi togAxiConn", "qaxi help"])
        self.golden("qaxi_console_variant2.txt", text)
        self.login()
        h.send("hvn stop")
        h.wait_exit(timeout=60)

if __name__ == "__main__":
    unittest.main()
