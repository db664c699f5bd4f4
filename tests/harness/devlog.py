"""A /dev/log of one's own: a command runs in a private mount namespace in
which a given socket is bind-mounted over /dev/log, so that what it sends
to syslog reaches the test and never the machine's log.  Other files the
test wants to replace for it alone are mounted there too.

A bind mount needs something to mount over.  Where no syslog daemon made
/dev/log, an empty placeholder file stands in, shared by every test run on
the machine: removing a file removes the mounts on it in every namespace,
so one run that removed it at its end would cut off the /dev/log of the
runs beside it.  Each run holds a shared lock on the placeholder while it
may use it, and the last one to let go removes it.
"""
import fcntl
import os

DEV_LOG = "/dev/log"
# Mounts each pair of words up to "--" (source, then where), then execs
# the rest.
_MOUNT = ('while [ "$1" != -- ]; do mount --bind "$1" "$2" || exit; shift 2; done; '
          'shift; exec "$@"')

_held = None  # (descriptor, path) of the placeholder this run holds


def command(socket_path, cmd, mounts=()):
    """cmd wrapped to run with socket_path mounted over /dev/log, and each
    (source, target) of mounts mounted over its target."""
    pairs = [(socket_path, mount_target()), *mounts]
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c", _MOUNT, "sh",
            *(str(word) for pair in pairs for word in pair), "--", *cmd]


def mount_target():
    """The path to mount over: where /dev/log leads, or the placeholder,
    held from now until release()."""
    path = os.path.realpath(DEV_LOG)
    if _held is not None and _held[1] == path:
        return path
    if os.path.exists(path) and not os.path.isfile(path):
        return path  # a syslog daemon's socket
    _hold(path)
    return path


def _same_file(fd, path):
    try:
        a, b = os.fstat(fd), os.stat(path)
    except FileNotFoundError:
        return False
    return (a.st_dev, a.st_ino) == (b.st_dev, b.st_ino)


def _hold(path):
    global _held
    os.makedirs(os.path.dirname(path), exist_ok=True)
    while True:
        fd = os.open(path, os.O_RDONLY | os.O_CREAT | os.O_CLOEXEC, 0o644)
        fcntl.flock(fd, fcntl.LOCK_SH)
        # Its last user may have removed it between our open and our lock.
        if _same_file(fd, path):
            break
        os.close(fd)
    _held = (fd, path)


def release():
    """Lets go of the placeholder; removes it if no other run holds it."""
    global _held
    if _held is None:
        return
    (fd, path), _held = _held, None
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        if _same_file(fd, path):
            os.unlink(path)
    except BlockingIOError:
        pass  # another run still uses it, and will remove it
    finally:
        os.close(fd)
