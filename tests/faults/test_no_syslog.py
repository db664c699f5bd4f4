"""Nobody listens on /dev/log: what goes to syslog is lost, everything else
works as ever, and nothing waits for a listener."""
import os
import socket
import subprocess

import pytest

from harness import devlog
from harness.process import wait_until
from harness.programs import DAEMON


@pytest.fixture
def deaf(tmp_path):
    """A command prefix that runs its command with a /dev/log that nobody
    listens on: a socket file whose socket is closed."""
    path = tmp_path / "log"
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind(str(path))
    s.close()
    return devlog.command(path, [])


def test_foreground_without_syslog(deaf, tmp_path):
    client = "echo out; echo err >&2; exit 3"  # the exit report goes to syslog
    r = subprocess.run([*deaf, DAEMON, "-f", f"--stdout={tmp_path}/out",
                        "--stderr=local0.info", "--", "sh", "-c", client],
                       capture_output=True, text=True, timeout=20)
    # The terminal copies are all there; syslog got nothing, said nothing.
    assert (r.returncode, r.stdout, r.stderr) == (0, "out\n", "err\n")
    assert (tmp_path / "out").read_text() == "out\n"


def test_detached_without_syslog(deaf, tmp_path):
    named = ["-n", "deaf", f"--pidfiles={tmp_path}"]
    out = tmp_path / "out"
    r = subprocess.run([*deaf, DAEMON, *named, "-d2", f"--stdout={out}", "--",
                        "sh", "-c", "echo started; exec sleep 600"],
                       capture_output=True, text=True, timeout=20)
    assert r.returncode == 0, r.stderr
    assert wait_until(lambda: out.exists() and out.read_text() == "started\n")
    pid = int((tmp_path / "deaf.pid").read_text())
    r = subprocess.run([DAEMON, *named, "--stop"], capture_output=True, text=True,
                       timeout=20)
    assert r.returncode == 0, r.stderr
    assert wait_until(lambda: not os.path.exists(f"/proc/{pid}"), timeout=10)
    assert not (tmp_path / "deaf.pid").exists()
