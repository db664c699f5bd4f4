"""A named daemon of a test: started detached in a pidfile directory (the
test's own, or the default one of root or of another user), asked about by
later invocations, and stopped or killed at the end with whatever clients
it started."""
import os
import pathlib

from .process import kill_all, pid_in, proc_stat, wait_until


def _stat(pid):
    """(command name, parent, start time) of a live process, or None."""
    stat = proc_stat(pid)
    if stat is None:
        return None
    name, fields = stat
    return name, int(fields[1]), fields[19]


def default_pidfile_dir(user=None):
    """Where a supervisor run by user (None: root) keeps its pidfiles when
    no --pidfiles is given."""
    return pathlib.Path("/var/run" if user in (None, "root") else "/tmp")


class NamedDaemon:
    def __init__(self, syslog, directory, name, user=None):
        """directory None: the default pidfile directory of user; user None:
        root."""
        self.syslog, self.dir, self.name, self.user = syslog, directory, name, user
        base = pathlib.Path(directory) if directory is not None else default_pidfile_dir(user)
        self.pidfile = base / f"{name}.pid"
        self.clientpidfile = base / f"{name}.clientpid"
        self.out = base / f"{name}.out"
        self.started = {}  # pid: (start time, whether a supervisor)

    def args(self, *args):
        pidfiles = [f"--pidfiles={self.dir}"] if self.dir is not None else []
        return ["-n", self.name, *pidfiles, *map(str, args)]

    def run(self, *args, **kw):
        """Runs the binary for this daemon, as its user unless user= says."""
        kw.setdefault("user", self.user)
        return self.syslog.run(self.args(*args), **kw)

    def ask(self, *command, verbose=False, **kw):
        """A later invocation about this daemon (--running, --stop, ...)."""
        return self.run(*command, *(["-v"] if verbose else []), **kw)

    def start(self, client, *options, **kw):
        """Starts `sh -c client` with its output in self.out."""
        return self.launch(f"--stdout={self.out}", *options, "--", "sh", "-c", client, **kw)

    def serve(self, *client, options=(), wait_for=None):
        """Starts client (by default a long sleep) with options and nothing
        else; requires the start to succeed and returns the supervisor's pid
        once wait_for (by default the client pidfile) holds a pid."""
        r = self.launch(*options, "--", *(client or ["sleep", "60"]))
        assert r.returncode == 0, r.stderr
        assert wait_until(lambda: pid_in(wait_for or self.clientpidfile))
        self.note()
        return self.pid()

    def launch(self, *args, **kw):
        r = self.run(*args, **kw)
        self.note()
        return r

    def note(self):
        """Remembers the supervisor that runs now and its client: the
        binary's process in the pidfile and its child in the client pidfile.
        Anything else a pidfile names (a stale pid, a test's own process)
        is none of ours."""
        supervisor = pid_in(self.pidfile)
        s = _stat(supervisor) if supervisor else None
        if not s or s[0] != "daemon":
            return
        self.started[supervisor] = (s[2], True)
        client = pid_in(self.clientpidfile)
        c = _stat(client) if client else None
        if c and c[1] == supervisor:
            self.started[client] = (c[2], False)

    def pid(self):
        return int(self.pidfile.read_text())

    def clientpid(self):
        return int(self.clientpidfile.read_text())

    def text(self):
        return self.out.read_text() if self.out.exists() else ""

    def stop(self):
        """Stops the daemon as its user would and waits until its pidfile is
        gone, then kills whatever is left of it; returns whether the stop
        itself left neither pidfile behind.  A daemon never started is not
        asked: its pidfile is a test's own."""
        if self.started and self.pidfile.exists():
            self.ask("--stop")
            wait_until(lambda: not self.pidfile.exists(), timeout=5)
        gone = not self.pidfile.exists() and not self.clientpidfile.exists()
        self.kill_all()
        return gone

    def kill_all(self):
        """SIGKILL to every supervisor and client noted that still runs, and
        to the last client started (a restart's, a respawn's); supervisors
        first, so that no client comes after."""
        self.note()
        live = [(pid, supervisor) for pid, (start, supervisor) in self.started.items()
                if (_stat(pid) or (None, None, None))[2] == start]
        kill_all([pid for pid, supervisor in live if supervisor])
        kill_all([pid for pid, supervisor in live if not supervisor])
        if self.dir is None:
            # The machine's own directory keeps no pidfile of a test.
            for path in (self.pidfile, self.clientpidfile, self.out):
                try:
                    os.unlink(path)
                except FileNotFoundError:
                    pass
