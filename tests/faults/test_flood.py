"""A client that floods its standard error while its standard output stays
idle: every byte arrives, in order, and a stop still gets through."""
import os
import subprocess

from harness.process import wait_until


def test_every_byte_of_a_flood_arrives(syslog, tmp_path):
    err, out = tmp_path / "err", tmp_path / "out"
    r = syslog.run(["-f", f"--stderr={err}", f"--stdout={out}", "--",
                    "sh", "-c", "seq 1 300000 >&2; sleep 0.2"], timeout=60)
    expected = "".join(f"{i}\n" for i in range(1, 300001))
    assert (r.returncode, r.stdout) == (0, "")
    assert r.stderr == expected
    assert err.read_text() == expected
    assert out.read_text() == ""


def test_a_stop_gets_through_a_flood(syslog, tmp_path):
    named = ["-n", "flood", f"--pidfiles={tmp_path}"]
    err = tmp_path / "err"
    r = syslog.run([*named, f"--stderr={err}", "--", "sh", "-c",
                    "exec yes flooding-standard-error >&2"])
    assert r.returncode == 0
    assert wait_until(lambda: err.exists() and err.stat().st_size > 1 << 20)
    pid = int((tmp_path / "flood.pid").read_text())
    assert syslog.run([*named, "--stop"]).returncode == 0
    assert wait_until(lambda: not os.path.exists(f"/proc/{pid}"), timeout=10)
    assert not (tmp_path / "flood.pid").exists()
    # Whole lines up to the end: nothing torn out of the middle.
    data = err.read_bytes()
    lines = data.split(b"\n")
    assert set(lines[:-1]) == {b"flooding-standard-error"}
