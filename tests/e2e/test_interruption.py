"""Ctrl-C, a kill from a fleet script, a dropped SSH session: SIGINT, SIGTERM
or SIGHUP at each stage of a run. The run ends the way that stage's failure
ends, releases the meter's panel, closes every connection, leaves nothing in
the current directory, and then ends by the signal. The Inguard programming
is never abandoned. Each stage is made to last with a stalling FTP server or
a slow Inguard programming; the signal goes out once the simulators' journals
show the stage under way."""
import fcntl
import os
import signal
import subprocess
import termios

import pytest

from test_live_display import as_written, render, set_size
from toolhelpers import (
    CHECKLIST, DOWNLOAD_INGUARD, FROM_SERVER, INGUARD_HEADER, INGUARD_INSTALLED, INGUARD_UPLOAD,
    INSTALL_INGUARD, INSTALL_OUTGUARD, LOCKED, METER, OUTGUARD_HEADER, OUTGUARD_RETRY,
    OUTGUARD_UPLOAD, PREPARED, PREPARED_OUTPUT, RELEASED, UPGRADE_REQUEST, tool_command,
)

SIGNALS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]
PROGRAMMING_NOTICE = ("meter-upgrade: the meter is programming its Inguard and must not be switched "
                      "off; the run stops as soon as the meter answers\n")


def shown(transcript, terminal):
    """The transcript as the run shows it: on a terminal, its screen."""
    return render(as_written(transcript), 80) if terminal else transcript


def interrupt(args, sim_waiting_for, signals, cwd=None, terminal=False):
    """Runs the tool (standard output on a pipe, or on a pseudo-terminal),
    sends `signals` once `sim_waiting_for()` is true, and returns the exit
    status, the transcript (as a terminal would show it) and stderr."""
    if terminal:
        # An 80-column terminal that the tool has in the foreground, so that
        # it shows its live display there.
        master, slave = os.openpty()
        set_size(master, 80)
        tool = subprocess.Popen(tool_command(*args), cwd=cwd, stdin=subprocess.DEVNULL, stdout=slave,
                                stderr=subprocess.PIPE, env={**os.environ, "TERM": "xterm"},
                                start_new_session=True,
                                preexec_fn=lambda: fcntl.ioctl(1, termios.TIOCSCTTY, 0))
    else:
        tool = subprocess.Popen(tool_command(*args), cwd=cwd, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if terminal:
        os.close(slave)
    sim_waiting_for()
    noticed = b""
    for n, number in enumerate(signals):
        tool.send_signal(number)
        if n + 1 < len(signals):
            # Two signals pending at once arrive lowest number first: the
            # next goes out only once the tool has said it got this one.
            noticed += tool.stderr.readline()
    if terminal:
        written = b""
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            written += chunk
        os.close(master)
        errors = tool.stderr.read()
        tool.wait(60)
        return tool.returncode, render([written.decode()], 80), (noticed + errors).decode()
    out, errors = tool.communicate(timeout=60)
    return tool.returncode, out.decode(), (noticed + errors).decode()


@pytest.mark.parametrize("terminal", [False, True], ids=["pipe", "terminal"])
@pytest.mark.parametrize("number", SIGNALS, ids=lambda n: n.name)
@pytest.mark.parametrize("image", ["Inguard", "Outguard"])
def test_interrupted_upload_reads_as_its_failure(meter, images, image, number, terminal):
    path = {"Inguard": "/usr/bin/u69_nios.flash", "Outguard": "/usr/bin/zfp.new"}[image]
    sim = meter(f"STOR:{path}:stall")
    status, transcript, errors = interrupt(
        ["igog", "-t", METER, "-s", "-g", images.inguard, "-o", images.outguard],
        lambda: sim.wait_journal(f"ftp STOR {path}"), [number], terminal=terminal)
    failed = {"Inguard": INGUARD_HEADER + INGUARD_UPLOAD + "failed.\n",
              "Outguard": INGUARD_INSTALLED + OUTGUARD_HEADER + OUTGUARD_UPLOAD + OUTGUARD_RETRY}[image]
    assert (status, transcript) == (-number, shown(CHECKLIST + PREPARED_OUTPUT + failed, terminal))
    assert errors == f"meter-upgrade: STOR {path}: interrupted by {number.name}\n"
    upgraded = [UPGRADE_REQUEST] if image == "Outguard" else []
    assert sim.remote_journal() == PREPARED + LOCKED + upgraded + RELEASED
    installed = INSTALL_INGUARD + INSTALL_OUTGUARD[:2] if image == "Outguard" else INSTALL_INGUARD
    assert sim.ftp_journal() == installed
    assert sim.state()["panel"] == "local"


@pytest.mark.parametrize("terminal", [False, True], ids=["pipe", "terminal"])
def test_programming_goes_on_and_the_outguard_is_left(meter, images, terminal):
    sim = meter(extra=["--upgrade-seconds", "2"])
    status, transcript, errors = interrupt(
        ["igog", "-t", METER, "-s", "-g", images.inguard, "-o", images.outguard],
        lambda: sim.wait_journal(f"remote {UPGRADE_REQUEST}"), [signal.SIGTERM, signal.SIGINT],
        terminal=terminal)
    assert (status, transcript) == (
        -signal.SIGTERM, shown(CHECKLIST + PREPARED_OUTPUT + INGUARD_INSTALLED, terminal))
    assert errors == 2 * PROGRAMMING_NOTICE + "meter-upgrade: interrupted by SIGTERM\n"
    assert sim.remote_journal() == PREPARED + LOCKED + [UPGRADE_REQUEST] + RELEASED
    assert sim.ftp_journal() == INSTALL_INGUARD
    state = sim.state()
    assert (state["panel"], state["inguard_version"]) == ("local", "2.04")
    assert sim.file("usr/bin/zfp") == images.content("zfp", "old")


@pytest.mark.parametrize("number", SIGNALS, ids=lambda n: n.name)
def test_interrupted_download_leaves_nothing(meter, file_server, tmp_path, number):
    sim = meter()
    server = file_server("RETR:releases/ig-2.04.flash:stall")
    work = tmp_path / "work"
    work.mkdir()
    status, transcript, errors = interrupt(
        ["igog", "-t", METER, *FROM_SERVER, "-s", "-g", "releases/ig-2.04.flash",
         "-o", "releases/og-3.10.bin"],
        lambda: server.wait_journal("ftp RETR releases/ig-2.04.flash"), [number], cwd=work)
    assert (status, transcript) == (-number, CHECKLIST + DOWNLOAD_INGUARD + "interrupted.\n")
    assert errors == f"meter-upgrade: RETR releases/ig-2.04.flash: interrupted by {number.name}\n"
    assert list(work.iterdir()) == []
    assert sim.remote_journal() == [] and sim.ftp_journal(None) == []
    server.wait_closed()
