"""Options that do not fit together, and the settings report."""
import pytest

from harness.process import unique_name

from identity import USAGE
from report import settings

RULES = [
    (["--acceptable=301"], "Missing option: --respawn (Required for --acceptable)"),
    (["--attempts=4"], "Missing option: --respawn (Required for --attempts)"),
    (["--delay=301"], "Missing option: --respawn (Required for --delay)"),
    (["--limit=1"], "Missing option: --respawn (Required for --limit)"),
    (["--pty"], "Missing option: --foreground (Required for --pty)"),
    (["--stop"], "Missing option: --name (Required for --stop)"),
    (["--running"], "Missing option: --name (Required for --running)"),
    (["--restart"], "Missing option: --name (Required for --restart)"),
    (["--signal=hup"], "Missing option: --name (Required for --signal)"),
    (["--list", "-n", "x"], "Incompatible options: --list and --name"),
    (["--running", "--restart", "-n", "x"], "Incompatible options: --running and --restart"),
    (["--running", "--stop", "-n", "x"], "Incompatible options: --running and --stop"),
    (["--running", "--signal=1", "-n", "x"], "Incompatible options: --running and --signal"),
    (["--restart", "--stop", "-n", "x"], "Incompatible options: --restart and --stop"),
    (["--restart", "--signal=1", "-n", "x"], "Incompatible options: --restart and --signal"),
    (["--stop", "--signal=1", "-n", "x"], "Incompatible options: --stop and --signal"),
    (["--safe", "--unsafe"], "Incompatible options: --safe and --unsafe"),
    (["--config=/dev/null", "--noconfig"], "Incompatible options: --config and --noconfig"),
    (["--config=/nonexistent.conf"],
     "Invalid --config option argument /nonexistent.conf: No such file or directory"),
    # The first broken rule wins.
    (["--acceptable=301", "--attempts=4", "--pty"],
     "Missing option: --respawn (Required for --acceptable)"),
    (["--stop", "--restart", "-n", "x"], "Incompatible options: --restart and --stop"),
    (["--list", "--running"], "Missing option: --name (Required for --running)"),
    (["--list", "--running", "-n", "x"], "Incompatible options: --list and --name"),
    (["--config=/nonexistent.conf", "--noconfig"],
     "Incompatible options: --config and --noconfig"),
    (["--safe", "--unsafe", "--config=/nonexistent.conf"],
     "Incompatible options: --safe and --unsafe"),
]


@pytest.mark.parametrize("args, message", RULES, ids=[" ".join(a) for a, _ in RULES])
def test_rules(daemon, args, message):
    r = daemon([*args, "true"])
    assert r.returncode == 1
    assert r.stderr == message + "\n" + USAGE


def test_respawn_settings_at_their_defaults_need_no_respawn(daemon):
    r = daemon(["--acceptable=300", "--attempts=5", "--delay=300", "--limit=0", "true"])
    assert (r.returncode, r.stderr) == (0, "")


@pytest.mark.parametrize("args, message", [
    (["--pidfiles=/"], "Invalid --pidfiles argument: '/' (Directory is not writable)"),
    (["--pidfile=/x.pid"], "Invalid --pidfile argument: '/x.pid' (Parent directory is not writable)"),
    (["--pidfile=/etc/x.pid"], "Invalid --pidfile argument: '/etc/x.pid' (Parent directory is not writable)"),
])
def test_pidfile_locations_must_be_writable(daemon, args, message):
    r = daemon([*args, "true"], user="nobody")
    assert r.returncode == 1
    assert r.stderr == message + "\n" + USAGE


@pytest.mark.parametrize("command", [["--running", "-n", "x"], ["--list"]])
def test_queries_need_no_writable_pidfile_location(daemon, command):
    r = daemon(["--pidfiles=/", "--pidfile=/x.pid", *command, "true"], user="nobody")
    assert "writable" not in r.stderr


def test_settings_report_of_a_plain_run(daemon):
    r = daemon(["--debug=2", "--errlog=/var/log/d.log", "true"])
    line = next(l for l in r.stderr.splitlines() if "debug:   config" in l)
    assert line == (
        "daemon: debug:   config <none>, noconfig 0, name <none>, command \"<none>\", "
        "pidfiles <none>, pidfile <none>, uid 0, gid 0, init_groups 0, "
        "chroot <none>, chdir <none>, umask 022, inherit no, respawn no, "
        "acceptable 300, attempts 5, delay 300, limit 0, idiot 0, "
        "foreground no, pty no, noecho no, bind no, stdout <none>, "
        "stderr <none>, errlog /var/log/d.log, dbglog daemon.debug, core no, "
        "unsafe no, safe no, read_eof yes, stop no, running no, restart no, "
        "signame <none>, signo 0, list no, verbose 0, debug 2")
    assert r.stderr.splitlines()[r.stderr.splitlines().index(line) + 1] == \
        "daemon: debug:  command line:"


def test_settings_report_before_the_client_starts(syslog):
    # The last report goes to the debug destination with the client's
    # argument vector as it will see it.
    web = unique_name("web")  # its pidfile is in the standard directory
    r = syslog.run(["-f", "-d2", "-n", web, "-X", "/bin/echo  1", "2"])
    assert r.returncode == 0, r.stderr
    texts = [rec.text.split("] ", 1)[1] for rec in syslog.records()
             if rec.priority == 7]
    start = texts.index(f"{web}: debug:  command line:")
    assert texts[start + 1:start + 5] == [
        f'{web}: debug:   argv[0] = "{web}: /bin/echo"',
        f'{web}: debug:   argv[1] = "1"',
        f'{web}: debug:   argv[2] = "2"',
        f'{web}: debug:   cmdpath = "/bin/echo"',
    ]


@pytest.mark.parametrize("args, shown", [
    (["--stdout=local0.info"], {"stdout": "local0.info", "stderr": "<none>"}),
    (["--output=/tmp/out.log", "--stderr=local0.err"],
     {"stdout": "/tmp/out.log", "stderr": "local0.err"}),
    (["--stderr=local0.err", "--output=/tmp/out.log"],
     {"stdout": "/tmp/out.log", "stderr": "/tmp/out.log"}),
    (["--errlog=daemon.warn", "--dbglog=kern.emerg"],
     {"errlog": "daemon.warn", "dbglog": "kern.emerg"}),
    (["--errlog=user.crit"], {"errlog": "user.crit", "dbglog": "daemon.debug"}),
])
def test_destinations_in_the_report(daemon, args, shown, tmp_path):
    r = daemon(["-d2", *args, "true"], cwd=tmp_path)
    got = settings(r.stderr)
    assert {k: got[k] for k in shown} == shown
