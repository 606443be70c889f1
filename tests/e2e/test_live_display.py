"""Live progress on a terminal: shown while an image moves or the Inguard is
programmed, fitted to the terminal's width, and erased so that the screen
reads exactly as the transcript of the same run on a pipe."""
import fcntl
import os
import re
import select
import signal
import struct
import subprocess
import termios

import pyte
import pytest

from toolhelpers import (
    CHECKLIST, COMPLETED, DEFAULT_VERSION_REPORT, DOWNLOAD_INGUARD, DOWNLOAD_OUTGUARD, FROM_SERVER,
    INGUARD_HEADER, INGUARD_INSTALLED, INGUARD_UPLOAD, INGUARD_REQUEST, INSTALL_INGUARD, INSTALL_OUTGUARD, METER, OUTGUARD_INSTALLED, QUESTION,
    REMOTE_CONNECTED, tool_command,
)

# Images large enough for a transfer to show its progress.
BIG = {"big/ig.flash": b"VERSION=2.04\n" + bytes(3 << 20), "big/og.bin": b"VERSION=3.10\n" + bytes(3 << 20)}
TRANSCRIPT_AFTER_QUESTION = DEFAULT_VERSION_REPORT + INGUARD_INSTALLED + OUTGUARD_INSTALLED + COMPLETED


class Screen:
    """What a VT100-style terminal shows: `columns` wide with autowrap (a
    character in the last column leaves the cursor there until the next one
    wraps it), carriage return, line feed and ESC [ K. Rows are never
    scrolled away. Any other control is a fault of the tool."""

    def __init__(self, columns):
        self.columns, self.rows, self.row, self.column, self.wrap = columns, [[]], 0, 0, False

    def resize(self, columns):
        self.columns = columns
        self.rows = [r[:columns] for r in self.rows]
        self.column, self.wrap = min(self.column, columns - 1), False

    def write(self, text):
        i = 0
        while i < len(text):
            if text.startswith("\033[K", i):
                del self.rows[self.row][self.column:]
                self.wrap, i = False, i + 3
                continue
            c, i = text[i], i + 1
            if c == "\r":
                self.column, self.wrap = 0, False
            elif c == "\n":
                self.newline()
            else:
                assert c.isprintable(), f"unexpected control {c!r} in {text[max(0, i - 40):i + 10]!r}"
                if self.wrap:
                    self.newline()
                    self.column, self.wrap = 0, False
                line = self.rows[self.row]
                line.extend(" " * (self.column + 1 - len(line)))
                line[self.column] = c
                if self.column == self.columns - 1:
                    self.wrap = True
                else:
                    self.column += 1

    def newline(self):
        self.row += 1
        if self.row == len(self.rows):
            self.rows.append([])
        self.wrap = False

    def text(self):
        return "\n".join("".join(r) for r in self.rows)


def render(parts, columns, resized=None):
    """The screen after writing parts[0] at `columns`, then (when `resized`)
    the rest at that width."""
    screen = Screen(columns)
    for n, part in enumerate(parts):
        if n == 1 and resized:
            screen.resize(resized)
        screen.write(part)
    return screen.text()


def as_written(*transcript):
    """A transcript as it reaches a terminal, which turns a line end into CR LF."""
    return [part.replace("\n", "\r\n") for part in transcript]


@pytest.fixture
def big_images(tmp_path):
    """Local images large enough for a transfer to show its progress."""
    paths = []
    for name, content in BIG.items():
        path = tmp_path / name
        path.parent.mkdir(exist_ok=True)
        path.write_bytes(content)
        paths.append(str(path))
    return paths


def set_size(fd, columns):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 40, columns, 0, 0))


def run_on_terminal(command, columns=80, term="xterm", controlling=True, resize_at_question=None,
                    cwd=None, stderr=False, ctrl_c_at=None, started=None):
    """Runs `command` with its standard input and output (and with `stderr`,
    its standard error) on a pseudo-terminal `columns` wide, without echo.
    With `controlling`, the terminal is the process's controlling terminal
    and it is in the foreground. At each question it answers y, first
    resizing the terminal when asked; once the output shows `ctrl_c_at` (a
    regular expression), it types Ctrl-C. Returns the exit status and what
    the tool wrote, split where it was resized. `started` is called with the
    tool's process id once it runs."""
    master, terminal = os.openpty()
    set_size(master, columns)
    attributes = termios.tcgetattr(terminal)
    attributes[3] &= ~termios.ECHO
    termios.tcsetattr(terminal, termios.TCSANOW, attributes)
    env = {k: v for k, v in os.environ.items() if k != "TERM"}
    if term is not None:
        env["TERM"] = term
    tool = subprocess.Popen(
        command, stdin=terminal, stdout=terminal, stderr=terminal if stderr else None, env=env, cwd=cwd,
        start_new_session=controlling,
        preexec_fn=(lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0)) if controlling else None)
    os.close(terminal)
    if started is not None:
        started(tool.pid)
    written, split, answered = b"", None, 0
    question = QUESTION.replace("\n", "\r\n").encode()
    while True:
        ready, _, _ = select.select([master], [], [], 60)
        assert ready, "the tool wrote nothing for 60 s"
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the terminal is gone once the tool has exited
            break
        if not chunk:
            break
        written += chunk
        if written.count(question) > answered:
            if resize_at_question and split is None:
                split = len(written)
                set_size(master, resize_at_question)
            os.write(master, b"y\n")
            answered += 1
        if ctrl_c_at and re.search(ctrl_c_at, written):
            os.write(master, b"\x03")
            ctrl_c_at = None
    os.close(master)
    parts = [written.decode()] if split is None else [written[:split].decode(), written[split:].decode()]
    return tool.wait(60), parts


def screen_of(written, columns=80):
    """The rows a VT100-style terminal emulator (pyte) shows after `written`
    (bytes), trailing blanks cut; tall enough that no row scrolls away."""
    screen = pyte.Screen(columns, 80)
    pyte.ByteStream(screen).feed(written)
    return [row.rstrip() for row in screen.display]


def redraws(parts):
    """Every redrawn line: the text between a carriage return and ESC [ K."""
    return re.findall(r"\r([^\r\n\033]*)\033\[K", "".join(parts))


def test_a_full_run_leaves_an_80_column_terminal_reading_as_the_transcript(meter, file_server, tmp_path):
    meter(extra=["--upgrade-seconds", "3"])
    file_server(extra_files=BIG)
    status, parts = run_on_terminal(tool_command("igog", "-t", METER, *FROM_SERVER, "-g", "big/ig.flash",
                                                 "-o", "big/og.bin"), cwd=tmp_path)
    assert status == 0
    transcript = (CHECKLIST + QUESTION + DOWNLOAD_INGUARD + "done.\n" + DOWNLOAD_OUTGUARD + "done.\n"
                  + REMOTE_CONNECTED + DEFAULT_VERSION_REPORT + QUESTION + INGUARD_INSTALLED
                  + OUTGUARD_INSTALLED + COMPLETED)
    assert render(parts, 80) == render(as_written(transcript), 80)
    lines = redraws(parts)
    assert all(len(line) < 80 for line in lines)
    assert any(re.fullmatch(r"Uploading Outguard file to the meter... [0-9.]+ [KM]iB of 3.0 MiB \([0-9]+%\), "
                            r"[0-9.]+ [KMG]?i?B/s", line) for line in lines)
    assert any(line.startswith("Downloading Inguard file to local PC... ") and "of 3.0 MiB" in line
               for line in lines)
    assert "Initiating Inguard firmware upgrade... [0:02] Do not switch the meter off." in lines


def test_a_terminal_narrowed_at_the_question_gets_lines_fitted_to_it(meter, big_images):
    # 50 columns: the remote interface's progress line wraps as it would
    # anywhere; each live status is cut to the few columns its line leaves.
    meter(extra=["--upgrade-seconds", "2"])
    inguard, outguard = big_images
    status, parts = run_on_terminal(tool_command("igog", "-t", METER, "-g", inguard, "-o", outguard),
                                    columns=80, resize_at_question=50)
    assert status == 0
    transcript = as_written(CHECKLIST + QUESTION, REMOTE_CONNECTED + DEFAULT_VERSION_REPORT + QUESTION
                            + INGUARD_INSTALLED + OUTGUARD_INSTALLED + COMPLETED)
    assert parts[0] == transcript[0]
    assert render(parts, 80, resized=50) == render(transcript, 80, resized=50)
    lines = redraws(parts)
    assert all(len(line) < 50 for line in lines)
    assert "Initiating Inguard firmware upgrade... [0:01] Do " in lines
    assert any(re.fullmatch(r"Uploading Inguard file to the meter... [0-9. KMiB]{10}", line) for line in lines)


@pytest.mark.parametrize("terminal", [{"term": "dumb"}, {"term": None}, {"controlling": False}],
                         ids=["dumb", "no-term", "not-foreground"])
def test_no_live_display_where_a_line_cannot_be_redrawn(meter, big_images, terminal):
    # A terminal that cannot move the cursor, no terminal type at all, and a
    # terminal whose foreground is some other process group: only the
    # transcript is written.
    m = meter(extra=["--upgrade-seconds", "1"])
    inguard, outguard = big_images
    status, parts = run_on_terminal(tool_command("igog", "-t", METER, "-s", "-g", inguard, "-o", outguard),
                                    **terminal)
    assert (status, parts) == (0, as_written(CHECKLIST + REMOTE_CONNECTED + TRANSCRIPT_AFTER_QUESTION))
    assert m.state()["inguard_version"] == "2.04"


def test_a_run_with_descriptors_open_up_to_and_above_1024_completes(meter, images):
    # Every descriptor below 1024 taken, and 1500 too: each data connection's
    # socket lands above FD_SETSIZE, where select() cannot wait on it.
    m = meter(extra=["--upgrade-seconds", "1"])
    fill = ('ulimit -n 2048 && i=3 && while [ $i -lt 1024 ]; do eval "exec $i</dev/null"; i=$((i+1)); done'
            ' && exec 1500</dev/null && exec "$@"')
    command = ["bash", "-c", fill, "bash",
               *tool_command("igog", "-t", METER, "-s", "-g", images.inguard, "-o", images.outguard)]
    status, parts = run_on_terminal(command)
    assert status == 0
    assert render(parts, 80) == render(as_written(CHECKLIST + REMOTE_CONNECTED + TRANSCRIPT_AFTER_QUESTION), 80)
    assert m.ftp_journal() == INSTALL_INGUARD + INSTALL_OUTGUARD
    assert m.file("usr/bin/zfp") == images.content("zfp", "new")



def test_ctrl_c_during_the_programming_leaves_the_screen_of_both_streams_in_order(meter, images):
    # Standard output and standard error on one 80-column terminal; Ctrl-C
    # once the elapsed time shows. The notice is written on a row of its own
    # above the progress line, which then reads as it does in the
    # transcript; the cause line follows the end of the run.
    sim = meter(extra=["--upgrade-seconds", "3"])
    status, parts = run_on_terminal(tool_command("igog", "-t", METER, "-s", "-g", images.inguard,
                                                 "-o", images.outguard),
                                    stderr=True, ctrl_c_at=rb"\[0:01\] Do not switch the meter off\.")
    assert status == -signal.SIGINT
    notice = ("meter-upgrade: the meter is programming its Inguard and must not be switched off; "
              "the run stops as soon as the meter answers\n")
    transcript = (CHECKLIST + REMOTE_CONNECTED + DEFAULT_VERSION_REPORT + INGUARD_HEADER + INGUARD_UPLOAD
                  + "done.\n" + notice + INGUARD_REQUEST + "done.\n\n"
                  + "meter-upgrade: interrupted by SIGINT\n")
    assert screen_of(parts[0].encode()) == screen_of("".join(as_written(transcript)).encode())
    assert sim.state()["inguard_version"] == "2.04"
