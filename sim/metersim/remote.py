"""The meter's remote (command) interface: a line-based protocol over TCP,
one thread per client connection, each with its own session mode.

Every complete line gets exactly one reply: data lines (only VERSION? has
one) and a prompt, "=>" (carried out), "?>" (refused) or "!>" (tried and
failed). A line may start with a tag, "#17 VERSION?", which its prompt then
repeats: "=>17". Lines are answered in the order they arrive.
"""

import collections
import re
import socket
import struct
import threading

from . import firmware
from .account import WIZARD_PASSWORD
from .state import PANEL_LOCAL, PANEL_REMOTE_LOCKED

MAX_LINE = 4096
# How much of an over-long line is kept for the journal.
JOURNAL_KEEP = 65536
# A tag before a line's command: "#", one to ten digits, a blank.
TAG = re.compile(rb"#([0-9]{1,10}) ")
MAX_TAG = 12
# What a "stray" fault sends unasked after a reply.
STRAY = b"=>\n"

OK = b"=>\n"
REFUSED = b"?>\n"
FAILED = b"!>\n"

# Accepted in any mode: the simulator's stand-in for pulling the plug.
SERVICE_POWER_CYCLE = "service:powercycle"

TERMINAL = "terminal"
COMMAND = "command"


class RemoteServer:
    def __init__(self, meter, journal, faults, host, port):
        self.meter = meter
        self.journal = journal
        self.faults = faults
        self._listener = socket.create_server(
            (host, port), family=_family(host), reuse_port=False)
        self.address = self._listener.getsockname()[:2]
        self._thread = None
        self._stopping = threading.Event()
        self._lock = threading.Lock()
        self._running = []  # (session, thread)
        # How many lines of each fault step the meter has received.
        self._step_counts = collections.Counter()

    def count_step(self, step):
        """Counts one more line of `step`; returns how many there were."""
        with self._lock:
            self._step_counts[step] += 1
            return self._step_counts[step]

    def start(self):
        self._thread = threading.Thread(target=self._accept_loop,
                                        name="remote-accept", daemon=True)
        self._thread.start()

    def _accept_loop(self):
        while not self._stopping.is_set():
            try:
                conn, _ = self._listener.accept()
            except OSError:
                if self._stopping.is_set():
                    return
                continue
            conn.settimeout(None)
            session = Session(self, conn)
            session.opened()
            thread = threading.Thread(target=session.run, name="remote-session",
                                      daemon=True)
            with self._lock:
                self._running = [(s, t) for s, t in self._running
                                 if t.is_alive()]
                self._running.append((session, thread))
                thread.start()

    def stop(self):
        """Stops listening and ends every session."""
        self._stopping.set()
        try:
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._listener.close()
        if self._thread is not None:
            self._thread.join(5)
        with self._lock:
            running = list(self._running)
        for session, _ in running:
            session.kill()
        for _, thread in running:
            thread.join(5)


class Session:
    def __init__(self, server, conn):
        self.server = server
        self.meter = server.meter
        self.journal = server.journal
        self.faults = server.faults
        self.conn = conn
        self.mode = TERMINAL
        self.wizard = False
        # After a "silent" fault no later line is answered either, since
        # replies go out in order.
        self.silent = False
        self.killed = threading.Event()

    def kill(self):
        """Ends the session from another thread (power cycle, shutdown)."""
        self.killed.set()
        try:
            self.conn.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    # --- connection

    def opened(self):
        self.meter.session_opened(self)
        self.journal.write("remote", "connect")

    def run(self):
        try:
            if not self.faults.remote_closed:
                self._serve()
        except OSError:
            pass
        finally:
            try:
                self.conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.conn.close()
            self.meter.session_closed(self)
            self.journal.write("remote", "disconnect")

    def _serve(self):
        pending = bytearray()
        # An over-long line is not buffered whole: its start is kept for the
        # journal and its length counted until its line end arrives.
        overlong = None
        overlong_length = 0
        while not self.killed.is_set():
            data = self.conn.recv(65536)
            if not data:
                return
            pending += data
            while True:
                end = pending.find(b"\n")
                if end < 0:
                    if len(pending) > MAX_TAG + MAX_LINE + 1:
                        if overlong is None:
                            overlong = bytearray()
                        room = JOURNAL_KEEP - len(overlong)
                        overlong += pending[:max(room, 0)]
                        overlong_length += len(pending)
                        del pending[:]
                    break
                raw = bytes(pending[:end])
                del pending[:end + 1]
                length = len(raw)
                if overlong is not None:
                    length += overlong_length
                    raw = bytes(overlong + raw)[:JOURNAL_KEEP]
                    overlong = None
                    overlong_length = 0
                if len(raw) == length and raw.endswith(b"\r"):
                    raw = raw[:-1]
                    length -= 1
                if not self._line(raw, length):
                    return

    def _send(self, data):
        """Sends a reply. A client that has gone away gets nothing, but the
        lines it sent before it left are still carried out."""
        try:
            self.conn.sendall(data)
        except OSError:
            pass

    # --- lines

    def _line(self, raw, length):
        """Answers one line; False when the connection is to be closed."""
        tag = TAG.match(raw)
        if tag:
            raw = raw[tag.end():]
            length -= tag.end()
        # The prompt of a tagged line repeats the tag.
        tagged = (lambda reply: reply[:-1] + tag.group(1) + b"\n") if tag else (lambda reply: reply)
        text = raw.decode("utf-8", "surrogateescape")
        self.journal.write("remote", text)
        if self.silent:
            return True
        if length > MAX_LINE or b"\0" in raw:
            self._send(tagged(REFUSED))
            return True
        word, blank, arg = text.partition(" ")
        if not blank:
            arg = None
        word = word.lower()

        if word == SERVICE_POWER_CYCLE and arg is None:
            self._send(tagged(OK))
            self.meter.power_cycle()
            return False

        # Whether the line arrived while the Inguard was being programmed,
        # for the faults that apply only then.
        programming = self.meter.upgrading
        # The meter does one thing at a time: while the Inguard is being
        # programmed, a line waits until the programming is over (another
        # IGUPGRADE is answered "!>" at once), unless this meter carries
        # other sessions' lines out at once.
        if (word != "igupgrade" and not self.meter.answer_while_programming
                and not self.meter.wait_not_upgrading(self.killed)):
            return False

        step = _STEP_OF_WORD.get(word)
        kind, delay = (self.faults.remote_fault(step, self.server.count_step(step), programming)
                       if step else (None, 0))
        if kind == "refuse":
            if step == "upgrade":
                # The meter tries, and fails.
                if self.killed.wait(self.meter.upgrade_seconds + delay):
                    return False
                self._send(tagged(FAILED))
            else:
                self._send(tagged(REFUSED))
            return True
        if kind == "close":
            return False
        if kind == "silent":
            self.silent = True
            return True
        if kind == "late" and step != "upgrade" and self.killed.wait(delay):
            return False

        # A broken reply or a reset connection comes while the line is being
        # carried out: for IGUPGRADE, as soon as the programming has begun.
        broken = (lambda: self._break_reply(kind)) if kind in ("nul", "reset") else None
        reply = self._answer(word, arg, delay if kind == "late" else 0, broken, kind)
        if reply is None:
            # Killed while working on it.
            return False
        if kind == "reset":
            return False
        reply = tagged(reply)
        if kind == "cut":
            self._send(reply[:max(len(reply) // 2, 1)])
            return False
        if kind == "duplicate":
            reply += reply[reply.rfind(b"\n", 0, len(reply) - 1) + 1:]
        if kind == "stray":
            reply += STRAY
        self._send(reply)
        return True

    def _break_reply(self, kind):
        """"nul": a line holding a NUL byte, which breaks the framing; the
        rest of the reply follows as usual. "reset": the connection is reset
        (RST) without a reply."""
        if kind == "nul":
            self._send(b"\0\n")
            return
        try:
            self.conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                 struct.pack("ii", 1, 0))
        except OSError:
            pass
        self.conn.close()

    def _answer(self, word, arg, upgrade_delay, broken=None, kind=None):
        """The reply to the line; `broken`, when given, is called once the
        line is being carried out. `kind` is the line's fault, which for
        VERSION? may change the text."""
        if broken is not None and word != "igupgrade":
            broken()
            broken = None
        if word == "l1":
            if arg is not None:
                return REFUSED
            self.mode = COMMAND
            return OK
        if word == "l0":
            if arg is not None:
                return REFUSED
            self.mode = TERMINAL
            self.wizard = False
            return OK
        if self.mode != COMMAND:
            return REFUSED
        if word == "syst:loc" or word == "syst:rwl":
            if arg is not None:
                return REFUSED
            self.meter.set_panel(PANEL_LOCAL if word == "syst:loc"
                                 else PANEL_REMOTE_LOCKED)
            return OK
        if word == "disp:text":
            if arg is None or len(arg) < 2 or arg[0] != '"' or arg[-1] != '"':
                return REFUSED
            self.meter.set_display(arg[1:-1])
            return OK
        if word == "wizard":
            if arg != WIZARD_PASSWORD:
                return REFUSED
            self.wizard = True
            self.meter.wizard_entered_by(self)
            return OK
        if word == "version?":
            if arg is not None:
                return REFUSED
            text = self.meter.version_text()
            if kind == "no-inguard":
                text = ", ".join(item for item in text.split(", ")
                                 if not item.startswith("Inguard "))
            elif kind == "empty":
                text = ""
            return text.encode("utf-8", "surrogateescape") + b"\n" + OK
        if word == "igupgrade":
            if not self.wizard or not arg:
                return REFUSED
            return self._upgrade(arg, upgrade_delay, broken)
        return REFUSED

    def _upgrade(self, path, delay, broken):
        host = firmware.meter_path(self.meter.root, path)
        image = firmware.read_image(host) if host else None
        if image is None:
            return REFUSED
        if not self.meter.begin_upgrade():
            return FAILED
        # The journal's "meter" channel tells when the programming ran, so
        # that a test can see what reached the meter meanwhile.
        self.journal.write("meter", "programming " + path)
        new_version = None
        try:
            if broken is not None:
                broken()
            if self.killed.wait(self.meter.upgrade_seconds + delay):
                return None
            new_version = firmware.image_version(image)
        finally:
            self.meter.end_upgrade(new_version)
            self.journal.write("meter", "programming over, Inguard "
                               + self.meter.snapshot()["inguard_version"])
        return OK


_STEP_OF_WORD = {
    "l1": "l1",
    "l0": "l0",
    "wizard": "wizard",
    "version?": "version",
    "syst:loc": "syst:loc",
    "syst:rwl": "syst:rwl",
    "disp:text": "disp:text",
    "igupgrade": "upgrade",
}


def _family(host):
    return socket.AF_INET6 if ":" in host else socket.AF_INET
