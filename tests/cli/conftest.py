"""Shared harness for the black-box tests of the daemon binary.

Fixtures:
  syslog  -- runs the binary in a private mount namespace whose /dev/log is
             a datagram socket owned by the test, and decodes what arrives.
  daemon  -- the same runner, for tests that do not look at syslog.
"""
import dataclasses
import os
import pathlib
import pwd
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
DAEMON = os.environ.get("DAEMON_BIN", str(ROOT / "build" / "bin" / "daemon"))
SANITIZED = os.environ.get("DAEMON_SANITIZED") == "1"

FACILITIES = {
    "kern": 0, "user": 8, "mail": 16, "daemon": 24, "auth": 32, "syslog": 40,
    "lpr": 48, "news": 56, "uucp": 64, "cron": 72, "local0": 128,
    "local1": 136, "local2": 144, "local3": 152, "local4": 160, "local5": 168,
    "local6": 176, "local7": 184,
}
PRIORITIES = {"emerg": 0, "alert": 1, "crit": 2, "err": 3, "warning": 4,
              "notice": 5, "info": 6, "debug": 7}


def as_user(cmd, user):
    """Prefixes cmd so that it runs with the ids of user, groups cleared."""
    if user is None:
        return list(cmd)
    entry = pwd.getpwnam(user)
    return ["setpriv", f"--reuid={entry.pw_uid}", f"--regid={entry.pw_gid}",
            "--init-groups", "--", *cmd]


@pytest.fixture
def daemon(syslog):
    """Runs the binary with the test's private /dev/log, so that nothing it
    logs reaches the machine's syslog."""
    return syslog.run


@dataclasses.dataclass
class Record:
    facility: int
    priority: int
    ident: str
    text: str
    pid: int | None = None


# glibc's local format: "<PRI>Mmm dd hh:mm:ss IDENT[PID]: TEXT"; the pid
# part is there with LOG_PID only.
RECORD = re.compile(
    r"<(\d+)>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d (.*?)(?:\[(\d+)\])?: (.*)",
    re.S)


def decode(datagram: bytes) -> Record:
    # The record's final newline is the sender's line end, not its text.
    text = datagram.decode("utf-8", "surrogateescape").rstrip("\0").removesuffix("\n")
    m = RECORD.fullmatch(text)
    if not m:
        raise AssertionError(f"not a syslog record: {text!r}")
    code = int(m.group(1))
    return Record(code & 0x3f8, code & 7, m.group(2), m.group(4),
                  int(m.group(3)) if m.group(3) else None)


class Syslog:
    """A /dev/log of the test's own, seen only by the processes it runs.
    A thread takes every record as it arrives (the kernel queues only a few
    datagrams, and a sender blocks when the queue is full)."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="syslog-")
        os.chmod(self.dir, 0o755)  # reachable by unprivileged clients too
        self.path = os.path.join(self.dir, "log")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        os.chmod(self.path, 0o666)
        self.received: list[Record] = []
        self.closing = False
        self.arrived = threading.Condition()
        self.reader = threading.Thread(target=self._receive, daemon=True)
        self.reader.start()

    def _receive(self):
        self.sock.settimeout(0.1)
        while not self.closing:
            try:
                datagram = self.sock.recv(65536)
            except socket.timeout:
                continue
            record = decode(datagram)
            with self.arrived:
                self.received.append(record)
                self.arrived.notify_all()

    def command(self, cmd, user=None):
        """cmd wrapped to run with this socket bind-mounted over /dev/log."""
        target = dev_log_target()
        script = 'mount --bind "$1" "$2" && shift 2 && exec "$@"'
        return ["unshare", "--mount", "--propagation", "private",
                "sh", "-c", script, "sh", self.path, target,
                *as_user(cmd, user)]

    def run(self, args, *, user=None, env=None, timeout=20, cwd=None,
            input=None, stdin=None, prefix=(), **kw):
        """Runs the binary (after the words of prefix, a wrapper that execs
        it); kw goes to subprocess.run."""
        cmd = self.command([*prefix, DAEMON, *map(str, args)], user)
        full_env = dict(os.environ if env is None else env)
        return subprocess.run(cmd, env=full_env, cwd=cwd, input=input,
                              stdin=stdin, capture_output=True, text=True,
                              errors="surrogateescape", timeout=timeout, **kw)

    def popen(self, args, *, user=None, env=None, cwd=None, **kw):
        """Starts the binary (the process is the supervisor itself: every
        wrapper execs) and returns the Popen."""
        cmd = self.command([DAEMON, *map(str, args)], user)
        full_env = dict(os.environ if env is None else env)
        return subprocess.Popen(cmd, env=full_env, cwd=cwd, **kw)

    def wait_for_text(self, text, timeout=10.0):
        """Waits for a record whose text contains text; returns all so far."""
        records = self.records(wait_for=lambda rs: any(text in r.text for r in rs),
                               timeout=timeout)
        assert any(text in r.text for r in records), \
            f"no record with {text!r} in {records}"
        return records

    def errors(self):
        """The texts of the error records (priority err) that arrived."""
        return [r.text for r in self.records() if r.priority == 3]

    def records(self, wait_for=None, timeout=5.0, quiet=0.2):
        """Everything received so far.  With wait_for (a predicate over the
        list), waits up to timeout for it to hold; otherwise waits until
        nothing has arrived for quiet seconds."""
        deadline = time.monotonic() + timeout
        with self.arrived:
            while True:
                if wait_for is not None and wait_for(self.received):
                    break
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                count = len(self.received)
                self.arrived.wait(left if wait_for is not None else min(left, quiet))
                if wait_for is None and len(self.received) == count:
                    break
            return list(self.received)

    def close(self):
        self.closing = True
        self.reader.join()
        self.sock.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def wait_until(predicate, timeout=10.0, step=0.02):
    """Polls predicate until it holds or timeout passes; returns its value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


_placeholder = None


def dev_log_target():
    """The path to mount over: /dev/log, or where its link points.  Creates
    an empty placeholder when there is nothing to mount over."""
    global _placeholder
    target = os.path.realpath("/dev/log")
    if not os.path.exists(target):
        os.makedirs(os.path.dirname(target), exist_ok=True)
        open(target, "w").close()
        _placeholder = target
    return target


@pytest.fixture
def safe_dir():
    """A directory nobody but root can write, all the way up (the safety
    check would refuse anything below /tmp), readable by everybody."""
    path = tempfile.mkdtemp(prefix="daemon-test-", dir="/run")
    os.chmod(path, 0o755)
    yield pathlib.Path(path)
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def syslog():
    log = Syslog()
    yield log
    log.close()


def pytest_sessionfinish(session, exitstatus):
    if _placeholder and os.path.isfile(_placeholder):
        os.unlink(_placeholder)
