"""The body of bench/upload-bench (see bench/README.md). That wrapper runs it
as root in a private network and mount namespace. Its files (the images, the
meter's file system, the journals) live on a tmpfs of its own over a new
directory in /tmp, and vanish with the namespace whatever happens; the empty
directory is removed at the end.

The steps are in bench(); the network lab is lab.py, the clients clients.py,
the timing measure.py and the table report.py.
"""

import argparse
import os
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

from common import MIB, REPO, BenchError, progress
from clients import TIME, curl_client, sendfile_upload, tool_client
from lab import (LINK_MBIT, SERVER_ADDRESS, Namespace, available_mib, make_link,
                 mount_tmpfs, run)
from measure import make_images, measure, start_bench_meter, stop_meter
from report import mbit_per_s, report

LOOPBACK_HOST = "127.0.0.1"


class Stopped(BaseException):
    """SIGTERM or SIGHUP: clean up as on Ctrl-C."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def _stop(signum, _frame):
    raise Stopped(signum)


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog="upload-bench",
        description="Upload throughput and memory of meter-upgrade against curl.")
    parser.add_argument("--build", type=Path, default=REPO / "build",
                        help="the build directory holding meter-upgrade "
                        "(default: build)")
    parser.add_argument("--sizes", default="1,64,512",
                        help="image sizes in MiB, comma-separated (default %(default)s)")
    parser.add_argument("--runs", type=int, default=30,
                        help="runs per size and client over loopback (default %(default)s)")
    parser.add_argument("--link-runs", type=int, default=3,
                        help="runs per size and client over the limited link "
                        "(default %(default)s; 0 leaves the link out)")
    parser.add_argument("--read-size", type=int, default=MIB,
                        help="bytes the FTP server moves from the socket to "
                        "the file at a time (default %(default)s, the most a "
                        "pipe takes without raising fs.pipe-max-size)")
    args = parser.parse_args(argv)
    try:
        args.sizes = sorted({int(s) for s in args.sizes.split(",")})
    except ValueError:
        parser.error("--sizes takes whole numbers of MiB")
    if not args.sizes or min(args.sizes) < 1 or args.runs < 1 or args.link_runs < 0:
        parser.error("sizes and runs must be positive")
    return args


def loopback_time_limit(size):
    """Seconds an upload of size MiB may take: a minute, and a second a MiB."""
    return 60 + size


def link_time_limit(size):
    """A minute, and four times what the link needs."""
    return 60 + 4 * mbit_per_s(size, 1) / LINK_MBIT


def check_requirements(args):
    tool = args.build / "meter-upgrade"
    if not os.access(tool, os.X_OK):
        raise BenchError("%s is missing: run scripts/build build first" % tool)
    if not os.access(TIME, os.X_OK):
        raise BenchError("%s is missing: apt-get install time" % TIME)
    # The images, and at most two uploads of the largest on the meter at once.
    tmpfs_mib = sum(args.sizes) + 2 * max(args.sizes) + 64
    if available_mib() < tmpfs_mib + 1024:
        raise BenchError("needs %d MiB of free memory for its tmpfs" % tmpfs_mib)
    return tool, tmpfs_mib


def bench(args, work):
    tool, tmpfs_mib = check_requirements(args)
    mount_tmpfs(work, tmpfs_mib)
    run(["ip", "link", "set", "lo", "up"])
    loads = [os.getloadavg()[0]]

    progress("making images of %s MiB" % ", ".join(map(str, args.sizes)))
    images = make_images(work / "images", args.sizes)
    tool_on_terminal = ("tool", tool_client(tool, work, True))
    curl = ("curl", curl_client(work))
    started = []
    try:
        progress("over loopback")
        meter = start_bench_meter(work, "loopback-meter", LOOPBACK_HOST, args.read_size)
        started.append(meter)
        loopback = measure(meter, LOOPBACK_HOST, images,
                           [tool_on_terminal, ("tool-file", tool_client(tool, work, False)),
                            curl, ("sendfile", sendfile_upload)],
                           args.runs, None, loopback_time_limit)
        stop_meter(started.pop())
        link = None
        if args.link_runs:
            progress("over a %d Mbit/s link" % LINK_MBIT)
            server, client = Namespace(), Namespace()
            started += [server, client]
            make_link(server, client)
            meter = start_bench_meter(work, "link-meter", SERVER_ADDRESS, args.read_size,
                                      server)
            started.append(meter)
            link = measure(meter, SERVER_ADDRESS, images, [tool_on_terminal, curl],
                           args.link_runs, client, link_time_limit)
    finally:
        for item in reversed(started):
            item.stop()
    loads.append(os.getloadavg()[0])
    return report(args, loopback, link, tuple(loads))


def main(argv):
    args = parse_args(argv)
    signal.signal(signal.SIGTERM, _stop)
    signal.signal(signal.SIGHUP, _stop)
    work = Path(tempfile.mkdtemp(prefix="upload-bench.", dir="/tmp"))
    try:
        sys.stdout.write(bench(args, work))
        return 0
    except BenchError as err:
        sys.stderr.write("upload-bench: %s\n" % err)
        return 1
    except KeyboardInterrupt:
        sys.stderr.write("upload-bench: interrupted\n")
        return 130
    except Stopped as stop:
        sys.stderr.write("upload-bench: stopped\n")
        return 128 + stop.signum
    finally:
        # Unmounting frees the tmpfs's memory at once, and uncovers the
        # empty directory beneath it.
        subprocess.run(["umount", "-l", str(work)], stderr=subprocess.DEVNULL)
        work.rmdir()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
