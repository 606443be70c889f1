"""The Inguard programming is awaited whatever happens to the line: when the
answer to the Inguard request is lost (a broken reply, a reset or closed
connection), the tool watches the meter with the version request on a fresh
connection until the programming has visibly ended or its 600 s (6 s here)
are spent, and only then releases the meter and ends. The meter programs
for 3 s; it either holds other sessions' lines meanwhile (as the simulated
meter does by default) or carries them out at once."""
import itertools
import re

import pytest

from test_fault_matrix import REENTERED_WIZARD, REQUEST_FAILED, lines_received
from toolhelpers import (
    CHECKLIST, COMPLETED, INGUARD_INSTALLED, INSTALL_INGUARD, LOCKED, PREPARED, PREPARED_OUTPUT,
    RELEASE, UPGRADE_REQUEST, text, upgrade,
)

PROGRAMMING = ["--upgrade-seconds", "3"]
AT_ONCE = ["--answer-while-programming"]
LOST = r"meter-upgrade: IGUPGRADE /usr/bin/u69_nios\.flash: the meter's answer was lost"
ENDED = LOST + r"; \d+ s after the request the meter answered again and reports Inguard 2\.04, was 1\.12\n"
STILL = LOST + (r"; \d+ s after the request the meter still reports Inguard 1\.12, was 1\.12, "
                r"and may still be programming\n")
SILENT = LOST + r", and the meter did not answer again within \d+ s of the request\n"
WATCHED = PREPARED + LOCKED + [UPGRADE_REQUEST] + REENTERED_WIZARD + ["VERSION?"] + RELEASE


def once(lines):
    """The lines with each run of equal lines taken once: how often the
    meter was asked for its version depends on timing."""
    return [line for line, _ in itertools.groupby(lines)]


def programming_over(sim):
    """The journal's index of the end of the programming."""
    journal = sim.journal()
    return next(i for i, line in enumerate(journal) if line.startswith("meter programming over"))


@pytest.mark.parametrize("carried_out", [False, True], ids=["held", "at-once"])
@pytest.mark.parametrize("fault", ["upgrade:nul", "upgrade:reset"])
def test_a_lost_answer_is_waited_out(meter, images, monkeypatch, fault, carried_out):
    monkeypatch.setenv("METER_UPGRADE_TIME_SCALE", "0.01")
    sim = meter(fault, extra=PROGRAMMING + (AT_ONCE if carried_out else []))
    run = upgrade("igog", images, "-s", timeout=30)
    assert (run.returncode, text(run)) == (7, CHECKLIST + PREPARED_OUTPUT + REQUEST_FAILED)
    assert re.fullmatch(ENDED, run.stderr.decode()), run.stderr
    # The release came after the programming was over, and so did the end
    # of the run: the meter's state is final by the time it returned.
    journal = sim.journal()
    assert journal.index("remote syst:loc", journal.index("remote " + UPGRADE_REQUEST)) > programming_over(sim)
    assert once(lines_received(sim.remote_journal())) == WATCHED
    state = sim.state()
    assert (state["panel"], state["inguard_version"]) == ("local", "2.04")


@pytest.mark.parametrize("fault,cause", [
    # Not carried out: the meter goes on reporting the old Inguard, at once.
    ("upgrade:close", STILL),
    # Reset, and the meter answers no version request after the first.
    ("upgrade:reset,version:silent:2+", SILENT),
])
def test_the_watch_ends_when_the_time_is_spent(meter, images, monkeypatch, fault, cause):
    monkeypatch.setenv("METER_UPGRADE_TIME_SCALE", "0.01")
    sim = meter(*fault.split(","), extra=PROGRAMMING + AT_ONCE)
    run = upgrade("ig", images, "-s", timeout=30)
    assert (run.returncode, text(run)) == (7, CHECKLIST + PREPARED_OUTPUT + REQUEST_FAILED)
    assert re.fullmatch(cause, run.stderr.decode()), run.stderr
    seconds = int(re.search(r"(\d+) s", run.stderr.decode()).group(1))
    assert 5 <= seconds <= 10
    assert once(lines_received(sim.remote_journal()))[:len(WATCHED) - 1] == WATCHED[:-1]


def test_a_second_run_right_after_never_touches_the_inguard_file_while_it_programs(
        meter, images, monkeypatch):
    monkeypatch.setenv("METER_UPGRADE_TIME_SCALE", "0.01")
    sim = meter("upgrade:nul:1", extra=PROGRAMMING + AT_ONCE)
    first = upgrade("ig", images, "-s", timeout=30)
    second = upgrade("ig", images, "-s", timeout=30)
    assert (first.returncode, text(first)) == (7, CHECKLIST + PREPARED_OUTPUT + REQUEST_FAILED)
    assert (second.returncode, text(second)) == (
        0, CHECKLIST + PREPARED_OUTPUT.replace("Inguard 1.12", "Inguard 2.04")
        + INGUARD_INSTALLED + COMPLETED)
    # Between the start and the end of each programming, nothing reached the
    # meter's copy of the Inguard image.
    journal = sim.journal()
    programming = False
    for line in journal:
        if line.startswith("meter programming"):
            programming = not line.startswith("meter programming over")
        elif programming:
            assert not line.startswith("ftp ") or "u69_nios.flash" not in line, journal
    assert sim.ftp_journal()[:4] == INSTALL_INGUARD * 2
