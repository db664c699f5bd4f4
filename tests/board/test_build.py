"""The modules build cleanly (W=1, checkpatch) against the board kernel
(6.1) and against 6.12, which bracket the board's 6.7, and carry the
module information the kernel's loader and modprobe read."""
import subprocess

import pytest

from conftest import KERNEL_61, MODULES, ROOT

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
def test_builds_without_warnings_on_the_board_kernel(modules_61, name):
    log = modules_61[name].log
    assert compiler_warnings(log) == []
    assert "WARNING" not in log  # modpost: unresolved symbols and the like


@pytest.mark.parametrize("name", MODULES)
def test_builds_without_warnings_on_6_12(modules_612, name):
    assert modules_612[name].ko.exists()
    assert compiler_warnings(modules_612[name].log) == []


@pytest.mark.parametrize("name", MODULES)
def test_checkpatch_finds_no_errors(name):
    run = subprocess.run(
        ["perl", str(KERNEL_61 / "kdir" / "scripts" / "checkpatch.pl"),
         "--no-tree", "-f", str(ROOT / "kernel" / name / f"{name}.c")],
        capture_output=True, text=True)
    assert "total: 0 errors" in run.stdout, run.stdout


@pytest.mark.parametrize("name", MODULES)
def test_module_information(modules_61, kernel_release, name):
    ko = str(modules_61[name].ko)
    for field, expected in MODINFO[name].items():
        run = subprocess.run(["/sbin/modinfo", "-F", field, ko],
                             capture_output=True, text=True, check=True)
        assert sorted(run.stdout.splitlines()) == expected, field
    vermagic = subprocess.run(["/sbin/modinfo", "-F", "vermagic", ko],
                              capture_output=True, text=True).stdout
    assert vermagic.startswith(kernel_release + " SMP preempt mod_unload ")
