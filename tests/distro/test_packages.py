"""The Debian packages of both architectures as they leave the build: their
fields and dependencies, their contents, and Debian's own judge of
packages, lintian, with no error and no warning."""
import gzip
import io
import re
import subprocess
import tarfile

import pytest

from conftest import deb, run


def control(path, field):
    return run(["dpkg-deb", "-f", path, field]).stdout.strip()


def member(path, name):
    """The bytes of one file of a package."""
    data = subprocess.run(["dpkg-deb", "--fsys-tarfile", str(path)], capture_output=True,
                          check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        return tar.extractfile("." + name).read()


def contents(path):
    listing = run(["dpkg-deb", "-c", path], check=True).stdout
    return {line.split()[5].lstrip(".") for line in listing.splitlines()}


@pytest.mark.parametrize("arch", ["amd64", "arm64"])
def test_fields_and_dependencies(packages, arch):
    daemon, listmodes = deb(packages, "daemon", arch), deb(packages, "listmodes", arch)
    assert control(daemon, "Architecture") == control(listmodes, "Architecture") == arch
    # Read off the binaries: the C library only, and libdrm with the C++
    # runtime for listmodes.
    assert control(daemon, "Depends") == "libc6 (>= 2.34)"
    depends = {d.split(" ")[0] for d in control(listmodes, "Depends").split(", ")}
    assert depends == {"libc6", "libdrm2", "libstdc++6"}
    assert "/etc/daemon.conf" in run(["dpkg-deb", "-I", daemon, "conffiles"]).stdout
    for script in ("postinst", "prerm", "postrm"):
        assert run(["dpkg-deb", "-I", daemon, script]).stdout.startswith("#!/bin/sh\n"), script


def unit_settings(text):
    """{key: [values]} of a unit file's [Service] section."""
    section, settings = None, {}
    for line in text.splitlines():
        if line.startswith("["):
            section = line
        elif section == "[Service]" and "=" in line and not line.startswith("#"):
            key, value = line.split("=", 1)
            settings.setdefault(key, []).append(value)
    return settings


def test_the_unit_in_the_daemon_package(packages):
    path = deb(packages, "daemon", "arm64")
    files = contents(path)
    assert {"/usr/bin/daemon", "/usr/lib/systemd/system/daemon@.service",
            "/usr/lib/tmpfiles.d/daemon.conf", "/usr/share/man/man1/daemon.1.gz"} <= files
    # The administrators' directory of entries: shipped, and empty.
    assert "/etc/daemon.conf.d/" in files
    assert [f for f in files if f.startswith("/etc/daemon.conf.d/") and f[-1] != "/"] == []
    unit = unit_settings(member(path, "/usr/lib/systemd/system/daemon@.service").decode())
    # The supervisor itself is the main process, which systemd follows
    # without a pidfile of its own; its pidfiles are in its own directory.
    assert unit["Type"] == ["notify"] and "PIDFile" not in unit
    [start] = unit["ExecStart"]
    assert start.split() == ["/usr/bin/daemon", "--name=%i", "--pidfile=/run/daemon/%i.pid",
                             "--output=daemon.info", "--stop-timeout=20"]
    assert unit["RuntimeDirectory"] == ["daemon"]
    tmpfiles = member(path, "/usr/lib/tmpfiles.d/daemon.conf").decode()
    assert "d /run/daemon 0755 root root -" in tmpfiles.splitlines()
    # The stop is systemd's SIGTERM to the supervisor alone, and its own
    # timeout runs out only after the supervisor's.
    assert "ExecStop" not in unit and "ExecReload" not in unit
    assert unit["KillMode"] == ["mixed"]
    assert int(unit["TimeoutStopSec"][0]) > 20
    assert unit["Restart"] == ["on-abnormal"]


def test_the_dkms_package(packages):
    path = deb(packages, "board-modules-dkms", "all")
    assert control(path, "Depends") == "dkms"
    files = contents(path)
    version = control(path, "Version").split("-")[0]
    src = f"/usr/src/board-modules-{version}"
    assert {f"{src}/dkms.conf", f"{src}/Kbuild", f"{src}/qz_chipid/qz_chipid.c",
            f"{src}/dp_sound_card/dp_sound_card.c"} <= files
    postinst = run(["dpkg-deb", "-I", path, "postinst"]).stdout
    assert f"/usr/lib/dkms/common.postinst board-modules {version}" in postinst


@pytest.mark.parametrize("name, arch", [("daemon", "arm64"), ("listmodes", "arm64"),
                                        ("board-modules-dkms", "all")])
def test_changelog_names_the_package_and_its_version(packages, name, arch):
    path = deb(packages, name, arch)
    changelog = member(path, f"/usr/share/doc/{name}/changelog.Debian.gz")
    first = gzip.decompress(changelog).decode().splitlines()[0]
    assert first.startswith(f"{name} ({control(path, 'Version')}) ")


def test_lintian_finds_no_error_no_warning_and_no_info(packages):
    debs = sorted(packages.glob("*.deb"))
    assert len(debs) == 5
    # --fail-on: exit status 1 on any error, warning or info tag (hardening,
    # unneeded sections); overridden tags (packaging/deb/lintian-overrides.in
    # says why) do not count.
    linted = run(["lintian", "--no-cfg", "--display-info", "--fail-on", "error,warning,info",
                  *debs])
    problems = [line for line in linted.stdout.splitlines() if re.match(r"[EWI]: ", line)]
    assert (linted.returncode, problems) == (0, []), linted.stdout + linted.stderr


def test_a_failing_dkms_remove_does_not_block_the_removal(packages, tmp_path):
    """The DKMS package's prerm, with a dkms that knows the modules but
    fails to remove them: the removal goes on, and says why."""
    path = deb(packages, "board-modules-dkms", "all")
    prerm = tmp_path / "prerm"
    prerm.write_text(run(["dpkg-deb", "-I", path, "prerm"]).stdout)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "dkms").write_text(
        '#!/bin/sh\necho "dkms $*" >> "$LOG"\n'
        'case "$1" in status) echo "board-modules/0.1.0, 6.1.0-0-arm64, aarch64: installed";;'
        ' remove) echo "Error! no tree" >&2; exit 4;; esac\n')
    (bin_dir / "dkms").chmod(0o755)
    env = {"PATH": f"{bin_dir}:/usr/bin:/bin", "LOG": str(tmp_path / "log")}
    for action in ("remove", "upgrade"):
        removed = run(["sh", prerm, action, "0.2.0-1"], env=env)
        assert removed.returncode == 0, removed.stderr
        assert "dkms remove failed (status 4)" in removed.stderr
    calls = (tmp_path / "log").read_text().splitlines()
    assert [c for c in calls if c.startswith("dkms remove")] == [
        "dkms remove -m board-modules -v " + control(path, "Version").split("-")[0] + " --all"] * 2
