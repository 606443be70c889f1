"""meter-ctl: talks to a meter's remote interface from the command line.

    meter-ctl [--host H] [--port P] [--timeout S] version
    meter-ctl [--host H] [--port P] [--timeout S] power-cycle
    meter-ctl [--host H] [--port P] [--timeout S] send LINE...

Exit status: 0 when every line was accepted (=>), 1 when one was refused or
failed or the connection broke, 2 on a usage error.
"""

import argparse
import socket
import sys

PROMPTS = ("=>", "?>", "!>")


class ReplyError(Exception):
    pass


class Connection:
    def __init__(self, host, port, timeout):
        self._sock = socket.create_connection((host, port), timeout=timeout)
        self._file = self._sock.makefile("rb")

    def close(self):
        self._file.close()
        self._sock.close()

    def request(self, line):
        """Sends one line; returns (data lines, prompt)."""
        self._sock.sendall(line.encode("utf-8", "surrogateescape") + b"\n")
        data = []
        while True:
            raw = self._file.readline()
            if not raw.endswith(b"\n"):
                raise ReplyError("the meter closed the connection"
                                 + (" in mid-reply" if raw or data else ""))
            text = raw[:-1].rstrip(b"\r").decode("utf-8", "replace")
            if text in PROMPTS:
                return data, text
            data.append(text)

    def wait_closed(self):
        """Waits until the meter closes the connection."""
        while self._file.read(4096):
            pass


def _version(conn):
    _, prompt = conn.request("L1")
    if prompt != "=>":
        raise ReplyError("L1 answered %s" % prompt)
    data, prompt = conn.request("VERSION?")
    if prompt != "=>" or len(data) != 1:
        raise ReplyError("VERSION? answered %s" % " / ".join(data + [prompt]))
    text = data[0]
    for item in text.split(", ") if text else []:
        print(item)
    return 0


def _power_cycle(conn):
    _, prompt = conn.request("SERVICE:POWERCYCLE")
    if prompt != "=>":
        raise ReplyError("SERVICE:POWERCYCLE answered %s" % prompt)
    conn.wait_closed()
    print("meter power-cycled")
    return 0


def _send(conn, lines):
    status = 0
    for line in lines:
        data, prompt = conn.request(line)
        for text in data:
            print(text)
        print(prompt)
        if prompt != "=>":
            status = 1
    return status


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="meter-ctl", description="Talk to a meter's remote interface.")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=3490)
    parser.add_argument("--timeout", type=float, default=30.0,
                        help="seconds to wait for each reply (default 30)")
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("version", help="print the version items, one a line")
    commands.add_parser("power-cycle", help="power-cycle the meter")
    send = commands.add_parser("send", help="send lines, print each reply")
    send.add_argument("lines", nargs="+", metavar="LINE")
    args = parser.parse_args(argv)

    try:
        conn = Connection(args.host, args.port, args.timeout)
    except OSError as err:
        print("meter-ctl: cannot connect to %s port %d: %s"
              % (args.host, args.port, err.strerror or err), file=sys.stderr)
        return 1
    try:
        if args.command == "version":
            return _version(conn)
        if args.command == "power-cycle":
            return _power_cycle(conn)
        return _send(conn, args.lines)
    except (ReplyError, OSError) as err:
        sys.stdout.flush()
        print("meter-ctl: %s" % err, file=sys.stderr)
        return 1
    finally:
        conn.close()
