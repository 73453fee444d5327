"""The QACL task in the real process: "qacl status", "qacl stop" and "qacl start" on the
console, a process stop while QACL is already stopped, and the password attributes' key
read once from the installation (HVN_ATTR_KEY)."""
import os
import unittest

import testcerts
from hvnproc import Hvn

STATUS_START = "********************* QACL Status Start *********************"
STATUS_END = "********************* QACL Status End ***********************"
KEY_FAULT = r"QACL: attribute key .* not usable"


class QaclConsole(unittest.TestCase):
    def start(self, **kw):
        h = Hvn(levels={"MAIN": 0, "QACL": 2}, **kw)
        self.addCleanup(h.kill)
        h.wait_started()
        return h

    def status(self, h):
        """The lines of one "qacl status", from behind the key."""
        mark = len(h.lines)
        h.send("qacl status")
        end = h.wait_for(r"QACL Status End", start=mark)
        first = h.wait_for(r"QACL Status Start", start=mark)
        return [l.split("QACL: ", 1)[1] for l in h.lines[first:end + 1] if "QACL: " in l]

    def test_status_stop_and_start_on_the_console(self):
        h = self.start()
        self.assertEqual(self.status(h), [STATUS_START,
                                          "   Task status: STARTED. No of connections: 0",
                                          STATUS_END])
        mark = len(h.lines)
        h.send("qacl stop")
        h.wait_for(r"task status STOPPING => STOPPED", start=mark)
        self.assertEqual(self.status(h)[1], "   Task status: STOPPED. No of connections: 0")
        mark = len(h.lines)
        h.send("qacl start")
        h.wait_for(r"task status STARTING => STARTED", start=mark)
        h.wait_for(r"QACL:\s+sending HVN_INIT_ACK signal to MAIN", start=mark)
        self.assertEqual(self.status(h)[1], "   Task status: STARTED. No of connections: 0")
        mark = len(h.lines)
        h.send("qacl")
        h.wait_for(r"qacl status\s+status of connections", start=mark)
        h.send("hvn stop")
        self.assertEqual(h.wait_exit(), 0)

    def test_process_stops_while_qacl_is_stopped(self):
        h = self.start()
        mark = len(h.lines)
        h.send("qacl stop")
        h.wait_for(r"task status STOPPING => STOPPED", start=mark)
        # A console stop tells the supervisor nothing: its own stop still reaches QACL, which
        # acknowledges it then, and the process stops as always.
        self.assertEqual(h.matching(r"QACL:\s+sending HVN_TERM_ACK signal to MAIN"), [])
        h.send("hvn stop")
        self.assertEqual(h.wait_exit(), 0)
        self.assertEqual(len(h.matching(r"QACL:\s+sending HVN_TERM_ACK signal to MAIN")), 1)
        self.assertEqual(len(h.matching(r"hvn stopped, 0 task thread\(s\) left, status 0")), 1)

    def test_attribute_key_is_read_once_from_the_installation(self):
        h = self.start()
        faults = h.matching(KEY_FAULT)
        self.assertEqual(len(faults), 1, "\n".join(h.lines[-30:]))
        self.assertIn(os.path.join(h.root, "var/opt/hvn/attr_key.pem"), faults[0])
        self.assertIn("(No such file or directory)", faults[0])
        h.send("hvn stop")
        self.assertEqual(h.wait_exit(), 0)

        path = testcerts.attr_key(os.path.join(h.root, "attr.pem"))
        h = self.start(env={"HVN_ATTR_KEY": path})
        self.assertEqual(h.matching(KEY_FAULT), [])
        h.send("hvn stop")
        self.assertEqual(h.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main()
