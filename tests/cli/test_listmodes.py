"""The listmodes binaries: what they link, and the built program against
the real libdrm where no device node is a mode-setting device."""
import pathlib
import subprocess

import pytest

from harness import elf
from harness.programs import AARCH64_LISTMODES, LISTMODES, SANITIZED

RUNTIME = {"libc.so.6", "libm.so.6", "libstdc++.so.6", "libgcc_s.so.1"}


def check_links_libdrm_and_runtime(path, machine):
    assert pathlib.Path(path).is_file(), f"{path} is not built"
    binary = elf.read(path)
    assert binary.machine == machine
    assert "libdrm.so.2" in binary.needed
    assert set(binary.needed) - {"libdrm.so.2"} <= RUNTIME, binary.needed


@pytest.mark.skipif(SANITIZED, reason="sanitizer runtimes are linked on purpose")
def test_host_binary_needs_libdrm_and_runtime_only():
    check_links_libdrm_and_runtime(LISTMODES, "Advanced Micro Devices X86-64")


@pytest.mark.aarch64
def test_board_binary_needs_libdrm_and_runtime_only():
    check_links_libdrm_and_runtime(AARCH64_LISTMODES, "AArch64")


def run_with_dev(setup, args=()):
    """Runs the binary with a private, empty /dev on which setup (shell
    commands) has made what the case needs."""
    script = f'mount -t tmpfs none /dev && mkdir /dev/dri && {setup} && exec "$@"'
    return subprocess.run(["unshare", "--mount", "--propagation", "private",
                           "sh", "-c", script, "sh", LISTMODES, *args],
                          capture_output=True, text=True, timeout=20)


@pytest.mark.parametrize("setup, args", [
    ("true", []),
    # Nodes that open but answer no mode-setting request.
    (": > /dev/dri/card0", []),
    (": > /dev/dri/card0 && : > /dev/dri/card1", ["--help", "/dev/dri/card0"]),
    (": > /dev/dri/card1", []),
], ids=["no nodes", "card0 not a device", "neither a device, arguments", "card0 missing, card1 not a device"])
def test_no_mode_setting_device_fails_silently(setup, args):
    result = run_with_dev(setup, args)
    assert (result.returncode, result.stdout, result.stderr) == (1, "", "")
