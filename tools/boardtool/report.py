"""What a boot reports: the checks' output sections, and the kernel's
fault reports, each traced to the check that was running."""
import dataclasses
import re


@dataclasses.dataclass
class Section:
    text: str
    status: int | None  # the shell's $? after the section; None if cut off


_BEGIN = re.compile(r"^@@@ begin (\S+)$")
_END = re.compile(r"^@@@ end (\S+) (\d+)$")
_CHECK = re.compile(r"@@@ check (\S+)$")


def sections(output):
    """{name: Section} from a boot's check output."""
    found = {}
    name, lines = None, []
    for line in output.splitlines():
        line = line.rstrip("\r")
        if m := _BEGIN.match(line):
            name, lines = m.group(1), []
        elif (m := _END.match(line)) and m.group(1) == name:
            found[name] = Section("\n".join(lines), int(m.group(2)))
            name = None
        elif name is not None:
            lines.append(line)
    if name is not None:
        found[name] = Section("\n".join(lines), None)
    return found


# What the kernel prints when one of its checkers or a WARN_ON fires, or
# when a removed device-tree node is still referenced.
_FAULTS = re.compile(
    r"BUG: KASAN|BUG: |WARNING: |INFO: possible|INFO: trying to register"
    r"|possible circular locking|inconsistent lock state|DEBUG_LOCKS_WARN_ON"
    r"|suspected memory leak|Unable to handle"
    r"|Internal error: |Oops|Kernel panic|Call trace:"
    r"|ERROR: memory leak|of_node_get\(\)/of_node_put\(\) unbalanced")


def kernel_faults(log):
    return [line for line in log.splitlines() if _FAULTS.search(line)]


def faults_by_check(log):
    """{check name: fault lines} from a kernel log; what came before the
    first check is under ""."""
    found, name = {}, ""
    for line in log.splitlines():
        if m := _CHECK.search(line.rstrip("\r")):
            name = m.group(1)
        elif _FAULTS.search(line):
            found.setdefault(name, []).append(line)
    return found


def problems(boot, found):
    """What went wrong in a boot whose checks end with the "kmemleak" and
    "dmesg" sections: checks cut short, fault reports, suspected leaks."""
    out = []
    if "@@@ done" not in boot.output:
        out.append("the checks did not finish; output ends: "
                   + boot.output[-500:])
    out += kernel_faults(boot.console)
    if "dmesg" in found:
        out += kernel_faults(found["dmesg"].text)
    if "kmemleak" in found and found["kmemleak"].text.strip():
        out.append("kmemleak: " + found["kmemleak"].text)
    return sorted(set(out))
