"""The locks the batch runner keeps on a jump host.

The meter's lock is meter-upgrade's own: a run of the tool holds a Unix
stream socket bound in the abstract namespace to "meter-upgrade/<address>",
the meter's first IPv4 address in dotted form, from its first question to
its end. The runner tells a busy meter from an unreachable one by trying to
bind the same name: EADDRINUSE means another run holds it. The name is
given up again at once, so the tool can take it.

The site's lock is the runner's: one runner per jump host at a time, held
on JUMP_DIR/runner.lock from its start to the moment its records are
written, so a later run waits for it (or says so) instead of starting a
second runner beside it. The file names the job that holds it.
"""
import errno
import fcntl
import os
import socket

SITE_LOCK = "runner.lock"


def meter_address(host):
    """The meter's first IPv4 address, as the tool resolves its -t text;
    None when the name does not resolve."""
    try:
        return socket.getaddrinfo(host, None, socket.AF_INET, socket.SOCK_STREAM)[0][4][0]
    except (OSError, IndexError):
        return None


def meter_busy(host):
    """True when another run holds the meter's lock."""
    address = meter_address(host)
    if address is None:
        return False
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        probe.bind("\0meter-upgrade/" + address)
    except OSError as err:
        # Any other refusal says nothing of another run: the tool's own
        # lock still guards the meter.
        return err.errno == errno.EADDRINUSE
    finally:
        probe.close()
    return False


def take_site(jump_dir, job):
    """The site's lock for `job`: an open file that holds it, or (None, the
    job that holds it)."""
    os.makedirs(jump_dir, exist_ok=True)
    handle = open(os.path.join(jump_dir, SITE_LOCK), "a+")
    try:
        fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        handle.seek(0)
        holder = handle.read().strip()
        handle.close()
        return None, holder
    handle.seek(0)
    handle.truncate()
    handle.write(job + "\n")
    handle.flush()
    return handle, None


def site_holder(jump_dir):
    """The job whose runner holds the site's lock, or None when it is free."""
    handle, holder = take_site(jump_dir, "")
    if handle is not None:
        handle.close()
        return None
    return holder or "(unnamed)"
