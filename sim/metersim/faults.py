"""Fault switches, given as --fault SPEC (repeatable).

    remote:off             the remote interface does not listen
    remote:close           the remote interface closes each connection at once
    ftp:off                the FTP server does not listen
    ftp:close              the FTP server closes each connection at once,
                           without its greeting
    ftp:silent             the FTP server accepts each connection and never
                           sends its greeting
    login:refuse           FTP PASS is answered 530
    login:refuse:N         the same, for the Nth login only (counted over all
                           sessions since the server started)
    ftp:no-size            the FTP server has no SIZE command (500, not in FEAT)
    ftp:no-mlst            nor MLST and MLSD
    ftp:150-size           a download's 150 reply names the file's size
    ftp:nonsense-size      every size the FTP server names makes no sense: SIZE
                           99999999999999999999, MLST size=99999999999999999999,
                           and with ftp:150-size "(-1 bytes)"
    ftp:hash               the FTP server offers HASH (SHA-1 by default, SHA-256
                           and MD5 through OPTS HASH) in FEAT
    ftp:xsha256            the FTP server offers XSHA256 in FEAT
    STEP:KIND              a remote-interface line; STEP is one of REMOTE_STEPS,
                           KIND one of refuse, close, silent, cut, stray,
                           duplicate, nul, reset, and for version also
                           no-inguard (the text without its Inguard item) and
                           empty (an empty version line)
    STEP:late:SECONDS      the line is answered SECONDS late
    STEP:KIND:N, STEP:late:SECONDS:N
                           the same, for the Nth such line the meter receives
                           only; with N+ for the Nth and every later one
    STEP:KIND:programming, STEP:late:SECONDS:programming
                           the same, for the lines that arrive while the
                           Inguard is being programmed
    VERB:PATH:KIND         an FTP command whose argument is PATH exactly as the
                           client sends it ("*" matches any argument); KIND is
                           refuse (550), close (no reply, control connection
                           closed), silent (no reply, connection left open),
                           or for STOR and RETR: drop (data connection broken
                           in mid-transfer, 426), stall (the data connection
                           stops moving in mid-transfer), hold (the transfer
                           completes but its final reply never comes), and for
                           RETR short (half the file sent, the data connection
                           closed and 226 answered as if it were whole) and
                           reset (half the file sent, the data connection reset
                           and 226 answered), for STOR truncate (half of what
                           arrived kept, 226 answered), for HASH and XSHA256
                           wrong (a digest that is not the file's)
    STOR:PATH:slow         the upload is read at 4 KB/s (4096 bytes a second)
                           through a small receive buffer, so that most of it
                           waits in the client's send queue; while such a
                           fault is on, every passive data connection gets the
                           small buffer
    RETR:PATH:trickle      the download sends one byte a second
    VERB:PATH:preliminary  the reply comes 0.3 s after a "150 working on it"
    VERB:PATH:multiline    the reply comes as a multi-line reply ("ddd-" first)
    VERB:PATH:longline     the reply's line is padded past 6,000 bytes
    VERB:PATH:unsolicited  the reply is followed by "350 extra", asked by no one
    VERB:PATH:bytewise     the reply comes one byte every 5 ms
                           (these five for replies that pyftpdlib sends
                           through respond(): not FEAT's)
"""

import re
from dataclasses import dataclass, field

# The remote-interface line each step stands for, by its command word.
REMOTE_STEPS = {
    "l1": "L1",
    "l0": "L0",
    "wizard": "WIZARD",
    "version": "VERSION?",
    "syst:loc": "SYST:LOC",
    "syst:rwl": "SYST:RWL",
    "disp:text": "DISP:TEXT",
    "upgrade": "IGUPGRADE",
}
REMOTE_KINDS = ("refuse", "close", "silent", "cut", "stray", "duplicate", "nul", "reset",
                "late", "no-inguard", "empty")
# Kinds that only some steps take: the shapes of a version text.
REMOTE_STEP_KINDS = {"no-inguard": ("version",), "empty": ("version",)}
# In place of N: the fault applies while the Inguard is being programmed.
WHILE_PROGRAMMING = "programming"
FTP_KINDS = ("refuse", "close", "silent", "drop", "stall", "hold", "short", "reset", "truncate",
             "wrong", "late")
# Kinds for a slow link or a trickling server.
FTP_PACE_KINDS = ("slow", "trickle")
# Kinds that change how a reply comes, not what it says.
FTP_REPLY_KINDS = ("preliminary", "multiline", "longline", "unsolicited", "bytewise")
FTP_DROP_VERBS = ("STOR", "RETR")
FTP_HASH_VERBS = ("HASH", "XSHA256")
# Kinds that only some verbs take: those that act on a transfer's data
# connection or on what a transfer stores, and a hash command's digest.
FTP_TRANSFER_KINDS = {"drop": FTP_DROP_VERBS, "stall": FTP_DROP_VERBS,
                      "hold": FTP_DROP_VERBS, "short": ("RETR",), "reset": ("RETR",),
                      "truncate": ("STOR",), "wrong": FTP_HASH_VERBS,
                      "slow": ("STOR",), "trickle": ("RETR",)}
_FTP_VERB = re.compile(r"[A-Za-z][A-Za-z0-9]{2,7}")
# Switches that name no step or command: spec -> attribute of Faults.
_SWITCHES = {
    "remote:off": "remote_off",
    "remote:close": "remote_closed",
    "ftp:off": "ftp_off",
    "ftp:close": "ftp_closed",
    "ftp:silent": "ftp_silent",
    "login:refuse": "login_refused",
    "ftp:no-size": "no_size",
    "ftp:no-mlst": "no_mlst",
    "ftp:150-size": "sized_opening",
    "ftp:nonsense-size": "nonsense_size",
    "ftp:hash": "hash",
    "ftp:xsha256": "xsha256",
}


class FaultError(ValueError):
    pass


@dataclass
class Faults:
    remote_off: bool = False
    remote_closed: bool = False
    ftp_off: bool = False
    ftp_closed: bool = False
    ftp_silent: bool = False
    login_refused: bool = False
    # Which login login:refuse:N refuses (None: every one), and how many
    # logins the server has seen.
    refused_login: int = None
    logins: int = 0
    no_size: bool = False
    no_mlst: bool = False
    sized_opening: bool = False
    nonsense_size: bool = False
    hash: bool = False
    xsha256: bool = False
    # step name (a key of REMOTE_STEPS) -> (kind, N or None for every line,
    # seconds late, True when every line from the Nth on, True when only
    # while the Inguard is being programmed)
    remote: dict = field(default_factory=dict)
    # (VERB, path) -> kind
    ftp: dict = field(default_factory=dict)
    # (VERB, path) -> seconds, for the kind "late"
    ftp_delays: dict = field(default_factory=dict)

    def remote_fault(self, step, count, programming=False):
        """(kind, seconds late) for the count-th line of this step the meter
        receives, arriving while the Inguard is being programmed or not;
        kind is None when no fault applies."""
        kind, nth, delay, onward, only_programming = self.remote.get(
            step, (None, None, 0, False, False))
        applies = nth is None or count == nth or (onward and count > nth)
        applies = applies and (programming or not only_programming)
        return (kind, delay) if applies else (None, 0)

    def login_fault(self):
        """Counts a login; True when it is to be refused."""
        self.logins += 1
        return self.login_refused and self.refused_login in (None, self.logins)

    def any_ftp_fault(self, kind):
        return kind in self.ftp.values()

    def ftp_fault(self, verb, path):
        return self.ftp.get((verb, path)) or self.ftp.get((verb, "*"))

    def ftp_delay(self, verb, path):
        """Seconds a "late" FTP command's reply is held back."""
        return self.ftp_delays.get((verb, path), self.ftp_delays.get((verb, "*"), 0))


def parse_faults(specs, remote_allowed=True):
    """Builds Faults from the given specs; raises FaultError for one that is
    not known (or names the remote interface where there is none)."""
    faults = Faults()
    for spec in specs:
        _parse_one(faults, spec, remote_allowed)
    return faults


def _seconds(text):
    delay = float(text)
    if not 0 <= delay < float("inf"):
        raise ValueError(delay)
    return delay


def _remote_fault(spec, step, parts):
    """(kind, N or None, seconds late, onward, only while programming) from
    what follows STEP: in a spec."""
    kind, args = parts[0], parts[1:]
    delay, nth, onward, programming = 0.0, None, False, False
    try:
        if kind == "late":
            delay = _seconds(args.pop(0))
        if args and args[0] == WHILE_PROGRAMMING:
            programming = bool(args.pop(0))
        elif args:
            text = args.pop(0)
            onward = text.endswith("+")
            nth = int(text[:-1] if onward else text)
    except (IndexError, ValueError):
        kind = None
    if kind not in REMOTE_KINDS or args or nth == 0 or (nth is not None and nth < 0):
        raise FaultError("fault %r: kind must be one of %s (late with its seconds), "
                         "and N (or N+) counts from 1" % (spec, ", ".join(REMOTE_KINDS)))
    steps = REMOTE_STEP_KINDS.get(kind)
    if steps and step not in steps:
        raise FaultError("fault %r: %s is for %s only" % (spec, kind, " and ".join(steps)))
    return kind, nth, delay, onward, programming


def _parse_one(faults, spec, remote_allowed):
    lowered = spec.lower()
    switch = _SWITCHES.get(lowered)
    step = next((step for step in REMOTE_STEPS if lowered.startswith(step + ":")), None)
    is_remote = step is not None or lowered.startswith("remote:")
    if is_remote and not remote_allowed:
        raise FaultError("fault %r: this server has no remote interface" % spec)
    if switch:
        setattr(faults, switch, True)
        return
    if lowered.startswith("login:refuse:"):
        count = lowered[len("login:refuse:"):]
        if not count.isdigit() or int(count) == 0:
            raise FaultError("fault %r: N counts from 1" % spec)
        faults.login_refused, faults.refused_login = True, int(count)
        return
    if is_remote:
        if step is None:
            raise FaultError("unknown fault %r" % spec)
        faults.remote[step] = _remote_fault(spec, step, lowered[len(step) + 1:].split(":"))
        return
    verb, sep, rest = spec.partition(":")
    path, sep2, kind = rest.rpartition(":")
    delay = None
    late = path.rpartition(":")
    if late[2] == "late" and late[1]:
        try:
            path, kind, delay = late[0], "late", _seconds(kind)
        except ValueError:
            pass
    if not (sep and sep2 and _FTP_VERB.fullmatch(verb)):
        raise FaultError("unknown fault %r" % spec)
    verb = verb.upper()
    if kind == "late" and delay is None:
        raise FaultError("fault %r: late takes its seconds (VERB:PATH:late:SECONDS)" % spec)
    if kind not in FTP_KINDS + FTP_PACE_KINDS + FTP_REPLY_KINDS:
        raise FaultError("fault %r: kind must be one of %s"
                         % (spec, ", ".join(FTP_KINDS + FTP_PACE_KINDS + FTP_REPLY_KINDS)))
    verbs = FTP_TRANSFER_KINDS.get(kind)
    if verbs and verb not in verbs:
        raise FaultError("fault %r: %s is for %s only"
                         % (spec, kind, " and ".join(verbs)))
    faults.ftp[(verb, path)] = kind
    if delay is not None:
        faults.ftp_delays[(verb, path)] = delay
