"""The test's own syslog: a datagram socket that the binary under test sees
as /dev/log (see devlog), the records that arrive on it, and the runner
that starts the binary with it."""
import dataclasses
import os
import pathlib
import pwd
import re
import shutil
import socket
import stat
import subprocess
import tempfile
import threading

from . import devlog
from .process import as_user
from .programs import DAEMON

WAIT = 20.0  # seconds to wait for a record before giving up
ROOT_HOME = pwd.getpwuid(0).pw_dir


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


# Datagrams of the test's own to its socket; no syslog record starts with
# a NUL.
_MARK = b"\0dmntest-mark "
_STOP = b"\0dmntest-stop"


class Syslog:
    """A /dev/log of the test's own, seen only by the processes it runs.
    A thread takes every datagram as it arrives (the kernel queues only a
    few, and a sender blocks when the queue is full)."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="dmntest-syslog-")
        os.chmod(self.dir, 0o755)  # reachable by unprivileged clients too
        self.path = os.path.join(self.dir, "log")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        os.chmod(self.path, 0o666)
        self.received: list[Record] = []
        self.garbled: list[AssertionError] = []
        self.marks_sent = self.marks_seen = 0
        # Root's home, where the binary looks for its user configuration: an
        # empty one of the test's own, so that neither the machine's
        # ~/.daemonrc nor another test run's shows through.
        self.home = pathlib.Path(self.dir) / "home"
        self.home.mkdir(mode=stat.S_IMODE(os.stat(ROOT_HOME).st_mode))
        # (source, target) pairs mounted for every process run from now on.
        self.mounts: list[tuple[str, str]] = [(str(self.home), ROOT_HOME)]
        self.arrived = threading.Condition()
        self.reader = threading.Thread(target=self._receive, daemon=True)
        self.reader.start()

    def _receive(self):
        while True:
            datagram = self.sock.recv(65536)
            if datagram == _STOP:
                return
            with self.arrived:
                if datagram.startswith(_MARK):
                    self.marks_seen = int(datagram[len(_MARK):])
                else:
                    try:
                        self.received.append(decode(datagram))
                    except AssertionError as e:
                        self.garbled.append(e)
                self.arrived.notify_all()

    def _send(self, datagram):
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
            s.sendto(datagram, self.path)

    def command(self, cmd, user=None):
        """cmd wrapped to run with this socket mounted over /dev/log (and
        the test's other mounts)."""
        return devlog.command(self.path, as_user(cmd, user), self.mounts)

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

    def records(self, wait_for=None, timeout=WAIT):
        """Every record sent before this call.  With wait_for (a predicate
        over the list), waits instead until it holds, for records still to
        come from processes that carry on, and returns them at that moment.

        Without it, a mark of our own goes through the socket: datagrams
        queue in the order they were sent, so once the mark is read, so is
        everything sent before it."""
        if wait_for is None:
            with self.arrived:
                self.marks_sent += 1
                mark = self.marks_sent
            # Not under the lock: with the queue full the send waits for
            # the reader, which takes the lock for every datagram.
            self._send(_MARK + b"%d" % mark)
            done = lambda: self.marks_seen >= mark  # noqa: E731
        else:
            done = lambda: wait_for(self.received)  # noqa: E731
        with self.arrived:
            self.arrived.wait_for(done, timeout)
            if self.garbled:
                raise self.garbled[0]
            if wait_for is None:
                assert done(), f"the syslog reader did not keep up in {timeout} s"
            return list(self.received)

    def wait_for_text(self, text, timeout=WAIT):
        """Waits for a record whose text contains text; returns all so far."""
        records = self.records(wait_for=lambda rs: any(text in r.text for r in rs),
                               timeout=timeout)
        assert any(text in r.text for r in records), \
            f"no record with {text!r} in {records}"
        return records

    def errors(self):
        """The texts of the error records (priority err) sent so far."""
        return [r.text for r in self.records() if r.priority == 3]

    def close(self):
        self._send(_STOP)
        self.reader.join()
        self.sock.close()
        shutil.rmtree(self.dir, ignore_errors=True)
