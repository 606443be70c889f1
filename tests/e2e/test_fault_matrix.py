"""The fault matrix: every network step of a run failing in each way it can
(refused, closed, dropped in mid-transfer, silent past its reply time-out, cut
off in mid-reply), one row a cell. Each row states the exit status, the whole
console transcript, everything that reached the meter's remote interface and
FTP server (every connection closed again) and what the meter holds
afterwards."""
import hashlib
import os
import re

import pytest

from metersim.account import METER_PASSWORD, METER_USER, WIZARD_PASSWORD
from conftest import NEW
from metersim.launch import FILE_COMMANDS
from toolhelpers import (
    CHECKLIST, COMPLETED, DOWNLOAD_INGUARD, DOWNLOAD_OUTGUARD, ETHERNET_HINT, FROM_SERVER,
    INGUARD_HEADER, INGUARD_INSTALLED, INGUARD_REQUEST, INGUARD_RETRY, INGUARD_UPLOAD,
    INSTALL_INGUARD, INSTALL_OUTGUARD, LOCKED, METER, OUTGUARD_HEADER, OUTGUARD_INSTALLED,
    OUTGUARD_RETRY, OUTGUARD_UPLOAD, PREPARED, PREPARED_OUTPUT, RELEASE, RELEASED, REMOTE_CONNECTED,
    REMOTE_UNREACHABLE, SERVER_PASSWORD, SERVER_USER, UPGRADE_REQUEST, retrieved, run_tool, text, upgrade,
)

# A run gets SLACK seconds, and REPLY_WAIT more for a silent meter. The rows
# of the remote interface shorten the tool's waits by TIME_SCALE.
REPLY_WAIT = 5
SLACK = 4
TIME_SCALE = "0.05"


def time_limit(fault):
    # A lock or a release the meter does not confirm goes out once more,
    # the release on a fresh connection: more to do for a slow machine.
    retried = fault.startswith(("syst:loc", "syst:rwl"))
    return SLACK + (REPLY_WAIT if ":silent" in fault or retried else 0)


UNRELEASED = ("syst:loc: the meter did not confirm the release of its front panel; "
              "it may stay locked until the meter is power-cycled")
UNLOCKED = ("syst:rwl: the meter did not confirm the lock of its front panel; "
            "it may not be locked during the upgrade")


def assert_outcome(run, status, output, cause=r".+", warnings=()):
    """The exit status and the whole console transcript; a failed run says
    why in exactly one line on standard error (matching `cause`), and a run
    that went through says nothing there. Of the `warnings`, one about the
    lock comes before that line, one about the release after it."""
    assert (run.returncode, text(run)) == (status, CHECKLIST + output)
    errors = run.stderr.decode("utf-8", "replace")
    said = lambda warning: (re.escape("meter-upgrade: %s\n" % warning)
                            if warning in warnings else "")
    expected = (said(UNLOCKED) + ("" if status == 0 else r"meter-upgrade: (%s)\n" % cause)
                + said(UNRELEASED))
    assert re.fullmatch(expected, errors), errors


# ---- what the meter and the PC hold afterwards

def age(data, name, images):
    """"old" or "new" firmware, "partial" (a strict start of the new image),
    or the first bytes of anything else."""
    for kind in ("old", "new"):
        if data == images.content(name, kind):
            return kind
    new = images.content(name, "new")
    return "partial" if len(data) < len(new) and new.startswith(data) else data[:32]


def ages(folder, names, images):
    """What each file of `names` in `folder` holds; absent files are left out."""
    return {name: age((folder / name).read_bytes(), name, images)
            for name in names if (folder / name).exists()}


def on_meter(sim, images):
    return ages(sim.root / "usr/bin", ("u69_nios.flash", "zfp", "zfp.new"), images)


def meter_files(ig="old", og="old", og_new=None):
    files = {"u69_nios.flash": ig, "zfp": og, "zfp.new": og_new}
    return {name: kind for name, kind in files.items() if kind is not None}


# ---- FTP journals

# The journal lines of an FTP session that the rows compare: the connection,
# the login, the commands that act on files, QUIT.
SESSION = FILE_COMMANDS + ("CONNECT", "DISCONNECT", "USER", "PASS", "QUIT")


def session(user, password, commands, closed):
    """The session's journal; QUIT comes unless the server closed the control
    connection (after which the tool sends nothing the server could see)."""
    return ["connect", f"USER {user}", f"PASS {password}", *commands,
            *([] if closed else ["QUIT"]), "disconnect"]


def meter_session(*commands, closed=False):
    return session(METER_USER, METER_PASSWORD, commands, closed)


def server_session(*commands, closed=False):
    return session(SERVER_USER, SERVER_PASSWORD, commands, closed)


# ---- the remote interface: connection, command mode, Wizard, version, the
# front panel at the lock step and at the release, the Inguard request

NO_COMMAND_MODE = REMOTE_CONNECTED + "Unable to switch command mode\n"
NO_WIZARD = REMOTE_CONNECTED + "Unable to use the Wizard mode.\n"
NO_VERSION = REMOTE_CONNECTED + "Unable to retrieve version information.\n"
INSTALLED = INGUARD_INSTALLED + OUTGUARD_INSTALLED + COMPLETED
OUTGUARD_ONLY = OUTGUARD_INSTALLED + COMPLETED
REQUEST_FAILED = INGUARD_HEADER + INGUARD_UPLOAD + "done.\n" + INGUARD_REQUEST + INGUARD_RETRY
BREAKS = ("close", "silent", "cut")
UPGRADED = PREPARED + LOCKED + [UPGRADE_REQUEST]
# Once a reply was lost (the meter closed, stayed silent or cut it off), the
# next request goes out on a fresh connection after the lines that re-enter
# the command mode and, once entered, the Wizard mode.
REENTERED = ["connect", "L1"]
REENTERED_WIZARD = REENTERED + [f"WIZARD {WIZARD_PASSWORD}"]

# Which images reached the meter over FTP: its journal there and its files.
UPLOADS = {
    None: ([], meter_files()),
    "ig": (meter_session(*INSTALL_INGUARD), meter_files(ig="new")),
    "og": (meter_session(*INSTALL_OUTGUARD), meter_files(og="new")),
    "igog": (meter_session(*INSTALL_INGUARD, *INSTALL_OUTGUARD), meter_files(ig="new", og="new")),
}

def remote_row(mode, fault, status, output, commands, uploads, panel="local", inguard="1.12",
               warnings=()):
    return pytest.param(mode, fault, status, output, commands, uploads, (panel, inguard), warnings,
                        id=f"{mode}-{fault}")


def lines_received(journal):
    """The remote journal without disconnects, and without the connects of
    connections that received no line: which connections end when depends
    on timing, what the meter received does not."""
    lines = [line for line in journal if line != "disconnect"]
    return [line for i, line in enumerate(lines)
            if line != "connect" or (i + 1 < len(lines) and lines[i + 1] != "connect")]


LOCK_FAULTS = [("syst:loc:{}:1", 1), ("syst:rwl:{}:1", 2), ("disp:text:{}", 3)]
LOCAL, LOCK, ANNOUNCE = LOCKED
# The release once more, on a fresh connection, when the first went
# unconfirmed.
RELEASED_AGAIN = RELEASE + ["connect", "L1"] + RELEASE


def relocked(sent):
    """The lock step broke at its `sent`-th command: the commands after it
    go out on a fresh connection, the lock (syst:rwl) once more when it was
    the one that broke."""
    return PREPARED + LOCKED[:sent] + REENTERED_WIZARD + LOCKED[sent - (sent == 2):]


REMOTE_ROWS = [
    remote_row("og", "remote:off", 0, REMOTE_UNREACHABLE + OUTGUARD_ONLY, [], "og"),
    remote_row("igog", "remote:off", 4, REMOTE_UNREACHABLE + ETHERNET_HINT, [], None),
    remote_row("igog", "remote:close", 7, NO_COMMAND_MODE, [], None),

    remote_row("igog", "L1:refuse", 7, NO_COMMAND_MODE, ["connect", "L1"] + RELEASE, None),
    # Every L1 breaks, also the one that re-enters the command mode before
    # the release; a silent meter still receives the release.
    *[remote_row("igog", f"L1:{kind}", 7, NO_COMMAND_MODE,
                 ["connect", "L1"] + REENTERED + (RELEASE if kind == "silent" else []), None)
      for kind in BREAKS],

    remote_row("igog", "wizard:refuse", 7, NO_WIZARD, PREPARED[:3] + RELEASE, None),
    *[remote_row("igog", f"wizard:{kind}", 7, NO_WIZARD, PREPARED[:3] + REENTERED + RELEASE, None)
      for kind in BREAKS],
    remote_row("og", "wizard:refuse", 0, NO_WIZARD + OUTGUARD_ONLY,
               PREPARED[:3] + LOCKED + RELEASE, "og"),
    *[remote_row("og", f"wizard:{kind}", 0, NO_WIZARD + OUTGUARD_ONLY,
                 PREPARED[:3] + REENTERED + LOCKED + RELEASE, "og")
      for kind in BREAKS],

    # A lost version reply never ends the run: the lock and the Inguard
    # request reach the meter on a fresh connection.
    remote_row("igog", "version:refuse", 0, NO_VERSION + INSTALLED, UPGRADED + RELEASE, "igog",
               inguard="2.04"),
    *[remote_row("igog", f"version:{kind}", 0, NO_VERSION + INSTALLED,
                 PREPARED + REENTERED_WIZARD + LOCKED + [UPGRADE_REQUEST] + RELEASE, "igog",
                 inguard="2.04")
      for kind in BREAKS],
    *[remote_row("og", f"version:{kind}", 0, NO_VERSION + OUTGUARD_ONLY,
                 PREPARED + REENTERED_WIZARD + LOCKED + RELEASE, "og")
      for kind in BREAKS],

    # The lock step: syst:loc (its first time only: the second is the
    # release), syst:rwl, disp:text "UPGRADING...". Whatever breaks, the
    # commands after it, the Inguard request and the release reach the
    # meter. The lock itself, syst:rwl, goes out once more when the meter
    # did not confirm it; confirmed neither time, the run says so and goes on.
    *[remote_row("igog", fault.format("refuse"), 0, PREPARED_OUTPUT + INSTALLED,
                 PREPARED + LOCKED[:sent] + LOCKED[sent - (sent == 2):] + [UPGRADE_REQUEST] + RELEASE,
                 "igog", inguard="2.04")
      for fault, sent in LOCK_FAULTS],
    remote_row("igog", "syst:rwl:refuse", 0, PREPARED_OUTPUT + INSTALLED,
               PREPARED + [LOCAL, LOCK, LOCK, ANNOUNCE, UPGRADE_REQUEST] + RELEASE, "igog",
               inguard="2.04", warnings=(UNLOCKED,)),
    *[remote_row("igog", fault.format(kind), 0, PREPARED_OUTPUT + INSTALLED,
                 relocked(sent) + [UPGRADE_REQUEST] + RELEASE, "igog", inguard="2.04")
      for fault, sent in LOCK_FAULTS for kind in BREAKS],
    *[remote_row("igog", f"syst:rwl:{kind}", 0, PREPARED_OUTPUT + INSTALLED,
                 PREPARED + [LOCAL, LOCK] + REENTERED_WIZARD + [LOCK] + REENTERED_WIZARD
                 + [ANNOUNCE, UPGRADE_REQUEST] + RELEASE, "igog", inguard="2.04",
                 warnings=(UNLOCKED,))
      for kind in BREAKS],
    *[remote_row("og", fault.format(kind), 0, PREPARED_OUTPUT + OUTGUARD_ONLY,
                 relocked(sent) + RELEASE, "og")
      for (fault, sent), kind in zip(LOCK_FAULTS, ("silent", "cut", "close"))],

    # The release: the second syst:loc. The upgrade went through, whatever
    # the panel does. A release the meter did not confirm goes out once more
    # on a fresh connection; unconfirmed again, it is reported on standard
    # error, and one that was not carried out leaves the panel locked.
    *[remote_row("igog", f"syst:loc:{kind}:2", 0, PREPARED_OUTPUT + INSTALLED,
                 UPGRADED + RELEASED_AGAIN, "igog", inguard="2.04")
      for kind in ("refuse",) + BREAKS],
    *[remote_row("igog", f"syst:loc:{kind}:2+", 0, PREPARED_OUTPUT + INSTALLED,
                 UPGRADED + RELEASED_AGAIN, "igog",
                 panel="local" if kind == "cut" else "remote-locked", inguard="2.04",
                 warnings=(UNRELEASED,))
      for kind in ("refuse",) + BREAKS],

    # IGUPGRADE's silence is the expired wait of test_remote_recovery, its
    # close the watch of test_inguard_watch. Cut, the meter programmed itself
    # but its answer was lost: on a fresh connection, the version request
    # shows the new Inguard, and the release follows.
    remote_row("igog", "upgrade:refuse", 7, PREPARED_OUTPUT + REQUEST_FAILED,
               UPGRADED + RELEASE, "ig"),
    remote_row("igog", "upgrade:cut", 7, PREPARED_OUTPUT + REQUEST_FAILED,
               UPGRADED + REENTERED_WIZARD + ["VERSION?"] + RELEASE, "ig", inguard="2.04"),
]


@pytest.mark.parametrize("mode,fault,status,output,commands,uploads,meter_state,warnings",
                         REMOTE_ROWS)
def test_remote_interface_faults(meter, images, monkeypatch, mode, fault, status, output, commands,
                                 uploads, meter_state, warnings):
    monkeypatch.setenv("METER_UPGRADE_TIME_SCALE", TIME_SCALE)
    sim = meter(fault)
    run = upgrade(mode, images, "-s", timeout=time_limit(fault))
    assert_outcome(run, status, output, warnings=warnings)
    assert lines_received(sim.remote_journal()) == commands
    sim.wait_closed()
    ftp_commands, files = UPLOADS[uploads]
    assert sim.ftp_journal(SESSION) == ftp_commands
    assert on_meter(sim, images) == files
    state = sim.state()
    assert (state["panel"], state["inguard_version"]) == meter_state


# ---- the meter's FTP server: connect, login, each DELE, STOR, RNFR, RNTO

NO_METER_FTP = "Unable to connect to node 127.0.0.1\n."
# Proposed, as for a connection that never opened: a login that got no
# answer shows no reply.
LOGIN_UNANSWERED = "Login failure\n."
# The login message shows the last reply the login received, whatever it is:
# to USER, when PASS gets none.
PASS_UNANSWERED = "Login failure\n331 Username ok, send password.\n."
INGUARD_UPLOAD_FAILED = INGUARD_HEADER + INGUARD_UPLOAD + "failed.\n"
OUTGUARD_FAILED = INGUARD_INSTALLED + OUTGUARD_HEADER + OUTGUARD_UPLOAD + OUTGUARD_RETRY
ALL_INSTALLED = (INSTALLED, meter_session(*INSTALL_INGUARD, *INSTALL_OUTGUARD),
                 meter_files(ig="new", og="new"))
# The Inguard in place and the Outguard program deleted, as installation
# leaves the meter when the new Outguard fails to arrive whole: the program
# file goes first, in the meter's order.
NO_OUTGUARD = dict(ig="new", og=None)

def ftp_row(fault, status, output, commands, files):
    return pytest.param(fault, status, output, commands, files, id=fault)


def dele(path, failed, commands_before, left):
    """DELE refused goes on (the upload or the rename replaces the file);
    DELE closed ends the run at the upload that follows, with `failed`."""
    return [
        ftp_row(f"DELE:{path}:refuse", 0, *ALL_INSTALLED),
        ftp_row(f"DELE:{path}:close", 7, failed, meter_session(*commands_before, closed=True),
                meter_files(**left)),
    ]


METER_FTP_ROWS = [
    ftp_row("ftp:off", 4, NO_METER_FTP, [], meter_files()),
    ftp_row("ftp:close", 4, NO_METER_FTP, ["connect", "disconnect"], meter_files()),
    ftp_row("login:refuse", 5, "Login failure\n530 Login incorrect.\n.", meter_session(),
            meter_files()),
    ftp_row(f"USER:{METER_USER}:close", 5, LOGIN_UNANSWERED, ["connect", f"USER {METER_USER}", "disconnect"],
            meter_files()),
    ftp_row(f"PASS:{METER_PASSWORD}:close", 5, PASS_UNANSWERED, meter_session(closed=True), meter_files()),

    *dele("/usr/bin/u69_nios.flash", INGUARD_UPLOAD_FAILED, INSTALL_INGUARD[:1], {}),
    *dele("/usr/bin/zfp", OUTGUARD_FAILED, INSTALL_INGUARD + INSTALL_OUTGUARD[:1], dict(ig="new")),
    *dele("/usr/bin/zfp.new", OUTGUARD_FAILED, INSTALL_INGUARD + INSTALL_OUTGUARD[:2],
          NO_OUTGUARD),

    *[ftp_row(f"STOR:/usr/bin/u69_nios.flash:{kind}", 7, INGUARD_UPLOAD_FAILED,
              meter_session(*INSTALL_INGUARD, closed=kind == "close"), meter_files(ig=left))
      for kind, left in [("refuse", None), ("close", None), ("drop", "partial")]],
    # The program file was deleted before the upload: a failed upload leaves
    # the meter without an Outguard program.
    *[ftp_row(f"STOR:/usr/bin/zfp.new:{kind}", 7, OUTGUARD_FAILED,
              meter_session(*INSTALL_INGUARD, *INSTALL_OUTGUARD[:3], closed=kind == "close"),
              meter_files(**NO_OUTGUARD, og_new=left))
      for kind, left in [("refuse", None), ("close", None), ("drop", "partial")]],
    # A failed rename leaves the new Outguard whole under its upload name.
    *[ftp_row(f"{verb}:{kind}", 7, OUTGUARD_FAILED,
              meter_session(*INSTALL_INGUARD, *INSTALL_OUTGUARD[:sent], closed=kind == "close"),
              meter_files(**NO_OUTGUARD, og_new="new"))
      for verb, sent in [("RNFR:/usr/bin/zfp.new", 4), ("RNTO:/usr/bin/zfp", 5)]
      for kind in ("refuse", "close")],
]


@pytest.mark.parametrize("fault,status,output,commands,files", METER_FTP_ROWS)
def test_meter_ftp_faults(meter, images, fault, status, output, commands, files):
    sim = meter(fault)
    run = upgrade("igog", images, "-s", timeout=time_limit(fault))
    assert_outcome(run, status, PREPARED_OUTPUT + output)
    assert sim.ftp_journal(SESSION) == commands
    assert on_meter(sim, images) == files
    # The panel is locked before the meter's FTP and released after it, with
    # the Inguard request between when the Inguard upload went through.
    request = [UPGRADE_REQUEST] if INGUARD_REQUEST in output else []
    assert sim.remote_journal() == PREPARED + LOCKED + request + RELEASED


# ---- the meter's copy of each upload, checked before the meter uses it:
# SIZE, and the SHA-256 where FEAT offers a hash command. A server that
# answers 226 for a short copy (truncate) or reports another digest (wrong)
# fails the upload before the Inguard is programmed from it or zfp.new is
# renamed over zfp.

IG_PATH, OG_PATH = "/usr/bin/u69_nios.flash", "/usr/bin/zfp.new"
IG, OG = NEW["u69_nios.flash"], NEW["zfp"]
COPY_CHECKS = SESSION + ("SIZE", "FEAT", "OPTS", "HASH", "XSHA256")
UNCHECKED = ("meter-upgrade: the meter's FTP server answers neither SIZE nor a hash command: "
             "the meter's copy of the image could not be checked\n")


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def wrong(digest):
    """The digest the sim's wrong fault gives: its first digit changed."""
    return ("0" if digest[0] != "0" else "1") + digest[1:]


def checked(path, checks):
    return [check.format(path) for check in checks]


def checked_install(checks, og_checks=None):
    """Both images installed, each upload followed by its checks ("{}" is
    the uploaded path)."""
    return meter_session(*INSTALL_INGUARD, *checked(IG_PATH, checks), *INSTALL_OUTGUARD[:3],
                         *checked(OG_PATH, og_checks or checks), *INSTALL_OUTGUARD[3:])


def outguard_unchecked(ig_checks, og_checks):
    """The Outguard's copy failed its check: no rename follows. zfp.new stays
    as the meter stored it, and zfp is gone, deleted first in the meter's
    order."""
    return meter_session(*INSTALL_INGUARD, *checked(IG_PATH, ig_checks), *INSTALL_OUTGUARD[:3],
                         *checked(OG_PATH, og_checks))


def copy_row(faults, status, output, commands, files, errors, id):
    return pytest.param(faults, status, output, commands, files, errors, id=id)


# FEAT is asked once a login, and HASH's algorithm chosen once: the second
# copy, on the same login, is checked without them.
SIZE_ONLY = ("SIZE {}", "FEAT")
SIZE_AGAIN = ("SIZE {}",)
HASH_CHOSEN = ("SIZE {}", "FEAT", "OPTS HASH SHA-256", "HASH {}")
HASH_AGAIN = ("SIZE {}", "HASH {}")
XSHA256_FIRST = ("SIZE {}", "FEAT", "XSHA256 {}")
XSHA256_AGAIN = ("SIZE {}", "XSHA256 {}")
COPY_ROWS = [
    # Servers as they come: with and without SIZE, with and without a hash
    # command. Only one that answers neither leaves the copies unchecked.
    copy_row((), 0, INSTALLED, checked_install(SIZE_ONLY, SIZE_AGAIN), ALL_INSTALLED[2], "", id="size"),
    copy_row(("ftp:no-size",), 0, INSTALLED, checked_install(SIZE_ONLY, SIZE_AGAIN), ALL_INSTALLED[2],
             UNCHECKED, id="neither"),
    copy_row(("ftp:hash",), 0, INSTALLED,
             checked_install(HASH_CHOSEN, HASH_AGAIN), ALL_INSTALLED[2], "",
             id="size-and-hash"),
    copy_row(("ftp:no-size", "ftp:xsha256"), 0, INSTALLED,
             checked_install(XSHA256_FIRST, XSHA256_AGAIN), ALL_INSTALLED[2], "", id="xsha256-only"),
    copy_row((f"STOR:{IG_PATH}:truncate",), 7, INGUARD_UPLOAD_FAILED,
             meter_session(*INSTALL_INGUARD, f"SIZE {IG_PATH}"), meter_files(ig="partial"),
             f"meter-upgrade: SIZE {IG_PATH}: the meter's FTP server holds {len(IG) // 2} bytes, "
             f"the image has {len(IG)}\n", id="truncated-inguard"),
    copy_row((f"STOR:{OG_PATH}:truncate",), 7, OUTGUARD_FAILED,
             outguard_unchecked(SIZE_ONLY, SIZE_AGAIN), meter_files(**NO_OUTGUARD, og_new="partial"),
             f"meter-upgrade: SIZE {OG_PATH}: the meter's FTP server holds {len(OG) // 2} bytes, "
             f"the image has {len(OG)}\n", id="truncated-outguard"),
    copy_row(("ftp:no-size", "ftp:hash", f"STOR:{OG_PATH}:truncate"), 7, OUTGUARD_FAILED,
             outguard_unchecked(HASH_CHOSEN, HASH_AGAIN), meter_files(**NO_OUTGUARD, og_new="partial"),
             f"meter-upgrade: HASH {OG_PATH}: the meter's copy has SHA-256 {sha256(OG[:len(OG) // 2])}, "
             f"the image {sha256(OG)}\n", id="truncated-outguard-hash-only"),
    copy_row(("ftp:hash", f"HASH:{OG_PATH}:wrong"), 7, OUTGUARD_FAILED,
             outguard_unchecked(HASH_CHOSEN, HASH_AGAIN), meter_files(**NO_OUTGUARD, og_new="new"),
             f"meter-upgrade: HASH {OG_PATH}: the meter's copy has SHA-256 {wrong(sha256(OG))}, "
             f"the image {sha256(OG)}\n", id="wrong-outguard-digest"),
    copy_row(("ftp:xsha256", f"XSHA256:{IG_PATH}:wrong"), 7, INGUARD_UPLOAD_FAILED,
             meter_session(*INSTALL_INGUARD, *checked(IG_PATH, XSHA256_FIRST)),
             meter_files(ig="new"),
             f"meter-upgrade: XSHA256 {IG_PATH}: the meter's copy has SHA-256 {wrong(sha256(IG))}, "
             f"the image {sha256(IG)}\n", id="wrong-digest"),
]


@pytest.mark.parametrize("faults,status,output,commands,files,errors", COPY_ROWS)
def test_meter_copy_checks(meter, images, faults, status, output, commands, files, errors):
    sim = meter(*faults)
    run = upgrade("igog", images, "-s", timeout=SLACK)
    assert (run.returncode, text(run), run.stderr.decode()) == (
        status, CHECKLIST + PREPARED_OUTPUT + output, errors)
    assert sim.ftp_journal(COPY_CHECKS) == commands
    assert on_meter(sim, images) == files
    request = [UPGRADE_REQUEST] if INGUARD_REQUEST in output else []
    assert sim.remote_journal() == PREPARED + LOCKED + request + RELEASED


# ---- the FTP file server (-r): connect, login, each RETR

DOWNLOADED_INGUARD = DOWNLOAD_INGUARD + "done.\n"
RETR_INGUARD = "RETR releases/ig-2.04.flash"
RETR_OUTGUARD = "RETR releases/og-3.10.bin"
def retr_rows(retr, output, commands_before, staged):
    return [
        ftp_row(f"{retr.replace(' ', ':')}:{kind}", 7, output,
                server_session(*commands_before, *retrieved(retr[len("RETR "):]), closed=kind == "close"),
                staged)
        # short: half the file, then a plain close and 226, as if whole.
        for kind in ("refuse", "close", "drop", "short")
    ]


SERVER_ROWS = [
    ftp_row("ftp:off", 4, "Unable to connect to node 127.0.0.2\n.", [], {}),
    ftp_row("login:refuse", 5, "Login failure\n530 Login incorrect.\n.", server_session(), {}),
    ftp_row("USER:firmware:close", 5, LOGIN_UNANSWERED, ["connect", "USER firmware", "disconnect"],
            {}),
    ftp_row("PASS:fw-pass:close", 5, PASS_UNANSWERED, server_session(closed=True), {}),
    *retr_rows(RETR_INGUARD, DOWNLOAD_INGUARD + "failed.\n", [], {}),
    *retr_rows(RETR_OUTGUARD, DOWNLOADED_INGUARD + DOWNLOAD_OUTGUARD + "failed.\n",
               retrieved(RETR_INGUARD[len("RETR "):]),
               {"u69_nios.flash": "new"}),
]


@pytest.mark.parametrize("fault,status,output,commands,staged", SERVER_ROWS)
def test_file_server_faults(meter, file_server, images, tmp_path, fault, status, output, commands,
                            staged):
    sim = meter()
    server = file_server(fault)
    work = tmp_path / "work"
    work.mkdir()
    run = run_tool("igog", "-t", METER, *FROM_SERVER, "-s", "-g", "releases/ig-2.04.flash",
                   "-o", "releases/og-3.10.bin", cwd=work, timeout=time_limit(fault))
    assert_outcome(run, status, output)
    assert server.ftp_journal(SESSION) == commands
    # Only whole images under their own names: no temporary file is left.
    assert sorted(p.name for p in work.iterdir()) == sorted(staged)
    assert ages(work, ("u69_nios.flash", "zfp"), images) == staged
    # A run that cannot stage its images never reaches the meter.
    assert sim.remote_journal() == [] and sim.ftp_journal(None) == []


# ---- downloads whole or not at all: the size from SIZE, else MLST, else the
# reply that opens the transfer; a data connection the server reset is a
# cut download, whatever the server answers.

NO_SIZE = ("ftp:no-size", "ftp:no-mlst")
DOWNLOADED = DOWNLOADED_INGUARD + DOWNLOAD_OUTGUARD + "done.\n"
STAGED = {"u69_nios.flash": "new", "zfp": "new"}
OG_SHORT = (f"meter-upgrade: RETR releases/og-3.10.bin: {len(OG) // 2} bytes received of the "
            f"{len(OG)} the server announced\n")


def download_row(faults, status, output, errors, staged, id):
    return pytest.param(faults, status, output, errors, staged, id=id)


DOWNLOAD_ROWS = [
    download_row(("ftp:no-size",), 0, DOWNLOADED + PREPARED_OUTPUT + INSTALLED, "", STAGED, id="mlst"),
    download_row((*NO_SIZE, "ftp:150-size"), 0, DOWNLOADED + PREPARED_OUTPUT + INSTALLED, "", STAGED,
                 id="opening-reply"),
    download_row((*NO_SIZE, "RETR:releases/ig-2.04.flash:reset"), 7, DOWNLOAD_INGUARD + "failed.\n",
                 "meter-upgrade: RETR releases/ig-2.04.flash: the data connection broke: "
                 "Connection reset by peer\n", {}, id="reset"),
    download_row(("ftp:no-size", "RETR:releases/og-3.10.bin:short"), 7,
                 DOWNLOADED_INGUARD + DOWNLOAD_OUTGUARD + "failed.\n", OG_SHORT,
                 {"u69_nios.flash": "new"}, id="short-mlst"),
    download_row((*NO_SIZE, "ftp:150-size", "RETR:releases/og-3.10.bin:short"), 7,
                 DOWNLOADED_INGUARD + DOWNLOAD_OUTGUARD + "failed.\n", OG_SHORT,
                 {"u69_nios.flash": "new"}, id="short-opening-reply"),
]


@pytest.mark.parametrize("faults,status,output,errors,staged", DOWNLOAD_ROWS)
def test_downloads_are_whole(meter, file_server, images, tmp_path, faults, status, output, errors,
                             staged):
    sim = meter()
    file_server(*faults)
    work = tmp_path / "work"
    work.mkdir()
    run = run_tool("igog", "-t", METER, *FROM_SERVER, "-s", "-g", "releases/ig-2.04.flash",
                   "-o", "releases/og-3.10.bin", cwd=work, timeout=SLACK)
    assert (run.returncode, text(run), run.stderr.decode()) == (status, CHECKLIST + output, errors)
    assert sorted(p.name for p in work.iterdir()) == sorted(staged)
    assert ages(work, ("u69_nios.flash", "zfp"), images) == staged
    if status != 0:
        assert sim.remote_journal() == [] and sim.ftp_journal(None) == []


# ---- stalls: a server that stops answering, or a data connection that stops
# moving. Every wait is bounded; the limits are scaled down to STALL_SCALE of
# their real size (connect 30 s, reply 60 s, data 120 s, QUIT 5 s).

STALL_SCALE = 0.1
STALL_ENV = {**os.environ, "METER_UPGRADE_TIME_SCALE": str(STALL_SCALE)}
CONNECT_STALL = "127.0.0.{}: {} did not answer within 3 s"
REPLY_STALL = "{}: meter's FTP server did not answer within 6 s"
SERVER_REPLY_STALL = "{}: file server did not answer within 6 s"
DATA_STALL = "{}: no data moved for 12 s"
SPEED_STALL = "{}: the transfer moved under 100 bytes/s for 12 s"
STALL_LIMIT = 60  # only against a hang: the bounds themselves are far below


def stall_row(side, fault, status, output, cause):
    return pytest.param(side, fault, status, output, cause, id=f"{side}-{fault}")


STALL_ROWS = [
    stall_row("meter", "ftp:silent", 4, PREPARED_OUTPUT + NO_METER_FTP,
              re.escape(CONNECT_STALL.format(1, "meter's FTP server"))),
    stall_row("meter", f"PASS:{METER_PASSWORD}:silent", 5, PREPARED_OUTPUT + PASS_UNANSWERED,
              re.escape(REPLY_STALL.format("login as nios"))),
    stall_row("meter", "DELE:/usr/bin/u69_nios.flash:silent", 7,
              PREPARED_OUTPUT + INGUARD_UPLOAD_FAILED,
              re.escape(REPLY_STALL.format("DELE /usr/bin/u69_nios.flash"))),
    stall_row("meter", "STOR:/usr/bin/u69_nios.flash:hold", 7,
              PREPARED_OUTPUT + INGUARD_UPLOAD_FAILED,
              re.escape(REPLY_STALL.format("STOR /usr/bin/u69_nios.flash"))),
    # The image may fit in the sockets' buffers, and then the wait is for
    # the final reply rather than for the data to move.
    stall_row("meter", "STOR:/usr/bin/zfp.new:stall", 7, PREPARED_OUTPUT + OUTGUARD_FAILED,
              "%s|%s" % (re.escape(REPLY_STALL.format("STOR /usr/bin/zfp.new")),
                         re.escape(DATA_STALL.format("STOR /usr/bin/zfp.new")))),
    stall_row("meter", "RNTO:/usr/bin/zfp:silent", 7, PREPARED_OUTPUT + OUTGUARD_FAILED,
              re.escape(REPLY_STALL.format("RNFR /usr/bin/zfp.new, RNTO /usr/bin/zfp"))),
    # A server that does not answer QUIT after a complete upgrade.
    stall_row("meter", "QUIT::silent", 0, PREPARED_OUTPUT + INSTALLED, None),
    stall_row("server", "ftp:silent", 4, "Unable to connect to node 127.0.0.2\n.",
              re.escape(CONNECT_STALL.format(2, "file server"))),
    stall_row("server", "RETR:releases/ig-2.04.flash:stall", 7, DOWNLOAD_INGUARD + "failed.\n",
              re.escape(DATA_STALL.format(RETR_INGUARD))),
    # One byte a second: never 12 s without a byte, but far under the floor.
    stall_row("server", "RETR:releases/ig-2.04.flash:trickle", 7, DOWNLOAD_INGUARD + "failed.\n",
              re.escape(SPEED_STALL.format(RETR_INGUARD))),
    stall_row("server", "RETR:releases/og-3.10.bin:hold", 7,
              DOWNLOADED_INGUARD + DOWNLOAD_OUTGUARD + "failed.\n",
              re.escape(SERVER_REPLY_STALL.format(RETR_OUTGUARD))),
    stall_row("server", "QUIT::silent", 0,
              DOWNLOADED_INGUARD + DOWNLOAD_OUTGUARD + "done.\n" + PREPARED_OUTPUT + INSTALLED, None),
]


@pytest.mark.parametrize("side,fault,status,output,cause", STALL_ROWS)
def test_stalls(meter, file_server, tmp_path, side, fault, status, output, cause):
    sim = meter(*([fault] if side == "meter" else []))
    file_server(*([fault] if side == "server" else []))
    work = tmp_path / "work"
    work.mkdir()
    run = run_tool("igog", "-t", METER, *FROM_SERVER, "-s", "-g", "releases/ig-2.04.flash",
                   "-o", "releases/og-3.10.bin", cwd=work, timeout=STALL_LIMIT, env=STALL_ENV)
    staged = DOWNLOADED_INGUARD + DOWNLOAD_OUTGUARD + "done.\n" if side == "meter" else ""
    assert_outcome(run, status, staged + output, cause)
    # Every connection was closed again, and the panel released.
    sim.wait_closed()
    assert sim.state()["panel"] == "local"
    assert all(not p.name.startswith(("u69_nios.flash.", "zfp.")) for p in work.iterdir())
