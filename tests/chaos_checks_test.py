#!/usr/bin/env python3
"""The checks of scripts/chaos on small made-up histories: a history that
holds passes, and each kind of fault is reported."""
import importlib.machinery
import importlib.util
import os
import shutil
import sys
import unittest
from datetime import datetime, timezone

SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "scripts", "chaos")
loader = importlib.machinery.SourceFileLoader("chaos", SCRIPT)
chaos = importlib.util.module_from_spec(importlib.util.spec_from_loader("chaos", loader))
loader.exec_module(chaos)

T0 = 1700000000.0


def iso(seconds):
    return datetime.fromtimestamp(T0 + seconds, timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"


class History:
    """Worker records, client logs and store rows, in seconds after T0."""

    def __init__(self):
        self.harness = chaos.Chaos(1, 1)
        os.mkdir(self.harness.runs_dir)
        for name in chaos.CLIENTS:
            open(self.harness.logfile(name), "w").close()
        self.rows = {}
        self.pid = 100

    def run(self, task, computer, attempt, start, end=None):
        self.pid += 1
        with open(os.path.join(self.harness.runs_dir, computer), "a") as f:
            f.write(f"start {task} {computer} {self.pid} {T0 + start}\n")
            if end is not None:
                f.write(f"end {task} {computer} {self.pid} {T0 + end}\n")
        with open(self.harness.logfile(computer), "a") as f:
            f.write(f'{iso(start - 0.002)} I1 task {task} (0x{task:X}) "t {task}": started /w (attempt {attempt})\n')

    def finished(self, task, computer, attempt, end):
        self.rows[task] = dict(state="finished", computer=computer, attempt=attempt, ended_at=iso(end))

    def failed(self, task, reason):
        self.rows[task] = dict(state="failed", computer=None, attempt=3, ended_at=iso(0), reason=reason)

    def check(self, tasks):
        return self.harness.check(tasks, self.rows)

    def close(self):
        shutil.rmtree(self.harness.work)


class ChaosChecksTest(unittest.TestCase):
    def setUp(self):
        self.history = History()
        self.addCleanup(self.history.close)

    def test_a_history_that_holds_passes(self):
        h = self.history
        # Task 1 lost with a killed client, ordered again elsewhere; task 2
        # after it; task 3 ran on a frozen client and again elsewhere, the
        # runs overlapping meanwhile; task 4 failed with a reason, and its
        # child 5 with it.
        h.run(1, "client-1", 1, 0.0)
        h.harness.kills.append(("client-1", T0 + 0.5))
        h.run(1, "client-2", 2, 3.0, 4.0)
        h.finished(1, "client-2", 2, 4.01)
        h.run(2, "client-3", 1, 4.1, 5.0)
        h.finished(2, "client-3", 1, 5.01)
        h.run(3, "client-4", 1, 0.0, 6.0)
        h.harness.freezes.append(("client-4", T0 + 1.0, T0 + 4.0))
        h.run(3, "client-1", 2, 3.5, 4.5)
        h.finished(3, "client-1", 2, 4.51)
        h.failed(4, "computer lost: client-1 stopped answering (posted with no retry)")
        h.failed(5, "dependency 4 failed")
        self.assertEqual(h.check({1: [], 2: [1], 3: [], 4: [], 5: [4]}), [])

    def test_each_fault_is_reported(self):
        def lost(h):
            return {1: []}

        def not_ended(h):
            h.rows[1] = dict(state="running", computer="client-1", attempt=1, ended_at=None)
            return {1: []}

        def failed_without_reason(h):
            h.failed(1, "")
            return {1: []}

        def overlapping(h):
            h.run(1, "client-1", 1, 0.0, 2.0)
            h.run(1, "client-2", 2, 1.0, 3.0)
            h.finished(1, "client-2", 2, 3.01)
            return {1: []}

        def run_without_end(h):
            h.run(1, "client-1", 1, 0.0)
            h.run(1, "client-2", 2, 3.0, 4.0)
            h.finished(1, "client-2", 2, 4.01)
            return {1: []}

        def killed_run_accepted(h):
            h.run(1, "client-1", 1, 0.0)
            h.harness.kills.append(("client-1", T0 + 0.5))
            h.run(1, "client-2", 2, 3.0, 4.0)
            h.finished(1, "client-1", 1, 4.01)
            return {1: []}

        def late_run_accepted(h):
            # The row ended before the run it names had ended.
            h.run(1, "client-1", 1, 0.0, 2.0)
            h.finished(1, "client-1", 1, 1.0)
            return {1: []}

        def child_before_parent(h):
            h.run(1, "client-1", 1, 0.0, 2.0)
            h.finished(1, "client-1", 1, 2.01)
            h.run(2, "client-2", 1, 1.5, 3.0)
            h.finished(2, "client-2", 1, 3.01)
            return {1: [], 2: [1]}

        def child_of_failed_ran(h):
            h.failed(1, "computer lost")
            h.run(2, "client-2", 1, 1.5, 3.0)
            h.failed(2, "dependency 1 failed")
            return {1: [], 2: [1]}

        cases = [
            (lost, "task 1 is lost: not in the store"),
            (not_ended, "task 1 is lost: still running"),
            (failed_without_reason, "task 1 failed without a reason"),
            (overlapping, "task 1: runs on client-1"),
            (run_without_end, "has no end"),
            (killed_run_accepted, "a fenced report was accepted"),
            (late_run_accepted, "a fenced report was accepted"),
            (child_before_parent, "task 2 started on client-2 before its dependency 1 had ended"),
            (child_of_failed_ran, "task 2 ran although its dependency 1 failed"),
        ]
        for make, expected in cases:
            with self.subTest(make.__name__):
                history = History()
                try:
                    problems = history.check(make(history))
                finally:
                    history.close()
                self.assertTrue(any(expected in p for p in problems), problems)


if __name__ == "__main__":
    sys.exit(unittest.main())
