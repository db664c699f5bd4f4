"""Reading the supervisor's settings report (shown at debug level 2)."""
import re

KEYS = ["config", "noconfig", "name", "command", "pidfiles", "pidfile", "uid",
        "gid", "init_groups", "chroot", "chdir", "umask", "inherit", "respawn",
        "acceptable", "attempts", "delay", "limit", "idiot", "foreground",
        "pty", "noecho", "bind", "stdout", "stderr", "errlog", "dbglog",
        "core", "unsafe", "safe", "read_eof", "stop", "running", "restart",
        "signame", "signo", "list", "verbose", "debug"]

SHOW = re.compile("debug:   " + ", ".join(
    f'{k} "(?P<{k}>.*?)"' if k == "command" else f"{k} (?P<{k}>.*?)"
    for k in KEYS) + "$", re.M)


def settings(text):
    """The first settings report in text, as a dict of strings."""
    m = SHOW.search(text)
    assert m, f"no settings report in:\n{text}"
    return m.groupdict()
