"""The event journal: one line per event, appended and flushed at once, so a
test can read it while the simulator runs.

A line is "<channel> <text>". The text of a received command is written as it
arrived (bytes that are not UTF-8 are written back unchanged); a CR or LF inside
it is written as the two characters \\r or \\n so that one event stays one line.
With times on, each line starts with the moment it was written:
"<seconds since the epoch, to the microsecond> <channel> <text>".
"""

import threading
import time


class Journal:
    def __init__(self, path=None, times=False):
        self._lock = threading.Lock()
        self._file = None
        self._times = times
        if path:
            self._file = open(path, "a", encoding="utf-8",
                              errors="surrogateescape", newline="\n")

    def write(self, channel, text):
        if self._file is None:
            return
        text = text.replace("\r", "\\r").replace("\n", "\\n")
        with self._lock:
            if self._file is None:
                return
            if self._times:
                self._file.write("%.6f " % time.time())
            self._file.write("%s %s\n" % (channel, text))
            self._file.flush()

    def close(self):
        with self._lock:
            if self._file is not None:
                self._file.close()
                self._file = None
