"""The whole board in one image: the kernel modules, the aarch64 `daemon`
and `listmodes`, dynamically linked as on the real board with their
libraries from the cross toolchain and Debian's arm64 packages, busybox
with its syslogd, and a device tree built from the modules' example
fragments.  Used by the whole-system tests and by `make demo`."""
import re

from . import ROOT, kernel
from .image import runtime

AARCH64_BIN = ROOT / "build" / "aarch64" / "bin"
EXAMPLES = ROOT / "kernel" / "examples"

EFUSE_BASE = 0x4f000000
CHIP_ID = bytes(range(16))
CHIP_SERIAL = "d26a03c44be39417"  # of CHIP_ID

# The example fragments, with the kernel's ASoC test components standing in
# for the SoC's I2S controller and DisplayPort controller (a codec whose
# component takes a jack, as the DisplayPort controller's does).
STAND_INS = """
&i2s2 {
	compatible = "test-cpu";
	ports {
		#address-cells = <1>;
		#size-cells = <0>;
		port@0 { reg = <0>; endpoint { }; };
	};
};

&cdn_dp {
	compatible = "test-codec-verbose-component";
	ports {
		#address-cells = <1>;
		#size-cells = <0>;
		port@0 { reg = <0>; endpoint { }; };
		port@1 { reg = <1>; endpoint { }; };
	};
};
"""

ETC = {
    "etc/passwd": b"root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/false\n",
    "etc/group": b"root:x:0:\nnogroup:x:65534:\n",
}

# A guest's system start: the log daemon, and directories the supervisor
# uses.
START = """\
export PATH=/bin:/usr/bin
chmod 755 /  # the image unpacks into a root anyone could write
mkdir -p /var/run /var/log /root
hostname board
syslogd -O /var/log/messages
"""


def _node_end(text, start):
    """The index just past the "};" that closes the node whose "{" is at
    start."""
    depth = 0
    for i in range(start, len(text)):
        if text[i] == "{":
            depth += 1
        elif text[i] == "}":
            depth -= 1
            if depth == 0:
                return text.index(";", i) + 1
    raise ValueError("unbalanced braces")


def rmem_cells(version, dts):
    """The reserved-memory nvmem providers of dts as the version's kernel
    takes their cells: as child nodes up to 6.6, in a "fixed-layout"
    container from 6.7 on (where they are not in one already)."""
    if not kernel.at_least(version, "6.7"):
        return dts
    out, pos = [], 0
    for m in re.finditer(r'compatible = "nvmem-rmem";', dts):
        open_brace = dts.rindex("{", 0, m.start())
        end = _node_end(dts, open_brace)
        if open_brace < pos:
            continue
        body = dts[open_brace + 1:end - 2]
        if "nvmem-layout" in body:
            continue
        cells, rest, i = [], [], 0
        for child in re.finditer(r"[^;{}]*\{", body):
            if child.start() < i:
                continue
            close = _node_end(body, child.end() - 1)
            rest.append(body[i:child.start()])
            cells.append(body[child.start():close])
            i = close
        rest.append(body[i:])
        props = "".join(rest)
        props = re.sub(r"\s*#(address|size)-cells = <1>;", "", props).rstrip()
        layout = ("\n\tnvmem-layout {\n\tcompatible = \"fixed-layout\";\n"
                  "\t#address-cells = <1>;\n\t#size-cells = <1>;\n"
                  + "".join(cells) + "\n\t};\n")
        out += [dts[pos:open_brace + 1], props, layout, "};"]
        pos = end
    out.append(dts[pos:])
    return "".join(out)


def programs():
    """The board's own programs and what they need to run."""
    binaries = [AARCH64_BIN / "daemon", AARCH64_BIN / "listmodes"]
    files = {f"usr/bin/{b.name}": b for b in binaries}
    files.update(runtime(binaries))
    files.update(ETC)
    return files


def device_tree(version):
    """The nodes added to qemu's own tree: the example fragments as they
    stand, then the stand-ins for the SoC's audio parts."""
    fragments = []
    for name in ("cpuinfo.dts", "cdndp-sound.dts"):
        text = (EXAMPLES / name).read_text().replace("/dts-v1/;", "")
        # The example's root properties are the real board's; qemu's tree
        # keeps its own model and compatible.
        text = re.sub(r'^\tmodel = .*\n|^\tcompatible = "rockchip,example-board";\n', "",
                      text, flags=re.M)
        fragments.append(text)
    return rmem_cells(version, "\n".join(fragments)) + STAND_INS


def memory():
    return {EFUSE_BASE: CHIP_ID}
