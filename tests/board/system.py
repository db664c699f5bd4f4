"""The whole board in one image: the kernel modules, the aarch64 `daemon`
and `listmodes`, dynamically linked as on the real board with their
libraries from the cross toolchain and Debian's arm64 packages, busybox
with its syslogd, and a device tree built from the modules' example
fragments.  Used by the whole-system tests and by `make demo`."""
import dataclasses
import pathlib
import re
import shutil
import subprocess

ROOT = pathlib.Path(__file__).resolve().parents[2]
BOARD = ROOT / "build" / "board"
KERNEL_61 = BOARD / "linux-6.1"
KERNEL_612 = BOARD / "linux-6.12"
BUSYBOX = BOARD / "busybox" / "bin" / "busybox"
MODULES = ("dp_sound_card", "qz_chipid")
CROSS = ["ARCH=arm64", "CROSS_COMPILE=aarch64-linux-gnu-"]
AARCH64_BIN = ROOT / "build" / "aarch64" / "bin"
EXAMPLES = ROOT / "kernel" / "examples"
# Where the board's shared libraries come from, searched in this order.
LIBRARY_DIRS = [pathlib.Path("/usr/aarch64-linux-gnu/lib"),
                pathlib.Path("/usr/lib/aarch64-linux-gnu"),
                pathlib.Path("/lib/aarch64-linux-gnu")]

EFUSE_BASE = 0x4f000000
CHIP_ID = bytes(range(16))
CHIP_SERIAL = "d26a03c44be39417"  # of CHIP_ID

# The example fragments, with the kernel's ASoC test components standing in
# for the SoC's I2S controller and DisplayPort controller (a codec whose
# component takes a jack, as the DisplayPort controller's does).
STAND_INS = """
&i2s2 {
	compatible = "test-cpu";
	ports {
		#address-cells = <1>;
		#size-cells = <0>;
		port@0 { reg = <0>; endpoint { }; };
	};
};

&cdn_dp {
	compatible = "test-codec-verbose-component";
	ports {
		#address-cells = <1>;
		#size-cells = <0>;
		port@0 { reg = <0>; endpoint { }; };
		port@1 { reg = <1>; endpoint { }; };
	};
};
"""

ETC = {
    "etc/passwd": b"root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/false\n",
    "etc/group": b"root:x:0:\nnogroup:x:65534:\n",
}


@dataclasses.dataclass
class ModuleBuild:
    ko: pathlib.Path
    log: str


def build_module(kdir, name, out, *extra):
    """Builds kernel/NAME against kdir in a copy under out (the sources
    stay clean); returns the .ko and the build's output."""
    work = out / name
    shutil.rmtree(work, ignore_errors=True)
    shutil.copytree(ROOT / "kernel" / name, work)
    run = subprocess.run(["make", "-C", str(kdir), *CROSS, f"M={work}",
                          "W=1", *extra, "modules"],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
    return ModuleBuild(work / f"{name}.ko", run.stdout + run.stderr)


def kernel_release():
    return (KERNEL_61 / "kdir" / "include" / "config" / "kernel.release").read_text().strip()


def module_tree(root, release, modules):
    """The board kernel's modules plus the given .ko files under extra/, in
    root, with depmod's indexes, so that the guest's modprobe resolves
    dependencies itself."""
    shutil.copytree(KERNEL_61 / "modroot", root, dirs_exist_ok=True)
    extra = pathlib.Path(root) / "lib" / "modules" / release / "extra"
    extra.mkdir(exist_ok=True)
    for ko in modules:
        shutil.copy(ko, extra)
    subprocess.run(["/sbin/depmod", "-b", str(root), release], check=True)
    return pathlib.Path(root)


def _needed(path):
    out = subprocess.run(["readelf", "-d", "-l", str(path)], capture_output=True,
                         text=True, check=True).stdout
    libs = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", out)
    interpreter = re.findall(r"Requesting program interpreter: (.+?)\]", out)
    return libs, interpreter


def _find(name):
    for d in LIBRARY_DIRS:
        if (d / name).exists():
            return (d / name).resolve()
    raise FileNotFoundError(f"no aarch64 {name} in {LIBRARY_DIRS}")


def runtime(binaries):
    """{guest path: host file} for the binaries' shared libraries and the
    dynamic loader, found from their NEEDED entries, recursively."""
    files, todo, seen = {}, list(binaries), set()
    while todo:
        libs, interpreter = _needed(todo.pop())
        for path in interpreter:
            files[path.lstrip("/")] = _find(pathlib.Path(path).name)
        for lib in libs:
            if lib not in seen:
                seen.add(lib)
                host = _find(lib)
                files[f"lib/{lib}"] = host
                todo.append(host)
    return files


def programs():
    """The board's own programs and what they need to run."""
    binaries = [AARCH64_BIN / "daemon", AARCH64_BIN / "listmodes"]
    files = {f"usr/bin/{b.name}": b for b in binaries}
    files.update(runtime(binaries))
    files.update(ETC)
    return files


def device_tree():
    """The nodes added to qemu's own tree: the example fragments as they
    stand, then the stand-ins for the SoC's audio parts."""
    fragments = []
    for name in ("cpuinfo.dts", "cdndp-sound.dts"):
        text = (EXAMPLES / name).read_text().replace("/dts-v1/;", "")
        # The example's root properties are the real board's; qemu's tree
        # keeps its own model and compatible.
        text = re.sub(r'^\tmodel = .*\n|^\tcompatible = "rockchip,example-board";\n', "",
                      text, flags=re.M)
        fragments.append(text)
    return "\n".join(fragments) + STAND_INS


def memory():
    return {EFUSE_BASE: CHIP_ID}


# A guest's system start: the log daemon, and directories the supervisor
# uses.
START = """\
export PATH=/bin:/usr/bin
chmod 755 /  # the image unpacks into a root anyone could write
mkdir -p /var/run /var/log /root
hostname board
syslogd -O /var/log/messages
"""
