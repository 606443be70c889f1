"""The body of bench/upload-bench (see bench/README.md). That wrapper runs it
as root in a private network and mount namespace. Its files (the images, the
meter's file system, the journals) live on a tmpfs of its own over a new
directory in /tmp, and vanish with the namespace whatever happens; the empty
directory is removed at the end.

For each image size and each client, an upload's time is taken on the server's
side, from the simulated meter's timed journal: from the moment the STOR
command arrives to the moment the client's next line (RNFR for the tool, QUIT
for curl) does, which the client sends once the server has confirmed the
whole file. Each measurement is repeated and the median reported; the clients
take turns, so that a slow moment of the shared machine hits each alike.
"""

import argparse
import ctypes
import ftplib
import os
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import pyftpdlib

REPO = Path(__file__).resolve().parents[1]
BENCH_METER_SIM = REPO / "bench" / "bench_meter_sim.py"
PYTHON = "/usr/bin/python3"
TIME = "/usr/bin/time"

MIB = 1 << 20
METER_USER, METER_PASSWORD = "nios", "kMarlox"
# Where the tool puts the Outguard image, and where curl is sent too.
UPLOAD_DIR = "usr/bin"
TOOL_FILE, UPLOAD_FILE = "zfp", "zfp.new"

LOOPBACK_HOST = "127.0.0.1"
# The limited link: a veth pair between two network namespaces of their own,
# the meter at one end, the clients at the other, and the rate limit on the
# clients' end, the sending side. Its ends have loopback-range addresses
# (route_localnet lets them onto the veth), so the benchmark's traffic has
# loopback addresses only and never leaves the machine.
SERVER_ADDRESS, CLIENT_ADDRESS, PREFIX_LENGTH = "127.200.0.1", "127.200.0.2", 24
SERVER_LINK, CLIENT_LINK = "bench-srv", "bench-cli"
LINK_MBIT = 100
LINK_MTU = 1500
# TCP payload per full frame (IPv4 and TCP headers, TCP timestamps) and the
# frame's length as the rate limiter counts it (with the Ethernet header).
LINK_PAYLOAD, LINK_FRAME = LINK_MTU - 20 - 20 - 12, LINK_MTU + 14

PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


class BenchError(Exception):
    pass


class Stopped(BaseException):
    """SIGTERM or SIGHUP: clean up as on Ctrl-C."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def _stop(signum, _frame):
    raise Stopped(signum)


def _die_with_bench():
    # Runs in each child before exec: should this script die, even by
    # SIGKILL, the child is killed too, and with the last process of a
    # namespace the namespace goes.
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def progress(text):
    sys.stderr.write("upload-bench: %s\n" % text)
    sys.stderr.flush()


def run(argv, netns=None):
    """Runs a set-up command, in the namespace netns when given; raises
    BenchError when it fails."""
    result = subprocess.run(entering(netns) + argv, stdin=subprocess.DEVNULL,
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise BenchError("%s failed (status %d): %s"
                         % (" ".join(argv), result.returncode,
                            result.stderr.strip()))


def entering(netns):
    return [] if netns is None else ["nsenter", "--net=" + netns.path, "--"]


class Namespace:
    """A network namespace of its own, kept alive by a sleeping process."""

    def __init__(self):
        self.holder = subprocess.Popen(
            ["unshare", "--net", "--", "sleep", "infinity"],
            stdin=subprocess.DEVNULL, preexec_fn=_die_with_bench)
        self.path = "/proc/%d/ns/net" % self.holder.pid
        ours = os.readlink("/proc/self/ns/net")
        deadline = time.monotonic() + 5
        while os.readlink(self.path) == ours:
            if self.holder.poll() is not None or time.monotonic() > deadline:
                raise BenchError("could not make a network namespace")
            time.sleep(0.01)

    def stop(self):
        if self.holder.poll() is None:
            self.holder.kill()
        self.holder.wait()


class Meter:
    """The simulated meter (bench_meter_sim.py) on host, in the namespace
    netns (ours when None), with its timed journal."""

    def __init__(self, work, name, host, read_size, netns=None):
        self.root = work / name
        self.files = self.root / UPLOAD_DIR
        self.journal = work / (name + ".journal")
        self.stderr_path = work / (name + ".stderr")
        argv = entering(netns) + [
            PYTHON, str(BENCH_METER_SIM), str(read_size), "--root", str(self.root),
            "--host", host, "--journal", str(self.journal), "--journal-times",
            "--upgrade-seconds", "0"]
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(
                argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                stderr=err, preexec_fn=_die_with_bench)
        ready = b""
        if select.select([self.proc.stdout], [], [], 15)[0]:
            ready = self.proc.stdout.readline()
        if ready != b"meter-sim ready\n":
            self.stop()
            raise BenchError("the simulated meter did not start: %s"
                             % self.stderr_path.read_text(errors="replace"))

    def lines(self):
        return self.journal.read_text(errors="replace").splitlines()

    def upload_seconds(self, since):
        """How long the one upload journaled after line `since` took: from
        its STOR to the next line of the session. Waits until the session
        has ended."""
        deadline = time.monotonic() + 10
        while True:
            events = []
            for line in self.lines()[since:]:
                stamp, channel, text = line.split(" ", 2)
                if channel == "ftp":
                    events.append((float(stamp), text))
            texts = [text for _, text in events]
            if texts.count("connect") == texts.count("disconnect") == 1:
                break
            if time.monotonic() > deadline:
                raise BenchError("the FTP session did not end:\n%s"
                                 % "\n".join(texts))
            time.sleep(0.01)
        stors = [i for i, text in enumerate(texts) if text.startswith("STOR ")]
        if len(stors) != 1:
            raise BenchError("expected one STOR in the session:\n%s"
                             % "\n".join(texts))
        start = stors[0]
        return events[start + 1][0] - events[start][0]

    def take_file(self, name, size):
        """Checks that the upload left `name` with `size` bytes, then
        empties the meter's directory for the next run."""
        path = self.files / name
        got = path.stat().st_size if path.exists() else None
        for leftover in self.files.iterdir():
            leftover.unlink()
        if got != size:
            raise BenchError("the meter holds %s with %s bytes, not %d"
                             % (path, got, size))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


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
                process_group=0, preexec_fn=_die_with_bench)
        finally:
            if terminal:
                os.close(output)
                copier = threading.Thread(target=_copy_terminal, args=(reader, out))
                copier.start()
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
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


def runs_for(size, runs):
    """Images under 64 MiB get four times the runs: they take little time,
    and the time they take varies the most."""
    return runs * 4 if size < 64 else runs


def measure(meter, host, images, clients, runs, netns, timeout_for):
    """{(size, client name): [(seconds, (peak RSS in KiB, CPU seconds)), ...]},
    the usage (None, None) for the client that runs in this script."""
    results = {}
    for size, image in images.items():
        for turn in range(runs_for(size, runs)):
            # The clients take turns, each starting a round in its turn.
            order = clients[turn % len(clients):] + clients[:turn % len(clients)]
            for name, upload in order:
                since = len(meter.lines())
                usage, stored = upload(host, image, netns, timeout_for(size))
                seconds = meter.upload_seconds(since)
                meter.take_file(stored, size * MIB)
                results.setdefault((size, name), []).append((seconds, usage))
            progress("%s MiB, round %d of %d: %s" % (size, turn + 1, runs_for(size, runs), ", ".join(
                "%s %.1f ms" % (name, 1000 * results[(size, name)][-1][0])
                for name, _ in clients)))
    return results


def make_images(directory, sizes):
    directory.mkdir()
    images = {}
    for size in sizes:
        images[size] = directory / ("image-%dMiB" % size)
        with open(images[size], "wb") as out:
            for _ in range(size):
                out.write(os.urandom(MIB))
    return images


def make_link(server, client):
    """The veth pair between the two namespaces, addressed and limited."""
    run(["ip", "link", "add", CLIENT_LINK, "netns", client.path, "type", "veth",
         "peer", "name", SERVER_LINK, "netns", server.path])
    for netns, link, address in ((server, SERVER_LINK, SERVER_ADDRESS),
                                 (client, CLIENT_LINK, CLIENT_ADDRESS)):
        for conf in ("all", link):
            run(["sh", "-c", "echo 1 > /proc/sys/net/ipv4/conf/%s/route_localnet"
                 % conf], netns)
        run(["ip", "link", "set", link, "mtu", str(LINK_MTU)], netns)
        run(["ip", "addr", "add", "%s/%d" % (address, PREFIX_LENGTH), "dev", link],
            netns)
        run(["ip", "link", "set", link, "up"], netns)
    run(["tc", "qdisc", "add", "dev", CLIENT_LINK, "root", "tbf", "rate",
         "%dmbit" % LINK_MBIT, "burst", "32kb", "latency", "50ms"], client)


def mib_per_s(size, seconds):
    return size / seconds


def mbit_per_s(size, seconds):
    return size * MIB * 8 / seconds / 1e6


def summary(results, size, name):
    """(median seconds, largest peak RSS in KiB, median CPU seconds) of a
    client's runs; None for what was not measured."""
    values = results.get((size, name))
    if not values:
        return None, None, None
    rss = [usage[0] for _, usage in values if usage[0] is not None]
    cpu = [usage[1] for _, usage in values if usage[1] is not None]
    return (statistics.median(seconds for seconds, _ in values),
            max(rss) if rss else None,
            statistics.median(cpu) if cpu else None)


def paired_ratio(results, size):
    """tool/curl throughput: the median, over the rounds, of the ratio of the
    two uploads of the same round, which a slow spell of the machine slows
    alike."""
    return statistics.median(
        curl_seconds / tool_seconds for (tool_seconds, _), (curl_seconds, _)
        in zip(results[(size, "tool")], results[(size, "curl")]))


def report(args, loopback, link, loads):
    lines = []
    out = lines.append
    out("meter-upgrade upload benchmark: the tool (og -s, output on a terminal) and "
        "curl -T upload the same images to one")
    out("simulated meter (pyftpdlib %s, uploads spliced to the file %d KiB at a time). "
        "Throughput: from the server's STOR"
        % (pyftpdlib.__ver__, args.read_size // 1024))
    out("to the client's next command; medians of %d runs over loopback%s (4x under "
        "64 MiB)."
        % (args.runs, " and %d over the %d Mbit/s link" % (args.link_runs, LINK_MBIT)
           if link else ""))
    out("Load average %.2f before, %.2f after." % loads)
    out("")
    layout = "%-10s %8s  %-18s %-18s %-18s %9s  %-15s %-13s %-15s"
    header = layout % ("link", "image", "meter-upgrade", "(no terminal)", "curl -T",
                       "tool/curl", "server ceiling", "CPU tool/curl",
                       "max RSS tool/curl")
    out(header)
    out("-" * len(header))
    checks = []
    tool_rss = {}

    def row(label, rate, results, size):
        tool_s, tool_rss[label, size], tool_cpu = summary(results, size, "tool")
        curl_s, curl_rss, curl_cpu = summary(results, size, "curl")
        file_s, _, _ = summary(results, size, "tool-file")
        ceiling_s, _, _ = summary(results, size, "sendfile")
        ratio = paired_ratio(results, size)
        out(layout % (label, "%d MiB" % size, rate(size, tool_s),
                      rate(size, file_s) if file_s else "", rate(size, curl_s),
                      "%.2f" % ratio,
                      rate(size, ceiling_s) if ceiling_s else "",
                      "%.2f / %.2f s" % (tool_cpu, curl_cpu),
                      "%.1f / %.1f MiB" % (tool_rss[label, size] / 1024,
                                           curl_rss / 1024)))
        return tool_s, curl_s, ratio

    def loopback_rate(size, seconds):
        return "%.0f MiB/s" % mib_per_s(size, seconds)

    def link_rate(size, seconds):
        rate = mbit_per_s(size, seconds)
        return "%.1f Mbit/s %3.0f%%" % (rate, 100 * rate / LINK_MBIT)

    for size in args.sizes:
        _, _, ratio = row("loopback", loopback_rate, loopback, size)
        checks.append(("tool/curl over loopback, %d MiB" % size, "%.2f" % ratio,
                       ratio >= 0.95))
    for size in args.sizes if link else ():
        tool_s, curl_s, _ = row("%d Mbit/s" % LINK_MBIT, link_rate, link, size)
        share = mbit_per_s(size, tool_s) / LINK_MBIT
        checks.append(("tool's share of the link, %d MiB" % size,
                       "%.1f%% (curl %.1f%%)"
                       % (100 * share, 100 * mbit_per_s(size, curl_s) / LINK_MBIT),
                       share >= 0.90))
    smallest, largest = args.sizes[0], args.sizes[-1]
    if smallest != largest:
        # (+ 0.0 turns a rounded -0.0 into 0.0)
        growth = round((tool_rss["loopback", largest]
                        - tool_rss["loopback", smallest]) / 1024, 1) + 0.0
        checks.append(("tool's max RSS, %d MiB image against %d MiB"
                       % (largest, smallest), "%+.1f MiB" % growth, growth < 1))
    out("")
    out("(no terminal): the tool with its output in a file, without the live "
        "progress display.")
    out("tool/curl: the median of the throughput ratios of the two clients' "
        "uploads in the same round.")
    out("server ceiling: a minimal client (Python's ftplib with sendfile) to the "
        "same server.")
    out("CPU: user + system seconds of a whole client run (median). max RSS: the "
        "largest of the runs.")
    if link:
        out("The link carries TCP payload at %.1f%% of its rate at most (%d of "
            "every %d bytes)." % (100 * LINK_PAYLOAD / LINK_FRAME, LINK_PAYLOAD,
                                  LINK_FRAME))
    out("")
    out("targets: tool/curl >= 0.95; >= 90% of the link's rate; max RSS not "
        "growing with the image")
    for what, value, met in checks:
        out("  %-44s %-22s %s" % (what, value, "met" if met else "MISSED"))
    return "".join(line.rstrip() + "\n" for line in lines)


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


def available_mib():
    with open("/proc/meminfo") as meminfo:
        for line in meminfo:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) // 1024
    return 0


def bench(args, work):
    tool = args.build / "meter-upgrade"
    if not os.access(tool, os.X_OK):
        raise BenchError("%s is missing: run scripts/build build first" % tool)
    if not os.access(TIME, os.X_OK):
        raise BenchError("%s is missing: apt-get install time" % TIME)
    # The images, and at most two uploads of the largest on the meter at once.
    tmpfs_mib = sum(args.sizes) + 2 * max(args.sizes) + 64
    if available_mib() < tmpfs_mib + 1024:
        raise BenchError("needs %d MiB of free memory for its tmpfs" % tmpfs_mib)
    run(["mount", "-t", "tmpfs", "-o", "size=%dm,mode=0700" % tmpfs_mib,
         "upload-bench", str(work)])
    run(["ip", "link", "set", "lo", "up"])
    loads = [os.getloadavg()[0]]

    progress("making images of %s MiB" % ", ".join(map(str, args.sizes)))
    images = make_images(work / "images", args.sizes)
    tool_on_terminal = ("tool", tool_client(tool, work, True))
    curl = ("curl", curl_client(work))
    started = []
    try:
        progress("over loopback")
        meter = Meter(work, "loopback-meter", LOOPBACK_HOST, args.read_size)
        started.append(meter)
        loopback = measure(meter, LOOPBACK_HOST, images,
                           [tool_on_terminal, ("tool-file", tool_client(tool, work, False)),
                            curl, ("sendfile", sendfile_upload)],
                           args.runs, None, loopback_time_limit)
        meter.stop()
        link = None
        if args.link_runs:
            progress("over a %d Mbit/s link" % LINK_MBIT)
            server = Namespace()
            started.append(server)
            client = Namespace()
            started.append(client)
            make_link(server, client)
            meter = Meter(work, "link-meter", SERVER_ADDRESS, args.read_size, server)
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
