"""The meter-wide state: front panel, display, firmware versions, power
cycles and open remote sessions. Every change is written to the state file
(when there is one) as one JSON object, atomically: a temporary file beside it
is written and renamed over it."""

import json
import os
import sys
import threading

from . import firmware

MODEL = "U69 Meter"
SERIAL = "58310042"
DEFAULT_INGUARD = "1.12"
DEFAULT_OUTGUARD = "3.07"

PANEL_LOCAL = "local"
PANEL_REMOTE_LOCKED = "remote-locked"


class Meter:
    def __init__(self, root, state_path=None, version_text=None,
                 inguard_version=DEFAULT_INGUARD,
                 outguard_version=DEFAULT_OUTGUARD, upgrade_seconds=2.0,
                 answer_while_programming=False):
        self.root = root
        self.upgrade_seconds = upgrade_seconds
        # True: while one session programs the Inguard, the lines of other
        # sessions are carried out at once (as some meters do); False: they
        # wait until the programming is over.
        self.answer_while_programming = answer_while_programming
        self._state_path = state_path
        self._static_version_text = version_text
        self._lock = threading.RLock()
        self.panel = PANEL_LOCAL
        self.display = ""
        self.inguard_version = inguard_version
        # At start-up the Outguard runs the image present, if any; a root
        # without one stands for a meter as delivered.
        self.outguard_version = firmware.outguard_version(root, outguard_version)
        self.power_cycles = 0
        self.wizard_entered = False
        self.upgrading = False
        self._upgrade_over = threading.Condition(self._lock)
        self._sessions = set()
        self._last_session = None
        # Called (without arguments) at each power cycle, to end the FTP
        # sessions as a reboot would.
        self.on_power_cycle = []
        self._write_state()

    # --- what the remote interface reports

    def version_text(self):
        if self._static_version_text is not None:
            return self._static_version_text
        with self._lock:
            return "%s, SN %s, Inguard %s, Outguard %s" % (
                MODEL, SERIAL, self.inguard_version, self.outguard_version)

    # --- changes

    def set_panel(self, panel):
        with self._lock:
            self.panel = panel
            self._write_state()

    def set_display(self, text):
        with self._lock:
            self.display = text
            self._write_state()

    def session_opened(self, session):
        with self._lock:
            self._sessions.add(session)
            self._last_session = session
            self.wizard_entered = False
            self._write_state()

    def session_closed(self, session):
        with self._lock:
            self._sessions.discard(session)
            self._write_state()

    def wizard_entered_by(self, session):
        with self._lock:
            if session is self._last_session:
                self.wizard_entered = True
                self._write_state()

    def begin_upgrade(self):
        """Claims the Inguard for programming; False while another session
        is programming it."""
        with self._lock:
            if self.upgrading:
                return False
            self.upgrading = True
            return True

    def end_upgrade(self, new_version=None):
        with self._lock:
            self.upgrading = False
            if new_version is not None:
                self.inguard_version = new_version
                self._write_state()
            self._upgrade_over.notify_all()

    def wait_not_upgrading(self, killed):
        """Waits until no session is programming the Inguard; False when
        `killed` (an Event) is set first."""
        with self._lock:
            while self.upgrading and not killed.is_set():
                self._upgrade_over.wait(0.1)
            return not killed.is_set()

    def power_cycle(self):
        """Restarts the meter: every FTP and remote session ends, the panel
        goes back to local control, the display clears, and the Outguard
        starts from its image again. The state file changes once the FTP
        sessions are gone, and the remote sessions close after that, so a
        client that sees either knows the restart is over."""
        for hook in self.on_power_cycle:
            hook()
        with self._lock:
            self.power_cycles += 1
            self.panel = PANEL_LOCAL
            self.display = ""
            self.outguard_version = firmware.outguard_version(self.root)
            self._write_state()
            sessions = list(self._sessions)
        for session in sessions:
            session.kill()

    def sessions(self):
        with self._lock:
            return list(self._sessions)

    # --- the state file

    def snapshot(self):
        with self._lock:
            return {
                "panel": self.panel,
                "display": self.display,
                "inguard_version": self.inguard_version,
                "outguard_version": self.outguard_version,
                "version_text": self.version_text(),
                "power_cycles": self.power_cycles,
                "sessions": len(self._sessions),
                "wizard_entered": self.wizard_entered,
            }

    def _write_state(self):
        if not self._state_path:
            return
        with self._lock:
            data = json.dumps(self.snapshot(), indent=2, sort_keys=True) + "\n"
            directory, name = os.path.split(os.path.abspath(self._state_path))
            tmp = os.path.join(directory, ".%s.%d.tmp" % (name, os.getpid()))
            try:
                with open(tmp, "w", encoding="utf-8") as f:
                    f.write(data)
                os.replace(tmp, self._state_path)
            except OSError as err:
                # The meter goes on; whoever reads the state file will see
                # it is stale.
                sys.stderr.write("meter-sim: cannot write %s: %s\n"
                                 % (self._state_path, err))
