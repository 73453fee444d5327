"""The command line: refused options end the process with status 1, the level-4 text and
the usage; accepted forms start HVN with the values as given."""
import unittest

from hvnproc import Hvn, run_to_exit

USAGE_FIRST = r"^usage: .*hvn \[options\]$"
LONG_PATH = "cfg/" + "c" * 100 + "/" + "c" * 150
assert len(LONG_PATH) == 255
USAGE_LAST = "-raw                       : use unencrypted (raw) sockets between HVN and CVN"


class RefusedOptions(unittest.TestCase):
    CASES = [
        (["-x"], r"\*\*\*\*  MAIN: unknown option -x$"),
        (["word"], r"\*\*\*\*  MAIN: unknown option word$"),
        (["-http", "65536"], r"MAIN: http port number error: 65536$"),
        (["-h", "70000"], r"MAIN: http port number error: 70000$"),
        (["-https", "65536"], r"MAIN: https port number error: 65536$"),
        (["-qaxi", "99999"], r"MAIN: qaxi port number error: 99999$"),
        (["-qaxis", "65536"], r"MAIN: qaxis port number error: 65536$"),
        (["-file", "f" * 256], r"MAIN: config file name too long!$"),
        (["-file"], r"MAIN: no config file name given!$"),
        (["-http"], r"MAIN: no http port given!$"),
        (["-https"], r"MAIN: no https port given!$"),
        (["-qaxi"], r"MAIN: no qaxi port given!$"),
        (["-qaxis"], r"MAIN: no qaxis port given!$"),
        (["-raw", "-ssl", "--raw"], r"MAIN: unknown option --raw$"),
        # A port is digits only, 1 to 65535.
        (["-http", "-5"], r"MAIN: http port number error: -5$"),
        (["-h", "abc"], r"MAIN: http port number error: abc$"),
        (["-https", "+443"], r"MAIN: https port number error: \+443$"),
        (["-qaxi", "0"], r"MAIN: qaxi port number error: 0$"),
        (["-qs", "65536x"], r"MAIN: qaxis port number error: 65536x$"),
    ]

    def test_refused(self):
        import re
        for args, message in self.CASES:
            with self.subTest(args=args[:2]):
                rc, lines = run_to_exit(args, timeout=30.0)
                self.assertEqual(rc, 1, "\n".join(lines))
                self.assertTrue(any(re.search(message, l) for l in lines), "\n".join(lines))
                self.assertTrue(any(re.search(USAGE_FIRST, l) for l in lines))
                self.assertTrue(any(l.strip() == USAGE_LAST.strip() for l in lines))
                # Refused before any module ran.
                self.assertFalse(any("sending HVN_INIT" in l for l in lines))


class AcceptedOptions(unittest.TestCase):
    CASES = [
        ([], "-file: -http:0 -https:0 -qaxi:12623 -qaxis:12624"),
        (["-http", "65535", "-https", "8443"], "-http:65535 -https:8443"),
        (["-q", "2000", "-qs", "2001", "-raw", "-ssl"], "-qaxi:2000 -qaxis:2001"),
        # 255 characters; in folders, since the backup's name beside it must fit as well.
        (["-file", LONG_PATH], "-file:" + LONG_PATH + " -http:0"),
        (["-f", "x.txt", "-hs", "1"], "-file:x.txt -http:0 -https:1"),
    ]

    def test_accepted(self):
        for args, shown in self.CASES:
            with self.subTest(args=args[:2]):
                h = Hvn(args, own_qaxi_port=False)  # the options exactly as given
                try:
                    i = h.wait_for(r"       MAIN: .*hvn -file:")
                    self.assertIn(shown, h.lines[i])
                    h.wait_started()
                    h.send("hvn stop")
                    self.assertEqual(h.wait_exit(), 0)
                finally:
                    h.kill()


if __name__ == "__main__":
    unittest.main()
