"""The modules build cleanly (W=1, checkpatch) against both board kernels,
6.1 and 6.12, which bracket the board's 6.7, and carry the module
information the kernel's loader and modprobe read."""
import subprocess

import pytest

from conftest import ROOT, kernel

MODULES = kernel.MODULES

MODINFO = {
    "dp_sound_card": {
        "name": ["dp_sound_card"],
        "license": ["GPL v2"],
        "description": ["Rockchip CDN DP Machine Driver"],
        "alias": ["of:N*T*Crockchip,cdndp-sound", "of:N*T*Crockchip,cdndp-soundC*",
                  "platform:rockchip-cdndp-sound"],
        "depends": ["snd-soc-core"],
        "softdep": [],
    },
    "qz_chipid": {
        "name": ["qz_chipid"],
        "license": ["GPL"],
        "description": ["rockchip cpu-id module"],
        "alias": ["of:N*T*Crockchip,cpuinfo", "of:N*T*Crockchip,cpuinfoC*",
                  "platform:qzcpuid"],
        "depends": [""],
        "softdep": ["pre: nvmem_rockchip_efuse"],
    },
}


def compiler_warnings(log):
    return [line for line in log.splitlines() if ": warning: " in line]


@pytest.mark.parametrize("name", MODULES)
def test_builds_without_warnings(modules, name):
    log = modules[name].log
    assert list(modules[name].kos) == [name]
    assert compiler_warnings(log) == []
    assert "WARNING" not in log  # modpost: unresolved symbols and the like


@pytest.mark.parametrize("name", MODULES)
def test_checkpatch_finds_no_errors(name):
    run = subprocess.run(
        ["perl", str(kernel.kdir("6.1") / "scripts" / "checkpatch.pl"),
         "--no-tree", "-f", str(ROOT / "kernel" / name / f"{name}.c")],
        capture_output=True, text=True)
    assert "total: 0 errors" in run.stdout, run.stdout


@pytest.mark.parametrize("name", MODULES)
def test_module_information(modules, version, name):
    ko = str(modules[name].kos[name])
    for field, expected in MODINFO[name].items():
        run = subprocess.run(["/sbin/modinfo", "-F", field, ko],
                             capture_output=True, text=True, check=True)
        assert sorted(run.stdout.splitlines()) == expected, field
    vermagic = subprocess.run(["/sbin/modinfo", "-F", "vermagic", ko],
                              capture_output=True, text=True).stdout
    assert vermagic.startswith(kernel.release(version) + " SMP preempt mod_unload ")


def dkms_modules(source, config):
    """[(name, location)] of the modules dkms.conf names for a kernel of
    that configuration, read as DKMS reads it: sourced by bash, with
    kernel_config naming the kernel's .config."""
    script = ('kernel_config="$1"; . "$2"; for i in "${!BUILT_MODULE_NAME[@]}"; do '
              'echo "${BUILT_MODULE_NAME[$i]} ${BUILT_MODULE_LOCATION[$i]}"; done')
    out = subprocess.run(["bash", "-c", script, "bash", str(config), str(source / "dkms.conf")],
                         capture_output=True, text=True, check=True).stdout
    return [tuple(line.split()) for line in out.splitlines()]


def test_the_dkms_package_builds_both_modules(tmp_path):
    """The DKMS source package, built the way DKMS builds it: its sources
    in a build directory, its MAKE command against the board kernel; and
    for a kernel without the sound SoC layer, qz_chipid alone."""
    r = subprocess.run(["cpack", "-B", str(tmp_path / "debs")], cwd=ROOT / "build",
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    [deb] = (tmp_path / "debs").glob("board-modules-dkms_*_all.deb")
    fields = {f: subprocess.run(["dpkg-deb", "-f", str(deb), f], capture_output=True,
                                text=True).stdout.strip()
              for f in ("Architecture", "Depends")}
    assert fields == {"Architecture": "all", "Depends": "dkms"}
    subprocess.run(["dpkg-deb", "-x", str(deb), str(tmp_path / "root")], check=True)
    [source] = (tmp_path / "root" / "usr" / "src").glob("board-modules-*")
    conf = dict(line.split("=", 1) for line in (source / "dkms.conf").read_text().splitlines()
                if "=" in line and not line.startswith("#"))
    kdir = kernel.kdir("6.1")
    make = conf["MAKE[0]"].strip('"').replace("${kernel_source_dir}", str(kdir))
    make = make.replace("${dkms_tree}/${PACKAGE_NAME}/${PACKAGE_VERSION}/build", str(source))
    make += " ARCH=arm64 CROSS_COMPILE=aarch64-linux-gnu-"
    r = subprocess.run(make, shell=True, capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    built = dkms_modules(source, kdir / ".config")
    assert sorted(name for name, _ in built) == sorted(MODULES)
    for name, location in built:
        assert (source / location / f"{name}.ko").exists()

    # The same kernel configured without the sound SoC layer.
    config = tmp_path / "no-sound.config"
    config.write_text("".join(line for line in (kdir / ".config").read_text().splitlines(True)
                              if not line.startswith("CONFIG_SND_SOC="))
                      + "# CONFIG_SND_SOC is not set\n")
    assert dkms_modules(source, config) == [("qz_chipid", "qz_chipid/")]
    for ko in source.glob("*/*.ko"):
        ko.unlink()
    r = subprocess.run(make + " CONFIG_SND_SOC=", shell=True, capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    assert sorted(ko.name for ko in source.glob("*/*.ko")) == ["qz_chipid.ko"]
