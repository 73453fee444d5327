"""As root with real-time scheduling allowed, tasks run SCHED_FIFO at their priorities."""
import os
import unittest

from hvnproc import Hvn

EXPECTED = {"D-T": 70, "con": 50, "NH": 30, "QCNF": 50, "QCM": 30, "QAXI": 55, "RH": 50,
            "DS": 30, "QC": 30, "CRON": 30}


def fifo_allowed():
    if os.geteuid() != 0:
        return False
    try:
        pid = os.fork()
        if pid == 0:
            try:
                os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(1))
                os._exit(0)
            except OSError:
                os._exit(1)
        return os.waitpid(pid, 0)[1] == 0
    except OSError:
        return False


@unittest.skipUnless(fifo_allowed(), "needs root and permission for SCHED_FIFO")
class RealTime(unittest.TestCase):
    def test_tasks_run_fifo_at_their_priorities(self):
        env = dict(os.environ)
        env.pop("HVN_RT", None)
        h = Hvn(env={"HVN_RT": "1"})
        self.addCleanup(h.kill)
        h.wait_started()
        seen = {}
        for tid in os.listdir("/proc/%d/task" % h.proc.pid):
            with open("/proc/%d/task/%s/comm" % (h.proc.pid, tid)) as f:
                name = f.read().strip()
            seen[name] = (os.sched_getscheduler(int(tid)),
                          os.sched_getparam(int(tid)).sched_priority)
        for name, prio in EXPECTED.items():
            with self.subTest(task=name):
                self.assertEqual(seen[name], (os.SCHED_FIFO, prio))
        # MAIN runs at the highest FIFO priority once the modules have started.
        self.assertEqual(os.sched_getscheduler(h.proc.pid), os.SCHED_FIFO)
        self.assertEqual(os.sched_getparam(h.proc.pid).sched_priority,
                         os.sched_get_priority_max(os.SCHED_FIFO))
        # "tasks" shows the priority MAIN really runs at, requested and current.
        h.send("tasks")
        h.wait_for(r"KXPT:\s+MAIN\s+\|.*\|\s*%d/%d\s*\|"
                   % ((os.sched_get_priority_max(os.SCHED_FIFO),) * 2))
        h.send("hvn stop")
        self.assertEqual(h.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main()
