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

    def run(self, task, computer, attempt, start, end=None, last=None, child=None, gone=None):
        """A worker's records: its start, a tick every TICK until its end (or
        LAST when it has none) and its end; CHILD (start, end, last) adds a
        child it forked, GONE the witness's line."""
        self.pid += 1
        worker = self.pid
        self.records(task, computer, worker, start, end, last)
        if child is not None:
            self.pid += 1
            self.records(task, computer, self.pid, *child, worker=worker)
        if gone is not None:
            with open(os.path.join(self.harness.runs_dir, computer), "a") as f:
                f.write(f"gone {task} {computer} {worker} {T0 + gone:.6f}\n")
        with open(self.harness.logfile(computer), "a") as f:
            f.write(f'{iso(start - 0.002)} I1 task {task} (0x{task:X}) "t {task}": started /w (attempt {attempt})\n')

    def records(self, task, computer, pid, start, end, last, worker=None):
        suffix = f" {worker}\n" if worker else "\n"
        lines = [("start", start)]
        until = end if end is not None else (last if last is not None else start)
        at = start + chaos.TICK
        while at < until:
            lines.append(("tick", at))
            at += chaos.TICK
        if end is not None:
            lines.append(("end", end))
        with open(os.path.join(self.harness.runs_dir, computer), "a") as f:
            for what, when in lines:
                f.write(f"{what} {task} {computer} {pid} {T0 + when:.6f}{suffix}")

    def outage(self, computer, begin, end):
        self.harness.outages.append((computer, T0 + begin, T0 + end))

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
        # after it; task 3 ran on a frozen client, stopped there before it
        # ran again elsewhere; task 4 failed with a reason, and its child 5
        # with it; task 6's worker forked a child that ended before it;
        # task 7's worker and child, on a client cut off, were stopped before
        # it ran again elsewhere; task 8, stopped when its client lost its run
        # lease, ran again there at once: the tick after its last line would
        # come later, but the witness saw it gone before.
        h.run(1, "client-1", 1, 0.0, last=0.4)
        h.outage("client-1", 0.5, 2.5)
        h.run(1, "client-2", 2, 3.0, 4.0)
        h.finished(1, "client-2", 2, 4.01)
        h.run(2, "client-3", 1, 4.1, 5.0)
        h.finished(2, "client-3", 1, 5.01)
        h.run(3, "client-4", 1, 0.0, last=3.2)
        h.outage("client-4", 1.0, 4.0)
        h.run(3, "client-1", 2, 3.5, 4.5)
        h.finished(3, "client-1", 2, 4.51)
        h.failed(4, "computer lost: client-1 stopped answering (posted with no retry)")
        h.failed(5, "dependency 4 failed")
        h.run(6, "client-2", 1, 5.0, 7.0, child=(5.01, 6.99, None))
        h.finished(6, "client-2", 1, 7.01)
        h.run(7, "client-3", 1, 0.0, last=2.0, child=(0.01, None, 2.4))
        h.outage("client-3", 1.0, 5.0)
        h.run(7, "client-4", 2, 3.0, 4.0)
        h.finished(7, "client-4", 2, 4.01)
        h.run(8, "client-2", 1, 0.0, last=2.0, gone=2.02)
        h.outage(None, 1.0, 2.0)
        h.run(8, "client-2", 1, 2.04, 3.0)
        h.finished(8, "client-2", 1, 3.01)
        self.assertEqual(h.check({1: [], 2: [1], 3: [], 4: [], 5: [4], 6: [], 7: [], 8: []}), [])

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

        def overlapping_on_a_frozen_computer(h):
            h.run(1, "client-4", 1, 0.0, 6.0)
            h.outage("client-4", 1.0, 4.0)
            h.run(1, "client-1", 2, 3.5, 4.5)
            h.finished(1, "client-1", 2, 4.51)
            return {1: []}

        def killed_late_on_a_computer_cut_off(h):
            # No end, but it ticked after the next run had started.
            h.run(1, "client-1", 1, 0.0, last=3.6)
            h.outage("client-1", 1.0, 5.0)
            h.run(1, "client-2", 2, 3.5, 4.5)
            h.finished(1, "client-2", 2, 4.51)
            return {1: []}

        def child_outlived_its_worker(h):
            h.run(1, "client-1", 1, 0.0, last=2.0, child=(0.01, None, 3.8))
            h.outage("client-1", 1.0, 5.0)
            h.run(1, "client-2", 2, 3.5, 4.5)
            h.finished(1, "client-2", 2, 4.51)
            return {1: []}

        def run_without_end(h):
            h.run(1, "client-1", 1, 0.0)
            h.run(1, "client-2", 2, 3.0, 4.0)
            h.finished(1, "client-2", 2, 4.01)
            return {1: []}

        def child_without_end(h):
            h.run(1, "client-1", 1, 0.0, 2.0, child=(0.01, None, 1.0))
            h.finished(1, "client-1", 1, 2.01)
            return {1: []}

        def killed_run_accepted(h):
            h.run(1, "client-1", 1, 0.0)
            h.outage("client-1", 0.5, 2.5)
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
            (overlapping_on_a_frozen_computer, "task 1: runs on client-4 (PID 101) and client-1 (PID 102) overlapped"),
            (killed_late_on_a_computer_cut_off, "task 1: runs on client-1 (PID 101) and client-2"),
            (child_outlived_its_worker, "overlapped: PID 102, a child of 101, was alive up to 0.3"),
            (run_without_end, "has no end"),
            (child_without_end, "(PID 102, a child of 101) has no end"),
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
