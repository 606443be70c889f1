"""Replies that come stray, duplicated, late or not at all: the tool never
takes one reply for another's answer, and after a lost reply the lock, the
Inguard request and the release still reach the meter."""
import pytest

from test_fault_matrix import (
    INSTALLED, NO_VERSION, REENTERED_WIZARD, RELEASED_AGAIN, REQUEST_FAILED, UNRELEASED, UPGRADED,
    lines_received,
)
from toolhelpers import (
    CHECKLIST, COMPLETED, INGUARD_INSTALLED, LOCKED, PREPARED, PREPARED_OUTPUT, RELEASE,
    UPGRADE_REQUEST, text, upgrade,
)

REPLY_CASES = [
    # A stray prompt after the version reply and a late display reply: the
    # failed programming is reported as failed, not answered by a prompt
    # meant for another line.
    pytest.param(("version:stray", "disp:text:late:0.3", "upgrade:refuse"), 7,
                 PREPARED_OUTPUT + REQUEST_FAILED, "1.12", id="stray-late-failed"),
    pytest.param(("version:stray", "disp:text:late:0.3"), 0, PREPARED_OUTPUT + INSTALLED, "2.04",
                 id="stray-late"),
    pytest.param(("L1:duplicate", "syst:rwl:duplicate", "upgrade:refuse"), 7,
                 PREPARED_OUTPUT + REQUEST_FAILED, "1.12", id="duplicated-failed"),
]


@pytest.mark.parametrize("faults,status,output,inguard", REPLY_CASES)
def test_only_its_own_reply_answers_a_request(meter, images, faults, status, output, inguard):
    sim = meter(*faults)
    run = upgrade("igog", images, "-s")
    assert (run.returncode, text(run)[len(CHECKLIST):]) == (status, output)
    # All on one connection: nothing was lost, nothing needed recovering.
    assert lines_received(sim.remote_journal()) == UPGRADED + RELEASE
    state = sim.state()
    assert (state["panel"], state["inguard_version"]) == ("local", inguard)


def test_a_silent_version_request_in_ig_still_locks_and_programs(meter, images, monkeypatch):
    monkeypatch.setenv("METER_UPGRADE_TIME_SCALE", "0.05")
    sim = meter("version:silent")
    run = upgrade("ig", images, "-s")
    assert (run.returncode, text(run)[len(CHECKLIST):]) == (
        0, NO_VERSION + INGUARD_INSTALLED + COMPLETED)
    assert lines_received(sim.remote_journal()) == (
        PREPARED + REENTERED_WIZARD + LOCKED + [UPGRADE_REQUEST] + RELEASE)
    state = sim.state()
    assert (state["panel"], state["inguard_version"]) == ("local", "2.04")


def test_the_release_reaches_the_meter_after_the_inguard_wait_expired(meter, images, monkeypatch):
    # The 600-second wait lasts 6 seconds; the meter programs for 8 and
    # holds both releases it receives meanwhile (the second on a fresh
    # connection) until it is done, so the run says it could not confirm one.
    monkeypatch.setenv("METER_UPGRADE_TIME_SCALE", "0.01")
    sim = meter("upgrade:late:8")
    run = upgrade("ig", images, "-s", timeout=40)
    assert (run.returncode, text(run)[len(CHECKLIST):]) == (7, PREPARED_OUTPUT + REQUEST_FAILED)
    assert run.stderr.decode() == (
        "meter-upgrade: IGUPGRADE /usr/bin/u69_nios.flash: the meter did not report the Inguard "
        f"programmed\nmeter-upgrade: {UNRELEASED}\n")
    state = sim.wait_state(lambda s: s["panel"] == "local", timeout=15)
    assert state["inguard_version"] == "2.04"
    # Both connections' lines wait while the meter programs, and are taken
    # in turns after: the journal holds them interleaved.
    lines = lines_received(sim.remote_journal(settle=15))
    assert lines[:len(UPGRADED)] == UPGRADED
    assert sorted(lines[len(UPGRADED):]) == sorted(REENTERED_WIZARD + RELEASED_AGAIN)
