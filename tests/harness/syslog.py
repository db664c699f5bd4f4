"""The test's own syslog: a datagram socket that the binary under test sees
as /dev/log (see devlog), the records that arrive on it, and the runner
that starts the binary with it."""
import dataclasses
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time

from . import devlog
from .process import as_user
from .programs import DAEMON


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
        """cmd wrapped to run with this socket mounted over /dev/log."""
        return devlog.command(self.path, as_user(cmd, user))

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

    def close(self):
        self.closing = True
        self.reader.join()
        self.sock.close()
        shutil.rmtree(self.dir, ignore_errors=True)
