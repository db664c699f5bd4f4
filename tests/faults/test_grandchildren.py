"""A client whose own children keep its output pipes open after it ended:
what they wrote is kept, and neither a stop nor a restart waits for them."""
import os
import re
import signal

import pytest

from harness.process import alive, kill_all, wait_until


class Held:
    """A named, detached daemon whose client leaves a grandchild holding its
    pipes for ever; everything is killed at the end."""

    def __init__(self, syslog, directory):
        self.syslog, self.dir = syslog, directory
        self.out = directory / "out"
        self.pidfile = directory / "held.pid"

    def run(self, *args):
        return self.syslog.run(["-n", "held", f"--pidfiles={self.dir}", *args])

    def start(self, *options):
        client = (f"(echo grandchild $(sh -c 'echo $PPID'); exec sleep 600) & "
                  f"echo client $$; exec sleep 600")
        r = self.run(f"--stdout={self.out}", *options, "--", "sh", "-c", client)
        assert r.returncode == 0, r.stderr
        assert wait_until(lambda: self.lines("grandchild") and self.lines("client"))

    def lines(self, kind):
        text = self.out.read_text() if self.out.exists() else ""
        return [int(n) for n in re.findall(rf"^{kind} (\d+)$", text, re.M)]

    def supervisor(self):
        return int(self.pidfile.read_text())

    def cleanup(self):
        kill_all(self.lines("grandchild") + self.lines("client"))



@pytest.fixture
def held(syslog, tmp_path):
    h = Held(syslog, tmp_path)
    yield h
    h.run("--stop")
    h.cleanup()


def test_stop_does_not_wait_for_the_grandchild(held, syslog):
    held.start()
    supervisor = held.supervisor()
    assert held.run("--stop").returncode == 0
    assert wait_until(lambda: not alive(supervisor), timeout=10), "supervisor hangs"
    assert not held.pidfile.exists()
    assert not (held.dir / "held.clientpid").exists()
    # What the grandchild wrote before is kept; it still runs.
    assert len(held.lines("grandchild")) == 1
    assert alive(held.lines("grandchild")[0])
    [error] = syslog.errors()
    assert re.fullmatch(r"held: client \(pid \d+\) killed by signal 15, stopping", error)


def test_restart_does_not_wait_for_the_grandchild(held):
    held.start("--respawn")
    supervisor = held.supervisor()
    assert held.run("--restart").returncode == 0
    assert wait_until(lambda: len(held.lines("client")) == 2, timeout=10), "no restart"
    assert held.supervisor() == supervisor and alive(supervisor)
    first, second = held.lines("client")
    assert not alive(first) and alive(second)


def test_without_a_request_the_relay_waits_for_the_grandchild(held, syslog):
    # The client's end alone: output still held open is waited for, and
    # relayed, as long as it comes.
    held.start()
    supervisor = held.supervisor()
    os.kill(held.lines("client")[0], signal.SIGKILL)
    assert not wait_until(lambda: not alive(supervisor), timeout=1)
    grandchild = held.lines("grandchild")[0]
    os.kill(grandchild, signal.SIGKILL)
    assert wait_until(lambda: not alive(supervisor), timeout=10)
    assert not held.pidfile.exists()
