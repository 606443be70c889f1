"""The front panel while the meter is upgraded: a lock or a release that the
meter does not confirm is said on standard error, whether the run goes
through, fails or is interrupted; and from the lock to the release the PC
holds a logind inhibitor against sleep, shutdown and the lid switch (here
from a stand-in for logind on a private system bus)."""
import os
import re
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from test_fault_matrix import INSTALLED, OUTGUARD_FAILED, UNLOCKED, UNRELEASED
from test_interruption import PROGRAMMING_NOTICE, interrupt
from toolhelpers import (
    CHECKLIST, INGUARD_INSTALLED, METER, PREPARED_OUTPUT, UPGRADE_REQUEST, tool_command,
)

# How each run ends: the extra faults or meter options that make it so, the
# exit status, standard output after the checklist, and what standard error
# says between the warnings about the panel.
ENDS = {
    "success": ((), (), 0, PREPARED_OUTPUT + INSTALLED, ""),
    "failure": (("STOR:/usr/bin/zfp.new:refuse",), (), 7, PREPARED_OUTPUT + OUTGUARD_FAILED,
                r"meter-upgrade: STOR /usr/bin/zfp\.new: 550 .*\n"),
    "interruption": ((), ("--upgrade-seconds", "1"), -signal.SIGTERM,
                     PREPARED_OUTPUT + INGUARD_INSTALLED,
                     re.escape(PROGRAMMING_NOTICE + "meter-upgrade: interrupted by SIGTERM\n")),
}
ENV = {**os.environ, "METER_UPGRADE_TIME_SCALE": "0.05"}


def run_to(end, sim, images, env=ENV):
    """Runs the tool on the meter to the given end; returns its exit status,
    its standard output and its standard error."""
    args = ["igog", "-t", METER, "-s", "-g", images.inguard, "-o", images.outguard]
    if end == "interruption":
        # The journal's lines may start with their time.
        programming = lambda lines: any(line.endswith(f"remote {UPGRADE_REQUEST}") for line in lines)
        return interrupt(args, lambda: sim.wait_journal(programming), [signal.SIGTERM], env=env)
    run = subprocess.run(tool_command(*args), stdin=subprocess.DEVNULL, capture_output=True, env=env,
                         timeout=60)
    return run.returncode, run.stdout.decode(), run.stderr.decode()


@pytest.mark.parametrize("end", list(ENDS))
@pytest.mark.parametrize("fault,warning,panel", [
    ("syst:rwl:refuse", UNLOCKED, "local"),
    ("syst:loc:silent:2+", UNRELEASED, "remote-locked"),
], ids=["lock-refused", "release-unanswered"])
def test_an_unconfirmed_lock_or_release_is_said_at_every_end(meter, images, fault, warning, panel,
                                                             end):
    faults, extra, status, output, between = ENDS[end]
    sim = meter(fault, *faults, extra=extra)
    code, out, errors = run_to(end, sim, images)
    assert (code, out) == (status, CHECKLIST + output)
    said = re.escape(f"meter-upgrade: {warning}\n")
    expected = said + between if warning == UNLOCKED else between + said
    assert re.fullmatch(expected, errors), errors
    sim.wait_closed()
    assert sim.state()["panel"] == panel


# ---- the sleep inhibitor

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""
STANDIN = Path(__file__).with_name("logind_standin.py")


@pytest.fixture
def system_bus(tmp_path):
    """A private D-Bus system bus; yields a function that starts the logind
    stand-in on it and returns the path of its record, and the tool's
    environment that points at the bus."""
    config = tmp_path / "bus.conf"
    config.write_text(BUS_CONFIG.format(socket=tmp_path / "bus"))
    daemon = subprocess.Popen(["dbus-daemon", f"--config-file={config}", "--nofork", "--print-address=1"],
                              stdout=subprocess.PIPE, text=True)
    address = daemon.stdout.readline().strip()
    assert address.startswith("unix:"), address
    started = []

    def start_logind(*options):
        record = tmp_path / "logind.record"
        standin = subprocess.Popen([sys.executable, str(STANDIN), address, str(record), *options],
                                   stdout=subprocess.PIPE, text=True)
        started.append(standin)
        assert standin.stdout.readline() == "ready\n"
        return record

    yield start_logind, {**ENV, "DBUS_SYSTEM_BUS_ADDRESS": address}
    for process in started + [daemon]:
        process.kill()
        process.wait()
        process.stdout.close()


def events(record):
    """The stand-in's record as (seconds, text) pairs."""
    if not record.exists():
        return []
    return [(float(stamp), event) for stamp, event in
            (line.split(" ", 1) for line in record.read_text().splitlines())]


INHIBITOR = "inhibit sleep:shutdown:handle-lid-switch|meter-upgrade|the meter is being upgraded|block"


@pytest.mark.parametrize("end", list(ENDS))
def test_the_inhibitor_is_held_from_the_lock_to_the_release(meter, images, system_bus, end):
    start_logind, env = system_bus
    record = start_logind()
    faults, extra, status, output, _ = ENDS[end]
    sim = meter(*faults, extra=["--journal-times", *extra])
    code, out, _ = run_to(end, sim, images, env=env)
    assert (code, out) == (status, CHECKLIST + output)
    sim.wait_closed()
    remote = [(stamp, line) for stamp, channel, line in sim.timed_journal() if channel == "remote"]
    locked = next(stamp for stamp, line in remote if line == "syst:rwl")
    released = [stamp for stamp, line in remote if line == "syst:loc"][-1]
    # The record is written by the stand-in's own thread once it sees the
    # descriptor closed; the tool has ended by now.
    (inhibited, inhibit), (closed, close) = events(record)
    assert (inhibit, close) == (INHIBITOR, "released")
    assert inhibited < locked and released < closed


def test_no_inhibitor_is_taken_by_a_run_that_ends_before_the_lock(meter, images, system_bus):
    start_logind, env = system_bus
    record = start_logind()
    sim = meter("wizard:refuse")
    code, _, errors = run_to("success", sim, images, env=env)
    assert (code, errors) == (7, "meter-upgrade: WIZARD: the meter refused the Wizard mode or did not answer\n")
    assert events(record) == []


def test_without_logind_the_run_goes_on_and_says_nothing(meter, images, system_bus):
    _, env = system_bus
    sim = meter()
    assert run_to("success", sim, images, env=env) == (0, CHECKLIST + PREPARED_OUTPUT + INSTALLED, "")


def test_a_logind_that_refuses_is_said_and_the_run_goes_on(meter, images, system_bus):
    start_logind, env = system_bus
    record = start_logind("--refuse")
    sim = meter()
    assert run_to("success", sim, images, env=env) == (
        0, CHECKLIST + PREPARED_OUTPUT + INSTALLED,
        "meter-upgrade: Inhibit: logind refused to keep this PC awake during the upgrade "
        "(org.freedesktop.DBus.Error.AccessDenied); it may sleep or shut down meanwhile\n")
    assert [event for _, event in events(record)] == [INHIBITOR]
