"""The black-box tests of the built binaries: the harness (tests/harness)
supplies the fixtures and hooks."""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))

from harness.fixtures import daemon, safe_dir, syslog  # noqa: E402,F401
from harness.fixtures import pytest_configure, pytest_sessionfinish  # noqa: E402,F401
