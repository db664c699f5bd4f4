"""Fixtures of the distribution suite: the project's Debian packages (cpack
of the host and the aarch64 build), a stock Debian 12 arm64 root with the
arm64 packages installed by apt, and one boot of it under qemu, whose
checks (the table below, run in order by a service once the system is up)
the tests read."""
import dataclasses
import os
import subprocess
import sys

import pytest

import distro

sys.path.insert(0, str(distro.ROOT / "tools"))
from boardtool import qemu, report  # noqa: E402  (boots, the checks' sections, fault reports)

WORK = distro.BUILD / "test"
BOOT_TIMEOUT = 900
OURS = "/usr/local/share/distro-checks/ours"

# Shell helpers for the checks: key=value lines that the tests read.
PROLOGUE = """\
say() { echo "$1=$2"; }
alive() { if [ -n "$1" ] && [ -d "/proc/$1" ]; then echo yes; else echo no; fi; }
pids() {
	s=$(cat /run/demo.pid 2>/dev/null); c=$(cat /run/demo.clientpid 2>/dev/null)
	say supervisor "$s"; say client "$c"
	say mainpid "$(systemctl show -p MainPID --value daemon@demo)"
	say client_parent "$(ps -o ppid= -p "${c:-0}" | tr -d ' ')"
	say client_command "$(tr '\\0' ' ' < "/proc/${c:-0}/cmdline" 2>/dev/null)"
	say active "$(systemctl is-active daemon@demo)"
}
"""

# The scenario table: (name, shell text), run in this order on one boot.
CHECKS = [
    ("boot", """\
say enabled "$(systemctl is-enabled daemon@demo)"
pids
say failed_units "$(systemctl list-units --failed --plain --no-legend | wc -l)"
systemctl status --no-pager --full daemon@demo"""),
    ("reload", """\
old_s=$(cat /run/demo.pid); old_c=$(cat /run/demo.clientpid)
systemctl reload daemon@demo; say status $?
say old_supervisor "$old_s"; say old_client "$old_c"; say old_client_alive "$(alive "$old_c")"
pids"""),
    ("restart", """\
old_s=$(cat /run/demo.pid); old_c=$(cat /run/demo.clientpid)
systemctl restart daemon@demo; say status $?
say old_supervisor "$old_s"; say old_client "$old_c"
say old_supervisor_alive "$(alive "$old_s")"; say old_client_alive "$(alive "$old_c")"
pids"""),
    ("stop", """\
old_s=$(cat /run/demo.pid); old_c=$(cat /run/demo.clientpid)
systemctl stop daemon@demo; say status $?
say supervisor_alive "$(alive "$old_s")"; say client_alive "$(alive "$old_c")"
say pidfile "$(ls /run/demo.pid /run/demo.clientpid 2>/dev/null)"
say active "$(systemctl is-active daemon@demo)"
say result "$(systemctl show -p Result --value daemon@demo)"
say exec_stop "$(systemctl show -p ExecStop --value daemon@demo)"
say processes "$(ps -e -o comm= | grep -cx -e daemon -e sleep)"
"""),
    # journald takes syslog messages in as they come: wait for the last.
    ("journal", """\
for i in $(seq 50); do
	journalctl --sync
	journalctl -b -t demo -o cat | grep -q 'killed by signal 15, stopping' && break
	sleep 0.2
done
journalctl -b -t demo -o json --no-pager"""),
    # A supervisor of the same name already runs outside systemd: the
    # unit's supervisor cannot lock the pidfile, and the start says so.
    ("failed_start", """\
echo 'twice command=/bin/sleep 600' >> /etc/daemon.conf
daemon --name=twice --pidfile=/run/twice.pid; say outside_start $?
outside=$(cat /run/twice.pid)
systemctl start daemon@twice; say status $?
say active "$(systemctl is-active daemon@twice)"
say result "$(systemctl show -p Result --value daemon@twice)"
say mainpid "$(systemctl show -p MainPID --value daemon@twice)"
say outside "$outside"; say outside_alive "$(alive "$outside")"
kill "$outside"
echo '--- journal'
journalctl -b -u daemon@twice -o cat --no-pager"""),
    ("modules", """\
say release "$(uname -r)"
echo distro-checks: modules > /dev/kmsg
for m in qz_chipid dp_sound_card; do
	say "${m}_file" "$(modinfo -n $m)"
	modprobe $m; say "${m}_load" $?
	say "${m}_loaded" "$(grep -c "^$m " /proc/modules)"
	[ $m = qz_chipid ] && say qz_cpu_id "$(cat /proc/qz-cpu-id)"
	modprobe -r $m; say "${m}_unload" $?
	say "${m}_loaded_after" "$(grep -c "^$m " /proc/modules)"
done
say proc_after "$(ls /proc/qz-cpu-id 2>/dev/null)"
echo '--- kernel'
dmesg | sed -n '/distro-checks: modules/,$p'"""),
    ("listmodes", "listmodes"),
    ("modetest", "modetest -M virtio_gpu -c"),
    ("purge", f"""\
systemctl start daemon@demo; pids
old_s=$(cat /run/demo.pid); old_c=$(cat /run/demo.clientpid)
apt-get purge -y -q -o Dpkg::Use-Pty=0 daemon listmodes board-modules-dkms > /tmp/purge.log 2>&1
say purge $?
say supervisor_alive "$(alive "$old_s")"; say client_alive "$(alive "$old_c")"
say pidfile "$(ls /run/demo.pid /run/demo.clientpid 2>/dev/null)"
say known_to_dpkg "$(dpkg-query -W -f '${{Package}} ' daemon listmodes board-modules-dkms 2>/dev/null)"
say dkms "$(dkms status)"
say dkms_tree "$(ls -d /var/lib/dkms/board-modules* 2>/dev/null)"
say modules "$(find /lib/modules \\( -name 'qz_chipid.ko*' -o -name 'dp_sound_card.ko*' \\) | tr '\\n' ' ')"
say modinfo "$(modinfo -n qz_chipid 2>/dev/null)"
say unit_links "$(find /etc/systemd/system -name 'daemon@*' | tr '\\n' ' ')"
say left "$(while read -r p; do [ -e "$p" ] || [ -L "$p" ] && printf '%s ' "$p"; done < {OURS})"
echo '--- apt-get purge'
cat /tmp/purge.log
echo '--- journal'
journalctl -b -u daemon@demo -o short-precise --no-pager | tail -n 30"""),
]


def run(cmd, **kw):
    return subprocess.run([str(c) for c in cmd], capture_output=True, text=True, **kw)


@pytest.fixture(scope="session")
def packages(tmp_path_factory):
    out = tmp_path_factory.mktemp("packages")
    try:
        distro.make_packages(out)
    except RuntimeError as failure:
        pytest.fail(str(failure), pytrace=False)
    return out


def deb(packages, name, arch):
    [path] = packages.glob(f"{name}_*_{arch}.deb")
    return path


@pytest.fixture(scope="session")
def board_debs(packages):
    return distro.board_debs(packages)


@pytest.fixture(scope="session")
def cached_root():
    if os.geteuid() != 0:
        pytest.fail("the distribution suite runs as root (mmdebstrap, chroot, mounts)")
    return distro.cached_root()


@pytest.fixture(scope="session")
def image(cached_root, board_debs):

    def customize(root, ours):
        distro.add_demo(root)
        (root / OURS.lstrip("/")).parent.mkdir(parents=True)
        (root / OURS.lstrip("/")).write_text("".join(p + "\n" for p in ours))
        distro.add_checks(root, CHECKS, PROLOGUE)
    try:
        return distro.make_image(WORK, cached_root, board_debs, customize)
    except distro.InstallError as failure:
        pytest.fail(str(failure), pytrace=False)


@dataclasses.dataclass
class Booted:
    boot: qemu.Boot
    sections: dict

    def text(self, name):
        """What a check printed; fails the test when it never ran."""
        section = self.sections.get(name)
        assert section is not None, (f"check {name} did not run; the checks' output ends:\n"
                                     + self.boot.output[-2000:])
        return section.text

    def values(self, name):
        """The key=value lines of a check."""
        return dict(line.split("=", 1) for line in self.text(name).splitlines() if "=" in line)


@pytest.fixture(scope="session")
def booted(image):
    result = distro.boot(image, BOOT_TIMEOUT)
    (WORK / "console.log").write_text(result.console)
    (WORK / "output.log").write_text(result.output)
    assert not result.timed_out, ("the boot timed out; the console ends:\n"
                                  + result.console[-3000:])
    return Booted(result, report.sections(result.output))
