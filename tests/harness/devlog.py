"""A /dev/log of one's own: a command runs in a private mount namespace in
which a given socket is bind-mounted over /dev/log, so that what it sends
to syslog reaches the test and never the machine's log."""
import os

_MOUNT = 'mount --bind "$1" "$2" && shift 2 && exec "$@"'

_placeholder = None


def command(socket_path, cmd):
    """cmd wrapped to run with socket_path mounted over /dev/log."""
    return ["unshare", "--mount", "--propagation", "private",
            "sh", "-c", _MOUNT, "sh", str(socket_path), mount_target(), *cmd]


def mount_target():
    """The path to mount over: /dev/log, or where its link points.  Creates
    an empty placeholder when there is nothing to mount over."""
    global _placeholder
    target = os.path.realpath("/dev/log")
    if not os.path.exists(target):
        os.makedirs(os.path.dirname(target), exist_ok=True)
        open(target, "w").close()
        _placeholder = target
    return target


def release():
    """Removes the placeholder, if this run made it."""
    if _placeholder and os.path.isfile(_placeholder):
        os.unlink(_placeholder)
