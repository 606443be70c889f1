"""Starting, watching and stopping the simulated meter and the FTP file
server from Python: the end-to-end tests, the demo and the benchmark run them
through here.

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

`prefix` runs a server through another command, which then executes the
server's own command line: ["nsenter", "--net=/proc/PID/ns/net", "--"] starts
it inside that network namespace. A server is killed when the process that
started it dies, so none outlives a test run or a benchmark killed outright.
"""

import copy
import ctypes
import ipaddress
import json
import os
import select
import signal
import socket
import subprocess
import time
from pathlib import Path

SIM_DIR = Path(__file__).resolve().parents[1]
METER_SIM = SIM_DIR / "meter-sim"
FILE_SERVER = SIM_DIR / "ftp-file-server"
METER_CTL = SIM_DIR / "meter-ctl"

# The FTP commands that act on files: what ftp_journal() keeps by default.
FILE_COMMANDS = ("RETR", "STOR", "STOU", "APPE", "DELE", "RNFR", "RNTO", "MKD", "RMD")


PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


class SimError(Exception):
    pass


def _poll(read, test, timeout, failure):
    """Reads until test(what was read) is true and returns it; raises
    SimError with failure(what was read last) once `timeout` has passed."""
    deadline = time.monotonic() + timeout
    while True:
        value = read()
        if test(value):
            return value
        if time.monotonic() > deadline:
            raise SimError(failure(value))
        time.sleep(0.02)


def die_with_parent():
    # Runs in the server's process before exec: SIGKILL it should the
    # process that started it die, even by SIGKILL.
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def free_port(host="127.0.0.1"):
    """A TCP port that nothing listens on at the moment."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


class SimProcess:
    """A running meter-sim or ftp-file-server."""

    def __init__(self, name, argv, root, journal_path, state_path, stderr_path,
                 host, ports, ready_timeout, prefix=()):
        self.name = name
        self.prefix = [str(a) for a in prefix]
        self.root = Path(root)
        self.journal_path = Path(journal_path)
        self.state_path = Path(state_path) if state_path else None
        self.stderr_path = Path(stderr_path)
        self.host = host
        for attr, port in ports.items():
            setattr(self, attr, port)
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(
                self.prefix + [str(a) for a in argv], stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE, stderr=err, preexec_fn=die_with_parent)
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

    def timed_journal(self):
        """The journal of a server started with --journal-times, as
        (seconds since the epoch, channel, text) per line."""
        events = []
        for line in self.journal():
            stamp, channel, text = (line.split(" ", 2) + [""])[:3]
            events.append((float(stamp), channel, text))
        return events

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
        return _poll(self.journal, test, timeout, lambda lines: "journal of %s never matched %r:\n%s"
                     % (self.name, want, "\n".join(lines)))

    def wait_closed(self, timeout=5.0):
        """Waits until every connection in the journal was closed again (on
        each channel as many "disconnect" as "connect" lines)."""
        def balanced(lines):
            return all(lines.count(ch + " connect") == lines.count(ch + " disconnect")
                       for ch in ("remote", "ftp"))
        return self.wait_journal(balanced, timeout)

    def wait_state(self, want, timeout=5.0):
        """Waits until want(state) is true; returns the state."""
        return _poll(self.state, want, timeout,
                     lambda state: "state of %s never matched: %r" % (self.name, state))

    # --- acting on it

    def power_cycle(self, timeout=5.0):
        """Power-cycles the meter (SIGHUP) and waits until it has."""
        before = self.state()["power_cycles"]
        self.proc.send_signal(signal.SIGHUP)
        return self.wait_state(lambda s: s["power_cycles"] > before, timeout)

    def ctl(self, *args, timeout=30):
        """Runs meter-ctl against this meter; returns the CompletedProcess."""
        return subprocess.run(
            self.prefix + [str(METER_CTL), "--host", self.host, "--port", str(self.remote_port)]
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

    def meter_at(self, address):
        """One meter of a meter-sim started with meters=N: the same process,
        seen through that meter's address, file system, journal and state
        (stopping it stops them all)."""
        view = copy.copy(self)
        view.host = address
        view.root = Path(str(self.root).replace("{address}", address))
        view.journal_path = Path(str(self.journal_path).replace("{address}", address))
        if self.state_path:
            view.state_path = Path(str(self.state_path).replace("{address}", address))
        return view

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def _side_file(root, suffix):
    root = Path(root)
    return root.parent / (root.name + suffix)


def start_meter(root, journal=None, state=None, faults=(), host="127.0.0.1",
                remote_port=3490, ftp_port=21, extra=(), ready_timeout=10.0,
                prefix=(), program=(METER_SIM,), meters=1):
    """Starts meter-sim on `root` (the meter's file system) and waits until it
    is ready. journal and state default to <root>.journal and
    <root>.state.json beside root; faults are --fault specs, extra more
    options (e.g. ("--upgrade-seconds", "0")); program the command line that
    runs the meter, before its options (a variant of meter-sim).

    meters=N simulates N meters in the one process, on `host` and the
    addresses after it (.addresses); root, and journal and state when given,
    then contain "{address}", and meter_at(address) shows one meter."""
    root = Path(root)
    (root if meters == 1 else root.parent).mkdir(parents=True, exist_ok=True)
    journal = journal or _side_file(root, ".journal")
    state = state or _side_file(root, ".state.json")
    argv = [*program, "--root", root, "--host", host,
            "--remote-port", remote_port, "--ftp-port", ftp_port,
            "--journal", journal, "--state", state]
    if meters != 1:
        argv += ["--meters", meters]
    for spec in faults:
        argv += ["--fault", spec]
    argv += list(extra)
    first = ipaddress.ip_address(host) if meters != 1 else None
    stderr = root.parent / "meter-sim.stderr" if meters != 1 else _side_file(root, ".stderr")
    process = SimProcess("meter-sim", argv, root, journal, state, stderr, host,
                         {"remote_port": remote_port, "ftp_port": ftp_port},
                         ready_timeout, prefix)
    process.addresses = [str(first + i) for i in range(meters)] if first else [host]
    return process


def start_file_server(root, user, password, journal=None, faults=(),
                      host="127.0.0.2", port=21, extra=(), ready_timeout=10.0,
                      prefix=()):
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
                      ready_timeout, prefix)
