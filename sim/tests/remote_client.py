"""A bare client of the meter's remote interface, for checking the protocol
itself."""

import socket

from metersim.launch import SimError

PROMPTS = ("=>", "?>", "!>")


class RemoteClient:
    """One connection to the remote interface."""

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
