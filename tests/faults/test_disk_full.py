"""The disk under a --stdout file fills up: that file keeps what fitted,
and the supervisor goes on relaying to the terminal and to syslog."""
import re
import subprocess

import pytest

LINES = 2000  # 100 bytes each: three times what the disk holds


@pytest.fixture
def small_disk(tmp_path):
    disk = tmp_path / "disk"
    disk.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(disk)],
                   check=True)
    yield disk
    subprocess.run(["umount", "-l", str(disk)], check=True)


def test_a_full_disk_loses_only_what_did_not_fit(syslog, small_disk):
    out = small_disk / "out"
    client = (f"i=0; while [ $i -lt {LINES} ]; do "
              "printf 'line %05d %090d\\n' $i 0; "
              "[ $((i % 10)) -eq 0 ] && echo err $i >&2; i=$((i + 1)); done")
    r = syslog.run(["-f", f"--stdout={out}", "--stderr=local0.info",
                    "--", "sh", "-c", client], timeout=60)
    assert r.returncode == 0
    expected = "".join(f"line {i:05d} {0:090d}\n" for i in range(LINES))
    assert r.stdout == expected  # the terminal got everything
    kept = out.read_text()
    assert 0 < len(kept) <= 64 * 1024 and expected.startswith(kept)
    records = syslog.records()
    assert [x.text for x in records if x.facility == 128] == \
        [f"err {i}" for i in range(0, LINES, 10)]
    failures = [x.text for x in records if x.facility == 24 and x.priority == 3]
    assert failures and all(re.fullmatch(r"daemon: failed to write\(client_outfd = \d+\): "
                                         r"No space left on device", t) for t in failures)
