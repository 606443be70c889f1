"""Ctrl-C, a kill from a fleet script, a dropped SSH session: SIGINT, SIGTERM
or SIGHUP at each stage of a run. The run ends the way that stage's failure
ends, releases the meter's panel, closes every connection, leaves nothing in
the current directory, and then ends by the signal. The Inguard programming
is never abandoned, and the Outguard's replacement, from the deletion of the
program file to the rename, is finished. Each stage is made to last with a
stalling or slow FTP server or a slow Inguard programming; the signal goes
out once the simulators' journals show the stage under way."""
import fcntl
import os
import re
import signal
import socket
import subprocess
import termios
import time

import pytest

from test_live_display import as_written, render, set_size
from test_fault_matrix import REENTERED, REENTERED_WIZARD, lines_received
from toolhelpers import (
    CHECKLIST, COMPLETED, DOWNLOAD_INGUARD, ETHERNET_HINT, FROM_SERVER, INGUARD_HEADER,
    INGUARD_INSTALLED, INGUARD_UPLOAD, INSTALL_INGUARD, INSTALL_OUTGUARD, LOCKED, METER,
    OUTGUARD_HEADER, OUTGUARD_INSTALLED, OUTGUARD_RETRY, OUTGUARD_UPLOAD, PREPARED,
    PREPARED_OUTPUT, QUESTION, RELEASE, RELEASED, REMOTE_CONNECTED, REMOTE_REFUSED,
    UPGRADE_REQUEST, tool_command,
)

SIGNALS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]
# Inside a change on the meter SIGQUIT (Ctrl-\) is one of them too.
CHANGE_SIGNALS = SIGNALS + [signal.SIGQUIT]
PROGRAMMING_NOTICE = ("meter-upgrade: the meter is programming its Inguard and must not be switched "
                      "off; the run stops as soon as the meter answers\n")
OUTGUARD_NOTICE = ("meter-upgrade: the meter's Outguard program is being replaced and must not be "
                   "left without one; the run stops as soon as the new one is in place\n")


def shown(transcript, terminal):
    """The transcript as the run shows it: on a terminal, its screen."""
    return render(as_written(transcript), 80) if terminal else transcript


def interrupt(args, sim_waiting_for, signals, cwd=None, terminal=False, timing=None, answers=None,
              env=None):
    """Runs the tool (standard output on a pipe, or on a pseudo-terminal),
    sends `signals` once `sim_waiting_for()` is true, and returns the exit
    status, the transcript (as a terminal would show it) and stderr. With a
    list as `timing`, appends to it the seconds from the first signal to the
    tool's end. With `answers`, standard input is a pipe that holds them and
    stays open; `sim_waiting_for` then gets the tool's process."""
    if answers is not None:
        tool = subprocess.Popen(tool_command(*args), cwd=cwd, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        tool.stdin.write(answers)
        tool.stdin.flush()
        sim_waiting_for(tool)
        for number in signals:
            tool.send_signal(number)
        out, errors = tool.communicate(timeout=60)
        return tool.returncode, out.decode(), errors.decode()
    if terminal:
        # An 80-column terminal that the tool has in the foreground, so that
        # it shows its live display there.
        master, slave = os.openpty()
        set_size(master, 80)
        tool = subprocess.Popen(tool_command(*args), cwd=cwd, stdin=subprocess.DEVNULL, stdout=slave,
                                stderr=subprocess.PIPE,
                                env={**(env or os.environ), "TERM": "xterm"},
                                start_new_session=True,
                                preexec_fn=lambda: fcntl.ioctl(1, termios.TIOCSCTTY, 0))
    else:
        tool = subprocess.Popen(tool_command(*args), cwd=cwd, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    if terminal:
        os.close(slave)
    sim_waiting_for()
    signalled = time.monotonic()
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
    if timing is not None:
        timing.append(time.monotonic() - signalled)
    return tool.returncode, out.decode(), (noticed + errors).decode()


@pytest.mark.parametrize("terminal", [False, True], ids=["pipe", "terminal"])
@pytest.mark.parametrize("number", SIGNALS, ids=lambda n: n.name)
def test_interrupted_upload_reads_as_its_failure(meter, images, number, terminal):
    path = "/usr/bin/u69_nios.flash"
    sim = meter(f"STOR:{path}:stall")
    status, transcript, errors = interrupt(
        ["igog", "-t", METER, "-s", "-g", images.inguard, "-o", images.outguard],
        lambda: sim.wait_journal(f"ftp STOR {path}"), [number], terminal=terminal)
    failed = INGUARD_HEADER + INGUARD_UPLOAD + "failed.\n"
    assert (status, transcript) == (-number, shown(CHECKLIST + PREPARED_OUTPUT + failed, terminal))
    assert errors == f"meter-upgrade: STOR {path}: interrupted by {number.name}\n"
    assert sim.remote_journal() == PREPARED + LOCKED + RELEASED
    assert sim.ftp_journal() == INSTALL_INGUARD
    assert sim.state()["panel"] == "local"


@pytest.mark.parametrize("terminal", [False, True], ids=["pipe", "terminal"])
@pytest.mark.parametrize("number", CHANGE_SIGNALS, ids=lambda n: n.name)
@pytest.mark.parametrize("late", [
    # After /usr/bin/zfp was deleted, during the upload of zfp.new: STOR is
    # answered a second late, and the upload and its check still follow.
    "STOR /usr/bin/zfp.new",
    # After the upload, before zfp.new takes its name.
    "RNFR /usr/bin/zfp.new",
], ids=["upload", "rename"])
def test_outguard_replacement_is_finished(meter, images, late, number, terminal):
    sim = meter(late.replace(" ", ":") + ":late:1")
    status, transcript, errors = interrupt(
        ["og", "-t", METER, "-s", "-o", images.outguard],
        lambda: sim.wait_journal(f"ftp {late}"), [number], terminal=terminal)
    assert (status, transcript) == (
        -number, shown(CHECKLIST + PREPARED_OUTPUT + OUTGUARD_INSTALLED + COMPLETED, terminal))
    assert errors == OUTGUARD_NOTICE
    assert sim.remote_journal() == PREPARED + LOCKED + RELEASED
    assert sim.ftp_journal() == INSTALL_OUTGUARD
    assert sim.file("usr/bin/zfp") == images.content("zfp", "new")
    assert not sim.exists("usr/bin/zfp.new")


def test_sigquit_outside_a_change_keeps_its_default_action(meter, images, tmp_path):
    # During the Inguard's upload nothing on the meter is mid-change: Ctrl-\
    # ends the tool at once, for debugging, without the release.
    path = "/usr/bin/u69_nios.flash"
    sim = meter(f"STOR:{path}:stall")
    status, transcript, errors = interrupt(
        ["ig", "-t", METER, "-s", "-g", images.inguard],
        lambda: sim.wait_journal(f"ftp STOR {path}"), [signal.SIGQUIT], cwd=tmp_path)
    assert (status, transcript, errors) == (
        -signal.SIGQUIT, CHECKLIST + PREPARED_OUTPUT + INGUARD_HEADER + INGUARD_UPLOAD, "")
    assert lines_received(sim.remote_journal()) == PREPARED + LOCKED
    assert sim.state()["panel"] == "remote-locked"


def test_a_stalled_outguard_upload_still_ends_at_its_time_limit(meter, images):
    # Not cut by the signal, the upload ends when no data has moved for 120
    # s (6 s here), or its final reply has not come in 60 s (3 s). The meter
    # is left without its program, deleted before the upload.
    sim = meter("STOR:/usr/bin/zfp.new:stall")
    status, transcript, errors = interrupt(
        ["og", "-t", METER, "-s", "-o", images.outguard],
        lambda: sim.wait_journal("ftp STOR /usr/bin/zfp.new"), [signal.SIGINT],
        env={**os.environ, "METER_UPGRADE_TIME_SCALE": "0.05"})
    assert (status, transcript) == (
        -signal.SIGINT, CHECKLIST + PREPARED_OUTPUT + OUTGUARD_HEADER + OUTGUARD_UPLOAD + OUTGUARD_RETRY)
    assert re.fullmatch(OUTGUARD_NOTICE + "meter-upgrade: STOR /usr/bin/zfp.new: ("
                        "no data moved for 6 s|meter's FTP server did not answer within 3 s)\n", errors)
    assert sim.ftp_journal() == INSTALL_OUTGUARD[:3]
    assert sim.remote_journal() == PREPARED + LOCKED + RELEASED
    assert not sim.exists("usr/bin/zfp")


def output_shows(tool, text):
    """Waits until the tool's standard output has printed `text` (and no
    more), reading it from the pipe; returns what was read."""
    read = b""
    while len(read) < len(text.encode()):
        chunk = tool.stdout.read1(65536)
        assert chunk, read
        read += chunk
    assert read.decode() == text
    return read


@pytest.mark.parametrize("number", SIGNALS, ids=lambda n: n.name)
def test_a_signal_at_the_inguard_path_prompt_ends_the_run_there(number):
    prompt = CHECKLIST + "Please enter the Inguard file path:\n"
    read = []
    status, transcript, errors = interrupt(
        ["igog", "-t", METER, "-s"], lambda tool: read.append(output_shows(tool, prompt)), [number],
        answers=b"")
    assert (status, read[0].decode() + transcript) == (-number, prompt)
    assert errors == f"meter-upgrade: interrupted by {number.name}\n"


def test_a_signal_during_the_remote_preparation_ends_the_run_before_the_question(meter, images):
    # The version request is answered late; the signal ends its wait, and
    # the run ends without asking the second question.
    sim = meter("version:late:5")
    status, transcript, errors = interrupt(
        ["ig", "-t", METER, "-g", images.inguard],
        lambda tool: sim.wait_journal("remote VERSION?"), [signal.SIGINT], answers=b"y\n")
    assert (status, transcript) == (
        -signal.SIGINT, CHECKLIST + QUESTION + REMOTE_CONNECTED + "Unable to retrieve version information.\n")
    assert errors == "meter-upgrade: VERSION?: interrupted by SIGINT\n"
    # The release on a fresh connection, which re-enters the modes.
    assert lines_received(sim.remote_journal()) == PREPARED + REENTERED_WIZARD + RELEASE


@pytest.mark.parametrize("terminal", [False, True], ids=["pipe", "terminal"])
@pytest.mark.parametrize("first", [signal.SIGTERM, signal.SIGQUIT], ids=lambda n: n.name)
def test_programming_goes_on_and_the_outguard_is_left(meter, images, terminal, first):
    sim = meter(extra=["--upgrade-seconds", "2"])
    status, transcript, errors = interrupt(
        ["igog", "-t", METER, "-s", "-g", images.inguard, "-o", images.outguard],
        lambda: sim.wait_journal(f"remote {UPGRADE_REQUEST}"), [first, signal.SIGINT],
        terminal=terminal)
    assert (status, transcript) == (
        -first, shown(CHECKLIST + PREPARED_OUTPUT + INGUARD_INSTALLED, terminal))
    assert errors == 2 * PROGRAMMING_NOTICE + f"meter-upgrade: interrupted by {first.name}\n"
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


# An interruption ends the remote-interface library's waits within about a
# second; the run then takes a moment for its release. Far below the waits
# themselves (10 s to connect, 5 s for a reply): a bound on correctness.
INTERRUPTED_WITHIN = 2


def wait_until(condition, what, timeout=10):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.02)


def waiting_for_syn(port):
    """How many connections to 127.0.0.1:port wait for the answer to their
    SYN (SYN_SENT in this namespace's /proc/net/tcp)."""
    with open("/proc/net/tcp") as table:
        rows = [line.split() for line in table.readlines()[1:]]
    return sum(row[2] == f"0100007F:{port:04X}" and row[3] == "02" for row in rows)


@pytest.fixture
def unanswering_port():
    """A port on 127.0.0.1 whose listener's queue is full, so that the
    kernel drops every further SYN: a connect there waits without an answer.
    Yields the port and how many connections of the fixture's own wait."""
    listener = socket.create_server(("127.0.0.1", 0), backlog=0)
    port = listener.getsockname()[1]
    fillers = []
    for _ in range(3):
        filler = socket.socket()
        filler.setblocking(False)
        filler.connect_ex(("127.0.0.1", port))
        fillers.append(filler)
    wait_until(lambda: waiting_for_syn(port) > 0, "the listener's queue fills")
    yield port, waiting_for_syn(port)
    for filler in fillers:
        filler.close()
    listener.close()


def test_ctrl_c_ends_an_unanswered_connect_at_once(images, unanswering_port):
    port, fillers = unanswering_port
    timing = []
    status, transcript, errors = interrupt(
        ["ig", "-t", METER, "-n", port, "-s", "-g", images.inguard],
        lambda: wait_until(lambda: waiting_for_syn(port) > fillers, "the tool connects"),
        [signal.SIGINT], timing=timing)
    assert (status, transcript) == (
        -signal.SIGINT,
        CHECKLIST + REMOTE_REFUSED + f"Error connecting to {METER} on port {port}.\n" + ETHERNET_HINT)
    assert errors == f"meter-upgrade: {METER} port {port}: interrupted by SIGINT\n"
    assert timing[0] < INTERRUPTED_WITHIN


def test_ctrl_c_ends_an_unanswered_wizard_request_at_once(meter, images):
    sim = meter("wizard:silent")
    timing = []
    status, transcript, errors = interrupt(
        ["ig", "-t", METER, "-s", "-g", images.inguard],
        lambda: sim.wait_journal(f"remote {PREPARED[2]}"), [signal.SIGINT], timing=timing)
    assert (status, transcript) == (
        -signal.SIGINT, CHECKLIST + REMOTE_CONNECTED + "Unable to use the Wizard mode.\n")
    assert errors == "meter-upgrade: WIZARD: interrupted by SIGINT\n"
    assert timing[0] < INTERRUPTED_WITHIN
    # The release still reaches the meter, on a fresh connection.
    assert lines_received(sim.remote_journal()) == PREPARED[:3] + REENTERED + RELEASE
    assert sim.state()["panel"] == "local"
