"""Running the supervisor on a terminal made by the test."""
import fcntl
import os
import pty
import select
import struct
import subprocess
import termios
import time

from .programs import DAEMON


class Terminal:
    """A pseudo-terminal whose process side is the supervisor's standard
    input, output and error (and its controlling terminal)."""

    def __init__(self, rows=24, cols=80):
        self.master, self.slave = pty.openpty()
        self.resize(rows, cols)
        self.output = b""

    def resize(self, rows, cols):
        fcntl.ioctl(self.master, termios.TIOCSWINSZ,
                    struct.pack("HHHH", rows, cols, 0, 0))

    def start(self, syslog, args):
        cmd = syslog.command([DAEMON, *map(str, args)])
        self.process = subprocess.Popen(cmd, stdin=self.slave, stdout=self.slave,
                                        stderr=self.slave, start_new_session=True)
        os.close(self.slave)
        return self.process

    def write(self, data):
        os.write(self.master, data)

    def read_until(self, text, timeout=10.0):
        """Reads output until it holds text (bytes); returns all of it."""
        deadline = time.monotonic() + timeout
        while text not in self.output and time.monotonic() < deadline:
            ready, _, _ = select.select([self.master], [], [], 0.1)
            if ready:
                try:
                    chunk = os.read(self.master, 4096)
                except OSError:  # EIO: everybody closed the process side
                    break
                if not chunk:
                    break
                self.output += chunk
        return self.output

    def finish(self, timeout=10.0, close=True):
        """Reads everything until the supervisor ends; its exit status."""
        self.read_until(b"\0never\0", timeout=timeout)
        status = self.process.wait(timeout=timeout)
        if close:
            os.close(self.master)
        return status
