"""How a named daemon is doing: the status file its supervisor keeps beside
the pidfile, and what --running and --list add from it at --verbose=2:
uptimes, starts and the last client's end."""
import os
import re
import subprocess
import sys
import time

import pytest

from harness.process import pid_in, wait_until

# Fails twice, then runs: a flapping client that settles.
FLAPPING = ('n=$(cat "$0" 2>/dev/null || echo 0); n=$((n + 1)); echo $n > "$0"; '
            '[ $n -le 2 ] && exit 3; exec sleep 60')

RUNNING = re.compile(r"daemon:  web is running \(pid (\d+)\) \(clientpid (\d+)\)"
                     r" \(up (\d+)s\) \(client up (\d+)s\) \((\d+) starts\)"
                     r" \(last client (exited with \d+ status|killed by signal \d+)"
                     r" (\d+)s ago\)\n")


class Flapping:
    """The flapping client under a named, respawning supervisor in a
    pidfile directory of the test's own."""

    def __init__(self, syslog, tmp_path, prefix=(), env=None):
        self.syslog, self.dir, self.prefix, self.env = syslog, tmp_path, prefix, env
        self.count = tmp_path / "count"
        self.pidfile = tmp_path / "web.pid"
        self.clientpidfile = tmp_path / "web.clientpid"
        self.status = tmp_path / "web.status"

    def start(self):
        r = self.syslog.run(["-n", "web", f"--pidfiles={self.dir}", "-r", "--",
                             "sh", "-c", FLAPPING, str(self.count)], prefix=self.prefix,
                            env=self.env)
        assert r.returncode == 0, r.stderr
        assert wait_until(lambda: self.count.exists() and self.count.read_text() == "3\n"
                          and pid_in(self.clientpidfile))

    def ask(self, *args, prefix=()):
        return self.syslog.run(["-n", "web", f"--pidfiles={self.dir}", *args], prefix=prefix,
                               env=self.env)

    def running(self, prefix=()):
        """--running --verbose=2, parsed."""
        r = self.ask("--running", "--verbose=2", prefix=prefix)
        assert r.returncode == 0
        m = RUNNING.fullmatch(r.stdout)
        assert m, r.stdout
        pid, client, up, client_up, starts, end, ago = m.groups()
        return (int(pid), int(client), int(up), int(client_up), int(starts), end, int(ago))

    def stop(self):
        if self.pidfile.exists():
            self.ask("--stop", "--wait=10")


@pytest.fixture
def flapping(syslog, tmp_path):
    f = Flapping(syslog, tmp_path)
    yield f
    f.stop()


def status_fields(path):
    return dict(line.split(" ", 1) for line in path.read_text().splitlines())


def test_a_flapping_client(flapping):
    flapping.start()
    pid, client = pid_in(flapping.pidfile), pid_in(flapping.clientpidfile)
    got = flapping.running()
    assert got[:2] == (pid, client)
    up, client_up, starts, end, ago = got[2:]
    assert (starts, end) == (3, "exited with 3 status")
    assert client_up <= up < 30 and ago <= up
    # The uptime grows, in whole seconds.
    assert wait_until(lambda: flapping.running()[2] > up, timeout=5)
    # The file itself, for scripts.
    fields = status_fields(flapping.status)
    assert (fields["pid"], fields["client_pid"], fields["client_ready"], fields["starts"],
            fields["last_end"]) == (str(pid), str(client), "no", "3", "exited 3")
    assert re.fullmatch(r"\d+\.\d{6}", fields["start"])
    assert float(fields["start"]) <= float(fields["last_end_at"]) \
        <= float(fields["client_start"])
    # Today's forms stay as they are.
    r = flapping.ask("--running", "-v")
    assert r.stdout == f"daemon:  web is running (pid {pid}) (clientpid {client})\n"
    r = flapping.ask("--running")
    assert (r.returncode, r.stdout) == (0, "")
    r = flapping.syslog.run(["--list", f"--pidfiles={flapping.dir}", "-v"])
    assert r.stdout == f"web is running (pid {pid}) (client pid {client})\n"
    # A client killed by a signal.
    assert flapping.ask("--signal=kill").returncode == 0
    assert wait_until(lambda: pid_in(flapping.clientpidfile) not in (None, client))
    client = pid_in(flapping.clientpidfile)
    got = flapping.running()
    assert got[1] == client and got[4:6] == (4, "killed by signal 9")
    # --list tells the same, and nothing more of a daemon that is not
    # running.
    (flapping.dir / "gone.pid").write_text("1\n")
    r = flapping.syslog.run(["--list", f"--pidfiles={flapping.dir}", "--verbose=2"])
    m = re.fullmatch(rf"gone is not running\nweb is running \(pid {pid}\) \(client pid "
                     rf"{client}\) \(up \d+s\) \(client up \d+s\) \(4 starts\) \(last "
                     r"client killed by signal 9 \d+s ago\)\n", r.stdout)
    assert m, r.stdout
    flapping.stop()
    assert wait_until(lambda: not flapping.pidfile.exists())
    assert not flapping.status.exists()
    assert not any(p.name.startswith("web.status") for p in flapping.dir.iterdir())


# Half a lifetime of boots ahead: a reader that took the supervisor's clock
# for its own would see some 5671 days.
OFFSET = 490000000


@pytest.mark.parametrize("where", ["supervisor", "reader"])
def test_a_clock_of_another_time_namespace(syslog, tmp_path, where):
    """The supervisor's clock since boot and the reader's differ by years:
    every figure is still the few seconds it has been."""
    ahead = ["unshare", "--time", f"--boottime={OFFSET}", f"--monotonic={OFFSET}"]
    f = Flapping(syslog, tmp_path, prefix=ahead if where == "supervisor" else ())
    try:
        f.start()
        fields = status_fields(f.status)
        since_boot = float(open("/proc/uptime").read().split()[0])
        offset = OFFSET if where == "supervisor" else 0
        assert 0 <= float(fields["start"]) - offset <= since_boot
        # Long enough for the last end to be seconds ago, not just now.
        assert wait_until(lambda: f.running()[3] >= 2)
        for reader in (ahead, ()):
            up, client_up, starts, end, ago = f.running(prefix=reader)[2:]
            assert (starts, end) == (3, "exited with 3 status")
            # The end came just before the client's start.
            assert client_up <= up < 30 and client_up - 1 <= ago <= up
    finally:
        f.stop()


# The wall clock of the processes that load it, moved by the seconds in the
# file FAKE_CLOCK_STEP names, read at every call: a clock step of the
# test's own, never the machine's.
FAKE_CLOCK = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

static long step(void)
{
	const char *path = getenv("FAKE_CLOCK_STEP");
	FILE *f = path ? fopen(path, "r") : NULL;
	long s = 0;
	if (f) {
		if (fscanf(f, "%ld", &s) != 1)
			s = 0;
		fclose(f);
	}
	return s;
}

int clock_gettime(clockid_t id, struct timespec *ts)
{
	int (*real)(clockid_t, struct timespec *) = dlsym(RTLD_NEXT, "clock_gettime");
	int rc = real(id, ts);
	if (rc == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE))
		ts->tv_sec += step();
	return rc;
}

time_t time(time_t *t)
{
	struct timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	if (t)
		*t = ts.tv_sec;
	return ts.tv_sec;
}

int gettimeofday(struct timeval *tv, void *tz)
{
	struct timespec ts;
	(void)tz;
	clock_gettime(CLOCK_REALTIME, &ts);
	tv->tv_sec = ts.tv_sec;
	tv->tv_usec = ts.tv_nsec / 1000;
	return 0;
}
"""


@pytest.fixture(scope="module")
def fake_clock(tmp_path_factory):
    d = tmp_path_factory.mktemp("fakeclock")
    (d / "fakeclock.c").write_text(FAKE_CLOCK)
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", d / "fakeclock.so",
                    d / "fakeclock.c", "-ldl"], check=True)
    return d / "fakeclock.so"


YEAR = 365 * 86400


@pytest.mark.parametrize("step", [56 * YEAR, -15 * YEAR], ids=["first time sync", "back"])
def test_the_system_clock_stepped(syslog, tmp_path, fake_clock, step):
    """A board's first time sync moves the wall clock by decades: nothing
    the status shows moves with it."""
    steps = tmp_path / "step"
    steps.write_text("0\n")
    env = dict(os.environ, LD_PRELOAD=str(fake_clock), FAKE_CLOCK_STEP=str(steps),
               ASAN_OPTIONS="detect_leaks=0:verify_asan_link_order=0")
    f = Flapping(syslog, tmp_path, env=env)
    try:
        f.start()
        # Long enough for the last end to be seconds ago, not just now.
        assert wait_until(lambda: f.running()[3] >= 2)
        before = f.running()
        steps.write_text(f"{step}\n")
        # The step reaches the supervisor's clock: its stamps move with it.
        out = tmp_path / "out"
        r = syslog.run(["-f", f"--stdout={out}", "--timestamp", "--", "echo"], env=env)
        assert r.returncode == 0
        stamped = time.mktime(time.strptime(out.read_text()[:17], "%Y%m%d %H:%M:%S"))
        assert abs(stamped - time.time() - step) < 60
        up, client_up, starts, end, ago = f.running()[2:]
        assert (starts, end) == (3, "exited with 3 status")
        assert before[2] <= up < 30 and client_up <= up and client_up - 1 <= ago <= up
    finally:
        f.stop()


def test_a_status_file_that_cannot_be_written(flapping):
    """Reported once; the daemon runs, respawns and answers as before."""
    flapping.status.mkdir()
    flapping.start()
    errors = [e for e in flapping.syslog.errors() if "status file" in e]
    assert errors == [f"web: failed to write status file {flapping.status}: Is a directory"]
    pid, client = pid_in(flapping.pidfile), pid_in(flapping.clientpidfile)
    r = flapping.ask("--running", "--verbose=2")
    assert re.fullmatch(rf"daemon:  web is running \(pid {pid}\) \(clientpid {client}\) "
                        r"\(up \d+s\) \(client up \d+s\)\n", r.stdout), r.stdout
    assert len(flapping.syslog.errors()) == 3  # the two ends and the one failure
    flapping.stop()
    assert wait_until(lambda: not flapping.pidfile.exists())
    assert flapping.status.is_dir() and not os.listdir(flapping.status)


def test_no_status_file_without_a_name(syslog, tmp_path):
    r = syslog.run(["-f", f"--pidfiles={tmp_path}", "--", "true"])
    assert r.returncode == 0
    assert list(tmp_path.iterdir()) == []


def test_a_client_whose_name_holds_parentheses(syslog, tmp_path):
    """/proc shows the command name between parentheses, and the name may
    hold them, and spaces, too: the start time is still found."""
    rename = ("import ctypes, time; ctypes.CDLL(None).prctl(15, b'x) 1 2 3 (y', 0, 0, 0); "
              "time.sleep(60)")
    f = Flapping(syslog, tmp_path)
    r = syslog.run(["-n", "web", f"--pidfiles={tmp_path}", "--", sys.executable, "-c", rename])
    try:
        assert r.returncode == 0, r.stderr
        client = wait_until(lambda: pid_in(f.clientpidfile))
        assert wait_until(lambda: open(f"/proc/{client}/comm").read() == "x) 1 2 3 (y\n")
        r = f.ask("--running", "--verbose=2")
        assert re.fullmatch(r"daemon:  web is running \(pid \d+\) \(clientpid \d+\) \(up "
                            r"(\d+)s\) \(client up (\d)s\) \(1 start\)\n", r.stdout), r.stdout
    finally:
        f.stop()


def test_the_client_reports_ready(syslog, tmp_path):
    """The status file says whether the current client has said it is
    ready, from its start on."""
    go = tmp_path / "go"
    f = Flapping(syslog, tmp_path)
    client = f'while [ ! -e {go} ]; do sleep 0.01; done; echo >&3; exec sleep 60'
    start = syslog.popen(["-n", "web", f"--pidfiles={tmp_path}", "--notify-fd=3", "--",
                          "sh", "-c", client])
    try:
        assert wait_until(lambda: pid_in(f.clientpidfile))
        assert status_fields(f.status)["client_ready"] == "no"
        go.touch()
        assert start.wait(timeout=20) == 0  # a start returns once its client is ready
        fields = status_fields(f.status)
        assert (fields["client_ready"], fields["client_pid"], fields["starts"]) == \
            ("yes", str(pid_in(f.clientpidfile)), "1")
    finally:
        start.wait(timeout=20)
        f.stop()
