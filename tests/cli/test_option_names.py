"""Long option names as users abbreviate them: an abbreviation that picks
one option today keeps picking it when options are added, and every name
that exists today stays."""
import re
import subprocess

from harness.programs import DAEMON

# The long options of the first releases, as users have learnt them.  New
# options are checked against these; this list never grows.
ESTABLISHED = """
    help version verbose debug
    config noconfig name command pidfiles pidfile
    user chroot chdir umask env inherit unsafe safe core nocore
    respawn acceptable attempts delay limit idiot
    foreground pty
    errlog dbglog output stdout stderr rotate
    ignore-eof read-eof stop-timeout
    running restart stop wait signal list
""".split()


def help_names():
    r = subprocess.run([DAEMON, "--help"], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    names = re.findall(r"^ +(?:-\w, )? *--([\w-]+)", r.stdout, re.M)
    assert len(names) == len(set(names)), names
    return names


def unique_prefixes(name, names):
    """The abbreviations of name that no other of names starts with."""
    return [name[:n] for n in range(1, len(name))
            if not any(o != name and o.startswith(name[:n]) for o in names)]


def test_the_established_names_are_all_there():
    missing = set(ESTABLISHED) - set(help_names())
    assert not missing


def clashes(names):
    """(established name, its shortest abbreviation today, another name
    that now starts with it) for every pair that clashes."""
    found = []
    for old in ESTABLISHED:
        # The shortest one is enough: every longer one follows from it.
        for prefix in unique_prefixes(old, ESTABLISHED)[:1]:
            found += [(old, prefix, other) for other in names
                      if other != old and other.startswith(prefix)]
    return found


def test_every_abbreviation_unique_among_the_established_names_stays_unique():
    assert clashes(help_names()) == []


def test_every_new_name_can_be_abbreviated_or_typed_whole():
    # A new name that another one starts with is still reachable typed out
    # whole (an exact match wins), as --stop is beside --stop-timeout; it
    # only must not be a prefix of an established name.
    names = help_names()
    new = [n for n in names if n not in ESTABLISHED]
    assert [(n, old) for n in new for old in ESTABLISHED if old.startswith(n)] == []


def test_the_check_finds_a_clash():
    assert sorted(clashes(ESTABLISHED + ["sig", "stop-now", "tick"])) == [
        ("signal", "si", "sig"), ("stop-timeout", "stop-", "stop-now")]
