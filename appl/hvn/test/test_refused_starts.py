"""What HVN cannot trust or cannot read stops its start with status 1 and a message that
names it, and nothing that was there is touched: bad settings, a configuration
that exists but cannot be read, an unusable key file, a configuration folder others may
write, and a second HVN on the same installation. Damaged files are kept aside."""
import glob
import os
import re
import shutil
import unittest

from hvnproc import Hvn, config_file, make_root, run_in

CONF = "var/opt/hvn/hvn_conf.txt"
KEY = "var/opt/hvn/hvn_field.key"
GOOD = config_file(b"")  # a valid configuration without records
README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "README.md")


def write(rel, data):
    def plant(root):
        with open(os.path.join(root, rel), "wb") as f:
            f.write(data)
    return plant


def folder(rel):
    return lambda root: os.mkdir(os.path.join(root, rel))


def fifo(rel):
    return lambda root: os.mkfifo(os.path.join(root, rel))


def mode(rel, m):
    return lambda root: os.chmod(os.path.join(root, rel), m)


def nothing(root):
    pass


def tree(root):
    """Every file below root (but the trace files and the lock) with its content."""
    out = {}
    for dirpath, _, files in os.walk(root):
        for name in files:
            p = os.path.join(dirpath, name)
            if name.startswith("hvn_trace_") or name == "hvn.pid" or not os.path.isfile(p):
                continue
            with open(p, "rb") as f:
                out[os.path.relpath(p, root)] = f.read()
    return out


class RefusedStarts(unittest.TestCase):
    # (what, a good configuration first, how the root is prepared, command line,
    #  environment, message)
    CASES = [
        ("configuration is a folder", False, folder(CONF), [], {},
         r"configuration file \(.*hvn_conf\.txt\) cannot be read: Is a directory"),
        ("configuration is a FIFO", False, fifo(CONF), [], {},
         r"configuration file \(.*hvn_conf\.txt\) cannot be read: not a regular file"),
        ("backup is a folder, configuration missing", False, folder(CONF + ".backup"), [], {},
         r"configuration backup file \(.*\) cannot be read"),
        ("key file empty", True, write(KEY, b""), [], {}, r"field key file \(.*\) is unusable"),
        ("key file too long", True, write(KEY, b"k" * 73), [], {},
         r"field key file \(.*\) is unusable"),
        ("key file is a folder", True, folder(KEY), [], {}, r"field key file \(.*\) is unusable"),
        ("configuration folder writable by others", True, mode("var/opt/hvn", 0o777), [], {},
         r"configuration folder \(.*var/opt/hvn/\) must be a folder .* others may not write"),
        ("duration beyond 24 days", True, nothing, [],
         {"HVN_DURATIONS": "watchdog_timeout=4294967296"},
         r"bad setting HVN_DURATIONS: bad value in 'watchdog_timeout=4294967296'"),
        ("unknown duration", True, nothing, [], {"HVN_DURATIONS": "qcnf_writer=100,nosuch=5"},
         r"bad setting HVN_DURATIONS: unknown item 'nosuch=5'"),
        ("duration no number", True, nothing, [], {"HVN_DURATIONS": "qcnf_writer=12x"},
         r"bad setting HVN_DURATIONS: bad value in 'qcnf_writer=12x'"),
        ("duration zero", True, nothing, [], {"HVN_DURATIONS": "qcnf_writer=0"},
         r"bad setting HVN_DURATIONS: bad value in 'qcnf_writer=0'"),
        ("limit beyond its maximum", True, nothing, [],
         {"HVN_LIMITS": "site_rx_budget=1073741825"},
         r"bad setting HVN_LIMITS: bad value in 'site_rx_budget=1073741825' \(1 to 1073741824\)"),
        ("unknown limit", True, nothing, [], {"HVN_LIMITS": "peer_log_lines=5,nosuch=5"},
         r"bad setting HVN_LIMITS: unknown item 'nosuch=5'"),
        ("limit zero", True, nothing, [], {"HVN_LIMITS": "site_rx_total=0"},
         r"bad setting HVN_LIMITS: bad value in 'site_rx_total=0'"),
        ("QAXI connections not logged in zero", True, nothing, [], {"HVN_QAXI_MAX_UNAUTH": "0"},
         r"bad setting HVN_QAXI_MAX_UNAUTH: bad value '0' \(1 to 10000\)"),
        ("QAXI connections from one address no number", True, nothing, [],
         {"HVN_QAXI_MAX_UNAUTH_PER_PEER": "4x"},
         r"bad setting HVN_QAXI_MAX_UNAUTH_PER_PEER: bad value '4x' \(1 to 10000\)"),
        ("QAXI request limit beyond its maximum", True, nothing, [],
         {"HVN_QAXI_MAX_REQUEST": "16777217"},
         r"bad setting HVN_QAXI_MAX_REQUEST: bad value '16777217' \(1 to 16777216\)"),
        ("QAXI client limit zero", True, nothing, [], {"HVN_LIMITS": "client_rx_budget=0"},
         r"bad setting HVN_LIMITS: bad value in 'client_rx_budget=0'"),
        ("QAXI account of another kind", True, nothing, [],
         {"HVN_QAXI_ACCOUNT_ZCS": "ZDS000000001"},
         r"bad setting HVN_QAXI_ACCOUNT_ZCS: bad value 'ZDS000000001' \(ZCS and 9 digits\)"),
        ("QAXI account with eight digits", True, nothing, [],
         {"HVN_QAXI_ACCOUNT_JMA": "JMA12345678"},
         r"bad setting HVN_QAXI_ACCOUNT_JMA: bad value 'JMA12345678' \(JMA and 9 digits\)"),
        ("web connections zero", True, nothing, [], {"HVN_WEB_MAX_CONNECTIONS": "0"},
         r"bad setting HVN_WEB_MAX_CONNECTIONS: bad value '0' \(1 to 100000\)"),
        ("web-socket queue beyond its maximum", True, nothing, [],
         {"HVN_WEB_WS_QUEUE_MAX": "1073741825"},
         r"bad setting HVN_WEB_WS_QUEUE_MAX: bad value '1073741825' \(1 to 1073741824\)"),
        ("web-socket total no number", True, nothing, [], {"HVN_WEB_WS_QUEUE_TOTAL": "64M"},
         r"bad setting HVN_WEB_WS_QUEUE_TOTAL: bad value '64M'"),
        ("web debounce zero", True, nothing, [], {"HVN_DURATIONS": "web_route_debounce=0"},
         r"bad setting HVN_DURATIONS: bad value in 'web_route_debounce=0'"),
    ] + [
        # The realm stands quoted in every challenge: it is named, never shown.
        ("digest realm %r" % value, True, nothing, [], {"HVN_WEB_DIGEST_REALM": value},
         r"bad setting HVN_WEB_DIGEST_REALM: bad value \(1 to 64 printable ASCII characters")
        for value in ("", 'a"b', "a\\b", "x" * 65, "r\u00e9alm", "tab\there")
    ] + [
        ("own address %r" % value, True, nothing, [], {"HVN_OWN_ADDRESS": value},
         r"bad setting HVN_OWN_ADDRESS: bad value '.*' \(a dotted IPv4 address\)$")
        for value in ("", "localhost", "127.0.0.256", "::1", "10.0.0.1 ")
    ] + [
        ("%s %r" % (name, value), True, nothing, [], {name: value},
         r"bad setting %s: bad value \(1 to 128 bytes without control characters" % name)
        for name in ("HVN_WEB_VENDOR", "HVN_WEB_HOMEPAGE") for value in ("", "x" * 129, "a\tb")
    ] + [
        ("console port too large", True, nothing, [], {"HVN_CONSOLE_PORT": "70000"},
         r"bad setting HVN_CONSOLE_PORT: bad value '70000'"),
        ("console port negative", True, nothing, [], {"HVN_CONSOLE_PORT": "-1"},
         r"bad setting HVN_CONSOLE_PORT: bad value '-1'"),
    ] + [
        ("PP credential %r" % value, True, nothing, [], {"HVN_PP_DEFAULT_CREDENTIAL": value},
         r"bad setting HVN_PP_DEFAULT_CREDENTIAL: bad value \(exactly 4 decimal digits\)$")
        for value in ("123", "12345", "12a4", "", " 123", "1234 ", "-123", "\u0661\u0662\u0663\u0664")
    ]

    def test_refused(self):
        for what, with_config, plant, args, env, message in self.CASES:
            with self.subTest(what):
                root = make_root({"MAIN": 3})
                self.addCleanup(shutil.rmtree, root, True)
                if with_config:
                    with open(os.path.join(root, CONF), "wb") as f:
                        f.write(GOOD)
                plant(root)
                before = tree(root)
                rc, lines = run_in(root, args, env=env)
                self.assertEqual(rc, 1, "\n".join(lines[-20:]))
                self.assertTrue(any(re.search(message, l) for l in lines), "\n".join(lines))
                self.assertEqual(tree(root), before, "a file was written or moved")

    def test_hvn_knows_every_named_period_and_limit_the_readme_lists(self):
        # Each module declares its own; a declaration left out of the program would make its
        # name unknown. Every name at its README default, then one unknown item: that item
        # must be the first bad one.
        with open(README) as f:
            text = f.read()
        for variable, head in (("HVN_DURATIONS", "Named periods (`HVN_DURATIONS`):"),
                               ("HVN_LIMITS", "Limits (`HVN_LIMITS`):")):
            with self.subTest(variable):
                section = text[text.index(head):].split("\n\n", 1)[0]
                items = ["%s=%s" % m for m in re.findall(r"`(\w+)`\s+(\d+)", section)]
                self.assertGreater(len(items), 8, section)
                root = make_root({"MAIN": 3})
                self.addCleanup(shutil.rmtree, root, True)
                rc, lines = run_in(root, [], env={variable: ",".join(items + ["zz_unknown=1"])})
                self.assertEqual(rc, 1, "\n".join(lines[-20:]))
                self.assertTrue(any("bad setting %s: unknown item 'zz_unknown=1'" % variable in l
                                    for l in lines), "\n".join(lines))

    def test_pp_credential_is_named_never_shown_and_a_good_one_starts(self):
        root = make_root({"MAIN": 3})
        self.addCleanup(shutil.rmtree, root, True)
        rc, lines = run_in(root, [], env={"HVN_PP_DEFAULT_CREDENTIAL": "7q7q7q"})
        self.assertEqual(rc, 1, "\n".join(lines[-20:]))
        self.assertTrue(any("HVN_PP_DEFAULT_CREDENTIAL" in l for l in lines), "\n".join(lines))
        self.assertFalse([l for l in lines if "7q7q" in l])
        h = Hvn(env={"HVN_PP_DEFAULT_CREDENTIAL": "4711"}, levels={"MAIN": 2})
        self.addCleanup(shutil.rmtree, h.root, True)
        self.addCleanup(h.kill)
        h.wait_started()
        h.send("hvn stop")
        self.assertEqual(h.wait_exit(), 0)

    def test_second_instance_exits_naming_the_first(self):
        first = Hvn(levels={"MAIN": 2})
        self.addCleanup(shutil.rmtree, first.root, True)
        self.addCleanup(first.kill)
        first.wait_started()
        rc, lines = run_in(first.root, [])
        self.assertEqual(rc, 1, "\n".join(lines))
        self.assertIn("hvn: another HVN (pid %d) runs on this installation (lock %s)"
                      % (first.proc.pid, os.path.join(first.root, "var/run/hvn/hvn.pid")),
                      lines)
        # The first one runs on undisturbed and stops normally.
        mark = len(first.lines)
        first.send("hvn status")
        first.wait_for(r"Task status: STARTED", start=mark)
        first.send("hvn stop")
        self.assertEqual(first.wait_exit(), 0)


class DamagedFiles(unittest.TestCase):
    def test_both_files_damaged_are_kept_aside_and_logged(self):
        root = make_root({"MAIN": 2})
        self.addCleanup(shutil.rmtree, root, True)
        damaged = GOOD[:-10] + b"0123456789"  # a wrong digest line
        with open(os.path.join(root, CONF), "wb") as f:
            f.write(damaged)
        with open(os.path.join(root, CONF + ".backup"), "wb") as f:
            f.write(b"")
        h = Hvn(root=root)
        self.addCleanup(h.kill)
        h.wait_started()
        mark = len(h.lines)
        h.send("spy -b")
        end = h.wait_for(r"Event log: \d+ entr", start=mark)
        kept = [l for l in h.lines[mark:end] if "damaged configuration" in l]
        self.assertEqual(len(kept), 2, "\n".join(h.lines[mark:end]))
        self.assertTrue(all(re.search(r"\] \S+ \S+ 5 QCNF ", l) for l in kept), kept)
        h.send("hvn stop")
        self.assertEqual(h.wait_exit(), 0)
        aside = sorted(glob.glob(os.path.join(root, "var/opt/hvn/*.damaged.*")))
        self.assertEqual(len(aside), 2, aside)
        contents = {os.path.basename(p).split(".damaged.")[0]: open(p, "rb").read()
                    for p in aside}
        self.assertEqual(contents, {"hvn_conf.txt": damaged, "hvn_conf.txt.backup": b""})
        # The built-in records were saved in their place.
        with open(os.path.join(root, CONF), "rb") as f:
            self.assertTrue(f.read().startswith(GOOD[:40]))


if __name__ == "__main__":
    unittest.main()
