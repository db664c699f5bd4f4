"""What the binary under test should say about itself: its build settings
and the option table, rendered as the help shows it."""
import pathlib

from harness.programs import DAEMON

SYNTAX = "[options] [--] [cmd arg...]"
DESCRIPTION = ("Daemon turns other processes into daemons.\n"
               "See the daemon(1) manpage for more information.\n")

W = 17  # the widest entry: "user" with "=user[:group]"


def entry(short, name, label, help_text, optional=False):
    """One row as the help lays it out: flags, padding to column W + 12,
    " - ", the description from column W + 15."""
    flags = f"-{short}," if short else "   "
    if label:
        name += f"[={label}]" if optional else f"={label}"
    line = f"      {flags} --{name}".ljust(W + 12) + " - " + help_text
    # A description ending in a newline leaves an empty line after it.
    return line + "\n"


def table(rows):
    return "\n" + "".join(entry(*row) for row in rows)


STANDARD_OPTIONS = table([
    ("h", "help", None, "Print a help message then exit"),
    ("V", "version", None, "Print a version message then exit"),
    ("v", "verbose", "level", "Set the verbosity level", True),
    ("d", "debug", "level", "Set the debugging level", True),
])
SUPERVISOR_OPTIONS = table([
    ("C", "config", "path", "Specify the configuration file"),
    ("N", "noconfig", None, "Bypass the system configuration file"),
    ("n", "name", "name", "Guarantee a single named instance"),
    ("X", "command", '"cmd"', "Specify the client command as an option"),
    ("P", "pidfiles", "/dir", "Override standard pidfile location"),
    ("F", "pidfile", "/path", "Override standard pidfile name and location\n"),
    ("u", "user", "user[:group]", "Run the client as user[:group]"),
    ("R", "chroot", "path", "Run the client with path as root"),
    ("D", "chdir", "path", "Run the client in directory path"),
    ("m", "umask", "umask", "Run the client with the given umask"),
    ("e", "env", '"var=val"', "Set a client environment variable"),
    ("i", "inherit", None, "Inherit environment variables"),
    ("U", "unsafe", None, "Allow execution of unsafe executable"),
    ("S", "safe", None, "Disallow execution of unsafe executable"),
    ("c", "core", None, "Allow core file generation"),
    (None, "nocore", None, "Disallow core file generation (default)\n"),
    ("r", "respawn", None, "Respawn the client when it terminates"),
    ("a", "acceptable", "#", "Minimum acceptable client duration (seconds)"),
    ("A", "attempts", "#", "Respawn # times on error before delay"),
    ("L", "delay", "#", "Delay between respawn attempt bursts (seconds)"),
    ("M", "limit", "#", "Maximum number of respawn attempt bursts"),
    (None, "idiot", None, "Idiot mode (trust root with the above)\n"),
    ("f", "foreground", None, "Run the client in the foreground"),
    ("p", "pty", "noecho", "Allocate a pseudo terminal for the client\n", True),
    ("l", "errlog", "spec", "Send daemon's error output to syslog or file"),
    ("b", "dbglog", "spec", "Send daemon's debug output to syslog or file"),
    ("o", "output", "spec", "Send client's output to syslog or file"),
    ("O", "stdout", "spec", "Send client's stdout to syslog or file"),
    ("E", "stderr", "spec", "Send client's stderr to syslog or file"),
    (None, "rotate", "size[,n]", "Rotate output files at size, keep n old\n"),
    (None, "ignore-eof", None, "After SIGCHLD ignore any client output"),
    (None, "read-eof", None, "After SIGCHLD read any client output (default)"),
    (None, "stop-timeout", "#", "Kill the client # seconds after SIGTERM\n"),
    (None, "notify-fd", "#", "Client reports readiness by a line on fd #"),
    (None, "notify-socket", None, "Client reports readiness on NOTIFY_SOCKET\n"),
    (None, "running", None, "Check if a named daemon is running"),
    (None, "restart", None, "Restart a named daemon client"),
    (None, "stop", None, "Terminate a named daemon process"),
    (None, "wait", "#", "Wait # seconds for --stop or --restart to finish"),
    (None, "signal", "signame", "Send a signal to a named daemon"),
    (None, "list", None, "Print a list of named daemons"),
])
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
