"""--timestamp: every line of the client's output files begins with the
moment its first byte was read; lines that come in pieces keep one stamp,
rotation still cuts at line ends, and the terminal copy and syslog get the
client's bytes as they are."""
import re
import subprocess
import sys
import time

import pytest

STAMPS = {
    "wall": r"(\d{8} \d\d:\d\d:\d\d) ",
    "boot": r"\[ *(\d+\.\d{6})\] ",
}

# Lines 1-5 each in two writes, the second only once the output file shows
# the first (so the two are two reads); then many lines in one write; and
# a word on standard error.
PIECES = r"""
import os, sys, time
out = sys.argv[1]
def written_past(size):
    while os.path.getsize(out) <= size:
        time.sleep(0.002)
for i in range(1, 6):
    size = os.path.getsize(out)
    os.write(1, b"%d first half, " % i)
    written_past(size)
    time.sleep(0.02)
    os.write(1, b"second half\n")
os.write(1, b"".join(b"%d whole\n" % i for i in range(6, 1006)))
os.write(2, b"to syslog\n")
"""
PIECES_TEXT = "".join(f"{i} first half, second half\n" for i in range(1, 6)) + \
    "".join(f"{i} whole\n" for i in range(6, 1006))


def stamp_seconds(form, text):
    if form == "boot":
        return float(text)
    return time.mktime(time.strptime(text, "%Y%m%d %H:%M:%S"))


def now(form):
    if form == "boot":
        return float(open("/proc/uptime").read().split()[0])
    return time.time()


def stamped_lines(form, content):
    """(stamp in seconds, line) of every line, each with exactly one stamp."""
    pattern = re.compile(STAMPS[form] + r"(.*)")
    lines = []
    for line in content.split("\n")[:-1]:
        m = pattern.fullmatch(line)
        assert m and not re.match(STAMPS[form], m[2]), line
        lines.append((stamp_seconds(form, m[1]), m[2]))
    assert content.endswith("\n")
    return lines


@pytest.mark.parametrize("form", ["wall", "boot"])
def test_numbered_lines_through_partial_writes(syslog, tmp_path, form):
    out = tmp_path / "out"
    before = now(form)
    p = syslog.popen(["-f", f"--stdout={out}", "--stderr=local0.info", f"--timestamp={form}",
                      "--", sys.executable, "-c", PIECES, str(out)],
                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    terminal, _ = p.communicate(timeout=60)
    after = now(form)
    assert p.returncode == 0
    lines = stamped_lines(form, out.read_text())
    assert [line for _, line in lines] == PIECES_TEXT.splitlines()
    stamps = [s for s, _ in lines]
    slack = 1 if form == "wall" else 0.01  # whole seconds; /proc/uptime's hundredths
    assert before - slack <= stamps[0] and stamps == sorted(stamps) and stamps[-1] <= after + slack
    # The terminal copy and syslog are not stamped.
    assert terminal.decode() == PIECES_TEXT
    assert [r.text for r in syslog.records() if r.facility == 16 << 3] == ["to syslog"]


def test_a_line_stamped_when_its_first_byte_came(syslog, tmp_path):
    """Written over two reads, a line has the stamp of the first; the next
    line starts later and has a later stamp."""
    out = tmp_path / "out"
    client = (f'printf a; while [ ! -s {out} ]; do sleep 0.01; done; sleep 0.3; '
              'printf "b\\nc\\n"')
    r = syslog.run(["-f", f"--stdout={out}", "--timestamp=boot", "--", "sh", "-c", client])
    assert r.returncode == 0
    (first, a), (second, c) = stamped_lines("boot", out.read_text())
    assert (a, c) == ("ab", "c") and second - first >= 0.3


def test_a_long_line_split_over_reads(syslog, tmp_path):
    out = tmp_path / "out"
    piece = 100 * 1024  # more than one read takes
    client = (f"head -c {piece} /dev/zero | tr '\\0' y; "
              f"while [ $(stat -c %s {out}) -lt {piece} ]; do sleep 0.01; done; "
              f"head -c {piece} /dev/zero | tr '\\0' z; echo; echo after")
    r = syslog.run(["-f", f"--stdout={out}", "--timestamp", "--", "sh", "-c", client])
    assert r.returncode == 0
    lines = stamped_lines("wall", out.read_text())
    assert [line for _, line in lines] == ["y" * piece + "z" * piece, "after"]


def test_on_a_pseudo_terminal(syslog, tmp_path):
    out = tmp_path / "out"
    r = syslog.run(["-f", "--pty=noecho", f"--stdout={out}", "--timestamp=boot", "--",
                    "sh", "-c", "printf 'one\\ntw'; sleep 0.1; printf 'o\\n'"],
                   stdin=subprocess.DEVNULL)
    assert r.returncode == 0
    assert [line for _, line in stamped_lines("boot", out.read_text())] == ["one", "two"]
    assert r.stdout == "one\ntwo\n"


# Numbered lines in pieces that end anywhere, with pauses between.
NUMBERED = r"""
import os, sys, time
data = b"".join(b"%05d %s\n" % (i, b"x" * (i * 37 % 50)) for i in range(600))
for start in range(0, len(data), 97):
    os.write(1, data[start:start + 97])
    time.sleep(0.0005)
"""


def test_rotated_files_cut_at_stamped_line_ends(syslog, tmp_path):
    out = tmp_path / "out"
    r = syslog.run(["-f", f"--stdout={out}", "--rotate=1k,99", "--timestamp=boot", "--",
                    sys.executable, "-c", NUMBERED])
    assert r.returncode == 0
    files = sorted(tmp_path.glob("out.*"), key=lambda f: -int(f.suffix[1:])) + [out]
    assert len(files) > 10
    numbers = []
    for f in files:
        content = f.read_text()
        assert len(content) <= 1024
        for _, line in stamped_lines("boot", content):
            m = re.fullmatch(r"(\d{5}) (x*)", line)
            assert m and len(m[2]) == int(m[1]) * 37 % 50, line
            numbers.append(int(m[1]))
    assert numbers == list(range(600))


def test_a_read_of_empty_lines(syslog, tmp_path):
    """Stamps make a read's worth of empty lines many times its size: every
    one still gets its stamp."""
    out = tmp_path / "out"
    r = syslog.run(["-f", f"--stdout={out}", "--timestamp=boot", "--", "sh", "-c",
                    "head -c 65536 /dev/zero | tr '\\0' '\\n'; echo last"])
    assert r.returncode == 0
    lines = [line for _, line in stamped_lines("boot", out.read_text())]
    assert lines == [""] * 65536 + ["last"]
