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
from lab import (LINK_MBIT, PROFILES, SERVER_ADDRESS, Namespace, available_mib,
                 build_c, make_link, mount_tmpfs, run)
from measure import make_images, measure, start_bench_meter, stop_meter
from profiles import run_profile
from report import mbit_per_s, report, report_profiles

LOOPBACK_HOST = "127.0.0.1"


class Stopped(BaseException):
    """SIGTERM or SIGHUP: clean up as on Ctrl-C."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def _stop(signum, _frame):
    raise Stopped(signum)


class StolenTime:
    """The share of this machine's CPU time that the hypervisor gave to
    others (steal in /proc/stat) since it was made: a virtual machine whose
    host is busy stalls every process, the link emulator too, for
    milliseconds at a time, and each stall slows the runs that met it."""

    def __init__(self):
        self.start = self._times()

    @staticmethod
    def _times():
        with open("/proc/stat") as stat:
            fields = [int(field) for field in stat.readline().split()[1:]]
        # user nice system idle iowait irq softirq steal: guest time is
        # already counted in user and nice.
        return sum(fields[:8]), fields[7]

    def report(self):
        total, steal = (now - then for now, then in zip(self._times(), self.start))
        return "%.1f %% of the CPU time stolen by the hypervisor." % (
            100 * steal / total if total else 0)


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
    parser.add_argument("--profiles", default="lan,wan,cellular",
                        help="emulated links for whole runs, comma-separated, "
                        "of lan, wan, cellular, or none (default %(default)s)")
    parser.add_argument("--profile-runs", type=int, default=3,
                        help="whole runs per client on the lan and wan links "
                        "(default %(default)s)")
    parser.add_argument("--cellular-runs", type=int, default=1,
                        help="whole runs per client on the cellular link, "
                        "about 80 to 170 s each (default %(default)s)")
    parser.add_argument("--profile-mib", type=int, default=8,
                        help="MiB of each of the two images of a whole run "
                        "(default %(default)s)")
    parser.add_argument("--read-size", type=int, default=MIB,
                        help="bytes the FTP server moves from the socket to "
                        "the file at a time (default %(default)s, the most a "
                        "pipe takes without raising fs.pipe-max-size)")
    args = parser.parse_args(argv)
    try:
        args.sizes = sorted({int(s) for s in args.sizes.split(",")})
    except ValueError:
        parser.error("--sizes takes whole numbers of MiB")
    known = {profile.name: profile for profile in PROFILES}
    names = [] if args.profiles == "none" else args.profiles.split(",")
    if not set(names) <= set(known):
        parser.error("--profiles takes lan, wan, cellular or none")
    args.profiles = [profile for profile in PROFILES if profile.name in names]
    if (not args.sizes or min(args.sizes) < 1 or args.profile_mib < 1
            or min(args.runs, args.link_runs, args.profile_runs, args.cellular_runs) < 0):
        parser.error("sizes must be positive, runs not negative")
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
    # The whole runs' two images, and their copies on the meter.
    tmpfs_mib = sum(args.sizes) + 2 * max(args.sizes) + 4 * args.profile_mib + 64
    if available_mib() < tmpfs_mib + 1024:
        raise BenchError("needs %d MiB of free memory for its tmpfs" % tmpfs_mib)
    return tool, tmpfs_mib


def bench(args, work):
    tool, tmpfs_mib = check_requirements(args)
    mount_tmpfs(work, tmpfs_mib)
    run(["ip", "link", "set", "lo", "up"])
    loads = [os.getloadavg()[0]]
    stolen = StolenTime()
    text = ""
    if args.runs or args.link_runs:
        text += throughput(args, work, tool)
    if args.profiles:
        text += ("\n" if text else "") + whole_runs(args, work, tool)
    loads.append(os.getloadavg()[0])
    return text + "\nLoad average %.2f before, %.2f after; %s\n" % (
        loads[0], loads[1], stolen.report())


def throughput(args, work, tool):
    """Upload throughput and memory over loopback and the 100 Mbit/s link."""
    progress("making images of %s MiB" % ", ".join(map(str, args.sizes)))
    images = make_images(work / "images", args.sizes)
    tool_on_terminal = ("tool", tool_client(tool, work, True))
    curl = ("curl", curl_client(work))
    started = []
    loopback = link = None
    try:
        if args.runs:
            progress("over loopback")
            meter = start_bench_meter(work, "loopback-meter", LOOPBACK_HOST, args.read_size)
            started.append(meter)
            loopback = measure(meter, LOOPBACK_HOST, images,
                               [tool_on_terminal, ("tool-file", tool_client(tool, work, False)),
                                curl, ("sendfile", sendfile_upload)],
                               args.runs, None, loopback_time_limit)
            stop_meter(started.pop())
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
    return report(args, loopback, link)


def whole_runs(args, work, tool):
    """Whole runs of the tool and curl on each emulated link."""
    linkemu = build_c(work, "linkemu.c", "linkemu")
    shim = build_c(work, "cubic_shim.c", "cubic_shim.so", "-shared", "-fPIC")
    images = [work / "inguard.flash", work / "outguard.bin"]
    # Stamped with their versions, as a meter's images are: the simulated
    # meter reads the stamp, where an image without one would be hashed
    # whole, which no real meter spends its time on.
    for image, stamp in zip(images, (b"VERSION=2.04\n", b"VERSION=3.10\n")):
        image.write_bytes(stamp + os.urandom(args.profile_mib * MIB - len(stamp)))
    results = {}
    for profile in args.profiles:
        progress("whole runs on the %s link: %s" % (profile.name, profile.label))
        runs = args.cellular_runs if profile.loss else args.profile_runs
        results[profile.name] = run_profile(profile, linkemu, shim, tool, images, runs, work)
    return report_profiles(args.profiles, results, args.profile_mib)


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
