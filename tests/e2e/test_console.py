"""The command line and the operator's console, seen from outside the tool."""
import os
import subprocess

import pytest

from toolhelpers import (
    CHECKLIST, INSTALL_INGUARD, INSTALL_OUTGUARD, LOCKED, METER, PREPARED, QUESTION, RELEASED, TOOL,
    UPGRADE_REQUEST, run_tool, text, tool_command,
)


def test_no_arguments_prints_usage_and_exits_2():
    run = run_tool()
    out = text(run)
    assert run.returncode == 2
    assert out.startswith(f"Usage:\n  {TOOL} <UpgradeMode> <Options>\n")
    assert out.endswith("\n\n<app_name> og -t 192.0.2.10\n")
    assert run.stderr == b""


def test_refusal_at_the_checklist_exits_8_before_anything_else():
    run = run_tool("ig", "-t", "192.0.2.1", "-g", "x", answers=b"n\n")
    assert (run.returncode, text(run)) == (8, CHECKLIST + QUESTION)


def test_end_of_input_at_the_checklist_is_a_refusal():
    run = run_tool("og", "-t", "192.0.2.1", answers=None)
    assert (run.returncode, text(run)) == (8, CHECKLIST + QUESTION)


def test_silent_skips_the_question_but_not_the_path_prompt(tmp_path):
    run = run_tool("ig", "-t", "192.0.2.1", "-s", answers=b"missing.flash\n", cwd=tmp_path)
    assert run.returncode == 7
    assert text(run) == (
        CHECKLIST
        + "Please enter the Inguard file path:\n"
        + "Cannot use the Inguard file missing.flash: No such file or directory.\n"
    )


def test_a_typed_path_too_long_for_its_buffer_is_refused():
    run = run_tool("og", "-t", "192.0.2.1", answers=b"y\n" + b"p" * 256 + b"\n")
    assert run.returncode == 2
    assert text(run) == (
        CHECKLIST
        + QUESTION
        + "Please enter the Outguard file path:\n"
        + "The file path is too long (at most 255 characters).\n"
    )


def test_file_server_password_is_hidden_from_the_process_list():
    tool = subprocess.Popen([str(TOOL), "og", "-r", "-h", "127.0.0.2", "-l", "fw", "-p", "s3cret", "-t", "192.0.2.1"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    # Waiting at the first question, after the command line was read.
    assert tool.stdout.read(len(CHECKLIST + QUESTION)).decode() == CHECKLIST + QUESTION
    with open(f"/proc/{tool.pid}/cmdline", "rb") as cmdline:
        arguments = cmdline.read().split(b"\0")
    tool.stdin.close()
    assert tool.wait(10) == 8
    assert b"s3cret" not in arguments and b"xxxxxx" in arguments


@pytest.mark.parametrize("closed", [
    ">&-", "<&- >&-",
    pytest.param("<&- >&- 2>&-", marks=pytest.mark.skipif(os.environ.get("METER_VALGRIND") == "1",
                                                           reason="valgrind itself needs standard error")),
])
def test_closed_standard_descriptors_send_nothing_to_the_meter(meter, images, closed):
    # Started with standard output closed, the tool must not let a socket
    # take descriptor 1: its console text would go to the meter.
    sim = meter()
    command = tool_command("igog", "-t", METER, "-s", "-g", images.inguard, "-o", images.outguard)
    run = subprocess.run(["sh", "-c", f'exec "$@" {closed}', "sh", *command], stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60, check=False)
    assert (run.returncode, run.stdout, run.stderr) == (0, b"", b"")
    assert sim.remote_journal() == PREPARED + LOCKED + [UPGRADE_REQUEST] + RELEASED
    assert sim.ftp_journal() == INSTALL_INGUARD + INSTALL_OUTGUARD
