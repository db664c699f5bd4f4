"""Processes of the tests: waiting for them, running them as other users,
and names for them that no real daemon has."""
import os
import pwd
import signal
import time


def wait_until(predicate, timeout=10.0, step=0.02):
    """Polls predicate until it holds or timeout passes; returns its value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


def proc_stat(pid):
    """(command name, the fields after it: state, parent, ...) of a process,
    from /proc/PID/stat, or None when there is none.  The name may hold
    anything, ")" too, so the fields start after the last ")"."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            head, tail = f.read().rsplit(")", 1)
    except (FileNotFoundError, ProcessLookupError):
        return None
    return head.split("(", 1)[1], tail.split()


def alive(pid):
    """Whether the process runs (a zombie does not)."""
    stat = proc_stat(pid)
    return stat is not None and stat[1][0] != "Z"


def kill_all(pids):
    """SIGKILL to each of pids that is still there."""
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def as_user(cmd, user):
    """Prefixes cmd so that it runs with the ids of user, groups cleared."""
    if user is None:
        return list(cmd)
    entry = pwd.getpwnam(user)
    return ["setpriv", f"--reuid={entry.pw_uid}", f"--regid={entry.pw_gid}",
            "--init-groups", "--", *cmd]


def unique_name(word):
    """A daemon name for word that is this test run's alone: pidfiles in the
    machine's own directories (/var/run, /tmp) and process titles then meet
    neither a real daemon nor a test run beside this one."""
    return f"dmntest-{word}-{os.getpid()}"


def pid_in(path):
    """The pid in a pidfile, or None while there is none: a pidfile is made
    first and written after, so a reader can find it empty.  A FIFO put in
    its place holds none (and keeps the reader waiting for no writer), nor
    does a text that is no number."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    except FileNotFoundError:
        return None
    with open(fd) as f:
        text = f.read()
    return int(text) if text.endswith("\n") and text[:-1].isdigit() else None


def idle_with_its_client(pid):
    """Whether the supervisor pid has started its client and sleeps in its
    relay loop's wait (where the kernel tells the wait; else just asleep)."""
    try:
        children = open(f"/proc/{pid}/task/{pid}/children").read().split()
        wchan = open(f"/proc/{pid}/wchan").read()
    except FileNotFoundError:
        return False
    stat = proc_stat(pid)
    return (bool(children) and stat is not None and stat[1][0] == "S"
            and ("poll" in wchan or wchan == "0"))


def context_switches(pid):
    """How often the process has given up or lost the processor so far."""
    with open(f"/proc/{pid}/status") as f:
        fields = dict(line.split(":\t") for line in f.read().splitlines()
                      if "ctxt_switches" in line)
    return int(fields["voluntary_ctxt_switches"]) + int(fields["nonvoluntary_ctxt_switches"])


def sleeps_undisturbed(pid, seconds=1.0, spells=3):
    """Whether the process makes no context switch in one of a few spells of
    seconds: a wake-up of its own that comes within a spell shows in every
    one, a stray one of a loaded machine's in one or two."""
    for _ in range(spells):
        before = context_switches(pid)
        time.sleep(seconds)
        if context_switches(pid) == before:
            return True
    return False
