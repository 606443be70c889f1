"""Starting, watching and stopping the simulated meter and the FTP file server
in end-to-end tests.

    meter = start_meter(tmp_path / "meter", remote_port=free_port(), ftp_port=free_port())
    ...                      # run the tool against meter.host / meter.remote_port
    assert meter.remote_journal() == ["connect", "L1", ..., "disconnect"]
    assert meter.ftp_journal() == ["DELE /usr/bin/zfp", "STOR /usr/bin/zfp.new", ...]
    assert meter.state()["inguard_version"] == "2.04"
    assert meter.file("usr/bin/zfp") == image
    assert meter.stop() == 0

remote_journal() and ftp_journal() first wait (a few seconds at most) until
every connection in the journal was closed again, since a disconnect is
journaled when the server sees it, a moment after the client is gone.

The servers print one ready line once they listen; start_* waits for it (or
for the process to die, or a time-out) and raises SimError with the server's
stderr when it does not come. Their stderr goes to a file beside the journal.
"""

import json
import os
import select
import signal
import socket
import subprocess
import time
from pathlib import Path

SIM_DIR = Path(__file__).resolve().parents[2] / "sim"
METER_SIM = SIM_DIR / "meter-sim"
FILE_SERVER = SIM_DIR / "ftp-file-server"
METER_CTL = SIM_DIR / "meter-ctl"

METER_FTP_USER = "nios"
METER_FTP_PASSWORD = "kMarlox"
WIZARD_PASSWORD = "fernquill"
PROMPTS = ("=>", "?>", "!>")
# The FTP commands that act on files: what ftp_journal() keeps by default.
FILE_COMMANDS = ("RETR", "STOR", "STOU", "APPE", "DELE", "RNFR", "RNTO", "MKD", "RMD")


class SimError(Exception):
    pass


def free_port(host="127.0.0.1"):
    """A TCP port that nothing listens on at the moment."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


class SimProcess:
    """A running meter-sim or ftp-file-server."""

    def __init__(self, name, argv, root, journal_path, state_path, stderr_path,
                 host, ports, ready_timeout):
        self.name = name
        self.root = Path(root)
        self.journal_path = Path(journal_path)
        self.state_path = Path(state_path) if state_path else None
        self.stderr_path = Path(stderr_path)
        self.host = host
        for attr, port in ports.items():
            setattr(self, attr, port)
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(
                [str(a) for a in argv], stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE, stderr=err)
        try:
            self._wait_ready(ready_timeout)
        except BaseException:
            self._kill()
            raise

    def _wait_ready(self, timeout):
        expected = ("%s ready\n" % self.name).encode()
        out = b""
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while not out.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0:
                raise SimError("%s not ready after %.0f s\n%s"
                               % (self.name, timeout, self.stderr()))
            if select.select([fd], [], [], left)[0]:
                chunk = os.read(fd, 4096)
                if not chunk:
                    status = self.proc.wait(5)
                    raise SimError("%s exited with status %s before it was "
                                   "ready\n%s" % (self.name, status, self.stderr()))
                out += chunk
        if out != expected:
            raise SimError("%s printed %r instead of its ready line"
                           % (self.name, out))

    # --- what the server wrote

    def stderr(self):
        try:
            return self.stderr_path.read_text(errors="replace")
        except OSError:
            return ""

    def journal(self):
        """The journal's lines so far, without their line ends."""
        try:
            text = self.journal_path.read_text(encoding="utf-8",
                                               errors="surrogateescape")
        except FileNotFoundError:
            return []
        return text.split("\n")[:-1]

    def remote_journal(self, settle=5.0):
        """The remote channel's lines without "remote ": the lines received,
        and "connect" / "disconnect"."""
        return self._channel("remote", settle)

    def ftp_journal(self, commands=FILE_COMMANDS, settle=5.0):
        """The FTP command lines received whose command is one of `commands`
        (all of them, with "connect" / "disconnect", when None), without
        "ftp "."""
        lines = self._channel("ftp", settle)
        if commands is None:
            return lines
        return [l for l in lines if l.split(" ", 1)[0].upper() in commands]

    def _channel(self, channel, settle):
        if settle:
            try:
                self.wait_closed(settle)
            except SimError:
                pass  # the caller's comparison shows what is missing
        prefix = channel + " "
        return [l[len(prefix):] for l in self.journal() if l.startswith(prefix)]

    def file(self, path):
        """The bytes of the file at `path` in the server's file system."""
        return (self.root / str(path).lstrip("/")).read_bytes()

    def exists(self, path):
        return (self.root / str(path).lstrip("/")).exists()

    def state(self):
        """The meter's state file as a dict (meter-sim only)."""
        return json.loads(self.state_path.read_text(encoding="utf-8"))

    def wait_journal(self, want, timeout=5.0):
        """Waits until the journal holds the line `want`, or until
        want(lines) is true; returns the lines. Raises SimError on time-out."""
        test = want if callable(want) else (lambda lines: want in lines)
        deadline = time.monotonic() + timeout
        while True:
            lines = self.journal()
            if test(lines):
                return lines
            if time.monotonic() > deadline:
                raise SimError("journal of %s never matched %r:\n%s"
                               % (self.name, want, "\n".join(lines)))
            time.sleep(0.02)

    def wait_closed(self, timeout=5.0):
        """Waits until every connection in the journal was closed again (on
        each channel as many "disconnect" as "connect" lines)."""
        def balanced(lines):
            return all(lines.count(ch + " connect") == lines.count(ch + " disconnect")
                       for ch in ("remote", "ftp"))
        return self.wait_journal(balanced, timeout)

    def wait_state(self, want, timeout=5.0):
        """Waits until want(state) is true; returns the state."""
        deadline = time.monotonic() + timeout
        while True:
            state = self.state()
            if want(state):
                return state
            if time.monotonic() > deadline:
                raise SimError("state of %s never matched: %r" % (self.name, state))
            time.sleep(0.02)

    # --- acting on it

    def power_cycle(self, timeout=5.0):
        """Power-cycles the meter (SIGHUP) and waits until it has."""
        before = self.state()["power_cycles"]
        self.proc.send_signal(signal.SIGHUP)
        return self.wait_state(lambda s: s["power_cycles"] > before, timeout)

    def ctl(self, *args, timeout=30):
        """Runs meter-ctl against this meter; returns the CompletedProcess."""
        return subprocess.run(
            [str(METER_CTL), "--host", self.host, "--port", str(self.remote_port)]
            + [str(a) for a in args],
            capture_output=True, text=True, timeout=timeout)

    def stop(self, timeout=10.0):
        """Stops the server (SIGTERM) and returns its exit status; a server
        that does not stop in time is killed and SimError raised."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self._kill()
                raise SimError("%s did not stop on SIGTERM\n%s"
                               % (self.name, self.stderr()))
        self.proc.stdout.close()
        return self.proc.returncode

    def _kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def _side_file(root, suffix):
    root = Path(root)
    return root.parent / (root.name + suffix)


def start_meter(root, journal=None, state=None, faults=(), host="127.0.0.1",
                remote_port=3490, ftp_port=21, extra=(), ready_timeout=10.0):
    """Starts meter-sim on `root` (the meter's file system) and waits until it
    is ready. journal and state default to <root>.journal and
    <root>.state.json beside root; faults are --fault specs, extra more
    options (e.g. ("--upgrade-seconds", "0"))."""
    root = Path(root)
    root.mkdir(parents=True, exist_ok=True)
    journal = journal or _side_file(root, ".journal")
    state = state or _side_file(root, ".state.json")
    argv = [METER_SIM, "--root", root, "--host", host,
            "--remote-port", remote_port, "--ftp-port", ftp_port,
            "--journal", journal, "--state", state]
    for spec in faults:
        argv += ["--fault", spec]
    argv += list(extra)
    return SimProcess("meter-sim", argv, root, journal, state,
                      _side_file(root, ".stderr"), host,
                      {"remote_port": remote_port, "ftp_port": ftp_port},
                      ready_timeout)


def start_file_server(root, user, password, journal=None, faults=(),
                      host="127.0.0.2", port=21, extra=(), ready_timeout=10.0):
    """Starts ftp-file-server serving `root` to one account and waits until it
    is ready. journal defaults to <root>.journal beside root."""
    root = Path(root)
    root.mkdir(parents=True, exist_ok=True)
    journal = journal or _side_file(root, ".journal")
    argv = [FILE_SERVER, "--root", root, "--host", host, "--port", port,
            "--user", user, "--password", password, "--journal", journal]
    for spec in faults:
        argv += ["--fault", spec]
    argv += list(extra)
    return SimProcess("ftp-file-server", argv, root, journal, None,
                      _side_file(root, ".stderr"), host, {"port": port},
                      ready_timeout)


class RemoteClient:
    """A bare client of the meter's remote interface, for checking the
    protocol itself."""

    def __init__(self, host, port, timeout=5.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self._pending = b""

    def send(self, *lines):
        """Sends the lines at once, each ended by LF (send_raw for other
        framing)."""
        self.send_raw(b"".join(_encode(l) + b"\n" for l in lines))

    def send_raw(self, data):
        self.sock.sendall(data)

    def read_line(self):
        """One line without its end; SimError when the meter closes the
        connection before the line is complete."""
        while b"\n" not in self._pending:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise SimError("connection closed; partial line %r" % self._pending)
            self._pending += chunk
        line, _, self._pending = self._pending.partition(b"\n")
        return line.decode("utf-8", "surrogateescape")

    def read_reply(self):
        """(data lines, prompt) of the next reply."""
        data = []
        while True:
            line = self.read_line()
            if line in PROMPTS:
                return data, line
            data.append(line)

    def request(self, line):
        self.send(line)
        return self.read_reply()

    def read_until_closed(self):
        """Everything the meter still sends until it closes the connection."""
        data = self._pending
        self._pending = b""
        while True:
            chunk = self.sock.recv(65536)
            if not chunk:
                return data
            data += chunk

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _encode(line):
    return line if isinstance(line, bytes) else line.encode("utf-8")
