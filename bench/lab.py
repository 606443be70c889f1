"""The benchmark's network lab: commands run in a network namespace, network
namespaces of its own, the 100 Mbit/s link between two of them, and the
emulated links of the profiles (rate, delay, loss).

The limited link is a veth pair between two network namespaces of their own,
the meter at one end, the clients at the other, and the rate limit on the
clients' end, the sending side. Its ends have loopback-range addresses
(route_localnet lets them onto the veth), so the benchmark's traffic has
loopback addresses only and never leaves the machine.
"""

import os
import subprocess
import time
from pathlib import Path

from common import BenchError
from metersim.launch import die_with_parent

SERVER_ADDRESS, CLIENT_ADDRESS, PREFIX_LENGTH = "127.200.0.1", "127.200.0.2", 24
SERVER_LINK, CLIENT_LINK = "bench-srv", "bench-cli"
LINK_MBIT = 100
LINK_MTU = 1500
# TCP payload per full frame (IPv4 and TCP headers, TCP timestamps) and the
# frame's length as the rate limiter counts it (with the Ethernet header).
LINK_PAYLOAD, LINK_FRAME = LINK_MTU - 20 - 20 - 12, LINK_MTU + 14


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
    """The command prefix that runs a command inside netns (None: here)."""
    return [] if netns is None else ["nsenter", "--net=" + netns.path, "--"]


class Namespace:
    """A network namespace of its own, kept alive by a sleeping process."""

    def __init__(self):
        self.holder = subprocess.Popen(
            ["unshare", "--net", "--", "sleep", "infinity"],
            stdin=subprocess.DEVNULL, preexec_fn=die_with_parent)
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


def mount_tmpfs(work, mib):
    """A tmpfs of mib MiB over the directory work; it goes with the mount
    namespace that bench/upload-bench made."""
    run(["mount", "-t", "tmpfs", "-o", "size=%dm,mode=0700" % mib,
         "upload-bench", str(work)])


def available_mib():
    with open("/proc/meminfo") as meminfo:
        for line in meminfo:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) // 1024
    return 0


# The emulated links: the clients' namespace and the meter's, each joined by a
# veth pair to a third namespace where bench/linkemu.c carries every frame
# from one pair to the other with the link's rate, delay and loss. The two
# outer ends share one subnet, so to the hosts it is one Ethernet link.
EMULATED_SERVER, EMULATED_CLIENT = "127.201.0.1", "127.201.0.2"
EMU_SERVER_LINK, EMU_CLIENT_LINK = "emu-srv", "emu-cli"
EMU_INNER_SERVER, EMU_INNER_CLIENT = "emu-in-srv", "emu-in-cli"


class Profile:
    """A link to emulate: name, rate in bit/s, round-trip time in ms, loss in
    percent (each way)."""

    def __init__(self, name, label, rate, rtt_ms, loss):
        self.name, self.label = name, label
        self.rate, self.rtt_ms, self.loss = rate, rtt_ms, loss

    def queue_bytes(self):
        """The link's buffer: a bandwidth-delay product, 64 KiB at least."""
        return max(int(self.rate / 8 * self.rtt_ms / 1000), 64 * 1024)

    def payload_seconds(self, size):
        """The time the link needs for size bytes of TCP payload in full
        frames."""
        return size * LINK_FRAME / LINK_PAYLOAD * 8 / self.rate


PROFILES = [
    Profile("lan", "100 Mbit/s, 1 ms RTT (lab LAN)", 100e6, 1, 0),
    Profile("wan", "10 Mbit/s, 40 ms RTT (site WAN)", 10e6, 40, 0),
    Profile("cellular", "2 Mbit/s, 600 ms RTT, 0.5% loss (cellular)", 2e6, 600, 0.5),
]


def build_c(work, source, output, *options):
    """Compiles one of the benchmark's C helpers into work."""
    path = work / output
    run(["cc", "-O2", "-Wall", "-Wextra", "-Werror", *options, "-o", str(path),
         str(Path(__file__).resolve().parent / source), "-ldl"])
    return path


class EmulatedLink:
    """server and client namespaces joined through linkemu, which runs in a
    namespace of its own, as profile says."""

    def __init__(self, linkemu, profile):
        self.namespaces = [Namespace() for _ in range(3)]
        self.server, self.client, self.middle = self.namespaces
        self.emulator = None
        try:
            self._wire()
            self._start(linkemu, profile)
        except BaseException:
            self.stop()
            raise

    def _wire(self):
        for netns, outer, inner, address in (
                (self.server, EMU_SERVER_LINK, EMU_INNER_SERVER, EMULATED_SERVER),
                (self.client, EMU_CLIENT_LINK, EMU_INNER_CLIENT, EMULATED_CLIENT)):
            run(["ip", "link", "add", outer, "netns", netns.path, "type", "veth",
                 "peer", "name", inner, "netns", self.middle.path])
            for conf in ("all", outer):
                run(["sh", "-c", "echo 1 > /proc/sys/net/ipv4/conf/%s/route_localnet"
                     % conf], netns)
            run(["ip", "addr", "add", "%s/%d" % (address, PREFIX_LENGTH), "dev", outer],
                netns)
            # One frame per packet, checksums filled in: linkemu sees and
            # forwards packets as they would cross a wire.
            for side, link in ((netns, outer), (self.middle, inner)):
                run(["ethtool", "-K", link, "tso", "off", "gso", "off", "gro", "off",
                     "tx", "off", "rx", "off"], side)
                run(["ip", "link", "set", link, "mtu", str(LINK_MTU), "up"], side)

    def _start(self, linkemu, profile):
        self.emulator = subprocess.Popen(
            entering(self.middle) + [
                str(linkemu), EMU_INNER_CLIENT, EMU_INNER_SERVER, str(profile.rate),
                str(profile.rtt_ms / 2), str(profile.loss), str(profile.queue_bytes())],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, preexec_fn=die_with_parent)
        if self.emulator.stdout.readline() != b"linkemu ready\n":
            raise BenchError("linkemu did not start")

    def stop(self):
        if self.emulator is not None and self.emulator.poll() is None:
            self.emulator.kill()
            self.emulator.wait()
        for netns in self.namespaces:
            netns.stop()
