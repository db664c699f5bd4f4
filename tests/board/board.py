"""Boots the emulated board (qemu-system-aarch64 -M virt) and collects what
the guest reports.

The pieces are free functions so that other suites can reuse them:
  write_initramfs  -- a gzipped newc cpio from a {guest path: content} map
  guest_init       -- the /init script that runs a list of checks
  qemu_dts         -- qemu's own device tree, decompiled
  compile_dtb      -- qemu's tree plus extra nodes, compiled
  boot             -- one boot with a time-out; console and check output
  sections         -- the check output split into named sections
  kernel_faults    -- KASAN, lockdep, kmemleak and other splats in a log
  problems         -- all of that for one boot
"""
import dataclasses
import gzip
import pathlib
import re
import subprocess
import tempfile

QEMU = "qemu-system-aarch64"
MACHINE = ["-M", "virt", "-cpu", "cortex-a53", "-smp", "2", "-m", "256",
           "-nic", "none"]
APPEND = "console=ttyAMA0 panic=-1 rdinit=/init"


@dataclasses.dataclass
class Symlink:
    target: str


@dataclasses.dataclass
class Boot:
    console: str    # the serial console: the kernel's messages
    output: str     # the virtio console: what the checks printed
    timed_out: bool
    returncode: int | None


@dataclasses.dataclass
class Section:
    text: str
    status: int | None  # the shell's $? after the section; None if cut off


def _cpio_entry(ino, name, mode, data):
    name_bytes = name.encode() + b"\0"
    fields = [ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0,
              len(name_bytes), 0]
    header = b"070701" + b"".join(b"%08x" % f for f in fields)
    out = header + name_bytes
    out += b"\0" * (-len(out) % 4)
    out += data
    out += b"\0" * (-len(out) % 4)
    return out


def write_initramfs(path, files):
    """files maps guest paths to a host path (copied with its mode), bytes
    (mode 0755) or a Symlink.  Parent directories are made as needed."""
    entries = {}
    for guest, content in files.items():
        guest = guest.strip("/")
        parts = guest.split("/")
        for i in range(1, len(parts)):
            entries.setdefault("/".join(parts[:i]), (0o040755, b""))
        if isinstance(content, Symlink):
            entries[guest] = (0o120777, content.target.encode())
        elif isinstance(content, bytes):
            entries[guest] = (0o100755, content)
        else:
            host = pathlib.Path(content)
            mode = 0o100000 | (host.stat().st_mode & 0o7777)
            entries[guest] = (mode, host.read_bytes())
    blob = b"".join(_cpio_entry(ino, name, mode, data)
                    for ino, (name, (mode, data))
                    in enumerate(sorted(entries.items()), start=1))
    blob += _cpio_entry(0, "TRAILER!!!", 0, b"")
    pathlib.Path(path).write_bytes(gzip.compress(blob, compresslevel=1))


def guest_init(checks, prologue=""):
    """The guest's /init: mounts the usual file systems, runs each
    (name, shell text) of checks with its output on the virtio console
    between "@@@ begin NAME" and "@@@ end NAME STATUS", then powers off."""
    lines = [
        "#!/bin/busybox sh",
        "/bin/busybox --install -s /bin",
        "export PATH=/bin",
        "mkdir -p /proc /sys /dev /tmp",
        "mount -t proc proc /proc",
        "mount -t sysfs sys /sys",
        "mount -t devtmpfs dev /dev",
        "mount -t debugfs debugfs /sys/kernel/debug",
        "mount -t tracefs tracefs /sys/kernel/tracing 2>/dev/null",
        "exec >/dev/hvc0 2>&1",
        prologue,
    ]
    for name, text in checks:
        lines += [f"echo '@@@ begin {name}'", "(", text, ") 2>&1",
                  f"echo \"@@@ end {name} $?\""]
    lines += ["echo '@@@ done'", "poweroff -f"]
    return ("\n".join(lines) + "\n").encode()


def _qemu_devices(output_path):
    return ["-chardev", f"file,id=checks,path={output_path}",
            "-device", "virtio-serial-device",
            "-device", "virtconsole,chardev=checks"]


def qemu_dts(workdir):
    """qemu's own device tree for MACHINE, as source text."""
    workdir = pathlib.Path(workdir)
    dtb = workdir / "qemu.dtb"
    machine = list(MACHINE)
    machine[1] += f",dumpdtb={dtb}"
    subprocess.run([QEMU, *machine, *_qemu_devices(workdir / "unused"),
                    "-display", "none"], check=True, capture_output=True)
    return subprocess.run(["dtc", "-q", "-I", "dtb", "-O", "dts", str(dtb)],
                          check=True, capture_output=True, text=True).stdout


def compile_dtb(path, base_dts, extra_dts):
    """base_dts followed by extra_dts (more "/ { ... };" blocks, which dtc
    merges into the tree), compiled to path."""
    source = base_dts + "\n" + extra_dts + "\n"
    subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", str(path)],
                   input=source, check=True, capture_output=True, text=True)


def boot(kernel, initrd, dtb, timeout, append=APPEND, qemu_args=()):
    """Boots once; qemu_args adds devices (say -device loader,...)."""
    with tempfile.TemporaryDirectory(prefix="board-") as tmp:
        console = pathlib.Path(tmp) / "console"
        output = pathlib.Path(tmp) / "output"
        cmd = [QEMU, *MACHINE, "-display", "none", "-monitor", "none",
               "-no-reboot", "-serial", f"file:{console}",
               *_qemu_devices(output), "-kernel", str(kernel),
               "-initrd", str(initrd), "-dtb", str(dtb),
               "-append", append, *qemu_args]
        timed_out = False
        returncode = None
        with subprocess.Popen(cmd, stdin=subprocess.DEVNULL,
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


_BEGIN = re.compile(r"^@@@ begin (\S+)$")
_END = re.compile(r"^@@@ end (\S+) (\d+)$")


def sections(output):
    """{name: Section} from a boot's check output."""
    found = {}
    name, lines = None, []
    for line in output.splitlines():
        line = line.rstrip("\r")
        if m := _BEGIN.match(line):
            name, lines = m.group(1), []
        elif (m := _END.match(line)) and m.group(1) == name:
            found[name] = Section("\n".join(lines), int(m.group(2)))
            name = None
        elif name is not None:
            lines.append(line)
    if name is not None:
        found[name] = Section("\n".join(lines), None)
    return found


# What the kernel prints when one of its checkers or a WARN_ON fires.
_FAULTS = re.compile(
    r"BUG: KASAN|BUG: |WARNING: |INFO: possible|INFO: trying to register"
    r"|possible circular locking|inconsistent lock state|DEBUG_LOCKS_WARN_ON"
    r"|suspected memory leak|Unable to handle"
    r"|Internal error: |Oops|Kernel panic|Call trace:")


def kernel_faults(log):
    return [line for line in log.splitlines() if _FAULTS.search(line)]


def problems(boot, found):
    """What went wrong in a boot whose checks end with the "kmemleak" and
    "dmesg" sections: checks cut short, fault reports, suspected leaks."""
    out = []
    if "@@@ done" not in boot.output:
        out.append("the checks did not finish; output ends: "
                   + boot.output[-500:])
    out += kernel_faults(boot.console)
    if "dmesg" in found:
        out += kernel_faults(found["dmesg"].text)
    if "kmemleak" in found and found["kmemleak"].text.strip():
        out.append("kmemleak: " + found["kmemleak"].text)
    return sorted(set(out))

