"""Expansion of option arguments: variables for ordinary users (and root in
idiot mode), home directories for everybody."""
import os
import pwd

import pytest

from report import settings

ROOT_HOME = pwd.getpwuid(0).pw_dir
NOBODY_HOME = pwd.getpwnam("nobody").pw_dir


@pytest.mark.parametrize("user, args, command", [
    (None, [], "$HOME/x " + ROOT_HOME + "/run"),
    (None, ["--idiot"], "/h/x " + ROOT_HOME + "/run"),
    ("nobody", [], "/h/x " + NOBODY_HOME + "/run"),
    # The second pass runs after the user change: as nobody, variables
    # expand, and a bare "~" stands for nobody's home.
    (None, ["--user=nobody"], "/h/x " + NOBODY_HOME + "/run"),
])
def test_expansion_by_user(daemon, user, args, command):
    env = dict(os.environ, HOME="/h")
    r = daemon(["-d2", *args, "--command=$HOME/x ~/run"], user=user, env=env)
    assert settings(r.stderr)["command"] == command


def test_expansion_applies_to_every_text_option(daemon, tmp_path):
    env = dict(os.environ, LOGDIR=str(tmp_path))
    r = daemon(["-d2", "--stdout=$LOGDIR/out", "--chdir=${LOGDIR}", "true"],
               user="nobody", env=env)
    got = settings(r.stderr)
    assert got["stdout"] == f"{tmp_path}/out"
    assert got["chdir"] == str(tmp_path)
    # Integer arguments are not expanded.
    r = daemon(["--attempts=$N", "true"], user="nobody", env=dict(env, N="3"))
    assert "invalid --attempts argument: not an integer" in r.stderr
