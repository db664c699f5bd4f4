"""qz_chipid on the emulated board, with the kernel's reserved-memory nvmem
provider standing in for the eFuse: qemu loads the identifier bytes into
a reserved region, whose cells the "rockchip,cpuinfo" node names.  More
such nodes come and go as device-tree overlays."""
import re
import zlib

import pytest

from conftest import keep_off, let_on, probe_failed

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


def texts(text):
    """The texts that three reads in a row delivered, whichever turn the
    shared alternation was at."""
    found = reads(text)
    assert [n for n, _ in found] in ([16, 0, 16], [0, 16, 0]), found
    return {data for n, data in found if n}


def test_serial_of_the_documented_identifier():
    assert serial_text(ID) == "d26a03c44be39417"
    assert serial_text(ID_ZEROS).startswith("00000")


# Nodes that overlays add and remove while the base tree's "cpuinfo"
# stays; their cells are the base tree's.
OVERLAY = """
&{/} {
	%s {
		compatible = "rockchip,cpuinfo";
		nvmem-cells = <&%s>;
		nvmem-cell-names = "id";
	};
};
"""
OVERLAYS = {"zeros": OVERLAY % ("cpuinfo-zeros", "zeros_id"),
            "id": OVERLAY % ("cpuinfo-id", "cpu_id"),
            "long": OVERLAY % ("cpuinfo-long", "long_id")}
APPLY = "cat /overlays/%s.dtbo > /sys/kernel/debug/dt_overlay/apply"
REMOVE = "echo 1 > /sys/kernel/debug/dt_overlay/remove"
REBINDS = 10

# Readers on both CPUs while the driver is bound to the "zeros" and the
# "id" node in turn, each added and removed again REBINDS times.  Probes
# traced on each CRC run them slower, as a busy board might: a reader
# then meets a probe halfway through far more often.
TRACE = "/sys/kernel/tracing"
READERS = f"""\
modprobe dt_overlay
for n in 1 2 3; do
	echo "p:crc$n crc32_le" >> {TRACE}/kprobe_events
	echo "r:crc_done$n crc32_le" >> {TRACE}/kprobe_events
done
echo 1 > {TRACE}/events/kprobes/enable
for r in 1 2 3 4; do
	taskset -c $((r % 2)) boardcheck readers /proc/qz-cpu-id /tmp/stop > /tmp/readers.$r &
done
for i in $(seq {REBINDS}); do
	for ov in zeros id; do {APPLY % "$ov"} && {REMOVE}; done
done
touch /tmp/stop
wait
echo 0 > {TRACE}/events/kprobes/enable
echo > {TRACE}/kprobe_events
cat /tmp/readers.*
dmesg | grep -c 'qz-chipid: id='"""

CYCLES = 20


# The base tree's node, then more nodes as overlays (another identifier,
# one with leading zeros, a 32-byte cell), and the module unloaded and
# loaded again.
PROBED_CHECKS = [
    ("load", LOAD),
    ("mode", "stat -c '%a %F' /proc/qz-cpu-id"),
    ("text", "boardcheck read /proc/qz-cpu-id 4096 4"),
    ("parallel", "for cpu in 0 1; do taskset -c $cpu"
                 " boardcheck read /proc/qz-cpu-id 64 20000 & done |"
                 " sed 's/^read [0-9]*: //' | sort | uniq -c"),
    ("short", "boardcheck read /proc/qz-cpu-id 4 2"),
    ("fault", "boardcheck fault /proc/qz-cpu-id;"
              " boardcheck read /proc/qz-cpu-id 64 2"),
    ("readers", READERS),
    ("zeros", f"{APPLY % 'zeros'} && boardcheck read /proc/qz-cpu-id 64 3"
              f" && {REMOVE}"),
    ("long", f"{APPLY % 'id'}; {REMOVE}; {APPLY % 'long'} &&"
             f" boardcheck read /proc/qz-cpu-id 64 3 && {REMOVE}"),
    ("unload", "rmmod qz_chipid && ! test -e /proc/qz-cpu-id && echo gone"),
    ("reload", "modprobe qz_chipid && boardcheck read /proc/qz-cpu-id 64 2"
               " && rmmod qz_chipid"),
    ("cycles", f"for i in $(seq {CYCLES}); do modprobe qz_chipid &&"
               " boardcheck read /proc/qz-cpu-id 64 1 && rmmod qz_chipid;"
               " done | sort | uniq -c; test -e /proc/qz-cpu-id || echo gone"),
]

# No "rockchip,cpuinfo" node the driver can have: the base tree's is kept
# off it.
UNPROBED_CHECKS = [
    ("unprobed_load", keep_off("cpuinfo") + "modprobe qz_chipid && lsmod"),
    ("unprobed_text", "boardcheck read /proc/qz-cpu-id 64 2"),
    ("unprobed_unload", "rmmod qz_chipid; dmesg | grep 'qz-chipid: id=' || echo no id;"
                        + let_on("cpuinfo")),
]


@pytest.fixture(scope="module")
def qz_boot(run_board):
    return run_board("qz", TREE % (CPUINFO % ("cpuinfo", "cpu_id")),
                     [*UNPROBED_CHECKS, *PROBED_CHECKS], {EFUSE_BASE: EFUSE},
                     overlays=OVERLAYS)


def test_boot_without_kernel_faults(qz_boot):
    assert qz_boot.problems() == []


def test_probe_logs_the_serial(qz_boot):
    assert "qz-chipid: id=d26a03c44be39417" in qz_boot.text("load")


def test_file_is_read_only_for_all(qz_boot):
    assert qz_boot.text("mode") == "444 regular empty file"


def test_text_then_end_of_file_then_text_again(qz_boot):
    text = "d26a03c44be39417"
    assert reads(qz_boot.text("text")) == [(16, text), (0, ""), (16, text),
                                           (0, "")]


def test_parallel_readers_share_one_alternation(qz_boot):
    # Every read flips the one flag: of the reads of two processes on two
    # CPUs at once, exactly half get the text.  A flip that is not one
    # atomic step loses updates here and skews the counts.
    counts = {}
    for line in qz_boot.text("parallel").splitlines():
        count, result = line.split(None, 1)
        counts[result] = int(count)
    assert counts == {'16 "d26a03c44be39417"': 20000, '0 ""': 20000}


def test_short_buffer_gets_no_more_than_it_holds(qz_boot):
    assert reads(qz_boot.text("short")) == [(4, "d26a"), (0, "")]


def test_faulting_copy_is_reported_and_delivers_nothing(qz_boot):
    # Nothing reached the reader, so the text's turn is still to come.
    text = qz_boot.text("fault")
    assert "fault: -1 EFAULT" in text
    assert reads(text) == [(16, "d26a03c44be39417"), (0, "")]


def test_readers_see_one_identifier_whole_while_it_changes(qz_boot):
    """Every text read while the driver binds to one node and the other is
    one identifier or the other, never the halves of both."""
    *tallies, probes = qz_boot.text("readers").splitlines()
    results = {}
    for line in tallies:
        count, result = line.split(None, 1)
        results[result] = results.get(result, 0) + int(count)
    texts = {f'16 "{serial_text(cell)}"' for cell in (ID, ID_ZEROS)}
    assert set(results) - {'0 ""'} <= texts, results
    # Both identifiers were read, so the reads did meet the changes.
    assert set(results) - {'0 ""'} == texts, results
    assert int(probes) == 1 + 2 * REBINDS


def test_unload_removes_the_file_and_reload_works(qz_boot):
    assert qz_boot.text("unload") == "gone"
    assert reads(qz_boot.text("reload")) == [(16, "d26a03c44be39417"), (0, "")]
    assert qz_boot.text("cycles").split() == [
        str(CYCLES), "read", "1:", "16", '"d26a03c44be39417"', "gone"]


def test_without_node_the_serial_is_zero(qz_boot):
    assert reads(qz_boot.text("unprobed_text")) == [(16, "0000000000000000"), (0, "")]
    assert qz_boot.text("unprobed_unload") == "no id"


def test_long_cell_is_refused(qz_boot, version):
    dmesg = qz_boot.text("dmesg")
    assert "qz_chipid cpuinfo-long: invalid id len: 32" in dmesg
    assert probe_failed(version, "qz_chipid", "cpuinfo-long", -22) in dmesg
    # The serial of the last probe that worked stays.
    assert texts(qz_boot.text("long")) == {"d26a03c44be39417"}


def test_leading_zeros_are_kept(qz_boot):
    text = serial_text(ID_ZEROS)
    assert f"qz-chipid: id={text}" in qz_boot.text("dmesg")
    assert texts(qz_boot.text("zeros")) == {text}
