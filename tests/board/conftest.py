"""Fixtures of the board tests: the board kernel and its build trees (made
by kernel/board/build, see the Makefile's board target), the two modules
built against them, the guest's helper program, and `run_board`, which
boots the board with extra device-tree nodes and a list of checks."""
import dataclasses
import shutil
import subprocess

import pytest

import board
import system
from system import (BOARD, BUSYBOX, KERNEL_61, KERNEL_612, MODULES, ROOT,
                    build_module)

BOOT_TIMEOUT = 600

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


@pytest.fixture(scope="session")
def kernel_release():
    kdir = KERNEL_61 / "kdir"
    if not (KERNEL_61 / "Image").exists():
        pytest.fail("no board kernel: run `make board` first")
    return (kdir / "include" / "config" / "kernel.release").read_text().strip()


@pytest.fixture(scope="session")
def modules_61(kernel_release):
    return {name: build_module(KERNEL_61 / "kdir", name, BOARD / "modules-6.1")
            for name in MODULES}


@pytest.fixture(scope="session")
def modules_612():
    # A modules_prepare tree has no Module.symvers: unresolved symbols are
    # expected there, so modpost only warns.
    return {name: build_module(KERNEL_612 / "kdir", name,
                               BOARD / "modules-6.12", "KBUILD_MODPOST_WARN=1")
            for name in MODULES}


@pytest.fixture(scope="session")
def boardcheck():
    out = BOARD / "boardcheck"
    subprocess.run(["aarch64-linux-gnu-gcc", "-static", "-O2", "-Wall",
                    "-Wextra", "-Werror", "-o", str(out),
                    str(ROOT / "tests" / "board" / "guest" / "boardcheck.c")],
                   check=True)
    return out


@pytest.fixture(scope="session")
def module_tree(tmp_path_factory, kernel_release, modules_61):
    """The kernel's modules plus ours under extra/, with depmod's indexes,
    so that the guest's modprobe resolves dependencies itself."""
    return system.module_tree(tmp_path_factory.mktemp("modroot"), kernel_release,
                              [build.ko for build in modules_61.values()])


@pytest.fixture(scope="session")
def qemu_tree(tmp_path_factory):
    return board.qemu_dts(tmp_path_factory.mktemp("qemu-dts"))


@dataclasses.dataclass
class BoardRun:
    boot: board.Boot
    sections: dict

    def problems(self):
        return board.problems(self.boot, self.sections)

    def text(self, name):
        """What a check printed; fails the test when it never ran."""
        section = self.sections.get(name)
        assert section is not None, f"check {name} did not run"
        return section.text


@pytest.fixture(scope="session")
def run_board(boardcheck, module_tree, qemu_tree):
    """run_board(name, extra_dts, checks, memory=None, files=None,
    prologue="") boots once and returns a BoardRun; checks are (name, shell
    text) pairs, followed by a kmemleak scan and the kernel log
    ("kmemleak", "dmesg").  memory is loaded at its address before boot
    ({address: bytes}); files are added to the image; prologue runs in the
    guest's init itself (pid 1) before the checks.  Logs stay in
    build/board/runs/NAME/."""
    def run(name, extra_dts, checks, memory=None, files=None, prologue=""):
        work = BOARD / "runs" / name
        shutil.rmtree(work, ignore_errors=True)
        work.mkdir(parents=True)
        image = {"bin/busybox": BUSYBOX, "bin/boardcheck": boardcheck}
        for path in module_tree.rglob("*"):
            if path.is_file():
                image[str(path.relative_to(module_tree))] = path
        image.update(files or {})
        checks = [*checks, ("kmemleak", KMEMLEAK), ("dmesg", "dmesg")]
        image["init"] = board.guest_init(checks, PROLOGUE + prologue)
        board.write_initramfs(work / "initramfs.cpio.gz", image)
        board.compile_dtb(work / "board.dtb", qemu_tree, extra_dts)
        qemu_args = []
        for n, (address, data) in enumerate((memory or {}).items()):
            blob = work / f"memory{n}.bin"
            blob.write_bytes(data)
            qemu_args += ["-device",
                          f"loader,file={blob},addr={address:#x},force-raw=on"]
        result = board.boot(KERNEL_61 / "Image", work / "initramfs.cpio.gz",
                            work / "board.dtb", BOOT_TIMEOUT,
                            qemu_args=qemu_args)
        (work / "console.log").write_text(result.console)
        (work / "output.log").write_text(result.output)
        assert not result.timed_out, f"{name}: boot timed out"
        return BoardRun(result, board.sections(result.output))
    return run

