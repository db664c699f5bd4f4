"""qemu-system-aarch64 -M virt: its device tree, the command line, one
boot with a time-out."""
import dataclasses
import pathlib
import subprocess
import tempfile

QEMU = "qemu-system-aarch64"
MACHINE = ["-M", "virt", "-cpu", "cortex-a53", "-smp", "2", "-m", "256",
           "-nic", "none"]
APPEND = "console=ttyAMA0 panic=-1 rdinit=/init"


@dataclasses.dataclass
class Boot:
    console: str    # the serial console: the kernel's messages
    output: str     # the virtio console: what the checks printed
    timed_out: bool
    returncode: int | None


def _checks_console(output_path):
    return ["-chardev", f"file,id=checks,path={output_path}",
            "-device", "virtio-serial-device",
            "-device", "virtconsole,chardev=checks"]


def qemu_dts(workdir):
    """qemu's own device tree for MACHINE, as source text."""
    workdir = pathlib.Path(workdir)
    dtb = workdir / "qemu.dtb"
    machine = list(MACHINE)
    machine[1] += f",dumpdtb={dtb}"
    subprocess.run([QEMU, *machine, *_checks_console(workdir / "unused"),
                    "-display", "none"], check=True, capture_output=True)
    return subprocess.run(["dtc", "-q", "-I", "dtb", "-O", "dts", str(dtb)],
                          check=True, capture_output=True, text=True).stdout


def _dtc(path, source, *flags):
    subprocess.run(["dtc", "-q", *flags, "-I", "dts", "-O", "dtb", "-o", str(path)],
                   input=source, check=True, capture_output=True, text=True)


def compile_dtb(path, base_dts, extra_dts):
    """base_dts followed by extra_dts (more "/ { ... };" blocks, which dtc
    merges into the tree), compiled to path with its labels kept (-@), so
    that overlays can refer to them."""
    _dtc(path, base_dts + "\n" + extra_dts + "\n", "-@")


def compile_overlay(path, body):
    """An overlay ("/dts-v1/; /plugin/;" and body) compiled to path.  Its
    own labels are not exported: the kernel reports their symbols as a
    leak at removal."""
    _dtc(path, "/dts-v1/;\n/plugin/;\n" + body + "\n")


def loader_args(workdir, memory):
    """qemu arguments that load each {address: bytes} of memory there
    before the boot."""
    args = []
    for n, (address, data) in enumerate((memory or {}).items()):
        blob = pathlib.Path(workdir) / f"memory{n}.bin"
        blob.write_bytes(data)
        args += ["-device", f"loader,file={blob},addr={address:#x},force-raw=on"]
    return args


def command(kernel, initrd, dtb, append=APPEND, qemu_args=()):
    """The qemu command line of a boot, without its consoles."""
    return [QEMU, *MACHINE, "-no-reboot", "-kernel", str(kernel),
            "-initrd", str(initrd), "-dtb", str(dtb), "-append", append,
            *qemu_args]


def run(cmd, console, output, timeout):
    """Runs a qemu command line whose serial console goes to the file
    console and the checks' console to output, killed after timeout
    seconds; what the two consoles got."""
    timed_out = False
    returncode = None
    with subprocess.Popen([str(word) for word in cmd], stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL) as qemu:
        try:
            returncode = qemu.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            timed_out = True
            qemu.kill()
            qemu.wait()

    def text(p):
        return p.read_text(errors="replace") if p.exists() else ""
    return Boot(text(console), text(output), timed_out, returncode)


def boot(kernel, initrd, dtb, timeout, append=APPEND, qemu_args=()):
    """Boots once, the kernel's console and the checks' virtio console
    each into a file."""
    with tempfile.TemporaryDirectory(prefix="board-") as tmp:
        console = pathlib.Path(tmp) / "console"
        output = pathlib.Path(tmp) / "output"
        cmd = [*command(kernel, initrd, dtb, append, qemu_args),
               "-display", "none", "-monitor", "none",
               "-serial", f"file:{console}", *_checks_console(output)]
        return run(cmd, console, output, timeout)
