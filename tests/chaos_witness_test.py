#!/usr/bin/env python3
"""The witness of scripts/chaos: it notes a run gone once the last holder of
the worker's connection has closed it, and not before."""
import importlib.machinery
import importlib.util
import os
import shutil
import socket
import sys
import tempfile
import time
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "scripts", "chaos")
loader = importlib.machinery.SourceFileLoader("chaos", SCRIPT)
chaos = importlib.util.module_from_spec(importlib.util.spec_from_loader("chaos", loader))
loader.exec_module(chaos)


class ChaosWitnessTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zr-witness-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.socket_path = os.path.join(self.dir, "witness")
        self.witness = chaos.Witness(self.socket_path, self.dir)
        self.addCleanup(self.witness.close)
        self.records = os.path.join(self.dir, "client-1")

    def worker(self, hello):
        connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        connection.connect(self.socket_path)
        connection.sendall(hello)
        return connection

    def lines(self):
        if not os.path.exists(self.records):
            return []
        with open(self.records) as f:
            return f.read().splitlines()

    def wait_for_lines(self, count):
        for _ in range(500):  # until the witness's thread has written them
            if len(self.lines()) >= count:
                return self.lines()
            time.sleep(0.01)
        self.fail(f"the witness wrote {self.lines()}")

    def test_a_run_is_gone_when_its_last_process_is(self):
        worker = self.worker(b"7 client-1 ")  # what it says may come in pieces
        worker.sendall(b"4242\n")
        child = worker.dup()  # a forked child holds the same connection
        worker.close()
        other = self.worker(b"8 client-1 4243\n")
        other.close()
        self.assertEqual([line.split()[:4] for line in self.wait_for_lines(1)], [["gone", "8", "client-1", "4243"]])

        before = time.time()
        child.close()
        what, task, computer, pid, stamp = self.wait_for_lines(2)[1].split()
        self.assertEqual((what, task, computer, pid), ("gone", "7", "client-1", "4242"))
        self.assertGreaterEqual(float(stamp), before)

    def test_a_connection_that_names_no_run_leaves_no_line(self):
        for hello in (b"", b"7 client-1\n", b"7 ../client-1 4242\n", b"7 .. 4242\n"):
            self.worker(hello).close()
        self.worker(b"9 client-1 1\n").close()  # a mark that the others were handled
        self.assertEqual([line.split()[1] for line in self.wait_for_lines(1)], ["9"])


if __name__ == "__main__":
    sys.exit(unittest.main())
