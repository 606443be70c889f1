"""The Inguard programming is awaited whatever happens to the line: when the
answer to the Inguard request is lost (a broken reply, a reset or closed
connection), the tool watches the meter with the version request on a fresh
connection until the programming has visibly ended or its 600 s are spent,
and only then releases the meter and ends. Only a positive sign ends the
watch: a report of another Inguard, or a meter that held its answers and
answers at once again. A refusal ends the run at once, also with a build of
the library that cannot tell it from a lost answer (the seven calls only).
The meter programs for a few seconds; it either holds other sessions' lines
meanwhile (as the simulated meter does by default) or carries them out at
once."""
import itertools
import re

import pytest

from test_fault_matrix import REENTERED_WIZARD, REQUEST_FAILED, lines_received
from toolhelpers import (
    BUILD, CHECKLIST, COMPLETED, INGUARD_INSTALLED, INSTALL_INGUARD, LOCKED, METER, PREPARED,
    PREPARED_OUTPUT, RELEASE, UPGRADE_REQUEST, run_tool, text, upgrade,
)

PROGRAMMING = ["--upgrade-seconds", "3"]
AT_ONCE = ["--answer-while-programming"]
LOST = r"meter-upgrade: IGUPGRADE /usr/bin/u69_nios\.flash: the meter's answer was lost"
ENDED = LOST + r"; \d+ s after the request the meter answered again and reports Inguard 2\.04, was 1\.12\n"
STILL = LOST + (r"; \d+ s after the request the meter still reports Inguard 1\.12, was 1\.12, "
                r"and may still be programming\n")
SILENT = LOST + r", and the meter did not answer again within \d+ s of the request\n"
# The seven calls that every build of the library has, without the two of
# ours that tell a lost reply and end a wait early: another build of the
# library, put in place as an operator would.
SEVEN_CALLS = str(BUILD / "seven-calls")
NOT_PROGRAMMED = ("meter-upgrade: IGUPGRADE /usr/bin/u69_nios.flash: "
                  "the meter did not report the Inguard programmed\n")
# A meter that held its answers while it programmed, and answers at once
# again, with the Inguard it had: the programming is over all the same.
NO_LONGER_BUSY = LOST + (r"; \d+ s after the request the meter, which had held its answers, "
                         r"answered at once again and reports Inguard 1\.12, was 1\.12\n")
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


def released_after_programming(sim):
    journal = sim.journal()
    return journal.index("remote syst:loc", journal.index("remote " + UPGRADE_REQUEST)) > programming_over(sim)


@pytest.mark.parametrize("library,fault,extra,asked", [
    (None, "upgrade:refuse", [], []),
    # The meter tries for a second and answers that it failed; with the
    # seven calls the tool sees only a failed request, and the meter's next
    # answer, at once and with the Inguard it had, shows the refusal.
    (SEVEN_CALLS, "upgrade:refuse", [], ["VERSION?"]),
    # A reset on a meter that carries out other lines at once and reports
    # its old Inguard while it programs looks just the same through the
    # seven calls: it is taken for a refusal (the man page says so). Only
    # the connection differs, which the library opens afresh unseen.
    (SEVEN_CALLS, "upgrade:reset", AT_ONCE, REENTERED_WIZARD + ["VERSION?"]),
], ids=["ours-refuse", "seven-calls-refuse", "seven-calls-reset-at-once"])
def test_a_refusal_ends_the_run_at_once(meter, images, monkeypatch, library, fault, extra, asked):
    monkeypatch.setenv("METER_UPGRADE_TIME_SCALE", "0.1")
    if library:
        monkeypatch.setenv("LD_LIBRARY_PATH", library)
    sim = meter(fault, extra=["--upgrade-seconds", "1", *extra])
    run = upgrade("ig", images, "-s", timeout=30)
    assert (run.returncode, text(run), run.stderr.decode()) == (
        7, CHECKLIST + PREPARED_OUTPUT + REQUEST_FAILED, NOT_PROGRAMMED)
    # One version request at most, then the release: nothing is watched.
    assert lines_received(sim.remote_journal()) == PREPARED + LOCKED + [UPGRADE_REQUEST] + asked + RELEASE


def test_with_the_seven_calls_a_meter_that_holds_its_lines_is_watched(meter, images, monkeypatch):
    # The version request after the failed one is held while the meter
    # programs, so it is no refusal: the meter is watched to the end.
    monkeypatch.setenv("METER_UPGRADE_TIME_SCALE", "0.1")
    monkeypatch.setenv("LD_LIBRARY_PATH", SEVEN_CALLS)
    sim = meter("upgrade:reset", extra=PROGRAMMING)
    run = upgrade("ig", images, "-s", timeout=30)
    assert (run.returncode, text(run)) == (7, CHECKLIST + PREPARED_OUTPUT + REQUEST_FAILED)
    # Without the library's word on it, the tool does not say the answer was lost.
    assert re.fullmatch(r"meter-upgrade: IGUPGRADE /usr/bin/u69_nios\.flash: the request failed; \d+ s "
                        r"after the request the meter answered again and reports Inguard 2\.04, was 1\.12\n",
                        run.stderr.decode()), run.stderr
    assert released_after_programming(sim)
    assert sim.state()["inguard_version"] == "2.04"


@pytest.mark.parametrize("fault", [
    # The version text leaves the Inguard out, or is an empty line.
    "version:no-inguard:programming",
    "version:empty:programming",
    # A line that breaks the framing: no report at all.
    "version:nul:programming",
    # The old Inguard, 2 s late (the watch's period is 1 s here).
    "version:late:2:programming",
])
def test_the_watch_goes_on_through_what_proves_nothing(meter, images, monkeypatch, fault):
    # The meter resets the connection as it starts a 4 s programming, and
    # carries out other lines meanwhile, with the fault.
    monkeypatch.setenv("METER_UPGRADE_TIME_SCALE", "0.2")
    sim = meter("upgrade:reset", fault, extra=["--upgrade-seconds", "4", *AT_ONCE])
    run = upgrade("ig", images, "-s", timeout=60)
    assert (run.returncode, text(run)) == (7, CHECKLIST + PREPARED_OUTPUT + REQUEST_FAILED)
    assert re.fullmatch(ENDED, run.stderr.decode()), run.stderr
    assert int(re.search(r"(\d+) s", run.stderr.decode()).group(1)) >= 4
    # The watch asked again after what it saw, and released the meter only
    # once the programming was over.
    journal = sim.journal()
    during = journal[journal.index("meter programming /usr/bin/u69_nios.flash"):programming_over(sim)]
    assert during.count("remote VERSION?") >= 2, journal
    assert released_after_programming(sim)
    assert sim.state()["inguard_version"] == "2.04"


@pytest.mark.parametrize("faults,extra", [
    # Holds every line while it programs (the simulated meter's default).
    (["upgrade:reset"], []),
    # Carries other lines out at once, but slowly while it programs.
    (["upgrade:reset", "version:late:2:programming"], AT_ONCE),
], ids=["held", "slow"])
def test_a_meter_that_answers_at_once_again_is_done(meter, tmp_path, monkeypatch, faults, extra):
    # The image is the version the meter has: only the meter's pace tells
    # that the programming is over.
    image = tmp_path / "same.flash"
    image.write_bytes(b"VERSION=1.12\n" + bytes(range(256)) * 64)
    monkeypatch.setenv("METER_UPGRADE_TIME_SCALE", "0.2")
    sim = meter(*faults, extra=["--upgrade-seconds", "4", *extra])
    run = run_tool("ig", "-t", METER, "-s", "-g", image, timeout=60)
    assert (run.returncode, text(run)) == (7, CHECKLIST + PREPARED_OUTPUT + REQUEST_FAILED)
    assert re.fullmatch(NO_LONGER_BUSY, run.stderr.decode()), run.stderr
    assert released_after_programming(sim)
