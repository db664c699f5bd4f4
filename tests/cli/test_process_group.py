"""--process-group: a shell-script client that starts a helper is stopped,
restarted, signalled and ended whole; without the option only the client's
own pid is signalled and the helper lives on."""
import re
import signal

import pytest

from harness.process import alive, kill_all, wait_until

# Each generation tries the lock that its predecessor's helper holds, says
# whether it got it, and leaves a helper (a background sleep) holding it.
# The first generation ends by itself when asked to (END); later ones wait.
CLIENT = """{prefix}
exec 9>>{dir}/lock
if flock -n 9; then echo "free $$" >> {dir}/log; else echo "busy $$" >> {dir}/log; fi
{helper} &
echo "helper $!" >> {dir}/log
if [ -n "{end}" ] && [ ! -e {dir}/ended ]; then : > {dir}/ended; exit 3; fi
wait
"""
# It holds the client's output open too: the relay would wait for it.
HELPER = "sleep 1000"
# One that does not, so that the relay ends with the client.
QUIET = "sleep 1000 >/dev/null 2>&1"
# A helper that only SIGKILL ends.
STUBBORN = "(trap '' TERM; exec sleep 1000)"


class Group:
    """A foreground supervisor of a named daemon with CLIENT, in the test's
    own directory; everything left is killed at the end."""

    def __init__(self, syslog, directory):
        self.syslog, self.dir, self.name = syslog, directory, "dmntest-group"
        self.proc = None

    def named(self, *args):
        return self.syslog.run(["-n", self.name, f"--pidfiles={self.dir}", *args])

    def start(self, *options, helper=HELPER, end=False, prefix=""):
        client = CLIENT.format(dir=self.dir, helper=helper, end="1" if end else "",
                               prefix=prefix)
        self.proc = self.syslog.popen(["-f", "-n", self.name, f"--pidfiles={self.dir}",
                                       "--respawn", *options, "--", "sh", "-c", client])
        assert wait_until(lambda: len(self.entries("helper")) >= 1)

    def entries(self, word):
        log = self.dir / "log"
        text = log.read_text() if log.exists() else ""
        return [int(pid) for w, pid in re.findall(r"(\w+) (\d+)\n", text) if w == word]

    def generations(self):
        log = self.dir / "log"
        return re.findall(r"^(free|busy)", log.read_text(), re.M)

    def clean_up(self):
        kill_all(self.entries("helper") + self.entries("free") + self.entries("busy"))
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def group(syslog, tmp_path):
    g = Group(syslog, tmp_path)
    yield g
    g.clean_up()


def ask(group, how, process_group):
    """Makes the first client end: returns whether a new one follows."""
    if how == "stop":
        assert group.named("--stop", "--wait=20").returncode == 0
        assert group.proc.wait(timeout=20) == 0
        return False
    if how == "restart":
        assert group.named("--restart", "--wait=20").returncode == 0
    elif how == "signal":
        extra = ["--process-group"] if process_group else []
        assert group.named(*extra, "--signal=TERM").returncode == 0
    return True


@pytest.mark.parametrize("pty", [False, True], ids=["pipes", "pty"])
@pytest.mark.parametrize("timeout", [[], ["--stop-timeout=5"]], ids=["", "stop-timeout"])
@pytest.mark.parametrize("how", ["stop", "restart", "signal", "end"])
def test_the_whole_group_ends_before_the_next_client(group, how, timeout, pty):
    group.start("--process-group", *timeout, *(["--pty"] if pty else []),
                end=how == "end")
    [helper] = group.entries("helper")[:1]
    if ask(group, how, True):
        assert wait_until(lambda: len(group.generations()) == 2, timeout=20)
        # The respawned client found the lock free: the helper had gone.
        assert group.generations() == ["free", "free"]
    assert not alive(helper)


@pytest.mark.parametrize("how", ["stop", "restart", "signal", "end"])
def test_without_the_option_the_helper_survives(group, how):
    group.start(helper=QUIET, end=how == "end")
    [helper] = group.entries("helper")[:1]
    if ask(group, how, False):
        assert wait_until(lambda: len(group.generations()) == 2, timeout=20)
        assert group.generations() == ["free", "busy"]
    assert alive(helper)


@pytest.mark.parametrize("timeout, seconds", [("--stop-timeout=1", 1), (None, 3)])
def test_a_helper_that_ignores_sigterm_gets_sigkill(group, timeout, seconds):
    # The client itself ends on SIGTERM; what it left only on SIGKILL, after
    # --stop-timeout or the default of 3 seconds.
    group.start("--process-group", *([timeout] if timeout else []), helper=STUBBORN)
    [helper] = group.entries("helper")
    assert group.named("--stop", "--wait=20").returncode == 0
    assert group.proc.wait(timeout=20) == 0
    assert not alive(helper)
    # Seen as soon as the client has ended: it held the client's output.
    client = group.entries("free")[0]
    plural = "" if seconds == 1 else "s"
    assert [x.text for x in group.syslog.records()] == [
        f"{group.name}: process group {client} did not end within {seconds} "
        f"second{plural} of SIGTERM, sending SIGKILL",
        f"{group.name}: client (pid {client}) killed by signal 15, stopping"]


def test_signal_reaches_the_group_with_a_signal_it_names(group):
    # Not only SIGTERM: the helper is stopped and continued with the group.
    group.start("--process-group")
    [helper] = group.entries("helper")
    assert group.named("--process-group", "--signal=STOP").returncode == 0
    state = lambda: open(f"/proc/{helper}/stat").read().rsplit(")", 1)[1].split()[0]
    assert wait_until(lambda: state() == "T")
    assert group.named("--process-group", "--signal=CONT").returncode == 0
    assert wait_until(lambda: state() == "S")
    assert group.proc.poll() is None
    group.proc.send_signal(signal.SIGTERM)
    assert group.proc.wait(timeout=20) == 0
    assert not alive(helper)


def test_stop_timeout_kills_the_whole_group(group):
    # The client ignores SIGTERM, and so does its helper, which inherits that.
    group.start("--process-group", "--stop-timeout=1", prefix="trap '' TERM")
    [helper] = group.entries("helper")
    assert group.named("--stop", "--wait=20").returncode == 0
    assert group.proc.wait(timeout=20) == 0
    assert not alive(helper)
    client = group.entries("free")[0]
    assert [x.text for x in group.syslog.records()] == [
        f"{group.name}: client (pid {client}) did not end within 1 second of SIGTERM, "
        "sending SIGKILL",
        f"{group.name}: client (pid {client}) killed by signal 9, stopping"]


@pytest.mark.parametrize("signo", [signal.SIGINT, signal.SIGQUIT])
def test_an_interrupt_in_the_foreground_reaches_the_group(group, signo):
    # A terminal sends it to its foreground group: the supervisor's, which
    # the client's group is not.  The supervisor ends with its client.
    group.start("--process-group")
    [helper] = group.entries("helper")
    group.proc.send_signal(signo)
    assert group.proc.wait(timeout=20) == 0
    assert not alive(helper)
    client = group.entries("free")[0]
    assert [x.text for x in group.syslog.records()] == [
        f"{group.name}: client (pid {client}) killed by signal {int(signo)}, stopping"]
