"""The packages on a stock Debian 12 arm64 system booted under qemu: apt
installs them and DKMS builds the modules for the distribution kernel (and
qz_chipid alone for a kernel without sound), the systemd unit supervises
named daemons as an administrator meets them (start, status, the commands
typed by hand, restart, stop, clients that end or resist, a killed
supervisor, an upgrade), the modules load and unload, listmodes agrees with
modetest on virtio-gpu, and a purge leaves nothing."""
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


def test_headers_of_a_kernel_without_sound_install_cleanly(no_sound_headers):
    """The cloud flavour has no sound layer: DKMS builds qz_chipid alone for
    it, and apt (then and later) ends well."""
    got = no_sound_headers
    assert got["status"] == 0, got["log"]
    assert (got["audit"], got["again"]) == ("", 0), got
    [cloud] = [line for line in got["dkms"].splitlines() if "-cloud-" in line]
    assert cloud.endswith(": installed"), got["dkms"]
    assert [m.rsplit("/", 1)[1].split(".")[0] for m in got["modules"]] == ["qz_chipid"], got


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
    # The supervisor's own status line, in systemctl status too.
    line = f"client (pid {values['client']}) running, 1 client started"
    assert values["status_text"] == line, booted.text("boot")
    assert f'Status: "{line}"' in booted.text("boot").split("--- status", 1)[1]


def test_the_commands_typed_by_hand_find_the_units_daemon(booted):
    values = booted.values("by_hand")
    text = booted.text("by_hand")
    assert values["running"] == "0", text
    assert values["running_text"] == (f"daemon:  demo is running (pid {values['old_supervisor']}) "
                                      f"(clientpid {values['old_client']})"), text
    # --restart: a new client under the same supervisor, which tells systemd.
    assert values["restart"] == "0", text
    assert_supervising(values)
    assert values["supervisor"] == values["old_supervisor"]
    assert values["client"] != values["old_client"]
    assert values["old_client_alive"] == "no"
    assert values["status_text"] == f"client (pid {values['client']}) running, 2 clients started"


def test_reload_is_refused_and_a_restart_reads_the_edited_entry(booted):
    values = booted.values("reload")
    text = booted.text("reload")
    assert values["status"] != "0", text
    assert "Job type reload is not applicable for unit daemon@demo.service" in text
    assert_supervising(values)
    assert (values["supervisor"], values["client"]) == (values["old_supervisor"],
                                                        values["old_client"])
    assert values["restart"] == "0", text
    assert "/bin/sleep 86400" in values["edited_command"], text


def test_restart_gives_a_new_supervisor_and_client(booted):
    values = booted.values("restart")
    assert values["status"] == "0", booted.text("restart")
    assert_supervising(values)
    assert values["client"] != values["old_client"]
    assert (values["old_supervisor_alive"], values["old_client_alive"]) == ("no", "no")


def test_a_killed_supervisor_is_started_again_without_its_old_client(booted):
    values = booted.values("killed")
    text = booted.text("killed")
    assert_supervising(values)
    assert values["supervisor"] != values["old_supervisor"], text
    assert (values["old_supervisor_alive"], values["old_client_alive"]) == ("no", "no"), text
    assert values["restarts"] == "1", text


def test_stop_ends_supervisor_and_client_and_leaves_no_pidfile(booted):
    values = booted.values("stop")
    assert values["status"] == "0", booted.text("stop")
    assert (values["supervisor_alive"], values["client_alive"]) == ("no", "no")
    assert values["pidfile"] == ""
    assert (values["active"], values["result"]) == ("inactive", "success")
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


def test_a_daemon_started_by_hand_stays_the_only_one_of_its_name(booted):
    values = booted.values("failed_start")
    text = booted.text("failed_start")
    assert values["outside_start"] == "0", text
    assert values["status"] != "0", text
    assert (values["active"], values["result"]) == ("failed", "exit-code"), text
    # systemd did not take the other supervisor for the unit's, nor stop it,
    # nor remove its pidfile: it is still found, and still the only one.
    assert values["mainpid"] == "0", text
    assert values["outside_alive"] == "yes", text
    assert values["pidfile_after"] == values["outside"], text
    assert values["running_after"] == "0", text
    assert values["second_start"] == "1", text
    assert values["supervisors"] == "1", text
    assert values["stop_by_hand"] == "0", text
    journal = text.split("--- journal", 1)[1]
    assert "twice: fatal: failed to become a daemon" in journal, journal


@pytest.mark.parametrize("name, active, result, status", [
    ("quick", "inactive", "success", "0"),      # /bin/true
    ("three", "failed", "exit-code", "3"),      # exit 3
    ("limited", "failed", "exit-code", "1"),    # the respawn --limit reached
])
def test_a_unit_ends_as_its_client_did_and_is_not_restarted(booted, name, active, result,
                                                            status):
    values = booted.values("clean_end")
    got = tuple(values[f"{name}_{key}"] for key in ("active", "result", "status", "restarts"))
    assert got == (active, result, status, "0"), booted.text("clean_end")


def test_a_stubborn_client_is_stopped_in_about_the_stop_timeout(booted):
    values = booted.values("stubborn")
    text = booted.text("stubborn")
    assert (values["start"], values["before"]) == ("0", "2"), text
    assert values["status"] == "0", text
    # --stop-timeout=20 kills the client; systemd's own 30 s never run out.
    assert 19 <= float(values["seconds"]) < 29, text
    assert values["result"] == "success", text
    assert values["left"] == "0", text
    assert re.search(r"stubborn: client \(pid \d+\) killed by signal 9, stopping", text), text


def test_a_client_that_writes_its_own_pidfile_leaves_the_units_alone(booted):
    values = booted.values("own_pidfile")
    text = booted.text("own_pidfile")
    assert values["start"] == "0", text
    assert values["programs_pidfile"] == values["client"], text
    assert_supervising(values)
    assert values["by_hand"] == (f"daemon:  pidwriter is running (pid {values['supervisor']}) "
                                 f"(clientpid {values['client']})"), text


def test_an_upgrade_asks_nothing_and_the_daemons_run_on(booted):
    values = booted.values("upgrade")
    text = booted.text("upgrade")
    assert values["upgrade"] == "0", text
    assert values["old_version"].endswith("~older-1") and values["version"] != values["old_version"]
    assert "Configuration file" not in text, text
    assert values["conffile_replaced"] == "yes", text
    assert set(values["entries"].split()) == {f"{n}.conf" for n in (
        "demo", "twice", "quick", "three", "limited", "stubborn", "pidwriter")}, text
    # Running daemons keep their supervisor (daemon(1), SYSTEMD).
    assert values["demo"] == f"active yes {values['old_demo']}", text
    assert values["writer"] == f"active yes {values['old_writer']}", text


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
    assert (values["supervisors"], values["sleeps"]) == ("0", "0"), text
    assert values["known_to_dpkg"] == "", text
    assert (values["dkms"], values["dkms_tree"]) == ("", ""), text
    assert (values["modules"], values["modinfo"]) == ("", ""), text
    assert values["unit_links"] == "", text
    # The administrator's entries are not the package's: they stay, and so
    # does their directory.
    assert values["left"] == "/etc/daemon.conf.d ", text
    assert "demo.conf" in values["entries"].split(), text
