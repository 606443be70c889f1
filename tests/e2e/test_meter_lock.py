"""One run per meter on a PC: a run holds a lock named after the meter's
address from its first confirmation to its end; a second run against the
same meter touches nothing and ends with status 4."""
import errno
import socket
import subprocess
from concurrent.futures import ThreadPoolExecutor

from test_meter_info import ITEM_LINES, meter_info
from toolhelpers import (
    CHECKLIST, COMPLETED, FROM_SERVER, INGUARD_INSTALLED, INSTALL_INGUARD, INSTALL_OUTGUARD, METER,
    OUTGUARD_INSTALLED, PREPARED_OUTPUT, QUESTION, run_tool, tool_command,
)

LOCK_NAME = "\0meter-upgrade/" + METER


def bind_lock():
    """What a fleet runner does to tell a busy meter: binds the lock's name."""
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        probe.bind(LOCK_NAME)
    except OSError as error:
        return error.errno
    finally:
        probe.close()
    return 0


# Second runs: arguments, console answers, and what their stdout holds. Each
# stops where a refusal at the question would.
SECOND_RUNS = [
    (["ig", "-t", METER, "-s", "-g", "{ig}"], None, CHECKLIST),
    (["og", "-t", METER, "-o", "{og}"], b"y\ny\n", CHECKLIST + QUESTION),
    # A name and its address are one meter; ftplib's ":port" is no other.
    (["igog", "-t", "localhost:21", "-s", "-g", "{ig}", "-o", "{og}"], None, CHECKLIST),
    (["igog", "-t", METER, *FROM_SERVER, "-s", "-g", "releases/ig-2.04.flash",
      "-o", "releases/og-3.10.bin"], None, CHECKLIST),
]


def test_a_second_run_on_the_meter_touches_nothing(meter, file_server, images, tmp_path):
    # The meter answers the first run's Inguard STOR 15 s late: that run is
    # in its upload, holding the lock, while the others start.
    sim = meter("STOR:/usr/bin/u69_nios.flash:late:15")
    server = file_server()
    assert bind_lock() == 0
    first = subprocess.Popen(tool_command("igog", "-t", METER, "-s", "-g", images.inguard,
                                          "-o", images.outguard),
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        sim.wait_journal(f"ftp {INSTALL_INGUARD[-1]}", timeout=30)
        assert bind_lock() == errno.EADDRINUSE

        def second(case):
            args, answers, _ = case
            args = [a.format(ig=images.inguard, og=images.outguard) for a in args]
            return run_tool(*args, answers=answers, cwd=tmp_path)

        with ThreadPoolExecutor(len(SECOND_RUNS) + 1) as pool:
            seconds = list(pool.map(second, SECOND_RUNS))
            info = pool.submit(meter_info, METER).result()
        assert first.poll() is None, "the first run ended before the others were tried"
        cause = f"meter-upgrade: {METER}: another run (PID {first.pid}) is upgrading this meter\n"
        for (args, _, output), run in zip(SECOND_RUNS, seconds):
            assert (run.returncode, run.stdout.decode(), run.stderr.decode()) == (4, output, cause), args
        # meter-info takes no lock.
        assert (info.returncode, info.stdout, info.stderr) == (0, ITEM_LINES, "")
        stdout, stderr = first.communicate(timeout=60)
    finally:
        if first.poll() is None:
            first.kill()
    assert (first.returncode, stdout.decode(), stderr) == (
        0, CHECKLIST + PREPARED_OUTPUT + INGUARD_INSTALLED + OUTGUARD_INSTALLED + COMPLETED, b"")
    # Only the first run's session reached the meter's FTP server, and
    # nothing the file server; nothing staged in the second runs' directory.
    assert sim.ftp_journal() == INSTALL_INGUARD + INSTALL_OUTGUARD
    assert sim.ftp_journal(("CONNECT",)) == ["connect"]
    assert server.ftp_journal(None) == []
    assert list(tmp_path.glob("u69_nios.flash*")) == [] and list(tmp_path.glob("zfp*")) == []
    assert sim.file("usr/bin/zfp") == images.content("zfp", "new")
    # The kernel released the lock with the process: no file to clean up.
    assert bind_lock() == 0

