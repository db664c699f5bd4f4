"""Readiness: a client that says when it can serve (a line on a descriptor,
or READY=1 on a socket), the starts and restarts that wait for it, and the
supervisor's own reports to a service manager that started it."""
import os
import pathlib
import shutil
import socket
import tempfile
import subprocess
import time

import pytest

from harness.named import NamedDaemon
from harness.process import alive, kill_all, unique_name, wait_until

# Reports ready on descriptor 5 after a second, then serves.
READY_AFTER_1S = "sleep 1; echo ok >&5; exec sleep 60"


@pytest.fixture
def d(syslog, tmp_path):
    daemon = NamedDaemon(syslog, tmp_path, "dmntest-ready")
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


def ready_mark(d):
    path = d.dir / f"{d.name}.ready"
    return int(path.read_text()) if path.exists() else None


@pytest.mark.parametrize("fd", [3, 5])
def test_a_detached_start_returns_once_its_client_is_ready(d, fd):
    marker = d.dir / "said-ready"
    # Descriptor 3 is the supervisor's pidfile, 5 free: the client gets its
    # own pipe there either way.
    r = d.start(f"sleep 1; touch {marker}; echo ok >&{fd}; exec sleep 60",
                f"--notify-fd={fd}")
    assert (r.returncode, r.stderr) == (0, "")
    # The start came back after the report, not before it.
    assert marker.exists()
    assert alive(d.pid()) and alive(d.clientpid())
    assert ready_mark(d) == d.clientpid()


@pytest.mark.parametrize("client", [
    "exec sleep 60",
    # Text without a newline, then the descriptor closed: no report.
    "printf almost >&5; exec 5>&-; exec sleep 60",
])
def test_a_client_that_never_reports_ends_the_wait_not_the_daemon(d, client):
    r = d.start(client, "--notify-fd=5", "--wait=2")
    assert r.returncode == 1
    assert r.stderr == (f"{d.name}: the client has not reported ready within 2 seconds; "
                        "the daemon goes on supervising it\n")
    assert alive(d.pid()) and alive(d.clientpid())
    text = f"client (pid {d.clientpid()}) not ready within 2 seconds, supervising it on"
    d.syslog.wait_for_text(text)
    assert ready_mark(d) is None


@pytest.mark.parametrize("client, end", [
    ("exit 3", "exited with 3 status"),
    ("echo ok; kill -9 $$", "killed by signal 9"),
    ("exit 0", "exited with 0 status"),
])
def test_a_client_that_ends_before_it_is_ready_fails_the_start(d, client, end):
    r = d.start(client, "--notify-fd=5")
    assert r.returncode == 1
    prefix = f"{d.name}: fatal: client (pid "
    assert r.stderr.startswith(prefix), r.stderr
    assert r.stderr.endswith(f") {end} before it reported ready\n")
    pid = int(r.stderr[len(prefix):].split(")")[0])
    assert not alive(pid)
    assert wait_until(lambda: not d.pidfile.exists())


def test_the_start_waits_through_respawns_for_a_client_that_is_ready(d):
    once = d.dir / "once"
    client = (f"if [ -e {once} ]; then echo >&5; exec sleep 60; fi; "
              f"touch {once}; exit 1")
    r = d.start(client, "--notify-fd=5", "--respawn")
    assert (r.returncode, r.stderr) == (0, "")
    # The second client said so, on a descriptor of its own.
    assert once.exists() and ready_mark(d) == d.clientpid()


def test_a_start_fails_when_the_respawn_policy_gives_up_first(d):
    r = d.start("exit 1", "--notify-fd=5", "--respawn", "--attempts=2", "--limit=1")
    assert r.returncode == 1
    assert r.stderr == (f"{d.name}: fatal: reached respawn attempt burst limit (1), "
                        "exiting\n")


def test_restart_with_wait_returns_once_the_new_client_is_ready(d):
    log = d.dir / "ready-log"
    client = f"sleep 1; echo $$ >> {log}; echo >&5; exec sleep 60"
    assert d.start(client, "--notify-fd=5", "--respawn").returncode == 0
    old = d.clientpid()
    # Nothing tells this invocation about readiness but the daemon's mark.
    r = d.run("--restart", "--wait=20")
    assert (r.returncode, r.stderr) == (0, "")
    new = d.clientpid()
    assert new != old
    assert log.read_text().split() == [str(old), str(new)]
    assert ready_mark(d) == new


def test_restart_with_wait_fails_when_the_new_client_is_not_ready_in_time(d):
    once = d.dir / "once"
    client = (f"if [ -e {once} ]; then exec sleep 60; fi; "
              f"touch {once}; echo >&5; exec sleep 60")
    assert d.start(client, "--notify-fd=5", "--respawn").returncode == 0
    r = d.run("--restart", "--wait=2")
    assert r.returncode == 1
    assert r.stderr == (f"daemon: fatal: the new client of the {d.name} daemon "
                        "has not reported ready within 2 seconds\n")
    assert ready_mark(d) is None and alive(d.clientpid())


# Sends READY=1 from a process of its own first (which must not count), then
# itself after a second, saying so on its output first.
SOCKET_CLIENT = r"""
import os, socket, subprocess, time
name = os.environ["NOTIFY_SOCKET"]
address = "\0" + name[1:] if name.startswith("@") else name
send = "import os, socket; socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)" \
       ".sendto(b'READY=1', '\\0' + os.environ['NOTIFY_SOCKET'][1:])"
subprocess.run(["/usr/bin/python3", "-c", send], check=True)
time.sleep(1)
print("uid", os.getuid(), "ready", flush=True)
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.sendto(b"STATUS=serving\nREADY=1\n", address)
time.sleep(60)
"""


@pytest.fixture
def shared_dir():
    """A directory that the user nobody can write too."""
    path = tempfile.mkdtemp(prefix="dmntest-ready-", dir="/tmp")
    os.chmod(path, 0o777)
    yield pathlib.Path(path)
    shutil.rmtree(path, ignore_errors=True)


@pytest.mark.parametrize("user", [
    [], ["--user=nobody"],
    # The supervisor's socket replaces one given for the client.
    ["--env=NOTIFY_SOCKET=/nowhere", "--env=PATH=/usr/bin:/bin"],
])
def test_readiness_on_the_socket_counts_from_the_client_alone(syslog, shared_dir, user):
    d = NamedDaemon(syslog, shared_dir, unique_name("ready"))
    try:
        socket_client(d, user)
    finally:
        d.kill_all()


def socket_client(d, user):
    r = d.run(f"--stdout={d.out}", "--notify-socket", *user, "--",
              "/usr/bin/python3", "-c", SOCKET_CLIENT)
    d.note()
    assert (r.returncode, r.stderr) == (0, "")
    uid = 65534 if "--user=nobody" in user else 0
    assert d.out.read_text() == f"uid {uid} ready\n"
    assert ready_mark(d) == d.clientpid()


@pytest.mark.parametrize("mode", [[], ["--pty"]])
def test_a_foreground_client_that_is_ready_is_logged(syslog, mode):
    # Descriptor 7 is the client's, whatever the supervisor holds there.
    r = syslog.run(["-f", *mode, "--notify-fd=7", "--", "sh", "-c",
                    "echo >&7 && echo $$"], stdin=subprocess.DEVNULL)
    assert r.returncode == 0
    pid = r.stdout.strip()
    assert pid.isdigit(), r.stdout
    assert f"daemon: client (pid {pid}) is ready" in syslog.errors()


@pytest.mark.parametrize("value", ["0", "2", "1024", "-3"])
def test_the_descriptor_must_be_one_a_client_can_be_given(daemon, value):
    r = daemon([f"--notify-fd={value}", "true"])
    assert r.returncode == 1
    assert r.stderr.startswith(
        f"Invalid --notify-fd argument: {value} (Must be from 3 to 1023)\n")


def test_without_readiness_the_descriptor_is_not_there(syslog):
    r = syslog.run(["-f", "--", "sh", "-c", "echo >&5"])
    assert r.returncode == 0
    assert "Bad file descriptor" in r.stdout + r.stderr


def test_the_service_manager_hears_ready_once_the_client_is(d, manager):
    env = dict(os.environ, NOTIFY_SOCKET=manager.path)
    p = d.syslog.popen(d.args("--notify-fd=5", "--", "sh", "-c",
                              "sleep 1; echo >&5; exec sleep 60"), env=env)
    try:
        waiting = manager.next()
        assert len(waiting) == 1 and waiting[0].endswith(
            "started, waiting for it to be ready, 1 client started")
        ready = manager.next()
        assert ready[0] == "READY=1"
        assert ready[1] == f"STATUS=client (pid {d.clientpid()}) ready, 1 client started"
    finally:
        d.note()  # while its supervisor lives to vouch for the client
        p.kill()
        p.wait()


def test_a_status_text_is_kept_for_people(syslog, tmp_path):
    log = tmp_path / "debug"
    send = ("import os, socket; socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)"
            ".sendto(b'STATUS=\\x1b[2Jup\\tand running\\nREADY=1', "
            "'\\0' + os.environ['NOTIFY_SOCKET'][1:]); print(os.getpid())")
    r = syslog.run(["-f", "-d2", f"--dbglog={log}", "--notify-socket", "--",
                    "/usr/bin/python3", "-c", send], stdin=subprocess.DEVNULL)
    assert r.returncode == 0
    pid = r.stdout.strip()
    # Control characters become spaces: the text is shown on terminals.
    assert f"client (pid {pid}) status:  [2Jup and running" in log.read_text()
    assert f"client (pid {pid}) is ready" in " ".join(syslog.errors())


# Ready, then a status every so often: far more than the socket queues.
CHATTY = """
import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
address = "\\0" + os.environ["NOTIFY_SOCKET"][1:]
s.sendto(b"READY=1", address)
for i in range(200):
    s.sendto(b"STATUS=%d" % i, address)
open(sys.argv[1], "w").close()
os.execv("/bin/sleep", ["sleep", "60"])
"""


@pytest.mark.parametrize("option, report, outcome", [
    ("--notify-fd=5", "echo >&5; exec sleep 60", 0),
    ("--notify-fd=5", "exit 3", 1),
    ("--notify-socket", "exec /usr/bin/python3 -c '{CHATTY}' {said}", 0),
])
def test_a_client_that_closed_its_output_is_still_heard(d, option, report, outcome):
    # Many a server puts its output elsewhere before it is ready.
    said = d.dir / "said-it-all"
    report = report.format(CHATTY=CHATTY, said=said)
    r = d.start(f"exec >/dev/null 2>&1; sleep 1; {report}", option, "--wait=20")
    assert r.returncode == outcome, r.stderr
    if outcome == 0:
        assert ready_mark(d) == d.clientpid()
    else:
        assert r.stderr.endswith(") exited with 3 status before it reported ready\n")
    if "socket" in option:
        # Heard all along, so the client never waits on a full socket.
        assert wait_until(said.exists)


def test_both_sockets_are_reached_after_chroot_and_user(syslog, tmp_path, manager):
    # A root of its own: the machine's /usr and /dev/null, and a directory
    # for pidfiles that the user can write.
    root = tmp_path / "root"
    (root / "usr").mkdir(parents=True)
    for link in ("bin", "lib", "lib64", "sbin"):
        if os.path.islink(f"/{link}"):
            (root / link).symlink_to(os.readlink(f"/{link}").lstrip("/"))
    # The option names a directory that exists before the chroot as well.
    pids = root / "pids"
    inside = root / str(pids).lstrip("/")
    for directory in (pids, inside):
        directory.mkdir(parents=True)
        os.chmod(directory, 0o777)
    (root / "dev").mkdir()
    (root / "dev" / "null").touch()
    syslog.mounts += [("/usr", str(root / "usr")), ("/dev/null", str(root / "dev" / "null"))]
    d = NamedDaemon(syslog, inside, "dmntest-ready")
    env = dict(os.environ, NOTIFY_SOCKET=manager.path)
    p = syslog.popen(["-n", d.name, f"--pidfiles={pids}", f"--chroot={root}",
                      "--user=nobody", "--notify-socket", "--",
                      "/usr/bin/python3", "-c", SOCKET_CLIENT], env=env)
    try:
        assert manager.next()[0].endswith("started, waiting for it to be ready, "
                                          "1 client started")
        assert manager.next()[:2] == [
            "READY=1", f"STATUS=client (pid {d.clientpid()}) ready, 1 client started"]
        assert ready_mark(d) == d.clientpid()
        p.terminate()
        assert manager.next() == ["STOPPING=1", "STATUS=stopping"]
        assert p.wait(timeout=20) == 0
    finally:
        d.kill_all()
        p.kill()
        p.wait()


def test_a_restart_before_the_first_ready_is_no_reload(d, manager):
    env = dict(os.environ, NOTIFY_SOCKET=manager.path)
    p = d.syslog.popen(d.args("--notify-fd=5", "--respawn", "--", "sh", "-c",
                              "exec sleep 60"), env=env)
    try:
        assert manager.next()[0].endswith("waiting for it to be ready, 1 client started")
        old = d.clientpid()
        assert d.run("--restart").returncode == 0
        # The manager is still waiting for the service to start.
        assert manager.next() == [f"STATUS=restarting the client (pid {old})"]
        assert manager.next()[0].endswith("waiting for it to be ready, 2 clients started")
    finally:
        d.note()  # while its supervisor lives to vouch for the client
        p.kill()
        p.wait()
