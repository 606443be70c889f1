"""The FTP client as a server's world would try it: replies that come as RFC
959 allows (a preliminary reply first, several lines, a very long line, one
byte at a time, a reply no command asked for), a process that inherited
many descriptors, a resized terminal during a download, and a standard error
that nobody reads. Each run ends truthfully: a good copy is accepted, a bad
one refused, and every wait keeps its limit."""
import os
import re
import signal
import subprocess
import threading
import time

import pytest

from test_fault_matrix import SLACK
from test_interruption import INTERRUPTED_WITHIN
from test_live_display import BIG, as_written, render, run_on_terminal
from toolhelpers import (
    CHECKLIST, COMPLETED, DOWNLOAD_INGUARD, DOWNLOAD_OUTGUARD, FROM_SERVER, INGUARD_INSTALLED, INSTALL_OUTGUARD, METER, OUTGUARD_HEADER, OUTGUARD_INSTALLED, OUTGUARD_RETRY, OUTGUARD_UPLOAD, PREPARED, PREPARED_OUTPUT, RELEASED, text, tool_command, upgrade,
)

OG_NEW = "/usr/bin/zfp.new"
UNASKED = "meter-upgrade: meter's FTP server: a reply that no command asked for: 350 extra\n"
TRUNCATED = ("meter-upgrade: SIZE /usr/bin/zfp.new: the meter's FTP server holds {half} bytes, "
             "the image has {whole}\n")
OUTGUARD_FAILED = OUTGUARD_HEADER + OUTGUARD_UPLOAD + OUTGUARD_RETRY


@pytest.mark.parametrize("faults,errors", [
    # The digest comes after "150 working on it", 0.3 s later.
    (("ftp:hash", f"HASH:{OG_NEW}:preliminary"), ""),
    (("ftp:hash", f"HASH:{OG_NEW}:multiline"), ""),
    # The one line that holds the digest is over 6,000 bytes long.
    (("ftp:hash", f"HASH:{OG_NEW}:longline"), ""),
    (("ftp:hash", f"HASH:{OG_NEW}:bytewise"), ""),
    (("ftp:xsha256", f"SIZE:{OG_NEW}:bytewise"), ""),
    # "350 extra" after the size: said, and taken for no command's reply,
    # neither the hash command's nor the rename's.
    ((f"SIZE:{OG_NEW}:unsolicited",), UNASKED),
    (("ftp:hash", f"SIZE:{OG_NEW}:unsolicited"), UNASKED),
], ids=["hash-preliminary", "hash-multiline", "hash-long-line", "hash-bytewise", "size-bytewise",
        "unasked-after-size", "unasked-before-hash"])
def test_replies_as_rfc_959_allows_pass_a_good_copy(meter, images, faults, errors):
    sim = meter(*faults)
    run = upgrade("og", images, "-s")
    assert (run.returncode, text(run), run.stderr.decode()) == (
        0, CHECKLIST + PREPARED_OUTPUT + OUTGUARD_INSTALLED + COMPLETED, errors)
    assert sim.ftp_journal() == INSTALL_OUTGUARD
    assert sim.file("usr/bin/zfp") == images.content("zfp", "new")
    assert not sim.exists("usr/bin/zfp.new")


@pytest.mark.parametrize("reply_fault", ["preliminary", "bytewise", "unsolicited"])
def test_a_truncated_copy_is_refused_whatever_way_its_size_comes(meter, images, reply_fault):
    sim = meter(f"STOR:{OG_NEW}:truncate", f"SIZE:{OG_NEW}:{reply_fault}")
    run = upgrade("og", images, "-s")
    whole = len(images.content("zfp", "new"))
    assert (run.returncode, text(run)) == (7, CHECKLIST + PREPARED_OUTPUT + OUTGUARD_FAILED)
    # A reply that came unasked is said where the tool next reads the
    # connection: at its QUIT here.
    assert run.stderr.decode() == (TRUNCATED.format(half=whole // 2, whole=whole)
                                   + (UNASKED if reply_fault == "unsolicited" else ""))
    # Never renamed: the copy on the meter is not the image.
    assert sim.ftp_journal() == INSTALL_OUTGUARD[:3]
    assert sim.exists("usr/bin/zfp.new") and not sim.exists("usr/bin/zfp")


def inherit_descriptors(count):
    """A preexec function: opens `count` descriptors that the tool inherits,
    so that every socket it opens has a number above 1024."""
    def fill():
        import resource
        resource.setrlimit(resource.RLIMIT_NOFILE, (4096, 4096))
        for _ in range(count):
            os.open("/dev/null", os.O_RDONLY)
    return fill


def run_with_1100_descriptors(sim, args, interrupt=False):
    """Runs the tool with 1,100 inherited descriptors until its silent STOR,
    then (with `interrupt`, at once) sends SIGINT. Returns the exit status,
    standard error and the seconds from the STOR to the end."""
    tool = subprocess.Popen(args, preexec_fn=inherit_descriptors(1100), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE,
                            env={**os.environ, "METER_UPGRADE_TIME_SCALE": "0.05"} if not interrupt else None)
    runs = sim.journal().count("ftp STOR /usr/bin/u69_nios.flash")
    sim.wait_journal(lambda lines: lines.count("ftp STOR /usr/bin/u69_nios.flash") > runs, timeout=30)
    stored = time.monotonic()
    if interrupt:
        tool.send_signal(signal.SIGINT)
    _, errors = tool.communicate(timeout=60)
    return tool.returncode, errors.decode(), time.monotonic() - stored


def test_with_1100_inherited_descriptors_a_silent_stor_is_cut_and_ctrl_c_ends_at_once(meter, images):
    sim = meter("STOR:/usr/bin/u69_nios.flash:silent")
    args = tool_command("ig", "-t", METER, "-s", "-g", images.inguard)
    # STOR unanswered: cut at its limit, 60 s (3 s here).
    status, errors, seconds = run_with_1100_descriptors(sim, args)
    assert (status, errors) == (
        7, "meter-upgrade: STOR /usr/bin/u69_nios.flash: meter's FTP server did not answer within 3 s\n")
    assert seconds < 3 + SLACK
    assert sim.state()["panel"] == "local"
    # Ctrl-C while the same STOR waits at its full limit: the run ends at
    # once, the panel released.
    status, errors, seconds = run_with_1100_descriptors(sim, args, interrupt=True)
    assert (status, errors) == (
        -signal.SIGINT, "meter-upgrade: STOR /usr/bin/u69_nios.flash: interrupted by SIGINT\n")
    assert seconds < INTERRUPTED_WITHIN
    assert sim.state()["panel"] == "local"
    assert sim.remote_journal()[-2:] == RELEASED


def test_resizing_the_terminal_during_a_download_changes_nothing(meter, file_server, tmp_path):
    """Resizes arrive every few milliseconds through both downloads; the
    live display is on, so ftplib waits for the data with select()."""
    meter()
    file_server(extra_files=BIG)
    workdir = tmp_path / "work"
    workdir.mkdir()
    command = tool_command("igog", "-t", METER, *FROM_SERVER, "-s", "-g", "big/ig.flash", "-o", "big/og.bin")
    stop = threading.Event()
    pids = []

    def resize_storm():
        while not stop.is_set():
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGWINCH)
                except ProcessLookupError:
                    pass
            time.sleep(0.002)

    storm = threading.Thread(target=resize_storm)
    storm.start()
    try:
        status, parts = run_on_terminal(command, cwd=workdir, stderr=True, started=pids.append)
    finally:
        stop.set()
        storm.join()
    assert status == 0, parts
    screen = render(parts, 80)
    assert screen == render(as_written(
        CHECKLIST + DOWNLOAD_INGUARD + "done.\n" + DOWNLOAD_OUTGUARD + "done.\n" + PREPARED_OUTPUT
        + INGUARD_INSTALLED + OUTGUARD_INSTALLED + COMPLETED), 80)
    assert (workdir / "u69_nios.flash").read_bytes() == BIG["big/ig.flash"]


def full_pipe():
    """A pipe whose buffer is full: a write to it blocks until someone reads."""
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    try:
        while True:
            os.write(write_end, b"x" * 4096)
    except BlockingIOError:
        pass
    os.set_blocking(write_end, True)
    return read_end, write_end


def test_a_blocked_standard_error_leaves_an_ftp_step_its_limit(meter, images):
    """Standard error is a pipe that nobody reads. A signal in the Outguard
    window has a notice to write there, which blocks; the silent STOR is
    still cut at its limit (3 s here), and the run goes on to its failure
    lines on standard output."""
    sim = meter(f"STOR:{OG_NEW}:silent")
    read_end, write_end = full_pipe()
    tool = subprocess.Popen(tool_command("og", "-t", METER, "-s", "-o", images.outguard),
                            stdout=subprocess.PIPE, stderr=write_end,
                            env={**os.environ, "METER_UPGRADE_TIME_SCALE": "0.05"})
    os.close(write_end)
    sim.wait_journal(f"ftp STOR {OG_NEW}")
    signalled = time.monotonic()
    tool.send_signal(signal.SIGINT)
    out = b""
    while not out.endswith(OUTGUARD_RETRY.encode()):
        chunk = tool.stdout.read1(65536)
        assert chunk, out
        out += chunk
    assert time.monotonic() - signalled < 8
    # Whoever reads standard error at last finds the notice and the cause.
    errors = b""
    while chunk := os.read(read_end, 65536):
        errors += chunk
    os.close(read_end)
    tool.wait(30)
    assert tool.returncode == -signal.SIGINT
    assert out.decode() == CHECKLIST + PREPARED_OUTPUT + OUTGUARD_FAILED
    assert re.search(rb"replaced and must not be left without one.*\n"
                     rb"meter-upgrade: STOR /usr/bin/zfp.new: meter's FTP server did not answer within 3 s\n$",
                     errors), errors[-400:]
    assert sim.state()["panel"] == "local"


def test_a_notice_waits_for_the_progress_line_in_a_shared_log(meter, images, tmp_path):
    """2>&1 into a log: the Outguard window's notice comes after the line's
    result, never inside it."""
    sim = meter(f"STOR:{OG_NEW}:late:1")
    log = tmp_path / "log"
    with open(log, "wb") as out:
        tool = subprocess.Popen(tool_command("og", "-t", METER, "-s", "-o", images.outguard),
                                stdout=out, stderr=subprocess.STDOUT)
    sim.wait_journal(f"ftp STOR {OG_NEW}")
    tool.send_signal(signal.SIGINT)
    tool.wait(30)
    assert tool.returncode == -signal.SIGINT
    assert log.read_text() == (
        CHECKLIST + PREPARED_OUTPUT + OUTGUARD_INSTALLED
        + "meter-upgrade: the meter's Outguard program is being replaced and must not be left without "
          "one; the run stops as soon as the new one is in place\n" + COMPLETED)
