"""The pidfile as the only lock: a supervisor killed with SIGKILL leaves a
stale pidfile that the next one takes over, and of 200 supervisors of one
name started at once exactly one survives."""
import os
import re
import signal
import subprocess

from harness.process import kill_all, pid_in, unique_name, wait_until
from harness.programs import DAEMON


def processes(marker):
    """Live processes whose command line holds marker: their pid and argv."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv = f.read().decode(errors="replace").split("\0")[:-1]
            with open(f"/proc/{entry}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except (FileNotFoundError, ProcessLookupError, IndexError):
            continue
        if state != "Z" and any(marker in a for a in argv):
            found[int(entry)] = argv
    return found


def test_a_stale_pidfile_is_taken_over(syslog, tmp_path):
    named = ["-n", "stale", f"--pidfiles={tmp_path}"]
    pidfile, clientpidfile = tmp_path / "stale.pid", tmp_path / "stale.clientpid"
    client = ["--", "sh", "-c", "exec sleep 600"]
    assert syslog.run([*named, *client]).returncode == 0
    assert wait_until(lambda: pid_in(clientpidfile))
    old, old_client = pid_in(pidfile), pid_in(clientpidfile)
    try:
        os.kill(old, signal.SIGKILL)
        assert wait_until(lambda: not os.path.exists(f"/proc/{old}/cmdline")
                          or processes(f"--pidfiles={tmp_path}").get(old) is None)
        assert pidfile.exists()  # stale: nobody removed it, nobody holds it
        assert syslog.run([*named, "--running"]).returncode == 1

        assert syslog.run([*named, *client]).returncode == 0
        assert wait_until(lambda: pid_in(clientpidfile) not in (None, old_client))
        new = int(pidfile.read_text())
        assert new != old and pidfile.read_text() == f"{new}\n"
        r = syslog.run([*named, "--running", "-v"])
        assert r.returncode == 0
        assert f"is running (pid {new})" in r.stdout
        assert syslog.run([*named, "--stop"]).returncode == 0
        assert wait_until(lambda: not pidfile.exists(), timeout=10)
    finally:
        kill_all([old_client])


def test_of_200_simultaneous_starts_one_survives(syslog, tmp_path):
    marker = f"--pidfiles={tmp_path}"
    # The clients are found by their title among all the machine's processes.
    name = unique_name("race")
    named = ["-n", name, marker]
    starts = " ".join(["start"] * 200)
    # One namespace, one shell: all 200 start within a few milliseconds.
    script = (f'for s in {starts}; do "$0" {" ".join(named)} -- sleep 600 & done; wait')
    r = subprocess.run(syslog.command(["sh", "-c", script, DAEMON]),
                       capture_output=True, text=True, timeout=60)
    # Every start that lost says so on its standard error.
    refusal = f"{name}: fatal: failed to become a daemon: Resource temporarily unavailable\n"
    assert (r.returncode, r.stderr) == (0, refusal * 199)
    try:
        def settled():
            supervisors = [p for p, argv in processes(marker).items() if argv[0] == DAEMON]
            return supervisors if len(supervisors) <= 1 else None
        survivors = wait_until(settled, timeout=30)
        assert survivors and len(survivors) == 1, processes(marker)
        [survivor] = survivors
        assert (tmp_path / f"{name}.pid").read_text() == f"{survivor}\n"
        assert wait_until(lambda: len(processes(f"{name}: sleep")) == 1)
        refused = syslog.records(
            wait_for=lambda rs: len([x for x in rs if "fatal" in x.text]) >= 199, timeout=20)
        fatal = [x.text for x in refused if "fatal" in x.text]
        assert len(fatal) == 199
        assert all(re.fullmatch(re.escape(name) + r": fatal: failed to become a daemon: "
                                r"Resource temporarily unavailable", t) for t in fatal)
        assert syslog.run([*named, "--stop"]).returncode == 0
        assert wait_until(lambda: not processes(marker), timeout=10)
    finally:
        kill_all(processes(marker))
        kill_all(processes(f"{name}: sleep"))
