"""Fault tests: the supervisor under a full disk, without syslog, killed,
raced, starved of descriptors and flooded, and one run under valgrind's
memcheck (plain build only).  They reuse the black-box
suite's harness (tests/cli/conftest.py): its fixtures, and its runner that
gives every supervisor a private /dev/log."""
import importlib.util
import pathlib
import sys

CLI = pathlib.Path(__file__).resolve().parents[1] / "cli"
sys.path.insert(0, str(CLI))
_spec = importlib.util.spec_from_file_location("cli_harness", CLI / "conftest.py")
harness = importlib.util.module_from_spec(_spec)
sys.modules["cli_harness"] = harness
_spec.loader.exec_module(harness)

syslog = harness.syslog
daemon = harness.daemon
safe_dir = harness.safe_dir
pytest_sessionfinish = harness.pytest_sessionfinish
