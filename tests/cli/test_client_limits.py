"""--ulimit, --nice and --adjust-oom: what the client may take, read back
from the client's own /proc entries; bad values are usage errors, and a
setting the kernel refuses fails the start with a message naming it."""
import re
import resource

import pytest

from harness.process import wait_until

# The client shows what it got.
SHOW = ("cat /proc/self/limits; echo nice $(cut -d' ' -f19 /proc/self/stat); "
        "echo oom $(cat /proc/self/oom_score_adj)")

# Each resource by its name, the line of /proc/self/limits it shows in, the
# limits asked for and the soft and hard values expected there.
LIMITS = [
    ("as", "Max address space", "1099511627776:unlimited", "1099511627776", "unlimited"),
    ("cpu", "Max cpu time", "1000:2000", "1000", "2000"),
    ("data", "Max data size", "1099511627776", "1099511627776", "1099511627776"),
    ("fsize", "Max file size", "1000000:2000000", "1000000", "2000000"),
    ("locks", "Max file locks", "100:200", "100", "200"),
    ("memlock", "Max locked memory", "65536:131072", "65536", "131072"),
    ("msgqueue", "Max msgqueue size", "4096:8192", "4096", "8192"),
    ("nice", "Max nice priority", "10:20", "10", "20"),
    ("nofile", "Max open files", "100:200", "100", "200"),
    ("nproc", "Max processes", "1000:2000", "1000", "2000"),
    ("rss", "Max resident set", "unlimited", "unlimited", "unlimited"),
    ("rtprio", "Max realtime priority", "5:10", "5", "10"),
    ("rttime", "Max realtime timeout", "1000000:2000000", "1000000", "2000000"),
    ("sigpending", "Max pending signals", "100:200", "100", "200"),
    ("stack", "Max stack size", "8388608:16777216", "8388608", "16777216"),
]


def shown(output, line):
    """The soft and hard values of a line of /proc/self/limits."""
    match = re.search(rf"^{line} +(\S+) +(\S+)", output, re.M)
    return match.groups()


def run_client(daemon, *options, user=None):
    r = daemon(["-f", "--errlog=/dev/null", *options, "--", "sh", "-c", SHOW], user=user)
    assert r.returncode == 0, r.stderr
    return r.stdout


# Raising a hard limit takes CAP_SYS_RESOURCE, which root may lack (in a
# container, say); so does an OOM adjustment below the lowest one set.
CAN_RAISE = int(re.search(r"^CapEff:\s*(\w+)", open("/proc/self/status").read(),
                          re.M).group(1), 16) >> 24 & 1


def fitted(line, limits, soft, hard):
    """limits as the table has them, or, where the hard limit it asks for is
    above ours and may not be raised, one within ours."""
    current = shown(open("/proc/self/limits").read(), line)[1]
    if CAN_RAISE or current == "unlimited" or (hard != "unlimited" and int(hard) <= int(current)):
        return limits, soft, hard
    current = int(current)
    return f"{current // 2}:{current}", str(current // 2), str(current)


def test_every_resource_by_its_name(daemon):
    table = [(name, line, *fitted(line, limits, soft, hard))
             for name, line, limits, soft, hard in LIMITS]
    out = run_client(daemon, *(f"--ulimit={name}={limits}" for name, _, limits, _, _ in table))
    assert [(name, shown(out, line)) for name, line, *_ in table] == [
        (name, (soft, hard)) for name, _, _, soft, hard in table]


def test_one_side_of_a_limit_keeps_the_other(daemon):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    out = run_client(daemon, "--ulimit=nofile=50:")
    assert shown(out, "Max open files") == ("50", str(hard))
    out = run_client(daemon, f"--ulimit=nofile=:{soft}")
    assert shown(out, "Max open files") == (str(soft), str(soft))
    # A later one for the same resource replaces an earlier one.
    out = run_client(daemon, "--ulimit=nofile=100:200", "--ulimit=nofile=30")
    assert shown(out, "Max open files") == ("30", "30")


@pytest.mark.parametrize("options, nice, oom", [
    ([], "0", "0"),
    (["--nice=7", "--adjust-oom=500"], "7", "500"),
    (["--nice=-3"], "-3", "0"),
    (["--nice=19", "--adjust-oom=1000"], "19", "1000"),
    (["--nice=-20"], "-20", "0"),
    pytest.param(["--adjust-oom=-1000"], "0", "-1000",
                 marks=pytest.mark.skipif(not CAN_RAISE, reason="no CAP_SYS_RESOURCE")),
])
def test_priority_and_oom_adjustment(daemon, options, nice, oom):
    out = run_client(daemon, *options)
    assert re.search(r"^nice (\S+)$", out, re.M).group(1) == nice
    assert re.search(r"^oom (\S+)$", out, re.M).group(1) == oom


def test_the_supervisor_keeps_its_own(syslog, tmp_path):
    pidfile = tmp_path / "lim.pid"
    p = syslog.popen(["-f", "-n", "lim", f"--pidfile={pidfile}", "--nice=10",
                      "--adjust-oom=700", "--ulimit=nofile=64", "sleep", "60"])
    try:
        assert wait_until(lambda: (tmp_path / "lim.clientpid").exists())
        own = open(f"/proc/{p.pid}/stat").read().rsplit(")", 1)[1].split()[16]
        assert own == "0"
        assert open(f"/proc/{p.pid}/oom_score_adj").read() == "0\n"
        assert "Max open files            64 " not in open(f"/proc/{p.pid}/limits").read()
    finally:
        p.terminate()
        p.wait(timeout=10)


@pytest.mark.parametrize("option, message", [
    ("--ulimit=nofile", "Invalid --ulimit argument: 'nofile' (Must be resource=limits)"),
    ("--ulimit=core=0", "Invalid --ulimit argument: 'core=0' (The core file size is --core's)"),
    ("--ulimit=files=10", "Invalid --ulimit argument: 'files=10' (Unknown resource files)"),
    ("--ulimit==10", "Invalid --ulimit argument: '=10' (Unknown resource )"),
    ("--ulimit=nofile=20:10", "Invalid --ulimit argument: 'nofile=20:10' (Soft limit above hard limit)"),
    ("--ulimit=nofile=unlimited:10",
     "Invalid --ulimit argument: 'nofile=unlimited:10' (Soft limit above hard limit)"),
    *[(f"--ulimit=nofile={v}",
       f"Invalid --ulimit argument: 'nofile={v}' (Limits must be soft:hard, soft:, :hard or "
       "one for both, each a number or unlimited)")
      for v in ["", ":", "-1", "10k", "1:2:3", "0x10", "18446744073709551616", " 10"]],
    ("--nice=20", "Invalid --nice argument: 20 (Not between -20 and 19)"),
    ("--nice=-21", "Invalid --nice argument: -21 (Not between -20 and 19)"),
    ("--nice=abc", "daemon: invalid --nice argument: not an integer"),
    ("--adjust-oom=1001", "Invalid --adjust-oom argument: 1001 (Not between -1000 and 1000)"),
    ("--adjust-oom=-1001", "Invalid --adjust-oom argument: -1001 (Not between -1000 and 1000)"),
])
def test_usage_errors(daemon, option, message):
    r = daemon([option, "-f", "true"])
    assert r.returncode == 1
    assert r.stderr.splitlines()[0].endswith(message), r.stderr


REFUSED = [
    # Beyond what the kernel allows any open-files limit to be.
    (["--ulimit=nofile=:4294967295"], None,
     "--ulimit=nofile=:4294967295 to the client: Operation not permitted"),
    # A hard limit below the soft one that stays.
    (["--ulimit=nofile=100:", "--ulimit=stack=:1"], None,
     "--ulimit=stack=:1 to the client: Invalid argument"),
    # What only root may do.
    (["--nice=-5"], "nobody", "--nice=-5 to the client: Permission denied"),
    (["--adjust-oom=-5"], "nobody", "--adjust-oom=-5 to the client: Permission denied"),
]


# Foreground, each case; detached (pidfiles in the test's own directory,
# which only root reaches), the cases root meets.
@pytest.mark.parametrize("how, options, user, refused",
                         [("foreground", *case) for case in REFUSED]
                         + [("detached", *case) for case in REFUSED if not case[1]])
def test_a_setting_the_kernel_refuses_fails_the_start(syslog, tmp_path, how, options, user,
                                                      refused):
    out = tmp_path / "ran"
    name = "daemon" if how == "foreground" else "dmntest-refused"
    mode = ["-f"] if how == "foreground" else ["-n", name, f"--pidfiles={tmp_path}"]
    r = syslog.run([*mode, *options, "--", "/bin/sh", "-c", f"touch {out}"], user=user)
    fatal = f"fatal: failed to start: /bin/sh: {refused.rsplit(': ', 1)[1]}"
    # The detached supervisor's invoker hears of it; the foreground one's
    # reports go to syslog, as ever.
    assert (r.returncode, r.stderr) == (1, "" if how == "foreground" else f"{name}: {fatal}\n")
    assert not out.exists()
    syslog.wait_for_text(f"{name}: {fatal}")
    texts = [x.text for x in syslog.records()]
    assert texts[:2] == [f"{name}: failed to apply {refused}", f"{name}: {fatal}"]
    assert wait_until(lambda: not (tmp_path / f"{name}.pid").exists())


def test_a_client_run_as_another_user_gets_them_too(daemon):
    # The supervisor has become that user by then: lowering is allowed.
    out = run_client(daemon, "--user=nobody", "--ulimit=nofile=64:128", "--nice=3",
                     "--adjust-oom=100")
    assert shown(out, "Max open files") == ("64", "128")
    assert re.search(r"^nice (\S+)$", out, re.M).group(1) == "3"
    assert re.search(r"^oom (\S+)$", out, re.M).group(1) == "100"
