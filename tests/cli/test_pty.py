"""Pseudo-terminal mode: the foreground supervisor on a terminal gives its
client a terminal of its own."""
import os
import signal
import subprocess
import termios

from harness.terminal import Terminal


def test_the_client_gets_a_terminal_like_ours(syslog):
    term = Terminal(rows=33, cols=101)
    before = termios.tcgetattr(term.master)
    # The client waits for a line: the supervisor must still run when we
    # look at our terminal.
    term.start(syslog, ["-f", "--", "sh", "-c",
                        "tty; stty size; [ -t 0 ] && [ -t 2 ] && echo all-terminals; read x"])
    output = term.read_until(b"all-terminals")
    assert b"/dev/pts/" in output
    assert b"33 101" in output
    # Our own terminal is raw while we run and restored afterwards.
    during = termios.tcgetattr(term.master)
    assert during[3] & termios.ECHO == 0 and during[3] & termios.ICANON == 0
    term.write(b"\r")
    assert term.finish(close=False) == 0
    assert termios.tcgetattr(term.master) == before
    os.close(term.master)


def test_input_reaches_the_client(syslog):
    term = Terminal()
    term.start(syslog, ["-f", "--", "sh", "-c", "echo ready; read line; echo got:$line"])
    term.read_until(b"ready")  # typed before the supervisor is up, the
    term.write(b"hello\r")     # input would meet our terminal still cooked
    assert b"got:hello" in term.read_until(b"got:hello")
    assert term.finish() == 0


def test_noecho(syslog):
    term = Terminal()
    term.start(syslog, ["-f", "--pty=noecho", "--", "sh", "-c", "stty -a"])
    output = term.read_until(b"extproc")
    assert term.finish() == 0
    flags = output.decode().split()
    assert "-echo" in flags and "-onlcr" in flags


def test_a_new_window_size_is_passed_on(syslog):
    term = Terminal(rows=24, cols=80)
    p = term.start(syslog, ["-f", "--", "sh", "-c",
                            "trap 'stty size' WINCH; echo ready; "
                            "while :; do sleep 0.05; done"])
    term.read_until(b"ready")
    term.resize(30, 100)
    p.send_signal(signal.SIGWINCH)
    assert b"30 100" in term.read_until(b"30 100")
    p.send_signal(signal.SIGTERM)
    assert term.finish() == 0


def test_end_of_input_sends_the_eof_character_once(syslog):
    # Not a terminal on standard input: no raw mode, echo off on the client's.
    client = "cat; echo one; timeout 1 cat; echo two:$?"
    r = syslog.run(["-f", "--pty", "--", "sh", "-c", client], input="data\n",
                   timeout=20)
    assert r.returncode == 0
    assert r.stdout.replace("\r\n", "\n") == "data\none\ntwo:124\n"


def test_error_output_goes_with_standard_output(syslog, tmp_path):
    out, err = tmp_path / "out", tmp_path / "err"
    r = syslog.run(["-f", "--pty", f"--stdout={out}", f"--stderr={err}",
                    "--stderr=local0.err", "--", "sh", "-c", "echo oops >&2"],
                   stdin=subprocess.DEVNULL)
    assert r.returncode == 0
    assert out.read_text().replace("\r\n", "\n") == "oops\n"
    assert syslog.records() == []  # stderr's syslog destination is unused


def test_a_client_respawned_after_the_end_of_input_sees_it_too(syslog):
    # Standard input is over before the first client ends: every later
    # client gets the end-of-file character on its terminal at once, as the
    # first did, and the burst limit ends the supervisor.
    r = syslog.run(["-f", "--pty", "--idiot", "--respawn", "--acceptable=5",
                    "--attempts=2", "--delay=1", "--limit=1", "--", "cat"],
                   stdin=subprocess.DEVNULL, timeout=20)
    assert r.returncode == 1
    assert syslog.errors()[-1] == "daemon: fatal: reached respawn attempt burst limit (1), exiting"
