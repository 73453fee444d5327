"""The supervisor brings the 14 module tasks up one after another and down in reverse
order, answers "hvn status", and stops on SIGTERM, SIGINT and "hvn stop"."""
import os
import re
import signal
import subprocess
import time
import unittest

from hvnproc import Hvn

ORDER = ["NH", "QCNF", "STAT", "QCM", "QACL", "VCM", "ESM", "APPWEB", "QAXI", "ADC", "MSGH",
         "RH", "DS", "QC"]
SEND = re.compile(r"sending (HVN_INIT|HVN_TERM) signal to (\w+) \(for the (\d+) time\)")
RECV = re.compile(r"received (HVN_INIT_ACK|HVN_TERM_ACK) signal from (\w+) - ")


def handshake(lines, send_name, ack_name):
    """The sequence of ('send'|'ack', task) events for one direction."""
    events = []
    for l in lines:
        m = SEND.search(l)
        if m and m.group(1) == send_name:
            events.append(("send", m.group(2)))
        m = RECV.search(l)
        if m and m.group(1) == ack_name:
            events.append(("ack", m.group(2)))
    return events


def stamp(line):
    """The seconds of a log line's time stamp ("[0129] 2026/12/16 19:04:54.810 ...")."""
    m = re.search(r"\] \d{4}/\d\d/\d\d (\d\d):(\d\d):(\d\d\.\d{3}) ", line)
    return int(m.group(1)) * 3600 + int(m.group(2)) * 60 + float(m.group(3))


def strictly_alternating(order):
    out = []
    for t in order:
        out += [("send", t), ("ack", t)]
    return out


class StartAndStop(unittest.TestCase):
    def start(self, **kw):
        h = Hvn(**kw)
        self.addCleanup(h.kill)
        h.wait_started()
        return h

    def check_stopped(self, h):
        self.assertEqual(h.wait_exit(), 0)
        self.assertEqual(handshake(h.lines, "HVN_TERM", "HVN_TERM_ACK"),
                         strictly_alternating(reversed(ORDER)))
        # Every task was joined before the process ended.
        last = h.matching(r"hvn stopped, \d+ task thread\(s\) left, status 0")
        self.assertEqual(len(last), 1, "\n".join(h.lines[-20:]))
        self.assertIn("hvn stopped, 0 task thread(s) left", last[0])

    def test_start_order_and_status(self):
        h = self.start()
        self.assertEqual(handshake(h.lines, "HVN_INIT", "HVN_INIT_ACK"),
                         strictly_alternating(ORDER))
        mark = len(h.lines)
        h.send("hvn status")
        end = h.wait_for(r"HVN Status End", start=mark)
        block = h.lines[mark:end]
        self.assertTrue(any("Task status: STARTED. No of additional tasks: 14" in l
                            for l in block), "\n".join(block))
        rows = [re.search(r"\[\s*(\d+)\] (\S+)\s+(\S+)\s+start_count: (\d+) stop_count: (\d+)",
                          l) for l in block]
        rows = [r.groups() for r in rows if r]
        self.assertEqual([r[1] for r in rows], ORDER)
        self.assertEqual([int(r[0]) for r in rows], list(range(1, 15)))
        self.assertTrue(all(r[2] == "STARTED" and r[3] == "0" for r in rows), rows)
        h.send("hvn stop")
        self.check_stopped(h)

    def test_stop_by_signals(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig.name):
                h = self.start()
                h.signal(sig)
                self.check_stopped(h)

    def test_start_while_started_changes_nothing(self):
        h = self.start()
        mark = len(h.lines)
        h.send("hvn start")
        h.wait_for(r"received HVN_START_CMD signal - HVN status is STARTED", start=mark)
        h.send("hvn stop")
        self.check_stopped(h)
        self.assertEqual(len(h.matching(r"sending HVN_INIT signal to NH")), 1)

    def test_hvn_command_usage(self):
        h = self.start()
        mark = len(h.lines)
        h.send("hvn status now")
        at = h.wait_for(r"^usage: hvn \[cmd\]$", start=mark)
        # The usage ends with an empty line (a log line of another task may come between).
        last = h.wait_for(r"^  hvn status ", start=at)
        h.wait_for(r"^$", start=last + 1)
        usage = [l for l in h.lines[at:] if not re.match(r"\[\d{4}\] ", l)][:7]
        self.assertEqual(usage, [
            "usage: hvn [cmd]",
            "",
            "HVN-cmd Version 1.0 (21. 11. 11) usage:",
            "  hvn start           start HVN: send HVN_INIT to all tasks.",
            "  hvn stop            stop  HVN: send HVN_TERM to all tasks.",
            "  hvn status          print all HVN's tasks' statuses.",
            "",
        ])
        h.send("HVN STOP")  # sub-commands ignore case
        self.check_stopped(h)


class SlowTasks(unittest.TestCase):
    def test_late_ack_logs_waiting_once_per_period_without_resend(self):
        h = Hvn(env={"HVN_STUB_ACK": "VCM=late:1100", "HVN_DURATIONS": "hvn_ack_wait=300"})
        self.addCleanup(h.kill)
        h.wait_for(r"Still waiting for task VCM to acknowledge the HVN_INIT signal! $")
        mark = len(h.lines)
        h.send("hvn status")
        end = h.wait_for(r"HVN Status End", start=mark)
        late = [l for l in h.lines[mark:end] if re.search(r"\]\s+VCM\s", l)]
        self.assertEqual(len(late), 1)
        self.assertRegex(late[0], r"VCM\s+STARTING\s+start_count: [2-9] ")
        h.wait_started()
        waits = h.matching(r"Still waiting for task VCM to acknowledge the HVN_INIT signal")
        # One line per 300 ms period of the wait, however long the loaded machine made it
        # (1100 ms and more): never one per look at the queue.
        sent = stamp(h.matching(r"sending HVN_INIT signal to VCM")[0])
        acked = stamp(h.matching(r"received HVN_INIT_ACK signal from VCM")[0])
        if acked < sent:  # the wait crossed midnight
            acked += 86400
        self.assertGreaterEqual(acked - sent, 1.1)
        self.assertGreaterEqual(len(waits), 1)
        self.assertLessEqual(len(waits), int((acked - sent) / 0.3) + 1)
        # Nobody is asked twice: a late task (VCM, or any on a loaded machine) is waited for.
        for task in ORDER:
            self.assertEqual(len(h.matching(r"sending HVN_INIT signal to %s " % task)), 1, task)
        h.send("hvn stop")
        self.assertEqual(h.wait_exit(), 0)

    def test_never_acknowledged_start_still_stops(self):
        h = Hvn(env={"HVN_STUB_ACK": "VCM=never", "HVN_DURATIONS": "hvn_ack_wait=200"})
        self.addCleanup(h.kill)
        h.wait_for(r"Still waiting for task VCM to acknowledge the HVN_INIT signal")
        self.assertEqual(h.matching(r"sending HVN_INIT signal to ESM"), [])
        h.send("hvn stop")
        self.assertEqual(h.wait_exit(), 0)
        # VCM (its acknowledgement held back) was STARTING: it gets HVN_TERM first, then the
        # earlier tasks in reverse.
        self.assertEqual(handshake(h.lines, "HVN_TERM", "HVN_TERM_ACK"),
                         strictly_alternating(reversed(ORDER[:6])))

    def test_double_ack_is_harmless(self):
        h = Hvn(env={"HVN_STUB_ACK": "VCM=twice"})
        self.addCleanup(h.kill)
        h.wait_started()
        h.send("hvn stop")
        self.assertEqual(h.wait_exit(), 0)
        self.assertEqual(len(h.matching(r"HVN's status STARTING => STARTED")), 1)


class ConsoleDuringStartUp(unittest.TestCase):
    def test_status_asked_before_the_modules_registered_does_not_block_them(self):
        # The command is waiting on standard input before the modules register their
        # console commands; the console must not hold them up while it waits for MAIN.
        h = Hvn(env={"HVN_DURATIONS": "console_status_wait=60000"})
        self.addCleanup(h.kill)
        h.send("hvn status")
        h.wait_for(r"HVN Status End", timeout=15)
        h.wait_started()
        self.assertEqual(h.matching(r"did not answer"), [])
        h.send("hvn stop")
        self.assertEqual(h.wait_exit(), 0)


class IdleConsole(unittest.TestCase):
    def test_stdin_at_end_uses_no_cpu(self):
        h = Hvn(stdin=subprocess.DEVNULL)
        self.addCleanup(h.kill)
        h.wait_started()
        time.sleep(0.5)

        def cpu_ticks():
            with open("/proc/%d/stat" % h.proc.pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return int(fields[11]) + int(fields[12])  # utime + stime

        before = cpu_ticks()
        time.sleep(2.0)
        used = cpu_ticks() - before
        hz = os.sysconf("SC_CLK_TCK")
        # A console spinning on end of input would burn ~2 s of CPU here.
        self.assertLess(used, hz // 10, "hvn used %d ticks while idle" % used)
        h.signal(signal.SIGTERM)
        self.assertEqual(h.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main()
