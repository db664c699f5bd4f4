"""A complete foreground run under valgrind's memcheck: client start,
relay to the terminal, a file and syslog, standard input, respawns and a
stop.  No invalid access, and no leak but what lives until exit by design
(memcheck.supp)."""
import pathlib
import shutil
import subprocess

import pytest

from harness.process import wait_until
from harness.programs import DAEMON, SANITIZED

HERE = pathlib.Path(__file__).resolve().parent

pytestmark = pytest.mark.skipif(SANITIZED or not shutil.which("valgrind"),
                                reason="memcheck runs the plain build")

CLIENT = """n=$(cat {dir}/count 2>/dev/null || echo 0); n=$((n + 1)); echo $n > {dir}/count
echo out $n; echo err $n >&2
[ $n -ge 3 ] && exec sleep 600
exit 0"""


def test_a_foreground_run_under_memcheck(syslog, tmp_path):
    valgrind = ["valgrind", "--quiet", "--error-exitcode=99", "--leak-check=full",
                "--errors-for-leak-kinds=definite,indirect,possible",
                "--child-silent-after-fork=yes", f"--suppressions={HERE}/memcheck.supp"]
    named = ["-n", "mc", f"--pidfiles={tmp_path}"]
    out = tmp_path / "out"
    cmd = syslog.command([*valgrind, DAEMON, "-f", *named, f"--stdout={out}",
                          "--stderr=local0.info", "--respawn", "--", "sh", "-c",
                          CLIENT.format(dir=tmp_path)])
    given = tmp_path / "input"
    given.write_text("input for the first client\n")
    with open(given) as stdin:
        p = subprocess.Popen(cmd, stdin=stdin, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        count = tmp_path / "count"
        assert wait_until(lambda: count.exists() and count.read_text() == "3\n",
                          timeout=60)
        assert syslog.run([*named, "--stop"]).returncode == 0
        stdout, stderr = p.communicate(timeout=60)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert p.returncode == 0, stderr
    assert stdout == "out 1\nout 2\nout 3\n"
    assert out.read_text() == stdout
    texts = [r.text for r in syslog.records() if r.facility == 128]
    assert texts == ["err 1", "err 2", "err 3"]
    assert "stopping" in syslog.errors()[-1]
    assert not (tmp_path / "mc.pid").exists()
