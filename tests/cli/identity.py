"""What the binary under test should say about itself: its build settings
and the option table, rendered as the help shows it."""
import pathlib

from conftest import DAEMON

SYNTAX = "[options] [--] [cmd arg...]"
DESCRIPTION = ("Daemon turns other processes into daemons.\n"
               "See the daemon(1) manpage for more information.\n")

STANDARD_OPTIONS = (
    "\n"
    "      -h, --help            - Print a help message then exit\n"
    "      -V, --version         - Print a version message then exit\n"
    "      -v, --verbose[=level] - Set the verbosity level\n"
    "      -d, --debug[=level]   - Set the debugging level\n"
)
SUPERVISOR_OPTIONS = (
    "\n"
    "      -X, --command=\"cmd\"   - Specify the client command as an option\n"
)
OPTIONS = STANDARD_OPTIONS + SUPERVISOR_OPTIONS
USAGE = f"usage: daemon {SYNTAX}\noptions:\n{OPTIONS}"


def build_settings():
    """The identity settings from the CMake cache of the tested build."""
    cache = pathlib.Path(DAEMON).resolve().parent.parent / "CMakeCache.txt"
    settings = {}
    for line in cache.read_text().splitlines():
        key, sep, value = line.partition("=")
        name = key.partition(":")[0]
        if sep and name.startswith("DAEMON_"):
            settings[name[len("DAEMON_"):].lower()] = value.replace("\\n", "\n")
    return settings


def help_text():
    s = build_settings()
    return (f"usage: daemon {SYNTAX}\noptions:\n{OPTIONS}"
            f"\n{DESCRIPTION}\n"
            f"Name: daemon\nVersion: {s['version']}\nDate: {s['date']}\n"
            f"Author: {s['author']}\nURL: {s['url']}\n"
            f"\n{s['legal']}\n"
            f"Report bugs to {s['author']}\n")
