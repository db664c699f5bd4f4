"""Fixtures of the board tests, run on each board kernel (6.1 and 6.12,
made by kernel/board/build, see the Makefile's board target): the two
modules and the test-only modules (guest/modules/) built against it, the
guest's helper program, and `run_board`, which boots the board with extra
device-tree nodes and a list of checks.  The board itself is the board
tool's (tools/boardtool/)."""
import dataclasses
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))

from boardtool import BOARD, BUSYBOX, KERNELS, image, kernel, qemu, report, system  # noqa: E402

BOOT_TIMEOUT = 600
# Every KASAN report, not only the first; an oops ends the boot at once
# (a check after one would only hang on what the oops left locked).  The
# kernel log keeps all of a boot for its "dmesg" check: a boot that runs
# several scenarios logs more than the default buffer holds.
APPEND = qemu.APPEND + " kasan_multi_shot oops=panic log_buf_len=4M"
GUEST = ROOT / "tests" / "board" / "guest"

# Where the kmemleak scans stop reporting what boot itself left: two scans,
# stack scanning off, as a scan with it on can miss a real leak.
KMEMLEAK = """\
echo stack=off > /sys/kernel/debug/kmemleak
echo scan > /sys/kernel/debug/kmemleak
echo scan > /sys/kernel/debug/kmemleak
cat /sys/kernel/debug/kmemleak"""

PROLOGUE = """\
echo 'file drivers/base/dd.c +p' > /sys/kernel/debug/dynamic_debug/control
"""


# BOARD_TEST_KERNELS runs the suite on fewer kernels ("6.12", as make test
# runs it for each kernel once it is built).
TEST_KERNELS = tuple((os.environ.get("BOARD_TEST_KERNELS") or " ".join(KERNELS)).split())


def pytest_collection_modifyitems(config, items):
    """Without the first kernel, the tests that need no board kernel are
    left out as well: the run with the first one has them."""
    if KERNELS[0] in TEST_KERNELS:
        return
    left_out = [item for item in items if "version" not in item.fixturenames]
    if left_out:
        config.hook.pytest_deselected(items=left_out)
        items[:] = [item for item in items if "version" in item.fixturenames]


@pytest.fixture(scope="session", params=TEST_KERNELS)
def version(request):
    """The board kernel the tests run on: each test runs on both."""
    if not kernel.image(request.param).exists():
        pytest.fail(f"no board kernel {request.param}: run `make board` first")
    return request.param


@pytest.fixture(scope="session")
def modules(version):
    """{name: ModuleBuild} of the board's modules."""
    return {name: kernel.build_board_module(version, name)
            for name in kernel.MODULES}


@pytest.fixture(scope="session")
def test_modules(version):
    """The test-only modules: the jack-keeping codec and the overlay
    loader, never installed anywhere but the test image."""
    return kernel.build_module(version, GUEST / "modules",
                               BOARD / f"modules-{version}" / "test")


@pytest.fixture(scope="session")
def boardcheck():
    out = BOARD / "boardcheck"
    out.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(["aarch64-linux-gnu-gcc", "-static", "-O2", "-Wall",
                    "-Wextra", "-Werror", "-o", str(out),
                    str(GUEST / "boardcheck.c")], check=True)
    return out


@pytest.fixture(scope="session")
def module_tree(tmp_path_factory, version, modules, test_modules):
    """The kernel's modules plus ours under extra/, with depmod's indexes,
    so that the guest's modprobe resolves dependencies itself."""
    kos = [ko for build in [*modules.values(), test_modules]
           for ko in build.kos.values()]
    return kernel.module_tree(tmp_path_factory.mktemp(f"modroot-{version}"),
                              version, kos)


@pytest.fixture(scope="session")
def qemu_tree(tmp_path_factory):
    return qemu.qemu_dts(tmp_path_factory.mktemp("qemu-dts"))


@dataclasses.dataclass
class BoardRun:
    version: str
    boot: qemu.Boot
    sections: dict

    def problems(self):
        return report.problems(self.boot, self.sections)

    def faults(self, *checks):
        """The kernel's fault reports while the named checks ran."""
        found = report.faults_by_check(self.boot.console)
        for check in checks:
            self.text(check)
        return [line for check in checks for line in found.get(check, [])]

    def text(self, name):
        """What a check printed; fails the test when it never ran."""
        section = self.sections.get(name)
        assert section is not None, f"check {name} did not run"
        return section.text


@pytest.fixture(scope="session")
def run_board(version, boardcheck, module_tree, qemu_tree):
    """run_board(name, extra_dts, checks, memory=None, files=None,
    prologue="", overlays=None) boots once and returns a BoardRun; checks
    are (name, shell text) pairs, followed by a kmemleak scan and the
    kernel log ("kmemleak", "dmesg").  memory is loaded at its address
    before boot ({address: bytes}); files are added to the image; overlays
    ({name: overlay source}) are compiled into /overlays/NAME.dtbo;
    prologue runs in the guest's init itself (pid 1) before the checks.
    The emulated eFuse's cells take the form the kernel wants.  Logs stay
    in build/board/runs/VERSION/NAME/."""
    def run(name, extra_dts, checks, memory=None, files=None, prologue="",
            overlays=None):
        work = BOARD / "runs" / version / name
        shutil.rmtree(work, ignore_errors=True)
        work.mkdir(parents=True)
        files = {"bin/busybox": BUSYBOX, "bin/boardcheck": boardcheck,
                 **kernel.tree_files(module_tree), **(files or {})}
        for overlay, source in (overlays or {}).items():
            dtbo = work / f"{overlay}.dtbo"
            qemu.compile_overlay(dtbo, system.rmem_cells(version, source))
            files[f"overlays/{overlay}.dtbo"] = dtbo
        checks = [*checks, ("kmemleak", KMEMLEAK), ("dmesg", "dmesg")]
        # Each check's output is found by its name.
        names = [check for check, _ in checks]
        assert len(set(names)) == len(names), f"{name}: a check name used twice"
        files["init"] = image.guest_init(checks, PROLOGUE + prologue)
        image.write_initramfs(work / "initramfs.cpio.gz", files)
        qemu.compile_dtb(work / "board.dtb", qemu_tree,
                         system.rmem_cells(version, extra_dts))
        result = qemu.boot(kernel.image(version), work / "initramfs.cpio.gz",
                           work / "board.dtb", BOOT_TIMEOUT, APPEND,
                           qemu.loader_args(work, memory))
        (work / "console.log").write_text(result.console)
        (work / "output.log").write_text(result.output)
        assert not result.timed_out, f"{name}: boot timed out"
        return BoardRun(version, result, report.sections(result.output))
    return run


def probe_failed(version, driver, device, code):
    """The driver core's line for a probe that failed with code (-ENODEV
    and -ENXIO read as a rejected match)."""
    verdict = "rejects match" if code in (-19, -6) else "failed with error"
    if kernel.at_least(version, "6.12"):
        return f"{device}: probe with driver {driver} {verdict} {code}"
    return f"{driver}: probe of {device} {verdict} {code}"


# A boot can run several scenarios one after the other: the nodes of the
# ones not running are kept off their drivers, as good as absent to a
# module, whose init looks for no node itself.
def keep_off(*devices):
    return "".join(f"echo none > /sys/bus/platform/devices/{device}/driver_override; "
                   for device in devices)


def let_on(*devices):
    return "".join(f"echo > /sys/bus/platform/devices/{device}/driver_override; "
                   for device in devices)
