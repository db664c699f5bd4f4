"""The named-daemon helper: at the end of a test it kills every process of
the daemon's and nothing else."""
import signal
import subprocess

from harness.named import NamedDaemon
from harness.process import alive, unique_name, wait_until


def test_kill_all_leaves_no_client_of_a_restart_behind(syslog, tmp_path):
    d = NamedDaemon(syslog, tmp_path, unique_name("harness"))
    try:
        d.serve(options=["--respawn"])
        first = d.clientpid()
        assert d.run("--restart", "--wait=10").returncode == 0
        supervisor, client = d.pid(), d.clientpid()
        assert client != first
    finally:
        d.kill_all()
    assert wait_until(lambda: not alive(supervisor) and not alive(client))


def test_kill_all_spares_a_process_a_pidfile_names_that_is_none_of_its_own(syslog,
                                                                         tmp_path):
    # A stale pidfile, or one a test wrote, may name anybody's process.
    d = NamedDaemon(syslog, tmp_path, unique_name("harness"))
    bystander = subprocess.Popen(["sleep", "30"])
    try:
        for path in (d.pidfile, d.clientpidfile):
            path.write_text(f"{bystander.pid}\n")
        d.kill_all()
    finally:
        bystander.terminate()
    assert bystander.wait(timeout=20) == -signal.SIGTERM
