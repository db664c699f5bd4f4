"""What readelf tells about a built binary."""
import dataclasses
import re
import subprocess


@dataclasses.dataclass
class Elf:
    machine: str            # as readelf names it: "AArch64", ...
    needed: list[str]       # the NEEDED libraries, in order
    interpreter: str | None  # the program interpreter, if it has one


def read(path):
    out = subprocess.run(["readelf", "--file-header", "--program-headers",
                          "--dynamic", "--wide", str(path)],
                         check=True, capture_output=True, text=True).stdout
    machine = re.search(r"^\s*Machine:\s*(.*?)\s*$", out, re.M).group(1)
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", out)
    interpreter = re.search(r"\[Requesting program interpreter: (.+?)\]", out)
    return Elf(machine, needed, interpreter.group(1) if interpreter else None)
