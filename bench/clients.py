"""The upload clients the benchmark compares: the tool, curl -T, and a
minimal client in this process (Python's ftplib with sendfile). Each uploads
an image to the meter at host and says which file it left there."""

import ftplib
import os
import select
import signal
import subprocess
import threading

from common import BenchError
from lab import entering
from metersim.account import METER_PASSWORD, METER_USER
from metersim.launch import die_with_parent

TIME = "/usr/bin/time"
# Where the tool puts the Outguard image, and where curl is sent too.
UPLOAD_DIR = "usr/bin"
TOOL_FILE, UPLOAD_FILE = "zfp", "zfp.new"


def run_client(argv, netns, work, timeout, terminal=False):
    """Runs an upload client, its output on a pseudo-terminal (as when an
    operator runs it) or else into a file; returns (its peak resident set in
    KiB, the CPU seconds it used). GNU time measures them: a child of this
    script would report this script's own resident set from before its
    exec."""
    log, usage = work / "client.log", work / "client.usage"
    with open(log, "wb") as out:
        output, reader = out, None
        if terminal:
            reader, output = os.openpty()
        try:
            proc = subprocess.Popen(
                [TIME, "-f", "%M %U %S", "-o", str(usage), "--"] + entering(netns) + argv,
                stdin=subprocess.DEVNULL, stdout=output, stderr=output,
                process_group=0, preexec_fn=die_with_parent)
        finally:
            if terminal:
                os.close(output)
                copier = threading.Thread(target=_copy_terminal, args=(reader, out))
                copier.start()
        try:
            if not _exits_within(proc, timeout):
                raise BenchError("%s took more than %d s" % (argv[0], timeout))
        finally:
            # The client has a process group of its own, so that GNU time's
            # child is stopped along with it.
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
            if terminal:
                copier.join()
                os.close(reader)
    if proc.returncode != 0:
        raise BenchError("%s failed (status %d):\n%s"
                         % (" ".join(argv), proc.returncode,
                            log.read_text(errors="replace")))
    rss, user, system = usage.read_text().splitlines()[-1].split()
    return int(rss), float(user) + float(system)


def _exits_within(proc, timeout):
    """Waits for proc to exit, timeout seconds at most; True when it did.
    Woken by the exit itself (through a pidfd): Popen.wait(timeout) looks only
    every 50 ms, which would add up to that much to a client's time."""
    pidfd = os.pidfd_open(proc.pid)
    try:
        exited = bool(select.select([pidfd], [], [], timeout)[0])
    finally:
        os.close(pidfd)
    if exited:
        proc.wait()
    return exited


def _copy_terminal(reader, out):
    # Reads the terminal's output until its last writer is gone (EIO).
    while True:
        try:
            data = os.read(reader, 65536)
        except OSError:
            return
        if not data:
            return
        out.write(data)


def tool_client(tool, work, terminal):
    def upload(host, image, netns, timeout):
        usage = run_client([str(tool), "og", "-t", host, "-s", "-o", str(image)],
                           netns, work, timeout, terminal)
        return usage, TOOL_FILE
    return upload


def curl_client(work):
    def upload(host, image, netns, timeout):
        url = "ftp://%s:%s@%s/%s/%s" % (METER_USER, METER_PASSWORD, host,
                                        UPLOAD_DIR, UPLOAD_FILE)
        usage = run_client(["curl", "-sS", "-T", str(image), url], netns, work,
                           timeout)
        return usage, UPLOAD_FILE
    return upload


def sendfile_upload(host, image, netns, timeout):
    """A minimal client, Python's ftplib with sendfile, in this process: the
    server's ceiling over loopback."""
    try:
        with ftplib.FTP(host, METER_USER, METER_PASSWORD, timeout=timeout) as ftp:
            ftp.voidcmd("TYPE I")
            with open(image, "rb") as local, \
                    ftp.transfercmd("STOR /%s/%s" % (UPLOAD_DIR, UPLOAD_FILE)) as data:
                data.sendfile(local)
            ftp.voidresp()
    except (OSError, EOFError, ftplib.Error) as err:
        raise BenchError("the sendfile upload failed: %s" % (err or type(err).__name__))
    return (None, None), UPLOAD_FILE
