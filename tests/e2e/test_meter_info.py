"""meter-info: the meter's version items, read through the remote interface
with the traffic of an upgrade declined at its second question, and nothing
else."""
import json
import os
import subprocess
from concurrent.futures import ThreadPoolExecutor

import pytest

from test_fault_matrix import lines_received
from toolhelpers import (
    BUILD, DEFAULT_ITEMS, LOCKED, METER, PREPARED, RELEASE, UPGRADE_REQUEST, VALGRIND, run_tool,
)

INFO = BUILD / "meter-info"
ITEM_LINES = "".join(item + "\n" for item in DEFAULT_ITEMS)
# The remote journal of a query that got its version report: no front-panel
# command, not even at the end.
QUERIED = PREPARED + ["disconnect"]


def meter_info(*args, scale=None):
    wrapper = VALGRIND if os.environ.get("METER_VALGRIND") == "1" else []
    env = dict(os.environ)
    if scale is not None:
        env["METER_UPGRADE_TIME_SCALE"] = scale
    return subprocess.run([*wrapper, str(INFO), *map(str, args)], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, errors="surrogateescape", timeout=60, env=env)


def test_prints_the_items_and_leaves_the_meter_as_it_was(meter):
    sim = meter()
    before = sim.state()
    run = meter_info(METER)
    assert (run.returncode, run.stdout, run.stderr) == (0, ITEM_LINES, "")
    assert sim.remote_journal() == QUERIED
    assert sim.ftp_journal(commands=None) == []
    assert sim.state() == {**before, "wizard_entered": True}
    assert sim.state()["panel"] == "local" and sim.state()["display"] == ""


def test_sends_what_a_declined_upgrade_sends_but_the_release(meter, tmp_path):
    image = tmp_path / "og.bin"
    image.write_bytes(b"VERSION=3.10\n")
    sim = meter()
    declined = run_tool("og", "-t", METER, "-o", image, answers=b"y\nn\n")
    assert declined.returncode == 8
    upgrade_journal = sim.remote_journal()
    assert upgrade_journal == PREPARED + RELEASE + ["disconnect"]
    assert meter_info(METER).returncode == 0
    assert sim.remote_journal() == upgrade_journal + QUERIED


def test_a_query_during_an_upgrade_leaves_its_panel_locked(meter, images):
    # The meter answers the last line of the lock step late (within the
    # upgrade's limit, doubled), so the upgrade holds the panel locked while
    # the query runs on a connection of its own.
    sim = meter("disp:text:late:4")
    slower = {**os.environ, "METER_UPGRADE_TIME_SCALE": "2"}
    with ThreadPoolExecutor(1) as pool:
        upgrading = pool.submit(run_tool, "ig", "-t", METER, "-s", "-g", images.inguard, env=slower)
        sim.wait_journal(f"remote {LOCKED[-1]}")
        run = meter_info(METER)
        assert (run.returncode, run.stdout, run.stderr) == (0, ITEM_LINES, "")
        assert sim.state()["panel"] == "remote-locked"
        assert upgrading.result().returncode == 0
    # The query's lines come between the lock and the Inguard request, and no
    # front-panel command among them: the Inguard was programmed locked.
    assert lines_received(sim.remote_journal()) == (
        PREPARED + LOCKED + PREPARED + [UPGRADE_REQUEST] + RELEASE)
    assert sim.state()["panel"] == "local"


def test_json_names_host_port_items_serial_and_versions(meter):
    meter(extra=["--remote-port", "3491", "--inguard-version", "2.04"])
    run = meter_info("--json", "-n", 3491, METER)
    assert (run.returncode, run.stderr) == (0, "")
    assert run.stdout == ('{"host":"127.0.0.1","port":3491,'
                          '"items":["U69 Meter","SN 58310042","Inguard 2.04","Outguard 3.07"],'
                          '"serial":"58310042","inguard":"2.04","outguard":"3.07"}\n')


# The meter's own text, with terminal controls, a quote, a backslash and a
# byte that is not UTF-8.
HOSTILE = 'U69\x1b]0;owned\x07, SN "7"\\, Inguard 1.12\t\udcff'


def test_hostile_text_is_made_visible_and_escaped(meter):
    meter(extra=["--version-text", HOSTILE])
    run = meter_info(METER)
    assert (run.returncode, run.stdout) == (0, 'U69\\x1b]0;owned\\x07\nSN "7"\\\nInguard 1.12\\x09\\xff\n')
    run = meter_info("--json", METER)
    assert run.returncode == 0
    assert run.stdout == ('{"host":"127.0.0.1","port":3490,'
                          '"items":["U69\\u001b]0;owned\\u0007","SN \\"7\\"\\\\","Inguard 1.12\\u0009\\\\xff"],'
                          '"serial":"\\"7\\"\\\\","inguard":"1.12\\u0009\\\\xff","outguard":null}\n')
    assert json.loads(run.stdout)["items"][0] == "U69\x1b]0;owned\x07"


# Another build of the library, with only the seven calls every build has:
# it cannot say whether the meter answered a failed request.
SEVEN_CALLS = str(BUILD / "seven-calls")
# What the meter received before each failing step's cause.
AT_L1, AT_WIZARD, AT_VERSION = ["connect", "L1"], PREPARED[:3], QUERIED
WIZARD_LOST = "the meter's answer to the Wizard mode was lost: the connection was closed or reset, or the answer broken"
VERSION_REFUSED = "the meter refused the version request or gave no usable version text"

FAILURES = [
    # fault, library, status, cause line, remote journal
    ("remote:off", None, 4, "cannot connect to 127.0.0.1 on port 3490", []),
    ("L1:refuse", None, 7, "127.0.0.1: the meter refused the command mode (L1)", AT_L1),
    # A reply that never comes ends the wait after its (scaled) 5 seconds.
    ("L1:silent", None, 7, "127.0.0.1: no answer to the command mode (L1) within 0.25 s", AT_L1),
    ("wizard:refuse", None, 7, "127.0.0.1: the meter refused the Wizard mode", AT_WIZARD),
    ("wizard:reset", None, 7, f"127.0.0.1: {WIZARD_LOST}", AT_WIZARD),
    ("wizard:close", None, 7, f"127.0.0.1: {WIZARD_LOST}", AT_WIZARD),
    ("version:refuse", None, 7, f"127.0.0.1: {VERSION_REFUSED}", AT_VERSION),
    ("version:silent", None, 7, "127.0.0.1: no answer to the version request within 0.25 s", AT_VERSION),
    ("version:nul", None, 7, "127.0.0.1: the meter's answer to the version request was lost: the connection "
     "was closed or reset, or the answer broken", AT_VERSION),
    # Without the library's word, a refusal and a closed connection read alike.
    ("L1:refuse", SEVEN_CALLS, 7, "127.0.0.1: the meter refused the command mode (L1), or its answer was lost",
     AT_L1),
    ("version:close", SEVEN_CALLS, 7, f"127.0.0.1: {VERSION_REFUSED}, or its answer was lost", AT_VERSION),
    ("version:silent", SEVEN_CALLS, 7, "127.0.0.1: no answer to the version request within 0.25 s", AT_VERSION),
]


@pytest.mark.parametrize("fault,library,status,cause,commands", FAILURES,
                         ids=[f[0] + ("-seven-calls" if f[1] else "") for f in FAILURES])
def test_failures_say_what_happened_and_exit_with_the_status_of_their_kind(
        meter, monkeypatch, fault, library, status, cause, commands):
    if library:
        monkeypatch.setenv("LD_LIBRARY_PATH", library)
    sim = meter(fault)
    run = meter_info("--json", METER, scale="0.05")
    assert (run.returncode, run.stdout, run.stderr) == (status, "", f"meter-info: {cause}\n")
    assert lines_received(sim.remote_journal()) == lines_received(commands)
    assert sim.state()["panel"] == "local"


@pytest.mark.parametrize("args,cause", [
    ([], "no meter given"),
    (["-n", "0", METER], "the port must be a number from 1 to 65535, not '0'"),
    (["-t", METER], "unknown option -t"),
    ([METER, "other\x1b"], "more than one meter"),
    (["--\x1b[2J", METER], "unknown option --\\x1b[2J"),
])
def test_a_wrong_command_line_shows_the_usage_and_sends_nothing(meter, args, cause):
    sim = meter()
    run = meter_info(*args)
    assert run.returncode == 2
    assert run.stdout == ""
    assert run.stderr.startswith(f"meter-info: {cause}\nusage: {INFO} [--json] [-n PORT] HOST\n")
    assert sim.remote_journal() == []
