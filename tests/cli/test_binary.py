"""The daemon binary links the C library and nothing else."""
import pathlib

import pytest

from harness import elf
from harness.programs import AARCH64_DAEMON, DAEMON, SANITIZED


@pytest.mark.skipif(SANITIZED, reason="sanitizer runtimes are linked on purpose")
def test_host_binary_needs_only_libc():
    binary = elf.read(DAEMON)
    assert binary.machine == "Advanced Micro Devices X86-64"
    assert binary.needed == ["libc.so.6"]


@pytest.mark.aarch64
def test_board_binary_needs_only_libc():
    assert pathlib.Path(AARCH64_DAEMON).is_file(), "build the aarch64 preset first"
    binary = elf.read(AARCH64_DAEMON)
    assert binary.machine == "AArch64"
    assert binary.needed == ["libc.so.6"]
