"""The standard verbose and debug options as the supervisor sees them."""
import pytest

from identity import USAGE

NO_COMMAND = "Invalid arguments: no command supplied\n" + USAGE


@pytest.mark.parametrize("args, operand", [
    # An optional argument must be attached: a separate word is an operand,
    # which becomes the client command.
    (["-v", "3"], "3"),
    (["-v3"], None),
    (["--verbose=3"], None),
    (["-d", "2"], "2"),
    (["-d2"], None),
    (["--debug", "0x10"], "0x10"),
])
def test_optional_arguments_must_be_attached(daemon, args, operand):
    # --unsafe: the operand names no program, so its start fails; what
    # counts is whether one is there at all.
    r = daemon(["--unsafe", *args])
    assert r.returncode == 1
    if operand:
        assert r.stderr.endswith(
            f"daemon: fatal: failed to start: {operand}: No such file or directory\n")
    else:
        assert r.stderr.endswith(NO_COMMAND)


def test_debug_level_2_traces_from_the_moment_it_is_set(daemon):
    r = daemon(["-d2", "--unsafe", "--command", "true  b", "c"])
    assert r.returncode == 0
    lines = r.stderr.splitlines()
    # The traces before the first pass met -d never appear.
    assert not any("init()" in l or "processing command line" in l
                   for l in lines)
    # Both command-line passes run the handler.
    assert lines.count("daemon: debug: handle_command_option(spec = true  b)") == 2
    assert lines.count("daemon: debug:  command = true  b") == 2
    assert "daemon: debug:  constructing command line arguments for the client" \
        in lines


def test_debug_level_1_hides_deeper_traces(daemon):
    r = daemon(["-X", "true", "--debug"])
    assert r.returncode == 0
    lines = r.stderr.splitlines()
    # -X came before --debug in the first pass, but not in the second.
    assert lines.count("daemon: debug: handle_command_option(spec = true)") == 1
    assert "daemon: debug: sanity_check()" in lines
    assert all(l.startswith("daemon: debug: ") and l[15] != " " for l in lines)


@pytest.mark.parametrize("level", ["0", "256", "0x1ff", "-1"])
def test_levels_that_show_nothing(daemon, level):
    # 0 shows depth 0 only; a section mask hides every message without one.
    r = daemon([f"-d{level}", "-X", "true"])
    assert (r.returncode, r.stderr) == (0, "")


def test_debug_traces_before_a_usage_error(daemon):
    r = daemon(["-d2"])
    assert r.returncode == 1
    assert r.stderr.endswith(
        "daemon: debug:  constructing command line arguments for the client\n"
        "daemon: debug:  checking the client command\n" + NO_COMMAND)


def test_double_dash_leaves_options_to_the_client(daemon):
    assert daemon(["true", "-d"]).stderr != ""  # -d taken by the supervisor
    r = daemon(["--", "true", "-d"])
    assert (r.returncode, r.stderr) == (0, "")
