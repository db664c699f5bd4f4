"""The client's life: started, reported when it ends, respawned by the
policy, stopped and restarted by signals."""
import os
import re
import signal
import stat
import subprocess
import time

import pytest

from harness.process import alive, wait_until
from harness.syslog import Record

QUICK = ["--idiot", "--respawn", "--acceptable=5", "--attempts=2", "--delay=1"]


def client_pid(text):
    return int(re.search(r"client \(pid (\d+)\)", text).group(1))


@pytest.mark.parametrize("client, report", [
    ("exit 0", None),
    ("exit 3", "exited with 3 status, exiting"),
    ("kill -9 $$", "killed by signal 9, exiting"),
])
def test_the_end_of_the_client_ends_the_supervisor(syslog, client, report):
    r = syslog.run(["-f", "--", "sh", "-c", client])
    assert r.returncode == 0  # whatever the client's status
    errors = [x.text for x in syslog.records()]
    if report is None:
        assert errors == []
    else:
        assert len(errors) == 1 and errors[0].endswith(report), errors
        assert re.fullmatch(r"daemon: client \(pid \d+\) " + re.escape(report), errors[0])


def test_foreground_and_detached_runs_relay_and_clean_up(syslog, tmp_path):
    out = tmp_path / "out"
    pidfile = tmp_path / "web.pid"
    # The client pidfile is written once the client runs: wait for it.
    client = (f"echo $$ > {tmp_path}/client; cat {pidfile}; "
              f"while [ ! -s {tmp_path}/web.clientpid ]; do sleep 0.01; done; "
              f"cat {tmp_path}/web.clientpid")
    r = syslog.run(["-f", "-n", "web", f"--pidfile={pidfile}", f"--stdout={out}",
                    "--", "sh", "-c", client])
    assert r.returncode == 0, r.stderr
    supervisor_pid, clientpid = r.stdout.split()
    assert clientpid == (tmp_path / "client").read_text().strip()
    assert out.read_text() == r.stdout
    assert not pidfile.exists() and not (tmp_path / "web.clientpid").exists()

    # Detached: the same, in the background.
    out.unlink()
    r = syslog.run(["-n", "web", f"--pidfile={pidfile}", f"--stdout={out}",
                    "--", "sh", "-c", client])
    assert (r.returncode, r.stdout) == (0, "")
    assert wait_until(lambda: not pidfile.exists() and out.exists()
                      and len(out.read_text().split()) == 2)
    detached_pid, detached_clientpid = out.read_text().split()
    assert detached_clientpid == (tmp_path / "client").read_text().strip()
    assert detached_pid != supervisor_pid


def test_respawn_policy_with_small_bounds(syslog, tmp_path):
    starts = tmp_path / "starts"
    r = syslog.run(["-f", *QUICK, "--limit=2", "--", "sh", "-c", f"echo x >> {starts}; exit 1"],
                   timeout=30)
    assert r.returncode == 1
    assert starts.read_text().count("x") == 4
    texts = [x.text for x in syslog.records()]
    pattern = [r"daemon: client \(pid \d+\) exited with 1 status, respawning"] * 2 + [
        r"daemon: terminating too quickly, waiting 1 second",
        r"daemon: end of 1 second respawn attempt burst delay",
    ] + [r"daemon: client \(pid \d+\) exited with 1 status, respawning"] * 2 + [
        r"daemon: fatal: reached respawn attempt burst limit \(2\), exiting",
    ]
    assert len(texts) == len(pattern), texts
    for text, expected in zip(texts, pattern):
        assert re.fullmatch(expected, text), (text, expected)


def test_limit_1_never_waits(syslog):
    r = syslog.run(["-f", *QUICK, "--limit=1", "true"], timeout=30)
    assert r.returncode == 1
    texts = [x.text for x in syslog.records()]
    assert texts == ["daemon: fatal: reached respawn attempt burst limit (1), exiting"]


def test_sigterm_stops_client_and_supervisor(syslog, tmp_path):
    pidfile = tmp_path / "web.pid"
    p = syslog.popen(["-f", "-n", "web", f"--pidfile={pidfile}", "-r", "sleep", "60"])
    assert wait_until(lambda: (tmp_path / "web.clientpid").exists())
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=10) == 0
    [text] = [x.text for x in syslog.records()]
    assert re.fullmatch(r"web: client \(pid \d+\) killed by signal 15, stopping", text)
    assert not pidfile.exists() and not (tmp_path / "web.clientpid").exists()


def test_sigterm_during_a_burst_delay_is_fatal(syslog):
    p = syslog.popen(["-f", "--idiot", "-r", "--acceptable=100", "--attempts=1",
                      "--delay=60", "true"])
    syslog.wait_for_text("waiting 60 seconds")
    # Other signals restart the delay; SIGTERM ends it.
    p.send_signal(signal.SIGCHLD)
    time.sleep(0.2)
    assert p.poll() is None
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=10) == 1
    assert syslog.records()[-1] == Record(24, 3, "daemon", "daemon: fatal: terminated")


@pytest.mark.parametrize("respawn", [True, False])
def test_sigusr1_restarts_the_client_unjudged(syslog, tmp_path, respawn):
    starts = tmp_path / "starts"
    args = ["-f"] + (["--idiot", "-r", "--acceptable=100", "--attempts=1",
                      "--delay=60"] if respawn else [])
    p = syslog.popen([*args, "--", "sh", "-c", f"echo x >> {starts}; exec sleep 60"])
    assert wait_until(lambda: starts.exists())
    time.sleep(0.2)
    p.send_signal(signal.SIGUSR1)
    if not respawn:
        assert p.wait(timeout=10) == 0
        [text] = [x.text for x in syslog.records()]
        assert text.endswith("killed by signal 15, exiting")
        return
    # Started again at once, without a burst delay despite --attempts=1.
    assert wait_until(lambda: starts.read_text().count("x") == 2)
    texts = [x.text for x in syslog.records()]
    assert len(texts) == 1 and texts[0].endswith("killed by signal 15, respawning")
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=10) == 0


def test_client_pidfile_is_fresh_and_kept_when_replaced(syslog, tmp_path):
    clientpid = tmp_path / "web.clientpid"
    clientpid.write_text("999999\n")
    old_inode = clientpid.stat().st_ino
    # The client pidfile is written once the client runs: wait for the new one.
    client = (f"while [ \"$(cat {clientpid})\" != $$ ]; do sleep 0.01; done; "
              f"ls {tmp_path}; stat -c %i {clientpid}; "
              # Somebody else's file takes its place: it must survive.
              f"echo other > {clientpid}.new; mv {clientpid}.new {clientpid}")
    r = syslog.run(["-f", f"--pidfile={tmp_path}/web.pid", "--", "sh", "-c", client])
    assert r.returncode == 0, r.stderr
    *listing, inode = r.stdout.split()
    assert sorted(listing) == ["web.clientpid", "web.pid", "web.status"]  # no .old left
    assert int(inode) != old_inode
    assert clientpid.read_text() == "other\n"


def test_the_client_gets_descriptors_0_1_2_only(syslog, tmp_path):
    r = syslog.run(["-f", "-n", "fds", f"--pidfile={tmp_path}/fds.pid",
                    f"--errlog={tmp_path}/e.log", f"--dbglog={tmp_path}/d.log", "-d1",
                    f"--stdout={tmp_path}/o.log", f"--stderr={tmp_path}/e2.log",
                    "--", "sh", "-c", "ls /proc/$$/fd"])
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["0", "1", "2"]


def test_the_client_gets_default_signal_dispositions(syslog, tmp_path):
    out = tmp_path / "out"
    # Detached: the supervisor itself ignores hangups and broken pipes.
    r = syslog.run([f"--stdout={out}", "--", "sh", "-c", "grep SigIgn /proc/$$/status"])
    assert r.returncode == 0
    assert wait_until(lambda: out.exists() and out.read_text())
    ignored = int(out.read_text().split()[1], 16)
    assert ignored & (1 << (signal.SIGHUP - 1)) == 0
    assert ignored & (1 << (signal.SIGPIPE - 1)) == 0


def test_a_respawned_client_gets_no_input_after_its_end(syslog, tmp_path):
    starts = tmp_path / "starts"
    r = syslog.run(["-f", *QUICK, "--limit=1", "--", "sh", "-c", f"echo x >> {starts}; cat"],
                   input="", timeout=20)
    assert r.returncode == 1
    assert starts.read_text() == "x\nx\n"


# A client that takes its time to end after SIGTERM, writing on the way.
SLOW_END = ("trap 'sleep 0.5; echo bye; exit 0' TERM; echo ready; "
            "while :; do sleep 0.1; done")


class Slow:
    """A named daemon whose client writes when it is told to end; what it
    wrote goes to a file.  Detached, or in the foreground (on pipes or a
    pseudo-terminal) in a process of the test's."""

    def __init__(self, syslog, directory, name, mode):
        self.syslog, self.dir, self.name, self.mode = syslog, directory, name, mode
        self.out = directory / "out"
        self.foreground = None

    def run(self, *args, **kw):
        return self.syslog.run(["-n", self.name, f"--pidfiles={self.dir}", *args], **kw)

    def start(self, client, *options):
        args = ["-n", self.name, f"--pidfiles={self.dir}", f"--stdout={self.out}",
                *options, "--", "sh", "-c", client]
        if self.mode == "detached":
            r = self.syslog.run(args)
            assert r.returncode == 0, r.stderr
        else:
            mode = ["-f"] + (["--pty"] if self.mode == "pty" else [])
            self.foreground = self.syslog.popen([*mode, *args], stdin=subprocess.DEVNULL,
                                                stdout=subprocess.DEVNULL)
        assert wait_until(lambda: self.text().count("ready") == 1)
        return int((self.dir / f"{self.name}.pid").read_text())

    def text(self):
        return self.out.read_text() if self.out.exists() else ""

    def client(self):
        return int((self.dir / f"{self.name}.clientpid").read_text())

    def finish(self, supervisor):
        self.run("--stop")
        wait_until(lambda: not alive(supervisor), timeout=10)
        if self.foreground:
            self.foreground.wait(timeout=10)


def stopped(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0] == "T"


@pytest.mark.parametrize("request_, how, mode", [
    ("--stop", "stopped and continued", "detached"),
    ("--stop", "after a respawn", "detached"),
    ("--restart", "stopped and continued", "detached"),
    ("--restart", "after a respawn", "detached"),
    ("--stop", "stopped and continued", "foreground"),
    ("--restart", "after a respawn", "pty"),
])
def test_a_stop_or_restart_lets_the_client_finish_its_output(syslog, tmp_path, request_,
                                                             how, mode):
    # Leaving the relay early closes the pipes of a client that still runs:
    # its last words are lost and it dies of SIGPIPE.  Neither a client
    # stopped and continued nor the end of an earlier client (counted when
    # the next one runs) is this client's end.
    slow = Slow(syslog, tmp_path, "dmntest-slowend", mode)
    if how == "after a respawn":
        first = tmp_path / "first"
        client = (f"if [ ! -e {first} ]; then : > {first}; exec >&- 2>&-; "
                  f"sleep 0.3; exit 0; fi; {SLOW_END}")
    else:
        client = SLOW_END
    supervisor = slow.start(client, "--respawn")
    try:
        if how == "stopped and continued":
            pid = slow.client()
            os.kill(pid, signal.SIGSTOP)
            assert wait_until(lambda: stopped(pid))
            os.kill(pid, signal.SIGCONT)
            assert wait_until(lambda: not stopped(pid))
            time.sleep(0.2)  # the supervisor has been told, if at all
        assert slow.run(request_).returncode == 0
        if request_ == "--stop":
            assert wait_until(lambda: not alive(supervisor), timeout=10)
        else:
            assert wait_until(lambda: slow.text().count("ready") == 2, timeout=10)
        assert "bye" in slow.text()
        assert not [e for e in syslog.errors() if "killed by signal 13" in e]
    finally:
        slow.finish(supervisor)


def test_ignore_eof_reads_a_respawned_client_until_it_ends(syslog):
    # Each client writes, closes its output and ends a little later: the
    # end of one is counted while the next one runs, and must not make the
    # relay leave before that one has written.
    client = "sleep 0.2; echo hello; exec >&- 2>&-; sleep 0.3; exit 3"
    r = syslog.run(["-f", "--ignore-eof", "--idiot", "--respawn", "--acceptable=5",
                    "--attempts=3", "--delay=1", "--limit=1", "--", "sh", "-c", client])
    assert (r.returncode, r.stdout) == (1, "hello\n" * 3)
    errors = syslog.errors()
    assert [e for e in errors if "exited with 3 status, respawning" in e] == errors[:3]
    assert errors[3:] == ["daemon: fatal: reached respawn attempt burst limit (1), exiting"]


def ignore(*signals):
    def prepare():
        for signo in signals:
            signal.signal(signo, signal.SIG_IGN)
    return prepare


def ignored_by(text):
    mask = int(re.search(r"^SigIgn:\s*([0-9a-f]+)$", text, re.M).group(1), 16)
    return {signo for signo in (signal.SIGHUP, signal.SIGPIPE) if mask & (1 << (signo - 1))}


@pytest.mark.parametrize("detached", [False, True])
@pytest.mark.parametrize("invoker_ignores", [set(), {signal.SIGHUP, signal.SIGPIPE}])
def test_the_client_ignores_what_the_invoker_ignored(syslog, tmp_path, detached,
                                                     invoker_ignores):
    # What the supervisor ignores for itself (hangups once detached, broken
    # pipes) the client does not; what its invoker ignored (nohup) it does.
    out = tmp_path / "status"
    mode = [] if detached else ["-f"]
    r = syslog.run([*mode, f"--stdout={out}", "--", "sh", "-c",
                    "cat /proc/self/status"], preexec_fn=ignore(*invoker_ignores))
    assert r.returncode == 0
    assert wait_until(lambda: out.exists() and "SigIgn" in out.read_text())
    assert ignored_by(out.read_text()) == invoker_ignores
