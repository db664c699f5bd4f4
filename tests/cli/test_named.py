"""Named daemons: started detached, then asked about, restarted, signalled,
listed and stopped by later invocations."""
import fcntl
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

from harness.named import NamedDaemon
from harness.process import alive, pid_in, unique_name, wait_until


@pytest.fixture
def named(syslog, tmp_path):
    """The named daemons of a test, by name, in its own pidfile directory;
    each one started is stopped at the end."""
    made = {}

    def daemon(name):
        return made.setdefault(name, NamedDaemon(syslog, tmp_path, name))
    yield daemon
    for d in made.values():
        d.stop()


@pytest.mark.parametrize("user, directory", [(None, "/var/run"), ("nobody", "/tmp")])
def test_default_pidfile_directories(syslog, user, directory):
    d = NamedDaemon(syslog, None, unique_name("named"), user)
    try:
        pid = d.serve()
        assert str(d.pidfile) == f"{directory}/{d.name}.pid"
        client = d.clientpid()
        assert open(f"/proc/{client}/status").read().count(
            f"Uid:\t{0 if user is None else 65534}") == 1
        r = d.ask("--running", verbose=True)
        assert (r.returncode, r.stdout) == (0, f"daemon:  {d.name} is running (pid {pid}) "
                                               f"(clientpid {client})\n")
    finally:
        gone = d.stop()
    assert gone  # neither the pidfile nor the client pidfile is left


def test_running(named):
    web = named("web")
    r = web.ask("--running")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "")
    r = web.ask("--running", verbose=True)
    assert (r.returncode, r.stdout) == (1, "daemon:  web is not running\n")
    pid = web.serve()
    r = web.ask("--running")
    assert (r.returncode, r.stdout) == (0, "")
    r = web.ask("--running", verbose=True)
    assert r.stdout == f"daemon:  web is running (pid {pid}) (clientpid {web.clientpid()})\n"


def test_running_between_bursts(named):
    web = named("web")
    pid = web.serve("true", options=["--idiot", "-r", "--acceptable=100", "--attempts=1",
                                     "--delay=60"], wait_for=web.pidfile)
    web.syslog.wait_for_text("waiting 60 seconds")
    r = web.ask("--running", verbose=True)
    assert (r.returncode, r.stdout) == (0, f"daemon:  web is running (pid {pid}) "
                                           "(client is not running)\n")
    # The listing tells a waiting supervisor from an independent process.
    r = web.syslog.run(["--list", f"--pidfiles={web.dir}", "-v"])
    assert r.stdout == f"web is running (pid {pid}) (client is not running)\n"


def test_stop(named):
    web = named("web")
    pid = web.serve()
    client = web.clientpid()
    r = web.ask("--stop")
    assert (r.returncode, r.stderr) == (0, "")
    assert wait_until(lambda: not alive(pid) and not alive(client))
    assert not web.pidfile.exists()
    # Missing, then stale (a pidfile nobody holds): no such process.
    for content in (None, "4242\n"):
        if content:
            web.pidfile.write_text(content)
        r = web.ask("--stop")
        assert r.returncode == 1
        assert r.stderr == (f"daemon: fatal: failed to stop the web daemon: pidfile "
                            f"{web.pidfile}: No such process\n")
        assert not web.pidfile.exists()


def test_restart(named):
    web = named("web")
    web.serve(options=["-r"])
    client = web.clientpid()
    r = web.ask("--restart")
    assert (r.returncode, r.stderr) == (0, "")
    assert wait_until(lambda: pid_in(web.clientpidfile) not in (None, client))
    assert not alive(client)


@pytest.mark.parametrize("command, message", [
    (["--restart"], "failed to find pid for web"),
    (["--signal=term"], "failed to find client pid for web"),
])
def test_no_signal_without_a_live_supervisor(named, command, message):
    # A dead supervisor's pidfile, naming a process that is somebody else's.
    web = named("web")
    bystander = subprocess.Popen(["sleep", "30"])
    try:
        for f in (web.pidfile, web.clientpidfile):
            f.write_text(f"{bystander.pid}\n")
        r = web.ask(*command)
        assert r.returncode == 1
        assert r.stderr == f"daemon: fatal: {message}: No such process\n"
        time.sleep(0.2)
        assert bystander.poll() is None
    finally:
        bystander.kill()
        bystander.wait()


@pytest.mark.parametrize("signame, number", [("hup", 1), ("1", 1), ("SIGUSR2", 12)])
def test_signal_reaches_the_client(named, tmp_path, signame, number):
    got = tmp_path / "got"
    script = (f"trap 'echo {number} > {got}; exit 0' {number}; echo ready > {got}.ready; "
              "while :; do sleep 0.05; done")
    web = named("web")
    web.serve("sh", "-c", script)
    assert wait_until(lambda: (tmp_path / "got.ready").exists())
    r = web.ask(f"--signal={signame}")
    assert (r.returncode, r.stderr) == (0, "")
    assert wait_until(lambda: got.exists() and got.read_text() == f"{number}\n")


@pytest.fixture
def lock_holder():
    """A process that is no supervisor holding a pidfile's lock."""
    holders = []

    def hold(path):
        fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
        os.write(fd, b"%d\n" % os.getpid())
        fcntl.lockf(fd, fcntl.LOCK_EX)
        holders.append(fd)
    yield hold
    for fd in holders:
        os.close(fd)


def test_list(named, tmp_path, lock_holder):
    args = ["--list", f"--pidfiles={tmp_path}"]
    web1 = named("web1")
    r = web1.syslog.run(args)
    assert (r.returncode, r.stdout) == (0, "")
    r = web1.syslog.run([*args, "-v"])
    assert (r.returncode, r.stdout) == (0, "No named daemons are running\n")

    for name in ("web10", "Web11", "web2"):
        named(name).pidfile.write_text("4242\n")  # stale
    pid = web1.serve()
    (tmp_path / "other.clientpid").write_text("1\n")  # not a pidfile
    lock_holder(named("web3").pidfile)  # held, but not by a supervisor
    r = web1.syslog.run(args)
    assert (r.returncode, r.stdout) == (0, "web1\nweb3\n")
    r = web1.syslog.run([*args, "-v"])
    assert r.stdout == (f"web1 is running (pid {pid}) (client pid {web1.clientpid()})\n"
                        "web2 is not running\n"
                        f"web3 is running (pid {os.getpid()}) (independent)\n"
                        "web10 is not running\n"
                        "Web11 is not running\n")


def test_list_in_the_standard_directory(syslog):
    name = unique_name("list")
    path = f"/var/run/{name}.pid"
    open(path, "w").write("4242\n")
    try:
        r = syslog.run(["--list", "-v"])
        assert f"{name} is not running (or is independent)\n" in r.stdout
    finally:
        os.unlink(path)


@pytest.mark.parametrize("content", ["0\n", "4294967296\n", "4294967297\n", "x\n", ""])
@pytest.mark.parametrize("command, message", [
    (["--restart"], "failed to find pid for dmntest-nopid"),
    (["--signal=usr1"], "failed to find client pid for dmntest-nopid"),
    (["--stop"], "failed to stop the dmntest-nopid daemon: pidfile {pidfile}"),
])
def test_only_a_pid_is_signalled(named, content, command, message):
    # A live owner holds the pidfile, but the file (or the client pidfile)
    # holds no pid: 0 or a number that wraps to 0 would signal a process
    # group, one that wraps to 1 init.  Run in a session and a pid
    # namespace of their own, such signals would reach only the command.
    d = named("dmntest-nopid")
    pidfile, clientpidfile = d.pidfile, d.clientpidfile
    client = "client" in message
    with open(clientpidfile, "w") as f:
        f.write(content if client else f"{os.getpid()}\n")
    fd = os.open(pidfile, os.O_RDWR | os.O_CREAT, 0o644)
    try:
        os.write(fd, (f"{os.getpid()}\n" if client else content).encode())
        fcntl.lockf(fd, fcntl.LOCK_EX)  # held while this descriptor is open
        r = d.run(*command, start_new_session=True, prefix=["unshare", "--pid", "--fork"])
    finally:
        os.close(fd)
    assert (r.returncode, r.stderr) == (
        1, f"daemon: fatal: {message.format(pidfile=pidfile)}: Invalid argument\n")


@pytest.fixture
def shared_dir():
    """A pidfile directory that every user may write to, as /tmp."""
    path = tempfile.mkdtemp(prefix="dmntest-shared-")
    os.chmod(path, 0o1777)
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.mark.parametrize("command, code, out, err", [
    (["--running"], 1, "", "daemon: fatal: failed to tell if the web daemon is running: "
                           "Permission denied\n"),
    (["--list"], 0, "", "daemon: failed to tell if the web daemon is running: "
                        "Permission denied\n"),
])
def test_an_unreadable_pidfile_is_not_a_running_daemon(syslog, shared_dir, command, code,
                                                       out, err):
    # Root's pidfile, made readable by root alone, asked about by another user.
    root = NamedDaemon(syslog, shared_dir, "web")
    try:
        root.serve()
        os.chmod(root.pidfile, 0o600)
        if command == ["--list"]:
            r = syslog.run([*command, f"--pidfiles={shared_dir}", "-v"], user="nobody",
                           timeout=5)
        else:
            r = root.ask(*command, verbose=True, user="nobody", timeout=5)
        assert (r.returncode, r.stdout, r.stderr) == (code, out, err)
    finally:
        root.stop()


# What each command says when the pidfile path (or, with a live supervisor,
# the client pidfile's) names a FIFO: none of them waits for a writer.
NOT_REGULAR = "{} is not a regular file"
FIFO_CASES = [
    ("pidfile", ["--running"], 1, "daemon:  web is not running\n", ""),
    ("pidfile", ["--list"], 0, "other is not running\n", ""),
    ("pidfile", ["--restart"], 1, "", "daemon: fatal: failed to find pid for web: {}\n"),
    ("pidfile", ["--signal=hup"], 1, "",
     "daemon: fatal: failed to find client pid for web: {}\n"),
    ("pidfile", ["--stop"], 1, "", "daemon: fatal: failed to stop the web daemon: {}\n"),
    ("pidfile", ["--stop", "--wait=3"], 1, "",
     "daemon: fatal: failed to stop the web daemon: {}\n"),
    ("clientpidfile", ["--running"], 0,
     "daemon:  web is running (pid {pid}) (client is not running)\n", ""),
    ("clientpidfile", ["--list"], 0, "web is running (pid {pid}) (client is not running)\n", ""),
    ("clientpidfile", ["--signal=hup"], 1, "",
     "daemon: fatal: failed to find client pid for web: {}\n"),
    ("clientpidfile", ["--restart", "--wait=10"], 0, "", ""),
]


@pytest.mark.parametrize("file, command, code, out, err", FIFO_CASES,
                         ids=[f"{c[0]} {' '.join(c[1])}" for c in FIFO_CASES])
def test_a_fifo_is_no_pidfile(named, file, command, code, out, err):
    web = named("web")
    pid = None
    if file == "pidfile":
        named("other").pidfile.write_text("4242\n")  # stale
        fifo = web.pidfile
    else:
        pid = web.serve(options=["-r"])
        fifo = web.clientpidfile
        os.unlink(fifo)
    os.mkfifo(fifo)
    args = (["--list", f"--pidfiles={web.dir}"] if command == ["--list"]
            else web.args(*command))
    r = web.syslog.run([*args, "-v"], timeout=5)
    assert (r.returncode, r.stdout, r.stderr) == (
        code, out.format(pid=pid), err.format(NOT_REGULAR.format(fifo)))
