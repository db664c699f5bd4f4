"""The binaries under test.  ctest names them in the environment; run by
hand, the tests take the plain build's."""
import os
import pathlib

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = ROOT / "build"


def _program(variable, path):
    return os.environ.get(variable, str(path))


DAEMON = _program("DAEMON_BIN", BUILD / "bin" / "daemon")
LISTMODES = _program("LISTMODES_BIN", BUILD / "bin" / "listmodes")
UNIT_TESTS = _program("UNIT_TESTS_BIN", BUILD / "bin" / "unit_tests")
SANITIZED = os.environ.get("DAEMON_SANITIZED") == "1"

# The board's binaries, cross-built by the aarch64 preset.
AARCH64_DAEMON = _program("DAEMON_AARCH64_BIN", BUILD / "aarch64" / "bin" / "daemon")
AARCH64_LISTMODES = _program("LISTMODES_AARCH64_BIN",
                             BUILD / "aarch64" / "bin" / "listmodes")
