"""The packages on a stock Debian 12 arm64 system booted under qemu: apt
installs them and DKMS builds the modules for the distribution kernel, the
systemd unit supervises a named daemon, the modules load and unload,
listmodes agrees with modetest on virtio-gpu, and a purge leaves nothing."""
import json
import re
import subprocess

import distro
import pytest
from boardtool import report

DEMO_UNIT = "daemon@demo.service"


def test_apt_installs_the_packages_and_dkms_builds_both_modules(image):
    log = image.install_log
    assert f"Building initial module for {image.release}" in log, log
    for module in ("dp_sound_card", "qz_chipid"):
        assert re.search(rf"^{module}\.ko(\.\w+)?:$", log, re.M), log
    assert log.count(f"Installing to /lib/modules/{image.release}/updates/dkms/") == 2, log


def test_a_failed_dkms_build_fails_the_installation_with_its_log(cached_root, board_debs,
                                                                 tmp_path):
    package = tmp_path / "package"
    dkms = board_debs[2]
    subprocess.run(["dpkg-deb", "-R", dkms, package], check=True)
    [source] = package.glob("usr/src/board-modules-*/qz_chipid/qz_chipid.c")
    with open(source, "a") as c:
        c.write("\n#error this module does not build\n")
    broken = tmp_path / dkms.name
    subprocess.run(["dpkg-deb", "-b", package, broken], check=True, capture_output=True)
    work = distro.BUILD / "broken"
    try:
        with pytest.raises(distro.InstallError) as failure:
            distro.make_image(work, cached_root, [broken])
    finally:
        distro.remove_tree(work)
    # apt's own report, then the build's log that DKMS points to.
    report = str(failure.value)
    assert "Error! Bad return status for module build" in report, report
    assert "error: #error this module does not build" in report, report


def test_the_system_comes_up_clean(booted):
    assert "@@@ done" in booted.boot.output, booted.boot.output[-2000:]
    assert booted.values("boot")["failed_units"] == "0", booted.text("boot")
    assert report.kernel_faults(booted.boot.console) == []


def assert_supervising(values):
    """The unit's main process is the supervisor of the pidfile, and its
    client runs under it."""
    assert values["active"] == "active"
    assert values["supervisor"] and values["supervisor"] == values["mainpid"]
    assert values["client"] and values["client_parent"] == values["supervisor"]
    assert values["client_command"].startswith("sleep infinity")


def test_the_unit_enabled_before_boot_runs_after_boot(booted):
    values = booted.values("boot")
    assert values["enabled"] == "enabled"
    assert_supervising(values)


def test_reload_restarts_the_client_under_the_same_supervisor(booted):
    values = booted.values("reload")
    assert values["status"] == "0", booted.text("reload")
    assert_supervising(values)
    assert values["supervisor"] == values["old_supervisor"]
    assert values["client"] != values["old_client"]
    assert values["old_client_alive"] == "no"


def test_restart_gives_a_new_supervisor_and_client(booted):
    values = booted.values("restart")
    assert values["status"] == "0", booted.text("restart")
    assert_supervising(values)
    assert values["client"] != values["old_client"]
    assert (values["old_supervisor_alive"], values["old_client_alive"]) == ("no", "no")


def test_stop_ends_supervisor_and_client_and_leaves_no_pidfile(booted):
    values = booted.values("stop")
    assert values["status"] == "0", booted.text("stop")
    assert (values["supervisor_alive"], values["client_alive"]) == ("no", "no")
    assert values["pidfile"] == ""
    assert (values["active"], values["result"]) == ("inactive", "success")
    # The supervisor ended by itself within the stop command's wait: systemd
    # had nothing left to kill.
    assert "code=exited ; status=0" in values["exec_stop"], values["exec_stop"]
    assert values["processes"] == "0"


def test_the_journal_holds_the_client_output_and_the_supervisor_reports(booted):
    records = [json.loads(line) for line in booted.text("journal").splitlines()
               if line.startswith("{")]
    ours = [r for r in records if r.get("_SYSTEMD_UNIT") == DEMO_UNIT]
    assert {r["SYSLOG_IDENTIFIER"] for r in ours} == {"demo"}, records
    # syslog facility daemon (3); the client at info (6), the supervisor's
    # reports at err (3).
    assert {r["SYSLOG_FACILITY"] for r in ours} == {"3"}
    by_priority = {}
    for r in ours:
        by_priority.setdefault(r["PRIORITY"], []).append(r["MESSAGE"])
    client = by_priority.get("6", [])
    assert any(re.fullmatch(r"demo client \d+ started", m) for m in client), client
    assert any(re.fullmatch(r"demo client \d+ writes to its standard error", m)
               for m in client), client
    reports = by_priority.get("3", [])
    assert any(re.fullmatch(r"demo: client \(pid \d+\) killed by signal 15, stopping", m)
               for m in reports), reports


def test_a_start_that_fails_after_detaching_fails_the_unit(booted):
    values = booted.values("failed_start")
    text = booted.text("failed_start")
    assert values["outside_start"] == "0", text
    assert values["status"] != "0", text
    assert (values["active"], values["result"]) == ("failed", "exit-code"), text
    # systemd did not take the other supervisor for the unit's, nor stop it.
    # (It does remove the pidfile the unit names, as whenever a unit ends.)
    assert values["mainpid"] == "0", text
    assert values["outside_alive"] == "yes", text
    journal = text.split("--- journal", 1)[1]
    assert "twice: fatal: failed to become a daemon" in journal, journal


def test_the_dkms_modules_load_and_unload(booted):
    values = booted.values("modules")
    release = values["release"]
    for module in ("qz_chipid", "dp_sound_card"):
        assert re.fullmatch(rf"/lib/modules/{re.escape(release)}/updates/dkms/{module}\.ko(\.\w+)?",
                            values[f"{module}_file"]), values
        assert (values[f"{module}_load"], values[f"{module}_loaded"]) == ("0", "1"), values
        assert (values[f"{module}_unload"], values[f"{module}_loaded_after"]) == ("0", "0"), values
    # No eFuse on this machine: the driver never probes, the file reads zero.
    assert values["qz_cpu_id"] == "0000000000000000"
    assert values["proc_after"] == ""
    kernel = booted.text("modules").split("--- kernel", 1)[1]
    assert report.kernel_faults(kernel) == [], kernel


# modetest -c: the connectors table, then each connector's modes:
#   #0 1280x800 74.99 1280 1600 1638 1728 800 804 808 828 107300 flags: nhsync, nvsync; type: preferred, driver
CONNECTOR = re.compile(r"^(\d+)\t\d*\t(connected|disconnected|unknown)\t", re.M)
MODE = re.compile(r"^\s+#(\d+) \S+ (\d+\.\d\d) (\d+) \d+ \d+ \d+ (\d+) \d+ \d+ \d+ \d+"
                  r" flags: ([^;]*); type: (.*)$")
# The mode type bits in the order modetest names them.
TYPE_BITS = {name: 1 << bit for bit, name in enumerate(
    ["builtin", "clock_c", "crtc_c", "preferred", "default", "userdef", "driver"])}


def modetest_modes(text):
    """The modes of the first connected connector, as listmodes lines."""
    blocks = re.split(r"^(?=\d+\t)", text.split("Connectors:", 1)[1].split("CRTCs:", 1)[0],
                      flags=re.M)
    for block in blocks:
        header = CONNECTOR.match(block)
        if not header or header.group(2) != "connected":
            continue
        lines = []
        for line in block.splitlines():
            if m := MODE.match(line):
                index, refresh, width, height, flags, types = m.groups()
                scan = "i" if "interlace" in flags.split(", ") else "p"
                kind = sum(TYPE_BITS[t] for t in types.split(", ") if t)
                lines.append(f"{index};{width};{height};{refresh};{scan};{kind}")
        return lines
    return None


def test_listmodes_prints_the_modes_modetest_reports(booted):
    expected = modetest_modes(booted.text("modetest"))
    assert expected, booted.text("modetest")
    assert booted.sections["listmodes"].status == 0
    assert booted.text("listmodes").splitlines() == expected


def test_purge_leaves_nothing_of_ours(booted):
    values = booted.values("purge")
    text = booted.text("purge")
    assert values["active"] == "active", text  # a running daemon@demo, stopped by the purge
    assert values["purge"] == "0", text
    assert (values["supervisor_alive"], values["client_alive"]) == ("no", "no"), text
    assert values["pidfile"] == ""
    assert values["known_to_dpkg"] == "", text
    assert (values["dkms"], values["dkms_tree"]) == ("", ""), text
    assert (values["modules"], values["modinfo"]) == ("", ""), text
    assert values["unit_links"] == "", text
    assert values["left"] == "", text
