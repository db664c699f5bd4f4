"""The board kernels (build/board/linux-VERSION/: Image, modroot/, kdir/)
and modules built against them."""
import dataclasses
import pathlib
import shutil
import subprocess

from . import BOARD, ROOT

CROSS = ["ARCH=arm64", "CROSS_COMPILE=aarch64-linux-gnu-"]
# The board's own modules, each in kernel/NAME/.
MODULES = ("dp_sound_card", "qz_chipid")


def tree(version):
    return BOARD / f"linux-{version}"


def image(version):
    return tree(version) / "Image"


def kdir(version):
    return tree(version) / "kdir"


def release(version):
    return (kdir(version) / "include" / "config" / "kernel.release").read_text().strip()


def at_least(version, wanted):
    """version ("6.12") is wanted ("6.7") or later."""
    def key(v):
        return tuple(int(part) for part in v.split("."))
    return key(version) >= key(wanted)


@dataclasses.dataclass
class ModuleBuild:
    kos: dict      # {module name: .ko path}
    log: str       # the build's output


def build_module(version, src, out, *extra):
    """Builds the out-of-tree module directory src against the version's
    tree, in a copy at out (the sources stay clean), with W=1."""
    src, out = pathlib.Path(src), pathlib.Path(out)
    shutil.rmtree(out, ignore_errors=True)
    shutil.copytree(src, out)
    run = subprocess.run(["make", "-C", str(kdir(version)), *CROSS, f"M={out}",
                          "W=1", *extra, "modules"],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
    return ModuleBuild({ko.stem: ko for ko in sorted(out.glob("*.ko"))},
                       run.stdout + run.stderr)


def build_board_module(version, name):
    """kernel/NAME against the version's tree, in build/board/modules-VERSION/."""
    return build_module(version, ROOT / "kernel" / name,
                        BOARD / f"modules-{version}" / name)


def module_tree(root, version, kos):
    """The kernel's modules plus the given .ko files under extra/, in root,
    with depmod's indexes, so that the guest's modprobe resolves
    dependencies itself."""
    root = pathlib.Path(root)
    shutil.copytree(tree(version) / "modroot", root, dirs_exist_ok=True)
    extra = root / "lib" / "modules" / release(version) / "extra"
    extra.mkdir(exist_ok=True)
    for ko in kos:
        shutil.copy(ko, extra)
    subprocess.run(["/sbin/depmod", "-b", str(root), release(version)], check=True)
    return root


def tree_files(root):
    """{guest path: host path} of every file below root."""
    root = pathlib.Path(root)
    return {str(p.relative_to(root)): p for p in root.rglob("*") if p.is_file()}
