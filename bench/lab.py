"""The benchmark's network lab: commands run in a network namespace, network
namespaces of its own, and the 100 Mbit/s link between two of them.

The limited link is a veth pair between two network namespaces of their own,
the meter at one end, the clients at the other, and the rate limit on the
clients' end, the sending side. Its ends have loopback-range addresses
(route_localnet lets them onto the veth), so the benchmark's traffic has
loopback addresses only and never leaves the machine.
"""

import os
import subprocess
import time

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
