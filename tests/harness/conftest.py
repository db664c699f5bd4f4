"""The harness's own tests: the fixtures they check are the ones the
black-box suites use."""
from .fixtures import daemon, safe_dir, syslog  # noqa: F401
from .fixtures import pytest_configure, pytest_sessionfinish  # noqa: F401
