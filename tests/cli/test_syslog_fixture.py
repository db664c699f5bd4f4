"""The syslog fixture itself: records sent through the C library's syslog
inside its namespace arrive decoded, for root and for other users."""
import os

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


def test_the_host_log_is_untouched(syslog):
    # Outside the namespace /dev/log is not the test's socket.
    assert os.path.realpath("/dev/log") != syslog.path
