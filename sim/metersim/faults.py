"""Fault switches, given as --fault SPEC (repeatable).

    remote:off             the remote interface does not listen
    ftp:off                the FTP server does not listen
    login:refuse           FTP PASS is answered 530
    STEP:KIND              a remote-interface line; STEP is one of REMOTE_STEPS,
                           KIND one of refuse, close, silent, cut
    VERB:PATH:KIND         an FTP command whose argument is PATH exactly as the
                           client sends it ("*" matches any argument); KIND is
                           refuse (550), close (no reply, control connection
                           closed), or for STOR and RETR drop (data connection
                           broken in mid-transfer, 426)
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
REMOTE_KINDS = ("refuse", "close", "silent", "cut")
FTP_KINDS = ("refuse", "close", "drop")
FTP_DROP_VERBS = ("STOR", "RETR")
_FTP_VERB = re.compile(r"[A-Za-z]{3,4}")


class FaultError(ValueError):
    pass


@dataclass
class Faults:
    remote_off: bool = False
    ftp_off: bool = False
    login_refused: bool = False
    # step name (a key of REMOTE_STEPS) -> kind
    remote: dict = field(default_factory=dict)
    # (VERB, path) -> kind
    ftp: dict = field(default_factory=dict)

    def remote_fault(self, step):
        return self.remote.get(step)

    def ftp_fault(self, verb, path):
        return self.ftp.get((verb, path)) or self.ftp.get((verb, "*"))


def parse_faults(specs, remote_allowed=True):
    """Builds Faults from the given specs; raises FaultError for one that is
    not known (or names the remote interface where there is none)."""
    faults = Faults()
    for spec in specs:
        _parse_one(faults, spec, remote_allowed)
    return faults


def _parse_one(faults, spec, remote_allowed):
    lowered = spec.lower()
    if lowered == "ftp:off":
        faults.ftp_off = True
        return
    if lowered == "login:refuse":
        faults.login_refused = True
        return
    step, _, kind = spec.rpartition(":")
    if lowered == "remote:off" or step.lower() in REMOTE_STEPS:
        if not remote_allowed:
            raise FaultError("fault %r: this server has no remote interface" % spec)
        if lowered == "remote:off":
            faults.remote_off = True
            return
        if kind not in REMOTE_KINDS:
            raise FaultError("fault %r: kind must be one of %s"
                             % (spec, ", ".join(REMOTE_KINDS)))
        faults.remote[step.lower()] = kind
        return
    verb, sep, rest = spec.partition(":")
    path, sep2, kind = rest.rpartition(":")
    if not (sep and sep2 and _FTP_VERB.fullmatch(verb)):
        raise FaultError("unknown fault %r" % spec)
    verb = verb.upper()
    if kind not in FTP_KINDS:
        raise FaultError("fault %r: kind must be one of %s"
                         % (spec, ", ".join(FTP_KINDS)))
    if kind == "drop" and verb not in FTP_DROP_VERBS:
        raise FaultError("fault %r: only %s transfers can be dropped"
                         % (spec, " and ".join(FTP_DROP_VERBS)))
    faults.ftp[(verb, path)] = kind
