"""Output files that cannot fill the board's storage: --rotate keeps every
file the supervisor writes at or below a size, cut at line ends, losing
nothing and writing nothing twice."""
import os
import pathlib
import re
import stat
import subprocess
import sys

import pytest

from harness.process import wait_until

MiB = 1 << 20

# Numbered lines of many lengths, written in 8 KiB pieces that end anywhere.
GENERATOR = r"""
import os, sys
total = int(sys.argv[1])
out = bytearray()
i = 0
while len(out) < total:
    out += b"%08d %s\n" % (i, b"x" * (i * 7919 % 211))
    i += 1
for start in range(0, total, 8192):
    os.write(1, out[start:min(start + 8192, total)])
"""


def stream(total):
    out = bytearray()
    i = 0
    while len(out) < total:
        out += b"%08d %s\n" % (i, b"x" * (i * 7919 % 211))
        i += 1
    return bytes(out[:total])


def kept(path, count):
    """The files kept for path, oldest first, and their contents."""
    files = [pathlib.Path(f"{path}.{i}") for i in range(count, 0, -1)] + [pathlib.Path(path)]
    return [f.read_bytes() for f in files if f.exists()]


def check_rotated(contents, limit, whole):
    """Every kept file at or below the limit; those rotated away end a line;
    together they are the exact tail of what was written."""
    assert all(len(c) <= limit for c in contents), [len(c) for c in contents]
    assert all(c.endswith(b"\n") for c in contents[:-1])
    joined = b"".join(contents)
    assert whole.endswith(joined)
    return joined


def run_client(syslog, args, client, **kw):
    p = syslog.popen(["-f", *args, "--", *client], stdout=subprocess.DEVNULL, **kw)
    assert p.wait(timeout=120) == 0


def test_64_mib_through_one_mib_files(syslog, tmp_path):
    total = 64 * MiB
    out = tmp_path / "out"
    run_client(syslog, ["--rotate=1M,3", f"--stdout={out}"],
               [sys.executable, "-c", GENERATOR, str(total)])
    contents = kept(out, 3)
    assert len(contents) == 4
    joined = check_rotated(contents, MiB, stream(total))
    # Files are filled: at most a line short of the limit.
    assert all(len(c) > MiB - 256 for c in contents[:-1])
    assert len(joined) > 3 * MiB
    assert not pathlib.Path(f"{out}.4").exists()
    assert syslog.errors() == []


def test_a_line_longer_than_a_file_is_cut_at_the_size(syslog, tmp_path):
    out = tmp_path / "out"
    run_client(syslog, ["--rotate=1M,3", f"--stdout={out}"],
               ["sh", "-c", "head -c 3145728 /dev/zero | tr '\\0' y; echo; echo after"])
    contents = kept(out, 3)
    whole = b"y" * (3 * MiB) + b"\nafter\n"
    assert [len(c) for c in contents] == [MiB, MiB, MiB, len(b"\nafter\n")]
    assert b"".join(contents) == whole


@pytest.mark.parametrize("options", [["--output={f}"], ["--stdout={f}", "--stderr={f}"]])
def test_both_streams_into_one_file_rotate_once(syslog, tmp_path, options):
    out = tmp_path / "out"
    client = ("i=0; while [ $i -lt 400 ]; do echo out $i; echo err $i >&2; "
              "i=$((i + 1)); done")
    run_client(syslog, ["--rotate=2k,50", *[o.format(f=out) for o in options]],
               ["sh", "-c", client], stderr=subprocess.DEVNULL)
    contents = kept(out, 50)
    assert all(len(c) <= 2048 for c in contents)
    assert all(c.endswith(b"\n") for c in contents)
    lines = b"".join(contents).decode().splitlines()
    for kind in ("out", "err"):
        assert [l for l in lines if l.startswith(kind)] == [f"{kind} {i}" for i in range(400)]


def test_own_log_files_rotate_too(syslog, tmp_path):
    log = tmp_path / "debug"
    run_client(syslog, ["-d3", f"--dbglog={log}", "--rotate=1k,2"], ["true"])
    contents = kept(log, 2)
    assert len(contents) == 3
    assert all(len(c) <= 1024 and c.endswith(b"\n") for c in contents), [len(c) for c in contents]


def test_a_file_already_too_big_rotates_at_the_first_write(syslog, tmp_path):
    out = tmp_path / "out"
    old = b"old line\n" * 300  # 2700 bytes, over 1 KiB
    out.write_bytes(old)
    run_client(syslog, ["--rotate=1k", f"--stdout={out}"], ["echo", "new"])
    assert kept(out, 1) == [old, b"new\n"]


def test_a_failed_rotation_is_said_once_and_relaying_goes_on(syslog, safe_dir):
    # As nobody, whose directory turns read-only in the middle of the run.
    logs, control = safe_dir / "logs", safe_dir / "control"
    for d in (logs, control):
        d.mkdir()
        os.chown(d, 65534, 65534)
    out, go = logs / "out", control / "go"
    client = (f"i=0; while [ $i -lt 100 ]; do echo first $i; i=$((i + 1)); done; "
              f"while [ ! -e {go} ]; do sleep 0.05; done; "
              f"i=0; while [ $i -lt 300 ]; do echo second $i; i=$((i + 1)); done")
    p = syslog.popen(["-f", "--rotate=1k,5", f"--stdout={out}", "--", "sh", "-c", client],
                     user="nobody", stdout=subprocess.DEVNULL)
    try:
        assert wait_until(lambda: out.exists() and b"first 99\n" in out.read_bytes())
        before = sorted(os.listdir(logs))
        os.chmod(logs, 0o555)
        go.touch()
        assert p.wait(timeout=30) == 0
    finally:
        os.chmod(logs, 0o755)
    assert sorted(os.listdir(logs)) == before
    failures = [e for e in syslog.errors() if "failed to rotate" in e]
    assert failures == [f"daemon: failed to rotate {out}, writing on: Permission denied"]
    # The file it had got everything from then on.
    text = out.read_text()
    assert text.endswith("".join(f"second {i}\n" for i in range(300)))


# About 2.5 KiB of numbered lines, one write each.
LINES = "i=0; while [ $i -lt 100 ]; do echo line $i of the client; i=$((i + 1)); done"


@pytest.mark.parametrize("option", ["--stdout", "--dbglog"])
@pytest.mark.parametrize("kind", ["device", "fifo"])
def test_only_regular_files_rotate(syslog, tmp_path, option, kind):
    # A copy of /dev/null, or a FIFO another program reads, stays what it
    # is after more than the size went through it.
    node = tmp_path / "node"
    reader = None
    if kind == "device":
        os.mknod(node, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    else:
        os.mkfifo(node)
        reader = subprocess.Popen(["cat", str(node)], stdout=subprocess.DEVNULL)
    try:
        debug = ["-d2"] if option == "--dbglog" else []
        run_client(syslog, ["--rotate=1k,2", f"{option}={node}", *debug], ["sh", "-c", LINES])
    finally:
        if reader:
            reader.kill()
            reader.wait()
    is_kind = stat.S_ISCHR if kind == "device" else stat.S_ISFIFO
    assert is_kind(os.lstat(node).st_mode)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["node"]
    assert not [e for e in syslog.errors() if "rotate" in e]


RECORD = re.compile(r"\d{8} \d\d:\d\d:\d\d .*")


@pytest.mark.parametrize("options", [
    ["--errlog={f}", "--dbglog={f}", "-d2"],
    ["--errlog={f}", "--stdout={f}"],
    ["--dbglog={f}", "--stdout={f}", "-d2"],
])
def test_destinations_on_one_file_rotate_it_once(syslog, tmp_path, options):
    # The client's lines, the supervisor's records and the client's end
    # record all whole, each once, in files within the size.
    out = tmp_path / "out"
    client = ("i=0; while [ $i -lt 400 ]; do echo out $i; i=$((i + 1)); done; "
              "exit 3")
    p = syslog.popen(["-f", "--rotate=1k,99", *[o.format(f=out) for o in options],
                      "--", "sh", "-c", client], stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL)
    assert p.wait(timeout=60) == 0
    contents = kept(out, 99)
    assert not pathlib.Path(f"{out}.99").exists()  # nothing rotated away
    assert len(contents) > 3
    assert all(len(c) <= 1024 and c.endswith(b"\n") for c in contents), \
        [len(c) for c in contents]
    lines = b"".join(contents).decode().splitlines()
    assert all(RECORD.fullmatch(l) or re.fullmatch(r"out \d+", l) for l in lines), lines
    if "--stdout={f}" in options:
        assert [l for l in lines if l.startswith("out")] == [f"out {i}" for i in range(400)]
    if "--errlog={f}" in options:
        ends = [l for l in lines if "exited with 3 status" in l]
        assert len(ends) == 1 and re.fullmatch(
            RECORD.pattern[:-2] + r"daemon: client \(pid \d+\) exited with 3 status.*", ends[0])


# Lines of 64 bytes, written one at a time once the go file is there.
TAGGED = r"""
import os, sys
tag, go = sys.argv[1], sys.argv[2]
while not os.path.exists(go):
    pass
for i in range(1000):
    os.write(1, b"%s %05d %s\n" % (tag.encode(), i, b"x" * 55))
"""


@pytest.mark.parametrize("option", ["--stdout", "--dbglog"])
def test_supervisors_sharing_a_file_rotate_it_once(syslog, tmp_path, option):
    # The clients' lines each once and in order, or the supervisors' debug
    # records whole up to the last of each, in files within the size.
    out, go, script = tmp_path / "out", tmp_path / "go", tmp_path / "tagged.py"
    script.write_text(TAGGED)  # a command line of one line a record
    tags = ["a", "b", "c", "d", "e", "f"]
    debug = ["-d2"] if option == "--dbglog" else []
    procs = [syslog.popen(["-f", "--rotate=4k,99", f"{option}={out}", *debug, "--",
                           sys.executable, str(script), tag, str(go)],
                          stdout=subprocess.DEVNULL) for tag in tags]
    assert wait_until(lambda: out.exists())
    go.touch()
    assert [p.wait(timeout=60) for p in procs] == [0] * 6
    contents = kept(out, 99)
    assert len(contents) > (90 if option == "--stdout" else 5)
    assert all(len(c) <= 4096 and c.endswith(b"\n") for c in contents), \
        [len(c) for c in contents]
    lines = b"".join(contents).decode().splitlines()
    if option == "--stdout":
        assert not pathlib.Path(f"{out}.99").exists()
        for tag in tags:  # each line once, in the order written
            assert [l for l in lines if l.startswith(tag)] == \
                [f"{tag} {i:05d} {'x' * 55}" for i in range(1000)]
        assert len(lines) == 6 * 1000
    else:
        assert all(RECORD.fullmatch(l) for l in lines)
        ends = [re.search(r"\[pid (\d+)\]", l).group(1) for l in lines
                if l.endswith("child terminated, exiting")]
        assert sorted(ends) == sorted(str(p.pid) for p in procs)
    assert syslog.errors() == []


@pytest.mark.parametrize("take", ["rm", "mv"])
def test_a_file_taken_away_comes_back(syslog, tmp_path, take):
    out, aside, go = tmp_path / "out", tmp_path / "out.old", tmp_path / "go"
    client = (f"i=0; while [ $i -lt 20 ]; do echo first $i; i=$((i + 1)); done; "
              f"while [ ! -e {go} ]; do sleep 0.02; done; "
              f"i=0; while [ $i -lt 300 ]; do echo second $i; i=$((i + 1)); done")
    p = syslog.popen(["-f", "--rotate=1k,9", f"--stdout={out}", "--", "sh", "-c", client],
                     stdout=subprocess.DEVNULL)
    first = "".join(f"first {i}\n" for i in range(20)).encode()
    assert wait_until(lambda: out.exists() and out.read_bytes() == first)
    if take == "rm":
        out.unlink()
    else:
        out.rename(aside)
    go.touch()
    assert p.wait(timeout=30) == 0
    second = "".join(f"second {i}\n" for i in range(300)).encode()
    contents = kept(out, 9)
    assert len(contents) > 3
    assert check_rotated(contents, 1024, second) == second
    if take == "mv":
        assert aside.read_bytes() == first  # nothing more went there
    assert syslog.errors() == []


@pytest.mark.parametrize("option, mode, owner", [
    ("--stdout", 0o600, 0),
    ("--stdout", 0o640, 65534),
    ("--dbglog", 0o606, 65534),
])
def test_a_rotated_file_keeps_its_mode_and_owner(syslog, tmp_path, option, mode, owner):
    log = tmp_path / "log"
    log.touch()
    os.chown(log, owner, owner)
    os.chmod(log, mode)
    debug = ["-d2"] if option == "--dbglog" else []
    run_client(syslog, ["--rotate=1k,3", f"{option}={log}", *debug], ["sh", "-c", LINES])
    files = [pathlib.Path(f"{log}{end}") for end in ("", ".1", ".2")]
    assert all(f.exists() for f in files)
    assert [(stat.S_IMODE(f.stat().st_mode), f.stat().st_uid, f.stat().st_gid)
            for f in files] == [(mode, owner, owner)] * 3


@pytest.mark.parametrize("spec, why", [
    ("512", "Size must be at least 1k"),
    ("1023", "Size must be at least 1k"),
    ("1M,0", "Count must be from 1 to 99"),
    ("1M,100", "Count must be from 1 to 99"),
    ("abc", "Must be size[,count], the size in bytes or with k, M or G"),
    ("1M,", "Must be size[,count], the size in bytes or with k, M or G"),
    ("1T", "Must be size[,count], the size in bytes or with k, M or G"),
    (",3", "Must be size[,count], the size in bytes or with k, M or G"),
    ("99999999999999999999G", "Size too large"),
])
def test_usage_errors(daemon, spec, why):
    r = daemon(["-f", f"--rotate={spec}", "true"])
    assert r.returncode == 1
    assert r.stderr.startswith(f"Invalid --rotate argument: '{spec}' ({why})\n")
