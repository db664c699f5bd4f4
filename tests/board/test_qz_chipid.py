"""qz_chipid on the emulated board, with the kernel's reserved-memory nvmem
provider standing in for the eFuse: qemu loads the identifier bytes into
a reserved region, whose cells the "rockchip,cpuinfo" node names."""
import re
import zlib

import pytest

EFUSE_BASE = 0x4f000000
ID = bytes(range(16))
# Chosen so that both serial words start with zero nibbles.
ID_ZEROS = bytes.fromhex("30 31 32 33 34 35 36 37 38 39 7f 51 12 00 06 01")
EFUSE = ID + ID_ZEROS + bytes(range(0x80, 0xa0))

TREE = """
/ {
	reserved-memory {
		#address-cells = <2>;
		#size-cells = <2>;
		ranges;

		efuse@4f000000 {
			compatible = "nvmem-rmem";
			reg = <0x0 0x4f000000 0x0 0x1000>;
			#address-cells = <1>;
			#size-cells = <1>;

			cpu_id: id@0 { reg = <0x0 0x10>; };
			zeros_id: id@10 { reg = <0x10 0x10>; };
			long_id: id@20 { reg = <0x20 0x20>; };
		};
	};
%s
};
"""

CPUINFO = """
	%s {
		compatible = "rockchip,cpuinfo";
		nvmem-cells = <&%s>;
		nvmem-cell-names = "id";
	};
"""

LOAD = "modprobe qz_chipid && dmesg | grep qz.chipid"


def crc32_le(seed, data):
    """The kernel's crc32_le: reflected CRC-32, no inversions."""
    return ~zlib.crc32(data, ~seed & 0xffffffff) & 0xffffffff


def serial_text(cell):
    work = cell[1::2] + cell[0::2]
    low = crc32_le(0, work[:8])
    high = crc32_le(low, work[8:])
    return f"{high:08x}{low:08x}"


def reads(text):
    """[(returned, data)] from `boardcheck read` output; overruns fail."""
    assert "written past" not in text, text
    return [(int(n), data) for n, data in
            re.findall(r'^read \d+: (-?\d+) "(.*)"$', text, re.M)]


def test_serial_of_the_documented_identifier():
    assert serial_text(ID) == "d26a03c44be39417"
    assert serial_text(ID_ZEROS).startswith("00000")


@pytest.fixture(scope="module")
def probed(run_board):
    checks = [
        ("load", LOAD),
        ("mode", "stat -c '%a %F' /proc/qz-cpu-id"),
        ("text", "boardcheck read /proc/qz-cpu-id 4096 4"),
        ("parallel", "for cpu in 0 1; do taskset -c $cpu"
                     " boardcheck read /proc/qz-cpu-id 64 20000 & done |"
                     " sed 's/^read [0-9]*: //' | sort | uniq -c"),
        ("short", "boardcheck read /proc/qz-cpu-id 4 2"),
        ("fault", "boardcheck fault /proc/qz-cpu-id;"
                  " boardcheck read /proc/qz-cpu-id 64 2"),
        ("unload", "rmmod qz_chipid && ! test -e /proc/qz-cpu-id && echo gone"),
        ("reload", "modprobe qz_chipid && boardcheck read /proc/qz-cpu-id 64 2"
                   " && rmmod qz_chipid"),
    ]
    return run_board("qz-probed", TREE % (CPUINFO % ("cpuinfo", "cpu_id")),
                     checks, {EFUSE_BASE: EFUSE})


@pytest.fixture(scope="module")
def unprobed(run_board):
    """No "rockchip,cpuinfo" node at all."""
    checks = [("load", "modprobe qz_chipid && lsmod"),
              ("text", "boardcheck read /proc/qz-cpu-id 64 2"),
              ("unload", "rmmod qz_chipid")]
    return run_board("qz-unprobed", TREE % "", checks, {EFUSE_BASE: EFUSE})


@pytest.fixture(scope="module")
def mixed(run_board):
    """A 32-byte cell, which must be refused, and a 16-byte one whose
    serial words have leading zeros."""
    nodes = (CPUINFO % ("cpuinfo-long", "long_id")
             + CPUINFO % ("cpuinfo-zeros", "zeros_id"))
    checks = [("load", LOAD),
              ("text", "boardcheck read /proc/qz-cpu-id 64 2"),
              ("unload", "rmmod qz_chipid")]
    return run_board("qz-mixed", TREE % nodes, checks, {EFUSE_BASE: EFUSE})


@pytest.mark.parametrize("boot", ["probed", "unprobed", "mixed"])
def test_boot_without_kernel_faults(boot, request):
    assert request.getfixturevalue(boot).problems() == []


def test_probe_logs_the_serial(probed):
    assert "qz-chipid: id=d26a03c44be39417" in probed.text("load")


def test_file_is_read_only_for_all(probed):
    assert probed.text("mode") == "444 regular empty file"


def test_text_then_end_of_file_then_text_again(probed):
    text = "d26a03c44be39417"
    assert reads(probed.text("text")) == [(16, text), (0, ""), (16, text),
                                          (0, "")]


def test_parallel_readers_share_one_alternation(probed):
    # Every read flips the one flag: of the reads of two processes on two
    # CPUs at once, exactly half get the text.  A flip that is not one
    # atomic step loses updates here and skews the counts.
    counts = {}
    for line in probed.text("parallel").splitlines():
        count, result = line.split(None, 1)
        counts[result] = int(count)
    assert counts == {'16 "d26a03c44be39417"': 20000, '0 ""': 20000}


def test_short_buffer_gets_no_more_than_it_holds(probed):
    assert reads(probed.text("short")) == [(4, "d26a"), (0, "")]


def test_faulting_copy_is_reported(probed):
    # The faulting read took the text's turn: the next read is the end.
    text = probed.text("fault")
    assert "fault: -1 EFAULT" in text
    assert reads(text) == [(0, ""), (16, "d26a03c44be39417")]


def test_unload_removes_the_file_and_reload_works(probed):
    assert probed.text("unload") == "gone"
    assert reads(probed.text("reload")) == [(16, "d26a03c44be39417"), (0, "")]


def test_without_node_the_serial_is_zero(unprobed):
    assert reads(unprobed.text("text")) == [(16, "0000000000000000"), (0, "")]
    assert "qz-chipid: id=" not in unprobed.text("dmesg")


def test_long_cell_is_refused(mixed):
    dmesg = mixed.text("dmesg")
    assert "qz_chipid cpuinfo-long: invalid id len: 32" in dmesg
    assert "probe of cpuinfo-long failed with error -22" in dmesg


def test_leading_zeros_are_kept(mixed):
    text = serial_text(ID_ZEROS)
    assert f"qz-chipid: id={text}" in mixed.text("load")
    assert reads(mixed.text("text")) == [(16, text), (0, "")]
