"""The executable safety check: root runs no client that somebody other than
its owners could have replaced."""
import os
import tempfile

import pytest


@pytest.fixture
def open_dir():
    """A directory below /tmp (world-writable) that every user can enter."""
    path = tempfile.mkdtemp(prefix="dmntest-open-")
    os.chmod(path, 0o755)
    yield path
    os.system(f"rm -rf {path}")


def script(directory, name, text):
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)
    return path


def test_root_refuses_a_program_below_a_writable_directory(daemon, open_dir):
    prog = script(open_dir, "prog", "#!/bin/sh\necho ran\n")
    r = daemon(["-f", prog])
    assert r.returncode == 1
    assert r.stderr == (f"daemon: fatal: refusing to execute unsafe program: {prog} "
                        "(/tmp is group- and world-writable)\n")
    r = daemon(["-f", "--unsafe", prog])
    assert (r.returncode, r.stdout) == (0, "ran\n")


def test_others_check_only_when_asked(daemon, open_dir):
    prog = script(open_dir, "prog", "#!/bin/sh\necho ran\n")
    r = daemon(["-f", prog], user="nobody")
    assert (r.returncode, r.stdout) == (0, "ran\n")
    r = daemon(["-f", "--safe", prog], user="nobody")
    assert r.returncode == 1
    assert "refusing to execute unsafe program" in r.stderr


def test_the_interpreter_must_be_safe_too(daemon, safe_dir, open_dir):
    script(open_dir, "sh", "#!/bin/sh\nexec /bin/sh \"$@\"\n")
    prog = script(safe_dir, "prog", f"#!{open_dir}/sh\necho ran\n")
    r = daemon(["-f", str(prog)])
    assert r.returncode == 1
    assert r.stderr == (f"daemon: fatal: refusing to execute unsafe program: {prog} "
                        "(/tmp is group- and world-writable)\n")


def test_a_program_run_through_env_is_searched_and_checked(daemon, safe_dir, open_dir):
    script(open_dir, "helper", "#!/bin/sh\necho helper\n")
    script(safe_dir, "helper2", "#!/bin/sh\necho helper2 \"$@\"\n")
    bad = script(safe_dir, "bad", "#!/usr/bin/env helper\n")
    good = script(safe_dir, "good", "#!/usr/bin/env helper2\n")
    env = dict(os.environ, PATH=f"{open_dir}:{safe_dir}:/usr/bin:/bin")
    r = daemon(["-f", bad], env=env)
    assert r.returncode == 1
    assert "refusing to execute unsafe program" in r.stderr
    r = daemon(["-f", good], env=env)
    assert (r.returncode, r.stdout) == (0, f"helper2 {good}\n")


def test_a_name_not_found(daemon):
    r = daemon(["-f", "no-such-program-here"])
    assert r.returncode == 1
    assert r.stderr == ("daemon: fatal: failed to tell if no-such-program-here is safe: "
                        "No such file or directory\n")


def test_a_chain_of_env_scripts_that_loops(daemon, safe_dir):
    script(safe_dir, "loop", "#!/usr/bin/env loop\n")
    env = dict(os.environ, PATH=f"{safe_dir}:/usr/bin:/bin")
    r = daemon(["-f", "loop"], env=env)
    assert r.returncode == 1
    assert r.stderr == ("daemon: fatal: failed to tell if loop is safe: "
                        "Too many levels of symbolic links\n")


def test_the_file_that_will_run_is_the_one_judged(daemon, safe_dir, open_dir):
    # A directory named like the program comes first in PATH: the start
    # passes it over and runs the later file, so that file is judged.
    (safe_dir / "prog").mkdir()
    script(open_dir, "prog", "#!/bin/sh\necho ran\n")
    env = dict(os.environ, PATH=f"{safe_dir}:{open_dir}:/usr/bin:/bin")
    r = daemon(["-f", "prog"], env=env)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == ("daemon: fatal: refusing to execute unsafe program: prog "
                        "(/tmp is group- and world-writable)\n")


def test_a_link_before_dotdot_is_judged_by_where_it_leads(daemon, safe_dir, open_dir):
    # safe/link/../prog opens open/prog (the link's target's parent), not
    # safe/prog: programs and configuration files are judged as opened.
    os.mkdir(f"{open_dir}/sub")
    os.symlink(f"{open_dir}/sub", safe_dir / "link")
    script(open_dir, "prog", "#!/bin/sh\necho replaceable\n")
    script(safe_dir, "prog", "#!/bin/sh\necho decoy\n")
    prog = f"{safe_dir}/link/../prog"
    r = daemon(["-f", prog])
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == (f"daemon: fatal: refusing to execute unsafe program: {prog} "
                        "(/tmp is group- and world-writable)\n")
    script(open_dir, "daemon.conf", "* env=DMNTEST_FROM=open\n")
    script(safe_dir, "daemon.conf", "* env=DMNTEST_FROM=decoy\n")
    config = f"{safe_dir}/link/../daemon.conf"
    r = daemon(["-f", f"--config={config}", "--", "sh", "-c", "echo \"[$DMNTEST_FROM]\""])
    assert (r.returncode, r.stdout) == (0, "[]\n")
    assert r.stderr == (f"daemon: ignoring unsafe {config} "
                        "(/tmp is group- and world-writable)\n")
