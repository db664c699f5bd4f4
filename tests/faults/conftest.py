"""Fault tests: the supervisor under a full disk, without syslog, killed,
raced, starved of descriptors and flooded, and one run under valgrind's
memcheck (plain build only).  The harness (tests/harness) supplies the
fixtures and hooks, as for the black-box suite."""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))

from harness.fixtures import daemon, safe_dir, syslog  # noqa: E402,F401
from harness.fixtures import pytest_configure, pytest_sessionfinish  # noqa: E402,F401
