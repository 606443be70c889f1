"""Checks of the simulated meter itself, where a fault in it would go unseen
by the tool's own end-to-end tests: protocol modes and refusals on a raw
socket, IGUPGRADE's checks, power cycles, the fault switches, the journal.

Runs without root: every server listens on free high ports of the loopback.
"""

import ftplib
import hashlib
import io
import os
import signal
import socket
import subprocess

import pytest

from metersim.account import METER_PASSWORD, METER_USER, WIZARD_PASSWORD
from metersim.launch import (FILE_SERVER, METER_CTL, METER_SIM, free_port,
                             start_file_server, start_meter)
from metersim.state import DEFAULT_INGUARD, DEFAULT_OUTGUARD, MODEL, SERIAL
from remote_client import RemoteClient

DEFAULT_VERSION = f"{MODEL}, SN {SERIAL}, Inguard {DEFAULT_INGUARD}, Outguard {DEFAULT_OUTGUARD}"
NO_OUTGUARD = "none (the Outguard will not start)"


@pytest.fixture
def start(tmp_path):
    """start(*faults, extra=...) starts a meter on tmp_path/"meter" and free
    ports; it must stop cleanly at the end of the test."""
    started = []

    def start_one(*faults, extra=("--upgrade-seconds", "0")):
        meter = start_meter(tmp_path / "meter", faults=faults,
                            remote_port=free_port(), ftp_port=free_port(),
                            extra=extra)
        started.append(meter)
        return meter

    yield start_one
    for meter in started:
        assert meter.stop() == 0, meter.stderr()


def remote(meter):
    return RemoteClient(meter.host, meter.remote_port)


def ftp_login(meter, user=METER_USER, password=METER_PASSWORD, port=None):
    ftp = ftplib.FTP(timeout=5)
    ftp.connect(meter.host, port or meter.ftp_port)
    ftp.login(user, password)
    return ftp


def remote_lines(meter, settle=5.0):
    """The lines the meter received on its remote interface."""
    return [l for l in meter.remote_journal(settle) if l not in ("connect", "disconnect")]


# What a second session sends while the first holds the panel locked.
OTHER_SESSION = ["L1", "WIZARD " + WIZARD_PASSWORD, "L0"]


# Each line is sent with LF, all at once; the replies must come in order.
MODE_CASES = [  # line, data lines and prompt expected
    ("VERSION?", ["?>"]),                      # terminal mode takes only L1
    ("syst:rwl", ["?>"]),
    ("WIZARD " + WIZARD_PASSWORD, ["?>"]),
    ("l1", ["=>"]),                            # command words in any case
    ("L1 now", ["?>"]),                        # no argument expected
    ("VERSION? ", ["?>"]),
    ("", ["?>"]),
    ("FROB", ["?>"]),
    ("WIZARD " + WIZARD_PASSWORD.capitalize(), ["?>"]),
    ("WIZARD  " + WIZARD_PASSWORD, ["?>"]),    # the argument is all after one blank
    ("IGUPGRADE /usr/bin/zfp", ["?>"]),        # Wizard mode only
    ("WIZARD " + WIZARD_PASSWORD, ["=>"]),
    ("disp:text UPGRADING", ["?>"]),           # the text must be quoted
    ('disp:text "' + "x" * 4084 + '"', ["=>"]),  # 4096 bytes: the longest line
    ('disp:text "' + "x" * 4085 + '"', ["?>"]),
    ("VER\0SION?", ["?>"]),
    ('DISP:TEXT "UPGRADING..."', ["=>"]),
    ("Syst:Rwl", ["=>"]),
    ("VERSION?", [DEFAULT_VERSION, "=>"]),
    ("L0", ["=>"]),
    ("VERSION?", ["?>"]),
    ("L1", ["=>"]),
    ("IGUPGRADE /usr/bin/zfp", ["?>"]),        # L0 ended Wizard mode
]


def test_modes_and_refusals(start):
    meter = start()
    with remote(meter) as other, remote(meter) as client:
        wire = b"".join(line.encode("latin-1") + b"\n" for line, _ in MODE_CASES)
        client.send_raw(wire.replace(b"l1\n", b"l1\r\n"))  # CR LF is a line end too
        for line, expected in MODE_CASES:
            data, prompt = client.read_reply()
            assert data + [prompt] == expected, line[:40]
        # Modes belong to the session; panel and display to the meter, and
        # another session's modes leave them as they are.
        assert other.request("VERSION?") == ([], "?>")
        for line in OTHER_SESSION:
            assert other.request(line) == ([], "=>"), line
        assert meter.state() == {
            "panel": "remote-locked", "display": "UPGRADING...",
            "inguard_version": "1.12", "outguard_version": "3.07",
            "version_text": DEFAULT_VERSION, "power_cycles": 0,
            "sessions": 2, "wizard_entered": True}
    assert remote_lines(meter) == [l for l, _ in MODE_CASES] + ["VERSION?", *OTHER_SESSION]
    assert meter.state()["sessions"] == 0


def test_igupgrade_checks_the_image(start, tmp_path):
    meter = start()
    root = meter.root
    (tmp_path / "outside.img").write_bytes(b"VERSION=6.66\n")
    (root / "link.img").symlink_to(tmp_path / "outside.img")
    (root / "empty.img").write_bytes(b"")
    (root / "images").mkdir()
    (root / "images" / "ig.img").write_bytes(b"VERSION=2.04\n\x00\x01binary")
    plain = b"\x7fELF" + bytes(range(256)) + b"VERSION=9.99\n"  # stamp too far in
    (root / "images" / "plain.img").write_bytes(plain)
    plain_version = "sha-" + hashlib.sha256(plain).hexdigest()[:8]

    cases = [  # path, prompt, Inguard version afterwards
        ("/missing.img", "?>", "1.12"),
        ("/empty.img", "?>", "1.12"),
        ("/images", "?>", "1.12"),
        ("/../outside.img", "?>", "1.12"),
        ("/link.img", "?>", "1.12"),
        ("/images/ig.img", "=>", "2.04"),
        ("images/plain.img", "=>", plain_version),
    ]
    with remote(meter) as client:
        assert client.request("L1") == ([], "=>")
        assert client.request("WIZARD " + WIZARD_PASSWORD) == ([], "=>")
        for path, prompt, version in cases:
            assert client.request("IGUPGRADE " + path) == ([], prompt), path
            data, _ = client.request("VERSION?")
            assert data == ["U69 Meter, SN 58310042, Inguard %s, Outguard 3.07"
                            % version], path
            assert meter.state()["inguard_version"] == version


def test_power_cycle(start):
    meter = start()
    root = meter.root
    zfp = root / "usr" / "bin" / "zfp"
    zfp.write_bytes(b"VERSION=3.10\nnew outguard")

    with remote(meter) as client:
        for line in ("L1", "WIZARD " + WIZARD_PASSWORD, "syst:rwl", 'disp:text "BUSY"'):
            assert client.request(line) == ([], "=>")
        ftp = ftp_login(meter)
        cycle = meter.ctl("power-cycle")
        assert cycle.returncode == 0, cycle.stderr
        # Every session ended: remote and FTP.
        assert client.read_until_closed() == b""
        with pytest.raises(EOFError):
            ftp.voidcmd("NOOP")
        ftp.close()
    state = meter.state()
    assert (state["power_cycles"], state["panel"], state["display"],
            state["outguard_version"]) == (1, "local", "", "3.10")

    zfp.unlink()
    state = meter.power_cycle()  # SIGHUP
    assert state["outguard_version"] == NO_OUTGUARD
    with remote(meter) as client:
        client.request("L1")
        assert client.request("VERSION?") == (
            ["U69 Meter, SN 58310042, Inguard 1.12, Outguard " + NO_OUTGUARD], "=>")
    assert remote_lines(meter, settle=0).count("SERVICE:POWERCYCLE") == 1

    # Stopping closes what is still open, and says so in the journal.
    client = remote(meter)
    ftp = ftp_login(meter)
    meter.wait_journal(lambda lines: lines.count("remote connect") == 4
                       and lines.count("ftp PASS " + METER_PASSWORD) == 2)
    assert meter.stop() == 0
    lines = meter.journal()
    for channel in ("remote", "ftp"):
        assert lines.count(channel + " connect") == lines.count(channel + " disconnect")
    assert meter.state()["sessions"] == 0
    client.close()
    ftp.close()


def test_start_up_outguard_from_image(start, tmp_path):
    (tmp_path / "meter" / "usr" / "bin").mkdir(parents=True)
    (tmp_path / "meter" / "usr" / "bin" / "zfp").write_bytes(b"VERSION=3.09\n")
    assert start().state()["outguard_version"] == "3.09"


REMOTE_FAULTS = ["syst:loc:refuse", "upgrade:refuse", "syst:rwl:close",
                 "disp:text:silent", "version:cut", "L0:cut"]
REMOTE_FAULT_CASES = [  # lines before, faulted line, what comes back
    (["L1"], "syst:loc", "?>"),
    (["L1", "WIZARD " + WIZARD_PASSWORD], "IGUPGRADE /ig.img", "!>"),
    (["L1"], "syst:rwl", "closed"),
    (["L1"], 'disp:text "X"', "silent"),
    (["L1"], "VERSION?", "cut"),
    (["L1"], "L0", "cut"),
]


@pytest.mark.parametrize("before, line, outcome", REMOTE_FAULT_CASES)
def test_remote_faults(start, before, line, outcome):
    meter = start(*REMOTE_FAULTS)
    (meter.root / "ig.img").write_bytes(b"VERSION=2.04\n")
    with remote(meter) as client:
        for earlier in before:
            assert client.request(earlier) == ([], "=>")
        client.send(line)
        if outcome in ("?>", "!>"):
            assert client.read_reply() == ([], outcome)
            assert client.request("L1") == ([], "=>")  # still in step
        elif outcome == "closed":
            assert client.read_until_closed() == b""
        elif outcome == "cut":
            full = (DEFAULT_VERSION + "\n=>\n" if line == "VERSION?" else "=>\n").encode()
            part = client.read_until_closed()
            assert 0 < len(part) < len(full) and full.startswith(part)
            assert b"\n" not in part
        else:
            client.send("L1")
            client.sock.settimeout(0.3)
            with pytest.raises(socket.timeout):
                client.sock.recv(1)
    meter.wait_closed()
    state = meter.state()
    assert (state["panel"], state["display"], state["inguard_version"]) == ("local", "", "1.12")


@pytest.mark.parametrize("fault,closes", [
    ("syst:loc:close:2", (False, True, False)),
    ("syst:loc:close:2+", (False, True, True)),
])
def test_fault_on_the_nth_line_the_meter_receives(start, fault, closes):
    meter = start(fault)
    for closed in closes:  # counted over all sessions
        with remote(meter) as client:
            assert client.request("L1") == ([], "=>")
            client.send("syst:loc")
            if closed:
                assert client.read_until_closed() == b""
            else:
                assert client.read_reply() == ([], "=>")
    assert meter.remote_journal().count("syst:loc") == 3


def test_a_late_ftp_reply_keeps_the_replies_in_order(start):
    meter = start("DELE:/usr/bin/zfp:late:0.3")
    (meter.root / "usr" / "bin" / "zfp").write_bytes(b"old")
    ftp = ftp_login(meter)
    # Both commands at once: the NOOP's reply waits behind the late DELE's.
    ftp.sock.sendall(b"DELE /usr/bin/zfp\r\nNOOP\r\n")
    assert ftp.getresp().startswith("250")
    assert ftp.getresp().startswith("200")
    assert not (meter.root / "usr" / "bin" / "zfp").exists()
    ftp.quit()


# A tagged line's prompt repeats the tag; the journal shows the line without
# it. The reply faults each add to one reply.
TAG_CASES = [  # faults, tagged line, the bytes that come back, what is journaled
    ((), "#7 VERSION?", DEFAULT_VERSION + "\n=>7\n", "VERSION?"),
    ((), "#8 L1 x", "?>8\n", "L1 x"),
    ((), "#12345678901 L1", "?>\n", "#12345678901 L1"),  # eleven digits: no tag
    (("version:stray",), "#9 VERSION?", DEFAULT_VERSION + "\n=>9\n=>\n", "VERSION?"),
    (("version:duplicate",), "#9 VERSION?", DEFAULT_VERSION + "\n=>9\n=>9\n", "VERSION?"),
    (("version:late:0.2",), "#9 VERSION?", DEFAULT_VERSION + "\n=>9\n", "VERSION?"),
]


@pytest.mark.parametrize("faults, line, reply, journaled", TAG_CASES)
def test_tagged_lines_and_reply_faults(start, faults, line, reply, journaled):
    meter = start(*faults)
    with remote(meter) as client:
        client.send("#1 L1", line)
        assert client.read_line() == "=>1"
        lines = reply.split("\n")[:-1]
        assert [client.read_line() for _ in lines] == lines
    assert meter.remote_journal()[1:3] == ["L1", journaled]


@pytest.mark.parametrize("at_once", [False, True], ids=["held", "at-once"])
def test_lines_while_the_inguard_is_programmed(start, at_once):
    meter = start(extra=("--upgrade-seconds", "1") + (("--answer-while-programming",) if at_once else ()))
    (meter.root / "ig.img").write_bytes(b"VERSION=2.04\n")
    with remote(meter) as programming, remote(meter) as other:
        programming.send("L1", f"WIZARD {WIZARD_PASSWORD}", "IGUPGRADE /ig.img")
        assert [programming.read_line() for _ in range(2)] == ["=>", "=>"]
        meter.wait_journal("remote IGUPGRADE /ig.img")
        other.send("L1", "VERSION?")
        if at_once:
            # Answered while the programming goes on: the old Inguard.
            assert other.read_reply() == ([], "=>")
            assert other.read_reply() == ([DEFAULT_VERSION], "=>")
            assert programming.read_line() == "=>"
        else:
            # Answered only after the programming: the new Inguard.
            assert programming.read_line() == "=>"
            assert other.read_reply() == ([], "=>")
            assert other.read_reply() == ([DEFAULT_VERSION.replace("1.12", "2.04")], "=>")
    assert [line for line in meter.journal() if line.startswith("meter ")] == [
        "meter programming /ig.img", "meter programming over, Inguard 2.04"]


@pytest.mark.parametrize("fault,while_programming", [
    ("version:no-inguard:programming", "U69 Meter, SN 58310042, Outguard 3.07"),
    ("version:empty:programming", ""),
])
def test_version_faults_while_the_inguard_is_programmed(start, fault, while_programming):
    meter = start(fault, extra=("--upgrade-seconds", "1", "--answer-while-programming"))
    (meter.root / "ig.img").write_bytes(b"VERSION=2.04\n")
    with remote(meter) as programming, remote(meter) as other:
        other.send("L1", "VERSION?")
        assert [other.read_reply() for _ in range(2)] == [([], "=>"), ([DEFAULT_VERSION], "=>")]
        programming.send("L1", f"WIZARD {WIZARD_PASSWORD}", "IGUPGRADE /ig.img")
        assert [programming.read_line() for _ in range(2)] == ["=>", "=>"]
        meter.wait_journal("remote IGUPGRADE /ig.img")
        other.send("VERSION?")
        assert other.read_reply() == ([while_programming], "=>")
        assert programming.read_line() == "=>"
        other.send("VERSION?")
        assert other.read_reply() == ([DEFAULT_VERSION.replace("1.12", "2.04")], "=>")


@pytest.mark.parametrize("kind", ["nul", "reset"])
def test_a_broken_upgrade_reply_leaves_the_meter_programming(start, kind):
    meter = start(f"upgrade:{kind}", extra=("--upgrade-seconds", "1"))
    (meter.root / "ig.img").write_bytes(b"VERSION=2.04\n")
    with remote(meter) as client:
        client.send("L1", f"WIZARD {WIZARD_PASSWORD}", "#5 IGUPGRADE /ig.img")
        assert [client.read_line() for _ in range(2)] == ["=>", "=>"]
        if kind == "nul":
            # The broken line at once, the prompt once the programming is over.
            assert client.read_line() == "\0"
            assert meter.state()["inguard_version"] == "1.12"
            assert client.read_line() == "=>5"
        else:
            with pytest.raises(ConnectionResetError):
                client.read_until_closed()
            assert meter.state()["inguard_version"] == "1.12"
    assert meter.wait_state(lambda state: state["inguard_version"] == "2.04")


def test_close_switches_end_each_connection_at_once(start):
    meter = start("remote:close", "ftp:close")
    for port in (meter.remote_port, meter.ftp_port):
        with socket.create_connection((meter.host, port), timeout=5) as sock:
            assert sock.recv(100) == b""
    assert sorted(meter.wait_closed()) == ["ftp connect", "ftp disconnect",
                                           "remote connect", "remote disconnect"]


def test_ftp_upload_journal(start):
    meter = start()
    root = meter.root
    (root / "usr" / "bin" / "zfp").write_bytes(b"VERSION=3.07\n")
    image = b"VERSION=3.11\n" + os.urandom(200000)
    ftp = ftp_login(meter)
    ftp.storbinary("STOR /usr/bin/zfp.new", io.BytesIO(image))
    ftp.delete("/usr/bin/zfp")
    ftp.rename("/usr/bin/zfp.new", "/usr/bin/zfp")
    ftp.quit()
    assert (root / "usr" / "bin" / "zfp").read_bytes() == image
    assert meter.ftp_journal(commands=None) == [
        "connect", "USER " + METER_USER, "PASS " + METER_PASSWORD, "TYPE I", "PASV",
        "STOR /usr/bin/zfp.new", "DELE /usr/bin/zfp", "RNFR /usr/bin/zfp.new",
        "RNTO /usr/bin/zfp", "QUIT", "disconnect"]
    assert meter.power_cycle()["outguard_version"] == "3.11"


def broken_transfer_reply(ftp, transfer):
    """Runs a transfer that must break; returns the control reply to it."""
    try:
        transfer()
    except ftplib.error_temp as err:
        return str(err)
    except OSError:
        with pytest.raises(ftplib.error_temp) as err:
            ftp.getresp()
        return str(err.value)
    pytest.fail("the transfer was not broken")


def test_ftp_drops_break_the_transfer(start):
    meter = start("STOR:/usr/bin/zfp.new:drop", "RETR:/fw.img:drop")
    root = meter.root
    image = os.urandom(1 << 20)
    (root / "fw.img").write_bytes(image)
    ftp = ftp_login(meter)

    reply = broken_transfer_reply(
        ftp, lambda: ftp.storbinary("STOR /usr/bin/zfp.new", io.BytesIO(image)))
    assert reply.startswith("426")
    partial = (root / "usr" / "bin" / "zfp.new").read_bytes()
    assert 0 < len(partial) < len(image) and image.startswith(partial)

    received = bytearray()
    reply = broken_transfer_reply(
        ftp, lambda: ftp.retrbinary("RETR /fw.img", received.extend))
    assert reply.startswith("426")
    assert 0 < len(received) < len(image) and image.startswith(received)

    ftp.storbinary("STOR /ok.img", io.BytesIO(image))  # the session goes on
    assert (root / "ok.img").read_bytes() == image
    ftp.quit()


def test_ftp_refusals_and_close(start):
    meter = start("DELE:/usr/bin/zfp:refuse", "STOR:/usr/bin/zfp.new:refuse",
                  "RNFR:/a.img:refuse", "RNTO:/usr/bin/zfp:refuse",
                  "RETR:*:refuse", "SIZE:/usr/bin/zfp:close")
    root = meter.root
    (root / "usr" / "bin" / "zfp").write_bytes(b"old")
    (root / "b.img").write_bytes(b"new")
    ftp = ftp_login(meter)
    for command in ("DELE /usr/bin/zfp", "RNFR /a.img", "RETR /b.img"):
        with pytest.raises(ftplib.error_perm, match="^550"):
            ftp.sendcmd(command)
    with pytest.raises(ftplib.error_perm, match="^550"):
        ftp.storbinary("STOR /usr/bin/zfp.new", io.BytesIO(b"new"))
    ftp.sendcmd("RNFR /b.img")
    with pytest.raises(ftplib.error_perm, match="^550"):
        ftp.sendcmd("RNTO /usr/bin/zfp")
    assert (root / "usr" / "bin" / "zfp").read_bytes() == b"old"
    assert sorted(os.listdir(root)) == ["b.img", "usr"]
    assert os.listdir(root / "usr" / "bin") == ["zfp"]
    with pytest.raises(EOFError):
        ftp.sendcmd("SIZE /usr/bin/zfp")
    assert meter.wait_closed()[-2:] == ["ftp SIZE /usr/bin/zfp", "ftp disconnect"]


def test_off_switches_and_login_refusal(start, tmp_path):
    meter = start("remote:off", "login:refuse")
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection((meter.host, meter.remote_port), timeout=5)
    with pytest.raises(ftplib.error_perm, match="^530"):
        ftp_login(meter)
    files = start_file_server(tmp_path / "files", "fetch", "secret",
                              faults=["ftp:off"], host="127.0.0.1", port=free_port())
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection((files.host, files.port), timeout=5)
    assert files.stop() == 0


def test_file_server(tmp_path):
    (tmp_path / "files").mkdir()
    (tmp_path / "files" / "zfp").write_bytes(b"VERSION=3.11\n")
    files = start_file_server(tmp_path / "files", "fetch", "secret",
                              host="127.0.0.2", port=free_port("127.0.0.2"))
    try:
        with pytest.raises(ftplib.error_perm, match="^530"):
            ftp_login(files, "fetch", "wrong", port=files.port)
        ftp = ftp_login(files, "fetch", "secret", port=files.port)
        got = bytearray()
        ftp.retrbinary("RETR zfp", got.extend)
        ftp.quit()
        assert got == b"VERSION=3.11\n"
        assert files.ftp_journal() == ["RETR zfp"]
        assert "PASS wrong" in files.ftp_journal(commands=None)
    finally:
        assert files.stop() == 0, files.stderr()


@pytest.mark.parametrize("text", ["", "U69 Meter", "A,B, C, "])
def test_version_text_verbatim(start, text):
    meter = start(extra=("--version-text", text))
    with remote(meter) as client:
        client.request("L1")
        assert client.request("VERSION?") == ([text], "=>")
    shown = meter.ctl("version")
    assert shown.returncode == 0
    assert shown.stdout == "".join(item + "\n" for item in text.split(", ") if text)


def test_meter_ctl(start):
    meter = start()
    shown = meter.ctl("version")
    assert (shown.returncode, shown.stdout) == (
        0, "U69 Meter\nSN 58310042\nInguard 1.12\nOutguard 3.07\n")
    sent = meter.ctl("send", "L1", "VERSION?", "FROB")
    assert (sent.returncode, sent.stdout) == (1, "=>\n%s\n=>\n?>\n" % DEFAULT_VERSION)
    nowhere = subprocess.run([str(METER_CTL), "--port", str(free_port()), "version"],
                             capture_output=True, text=True, timeout=30)
    assert nowhere.returncode == 1 and "cannot connect" in nowhere.stderr


@pytest.mark.parametrize("program, spec", [
    (METER_SIM, "bogus"),
    (METER_SIM, "version:explode"),
    (METER_SIM, "DELE:/usr/bin/zfp:drop"),
    (METER_SIM, "STOR:/usr/bin/zfp"),
    (METER_SIM, "syst:loc:close:0"),
    (METER_SIM, "syst:loc:close:+"),
    (METER_SIM, "DELE:/usr/bin/zfp:late"),
    (METER_SIM, "wizard:empty"),
    (METER_SIM, "version:late:2:programming:1"),
    (FILE_SERVER, "version:refuse"),
    (FILE_SERVER, "remote:close"),
])
def test_unknown_fault_is_a_usage_error(tmp_path, program, spec):
    argv = [str(program), "--root", str(tmp_path), "--fault", spec]
    if program == FILE_SERVER:
        argv += ["--user", "u", "--password", "p"]
    run = subprocess.run(argv, capture_output=True, text=True, timeout=30)
    assert run.returncode == 2 and spec in run.stderr and run.stdout == ""


def test_many_meters_in_one_process(tmp_path):
    """--meters 3: three meters on consecutive addresses, each with its own
    file system, journal and state; a power cycle of one leaves the others'
    sessions alone, SIGHUP power-cycles them all."""
    meters = start_meter(tmp_path / "meters" / "{address}", host="127.0.0.61", meters=3,
                         remote_port=free_port(), ftp_port=free_port(), extra=("--upgrade-seconds", "0"))
    try:
        assert meters.addresses == ["127.0.0.61", "127.0.0.62", "127.0.0.63"]
        first, second, third = map(meters.meter_at, meters.addresses)
        ftp = ftp_login(first)
        other = ftp_login(second)
        other.storbinary("STOR /usr/bin/zfp", io.BytesIO(b"VERSION=3.10\n"))
        other.quit()
        cycle = second.ctl("power-cycle")
        assert cycle.returncode == 0, cycle.stderr
        ftp.voidcmd("NOOP")  # the first meter's session goes on
        ftp.quit()
        assert [m.state()["power_cycles"] for m in (first, second, third)] == [0, 1, 0]
        assert [m.state()["outguard_version"] for m in (first, second, third)] == ["3.07", "3.10", "3.07"]
        assert [m.exists("usr/bin/zfp") for m in (first, second, third)] == [False, True, False]
        assert second.ftp_journal() == ["STOR /usr/bin/zfp"]
        assert first.ftp_journal() == third.ftp_journal() == []
        assert third.journal() == []
        meters.proc.send_signal(signal.SIGHUP)
        for meter in (first, second, third):
            meter.wait_state(lambda s: s["power_cycles"] >= 1)
        assert second.state()["power_cycles"] == 2
    finally:
        assert meters.stop() == 0, meters.stderr()


def test_many_meters_need_files_of_their_own(tmp_path):
    run = subprocess.run([str(METER_SIM), "--root", str(tmp_path / "meter"), "--meters", "2"],
                         capture_output=True, text=True, timeout=30)
    assert (run.returncode, run.stderr.splitlines()[-1]) == (
        2, "meter-sim: error: with --meters, --root must contain {address}")
