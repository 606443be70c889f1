"""Measuring uploads: the simulated meter as the benchmark runs it, the time
of one upload read off its timed journal, and the rounds in which the clients
take turns.

An upload is timed on the server's side: from the moment its STOR command
arrives to the moment the client's next line does (the tool's TYPE I,
which starts its check of the meter's copy; QUIT for curl), which the
client sends once the server has confirmed the whole file. Each
measurement is repeated; the clients take turns, so that a slow moment of
the shared machine hits each alike.
"""

import os
import time

from common import MIB, PYTHON, REPO, BenchError, progress
from clients import UPLOAD_DIR
from lab import entering
from metersim.launch import SimError, start_meter

BENCH_METER_SIM = REPO / "bench" / "bench_meter_sim.py"


def start_bench_meter(work, name, host, read_size, netns=None):
    """The simulated meter (bench_meter_sim.py, uploads spliced to the file
    read_size bytes at a time) on host, in the namespace netns (ours when
    None), with a timed journal."""
    try:
        return start_meter(work / name, host=host, prefix=entering(netns),
                           program=[PYTHON, BENCH_METER_SIM, read_size],
                           extra=["--journal-times", "--upgrade-seconds", "0"],
                           ready_timeout=15)
    except SimError as err:
        raise BenchError("the simulated meter did not start: %s" % err)


def stop_meter(meter):
    try:
        meter.stop()
    except SimError as err:
        raise BenchError(str(err))


def upload_seconds(meter, since):
    """How long the one upload journaled after line `since` took: from its
    STOR to the next line of the session. Waits until the session has
    ended."""
    deadline = time.monotonic() + 10
    while True:
        events = [(stamp, text) for stamp, channel, text in meter.timed_journal()[since:]
                  if channel == "ftp"]
        texts = [text for _, text in events]
        if texts.count("connect") == texts.count("disconnect") == 1:
            break
        if time.monotonic() > deadline:
            raise BenchError("the FTP session did not end:\n%s" % "\n".join(texts))
        time.sleep(0.01)
    stors = [i for i, text in enumerate(texts) if text.startswith("STOR ")]
    if len(stors) != 1:
        raise BenchError("expected one STOR in the session:\n%s" % "\n".join(texts))
    start = stors[0]
    return events[start + 1][0] - events[start][0]


def take_file(meter, name, size):
    """Checks that the upload left `name` with `size` bytes on the meter,
    then empties the meter's directory for the next run."""
    files = meter.root / UPLOAD_DIR
    path = files / name
    got = path.stat().st_size if path.exists() else None
    for leftover in files.iterdir():
        leftover.unlink()
    if got != size:
        raise BenchError("the meter holds %s with %s bytes, not %d" % (path, got, size))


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
                since = len(meter.journal())
                usage, stored = upload(host, image, netns, timeout_for(size))
                seconds = upload_seconds(meter, since)
                take_file(meter, stored, size * MIB)
                results.setdefault((size, name), []).append((seconds, usage))
            progress("%s MiB, round %d of %d: %s" % (size, turn + 1, runs_for(size, runs), ", ".join(
                "%s %.1f ms" % (name, 1000 * results[(size, name)][-1][0])
                for name, _ in clients)))
    return results


def make_images(directory, sizes):
    """Images of random bytes, one of each size in MiB."""
    directory.mkdir()
    images = {}
    for size in sizes:
        images[size] = directory / ("image-%dMiB" % size)
        with open(images[size], "wb") as out:
            for _ in range(size):
                out.write(os.urandom(MIB))
    return images
