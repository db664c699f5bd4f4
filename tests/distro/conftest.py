"""Fixtures of the distribution suite: the project's Debian packages (cpack
of the host and the aarch64 build), a stock Debian 12 arm64 root with the
arm64 packages installed by apt, and one boot of it under qemu, whose
checks (the table below, run in order by a service once the system is up)
the tests read."""
import dataclasses
import io
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tarfile

import pytest

# The Debian system builder and the board tool live in tools/.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools"))
import distro  # noqa: E402
from boardtool import qemu, report  # noqa: E402  (boots, the checks' sections, fault reports)

WORK = distro.BUILD / "test"
BOOT_TIMEOUT = 900
OURS = "/usr/local/share/distro-checks/ours"
# The packages an upgrade installs, in the image.
UPGRADE = "/usr/local/share/distro-checks/upgrade"

# Shell helpers for the checks: key=value lines that the tests read.
PROLOGUE = """\
say() { echo "$1=$2"; }
alive() { if [ -n "$1" ] && [ -d "/proc/$1" ]; then echo yes; else echo no; fi; }
# The unit's pidfiles, and its daemons by hand, as daemon(1) says.
PIDDIR=/run/daemon
byhand() { daemon --pidfiles=$PIDDIR "$@"; }
show() { systemctl show -p "$2" --value "daemon@$1"; }
pids() {
	n=${1:-demo}
	s=$(cat $PIDDIR/$n.pid 2>/dev/null); c=$(cat $PIDDIR/$n.clientpid 2>/dev/null)
	say supervisor "$s"; say client "$c"
	say mainpid "$(show $n MainPID)"
	say client_parent "$(ps -o ppid= -p "${c:-0}" | tr -d ' ')"
	say client_command "$(tr '\\0' ' ' < "/proc/${c:-0}/cmdline" 2>/dev/null)"
	say active "$(systemctl is-active daemon@$n)"
}
# Until the unit is no longer on its way up or down (a minute at most).
settle() {
	for i in $(seq 300); do
		case "$(systemctl is-active daemon@$1)" in
		activating | deactivating | reloading) sleep 0.2 ;;
		*) return ;;
		esac
	done
}
# Until a client pidfile holds another pid than $2 (a minute at most).
new_client() {
	for i in $(seq 300); do
		c=$(cat $PIDDIR/$1.clientpid 2>/dev/null)
		[ -n "$c" ] && [ "$c" != "$2" ] && return
		sleep 0.2
	done
}
ended() {
	settle $1
	say active "$(systemctl is-active daemon@$1)"
	say result "$(show $1 Result)"
	say status "$(show $1 ExecMainStatus)"
	say restarts "$(show $1 NRestarts)"
}
"""

# The scenario table: (name, shell text), run in this order on one boot.
CHECKS = [
    ("boot", """\
say enabled "$(systemctl is-enabled daemon@demo)"
pids
say failed_units "$(systemctl list-units --failed --plain --no-legend | wc -l)"
say status_text "$(show demo StatusText)"
echo '--- status'
systemctl status --no-pager --full daemon@demo"""),
    # The commands typed by hand find the unit's daemon.
    ("by_hand", """\
running=$(byhand --name=demo --running --verbose); say running $?
say running_text "$running"
old_s=$(cat $PIDDIR/demo.pid); old_c=$(cat $PIDDIR/demo.clientpid)
byhand --name=demo --restart; say restart $?
new_client demo "$old_c"
say old_supervisor "$old_s"; say old_client "$old_c"; say old_client_alive "$(alive "$old_c")"
pids
say status_text "$(show demo StatusText)"
"""),
    # The entry is never read again: no reload, a restart reads it.
    ("reload", """\
old_s=$(cat $PIDDIR/demo.pid); old_c=$(cat $PIDDIR/demo.clientpid)
systemctl reload daemon@demo; say status $?
say old_supervisor "$old_s"; say old_client "$old_c"
pids
cp /etc/daemon.conf.d/demo.conf /tmp/demo.conf
echo 'demo respawn, command=/bin/sleep 86400' > /etc/daemon.conf.d/demo.conf
systemctl restart daemon@demo; say restart $?
say edited_command "$(tr '\\0' ' ' < /proc/$(cat $PIDDIR/demo.clientpid)/cmdline)"
mv /tmp/demo.conf /etc/daemon.conf.d/demo.conf"""),
    ("restart", """\
old_s=$(cat $PIDDIR/demo.pid); old_c=$(cat $PIDDIR/demo.clientpid)
systemctl restart daemon@demo; say status $?
say old_supervisor "$old_s"; say old_client "$old_c"
say old_supervisor_alive "$(alive "$old_s")"; say old_client_alive "$(alive "$old_c")"
pids"""),
    # A supervisor killed is started again, its old client gone.
    ("killed", """\
old_s=$(cat $PIDDIR/demo.pid); old_c=$(cat $PIDDIR/demo.clientpid)
kill -KILL "$old_s"
for i in $(seq 300); do
	m=$(show demo MainPID)
	[ "$m" != 0 ] && [ "$m" != "$old_s" ] && [ "$(systemctl is-active daemon@demo)" = active ] && break
	sleep 0.2
done
new_client demo "$old_c"
say old_supervisor "$old_s"; say old_client "$old_c"
say old_supervisor_alive "$(alive "$old_s")"; say old_client_alive "$(alive "$old_c")"
say restarts "$(show demo NRestarts)"
pids"""),
    ("stop", """\
old_s=$(cat $PIDDIR/demo.pid); old_c=$(cat $PIDDIR/demo.clientpid)
systemctl stop daemon@demo; say status $?
say supervisor_alive "$(alive "$old_s")"; say client_alive "$(alive "$old_c")"
say pidfile "$(ls $PIDDIR/demo.pid $PIDDIR/demo.clientpid 2>/dev/null)"
say active "$(systemctl is-active daemon@demo)"
say result "$(show demo Result)"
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
    # A supervisor of the same name already runs, started by hand: the
    # unit's supervisor cannot lock the pidfile, the start says so, and the
    # one started by hand stays the only one and can still be found.
    ("failed_start", """\
byhand --name=twice; say outside_start $?
outside=$(cat $PIDDIR/twice.pid)
systemctl start daemon@twice; say status $?
settle twice
say active "$(systemctl is-active daemon@twice)"
say result "$(show twice Result)"
say mainpid "$(show twice MainPID)"
say outside "$outside"; say outside_alive "$(alive "$outside")"
say pidfile_after "$(cat $PIDDIR/twice.pid 2>/dev/null)"
byhand --name=twice --running; say running_after $?
byhand --name=twice; say second_start $?
say supervisors "$(pgrep -cx daemon)"
byhand --name=twice --stop --wait=20; say stop_by_hand $?
echo '--- journal'
journalctl -b -u daemon@twice -o cat --no-pager"""),
    # Clients that end by themselves: the unit ends as they did, and
    # systemd starts none of them again, nor a daemon at its --limit.
    ("clean_end", """\
for n in quick three limited; do
	systemctl start daemon@$n; say ${n}_start $?
done
for n in quick three limited; do
	settle $n
	say ${n}_active "$(systemctl is-active daemon@$n)"
	say ${n}_result "$(show $n Result)"
	say ${n}_status "$(show $n ExecMainStatus)"
	say ${n}_restarts "$(show $n NRestarts)"
done
systemctl reset-failed 'daemon@*'"""),
    # A client that ignores SIGTERM, with a helper of its own that does too.
    ("stubborn", """\
systemctl start daemon@stubborn; say start $?
for i in $(seq 100); do [ "$(pgrep -cf 'sleep 424[23]')" = 2 ] && break; sleep 0.2; done
say before "$(pgrep -cf 'sleep 424[23]')"
t0=$(cut -d' ' -f1 /proc/uptime)
systemctl stop daemon@stubborn; say status $?
t1=$(cut -d' ' -f1 /proc/uptime)
say seconds "$(echo "$t0 $t1" | awk '{ printf "%.1f", $2 - $1 }')"
say result "$(show stubborn Result)"
say left "$(pgrep -cf 'sleep 424[23]')"
for i in $(seq 50); do
	journalctl --sync
	journalctl -b -u daemon@stubborn -o cat | grep -q 'killed by signal 9' && break
	sleep 0.2
done
echo '--- journal'
journalctl -b -u daemon@stubborn -o cat --no-pager"""),
    # An instance named after its program, which writes /run/PROGRAM.pid.
    ("own_pidfile", """\
systemctl start daemon@pidwriter; say start $?
for i in $(seq 100); do [ -s /run/pidwriter.pid ] && break; sleep 0.2; done
pids pidwriter
say programs_pidfile "$(cat /run/pidwriter.pid)"
say by_hand "$(byhand --name=pidwriter --running --verbose)"
"""),
    # An upgrade with local entries and daemons running: no question asked,
    # the daemons run on.
    ("upgrade", f"""\
systemctl start daemon@demo
old_demo=$(cat $PIDDIR/demo.pid); old_writer=$(cat $PIDDIR/pidwriter.pid)
say old_version "$(dpkg-query -W -f '${{Version}}' daemon)"
apt-get install -y -q -o Dpkg::Use-Pty=0 {UPGRADE}/daemon_*.deb < /dev/null > /tmp/upgrade.log 2>&1
say upgrade $?
say version "$(dpkg-query -W -f '${{Version}}' daemon)"
say entries "$(ls /etc/daemon.conf.d | tr '\\n' ' ')"
say conffile_replaced "$(cmp -s /etc/daemon.conf {UPGRADE}/daemon.conf && echo yes || echo no)"
say demo "$(systemctl is-active daemon@demo) $(alive "$old_demo") $(cat $PIDDIR/demo.pid)"
say writer "$(systemctl is-active daemon@pidwriter) $(alive "$old_writer") $(cat $PIDDIR/pidwriter.pid)"
say old_demo "$old_demo"; say old_writer "$old_writer"
echo '--- apt-get install'
cat /tmp/upgrade.log"""),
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
pids
old_s=$(cat $PIDDIR/demo.pid); old_c=$(cat $PIDDIR/demo.clientpid)
apt-get purge -y -q -o Dpkg::Use-Pty=0 daemon listmodes board-modules-dkms > /tmp/purge.log 2>&1
say purge $?
say supervisor_alive "$(alive "$old_s")"; say client_alive "$(alive "$old_c")"
say pidfile "$(ls $PIDDIR/demo.pid $PIDDIR/demo.clientpid 2>/dev/null)"
say supervisors "$(pgrep -cx daemon)"; say sleeps "$(pgrep -cx sleep)"
say known_to_dpkg "$(dpkg-query -W -f '${{Package}} ' daemon listmodes board-modules-dkms 2>/dev/null)"
say dkms "$(dkms status)"
say dkms_tree "$(ls -d /var/lib/dkms/board-modules* 2>/dev/null)"
say modules "$(find /lib/modules \\( -name 'qz_chipid.ko*' -o -name 'dp_sound_card.ko*' \\) | tr '\\n' ' ')"
say modinfo "$(modinfo -n qz_chipid 2>/dev/null)"
say unit_links "$(find /etc/systemd/system -name 'daemon@*' | tr '\\n' ' ')"
say left "$(while read -r p; do [ -e "$p" ] || [ -L "$p" ] && printf '%s ' "$p"; done < {OURS})"
say entries "$(ls /etc/daemon.conf.d | tr '\\n' ' ')"
echo '--- apt-get purge'
cat /tmp/purge.log
echo '--- journal'
journalctl -b -u daemon@demo -o short-precise --no-pager | tail -n 30"""),
]

# The daemons of the checks beside demo: /etc/daemon.conf.d/NAME.conf, and
# the programs they run.
ENTRIES = {
    "twice": ("twice command=/bin/sleep 600\n", {}),
    "quick": ("quick command=/bin/true\n", {}),
    "three": ("three command=/usr/local/bin/exit-3\n", {"exit-3": "#!/bin/sh\nexit 3\n"}),
    "limited": ("limited respawn, attempts=1, limit=1, command=/bin/false\n", {}),
    "stubborn": ("stubborn command=/usr/local/bin/stubborn\n", {"stubborn": """\
#!/bin/sh
trap '' TERM
sleep 4242 &
exec sleep 4243
"""}),
    "pidwriter": ("pidwriter respawn, command=/usr/local/bin/pidwriter\n", {"pidwriter": """\
#!/bin/sh
echo $$ > /run/pidwriter.pid
exec sleep infinity
"""}),
}
# The stock kernel flavour without the sound layer whose headers go on the
# system after the packages (their installation's report).
NO_SOUND_HEADERS = "linux-headers-cloud-arm64"
NO_SOUND_REPORT = WORK / "no-sound-headers.json"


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
def older_daemon(packages, tmp_path_factory):
    """The board's daemon package as an earlier release: a lower version,
    and another /etc/daemon.conf (its comments changed), which an upgrade
    replaces."""
    work = tmp_path_factory.mktemp("older")
    tree = work / "tree"
    current = deb(packages, "daemon", "arm64")
    subprocess.run(["dpkg-deb", "-R", current, tree], check=True)
    control = tree / "DEBIAN/control"
    version = run(["dpkg-deb", "-f", current, "Version"]).stdout.strip()
    upstream, release = version.rsplit("-", 1)
    older = f"{upstream}~older-{release}"
    control.write_text(control.read_text().replace(f"Version: {version}\n",
                                                   f"Version: {older}\n"))
    with open(tree / "etc/daemon.conf", "a") as conf:
        conf.write("# (the earlier release's example)\n")
    md5sums = tree / "DEBIAN/md5sums"
    if md5sums.exists():
        sums = run(["md5sum", "etc/daemon.conf"], cwd=tree, check=True).stdout
        md5sums.write_text("".join(line for line in md5sums.read_text().splitlines(True)
                                   if not line.endswith(" etc/daemon.conf\n")) + sums)
    path = work / f"daemon_{older}_arm64.deb"
    subprocess.run(["dpkg-deb", "--root-owner-group", "-b", tree, path], check=True,
                   capture_output=True)
    return path


def add_no_sound_headers(root):
    """Headers of a stock kernel without the sound layer, installed by apt
    once our packages are there (DKMS builds for that kernel then)."""
    installed = distro.chroot(root, "apt-get", "install", "-y", "-q", "--no-install-recommends",
                              "-o", "Dpkg::Use-Pty=0", NO_SOUND_HEADERS)
    modules = sorted(str(p.relative_to(root))
                     for p in (root / "lib/modules").glob("*-cloud-*/updates/dkms/*"))
    NO_SOUND_REPORT.write_text(json.dumps({
        "status": installed.returncode, "log": installed.stdout,
        "audit": distro.chroot(root, "dpkg", "--audit").stdout,
        "dkms": distro.chroot(root, "dkms", "status").stdout,
        "modules": modules,
        "again": distro.chroot(root, "apt-get", "install", "-y", "-q", "-o",
                               "Dpkg::Use-Pty=0", "--fix-broken").returncode}))


@pytest.fixture(scope="session")
def cached_root():
    if os.geteuid() != 0:
        pytest.fail("the distribution suite runs as root (mmdebstrap, chroot, mounts)")
    return distro.cached_root()


@pytest.fixture(scope="session")
def image(cached_root, board_debs, older_daemon):
    """The earlier daemon release with the other packages, the current one
    to upgrade to, the demo and the checks' daemons, the headers of a
    kernel without sound."""
    current = board_debs[0]

    def customize(root, ours):
        distro.add_demo(root)
        for name, (entry, programs) in ENTRIES.items():
            distro.add_entry(root, name, entry, programs)
        (root / OURS.lstrip("/")).parent.mkdir(parents=True)
        (root / OURS.lstrip("/")).write_text("".join(p + "\n" for p in ours))
        upgrade = root / UPGRADE.lstrip("/")
        upgrade.mkdir(parents=True)
        shutil.copy(current, upgrade)
        # Its /etc/daemon.conf, to tell whether the upgrade installed it.
        data = subprocess.run(["dpkg-deb", "--fsys-tarfile", current], check=True,
                              capture_output=True).stdout
        with tarfile.open(fileobj=io.BytesIO(data)) as tar:
            (upgrade / "daemon.conf").write_bytes(tar.extractfile("./etc/daemon.conf").read())
        distro.add_checks(root, CHECKS, PROLOGUE)
        add_no_sound_headers(root)
    WORK.mkdir(parents=True, exist_ok=True)
    NO_SOUND_REPORT.unlink(missing_ok=True)
    try:
        return distro.make_image(WORK, cached_root, [older_daemon, *board_debs[1:]], customize)
    except distro.InstallError as failure:
        pytest.fail(str(failure), pytrace=False)


@pytest.fixture(scope="session")
def no_sound_headers(image):
    return json.loads(NO_SOUND_REPORT.read_text())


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
