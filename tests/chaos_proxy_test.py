#!/usr/bin/env python3
"""The TCP proxy through which scripts/chaos cuts a daemon off from
PostgreSQL: it forwards, a cut holds everything back without closing
anything, and a heal delivers what was held."""
import importlib.machinery
import importlib.util
import os
import socket
import sys
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "scripts", "chaos")
loader = importlib.machinery.SourceFileLoader("chaos", SCRIPT)
chaos = importlib.util.module_from_spec(importlib.util.spec_from_loader("chaos", loader))
loader.exec_module(chaos)

# How long "nothing arrives" is watched for.
QUIET = 0.05


class ChaosProxyTest(unittest.TestCase):
    def setUp(self):
        self.upstream = socket.create_server(("127.0.0.1", 0))
        self.upstream.settimeout(5)
        self.addCleanup(self.upstream.close)
        self.proxy = chaos.Proxy(self.upstream.getsockname()[1])
        self.addCleanup(self.proxy.close)

    def connect(self):
        """A connection through the proxy and its far end upstream."""
        near = socket.create_connection(("127.0.0.1", self.proxy.port), timeout=5)
        self.addCleanup(near.close)
        far, _ = self.upstream.accept()
        far.settimeout(5)
        self.addCleanup(far.close)
        return near, far

    def receive(self, connection, size):
        data = b""
        while len(data) < size:
            chunk = connection.recv(size - len(data))
            if not chunk:
                break
            data += chunk
        return data

    def assertQuiet(self, connection):
        """Nothing arrives, and the connection is not closed either."""
        connection.settimeout(QUIET)
        with self.assertRaises(socket.timeout):
            connection.recv(1)
        connection.settimeout(5)

    def test_forwards_both_ways_and_passes_on_an_end(self):
        near, far = self.connect()
        near.sendall(b"query")
        self.assertEqual(self.receive(far, 5), b"query")
        far.sendall(b"answer")
        self.assertEqual(self.receive(near, 6), b"answer")
        near.shutdown(socket.SHUT_WR)
        self.assertEqual(far.recv(1), b"")
        far.sendall(b"last")  # the other way stays open
        self.assertEqual(self.receive(near, 4), b"last")

    def test_a_cut_holds_everything_back_and_the_heal_delivers_it(self):
        near, far = self.connect()
        self.proxy.cut_off()
        near.sendall(b"held ")
        far.sendall(b"held back")
        self.assertQuiet(far)
        self.assertQuiet(near)
        # A new connection is accepted but goes nowhere.
        late = socket.create_connection(("127.0.0.1", self.proxy.port), timeout=5)
        self.addCleanup(late.close)
        late.sendall(b"hello")
        self.upstream.settimeout(QUIET)
        with self.assertRaises(socket.timeout):
            self.upstream.accept()
        self.upstream.settimeout(5)
        near.sendall(b"in order")

        self.proxy.heal()
        self.assertEqual(self.receive(far, 13), b"held in order")
        self.assertEqual(self.receive(near, 9), b"held back")
        late_far, _ = self.upstream.accept()
        self.addCleanup(late_far.close)
        late_far.settimeout(5)
        self.assertEqual(self.receive(late_far, 5), b"hello")

    def test_a_reset_or_a_refusal_upstream_resets_the_daemon_side(self):
        near, far = self.connect()
        chaos.Proxy.reset(far)
        with self.assertRaises(ConnectionResetError):
            near.recv(1)
        self.upstream.close()  # nothing listens: refused
        with self.assertRaises(ConnectionResetError):  # the reset may come before connect returns
            refused = socket.create_connection(("127.0.0.1", self.proxy.port), timeout=5)
            self.addCleanup(refused.close)
            refused.recv(1)


if __name__ == "__main__":
    sys.exit(unittest.main())
