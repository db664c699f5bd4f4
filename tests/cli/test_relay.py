"""Relaying: the client's output to the terminal, files and syslog, and the
supervisor's standard input to the client, without losing data or hanging."""
import hashlib
import os
import pathlib
import re
import signal
import subprocess
import threading
import time

import pytest

from harness.process import idle_with_its_client, sleeps_undisturbed, unique_name, wait_until
from harness.syslog import Record


def test_foreground_copies_and_file_destinations(syslog, tmp_path):
    r = syslog.run(["-f", f"--stdout={tmp_path}/o", f"--stderr={tmp_path}/e", "--",
                    "sh", "-c", "echo out; echo err >&2"])
    assert (r.returncode, r.stdout, r.stderr) == (0, "out\n", "err\n")
    assert (tmp_path / "o").read_text() == "out\n"
    assert (tmp_path / "e").read_text() == "err\n"


def test_output_to_syslog_line_by_line(syslog):
    client = "printf 'a\\n\\nb'; sleep 0.3; printf 'par'; sleep 0.3; printf 'tial\\n' >&2"
    web = unique_name("web")  # its pidfile is in the standard directory
    r = syslog.run(["-f", "-n", web, "--stdout=local0.info", "--stderr=local1.err",
                    "--", "sh", "-c", client])
    assert r.returncode == 0
    assert syslog.records() == [
        # One read: three lines, the middle one empty.
        Record(128, 6, web, "a"), Record(128, 6, web, ""), Record(128, 6, web, "b"),
        # A line written in two pieces: two messages.
        Record(128, 6, web, "par"), Record(136, 3, web, "tial"),
    ]


def test_syslog_messages_are_cut_at_every_8192_bytes_read(syslog):
    # One write of a 20000-character line: the supervisor may take it in at
    # once, but syslog gets what reads of at most 8192 bytes give it.
    client = "import os; os.write(1, b'a' * 20000 + b'\\n')"
    r = syslog.run(["-f", "--stdout=local0.info", "--", "/usr/bin/python3", "-c", client])
    assert r.returncode == 0
    assert r.stdout == "a" * 20000 + "\n"
    assert [(x.facility, len(x.text)) for x in syslog.records()] == [
        (128, 8192), (128, 8192), (128, 3616)]


# 64 KiB on each stream, written while the supervisor is stopped, so that
# both wait in full when it goes on.
BOTH_STREAMS = r"""
import os, sys, time
go, done = sys.argv[1], sys.argv[2]
open(done + ".ready", "w").close()
while not os.path.exists(go):
    time.sleep(0.01)
os.write(1, b"o" * 65536)
os.write(2, b"e" * 65536)
open(done, "w").close()
"""


@pytest.mark.parametrize("where", ["output file", "one file, rotated", "syslog",
                                   "terminal"])
def test_a_destination_of_both_streams_gets_them_pass_by_pass(syslog, tmp_path, where):
    # Each stream is read 8192 bytes a pass where both go to one place, so
    # that it gets them interleaved, never all of one before the other.
    f, go, done = tmp_path / "f", tmp_path / "go", tmp_path / "done"
    options = {"output file": [f"--output={f}"],
               "one file, rotated": [f"--stdout={f}", f"--stderr={f}", "--rotate=1M"],
               "syslog": ["--output=local0.info"],
               "terminal": []}[where]
    # Our own copies: to f in the terminal's case, else to files of their own.
    copies = [f, f] if where == "terminal" else [tmp_path / "o", tmp_path / "e"]
    with open(copies[0], "ab") as ours_out, open(copies[1], "ab") as ours_err:
        p = syslog.popen(["-f", *options, "--", "/usr/bin/python3", "-c", BOTH_STREAMS,
                          str(go), str(done)], stdout=ours_out, stderr=ours_err)
        try:
            assert wait_until(lambda: os.path.exists(f"{done}.ready"))
            os.kill(p.pid, signal.SIGSTOP)
            go.touch()
            assert wait_until(done.exists)
        finally:
            os.kill(p.pid, signal.SIGCONT)
        assert p.wait(timeout=30) == 0
    if where == "syslog":
        got = "".join(x.text for x in syslog.records() if x.facility == 128)
    else:
        got = f.read_text()
    assert sorted(got) == sorted("o" * 65536 + "e" * 65536)
    runs = [len(m.group()) for m in re.finditer(r"o+|e+", got)]
    assert max(runs) <= 8192, runs[:8]


def test_standard_input_goes_to_the_client_and_its_end_closes_it(syslog):
    r = syslog.run(["-f", "cat"], input="hello\nworld\n")
    assert (r.returncode, r.stdout) == (0, "hello\nworld\n")


def test_in_the_background_the_client_input_is_closed_at_once(syslog, tmp_path):
    seen = tmp_path / "eof"
    r = syslog.run(["--", "sh", "-c", f"cat; echo yes > {seen}"])
    assert r.returncode == 0
    assert wait_until(lambda: seen.exists() and seen.read_text() == "yes\n")


@pytest.mark.parametrize("option, relayed", [(None, "early\nlate\n"),
                                             ("--ignore-eof", None)])
def test_output_after_the_client_ended(syslog, option, relayed):
    # A grandchild keeps the client's output open after the client ended.
    client = "(sleep 1; echo late) & echo early"
    args = ["-f"] + ([option] if option else []) + ["--", "sh", "-c", client]
    r = syslog.run(args)
    assert r.returncode == 0
    if relayed:
        assert r.stdout == relayed
    else:
        assert "late" not in r.stdout


def expected_pattern():
    return subprocess.run(["seq", "-w", "0", "8388607"], capture_output=True,
                          check=True).stdout


@pytest.mark.parametrize("storm", [False, True])
def test_a_big_burst_then_exit_loses_nothing(syslog, tmp_path, storm):
    out = tmp_path / "out"
    # 64 MiB, written as fast as the pipe takes it, then the client exits.
    p = syslog.popen(["-f", f"--stdout={out}", "--", "seq", "-w", "0", "8388607"],
                     stdout=subprocess.DEVNULL)
    stop = threading.Event()

    def pester():
        while not stop.is_set():
            for signo in (signal.SIGCHLD, signal.SIGWINCH, signal.SIGURG):
                try:
                    os.kill(p.pid, signo)
                except ProcessLookupError:
                    return

    storm_thread = threading.Thread(target=pester) if storm else None
    if storm_thread:
        storm_thread.start()
    try:
        status = p.wait(timeout=120)
    finally:
        stop.set()
        if storm_thread:
            storm_thread.join()
    assert status == 0
    data = out.read_bytes()
    assert len(data) == 64 << 20
    assert hashlib.sha256(data).digest() == hashlib.sha256(expected_pattern()).digest()


CHATTY = """
import os, sys
# Writes a lot before it reads anything, then reads all its input.
for _ in range(256):
    os.write(1, b"x" * 4096)
n = 0
while True:
    chunk = os.read(0, 65536)
    if not chunk:
        break
    n += len(chunk)
print(n, file=sys.stderr)
"""


def test_input_and_output_both_full_do_not_hang(syslog, tmp_path):
    source = tmp_path / "input"
    source.write_bytes(b"y" * (4 << 20))
    with open(source, "rb") as stdin:
        p = syslog.popen(["-f", "--", "/usr/bin/python3", "-c", CHATTY], stdin=stdin,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = p.communicate(timeout=60)
    assert p.returncode == 0
    assert len(out) == 256 * 4096
    assert err == b"%d\n" % (4 << 20)


def test_a_client_that_closed_its_input(syslog, tmp_path):
    # The client says when its input is closed, and lives on until the
    # supervisor has found that out.
    closed, go = tmp_path / "closed", tmp_path / "go"
    client = f"exec 0<&-; : > {closed}; while [ ! -e {go} ]; do sleep 0.01; done; echo done"
    p = syslog.popen(["-f", "--", "sh", "-c", client],
                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    assert wait_until(closed.exists)
    p.stdin.write(b"nobody reads this\n")
    p.stdin.flush()
    syslog.wait_for_text("closing in")
    go.touch()
    out = p.stdout.read()
    assert p.wait(timeout=10) == 0
    assert out == b"done\n"
    [error] = syslog.errors()
    assert re.fullmatch(r"daemon: failed to write\(in = \d+\), closing in: Broken pipe", error)


def test_a_reader_of_our_output_that_went_away(syslog, tmp_path):
    pidfile = tmp_path / "web.pid"
    p = syslog.popen(["-f", f"--pidfile={pidfile}", "--", "sh", "-c",
                      "sleep 0.3; echo data; echo more"], stdout=subprocess.PIPE)
    p.stdout.close()
    assert p.wait(timeout=10) == 0
    # The lost chunk is reported (one read may hold both lines).
    errors = syslog.errors()
    assert errors and errors[0].startswith("daemon: failed to write(fd stdout, buf data\n")
    assert errors[0].endswith("): Broken pipe")
    assert not pidfile.exists()


def test_an_idle_supervisor_does_not_wake_up(syslog):
    p = syslog.popen(["-f", "sleep", "5"])
    assert wait_until(lambda: idle_with_its_client(p.pid))
    assert sleeps_undisturbed(p.pid)
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=10) == 0


SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/select.h>
#include <unistd.h>
/* Sends SIGTERM to the process just before its first wait starts, the
   moment after it last handled signals. */
static int fired;
static void fire(void)
{
    if (!fired && getenv("SHIM_ARMED")) {
        fired = 1;
        kill(getpid(), SIGTERM);
    }
}
int pselect(int n, fd_set *r, fd_set *w, fd_set *e, const struct timespec *t,
            const sigset_t *mask)
{
    static int (*real)(int, fd_set *, fd_set *, fd_set *, const struct timespec *,
                       const sigset_t *);
    if (!real)
        real = dlsym(RTLD_NEXT, "pselect");
    fire();
    return real(n, r, w, e, t, mask);
}
int select(int n, fd_set *r, fd_set *w, fd_set *e, struct timeval *t)
{
    static int (*real)(int, fd_set *, fd_set *, fd_set *, struct timeval *);
    if (!real)
        real = dlsym(RTLD_NEXT, "select");
    fire();
    return real(n, r, w, e, t);
}
int poll(struct pollfd *fds, nfds_t n, int timeout)
{
    static int (*real)(struct pollfd *, nfds_t, int);
    if (!real)
        real = dlsym(RTLD_NEXT, "poll");
    fire();
    return real(fds, n, timeout);
}
/* The checked entry point a fortified build calls instead. */
int __poll_chk(struct pollfd *fds, nfds_t n, int timeout, size_t size)
{
    static int (*real)(struct pollfd *, nfds_t, int, size_t);
    if (!real)
        real = dlsym(RTLD_NEXT, "__poll_chk");
    fire();
    return real(fds, n, timeout, size);
}
"""


def test_a_signal_just_before_the_wait_is_not_left_waiting(syslog, tmp_path):
    source = tmp_path / "shim.c"
    source.write_text(SHIM)
    shim = tmp_path / "shim.so"
    subprocess.run(["gcc", "-shared", "-fPIC", "-o", shim, source, "-ldl"], check=True)
    env = dict(os.environ, LD_PRELOAD=str(shim), SHIM_ARMED="1",
               ASAN_OPTIONS="detect_leaks=0:verify_asan_link_order=0")
    # The client sleeps and writes nothing, and no input comes: only the
    # signal can end the wait.
    p = syslog.popen(["-f", "sleep", "30"], env=env, stdin=subprocess.PIPE)
    assert p.wait(timeout=10) == 0
    [error] = syslog.errors()
    assert error.endswith("killed by signal 15, stopping")


def test_a_slow_reader_of_our_output_loses_nothing(syslog):
    # Our copy waits on a full pipe while the client ends: the signal that
    # cuts the write short must not cut the data.
    expected = "".join(f"{i}\n" for i in range(1, 100001))
    p = syslog.popen(["-f", "--", "sh", "-c", "seq 1 100000; sleep 0.3"],
                     stdout=subprocess.PIPE)
    time.sleep(1.5)  # the client has ended while we were not reading
    out = p.stdout.read().decode()
    assert p.wait(timeout=10) == 0
    assert out == expected
