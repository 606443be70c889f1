"""The whole-run profiles: on each emulated link (lab.PROFILES), a full
`meter-upgrade igog -s` run against the simulated meter (programming
instant), and curl -T uploading the same two images, each timed from start
to exit, with cubic (what a typical operator PC uses) and with what each
chooses on this machine. The physical limit of a run is its payload at the
link's payload rate plus the round trips its protocol needs, counted from
the meter's journal of that run."""

import time

from clients import run_client
from common import BenchError, progress
from lab import EMULATED_SERVER, EmulatedLink, entering
from metersim.account import METER_PASSWORD, METER_USER
from metersim.launch import SimError, start_meter

# Where the images go on the meter: the tool's own paths, and curl's folder.
METER_FOLDER = "usr/bin"


def default_congestion_control():
    with open("/proc/sys/net/ipv4/tcp_congestion_control") as current:
        return current.read().strip()


def clients(tool, shim, inguard, outguard):
    """(name, argv) of the clients compared on each link."""
    cubic = ["env", "LD_PRELOAD=%s" % shim]
    upgrade = [str(tool), "igog", "-t", EMULATED_SERVER, "-s", "-g", str(inguard),
               "-o", str(outguard)]
    upload = ["curl", "-sS", "-T", "{%s,%s}" % (inguard, outguard),
              "ftp://%s:%s@%s/%s/" % (METER_USER, METER_PASSWORD, EMULATED_SERVER,
                                      METER_FOLDER)]
    return [("tool", upgrade), ("tool cubic", cubic + upgrade),
            ("curl cubic", cubic + upload),
            ("curl " + default_congestion_control(), upload)]


def round_trips(lines):
    """The round trips a client's session must wait for, from the meter's
    journal of it: one per command line it sent (each waits for its reply),
    one for a remote-interface connection (the TCP handshake), two for an FTP
    control connection (the handshake, then the greeting), and two more for
    each transfer (its data connection's handshake, and the last bytes'
    way to the meter and the 226 back)."""
    count = 0
    for channel, text in lines:
        if text == "disconnect":
            continue
        if text == "connect":
            count += 2 if channel == "ftp" else 1
        else:
            count += 1
            if channel == "ftp" and text.split(" ", 1)[0].upper() in ("STOR", "RETR", "APPE"):
                count += 2
    return count


def run_profile(profile, linkemu, shim, tool, images, runs, work):
    """{client name: [(seconds, limit seconds), ...]} on one emulated link."""
    link = EmulatedLink(linkemu, profile)
    meter = None
    try:
        # The meter, a Linux host, runs cubic too.
        meter = start_meter(work / ("meter-" + profile.name), host=EMULATED_SERVER,
                            prefix=entering(link.server) + ["env", "LD_PRELOAD=%s" % shim],
                            extra=["--journal-times", "--upgrade-seconds", "0"],
                            ready_timeout=30)
        payload = sum(image.stat().st_size for image in images)
        contenders = clients(tool, shim, *images)
        results = {name: [] for name, _ in contenders}
        for turn in range(runs):
            order = contenders[turn % len(contenders):] + contenders[:turn % len(contenders)]
            for name, argv in order:
                since = len(meter.journal())
                start = time.monotonic()
                run_client(argv, link.client, work,
                           60 + 6 * profile.payload_seconds(payload) + 100 * profile.rtt_ms / 1000)
                seconds = time.monotonic() - start
                meter.wait_closed(30)
                session = [(channel, text) for _, channel, text in meter.timed_journal()[since:]]
                limit = profile.payload_seconds(payload) + round_trips(session) * profile.rtt_ms / 1000
                results[name].append((seconds, limit))
                for leftover in (meter.root / METER_FOLDER).iterdir():
                    leftover.unlink()
                progress("%s, round %d of %d: %s %.2f s (limit %.2f s)"
                         % (profile.name, turn + 1, runs, name, seconds, limit))
        return results
    except SimError as err:
        raise BenchError(str(err))
    finally:
        if meter is not None:
            meter.stop()
        link.stop()
