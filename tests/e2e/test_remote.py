"""The meter's remote interface: preparation, version report, front panel."""
import pytest

from toolhelpers import (
    CHECKLIST, COMPLETED, DEFAULT_VERSION_REPORT, LOCKED, METER, OUTGUARD_INSTALLED, PREPARED,
    QUESTION, RELEASED, REMOTE_CONNECTED, REMOTE_REFUSED, run_tool, text, upgrade, version_report,
)


def test_og_run_reports_versions_and_locks_then_releases_the_panel(meter, images):
    sim = meter()
    run = upgrade("og", images, "-s")
    assert run.returncode == 0
    assert text(run) == CHECKLIST + REMOTE_CONNECTED + DEFAULT_VERSION_REPORT + OUTGUARD_INSTALLED + COMPLETED
    assert sim.remote_journal() == PREPARED + LOCKED + RELEASED
    assert sim.state()["panel"] == "local"


# The failures of the preparation in mode "og" that the fault matrix
# (test_fault_matrix.py, mode "igog") leaves out: the command mode fails the
# run in every mode, and a refused version request leaves it going on.
FAILURES = [
    # mode, fault, status, what follows the checklist, remote commands
    ("og", "L1:refuse", 7, REMOTE_CONNECTED + "Unable to switch command mode\n", ["connect", "L1"] + RELEASED),
    ("og", "version:refuse", 0,
     REMOTE_CONNECTED + "Unable to retrieve version information.\n" + OUTGUARD_INSTALLED + COMPLETED,
     PREPARED + LOCKED + RELEASED),
]


@pytest.mark.parametrize("mode,fault,status,output,commands", FAILURES,
                         ids=[f"{f[0]}-{f[1]}" for f in FAILURES])
def test_remote_interface_failures(meter, images, mode, fault, status, output, commands):
    sim = meter(fault)
    run = upgrade(mode, images, "-s")
    assert (run.returncode, text(run)) == (status, CHECKLIST + output)
    assert sim.remote_journal() == commands


def test_port_option_reaches_the_remote_interface(meter, images):
    sim = meter(extra=["--remote-port", "3491"])
    run = upgrade("og", images, "-s", "-n", "3491")
    assert run.returncode == 0
    assert sim.remote_journal() == PREPARED + LOCKED + RELEASED
    refused = upgrade("og", images, "-s", "-n", "3499")
    assert text(refused).startswith(CHECKLIST + REMOTE_REFUSED + f"Error connecting to {METER} on port 3499.\n---")


@pytest.mark.parametrize("version_text,lines", [
    ("Model X, SN 1, Inguard 2.0", ["Model X", "SN 1", "Inguard 2.0"]),
    ("", [""]),
    ("a,b", ["a", ""]),
])
def test_version_report_prints_what_the_meter_holds(meter, images, version_text, lines):
    meter(extra=["--version-text", version_text])
    run = upgrade("og", images, "-s")
    assert text(run).startswith(CHECKLIST + REMOTE_CONNECTED + version_report(*lines) + "---")


def test_refusal_at_the_second_question_releases_the_panel(meter, images):
    sim = meter()
    run = upgrade("og", images, answers=b"y\nn\n")
    assert run.returncode == 8
    assert text(run) == CHECKLIST + QUESTION + REMOTE_CONNECTED + DEFAULT_VERSION_REPORT + QUESTION
    assert sim.remote_journal() == PREPARED + RELEASED
    assert sim.ftp_journal() == []


def test_answers_with_capital_y_go_on(meter, images):
    sim = meter()
    run = upgrade("og", images, answers=b"Y\nYes\n")
    assert run.returncode == 0
    assert text(run) == (CHECKLIST + QUESTION + REMOTE_CONNECTED + DEFAULT_VERSION_REPORT + QUESTION
                         + OUTGUARD_INSTALLED + COMPLETED)
    assert sim.remote_journal() == PREPARED + LOCKED + RELEASED


def test_a_run_ending_before_the_remote_interface_sends_nothing(meter, images):
    sim = meter()
    run = run_tool("og", "-t", METER, "-s", "-o", "no-such-image")
    assert run.returncode == 7
    assert sim.remote_journal() == [] and sim.ftp_journal() == []


@pytest.mark.parametrize("version_text,lines", [
    # Clipboard write (OSC 52), window title, screen clear, a bare CR that
    # would print a forged version over the real one, a C1 CSI, DEL, bytes
    # that are not UTF-8; ordinary UTF-8 stays as it is.
    ("U69\x1b]52;c;cm0gLXJmIC8=\x07, SN 1\x1b]0;owned\x1b\\, \x1b[2J\x1b[HInguard 1.12\rInguard 9.99",
     [b"U69\\x1b]52;c;cm0gLXJmIC8=\\x07", b"SN 1\\x1b]0;owned\\x1b\\", b"\\x1b[2J\\x1b[HInguard 1.12\\x0dInguard 9.99"]),
    ("Z\u00e4hler\u009b31m, \x7f\udcff\udcfe, Outguard \u20ac",
     [b"Z\xc3\xa4hler\\xc2\\x9b31m", b"\\x7f\\xff\\xfe", b"Outguard \xe2\x82\xac"]),
])
def test_version_report_shows_control_characters_from_the_meter_as_escapes(meter, images, version_text, lines):
    meter(extra=["--version-text", version_text])
    run = upgrade("og", images, "-s")
    assert run.returncode == 0
    report = version_report(*(line.decode("latin-1") for line in lines)).encode("latin-1")
    assert run.stdout.startswith((CHECKLIST + REMOTE_CONNECTED).encode() + report + b"---")
