"""Under a service manager the supervisor's own end status tells how a
client that ended by itself went (the manager learns it no other way);
stopped or restarted, it ends with 0, and without a manager it always
has."""
import os
import socket

import pytest

from harness.process import kill_all, wait_until

NAME = "dmntest-svcexit"


@pytest.fixture
def manager_env(tmp_path):
    path = tmp_path / "notify"
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as sock:
        sock.bind(str(path))
        yield dict(os.environ, NOTIFY_SOCKET=str(path))


@pytest.mark.parametrize("client, under_manager, status", [
    ("exit 0", True, 0),
    ("exit 3", True, 3),
    ("kill -KILL $$", True, 128 + 9),
    # No manager: the client's end is reported, never the supervisor's status.
    ("exit 3", False, 0),
    ("kill -KILL $$", False, 0),
])
def test_the_end_status_of_a_client_that_ended_by_itself(daemon, tmp_path, manager_env,
                                                         client, under_manager, status):
    args = ["-n", NAME, f"--pidfiles={tmp_path}"]
    if not under_manager:
        args.append("--foreground")
    r = daemon([*args, "--", "sh", "-c", client],
               env=manager_env if under_manager else None)
    assert r.returncode == status, r.stderr


@pytest.mark.parametrize("command", ["--stop", "--restart"])
def test_stopped_or_restarted_under_a_manager_it_ends_with_0(syslog, tmp_path, manager_env,
                                                              command):
    args = ["-n", NAME, f"--pidfiles={tmp_path}"]
    p = syslog.popen([*args, "--", "sleep", "60"], env=manager_env)
    clientpid = tmp_path / f"{NAME}.clientpid"
    client = None
    try:
        assert wait_until(lambda: clientpid.exists() and clientpid.read_text().strip())
        client = int(clientpid.read_text())
        assert syslog.run([*args, command]).returncode == 0
        # The client was killed by SIGTERM; no respawn follows.
        assert p.wait(timeout=20) == 0
    finally:
        p.kill()
        p.wait()
        kill_all([client] if client else [])
