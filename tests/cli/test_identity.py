"""Help, version and usage output of the daemon binary."""
import pytest

from harness.programs import DAEMON

from identity import USAGE, build_settings, help_text


@pytest.mark.parametrize("flag", ["--help", "-h", "--he"])
def test_help_is_exact_and_exits_0(daemon, flag):
    r = daemon([flag])
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == help_text()


@pytest.mark.parametrize("flag", ["--version", "-V"])
def test_version(daemon, flag):
    r = daemon([flag])
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == f"daemon-{build_settings()['version']}\n"


def test_help_wins_over_a_later_usage_error(daemon):
    # The first pass stops at --help before it meets the bad option.
    r = daemon(["--help", "--bogus"])
    assert r.returncode == 0
    assert r.stdout == help_text()


def test_no_command_is_a_usage_error(daemon):
    for args in ([], ["-X", ""], ["--command", "   "], ["-d0"]):
        r = daemon(args)
        assert r.returncode == 1, args
        assert r.stdout == ""
        assert r.stderr == "Invalid arguments: no command supplied\n" + USAGE


def test_unrecognised_option_gives_the_bare_usage(daemon):
    for args in (["--bogus", "x"], ["-Z", "x"], ["--command"]):
        r = daemon(args)
        assert r.returncode == 1, args
        complaint, sep, usage = r.stderr.partition("\nusage: ")
        assert sep, r.stderr
        # getopt_long's own one-line complaint, then no message line.
        assert complaint.startswith(DAEMON + ": ") and "\n" not in complaint
        assert "usage: " + usage == USAGE


@pytest.mark.parametrize("arg, option, reason", [
    ("--debug=", "--debug", "not an integer"),
    ("--debug=x", "--debug", "not an integer"),
    ("--verbose=12abc", "--verbose", "not an integer"),
    ("--debug=4294967296", "--debug", "integer out of range"),
    ("--verb=-2147483649", "--verbose", "integer out of range"),
    ("-dx", "-d", "not an integer"),
])
def test_integer_argument_errors(daemon, arg, option, reason):
    r = daemon([arg, "true"])
    assert r.returncode == 1
    assert r.stderr == f"{DAEMON}: invalid {option} argument: {reason}\n" + USAGE
