"""Starts and stops that tell the truth: a detached start ends only once its
client runs (or with the daemon's fatal message), --wait makes --stop and
--restart return only when done, and --stop-timeout kills a client that
will not end."""
import fcntl
import os
import pathlib
import subprocess
import sys
import time

import pytest

from harness.named import NamedDaemon
from harness.process import (alive, idle_with_its_client, kill_all, pid_in, sleeps_undisturbed,
                             wait_until)

# Ends two seconds after it is asked to.
SLOW = "trap 'sleep 2; exit 0' TERM; while :; do sleep 0.1; done"
# Says so when asked to end, and goes on.
STUBBORN = "trap 'echo last words' TERM; echo ready; while :; do sleep 0.1; done"


@pytest.fixture
def d(syslog, tmp_path):
    daemon = NamedDaemon(syslog, tmp_path, "dmntest-truth")
    yield daemon
    daemon.kill_all()


def test_a_detached_start_returns_once_its_client_runs(d, tmp_path):
    r = d.start("sleep 30", f"--stderr={tmp_path}/no/such/dir/err")
    # The file that cannot be opened is an error, not a failed start.
    assert (r.returncode, r.stderr) == (0, "")
    assert alive(d.pid()) and alive(d.clientpid())
    assert f"failed to open {tmp_path}/no/such/dir/err" in " ".join(d.syslog.errors())


@pytest.mark.parametrize("why", ["pidfile held", "chdir"])
def test_a_detached_start_that_fails_says_so(d, tmp_path, why):
    options = []
    if why == "pidfile held":
        fd = os.open(d.pidfile, os.O_RDWR | os.O_CREAT, 0o644)
        os.write(fd, b"4242\n")
        fcntl.lockf(fd, fcntl.LOCK_EX)
        message = "failed to become a daemon: Resource temporarily unavailable"
    else:
        options = ["--chdir=/nonexistent"]
        message = "failed to change directory to /nonexistent: No such file or directory"
    r = d.start("sleep 30", *options)
    assert (r.returncode, r.stderr) == (1, f"{d.name}: fatal: {message}\n")
    # And in syslog, as before: sent after the invoker was told.
    d.syslog.wait_for_text(f"{d.name}: fatal: {message}")
    assert not d.clientpidfile.exists()


# Clients the kernel will not run (a text, or a directory, or nothing at
# all: gone since it was checked), and what it says.
UNRUNNABLE = [
    ("no execute permission", "echo hi\n", 0o644, "Permission denied"),
    ("no such interpreter", "#!/nonexistent/interpreter\necho hi\n", 0o755,
     "No such file or directory"),
    ("a directory", "dir", 0o755, "Permission denied"),
    ("no such program", None, None, "No such file or directory"),
]


@pytest.mark.parametrize("why, text, mode, error", UNRUNNABLE, ids=[c[0] for c in UNRUNNABLE])
@pytest.mark.parametrize("how", ["detached", "respawning", "foreground", "terminal"])
def test_a_client_that_cannot_be_executed_is_a_failed_start(d, tmp_path, why, text,
                                                            mode, error, how):
    client = tmp_path / "client"
    if text == "dir":
        client.mkdir()
    elif text:
        client.write_text(text)
    if mode:
        client.chmod(mode)
    # --unsafe: as root, the safety check would refuse some of them first.
    options = {"detached": [], "respawning": ["--respawn"], "foreground": ["-f"],
               "terminal": ["-f", "--pty"]}[how]
    r = d.launch("--unsafe", *options, "--", client)
    message = f"{d.name}: fatal: failed to start: {client}: {error}"
    # The foreground supervisor's reports go to syslog, as ever.
    assert (r.returncode, r.stderr) == (1, "" if "-f" in options else message + "\n")
    # The detached supervisor tells the invoker first, then syslog, then
    # cleans up.
    d.syslog.wait_for_text(message)
    assert wait_until(lambda: not d.pidfile.exists() and not d.clientpidfile.exists())


def test_a_respawn_that_cannot_be_executed_ends_the_supervisor(d, tmp_path):
    # The client takes away its own execute permission before it ends.
    client = tmp_path / "client"
    client.write_text("#!/bin/sh\nchmod -x \"$0\"\n")
    client.chmod(0o755)
    r = d.launch("--unsafe", "--respawn", "--", client)
    assert (r.returncode, r.stderr) == (0, "")
    supervisor = d.pid()
    assert wait_until(lambda: not alive(supervisor))
    assert d.syslog.errors()[-1] == (f"{d.name}: fatal: failed to start: {client}: "
                                     "Permission denied")
    assert not d.pidfile.exists()


@pytest.mark.parametrize("wait", [True, False])
def test_stop_then_start(d, wait):
    # An init script's restart: the client takes two seconds to end.
    assert d.start(SLOW).returncode == 0
    first = d.pid()
    r = d.run("--stop", *(["--wait=10"] if wait else []))
    assert r.returncode == 0
    if wait:
        assert not alive(first) and not d.pidfile.exists()
    r = d.start(SLOW)
    if wait:
        assert r.returncode == 0, r.stderr
        assert d.pid() != first and alive(d.pid())
    else:
        # The old supervisor still holds the pidfile: the start says so.
        assert (r.returncode, r.stderr) == (
            1, f"{d.name}: fatal: failed to become a daemon: "
               "Resource temporarily unavailable\n")


# Holds the pidfile's lock like a supervisor; asked to end, lets go of the
# lock and lingers before it exits, as exit work after the lock (a
# sanitizer's, say) makes a supervisor do.
LINGERER = """
import fcntl, os, signal, sys, time
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o644)
os.write(fd, b"%d\\n" % os.getpid())
fcntl.lockf(fd, fcntl.LOCK_EX)
def term(*_):
    os.close(fd)
    time.sleep(float(sys.argv[2]))
    sys.exit(0)
signal.signal(signal.SIGTERM, term)
print("ready", flush=True)
while True:
    signal.pause()
"""


@pytest.mark.parametrize("linger, wait, code, message", [
    (1, 10, 0, ""),
    (30, 1, 1, "daemon: fatal: the dmntest-truth daemon has not ended within 1 second\n"),
])
def test_stop_wait_waits_for_the_process_itself(d, linger, wait, code, message):
    holder = subprocess.Popen([sys.executable, "-c", LINGERER, str(d.pidfile), str(linger)],
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "ready\n"
        r = d.run("--stop", f"--wait={wait}")
        assert (r.returncode, r.stderr) == (code, message)
        # Lock let go in either case; the process ended only in the first.
        assert (holder.poll() is not None) == (code == 0)
    finally:
        holder.kill()
        holder.wait()


@pytest.mark.parametrize("request_", ["--stop", "--restart"])
def test_stop_timeout_kills_a_client_that_will_not_end(d, request_):
    assert d.start(STUBBORN, "--respawn", "--stop-timeout=1").returncode == 0
    supervisor, client = d.pid(), d.clientpid()
    assert wait_until(lambda: "ready" in d.text())
    wait = "--wait=10"
    r = d.run(request_, wait)
    assert (r.returncode, r.stderr) == (0, "")
    if request_ == "--stop":
        assert not alive(supervisor)
    else:
        assert d.clientpid() != client and alive(supervisor)
    # Its last output before the kill was relayed.
    assert "last words\n" in d.text()
    outcome = "stopping" if request_ == "--stop" else "respawning"
    errors = d.syslog.errors()
    assert errors[:2] == [
        f"{d.name}: client (pid {client}) did not end within 1 second of SIGTERM, "
        "sending SIGKILL",
        f"{d.name}: client (pid {client}) killed by signal 9, {outcome}"]


def test_wait_gives_up_and_leaves_the_daemon_alone(d):
    # No --stop-timeout: a client that ignores SIGTERM keeps its supervisor.
    assert d.start("trap '' TERM; while :; do sleep 0.1; done").returncode == 0
    supervisor, client = d.pid(), d.clientpid()
    started = time.monotonic()
    r = d.run("--stop", "--wait=1")
    assert time.monotonic() - started >= 1
    assert (r.returncode, r.stderr) == (
        1, f"daemon: fatal: the {d.name} daemon has not ended within 1 second\n")
    assert alive(supervisor) and alive(client)


def test_restart_wait(d):
    assert d.start("sleep 30", "--respawn").returncode == 0
    client = d.clientpid()
    r = d.run("--restart", "--wait=10")
    assert (r.returncode, r.stderr) == (0, "")
    assert d.clientpid() != client and alive(d.clientpid())
    # Without --respawn the supervisor ends with its client: no new one.
    other = NamedDaemon(d.syslog, d.dir, "dmntest-once")
    assert other.start("sleep 30").returncode == 0
    r = other.run("--restart", "--wait=10")
    assert (r.returncode, r.stderr) == (
        1, "daemon: fatal: no new client of the dmntest-once daemon: "
           "the daemon has ended\n")


def test_the_report_channel_reaches_no_client(d):
    assert d.start("sleep 30").returncode == 0
    # Just after its exec the client's dynamic loader may still hold a
    # library open; an inherited descriptor stays.
    client = d.clientpid()
    fds = lambda: sorted(int(n) for n in os.listdir(f"/proc/{client}/fd"))
    assert wait_until(lambda: fds() == [0, 1, 2]), fds()


def test_an_idle_supervisor_with_a_stop_timeout_does_not_wake_up(syslog):
    p = syslog.popen(["-f", "--stop-timeout=5", "sleep", "5"])
    try:
        assert wait_until(lambda: idle_with_its_client(p.pid))
        assert sleeps_undisturbed(p.pid)
    finally:
        p.kill()
        p.wait()
