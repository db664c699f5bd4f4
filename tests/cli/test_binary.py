"""The daemon binary links the C library and nothing else."""
import os
import pathlib

import pytest

from conftest import DAEMON, ROOT, SANITIZED
from elf import needed

AARCH64 = os.environ.get("DAEMON_AARCH64_BIN",
                         str(ROOT / "build" / "aarch64" / "bin" / "daemon"))


@pytest.mark.skipif(SANITIZED, reason="sanitizer runtimes are linked on purpose")
def test_host_binary_needs_only_libc():
    machine, libs = needed(DAEMON)
    assert machine == "Advanced Micro Devices X86-64"
    assert libs == ["libc.so.6"]


def test_board_binary_needs_only_libc():
    assert pathlib.Path(AARCH64).is_file(), "build the aarch64 preset first"
    machine, libs = needed(AARCH64)
    assert machine == "AArch64"
    assert libs == ["libc.so.6"]
