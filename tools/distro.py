"""A stock Debian 12 arm64 system for the project's packages, made with
Debian's own tools and nothing else:

  cached_root  -- the root file system (mmdebstrap), cached outside the
                  clone and rebuilt when its recipe changes or the archive
                  serves another version of any package in it
  make_image   -- that root with the packages installed by apt inside it
                  (DKMS builds the modules for the distribution kernel
                  then), a caller's additions, as an ext4 disk image
  boot         -- the distribution kernel and initrd booting the image under
                  qemu-system-aarch64 with a virtio-gpu display

Used by tests/distro and by scripts/distro (make distro-shell)."""
import contextlib
import dataclasses
import fcntl
import hashlib
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
from boardtool import qemu  # (one timed boot, its two consoles), beside this module
BUILD = ROOT / "build" / "distro"
# The builds whose packages go on the system: the host's (architecture all
# and amd64) and the board's (arm64).
BUILDS = {"amd64": ROOT / "build", "arm64": ROOT / "build" / "aarch64"}
ARCH = "arm64"
SUITE = "bookworm"
ARCHIVE = [("http://deb.debian.org/debian", "bookworm"),
           ("http://deb.debian.org/debian", "bookworm-updates"),
           ("http://deb.debian.org/debian-security", "bookworm-security")]
KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"
PACKAGES = ["systemd-sysv", "udev", "kmod", "e2fsprogs", "procps", "dkms",
            "linux-image-arm64", "linux-headers-arm64", "libdrm-tests"]
# Written before the kernel is installed, so that its initrd is made for
# this machine: the root on a virtio disk.  MODULES=list keeps the initrd to
# the drivers named (the default, most, takes over ten minutes under
# emulation and boots no differently here).
CUSTOMIZE = r"""
mkdir -p "$1/etc/initramfs-tools/conf.d"
echo MODULES=list > "$1/etc/initramfs-tools/conf.d/board"
printf 'virtio_pci\nvirtio_blk\next4\n' > "$1/etc/initramfs-tools/modules"
echo '/dev/vda / ext4 rw,errors=remount-ro 0 1' > "$1/etc/fstab"
echo board > "$1/etc/hostname"
printf '127.0.0.1 localhost\n127.0.1.1 board\n' > "$1/etc/hosts"
"""
# Changing any of this makes another root.
RECIPE = "\n".join([f"arch {ARCH}", f"suite {SUITE}", "variant apt",
                    *(f"archive {url} {suite}" for url, suite in ARCHIVE),
                    f"packages {' '.join(PACKAGES)}", CUSTOMIZE])

QEMU = ["qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a72", "-smp", "2",
        "-m", "2048", "-nic", "none", "-no-reboot"]
APPEND = "root=/dev/vda rw console=ttyAMA0 panic=-1"


def cache_dir():
    base = os.environ.get("XDG_CACHE_HOME") or pathlib.Path.home() / ".cache"
    return pathlib.Path(base) / "board-distro"


def log(text):
    print(f"distro: {text}", file=sys.stderr, flush=True)


def run(cmd, **kw):
    return subprocess.run([str(c) for c in cmd], capture_output=True, text=True, **kw)


def make_packages(out):
    """The packages of both builds in out, as `make package` makes them."""
    for build in BUILDS.values():
        if not (build / "CMakeCache.txt").exists():
            raise RuntimeError(f"no build in {build}: run `make build aarch64` first")
        made = run(["cpack", "-B", out], cwd=build)
        if made.returncode != 0:
            raise RuntimeError(f"cpack in {build} failed:\n{made.stdout}{made.stderr}")


def board_debs(packages):
    """The packages that go on the board: arm64 and architecture all."""
    return [next(pathlib.Path(packages).glob(pattern)) for pattern in
            ("daemon_*_arm64.deb", "listmodes_*_arm64.deb", "board-modules-dkms_*_all.deb")]


def source_lines(signed=False):
    option = f"[signed-by={KEYRING}] " if signed else ""
    return [f"deb {option}{url} {suite} main" for url, suite in ARCHIVE]


# The versions the archive serves, read with apt itself from package lists
# of our own (arm64, the root's sources), apart from the machine's.

def _apt_options(apt):
    return ["-o", f"Dir::Etc::SourceList={apt}/sources.list",
            "-o", f"Dir::Etc::SourceParts={apt}/sources.list.d",
            "-o", f"Dir::Etc::Preferences={apt}/preferences",
            "-o", f"Dir::Etc::PreferencesParts={apt}/preferences.d",
            "-o", f"Dir::State={apt}/state", "-o", f"Dir::State::status={apt}/status",
            "-o", f"Dir::Cache={apt}/cache", "-o", f"APT::Architecture={ARCH}",
            "-o", f"APT::Architectures={ARCH}", "-o", "Acquire::Languages=none",
            "-o", "APT::Sandbox::User=root"]


def archive_versions(names):
    """{package: version} for what apt would install of each name now;
    None when the archive cannot be read."""
    apt = cache_dir() / "apt"
    for d in ("sources.list.d", "preferences.d", "state/lists/partial", "cache/archives/partial"):
        (apt / d).mkdir(parents=True, exist_ok=True)
    (apt / "sources.list").write_text("\n".join(source_lines(signed=True)) + "\n")
    (apt / "status").touch()
    update = run(["apt-get", *_apt_options(apt), "-q", "update"])
    if update.returncode != 0 or "\nW: " in "\n" + update.stdout + update.stderr:
        log("cannot read the archive's package lists:\n" + update.stdout + update.stderr)
        return None
    shown = run(["apt-cache", *_apt_options(apt), "show", "--no-all-versions", *names])
    return {f["Package"]: f["Version"] for f in _stanzas(shown.stdout) if "Version" in f}


def _stanzas(text):
    """The field dicts of an apt or dpkg listing (continuation lines left out)."""
    for stanza in text.split("\n\n"):
        fields = dict(line.split(": ", 1) for line in stanza.splitlines()
                      if ": " in line and not line.startswith(" "))
        if "Package" in fields:
            yield fields


def _installed(status_text):
    """{package: version} of a dpkg status file's installed packages."""
    return {f["Package"]: f["Version"] for f in _stanzas(status_text)
            if f.get("Status", "").endswith(" installed")}


@dataclasses.dataclass
class CachedRoot:
    tarball: pathlib.Path
    manifest: dict  # package: version, as installed


def _entry():
    return cache_dir() / hashlib.sha256(RECIPE.encode()).hexdigest()[:16]


def _read_manifest(entry):
    path = entry / "manifest"
    if not (entry / "root.tar").exists() or not path.exists():
        return None
    return dict(line.split(" ", 1) for line in path.read_text().splitlines())


def _build(entry):
    """mmdebstrap into the cache entry: three to six minutes."""
    entry.mkdir(parents=True, exist_ok=True)
    part = entry / "root.tar.part"
    cmd = ["mmdebstrap", f"--arch={ARCH}", "--variant=apt", "--format=tar",
           "--skip=cleanup/apt/lists", f"--include={','.join(PACKAGES)}",
           f"--essential-hook={CUSTOMIZE}", SUITE, part, *source_lines()]
    for attempt in (1, 2):  # a second time after a failed download, say
        log(f"building the Debian {SUITE} {ARCH} root file system (mmdebstrap)")
        with open(entry / "mmdebstrap.log", "w") as out:
            built = subprocess.run([str(c) for c in cmd], stdout=out, stderr=subprocess.STDOUT)
        if built.returncode == 0:
            break
        part.unlink(missing_ok=True)
        if attempt == 2:
            raise RuntimeError(f"mmdebstrap failed; see {entry / 'mmdebstrap.log'}")
    status = run(["tar", "-xOf", part, "./var/lib/dpkg/status"], check=True).stdout
    manifest = _installed(status)
    (entry / "manifest").write_text("".join(f"{p} {v}\n" for p, v in sorted(manifest.items())))
    part.rename(entry / "root.tar")
    (entry / "recipe").write_text(RECIPE)
    # Other recipes' roots, a gigabyte each: the one used last stays (two
    # checkouts of different recipes on one machine take turns).
    others = sorted((d for d in cache_dir().iterdir()
                     if d.is_dir() and d != entry and (d / "recipe").exists()),
                    key=lambda d: (d / "recipe").stat().st_mtime)
    for other in others[:-1]:
        shutil.rmtree(other, ignore_errors=True)
    return manifest


@contextlib.contextmanager
def _locked(shared=False):
    """Builders and removers of roots exclude each other and their readers."""
    cache_dir().mkdir(parents=True, exist_ok=True)
    with open(cache_dir() / "lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_SH if shared else fcntl.LOCK_EX)
        yield


def cached_root():
    """The root file system, built or rebuilt when needed."""
    ensure_binfmt()
    entry = _entry()
    with _locked():
        manifest = _read_manifest(entry)
        if manifest is not None:
            served = archive_versions(sorted(manifest))
            if served is None:
                log("using the cached root without knowing whether it is current")
            elif served == manifest:
                log(f"the cached root is current ({len(manifest)} packages)")
            else:
                changed = sorted(p for p in manifest if served.get(p) != manifest[p])
                log(f"the archive serves other versions of {', '.join(changed[:8])}"
                    + (" ..." if len(changed) > 8 else ""))
                manifest = None
        if manifest is None:
            manifest = _build(entry)
        (entry / "recipe").touch()  # used now
    return CachedRoot(entry / "root.tar", manifest)


def ensure_binfmt():
    """arm64 programs run on this machine through qemu-user-static, which
    binfmt_misc hands them to (mmdebstrap and the chroot need it)."""
    if run(["arch-test", ARCH]).returncode == 0:
        return
    misc = pathlib.Path("/proc/sys/fs/binfmt_misc")
    if not (misc / "register").exists():
        run(["mount", "-t", "binfmt_misc", "binfmt_misc", misc])
    run(["update-binfmts", "--enable", "qemu-aarch64"])
    if run(["arch-test", ARCH]).returncode != 0:
        raise RuntimeError("this machine cannot run arm64 programs: binfmt_misc and "
                           "qemu-user-static (scripts/setup distro) are needed, as root")


# The image.

@dataclasses.dataclass
class Image:
    disk: pathlib.Path
    kernel: pathlib.Path
    initrd: pathlib.Path
    release: str
    install_log: str
    files: list     # what the packages hold, other than directories
    new_dirs: list  # directories the packages made


class InstallError(Exception):
    pass


@contextlib.contextmanager
def _chroot_mounts(root):
    mounted = []
    try:
        for args, target in ((["-t", "proc", "proc"], root / "proc"),
                             (["--bind", "/dev"], root / "dev")):
            subprocess.run(["mount", *args, str(target)], check=True)
            mounted.append(target)
        yield
    finally:
        for target in reversed(mounted):
            if run(["umount", target]).returncode != 0:
                run(["umount", "-l", target])


def chroot(root, *cmd):
    """Runs cmd in root; its output and errors, in order, in stdout."""
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root", "LC_ALL": "C.UTF-8",
           "DEBIAN_FRONTEND": "noninteractive"}
    return subprocess.run(["chroot", str(root), *map(str, cmd)], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, env=env)


def _dkms_logs(root):
    return "".join(f"\n==> {log_file} <==\n" + log_file.read_text(errors="replace")
                   for log_file in sorted((root / "var/lib/dkms").glob("*/*/build/make.log")))


def package_paths(debs):
    """The directories and the other paths (files, links) in debs."""
    dirs, others = set(), set()
    for deb in debs:
        for line in run(["dpkg-deb", "-c", deb], check=True).stdout.splitlines():
            path = line.split()[5].lstrip(".").rstrip("/")
            if path:
                (dirs if line.startswith("d") else others).add(path)
    return sorted(dirs), sorted(others)


def make_image(work, cached, debs, customize=None):
    """cached's root with debs installed by apt in a chroot, then
    customize(root, paths) for the caller's own files (paths: what the
    packages put there that was not there before); an ext4 image in work."""
    work = pathlib.Path(work)
    root = work / "root"
    remove_tree(root)
    root.mkdir(parents=True)
    try:
        return _install(work, root, cached, debs, customize)
    finally:
        remove_tree(root)


def _install(work, root, cached, debs, customize):
    with _locked(shared=True):
        subprocess.run(["tar", "-xf", str(cached.tarball), "-C", str(root)], check=True)
    dirs, files = package_paths(debs)
    new_dirs = [d for d in dirs if not (root / d.lstrip("/")).exists()]
    inbox = root / "tmp" / "debs"
    inbox.mkdir(parents=True)
    for deb in debs:
        shutil.copy(deb, inbox)
    log("installing the packages with apt in the root (DKMS builds the modules)")
    with _chroot_mounts(root):
        installed = chroot(root, "apt-get", "install", "-y", "-q", "--no-install-recommends",
                           "-o", "Dpkg::Use-Pty=0",
                           *(f"/tmp/debs/{pathlib.Path(d).name}" for d in debs))
        install_log = installed.stdout
        (work / "install.log").write_text(install_log)
        if installed.returncode != 0:
            raise InstallError(f"apt-get install failed ({installed.returncode}):\n"
                               + install_log + _dkms_logs(root))
        shutil.rmtree(inbox)
        if customize:
            customize(root, sorted(files + new_dirs))
    [kernel] = sorted((root / "boot").glob("vmlinuz-*"))
    release = kernel.name.removeprefix("vmlinuz-")
    shutil.copy(kernel, work / kernel.name)
    shutil.copy(root / "boot" / f"initrd.img-{release}", work / f"initrd.img-{release}")
    disk = work / "disk.img"
    disk.unlink(missing_ok=True)
    log("making the disk image")
    subprocess.run(["mkfs.ext4", "-q", "-F", "-L", "root", "-d", str(root), str(disk), "4G"],
                   check=True)
    return Image(disk, work / kernel.name, work / f"initrd.img-{release}", release,
                 install_log, files, new_dirs)


def _mounts_below(path):
    mounts = pathlib.Path("/proc/self/mounts").read_text().splitlines()
    return sorted((m.split()[1] for m in mounts if m.split()[1].startswith(f"{path}/")),
                  reverse=True)


def remove_tree(path):
    """Removes an extracted root, never what is mounted in it (the machine's
    /dev while apt ran, say, or a killed run's)."""
    path = pathlib.Path(path).resolve()
    for target in _mounts_below(path):
        run(["umount", "-l", target])
    if _mounts_below(path):
        raise RuntimeError(f"cannot unmount what is mounted below {path}")
    subprocess.run(["rm", "-rf", "--one-file-system", str(path)], check=True)


# The boot.

def qemu_command(image, console, output):
    return [*QEMU, "-kernel", image.kernel, "-initrd", image.initrd, "-append", APPEND,
            "-drive", f"file={image.disk},if=none,format=raw,id=root",
            "-device", "virtio-blk-pci,drive=root",
            # romfile= (none): qemu's option ROM for it is not installed.
            "-device", "virtio-gpu-pci,romfile=",
            "-device", "virtio-serial-pci",
            "-chardev", f"file,id=checks,path={output}",
            "-device", "virtconsole,chardev=checks", *console]


def boot(image, timeout):
    """Boots once without a terminal; the guest powers off by itself."""
    with tempfile.TemporaryDirectory(prefix="distro-") as tmp:
        console, output = pathlib.Path(tmp) / "console", pathlib.Path(tmp) / "output"
        cmd = qemu_command(image, ["-display", "none", "-monitor", "none",
                                   "-serial", f"file:{console}"], output)
        return qemu.run(cmd, console, output, timeout)


def guest_checks(checks, prologue=""):
    """A shell script for the booted guest: prologue, then each (name,
    shell text) of checks with its output on the virtio console between
    "@@@ begin NAME" and "@@@ end NAME STATUS", then power off."""
    lines = ["#!/bin/sh", "exec >/dev/hvc0 2>&1", prologue]
    for name, text in checks:
        lines += [f"echo '@@@ begin {name}'", "(", text, ") 2>&1", f"echo \"@@@ end {name} $?\""]
    lines += ["echo '@@@ done'", "systemctl poweroff"]
    return "\n".join(lines) + "\n"


# A oneshot service that runs the checks once the system is up.
CHECK_UNIT = """\
[Unit]
Description=Checks of the distribution suite
After=multi-user.target

[Service]
Type=oneshot
ExecStart=/usr/local/sbin/distro-checks
TimeoutStartSec=infinity

[Install]
WantedBy=multi-user.target
"""


def add_checks(root, checks, prologue=""):
    script = root / "usr/local/sbin/distro-checks"
    script.write_text(guest_checks(checks, prologue))
    script.chmod(0o755)
    (root / "etc/systemd/system/distro-checks.service").write_text(CHECK_UNIT)
    enabled = chroot(root, "systemctl", "enable", "distro-checks.service")
    assert enabled.returncode == 0, enabled.stdout


# What a user of the packages adds: an entry for the daemon named demo in a
# file of its own, its client, and the unit enabled before the first boot.
DEMO_ENTRY = "demo respawn, command=/usr/local/bin/demo-client\n"
DEMO_CLIENT = """\
#!/bin/sh
echo "demo client $$ started"
echo "demo client $$ writes to its standard error" >&2
exec sleep infinity
"""


def add_entry(root, name, entry, programs=None):
    """/etc/daemon.conf.d/NAME.conf holding entry, and programs ({name:
    shell text}) in /usr/local/bin."""
    (root / f"etc/daemon.conf.d/{name}.conf").write_text(entry)
    for program, text in (programs or {}).items():
        path = root / "usr/local/bin" / program
        path.write_text(text)
        path.chmod(0o755)


def add_demo(root):
    add_entry(root, "demo", DEMO_ENTRY, {"demo-client": DEMO_CLIENT})
    enabled = chroot(root, "systemctl", "enable", "daemon@demo")
    assert enabled.returncode == 0, enabled.stdout


def add_autologin(root):
    """root logged in on the serial console, for make distro-shell."""
    dropin = root / "etc/systemd/system/serial-getty@ttyAMA0.service.d"
    dropin.mkdir(parents=True)
    (dropin / "autologin.conf").write_text(
        "[Service]\nExecStart=\n"
        "ExecStart=-/sbin/agetty --autologin root --keep-baud 115200,57600,38400,9600 %I $TERM\n")
