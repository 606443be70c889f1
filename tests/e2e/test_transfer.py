"""Firmware transfer: the FTP connections, staging with -r, and installation."""
import os
import pathlib
import subprocess
import time

import pytest

from conftest import NEW, OLD
from metersim.account import METER_PASSWORD, METER_USER
from metersim.launch import FILE_COMMANDS
from toolhelpers import (
    CHECKLIST, COMPLETED, DOWNLOAD_INGUARD, DOWNLOAD_OUTGUARD, FROM_SERVER, INGUARD_INSTALLED,
    INSTALL_INGUARD, INSTALL_OUTGUARD, LOCKED, METER, OUTGUARD_HEADER, OUTGUARD_INSTALLED,
    OUTGUARD_RETRY, OUTGUARD_UPLOAD, PREPARED, PREPARED_OUTPUT, QUESTION, RELEASED, UPGRADE_REQUEST,
    retrieved, run_tool, text, tool_command,
)


def test_igog_from_the_file_server_with_typed_paths(meter, file_server, tmp_path):
    sim = meter()
    server = file_server()
    work = tmp_path / "work"
    work.mkdir()
    run = run_tool("igog", "-t", METER, *FROM_SERVER, "-s",
                   answers=b"releases/ig-2.04.flash\nreleases/og-3.10.bin\n", cwd=work)
    assert run.returncode == 0
    assert text(run) == (
        CHECKLIST
        + "Please enter the Inguard file path on the FTP server:\n"
        + "Please enter the Outguard file path on the FTP server:\n"
        + DOWNLOAD_INGUARD + "done.\n" + DOWNLOAD_OUTGUARD + "done.\n"
        + PREPARED_OUTPUT + INGUARD_INSTALLED + OUTGUARD_INSTALLED + COMPLETED
    )
    new_inguard = server.file("releases/ig-2.04.flash")
    new_outguard = server.file("releases/og-3.10.bin")
    assert (work / "u69_nios.flash").read_bytes() == new_inguard
    assert (work / "zfp").read_bytes() == new_outguard
    assert sim.file("usr/bin/u69_nios.flash") == new_inguard
    assert sim.file("usr/bin/zfp") == new_outguard
    assert not sim.exists("usr/bin/zfp.new")
    assert sim.ftp_journal() == INSTALL_INGUARD + INSTALL_OUTGUARD
    assert sim.remote_journal() == PREPARED + LOCKED + [UPGRADE_REQUEST] + RELEASED
    assert server.ftp_journal() == retrieved("releases/ig-2.04.flash", "releases/og-3.10.bin")
    assert sim.state()["inguard_version"] == "2.04"


def test_og_from_the_file_server_with_questions(meter, file_server, tmp_path):
    sim = meter()
    server = file_server()
    work = tmp_path / "work"
    work.mkdir()
    run = run_tool("og", "-t", METER, *FROM_SERVER, "-o", "releases/og-3.10.bin",
                   answers=b"y\ny\n", cwd=work)
    assert run.returncode == 0
    assert text(run) == (CHECKLIST + QUESTION + DOWNLOAD_OUTGUARD + "done.\n"
                         + PREPARED_OUTPUT + QUESTION + OUTGUARD_INSTALLED + COMPLETED)
    assert [p.name for p in work.iterdir()] == ["zfp"]
    assert server.ftp_journal() == retrieved("releases/og-3.10.bin")
    assert sim.ftp_journal() == INSTALL_OUTGUARD
    assert sim.file("usr/bin/zfp") == server.file("releases/og-3.10.bin")


def test_ig_from_a_typed_local_path(meter, images):
    sim = meter()
    run = run_tool("ig", "-t", METER, answers=f"y\n{images.inguard}\ny\n".encode())
    assert run.returncode == 0
    assert text(run) == (CHECKLIST + QUESTION + "Please enter the Inguard file path:\n"
                         + PREPARED_OUTPUT + QUESTION + INGUARD_INSTALLED + COMPLETED)
    assert sim.ftp_journal() == INSTALL_INGUARD
    assert sim.file("usr/bin/zfp") == images.content("zfp", "old")
    assert sim.remote_journal() == PREPARED + LOCKED + [UPGRADE_REQUEST] + RELEASED


def test_igog_from_local_files(meter, images):
    sim = meter()
    run = run_tool("igog", "-t", METER, "-s", "-g", images.inguard, "-o", images.outguard)
    assert run.returncode == 0
    assert text(run) == CHECKLIST + PREPARED_OUTPUT + INGUARD_INSTALLED + OUTGUARD_INSTALLED + COMPLETED
    assert sim.ftp_journal() == INSTALL_INGUARD + INSTALL_OUTGUARD
    assert sim.file("usr/bin/zfp") == images.content("zfp", "new")


def test_file_server_refusing_the_login(meter, file_server, tmp_path):
    sim = meter()
    file_server(password="another")
    run = run_tool("og", "-t", METER, *FROM_SERVER, "-s", "-o", "x", cwd=tmp_path)
    assert run.returncode == 5
    assert text(run) == CHECKLIST + "Login failure\n530 Authentication failed.\n."
    assert sim.remote_journal() == []


@pytest.mark.parametrize("mode,fault,output", [
    ("ig", "RETR:releases/ig-2.04.flash:refuse", DOWNLOAD_INGUARD + "failed.\n"),
    ("igog", "RETR:releases/og-3.10.bin:refuse", DOWNLOAD_INGUARD + "done.\n" + DOWNLOAD_OUTGUARD + "failed.\n"),
    ("og", "RETR:releases/og-3.10.bin:drop", DOWNLOAD_OUTGUARD + "failed.\n"),
    # A line end in a remote path would carry a second command to the server.
    ("ig", None, DOWNLOAD_INGUARD + "failed.\n"),
])
def test_failed_download_ends_before_the_meter(meter, file_server, tmp_path, mode, fault, output):
    sim = meter()
    server = file_server(*([fault] if fault else []))
    inguard = "releases/ig-2.04.flash" if fault else "releases/ig-2.04.flash\r\nDELE releases/og-3.10.bin"
    run = run_tool(mode, "-t", METER, *FROM_SERVER, "-s", "-g", inguard,
                   "-o", "releases/og-3.10.bin", cwd=tmp_path)
    assert (run.returncode, text(run)) == (7, CHECKLIST + output)
    assert sim.remote_journal() == [] and sim.ftp_journal() == []
    assert server.exists("releases/og-3.10.bin")


@pytest.mark.parametrize("kind,prepare,reason", [
    ("missing", lambda p: None, "No such file or directory"),
    ("directory", lambda p: p.mkdir(), "not a regular file"),
    ("empty", lambda p: p.write_bytes(b""), "the file is empty"),
])
def test_unusable_image_is_caught_before_the_meter(meter, images, tmp_path, kind, prepare, reason):
    sim = meter()
    bad = tmp_path / f"{kind}-image"
    prepare(bad)
    run = run_tool("igog", "-t", METER, "-s", "-g", images.inguard, "-o", str(bad))
    assert (run.returncode, text(run)) == (7, CHECKLIST + f"Cannot use the Outguard file {bad}: {reason}.\n")
    assert sim.remote_journal() == [] and sim.ftp_journal() == []


def pseudo_file_detail(path):
    """What the check says of a file whose size is not what it reads."""
    size, read = os.stat(path).st_size, len(pathlib.Path(path).read_bytes())
    return (f"it reads more than its size of {size} bytes" if read > size
            else f"it reads {read} bytes of the {size} its size says")


# The kernel makes these up as they are read: /proc says 0 bytes and reads
# more, /sys says a page and reads less. The upload would find out only after
# the meter's program file was deleted.
@pytest.mark.parametrize("path", ["/proc/self/status", "/sys/kernel/uevent_seqnum"])
def test_pseudo_file_is_caught_before_the_meter(meter, images, path):
    sim = meter()
    run = run_tool("igog", "-t", METER, "-s", "-g", images.inguard, "-o", path)
    assert (run.returncode, text(run)) == (
        7, CHECKLIST + f"Cannot use the Outguard file {path}: its size is not what it reads.\n")
    assert run.stderr.decode() == (
        f"meter-upgrade: {path}: {pseudo_file_detail(path)}: a file made up as it is read (/proc, /sys) "
        "cannot be checked; save the image to a file first\n")
    assert sim.remote_journal() == [] and sim.ftp_journal(None) == []


def test_empty_image_on_the_file_server_is_caught_after_staging(meter, file_server, tmp_path):
    sim = meter()
    file_server(extra_files={"releases/empty.flash": b""})
    run = run_tool("ig", "-t", METER, *FROM_SERVER, "-s", "-g", "releases/empty.flash", cwd=tmp_path)
    assert run.returncode == 7
    assert text(run) == (CHECKLIST + DOWNLOAD_INGUARD + "done.\n"
                         + "Cannot use the Inguard file u69_nios.flash: the file is empty.\n")
    assert sim.remote_journal() == [] and sim.ftp_journal() == []


# ---- host texts that ftplib cannot reach are refused before anything

@pytest.mark.parametrize("option,host,cause", [
    ("-t", "::1", "::1: IPv6 addresses cannot be used"),
    ("-h", "::1", "::1: IPv6 addresses cannot be used"),
    ("-h", "127.0.0.2:nosuchport", "127.0.0.2:nosuchport: the port is not a known service"),
    ("-h", "127.0.0.2:70000", "127.0.0.2:70000: the port is not a port number"),
])
def test_unreachable_host_text_is_refused_first(meter, file_server, tmp_path, option, host, cause):
    sim = meter()
    server = file_server()
    hosts = {"-t": METER, "-h": "127.0.0.2", option: host}
    run = run_tool("og", "-t", hosts["-t"], "-r", "-h", hosts["-h"], "-l", "firmware", "-p", "fw-pass",
                   "-s", "-o", "releases/og-3.10.bin", cwd=tmp_path)
    assert (run.returncode, text(run)) == (4, CHECKLIST + f"Unable to connect to node {host}\n.")
    assert run.stderr.decode() == f"meter-upgrade: {cause}\n"
    assert sim.remote_journal() == [] and sim.ftp_journal(None) == []
    assert server.ftp_journal(None) == []


def test_file_server_with_a_numeric_port(meter, file_server, tmp_path):
    sim = meter()
    file_server()
    run = run_tool("og", "-t", METER, "-r", "-h", "127.0.0.2:21", "-l", "firmware", "-p", "fw-pass",
                   "-s", "-o", "releases/og-3.10.bin", cwd=tmp_path)
    assert run.returncode == 0
    assert sim.file("usr/bin/zfp") == (tmp_path / "zfp").read_bytes()


def test_password_too_long_for_ftplib(meter, file_server, tmp_path):
    sim = meter()
    server = file_server(password="x" * 58)
    run = run_tool("og", "-t", METER, "-r", "-h", "127.0.0.2", "-l", "firmware", "-p", "x" * 58, "-s",
                   "-o", "releases/og-3.10.bin", cwd=tmp_path)
    assert (run.returncode, text(run)) == (5, CHECKLIST + "Login failure\n.")
    assert run.stderr == b"meter-upgrade: ftplib cannot send a password longer than 57 characters\n"
    assert server.ftp_journal(None) == ["connect", "QUIT", "disconnect"]
    assert sim.remote_journal() == []


# ---- staging is private to the run

def test_staging_follows_no_planted_link(meter, file_server, tmp_path):
    sim = meter()
    file_server()
    work = tmp_path / "work"
    work.mkdir()
    victim = tmp_path / "victim"
    victim.write_bytes(b"precious")
    for name in ("zfp", "zfp.part", "zfp.XXXXXX"):
        (work / name).symlink_to(victim)
    run = run_tool("og", "-t", METER, *FROM_SERVER, "-s", "-o", "releases/og-3.10.bin", cwd=work)
    assert run.returncode == 0
    assert victim.read_bytes() == b"precious"
    assert not (work / "zfp").is_symlink()
    assert (work / "zfp").read_bytes() == sim.file("usr/bin/zfp") == NEW["zfp"]
    assert sorted(p.name for p in work.iterdir()) == ["zfp", "zfp.XXXXXX", "zfp.part"]


def test_two_runs_in_one_directory_keep_their_bytes_apart(meter, file_server, tmp_path):
    """One run's download stalls half-way while a second run in the same
    directory downloads and installs another image on another meter: neither
    sees the other's bytes, and the stalled run leaves nothing behind."""
    meter()
    other_meter = meter(host="127.0.0.3")
    file_server("RETR:releases/og-3.10.bin:stall", extra_files={"releases/og-copy.bin": OLD["zfp"]})
    work = tmp_path / "work"
    work.mkdir()
    stalled = subprocess.Popen(
        tool_command("og", "-t", METER, *FROM_SERVER, "-s", "-o", "releases/og-3.10.bin"), cwd=work,
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        env={**os.environ, "METER_UPGRADE_TIME_SCALE": "0.05"})
    while not any(p.name.startswith("zfp.") for p in work.iterdir()):
        assert stalled.poll() is None
        time.sleep(0.05)
    other = run_tool("og", "-t", "127.0.0.3", *FROM_SERVER, "-s", "-o", "releases/og-copy.bin", cwd=work)
    assert other.returncode == 0
    assert other_meter.file("usr/bin/zfp") == OLD["zfp"]
    out, _ = stalled.communicate(timeout=60)
    assert (stalled.returncode, out.decode()) == (7, CHECKLIST + DOWNLOAD_OUTGUARD + "failed.\n")
    assert [p.name for p in work.iterdir()] == ["zfp"]
    assert (work / "zfp").read_bytes() == OLD["zfp"]


# ---- the image checked is the image sent

def run_until_second_question(args, cwd=None):
    """Starts the tool, answers the first question, and returns the process
    once it waits at the second one."""
    process = subprocess.Popen(tool_command(*args), cwd=cwd, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    process.stdin.write(b"y\n")
    process.stdin.flush()
    out = b""
    while out.count(QUESTION.encode()) < 2:
        chunk = process.stdout.read1(4096)
        assert chunk, out
        out += chunk
    return process, out


@pytest.mark.parametrize("change,status,zfp", [
    # Truncated after the check (which read the first 64 KiB and a byte): the upload
    # comes out short and fails; the meter's program was deleted before it.
    pytest.param(lambda p: os.truncate(p, 1000), 7, None, id="truncated"),
    # Removed after the check: the open file is still the image checked.
    pytest.param(os.unlink, 0, NEW["zfp"], id="removed"),
])
def test_image_changed_after_the_check(meter, images, change, status, zfp):
    sim = meter()
    process, out = run_until_second_question(["og", "-t", METER, "-o", images.outguard])
    change(images.outguard)
    rest, errors = process.communicate(b"y\n", timeout=60)
    transcript = (out + rest).decode()
    installed = OUTGUARD_INSTALLED + COMPLETED if status == 0 else (
        OUTGUARD_HEADER + OUTGUARD_UPLOAD + OUTGUARD_RETRY)
    assert (process.returncode, transcript) == (
        status, CHECKLIST + QUESTION + PREPARED_OUTPUT + QUESTION + installed)
    if status:
        assert errors == (b"meter-upgrade: STOR /usr/bin/zfp.new: the file changed after it was checked "
                          b"(230413 bytes then, 65537 read)\n")
        assert sim.ftp_journal() == INSTALL_OUTGUARD[:3]
    assert (sim.file("usr/bin/zfp") if sim.exists("usr/bin/zfp") else None) == zfp


# ---- images are regular files

STREAM_REFUSED = ("not a regular file: the end of a stream cannot be told from a producer that "
                  "failed; save the image to a file first")


@pytest.mark.parametrize("kind", ["pipe", "fifo"])
def test_stream_is_refused_before_the_meter(meter, tmp_path, kind):
    """A stream ends the same whether its producer finished or failed (a
    cut .xz behind <(xzcat og.xz)), so none is taken for an image."""
    sim = meter()
    if kind == "pipe":
        read_end, write_end = os.pipe()
        path, keep = f"/dev/fd/{read_end}", (read_end,)
    else:
        path, keep = tmp_path / "og.fifo", ()
        os.mkfifo(path)
    try:
        run = subprocess.run(tool_command("og", "-t", METER, "-s", "-o", path), pass_fds=keep,
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    finally:
        for fd in keep + ((write_end,) if kind == "pipe" else ()):
            os.close(fd)
    assert (run.returncode, run.stdout.decode()) == (
        7, CHECKLIST + f"Cannot use the Outguard file {path}: not a regular file.\n")
    assert run.stderr.decode() == f"meter-upgrade: {path}: {STREAM_REFUSED}\n"
    assert sim.remote_journal() == [] and sim.ftp_journal(None) == []


def test_regular_file_on_standard_input(meter, images):
    sim = meter()
    with open(images.outguard, "rb") as image:
        run = subprocess.run(tool_command("og", "-t", METER, "-s", "-o", "/dev/stdin"), stdin=image,
                             capture_output=True, timeout=60)
    assert (run.returncode, run.stdout.decode(), run.stderr) == (
        0, CHECKLIST + PREPARED_OUTPUT + OUTGUARD_INSTALLED + COMPLETED, b"")
    assert sim.file("usr/bin/zfp") == NEW["zfp"]


# ---- the Outguard after a long Inguard programming

# The meter's FTP sessions: logins, the commands that act on files, QUIT.
SESSION = FILE_COMMANDS + ("CONNECT", "DISCONNECT", "USER", "PASS", "QUIT")


def test_outguard_after_programming_longer_than_the_idle_limit(meter, images):
    """The meter's FTP server closes a control connection idle for 3 s; the
    Inguard programming takes 5 s. The tool keeps the connection alive
    (limits at 0.03 of their size: once every 1.8 s)."""
    sim = meter(extra=["--upgrade-seconds", "5", "--ftp-idle-seconds", "3"])
    run = run_tool("igog", "-t", METER, "-s", "-g", images.inguard, "-o", images.outguard,
                   env={**os.environ, "METER_UPGRADE_TIME_SCALE": "0.03"})
    assert (run.returncode, run.stderr) == (0, b"")
    assert text(run) == CHECKLIST + PREPARED_OUTPUT + INGUARD_INSTALLED + OUTGUARD_INSTALLED + COMPLETED
    assert sim.ftp_journal() == INSTALL_INGUARD + INSTALL_OUTGUARD
    # PWD every 1.8 s while the meter programs (5 s), each reply read off
    # before the Outguard's first command.
    journal = sim.ftp_journal(None)
    assert journal.count("PWD") == 2
    assert journal.index("PWD") > journal.index("STOR /usr/bin/u69_nios.flash")
    assert sim.file("usr/bin/zfp") == images.content("zfp", "new")


@pytest.mark.parametrize("fault,notice", [
    ("PWD::silent", "PWD: meter's FTP server did not answer within 2.4 s"),
    ("PWD::close", "NOOP: the meter's FTP server closed the connection"),
])
def test_outguard_after_a_lost_keep_alive(meter, images, fault, notice):
    """The meter's FTP server leaves the first keep-alive unanswered (the
    tool cuts the connection once its reply limit has passed) or closes the
    connection at it: the tool logs in again for the Outguard step (limits
    at 0.04 of their size: a keep-alive every 2.4 s, a reply within 2.4 s)."""
    sim = meter(fault, extra=["--upgrade-seconds", "5.5"])
    run = run_tool("igog", "-t", METER, "-s", "-g", images.inguard, "-o", images.outguard,
                   env={**os.environ, "METER_UPGRADE_TIME_SCALE": "0.04"})
    assert (run.returncode, text(run)) == (
        0, CHECKLIST + PREPARED_OUTPUT + INGUARD_INSTALLED + OUTGUARD_INSTALLED + COMPLETED)
    assert run.stderr.decode() == f"meter-upgrade: {notice}; logging in to the meter's FTP server again\n"
    login = ["connect", f"USER {METER_USER}", f"PASS {METER_PASSWORD}"]
    assert sim.ftp_journal(SESSION) == [*login, *INSTALL_INGUARD, "disconnect",
                                        *login, *INSTALL_OUTGUARD, "QUIT", "disconnect"]
    assert sim.file("usr/bin/zfp") == images.content("zfp", "new")
    assert sim.remote_journal() == PREPARED + LOCKED + [UPGRADE_REQUEST] + RELEASED


def test_renewed_login_fails_as_the_first_would(meter, images):
    """The connection closed at the keep-alive, and the meter refuses the
    second login: the run ends with the login's message and status."""
    sim = meter("PWD::close", "login:refuse:2", extra=["--upgrade-seconds", "3.5"])
    run = run_tool("igog", "-t", METER, "-s", "-g", images.inguard, "-o", images.outguard,
                   env={**os.environ, "METER_UPGRADE_TIME_SCALE": "0.04"})
    assert (run.returncode, text(run)) == (
        5, CHECKLIST + PREPARED_OUTPUT + INGUARD_INSTALLED + "Login failure\n530 Login incorrect.\n.")
    assert run.stderr.decode() == (
        "meter-upgrade: NOOP: the meter's FTP server closed the connection; "
        "logging in to the meter's FTP server again\n"
        f"meter-upgrade: login as {METER_USER}: 530 Login incorrect.\n")
    login = ["connect", f"USER {METER_USER}", f"PASS {METER_PASSWORD}"]
    assert sim.ftp_journal(SESSION) == [*login, *INSTALL_INGUARD, "disconnect", *login, "QUIT", "disconnect"]
    assert sim.file("usr/bin/zfp") == images.content("zfp", "old")
    assert sim.remote_journal() == PREPARED + LOCKED + [UPGRADE_REQUEST] + RELEASED


# ---- time limits against what reaches the server

def test_an_upload_to_a_slow_meter_goes_through_past_the_reply_limit(meter, tmp_path):
    """The meter reads at 4 KB/s through a small receive buffer: a 24 KiB
    Outguard takes about 6 s, most of it waiting for the final reply while
    this side's send queue drains, twice the reply limit (limits at 0.05 of
    their size: reply 3 s, no progress 6 s)."""
    sim = meter("STOR:/usr/bin/zfp.new:slow")
    outguard = tmp_path / "og.bin"
    outguard.write_bytes(b"VERSION=3.10\n" + bytes(range(256)) * 96)
    run = run_tool("og", "-t", METER, "-s", "-o", outguard,
                   env={**os.environ, "METER_UPGRADE_TIME_SCALE": "0.05"})
    assert (run.returncode, run.stderr) == (0, b"")
    assert text(run) == CHECKLIST + PREPARED_OUTPUT + OUTGUARD_INSTALLED + COMPLETED
    assert sim.ftp_journal() == INSTALL_OUTGUARD
    assert sim.file("usr/bin/zfp") == outguard.read_bytes()


def test_a_limit_passing_after_the_final_reply_changes_nothing(meter, images):
    """The test hook holds the run for 5 s after each upload's final reply,
    past the 3 s reply limit (0.05 of its size) that was running: the upload
    stays done, and the rename that follows on the same connection works."""
    sim = meter()
    run = run_tool("og", "-t", METER, "-s", "-o", images.outguard,
                   env={**os.environ, "METER_UPGRADE_TIME_SCALE": "0.05", "METER_UPGRADE_TEST_HOLD": "100"})
    assert (run.returncode, run.stderr) == (0, b"")
    assert text(run) == CHECKLIST + PREPARED_OUTPUT + OUTGUARD_INSTALLED + COMPLETED
    assert sim.ftp_journal() == INSTALL_OUTGUARD
    assert sim.file("usr/bin/zfp") == images.content("zfp", "new")
