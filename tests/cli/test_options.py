"""The supervisor's options: what each stores, and every refusal."""
import os
import stat

import pytest

from harness.process import unique_name
from harness.programs import DAEMON
from harness.syslog import ROOT_HOME

from identity import USAGE
from report import settings


def usage_error(message):
    return message + ("" if message.endswith("\n") else "\n") + USAGE


NAMED = unique_name("my_daemon-1.0")


def stored(daemon, *args, user=None):
    """The settings after both command-line passes (in the foreground, so
    that nothing carries on after the test)."""
    r = daemon(["-f", "-d2", *args, "--", "/bin/sh", "-c", "kill $PPID"], user=user)
    return settings(r.stderr)


# Each case: the options, and the usage message they end with.
REFUSALS = [
    (["--umask=778"], "Invalid --umask argument: '778' (Must be a valid octal mode)"),
    (["--umask=1000"], "Invalid --umask argument: '1000' (Must be a valid octal mode)"),
    (["--umask=-1"], "Invalid --umask argument: '-1' (Must be a valid octal mode)"),
    (["--umask="], "Invalid --umask argument: '' (Must be a valid octal mode)"),
    (["--umask=22x"], "Invalid --umask argument: '22x' (Must be a valid octal mode)"),
    (["--signal=0"], "Invalid --signal argument: '0' (Must be a signal name or number)"),
    (["--signal=65"], "Invalid --signal argument: '65' (Must be a signal name or number)"),
    (["--signal=sigfoo"], "Invalid --signal argument: 'sigfoo' (Must be a signal name or number)"),
    (["--signal="], "Invalid --signal argument: '' (Must be a signal name or number)"),
    (["--name=a/b"], "Invalid --name argument: 'a/b' (Must consist entirely of [-._a-zA-Z0-9])"),
    (["--name=wéb"], "Invalid --name argument: 'wéb' (Must consist entirely of [-._a-zA-Z0-9])"),
    (["--pidfiles=run/d"], "Invalid --pidfiles argument: 'run/d' (Must be an absolute directory path)"),
    (["--pidfiles=/tmp/a b"], "Invalid --pidfiles argument: '/tmp/a b' (Must consist entirely of [-._a-zA-Z0-9/])"),
    (["--pidfiles=/nonexistent-dir"], "Invalid --pidfiles argument: '/nonexistent-dir' (Directory does not exist)"),
    (["--pidfile=/var/run"], "Invalid --pidfile argument: '/var/run' (Must be an absolute file path)"),
    (["--pidfile=run/x.pid"], "Invalid --pidfile argument: 'run/x.pid' (Must be an absolute file path)"),
    (["--pidfile=/tmp/x:y.pid"], "Invalid --pidfile argument: '/tmp/x:y.pid' (Must consist entirely of [-._a-zA-Z0-9/])"),
    (["--pidfile=/nonexistent-dir/x.pid"], "Invalid --pidfile argument: '/nonexistent-dir/x.pid' (Parent directory does not exist)"),
    (["--user=:nogroup"], "Invalid --user argument: ':nogroup' (No user name)"),
    (["--user=no-such-user"], "Invalid --user argument: 'no-such-user' (Unknown user no-such-user)"),
    (["--user=john.doe"], "Invalid --user argument: 'john.doe' (Unknown user john)"),
    (["--user=nobody:no-such-group"], "Invalid --user argument: 'nobody:no-such-group' (Unknown group no-such-group)"),
    (["--user=nobody:root"], "Invalid --user argument: 'nobody:root' (User nobody is not in group root)"),
    (["--acceptable=9"], "Invalid --acceptable argument: 9 (Less than 10)\n"),
    (["--delay=9"], "Invalid --delay argument: 9 (Less than 10)\n"),
    (["--attempts=-1"], "Invalid --attempts argument: -1 (Not between 0 and 100)"),
    (["--attempts=101"], "Invalid --attempts argument: 101 (Not between 0 and 100)"),
    (["--attempts=-1", "--idiot"], "Invalid --attempts argument: -1 (Not between 0 and 100)"),
    (["--limit=-1"], "Invalid --limit argument: -1 (Less than 0)\n"),
    (["--idiot", "--limit=-1"], "Invalid --limit argument: -1 (Less than 0)\n"),
    # The handler's own check reports before the parser's conversion error.
    (["--acceptable=abc"], "Invalid --acceptable argument: 0 (Less than 10)\n"),
    (["--delay=abc"], "Invalid --delay argument: 0 (Less than 10)\n"),
    (["--attempts=4294967296"], "Invalid --attempts argument: 2147483647 (Not between 0 and 100)"),
    (["--pty=echo"], "Invalid --pty argument: 'echo' (Only 'noecho' is supported)"),
    (["--timestamp=utc"], "Invalid --timestamp argument: 'utc' (Must be wall or boot)"),
]


@pytest.mark.parametrize("args, message", REFUSALS,
                         ids=[" ".join(a) for a, _ in REFUSALS])
def test_refusals(daemon, args, message):
    r = daemon([*args, "true"])
    assert r.returncode == 1
    assert r.stderr == usage_error(message)


def test_conversion_errors_after_the_handler_accepted(daemon):
    r = daemon(["--attempts=abc", "true"])
    assert r.returncode == 1
    assert r.stderr == f"{DAEMON}: invalid --attempts argument: not an integer\n" + USAGE


@pytest.mark.parametrize("args, message", [
    (["--user=root"], "Invalid option: --user (Only works for root)"),
    (["--idiot"], "Invalid option: --idiot (Only for root)"),
])
def test_root_only_options_refused_for_others(daemon, args, message):
    r = daemon([*args, "true"], user="nobody")
    assert r.returncode == 1
    assert r.stderr == usage_error(message)


@pytest.mark.parametrize("args, expected", [
    (["--umask=022"], {"umask": "022"}),
    (["--umask=0"], {"umask": "000"}),
    (["--umask=777"], {"umask": "777"}),
    (["--umask= 17"], {"umask": "017"}),
    (["--signal=HUP"], {"signame": "HUP", "signo": "1"}),
    (["--signal=sighup"], {"signame": "sighup", "signo": "1"}),
    (["--signal=SIGHUP"], {"signame": "SIGHUP", "signo": "1"}),
    (["--signal=1"], {"signame": "hup", "signo": "1"}),
    (["--signal=6"], {"signame": "abrt", "signo": "6"}),
    (["--signal=17"], {"signame": "cld", "signo": "17"}),
    (["--signal=40"], {"signame": "40", "signo": "40"}),
    (["--signal=Winch"], {"signame": "Winch", "signo": "28"}),
    # Its pidfile is in the standard directory: a name of this run's own,
    # of every kind of character a name may have.
    ([f"--name={NAMED}"], {"name": NAMED}),
    (["--name="], {"name": ""}),
    (["--user=nobody"], {"uid": "65534", "gid": "65534", "init_groups": "1"}),
    (["--user=nobody:nogroup"], {"uid": "65534", "gid": "65534", "init_groups": "0"}),
    (["--user=nobody.nogroup"], {"uid": "65534", "gid": "65534", "init_groups": "0"}),
    (["--user=nobody:"], {"uid": "65534", "init_groups": "1"}),
    (["--user=root"], {"uid": "0", "gid": "0"}),
    (["--acceptable=0x20", "-r"], {"acceptable": "32", "respawn": "yes"}),
    (["--idiot", "--attempts=-1", "--acceptable=1", "--delay=0", "-r"],
     {"attempts": "-1", "acceptable": "1", "delay": "0", "idiot": "1"}),
    (["--attempts=0", "--limit=0", "-r"], {"attempts": "0", "limit": "0"}),
    (["--pidfile=/x.pid"], {"pidfile": "/x.pid"}),
    (["--pidfiles=/tmp"], {"pidfiles": "/tmp"}),
    (["--pty"], {"pty": "yes", "noecho": "no"}),
    (["--pty=noecho"], {"pty": "yes", "noecho": "yes"}),
    (["--core"], {"core": "yes"}),
    (["--core", "--nocore"], {"core": "no"}),
    (["--ignore-eof"], {"read_eof": "no"}),
    (["--ignore-eof", "--read-eof"], {"read_eof": "yes"}),
    (["--inherit"], {"inherit": "yes"}),
    (["-N", "-U", "-f", "--stop", "--running", "--restart", "--list"],
     {"noconfig": "2", "unsafe": "yes", "foreground": "yes", "stop": "yes",
      "running": "yes", "restart": "yes", "list": "yes"}),
    (["--config=/dev/null", "--chdir=/tmp", "--chroot=/"],
     {"config": "/dev/null", "chdir": "/tmp", "chroot": "/"}),
])
def test_stored_values(daemon, args, expected):
    got = stored(daemon, *args)
    assert {k: got[k] for k in expected} == expected


def test_user_and_chroot_act_in_the_first_pass_only(daemon):
    r = daemon(["-d2", "--user=nobody", "--chroot=/", "-X", "true"])
    lines = r.stderr.splitlines()
    assert lines.count("daemon: debug: handle_user_option(spec = nobody)") == 2
    assert lines.count("daemon: debug:  user = nobody") == 1
    assert lines.count("daemon: debug: handle_chroot_option(spec = /)") == 2
    assert lines.count("daemon: debug:  chroot = /") == 1


def test_environment_entries_are_added_in_both_passes(daemon, tmp_path):
    log = tmp_path / "debug.log"
    r = daemon(["-f", "-d3", f"--dbglog={log}", "-e", "A=1", "--env=B=$HOME", "-X", "true"])
    assert r.returncode == 0, r.stderr
    lines = log.read_text().splitlines()
    start = next(i for i, l in enumerate(lines) if l.endswith("debug:   environment:"))
    env = []
    for line in lines[start + 1:]:
        if "debug:    " not in line:
            break
        env.append(line.split("debug:    ", 1)[1])
    # Root without --idiot: variables stay as they are.
    assert env == ["A=1", "B=$HOME", "A=1", "B=$HOME"]


def test_pidfile_directories_are_created_below_home(daemon, syslog):
    # Root's home as the binary sees it is one of the test's own.
    base = os.path.join(ROOT_HOME, ".daemon-test")

    def made(path):
        """Where the test finds what the binary made at path."""
        return syslog.home / os.path.relpath(path, ROOT_HOME)

    target = os.path.join(base, "run", "d")
    r = daemon(["-d2", f"--pidfiles={target}", "-X", "true"])
    assert r.returncode == 0, r.stderr
    for d in (base, os.path.join(base, "run"), target):
        assert stat.S_IMODE(os.stat(made(d)).st_mode) == 0o700
        assert f"daemon: debug:  mkdir {d}" in r.stderr.splitlines()
    # A pidfile's parent directory is prepared the same way.
    parent = os.path.join(base, "other")
    r = daemon([f"--pidfile={parent}/x.pid", "-X", "true"])
    assert r.returncode == 0, r.stderr
    assert os.path.isdir(made(parent))


def test_pidfile_directories_elsewhere_are_not_created(daemon):
    r = daemon(["--pidfiles=/var/tmp/no-such-dir-here/d", "true"])
    assert r.returncode == 1
    assert not os.path.exists("/var/tmp/no-such-dir-here")


@pytest.fixture
def own_user(safe_dir):
    """Runs the binary in a mount namespace whose password and group files
    also know the user dmntest (uid and gid 4242) with a home directory of
    its own; yields (prefix, home)."""
    home = safe_dir / "home"
    home.mkdir()
    os.chown(home, 4242, 4242)
    passwd, group = safe_dir / "passwd", safe_dir / "group"
    passwd.write_text(open("/etc/passwd").read() + f"dmntest:x:4242:4242::{home}:/bin/sh\n")
    group.write_text(open("/etc/group").read() + "dmntest:x:4242:\n")
    prefix = ["sh", "-c", 'mount --bind "$1" /etc/passwd && mount --bind "$2" /etc/group '
              '&& shift 2 && exec "$@"', "sh", str(passwd), str(group)]
    yield prefix, home


@pytest.mark.parametrize("option", ["--pidfiles={home}/run/pids", "--pidfile={home}/run/x.pid"])
def test_pidfile_directories_for_another_user_are_theirs(daemon, own_user, option):
    # Made by root in the first pass, they would be root's, and the second
    # pass, which runs as the user, could not use them.
    prefix, home = own_user
    option = option.format(home=home)
    r = daemon(["-f", "--user=dmntest", "-n", "dmntest-ownpids", option, "--",
                "sh", "-c", "echo ran"], prefix=prefix)
    assert (r.returncode, r.stdout, r.stderr) == (0, "ran\n", "")
    made = home / "run"
    assert (made.stat().st_uid, stat.S_IMODE(made.stat().st_mode)) == (4242, 0o700)
    if "pidfiles" in option:
        assert (made / "pids").stat().st_uid == 4242


def test_a_failed_user_change_names_its_own_error(daemon):
    # In a user namespace that may not set groups: the message ends with
    # that failure, not with whatever the name look-ups left behind.
    r = daemon(["-f", "--user=nobody", "true"], prefix=["unshare", "--user", "--map-root-user"])
    assert r.returncode == 1
    assert r.stderr == ("daemon: fatal: failed to set user/group to nobody/nogroup "
                        "(65534/65534): uid/gid = 0/0 euid/egid = 0/0: "
                        "Operation not permitted\n")
