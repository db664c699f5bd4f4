"""Readiness: a client that says when it can serve (a line on a descriptor,
or READY=1 on a socket), the starts and restarts that wait for it, and the
supervisor's own reports to a service manager that started it."""
import os
import socket
import subprocess
import time

import pytest

from harness.process import alive, kill_all, wait_until

# Reports ready on descriptor 5 after a second, then serves.
READY_AFTER_1S = "sleep 1; echo ok >&5; exec sleep 60"


class Named:
    """A named daemon in a pidfile directory of the test's own."""

    def __init__(self, syslog, directory, name="dmntest-ready"):
        self.syslog, self.dir, self.name = syslog, directory, name
        self.pidfile = directory / f"{name}.pid"
        self.clientpidfile = directory / f"{name}.clientpid"
        self.out = directory / "out"
        self.pids = set()

    def args(self, *args):
        return ["-n", self.name, f"--pidfiles={self.dir}", *map(str, args)]

    def run(self, *args, **kw):
        return self.syslog.run(self.args(*args), **kw)

    def start(self, client, *options, **kw):
        r = self.run(f"--stdout={self.out}", *options, "--", "sh", "-c", client, **kw)
        self.note()
        return r

    def note(self):
        for path in (self.pidfile, self.clientpidfile):
            try:
                self.pids.add(int(path.read_text()))
            except (FileNotFoundError, ValueError):
                pass

    def pid(self):
        return int(self.pidfile.read_text())

    def clientpid(self):
        return int(self.clientpidfile.read_text())

    def kill_all(self):
        self.note()
        kill_all(self.pids)


@pytest.fixture
def d(syslog, tmp_path):
    daemon = Named(syslog, tmp_path)
    yield daemon
    daemon.kill_all()


class Manager:
    """A service manager's notification socket of the test's own."""

    def __init__(self, directory):
        self.path = str(directory / "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.sock.settimeout(20)

    def next(self):
        return self.sock.recv(65536).decode().split("\n")

    def close(self):
        self.sock.close()


@pytest.fixture
def manager(tmp_path):
    m = Manager(tmp_path)
    yield m
    m.close()


def assignments(lines):
    return dict(line.split("=", 1) for line in lines)


@pytest.mark.parametrize("environment", [[], ["--inherit"]])
def test_under_a_service_manager_it_stays_its_child_and_reports(d, manager, environment):
    env = dict(os.environ, NOTIFY_SOCKET=manager.path)
    p = d.syslog.popen(d.args(*environment, "--respawn", f"--stdout={d.out}", "--",
                              "sh", "-c",
                              'echo "NOTIFY_SOCKET=${NOTIFY_SOCKET-unset}"; exec sleep 60'),
                       env=env)
    try:
        first = assignments(manager.next())
        assert first["READY"] == "1"
        # Not forked: the process the manager started is the supervisor.
        assert wait_until(lambda: d.pidfile.exists() and d.pid() == p.pid)
        client = d.clientpid()
        assert first["STATUS"] == f"client (pid {client}) running, 1 client started"

        before = time.monotonic_ns() // 1000
        assert d.run("--restart").returncode == 0
        reloading = manager.next()
        assert reloading[0] == "RELOADING=1"
        usec = int(assignments(reloading)["MONOTONIC_USEC"])
        assert before <= usec <= time.monotonic_ns() // 1000
        again = assignments(manager.next())
        assert again["READY"] == "1"
        assert wait_until(lambda: d.clientpid() != client)
        assert again["STATUS"] == f"client (pid {d.clientpid()}) running, 2 clients started"

        assert d.run("--stop").returncode == 0
        assert manager.next() == ["STOPPING=1", "STATUS=stopping"]
        assert p.wait(timeout=20) == 0
        # The manager's socket is the supervisor's business alone.
        assert d.out.read_text() == "NOTIFY_SOCKET=unset\n" * 2
    finally:
        p.kill()
        p.wait()
