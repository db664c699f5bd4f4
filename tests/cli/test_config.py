"""Configuration files: options for every supervisor and for one named
daemon, environment variables, and their grammar."""
import os
import pwd

import pytest

from harness.process import unique_name

from identity import USAGE
from report import settings

STOP_PARENT = ["--", "/bin/sh", "-c", "kill $PPID"]  # ends even a respawner
# Named runs here lock their pidfile in the standard directory.
WEB = unique_name("web")


def run_with(daemon, *args, user=None, env=None):
    r = daemon(["-f", "-d2", *args, *STOP_PARENT], user=user, env=env)
    return r, settings(r.stderr) if "debug:   config" in r.stderr else None


@pytest.fixture
def conf(safe_dir):
    """Writes the configuration file (and its .d entries) in a safe place."""
    def write(text, **extra):
        path = safe_dir / "daemon.conf"
        path.write_text(text)
        for name, body in extra.items():
            (safe_dir / "daemon.conf.d").mkdir(exist_ok=True)
            (safe_dir / "daemon.conf.d" / name).write_text(body)
        return path
    return write


@pytest.fixture
def rootrc(syslog):
    """Root's ~/.daemonrc, in the home of the test's own that its runs see
    in place of root's."""
    return syslog.home / ".daemonrc"


def test_star_entries_then_the_named_ones_then_the_command_line(daemon, conf):
    path = conf(f"{WEB} respawn,acceptable=20\n"
                "* errlog=daemon.warning, acceptable=30, respawn\n",
                **{"extra": "* delay=50 \\\n  , attempts=7 # a comment\n"})
    _, s = run_with(daemon, f"--config={path}")
    assert (s["errlog"], s["acceptable"], s["delay"], s["attempts"]) == \
        ("daemon.warning", "30", "50", "7")
    _, s = run_with(daemon, f"--config={path}", "-n", WEB)
    assert s["acceptable"] == "20"  # named entries after every "*" entry
    _, s = run_with(daemon, f"--config={path}", "-n", WEB, "--acceptable=40")
    assert s["acceptable"] == "40"  # the command line wins


def test_the_users_file_is_read_even_without_the_system_file(daemon, conf, rootrc):
    path = conf("* acceptable=30, respawn\n")
    rootrc.write_text("* delay=60, respawn\n")
    (rootrc.parent / ".daemonrc.d").mkdir()
    (rootrc.parent / ".daemonrc.d" / "more").write_text("* attempts=9\n")
    _, s = run_with(daemon, f"--config={path}")
    assert (s["acceptable"], s["delay"], s["attempts"]) == ("30", "60", "9")
    _, s = run_with(daemon, "--noconfig")
    assert (s["acceptable"], s["delay"], s["attempts"]) == ("300", "60", "9")


def test_environment_assignments(daemon, conf):
    path = conf("GREETING=hello there\n"
                "LITERAL=$HOME/x\n"
                "HOMES=~/x\n")
    r = daemon(["-f", f"--config={path}", "--", "sh", "-c",
                'echo "$GREETING|$LITERAL|$HOMES"'])
    assert r.returncode == 0, r.stderr
    home = pwd.getpwuid(0).pw_dir
    # Root: variables stay as written unless --idiot came first.
    assert r.stdout == f"hello there|$HOME/x|{home}/x\n"
    r = daemon(["-f", "--idiot", f"--config={path}", "--", "sh", "-c", 'echo "$LITERAL"'],
               env=dict(os.environ, HOME="/h"))
    assert r.stdout == "/h/x\n"
    # With --env the client gets those entries alone; a "#" cuts the value.
    path = conf("GREETING=hello\n* env=FROM_ENTRY=x#not this\n")
    r = daemon(["-f", f"--config={path}", "--", "/usr/bin/env"])
    assert r.stdout.splitlines() == ["FROM_ENTRY=x"]


@pytest.mark.parametrize("line, what", [
    ("web", "expected options"),
    ("web   ", "expected options"),
    ("=x", "expected * or a daemon name"),
    ("1ABC=x", "invalid environment variable name"),
    ("9=x", "invalid environment variable name"),
    ("n" * 512 + " respawn", "name too long"),
    ("* " + "x" * 4096, "options too long"),
])
def test_syntax_errors(daemon, conf, line, what):
    path = conf("# first line\n" + line + "\n")
    r = daemon([f"--config={path}", "true"])
    assert r.returncode == 1
    shown = line.rstrip()
    assert r.stderr == f"daemon: fatal: syntax error in {path}, line 2, {what}:\n{shown}\n"


def test_an_assignment_needs_no_blanks(daemon, conf):
    # "NAME = x" is an entry for the daemon NAME, with an option the parser
    # would reject; it is never applied to other names.
    path = conf("NAME = x\n")
    r, s = run_with(daemon, f"--config={path}")
    assert r.returncode == 0 and s is not None
    r = daemon(["-n", "NAME", f"--config={path}", "true"])
    assert r.returncode == 1
    assert r.stderr.endswith(USAGE)


def test_misplaced_options(daemon, conf):
    path = conf("* user=nobody\n")
    r = daemon([f"--config={path}", "true"])
    assert r.returncode == 1
    assert r.stderr == ("Misplaced option: --user=nobody in config file (Must be on the "
                        "command line)\n" + USAGE)


def test_an_empty_item_ends_the_entry(daemon, conf):
    path = conf(f"{WEB} respawn, ,foreground\n")
    _, s = run_with(daemon, f"--config={path}", "-n", WEB, "--read-eof")
    assert (s["respawn"], s["foreground"]) == ("yes", "yes")  # -f: our own
    r = daemon(["-n", WEB, f"--config={path}", "-d2", "--", "/bin/sh", "-c", "kill $PPID"])
    assert settings(r.stderr)["foreground"] == "no"


@pytest.mark.parametrize("mode", [0o664, 0o646])
def test_a_writable_file_is_ignored_by_root(daemon, conf, mode):
    path = conf("* acceptable=30, respawn\n")
    path.chmod(mode)
    r, s = run_with(daemon, f"--config={path}")
    kind = "group" if mode == 0o664 else "world"
    assert f"daemon: ignoring unsafe {path} ({path} is {kind}-writable)\n" in r.stderr
    assert s["acceptable"] == "300"
    r, s = run_with(daemon, f"--config={path}", "--unsafe")
    assert "ignoring" not in r.stderr
    assert s["acceptable"] == "30"


def test_files_of_the_directory_are_checked_too(daemon, conf):
    path = conf("", **{"loose": "* acceptable=30, respawn\n"})
    loose = path.parent / "daemon.conf.d" / "loose"
    loose.chmod(0o666)
    r, s = run_with(daemon, f"--config={path}")
    assert f"daemon: ignoring unsafe {loose} ({loose} is group- and world-writable)\n" \
        in r.stderr
    assert s["acceptable"] == "300"
