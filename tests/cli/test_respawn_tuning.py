"""The tunable respawn policy: --delay=#,max doubles the burst delay up to
max and starts afresh after a run of at least --acceptable seconds;
--norespawn names the ends after which no respawn follows."""
import os
import re
import signal

import pytest

from harness.process import wait_until

# Bursts of one quick end each.
QUICK = ["-f", "--idiot", "--respawn", "--attempts=1"]


def texts(syslog):
    return [x.text for x in syslog.records()]


def matches(got, expected):
    assert len(got) == len(expected), got
    for text, pattern in zip(got, expected):
        assert re.fullmatch(pattern, text), (text, pattern)


def waited(seconds):
    plural = "" if seconds == 1 else "s"
    return [rf"daemon: terminating too quickly, waiting {seconds} second{plural}",
            rf"daemon: end of {seconds} second respawn attempt burst delay"]


def respawning(status):
    return [rf"daemon: client \(pid \d+\) exited with {status} status, respawning"]


def test_the_delay_doubles_up_to_its_maximum(syslog):
    r = syslog.run([*QUICK, "--acceptable=100", "--delay=1,2", "--limit=4", "false"],
                   timeout=60)
    assert r.returncode == 1
    matches(texts(syslog), respawning(1) + waited(1) + respawning(1) + waited(2) +
            respawning(1) + waited(2) + respawning(1) +
            [r"daemon: fatal: reached respawn attempt burst limit \(4\), exiting"])


def test_a_long_enough_run_starts_the_policy_afresh(syslog, tmp_path):
    # Ends quickly, but the third start runs 3 seconds (--acceptable=2); the
    # fifth ends with a status after which no respawn follows.
    runs = tmp_path / "runs"
    client = (f"echo x >> {runs}; n=$(wc -l < {runs}); "
              "[ $n = 3 ] && sleep 3; [ $n = 5 ] && exit 7; exit 1")
    r = syslog.run([*QUICK, "--acceptable=2", "--delay=1,8", "--limit=3",
                    "--norespawn=7", "--", "sh", "-c", client], timeout=60)
    assert r.returncode == 0
    # Without the reset the fourth end would be the third burst, and the
    # limit would end the supervisor there.
    matches(texts(syslog), respawning(1) + waited(1) + respawning(1) + waited(2) +
            respawning(1) + respawning(1) + waited(1) +
            [r"daemon: client \(pid \d+\) exited with 7 status, exiting",
             r"daemon: client \(pid \d+\) not respawned: exit status 7 is listed in "
             r"--norespawn"])


def test_without_a_maximum_a_long_run_resets_nothing(syslog, tmp_path):
    runs = tmp_path / "runs"
    client = f"echo x >> {runs}; [ $(wc -l < {runs}) = 2 ] && sleep 3; exit 1"
    r = syslog.run([*QUICK, "--acceptable=2", "--attempts=2", "--delay=1", "--limit=1",
                    "--", "sh", "-c", client], timeout=60)
    assert r.returncode == 1
    matches(texts(syslog), respawning(1) * 3 +
            [r"daemon: fatal: reached respawn attempt burst limit \(1\), exiting"])


@pytest.mark.parametrize("client, listed, report", [
    ("exit 0", "0,78,TERM", []),
    ("exit 78", "0,78,TERM", [r"exited with 78 status, exiting"]),
    ("kill -TERM $$", "0,78,TERM", [r"killed by signal 15, exiting"]),
    ("kill -HUP $$", "sighup", [r"killed by signal 1, exiting"]),
    ("kill -USR2 $$", "SIGusr2,3", [r"killed by signal 12, exiting"]),
])
def test_each_listed_end_is_not_respawned(syslog, tmp_path, client, listed, report):
    r = syslog.run(["-f", "--respawn", f"--norespawn={listed}", "--", "sh", "-c", client])
    assert r.returncode == 0
    why = ("exit status " + client.split()[1] if client.startswith("exit")
           else f"signal {int(getattr(signal, 'SIG' + client.split()[1][1:]))}")
    matches(texts(syslog), [rf"daemon: client \(pid \d+\) {x}" for x in report] +
            [rf"daemon: client \(pid \d+\) not respawned: {why} is listed in --norespawn"])


def test_an_end_not_listed_is_respawned(syslog, tmp_path):
    runs = tmp_path / "runs"
    client = f"echo x >> {runs}; [ $(wc -l < {runs}) = 3 ] && exit 78; exit 3"
    r = syslog.run(["-f", "--respawn", "--norespawn=0,78,TERM", "--", "sh", "-c", client])
    assert r.returncode == 0
    assert runs.read_text() == "x\nx\nx\n"
    matches(texts(syslog), respawning(3) * 2 +
            [r"daemon: client \(pid \d+\) exited with 78 status, exiting",
             r"daemon: client \(pid \d+\) not respawned: exit status 78 is listed in "
             r"--norespawn"])


def test_a_restart_respawns_even_when_its_signal_is_listed(syslog, tmp_path):
    runs = tmp_path / "runs"
    p = syslog.popen(["-f", "--respawn", "--norespawn=TERM", "--", "sh", "-c",
                      f"echo x >> {runs}; exec sleep 60"])
    assert wait_until(lambda: runs.exists())
    p.send_signal(signal.SIGUSR1)
    assert wait_until(lambda: runs.read_text().count("x") == 2)
    # The same signal from elsewhere is the client's own end: no respawn.
    client = int(open(f"/proc/{p.pid}/task/{p.pid}/children").read().split()[0])
    os.kill(client, signal.SIGTERM)
    assert p.wait(timeout=10) == 0
    matches(texts(syslog), [
        r"daemon: client \(pid \d+\) killed by signal 15, respawning",
        r"daemon: client \(pid \d+\) killed by signal 15, exiting",
        r"daemon: client \(pid \d+\) not respawned: signal 15 is listed in --norespawn"])


@pytest.mark.parametrize("options, message", [
    (["--norespawn=0", "true"], "Missing option: --respawn (Required for --norespawn)"),
    (["--idiot", "--delay=1,5", "true"], "Missing option: --respawn (Required for --delay)"),
    (["-r", "--norespawn=256", "true"],
     "Invalid --norespawn argument: '256' (Must be a list of exit statuses from 0 to 255 "
     "and signal names)"),
    *[(["-r", f"--norespawn={v}", "true"],
       f"Invalid --norespawn argument: '{v}' (Must be a list of exit statuses from 0 to 255 "
       "and signal names)") for v in ["0,,1", "1,", "-1", "TERMS", "0x1", "sig"]],
    (["-r", "--delay=20,10"], "Invalid --delay argument: '20,10' (Maximum less than the delay)"),
    (["-r", "--delay=20,x"], "Invalid --delay argument: '20,x' (Must be # or #,max in seconds)"),
    (["-r", "--delay=,30"], "Invalid --delay argument: ',30' (Must be # or #,max in seconds)"),
    (["-r", "--delay=9,30"], "Invalid --delay argument: 9 (Less than 10)"),
    # The plain form as ever: the handler's bound, then the parser's.
    (["-r", "--delay=abc"], "Invalid --delay argument: 0 (Less than 10)"),
    (["-r", "--idiot", "--delay=abc"], "daemon: invalid --delay argument: not an integer"),
])
def test_usage_errors(daemon, options, message):
    r = daemon(options)
    assert r.returncode == 1
    assert r.stderr.splitlines()[0].endswith(message), r.stderr


def test_the_forms_that_are_accepted(syslog):
    # An empty list clears what came before; the delay's forms take what
    # integers take.
    r = syslog.run(["-f", "-r", "--idiot", "--norespawn=1", "--norespawn=",
                    "--delay=0x1,010", "--limit=2", "--attempts=1", "false"], timeout=60)
    assert r.returncode == 1
    matches(texts(syslog), respawning(1) + waited(1) + respawning(1) +
            [r"daemon: fatal: reached respawn attempt burst limit \(2\), exiting"])


def test_a_configuration_file_gives_the_list_an_item_at_a_time(syslog, safe_dir):
    # A comma ends an option there: each --norespawn adds to the list, and an
    # empty one on the command line (applied after the file) clears it.
    config = safe_dir / "daemon.conf"
    config.write_text("* respawn, norespawn=3, norespawn=usr2\n")
    for client, extra, status, last in [
        ("exit 3", [], 0, r"not respawned: exit status 3 is listed in --norespawn"),
        ("kill -USR2 $$", [], 0, r"not respawned: signal 12 is listed in --norespawn"),
        ("exit 3", ["--norespawn=", "--attempts=1", "--limit=1"], 1,
         r"fatal: reached respawn attempt burst limit \(1\), exiting"),
    ]:
        syslog.received.clear()
        r = syslog.run(["-f", f"--config={config}", *extra, "--", "sh", "-c", client])
        assert r.returncode == status
        assert re.search(last, texts(syslog)[-1]), texts(syslog)
