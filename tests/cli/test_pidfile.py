"""The supervisor's own pidfile: locked for its whole life, in the
foreground and detached, and never shared."""
import fcntl
import os
import re
import time

import pytest

from harness.syslog import Record


@pytest.fixture
def held(tmp_path):
    """A pidfile that another live process holds locked."""
    path = tmp_path / "web.pid"
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
    os.write(fd, b"4242\n")
    fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    yield path
    os.close(fd)


def test_foreground_pidfile_is_removed_at_exit(daemon, tmp_path):
    path = tmp_path / "web.pid"
    r = daemon(["-f", f"--pidfile={path}", "-d2", "true"])
    assert r.returncode == 0, r.stderr
    lines = r.stderr.splitlines()
    assert "daemon: debug:  locking pidfile only (foreground)" in lines
    assert "daemon: debug:  atexit(daemon_close)" in lines
    assert not path.exists()


@pytest.mark.parametrize("args, shown", [
    (["-n", "web"], "web"),
    ([], "PIDFILE"),
])
def test_a_second_foreground_supervisor_is_refused(daemon, held, args, shown):
    r = daemon(["-f", f"--pidfile={held}", *args, "true"])
    assert r.returncode == 1
    name = "web" if args else "daemon"
    shown = str(held) if shown == "PIDFILE" else shown
    assert r.stderr == (f"{name}: fatal: failed to create pidfile for {shown}: "
                        "Resource temporarily unavailable\n")
    assert held.read_text() == "4242\n"  # not ours: left alone


def test_detached_named_daemon_logs_under_its_name(syslog, tmp_path):
    path = tmp_path / "web.pid"
    r = syslog.run(["-n", "web", f"--pidfile={path}", "-d2",
                    "--stdout=/nonexistent/out", "true"])
    assert r.returncode == 0  # the first process leaves at once
    records = syslog.records(
        wait_for=lambda rs: any("prepare_environment()" in x.text for x in rs))
    error = [x for x in records if x.priority == 3]
    # Both destinations were replaced by syslog ones after detaching; the
    # name stays the ident throughout.
    assert error == [Record(24, 3, "web", "web: failed to open /nonexistent/out "
                                         "to log client stdout: No such file or directory")]
    debug = [x for x in records if x.priority == 7]
    assert debug and {x.ident for x in debug} == {"web"}
    texts = [x.text for x in debug]
    # From detaching until the debug destination starts, records carry no
    # pid prefix; from then on they do.
    assert "web: debug:  setting umask to 022" in texts
    assert any(re.fullmatch(r"\[pid \d+\] web: debug: prepare_environment\(\)", t)
               for t in texts)
    # The detached supervisor ends (nothing to run yet) and removes its pidfile.
    for _ in range(200):
        if not path.exists():
            break
        time.sleep(0.01)
    assert not path.exists()


def test_detaching_onto_a_held_pidfile_fails_in_syslog(syslog, held):
    # And on the standard error of the start, which says it failed.
    r = syslog.run(["-n", "web", f"--pidfile={held}", "true"])
    assert (r.returncode, r.stderr) == (
        1, "web: fatal: failed to become a daemon: Resource temporarily unavailable\n")
    records = syslog.records(wait_for=lambda rs: rs)
    assert records == [Record(24, 3, "web", "web: fatal: failed to become a daemon: "
                                            "Resource temporarily unavailable")]
    assert held.read_text() == "4242\n"


def test_changing_user_first(daemon):
    r = daemon(["-f", "-u", "nobody", "-d2", "true"])
    assert r.returncode == 0, r.stderr
    assert "daemon: debug:  changing to user nobody/65534" in r.stderr.splitlines()
