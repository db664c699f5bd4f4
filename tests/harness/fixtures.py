"""The fixtures and hooks of the black-box suites; each suite's conftest
imports them by name.

Fixtures:
  syslog    runs the binary in a private mount namespace whose /dev/log is
            a datagram socket owned by the test, and decodes what arrives.
  daemon    the same runner, for tests that do not look at syslog.
  safe_dir  a directory only root can write to, all the way up.
"""
import os
import pathlib
import shutil
import tempfile

import pytest

from . import devlog
from .syslog import Syslog


@pytest.fixture
def syslog():
    log = Syslog()
    yield log
    log.close()


@pytest.fixture
def daemon(syslog):
    """Runs the binary with the test's private /dev/log, so that nothing it
    logs reaches the machine's syslog."""
    return syslog.run


@pytest.fixture
def safe_dir():
    """A directory nobody but root can write, all the way up (the safety
    check would refuse anything below /tmp), readable by everybody."""
    path = tempfile.mkdtemp(prefix="dmntest-safe-", dir="/run")
    os.chmod(path, 0o755)
    yield pathlib.Path(path)
    shutil.rmtree(path, ignore_errors=True)


_private_base = None


@pytest.hookimpl(tryfirst=True)
def pytest_configure(config):
    # pytest's shared base directory (/tmp/pytest-of-USER) keeps the last
    # few runs and prunes older ones, even those of runs still going: each
    # run gets a directory of its own instead, unless --basetemp names one.
    global _private_base
    if config.option.basetemp is None:
        _private_base = tempfile.mkdtemp(prefix="dmntest-pytest-")
        config.option.basetemp = os.path.join(_private_base, "base")
    config.addinivalue_line(
        "markers", "aarch64: checks the board build (make aarch64); "
        "ctest leaves these out, make test runs them after that build")


def pytest_sessionfinish(session, exitstatus):
    devlog.release()
    if _private_base is None:
        return
    passed = exitstatus in (pytest.ExitCode.OK, pytest.ExitCode.NO_TESTS_COLLECTED)
    if passed or not os.path.exists(os.path.join(_private_base, "base")):
        shutil.rmtree(_private_base, ignore_errors=True)
    else:
        reporter = session.config.pluginmanager.get_plugin("terminalreporter")
        if reporter:
            reporter.ensure_newline()
            reporter.write_line(f"temporary files kept in {_private_base}")
