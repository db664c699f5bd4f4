"""A named daemon of a test: started detached in a pidfile directory of the
test's own, asked about by later invocations, and killed at the end with
whatever clients it started."""
from .process import kill_all, pid_in


class NamedDaemon:
    def __init__(self, syslog, directory, name):
        self.syslog, self.dir, self.name = syslog, directory, name
        self.pidfile = directory / f"{name}.pid"
        self.clientpidfile = directory / f"{name}.clientpid"
        self.out = directory / "out"
        self.pids = []

    def args(self, *args):
        return ["-n", self.name, f"--pidfiles={self.dir}", *map(str, args)]

    def run(self, *args, **kw):
        return self.syslog.run(self.args(*args), **kw)

    def start(self, client, *options, **kw):
        """Starts `sh -c client` with its output in self.out."""
        return self.launch(f"--stdout={self.out}", *options, "--", "sh", "-c", client, **kw)

    def launch(self, *args, **kw):
        r = self.run(*args, **kw)
        self.note()
        return r

    def note(self):
        """Remembers the supervisor and client that run now."""
        self.pids += [p for p in (pid_in(self.pidfile), pid_in(self.clientpidfile)) if p]

    def pid(self):
        return int(self.pidfile.read_text())

    def clientpid(self):
        return int(self.clientpidfile.read_text())

    def text(self):
        return self.out.read_text() if self.out.exists() else ""

    def kill_all(self):
        # The supervisor first, so that no client comes after; then the
        # last client it started (a restart's, a respawn's).
        kill_all(self.pids + [p for p in (pid_in(self.pidfile),) if p])
        kill_all([p for p in (pid_in(self.clientpidfile),) if p])
