"""Manual pages, installation, Debian packages and shell completion: the
ways the programs reach a board."""
import os
import pathlib
import re
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("DAEMON_BUILD_DIR", ROOT / "build"))
DAEMON = BUILD / "bin" / "daemon"
MAN = ROOT / "man"


def run(*cmd, **kw):
    return subprocess.run([str(c) for c in cmd], capture_output=True, text=True, **kw)


def long_options():
    """Every long option of daemon --help, with "=" when it takes an
    argument ("[=" for an optional one)."""
    help_text = run(DAEMON, "--help").stdout
    return re.findall(r"^ {6}(?:-.,| {3}) (--[a-z-]+)(\[?=)?", help_text, re.M)


@pytest.mark.parametrize("page", ["daemon.1", "listmodes.1"])
def test_pages_render_without_warnings(page):
    lint = run("mandoc", "-Tlint", "-Wstyle", MAN / page)
    assert (lint.returncode, lint.stdout, lint.stderr) == (0, "", "")
    groff = run("groff", "-man", "-ww", "-z", MAN / page)
    assert (groff.returncode, groff.stderr) == (0, "")


def test_every_option_is_in_the_manual():
    page = (MAN / "daemon.1").read_text()
    options = [name for name, _ in long_options()]
    # The help text's layout is what the pattern expects: none is missed
    # (the first releases had 43, and new ones only add).
    assert len(options) >= 43
    missing = [o for o in options if o.replace("-", "\\-") not in page]
    assert missing == []
    for topic in ("CONFIGURATION FILES", "PIDFILES", "SIGNALS", "EXIT STATUS",
                  "ENVIRONMENT", "FILES", "EXAMPLES", "LIMITATIONS",
                  "DAEMON_INIT_EXIT_DELAY_MSEC", "SIGKILL", "process group",
                  "readiness", "rotated once"):
        assert topic in page, topic


def test_completion_offers_exactly_the_programs_options():
    text = (ROOT / "packaging" / "completion" / "daemon").read_text()
    listed = set(re.search(r'_daemon_options="([^"]*)"', text).group(1).split())
    expected = set()
    for name, arg in long_options():
        if arg == "[=":
            expected |= {name, name + "="}
        else:
            expected.add(name + (arg or ""))
    assert listed == expected


@pytest.mark.parametrize("words, offered", [
    (["--resp"], ["--respawn"]),
    (["--std"], ["--stdout=", "--stderr="]),
    (["--errlog=local0.i"], ["local0.info"]),
    (["--signal=te"], ["term"]),
    (["--timestamp=b"], ["boot"]),
    (["--ulimit=no"], ["nofile="]),
    (["--proc"], ["--process-group"]),
])
def test_completion_in_bash(words, offered):
    script = (f"source {ROOT}/packaging/completion/daemon; "
              f"COMP_WORDS=(daemon {' '.join(words)}); COMP_CWORD={len(words)}; "
              "_daemon; printf '%s\\n' \"${COMPREPLY[@]}\"")
    r = run("bash", "-c", script)
    assert r.returncode == 0, r.stderr
    assert sorted(r.stdout.split()) == sorted(offered)


EXPECTED_TREE = {
    "etc/daemon.conf",
    "usr/bin/daemon",
    "usr/bin/listmodes",
    "usr/share/bash-completion/completions/daemon",
    "usr/share/doc/daemon/examples/daemon-example",
    "usr/lib/systemd/system/daemon@.service",
    "usr/lib/tmpfiles.d/daemon.conf",
    "usr/share/man/man1/daemon.1.gz",
    "usr/share/man/man1/listmodes.1.gz",
}


def test_install_into_a_staging_root(tmp_path):
    r = run("cmake", "--install", BUILD, env=dict(os.environ, DESTDIR=str(tmp_path)))
    assert r.returncode == 0, r.stderr
    files = {str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*") if p.is_file()}
    assert files == EXPECTED_TREE
    # The directory for the administrators' entries, empty.
    assert list((tmp_path / "etc/daemon.conf.d").iterdir()) == []
    for program in ("usr/bin/daemon", "usr/bin/listmodes",
                    "usr/share/doc/daemon/examples/daemon-example"):
        assert os.access(tmp_path / program, os.X_OK), program
    # The example configuration is all comments: installing it changes nothing.
    conf = (tmp_path / "etc/daemon.conf").read_text().splitlines()
    assert all(not line or line.startswith("#") for line in conf)
    # The unit runs the program where this tree puts it.
    unit = (tmp_path / "usr/lib/systemd/system/daemon@.service").read_text()
    assert "ExecStart=/usr/bin/daemon --name=%i " in unit


# The host's packages; both architectures' packages, lintian and an
# installation on Debian arm64 are the distribution suite's (tests/distro).
@pytest.fixture(scope="module")
def packages(tmp_path_factory):
    out = tmp_path_factory.mktemp("packages")
    r = run("cpack", "-B", out, cwd=BUILD)
    assert r.returncode == 0, r.stdout + r.stderr
    return out


def test_the_host_package_installs_and_runs(packages, tmp_path):
    root = tmp_path / "root"
    admin = root / "var/lib/dpkg"
    for d in ("info", "updates", "triggers"):
        (admin / d).mkdir(parents=True)
    (admin / "status").write_text("")
    r = run("dpkg", f"--root={root}", "--force-depends", "--force-script-chrootless",
            "-i", packages / "daemon_0.1.0-1_amd64.deb")
    assert r.returncode == 0, r.stdout + r.stderr
    version = run(root / "usr/bin/daemon", "--version")
    assert (version.returncode, version.stdout) == (0, "daemon-0.1.0\n")
    status = run("dpkg", f"--root={root}", "-s", "daemon").stdout
    assert "Status: install ok installed" in status


def test_the_example_init_script(tmp_path):
    script = ROOT / "packaging" / "init.d" / "daemon-example"
    assert run("sh", "-n", script).returncode == 0
    name = f"init-example-{os.getpid()}"
    env = dict(os.environ, NAME=name, COMMAND="sleep 60", DAEMON=str(DAEMON))
    try:
        assert run("sh", script, "start", env=env).returncode == 0
        status = run("sh", script, "status", env=env)
        assert status.returncode == 0
        assert f"{name} is running" in status.stdout
        assert run("sh", script, "stop", env=env).returncode == 0
        assert run("sh", script, "status", env=env).returncode == 1
    finally:
        run(DAEMON, "--name", name, "--stop")
