"""The whole board: the kernel modules, listmodes on the kernel's virtual
display driver, and named daemons of the aarch64 `daemon`, all in one
guest, with the supervisor's messages read from the board's syslog."""
import re

import pytest

from conftest import system

WAIT_FOR_CARD = ("for i in $(seq 100); do [ -e /dev/dri/card0 ] && break;"
                 " sleep 0.1; done")

# The init script itself (pid 1) starts one daemon, as a board's init does.
# A named daemon's client sees "NAME: program" as its name, so busybox
# applets are started by path: busybox goes by the name's last component.
INIT_STARTED = system.START + """\
daemon -n initd -- /bin/sleep 600 &
echo $! > /tmp/initd.started
"""

TICKER = ("daemon -n ticker --idiot --respawn --acceptable=1 --attempts=100"
          " --output=daemon.info -- /bin/sh -c 'echo tick $$; sleep 1; exit 2'")
# Until syslog has N ticks (10 s at most): a stop made just after a tick
# meets the client in its sleep, never at its own end, however slow the board.
TICKS = ("i=0; until [ $(grep -c 'ticker: tick' /var/log/messages) -ge {} ]"
         " || [ $i -ge 200 ]; do sleep 0.05; i=$((i+1)); done")


@pytest.fixture(scope="module")
def whole(run_board, version):
    checks = [
        ("chip", "modprobe qz_chipid && cat /proc/qz-cpu-id && echo"),
        ("sound", "modprobe snd-soc-test-component && modprobe dp_sound_card &&"
                  " for i in $(seq 100); do grep -q cdndp /proc/asound/cards && break;"
                  " sleep 0.1; done; cat /proc/asound/cards"),
        ("modes", f"modprobe vkms && {WAIT_FOR_CARD}; listmodes > /tmp/modes;"
                  " echo status $?; cat /tmp/modes"),
        ("sysfs", "for c in /sys/class/drm/card0-*; do"
                  " [ \"$(cat $c/status)\" = connected ] && cat $c/modes && break; done"),
        ("no-display", "rmmod vkms; listmodes > /tmp/none 2> /tmp/none.err;"
                       " echo status $?; cat /tmp/none /tmp/none.err; echo end"),
        ("init-started", "pid=$(cat /var/run/initd.pid); cat /tmp/initd.started; echo $pid;"
                         " grep PPid /proc/$pid/status;"
                         " for fd in 0 1 2; do readlink /proc/$pid/fd/$fd; done;"
                         " daemon -n initd --stop"),
        ("ticker", f"{TICKER}; {TICKS.format(2)}; daemon -n ticker --running -v;"
                   f" daemon --list -v; {TICKS.format(3)}; daemon -n ticker --stop; sleep 1;"
                   " daemon -n ticker --running -v; echo running $?; ls /var/run"),
        ("syslog", "sleep 0.5; cat /var/log/messages"),
    ]
    return run_board("system", system.device_tree(version), checks, memory=system.memory(),
                     files=system.programs(), prologue=INIT_STARTED)


def test_no_kernel_or_memory_faults(whole):
    assert whole.problems() == []


def test_chip_serial(whole):
    assert whole.text("chip") == system.CHIP_SERIAL


def test_sound_card(whole):
    assert "rockchip-cdndp-sound" in whole.text("sound")


def test_listmodes_lists_the_first_connected_connector(whole):
    status, *lines = whole.text("modes").splitlines()
    assert status == "status 0"
    sizes = whole.text("sysfs").splitlines()
    assert sizes, "vkms shows no connected connector"
    assert len(lines) == len(sizes)
    for index, (line, size) in enumerate(zip(lines, sizes)):
        fields = line.split(";")
        assert len(fields) == 6, line
        assert fields[0] == str(index)
        assert f"{fields[1]}x{fields[2]}" == size.split("i")[0]
        assert re.fullmatch(r"\d+\.\d\d", fields[3]) and fields[4] in ("p", "i")
        assert fields[5].isdigit()


def test_listmodes_without_a_display(whole):
    assert whole.text("no-display").splitlines() == ["status 1", "end"]


def test_started_by_init(whole):
    started, pid, ppid, *fds = whole.text("init-started").splitlines()
    assert started == pid  # not forked: the pidfile names the process init started
    assert ppid.split() == ["PPid:", "1"]
    assert fds == ["/dev/null"] * 3


def test_named_daemon_and_its_syslog(whole):
    lines = whole.text("ticker").splitlines()
    running = [l for l in lines if "is running" in l]
    assert len(running) == 2, lines
    supervisor = re.fullmatch(r"daemon:  ticker is running \(pid (\d+)\) \(clientpid (\d+)\)",
                              running[0]).group(1)
    assert re.fullmatch(rf"ticker is running \(pid {supervisor}\) \(client pid \d+\)",
                        running[1])
    assert "daemon:  ticker is not running" in lines
    assert "running 1" in lines
    assert not any(name.startswith("ticker") for name in lines[lines.index("running 1") + 1:])
    log = whole.text("syslog")
    ticks = re.findall(r"daemon\.info ticker: tick (\d+)$", log, re.M)
    assert len(ticks) >= 2 and len(set(ticks)) == len(ticks)
    assert re.search(r"daemon\.err ticker: ticker: client \(pid \d+\) exited with 2 status,"
                     r" respawning$", log, re.M)
    assert re.search(r"daemon\.err ticker: ticker: client \(pid \d+\) killed by signal 15,"
                     r" stopping$", log, re.M)
