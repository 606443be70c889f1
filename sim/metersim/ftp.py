"""The FTP server, on pyftpdlib: the meter's own (its built-in account) and the
plain file server share it. It journals every command line and connection,
and carries the FTP fault switches.

pyftpdlib is single-threaded: its IO loop runs in a thread of its own, and
other threads hand it work through a queue that the loop drains between two
polls.
"""

import hashlib
import logging
import os
import queue
import re
import socket
import struct
import threading

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler, PassiveDTP
from pyftpdlib.ioloop import IOLoop
from pyftpdlib.servers import FTPServer

from .faults import FTP_REPLY_KINDS

FULL_PERMISSIONS = "elradfmwMT"

# Commands that start a data transfer; a pending drop belongs to the next one.
_TRANSFER_COMMANDS = {"RETR", "STOR", "APPE", "STOU", "LIST", "NLST", "MLSD"}
# How long the IO loop waits for socket events before it looks at its queue.
_POLL_SECONDS = 0.1
# The algorithms HASH offers (ftp:hash), the first the session's default.
_HASH_ALGORITHMS = {"SHA-1": hashlib.sha1, "SHA-256": hashlib.sha256, "MD5": hashlib.md5}
# The hash commands, for pyftpdlib's table of commands.
_HASH_COMMANDS = {
    "HASH": dict(perm="r", auth=True, arg=True,
                 help="Syntax: HASH <SP> file-name (digest of a file)."),
    "XSHA256": dict(perm="r", auth=True, arg=True,
                    help="Syntax: XSHA256 <SP> file-name (SHA-256 of a file)."),
}
# The pace of a slow upload (STOR:PATH:slow): SLOW_READ bytes every
# SLOW_PAUSE seconds, 4 KB/s, through a receive buffer of SLOW_BUFFER bytes
# (the kernel doubles it).
SLOW_READ = 512
SLOW_PAUSE = 0.125
SLOW_BUFFER = 4096
# The size ftp:nonsense-size names: more than any count of bytes can hold.
NONSENSE_SIZE = "99999999999999999999"
# The pace of a trickling download (RETR:PATH:trickle): one byte each
# TRICKLE_PAUSE seconds.
TRICKLE_PAUSE = 1.0

logger = logging.getLogger("pyftpdlib")


class SimDTPHandler(DTPHandler):
    """A data connection with the transfer faults of its command: drop
    (broken in mid-transfer: the connection is reset, so the client's read or
    write fails, not just ends, and the control connection answers 426),
    stall (stops moving in mid-transfer), short (a download ends after half
    the file, and 226 is answered), reset (a download is reset after half the
    file, and 226 is answered), truncate (an upload arrives whole, half of it
    is kept and 226 answered), hold (no final reply)."""

    def __init__(self, sock, cmd_channel):
        self._drop = False
        self._fault = None
        self._drop_after = None  # bytes sent before a download is broken
        self._stalled = False
        super().__init__(sock, cmd_channel)

    def _take_fault(self):
        fault = self.cmd_channel.pending_fault
        self.cmd_channel.pending_fault = None
        return fault

    def _stall(self):
        """Stops moving data: the IO loop no longer looks at the socket
        (a close by the client is still seen)."""
        self._stalled = True
        self.modify_ioloop_events(0)

    def initiate_send(self):
        if not self._stalled:
            super().initiate_send()

    def _pause(self, seconds, events):
        """Stops watching the socket for `seconds`, then watches it for
        `events` again: a slow or trickling peer's pace."""
        self.del_channel()

        def resume():
            if not self._closed:
                self.add_channel(events=events)
        self.ioloop.call_later(seconds, resume, _errback=self.handle_error)

    def close(self):
        if self._fault == "hold":
            self._resp = ()
        if (self._fault == "truncate" and self.receive and self.transfer_finished
                and self.file_obj is not None and not self.file_obj.closed):
            # A flash that filled up, or an embedded server that does not
            # check its writes: the copy is short, the reply positive.
            self.file_obj.flush()
            self.file_obj.truncate(self.file_obj.tell() // 2)
        super().close()

    # --- upload (STOR): keep half of the first chunk, then break

    def enable_receiving(self, type, cmd):
        super().enable_receiving(type, cmd)
        self._fault = self._take_fault()
        self._drop = self._fault == "drop"
        if self._fault == "stall":
            self._stall()
        if self._fault == "slow":
            self.ac_in_buffer_size = SLOW_READ

    def handle_read(self):
        if self._stalled:
            return None
        if self._fault == "slow":
            super().handle_read()
            if not self._closed:
                self._pause(SLOW_PAUSE, self.ioloop.READ)
            return None
        if not self._drop:
            return super().handle_read()
        try:
            chunk = self.socket.recv(self.ac_in_buffer_size)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            chunk = b""
        kept = chunk[:len(chunk) // 2]
        if kept:
            self.tot_bytes_received += len(kept)
            try:
                self.file_obj.write(kept)
            except OSError:
                pass
        self._break()

    handle_read_event = handle_read

    # --- download (RETR): send half of the file, then break, stall, reset
    # or end

    def push_with_producer(self, producer):
        self._fault = self._take_fault()
        if self._fault in ("drop", "stall", "short", "reset"):
            self._drop = self._fault == "drop"
            try:
                size = os.fstat(producer.file.fileno()).st_size
            except (AttributeError, OSError):
                size = 0
            self._drop_after = size // 2
        super().push_with_producer(producer)

    def use_sendfile(self):
        return self._drop_after is None and self._fault != "trickle" and super().use_sendfile()

    def send(self, data):
        if self._fault == "trickle":
            sent = super().send(data[:1])
            if not self._closed:
                self._pause(TRICKLE_PAUSE, self.ioloop.WRITE)
            return sent
        if self._drop_after is None:
            return super().send(data)
        if self._stalled:
            return 0
        room = self._drop_after - self.tot_bytes_sent
        sent = super().send(data[:room]) if room > 0 else 0
        if self.tot_bytes_sent >= self._drop_after:
            if self._fault == "drop":
                self._break()
            elif self._fault == "stall":
                self._stall()
            elif self._fault == "reset":
                # A broken connection that the server reports as whole.
                self._break("226 Transfer complete.")
            else:
                # A plain close and a positive reply, as if the file ended.
                self.transfer_finished = True
                self._resp = ("226 Transfer complete.", logger.debug)
                DTPHandler.close(self)
        return sent

    def handle_close(self):
        if self._drop:
            # The client closed first, or the data ran out before the break.
            self._break()
        else:
            super().handle_close()

    def _break(self, reply="426 Connection closed; transfer aborted."):
        if self._closed:
            return
        try:
            # Linger with a zero timeout: close() sends a reset, not a FIN.
            self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                   struct.pack("ii", 1, 0))
        except OSError:
            pass
        self.transfer_finished = False
        self._resp = (reply, logger.info)
        self.close()


class SimPassiveDTP(PassiveDTP):
    """A passive data connection's listener; with a slow upload among the
    faults, the connections it accepts get a small receive buffer, set
    before they are made so that the window they offer is small from the
    first byte."""

    def listen(self, num):
        if self.cmd_channel.faults.any_ftp_fault("slow"):
            self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SLOW_BUFFER)
        return super().listen(num)


class SimFTPHandler(FTPHandler):
    """Set per server by make_handler(): journal, faults, and the commands
    the faults leave (proto_cmds)."""

    journal = None
    faults = None
    dtp_handler = SimDTPHandler
    passive_dtp = SimPassiveDTP
    auth_failed_timeout = 0
    pending_fault = None
    _journaled_connect = False
    # The algorithm HASH uses in this session, and whether the next hash
    # reply gives a wrong digest.
    _hash_algorithm = "SHA-1"
    _wrong_digest = False
    # The size of the file the RETR under way sends (ftp:150-size).
    _retr_size = None
    # The command being carried out (ftp:nonsense-size).
    _command = None

    def handle(self):
        self._journaled_connect = True
        self.journal.write("ftp", "connect")
        if self.faults.ftp_closed:
            self.close()
            return
        if self.faults.ftp_silent:
            self.on_connect()
            return
        super().handle()

    def close(self):
        first = not getattr(self, "_closed", True)
        super().close()
        if first and self._journaled_connect:
            self.journal.write("ftp", "disconnect")

    # While a "late" command waits, the commands after it wait behind it, so
    # that replies still come in order.
    _held = None

    def pre_process_command(self, line, cmd, arg):
        self.journal.write("ftp", line)
        if self._held is not None:
            self._held.append((line, cmd, arg))
            return
        self._carry_out(line, cmd, arg)

    def _carry_out(self, line, cmd, arg):
        if cmd == "PASS" and not self.authenticated and self.faults.login_fault():
            self.username = ""
            self.respond("530 Login incorrect.")
            return
        kind = self.faults.ftp_fault(cmd, arg)
        if kind == "close":
            self.close()
            return
        if kind == "silent":
            return
        if kind == "refuse":
            if cmd == "RNTO":
                self._rnfr = None
            self.respond("550 Requested action not taken.")
            return
        if kind == "late":
            # Carried out and answered once the delay is over, unless the
            # connection has ended meanwhile; then the commands held behind it.
            self._held = []

            def carry_out():
                held, self._held = self._held, None
                if getattr(self, "_closed", True):
                    return
                super(SimFTPHandler, self).pre_process_command(line, cmd, arg)
                for n, entry in enumerate(held):
                    if self._held is not None:
                        self._held.extend(held[n:])
                        return
                    self._carry_out(*entry)
            self.ioloop.call_later(self.faults.ftp_delay(cmd, arg), carry_out)
            return
        self._command = cmd
        if cmd in _TRANSFER_COMMANDS:
            self.pending_fault = kind
        self._wrong_digest = kind == "wrong"
        self._reply_fault = kind if kind in FTP_REPLY_KINDS else None
        if cmd == "OPTS" and self.faults.hash and arg.upper().split(" ")[0] == "HASH":
            self._opts_hash(arg[4:].strip().upper())
            return
        super().pre_process_command(line, cmd, arg)

    # --- what the file commands offer: FEAT, HASH, XSHA256, the 150 reply

    def ftp_FEAT(self, line):
        extra = self._extra_feats
        self._extra_feats = list(extra)
        if self.faults.hash:
            self._extra_feats.append("HASH " + ";".join(
                name + ("*" if name == self._hash_algorithm else "") for name in _HASH_ALGORITHMS))
        if self.faults.xsha256:
            self._extra_feats.append("XSHA256")
        try:
            super().ftp_FEAT(line)
        finally:
            self._extra_feats = extra

    def _opts_hash(self, name):
        if name and name not in _HASH_ALGORITHMS:
            self.respond("501 Unknown algorithm.")
            return
        if name:
            self._hash_algorithm = name
        self.respond("200 " + self._hash_algorithm)

    def _digest(self, path, algorithm):
        """The file's digest in hex, or None after a 550 reply."""
        try:
            with open(path, "rb") as file:
                digest = _HASH_ALGORITHMS[algorithm](file.read()).hexdigest()
        except OSError as err:
            self.respond("550 %s." % (err.strerror or err))
            return None
        if self._wrong_digest:
            digest = ("0" if digest[0] != "0" else "1") + digest[1:]
        return digest

    def ftp_HASH(self, path):
        digest = self._digest(path, self._hash_algorithm)
        if digest is not None:
            size = os.path.getsize(path)
            self.respond("213 %s 0-%d %s %s" % (self._hash_algorithm, max(size - 1, 0), digest,
                                                self.fs.fs2ftp(path)))

    def ftp_XSHA256(self, path):
        digest = self._digest(path, "SHA-256")
        if digest is not None:
            self.respond("250 " + digest)

    def ftp_RETR(self, file):
        try:
            self._retr_size = os.path.getsize(file)
        except OSError:
            self._retr_size = None
        return super().ftp_RETR(file)

    # How the next reply comes (a kind of FTP_REPLY_KINDS), or None.
    _reply_fault = None

    def respond(self, resp, logfun=logger.debug):
        # As vsftpd does: "150 Opening BINARY mode data connection for x
        # (1234 bytes)."
        if (self.faults.sized_opening and self._retr_size is not None
                and resp.startswith(("125 ", "150 "))):
            size = -1 if self.faults.nonsense_size else self._retr_size
            resp = "150 Opening BINARY mode data connection (%d bytes)." % size
            self._retr_size = None
        if self.faults.nonsense_size and self._command == "SIZE" and resp.startswith("213 "):
            resp = "213 " + NONSENSE_SIZE
        kind, self._reply_fault = self._reply_fault, None
        if kind == "preliminary":
            self.push("150 working on it\r\n")
            self.ioloop.call_later(0.3, lambda: super(SimFTPHandler, self).respond(resp, logfun))
        elif kind == "multiline":
            self.push("%s-the reply follows\r\n" % resp[:3])
            super().respond(resp, logfun)
        elif kind == "longline":
            super().respond(resp + " " + "x" * 6000, logfun)
        elif kind == "unsolicited":
            self.push(resp + "\r\n350 extra\r\n")
        elif kind == "bytewise":
            for n, byte in enumerate(resp + "\r\n"):
                self.ioloop.call_later(0.005 * n, lambda byte=byte: self.push(byte))
        else:
            super().respond(resp, logfun)

    def push(self, data):
        # MLST's facts line goes out through push, not respond.
        if self.faults.nonsense_size and self._command == "MLST":
            data = re.sub(r"(?i)\bsize=\d+;", "size=%s;" % NONSENSE_SIZE, data)
        super().push(data)


def _commands(faults):
    """pyftpdlib's table of commands, less and more as the faults say."""
    commands = dict(FTPHandler.proto_cmds)
    if faults.no_size:
        del commands["SIZE"]
    if faults.no_mlst:
        del commands["MLST"], commands["MLSD"]
    if faults.hash:
        commands["HASH"] = _HASH_COMMANDS["HASH"]
    if faults.xsha256:
        commands["XSHA256"] = _HASH_COMMANDS["XSHA256"]
    return commands


def make_handler(journal, faults, user, password, home, banner,
                 idle_seconds=300):
    authorizer = DummyAuthorizer()
    authorizer.add_user(user, password, home, perm=FULL_PERMISSIONS)
    return type("ConfiguredFTPHandler", (SimFTPHandler,), {
        "journal": journal,
        "faults": faults,
        "proto_cmds": _commands(faults),
        "authorizer": authorizer,
        "banner": banner,
        # A control connection idle this long is closed (421), as common
        # FTP servers do after five minutes.
        "timeout": idle_seconds,
    })


class FtpService:
    """An FTP server listening on (host, port), run by its own thread. More
    servers can share that thread (add()): meter-sim --meters runs one per
    simulated meter."""

    def __init__(self, handler, host, port):
        self._ioloop = IOLoop()
        self.server = self.add(handler, host, port)
        self.address = self.server.address
        self._tasks = queue.SimpleQueue()
        self._stopping = False
        self._thread = threading.Thread(target=self._run, name="ftp",
                                        daemon=True)

    def add(self, handler, host, port):
        """Listens on (host, port) too, with its own handler (journal,
        faults, account); call before start(). Returns the server."""
        return FTPServer((host, port), handler, ioloop=self._ioloop)

    def start(self):
        self._thread.start()

    def _run(self):
        try:
            while not self._stopping:
                self._ioloop.loop(_POLL_SECONDS, blocking=False)
                self._run_tasks()
        finally:
            # Ends every connection (each journals its disconnect).
            self._ioloop.close()
            self._run_tasks()

    def _run_tasks(self):
        while True:
            try:
                task, done = self._tasks.get_nowait()
            except queue.Empty:
                return
            try:
                task()
            except Exception:
                logger.exception("FTP task failed")
            finally:
                done.set()

    def call(self, task, timeout=5):
        """Runs task() in the IO loop's thread and waits for it."""
        done = threading.Event()
        self._tasks.put((task, done))
        if threading.current_thread() is not self._thread:
            done.wait(timeout)

    def close_sessions(self, server=None):
        """Ends every FTP session (as a reboot of the meter does), or only
        those of one server that add() returned."""
        def close_all():
            for channel in list(self._ioloop.socket_map.values()):
                if isinstance(channel, SimFTPHandler) and server in (None, channel.server):
                    channel.close()
        if self._thread.is_alive():
            self.call(close_all)

    def stop(self):
        self._stopping = True
        if self._thread.is_alive():
            self._thread.join(5)
        else:
            self._ioloop.close()
