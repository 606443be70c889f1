"""Live progress on a terminal: shown while an image moves or the Inguard is
programmed, and erased so that the finished lines read as in a transcript."""
import os
import re
import subprocess

from toolhelpers import (
    CHECKLIST, COMPLETED, DEFAULT_VERSION_REPORT, INGUARD_INSTALLED, METER, OUTGUARD_INSTALLED,
    REMOTE_CONNECTED, tool_command,
)


def run_on_terminal(*args):
    """Runs the tool with its standard output on a pseudo-terminal; returns
    the exit status and every byte it wrote there."""
    master, terminal = os.openpty()
    tool = subprocess.Popen(tool_command(*args), stdin=subprocess.DEVNULL, stdout=terminal)
    os.close(terminal)
    written = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the terminal is gone once the tool has exited
            break
        if not chunk:
            break
        written += chunk
    os.close(master)
    return tool.wait(60), written.decode()


def render(written):
    """What a terminal shows for the bytes: carriage returns go back to the
    line's start, ESC [ K erases to its end."""
    lines, line, column, i = [], [], 0, 0
    while i < len(written):
        if written.startswith("\033[K", i):
            del line[column:]
            i += 3
            continue
        c = written[i]
        i += 1
        if c == "\r":
            column = 0
        elif c == "\n":
            lines.append("".join(line))
            line, column = [], 0
        else:
            line[column:column + 1] = [c]
            column += 1
    return "".join(l + "\n" for l in lines) + "".join(line)


def test_progress_appears_on_a_terminal_and_leaves_the_transcript(meter, tmp_path):
    meter(extra=["--upgrade-seconds", "1"])
    inguard, outguard = tmp_path / "ig.flash", tmp_path / "og.bin"
    inguard.write_bytes(b"VERSION=2.04\n" + bytes(3 << 20))
    outguard.write_bytes(b"VERSION=3.10\n" + bytes(3 << 20))
    status, written = run_on_terminal("igog", "-t", METER, "-s", "-g", inguard, "-o", outguard)
    assert status == 0
    assert re.search(r"\rUploading Outguard file to the meter... [0-9.]+ [KM]iB of 3.0 MiB \([0-9]+%\), "
                     r"[0-9.]+ [KMG]?i?B/s\033\[K", written)
    assert "\rInitiating Inguard firmware upgrade... [0:00 elapsed] The meter is programming its Inguard" in written
    transcript = CHECKLIST + REMOTE_CONNECTED + DEFAULT_VERSION_REPORT + INGUARD_INSTALLED + OUTGUARD_INSTALLED + COMPLETED
    assert render(written) == transcript
