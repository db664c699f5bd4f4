"""Descriptors: inherited beyond what a select() set holds, and an
open-files limit so low that the client's pipes cannot all be made."""
import os
import resource

import pytest


def inherit_many(count):
    """A preexec function: the supervisor starts with count more open
    descriptors than its standard ones."""
    def prepare():
        resource.setrlimit(resource.RLIMIT_NOFILE, (count + 64, count + 64))
        fd = os.open("/dev/null", os.O_RDONLY)  # inheritable: opened here
        for target in range(3, count + 3):
            if target != fd:
                os.dup2(fd, target)
    return prepare


def test_descriptors_beyond_a_select_set(syslog, tmp_path):
    # 1100 inherited descriptors: the client's pipes get numbers above 1024.
    r = syslog.run(["-f", f"--stdout={tmp_path}/out", "--", "sh", "-c",
                    "echo out; echo err >&2"], preexec_fn=inherit_many(1100), close_fds=False)
    assert (r.returncode, r.stdout, r.stderr) == (0, "out\n", "err\n")
    assert (tmp_path / "out").read_text() == "out\n"


# The foreground supervisor needs its three standard descriptors, the
# pidfile, the output file, its wake-up pipe, the client's three pipes and
# the pipe that tells it when the client has been executed: 15.  Below that the client cannot be started, which is fatal and said in
# syslog, for which the failed start leaves a descriptor free; with only
# the standard ones and the pidfile there is none, and the message is lost.
@pytest.mark.parametrize("limit, outcome", [
    (64, "relayed"), (15, "relayed"), (14, "reported"), (8, "reported"), (4, "failed"),
])
def test_a_very_low_open_files_limit(syslog, tmp_path, limit, outcome):
    pidfile, out = tmp_path / "low.pid", tmp_path / "out"
    r = syslog.run(["-f", "-n", "low", f"--pidfile={pidfile}", f"--stdout={out}",
                    "--", "sh", "-c", "echo relayed"],
                   prefix=["prlimit", f"--nofile={limit}"], timeout=20)
    if outcome == "relayed":
        assert (r.returncode, r.stdout) == (0, "relayed\n")
        assert out.read_text() == "relayed\n"
        assert syslog.errors() == []
    else:
        assert (r.returncode, r.stdout) == (1, "")
        if outcome == "reported":
            assert syslog.errors() == ["low: fatal: failed to start: sh: Too many open files"]
    # Nothing left behind either way.
    assert not pidfile.exists()
    assert not (tmp_path / "low.clientpid").exists()
