"""The guest's initramfs: files, its /init, and the shared libraries of
aarch64 programs."""
import dataclasses
import gzip
import pathlib
import re
import subprocess

# What every /init does first: busybox's applets, the usual file systems.
MOUNTS = """\
/bin/busybox --install -s /bin
export PATH=/bin
mkdir -p /proc /sys /dev /tmp
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
"""

# Where the board's shared libraries come from, searched in this order.
LIBRARY_DIRS = [pathlib.Path("/usr/aarch64-linux-gnu/lib"),
                pathlib.Path("/usr/lib/aarch64-linux-gnu"),
                pathlib.Path("/lib/aarch64-linux-gnu")]


@dataclasses.dataclass
class Symlink:
    target: str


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
    between "@@@ begin NAME" and "@@@ end NAME STATUS", then powers off.
    The kernel log gets "@@@ check NAME" as each check starts, so that a
    fault report can be traced to its check."""
    lines = [
        "#!/bin/busybox sh",
        MOUNTS,
        "mount -t debugfs debugfs /sys/kernel/debug",
        "mount -t tracefs tracefs /sys/kernel/tracing 2>/dev/null",
        "exec >/dev/hvc0 2>&1",
        prologue,
    ]
    for name, text in checks:
        lines += [f"echo '@@@ check {name}' > /dev/kmsg",
                  f"echo '@@@ begin {name}'", "(", text, ") 2>&1",
                  f"echo \"@@@ end {name} $?\""]
    lines += ["echo '@@@ done'", "poweroff -f"]
    return ("\n".join(lines) + "\n").encode()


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
