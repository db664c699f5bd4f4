"""The syslog fixture itself: records sent through the C library's syslog
inside its namespace arrive decoded, for root and for other users."""
import os
import pathlib
import subprocess

import pytest

from harness.syslog import Record

SEND = ("import syslog; syslog.openlog('web', 0, syslog.LOG_LOCAL0);"
        "syslog.syslog(syslog.LOG_DAEMON | syslog.LOG_ERR, 'went 100% wrong');"
        "syslog.closelog(); syslog.openlog('x', syslog.LOG_PID);"
        "syslog.syslog(syslog.LOG_DEBUG, 'two\\nlines')")


@pytest.mark.parametrize("user", [None, "nobody"])
def test_records_are_decoded(syslog, user):
    import subprocess
    cmd = syslog.command(["/usr/bin/python3", "-c", SEND], user=user)
    subprocess.run(cmd, check=True, timeout=20)
    records = syslog.records(wait_for=lambda r: len(r) >= 2)
    assert records[0] == Record(24, 3, "web", "went 100% wrong")
    second = records[1]
    assert (second.facility, second.priority, second.ident, second.text) == \
        (8, 7, "x", "two\nlines")
    assert second.pid is not None and second.pid != os.getpid()


def test_what_is_no_record_is_reported_and_the_rest_still_arrives(syslog):
    cmd = syslog.command(["/usr/bin/python3", "-c",
                          "import socket, syslog; s = socket.socket(socket.AF_UNIX, "
                          "socket.SOCK_DGRAM); s.sendto(b'garbage', '/dev/log'); "
                          "syslog.syslog(syslog.LOG_ERR, 'after it')"])
    subprocess.run(cmd, check=True, timeout=20)
    with pytest.raises(AssertionError, match="not a syslog record: 'garbage'"):
        syslog.records()
    assert [r.text for r in syslog.received] == ["after it"]


def test_the_host_log_is_untouched(syslog):
    # Outside the namespace /dev/log is not the test's socket.
    assert os.path.realpath("/dev/log") != syslog.path


# A test run elsewhere on the machine that takes the placeholder at a path
# of the test's own and lets go of it when told to.
RUN = """
import sys
sys.path.insert(0, sys.argv[1])
from harness import devlog
devlog.DEV_LOG = sys.argv[2]
print(devlog.mount_target(), flush=True)
sys.stdin.readline()
devlog.release()
"""


def test_the_placeholder_outlives_every_run_but_the_last(tmp_path):
    # Removing it would take the /dev/log of the runs still going away.
    placeholder = tmp_path / "dev" / "log"
    harness = str(pathlib.Path(__file__).resolve().parents[1])
    runs = [subprocess.Popen(["/usr/bin/python3", "-c", RUN, harness, str(placeholder)],
                             text=True, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            for _ in range(2)]
    try:
        for run in runs:
            assert run.stdout.readline() == f"{placeholder}\n"
        assert placeholder.is_file()
        runs[0].communicate("\n", timeout=20)
        assert placeholder.is_file()
        runs[1].communicate("\n", timeout=20)
        assert not placeholder.exists()
    finally:
        for run in runs:
            if run.poll() is None:
                run.kill()
                run.wait()
    assert [run.returncode for run in runs] == [0, 0]
