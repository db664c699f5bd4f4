"""Where the supervisor's own messages go: standard error until its error
and debug destinations start, then syslog or files."""
import os
import re
import stat

import pytest

from harness.process import unique_name
from harness.programs import UNIT_TESTS
from harness.syslog import Record

STAMP = r"\d{8} \d\d:\d\d:\d\d "
ENOENT = "No such file or directory"
# Named runs here lock their pidfile in the standard directory.
WEB = unique_name("web")


def test_errors_go_to_syslog_once_the_destination_starts(syslog):
    r = syslog.run(["-n", WEB, "-f", "--stdout=/nonexistent/out", "true"])
    assert (r.returncode, r.stderr) == (0, "")
    errors = [rec for rec in syslog.records() if rec.priority == 3]
    assert errors == [Record(24, 3, WEB,
                             f"{WEB}: failed to open /nonexistent/out to log client stdout: {ENOENT}")]


def test_errors_before_that_go_to_standard_error(syslog):
    r = syslog.run(["-f", "-n", WEB, "--chdir=/nonexistent", "true"])
    assert r.returncode == 1
    assert r.stderr == f"{WEB}: fatal: failed to change directory to /nonexistent: {ENOENT}\n"
    assert syslog.records() == []


def test_errlog_syslog_destination(syslog):
    r = syslog.run(["-f", "--errlog=local0.crit", "--stderr=/nonexistent/err", "true"])
    assert r.returncode == 0
    assert syslog.records() == [Record(128, 2, "daemon",
                                       f"daemon: failed to open /nonexistent/err to log client stderr: {ENOENT}")]


def test_errlog_file_gets_timestamped_records(daemon, tmp_path):
    log = tmp_path / "errors.log"
    r = daemon(["-f", f"--errlog={log}", "--stdout=/nonexistent/out", "true"])
    assert (r.returncode, r.stderr) == (0, "")
    assert re.fullmatch(STAMP + f"daemon: failed to open /nonexistent/out to log client stdout: {ENOENT}\n",
                        log.read_text())


@pytest.mark.parametrize("spec", ["daemon.warn", "daemon", "kern.emerg"])
def test_names_that_are_no_syslog_destinations_are_files(daemon, tmp_path, spec):
    # Relative to the working directory at the time the destination starts.
    r = daemon(["-f", f"--errlog={spec}", "--stdout=/nonexistent/out", "true"], cwd=tmp_path)
    assert r.returncode == 0
    assert "failed to open /nonexistent/out" in (tmp_path / spec).read_text()


def test_debug_records_carry_the_writers_pid(syslog, tmp_path):
    r = syslog.run(["-f", "-d2", "--stdout", str(tmp_path / "out"), "true"])
    assert r.returncode == 0
    debug = [rec for rec in syslog.records() if rec.priority == 7]
    assert debug and all(rec.facility == 24 and rec.ident == "daemon" for rec in debug)
    writer = {}
    for rec in debug:
        m = re.match(r"\[pid (\d+)\] daemon: debug: *(.*)", rec.text)
        writer.setdefault(m.group(2), m.group(1))
    # The prefix names the process that wrote the record: the client's own
    # records, written between fork and exec, carry the client's pid.
    assert writer["spawn_child()"] != writer["prepare_child()"]
    assert writer["spawn_child()"] == writer["examine_child(pid = %s)" % writer["prepare_child()"]]
    assert f"opening client output file {tmp_path}/out" in writer


def test_debug_file_records(daemon, tmp_path):
    log = tmp_path / "debug.log"
    r = daemon(["-f", "-d1", f"--dbglog={log}", "true"])
    assert r.returncode == 0
    lines = log.read_text().splitlines()
    assert lines and all(re.fullmatch(STAMP + r"\[pid \d+\] daemon: debug: .*", l)
                         for l in lines)
    assert re.fullmatch(STAMP + r"\[pid \d+\] daemon: debug: prepare_environment\(\)", lines[0])


@pytest.mark.parametrize("umask, mode", [(None, 0o644), ("027", 0o640)])
def test_client_output_files_are_created(daemon, tmp_path, umask, mode):
    args = ["-f", f"--output={tmp_path}/both"] + ([f"--umask={umask}"] if umask else [])
    r = daemon([*args, "true"])
    assert (r.returncode, r.stderr) == (0, "")
    assert stat.S_IMODE(os.stat(tmp_path / "both").st_mode) == mode


def test_replacing_a_syslog_channel_keeps_the_ident(syslog):
    # The library's own test sends through channels that replace each other.
    import subprocess
    cmd = syslog.command([UNIT_TESTS, "--gtest_filter=ChanSyslogLive.*"])
    r = subprocess.run(cmd, env=dict(os.environ, DAEMON_TEST_SYSLOG="1"),
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stdout
    assert syslog.records() == [
        Record(128, 6, "second", "100% done %s %n"),
        Record(24, 7, "third", "after the last one closed"),
    ]
