"""Firmware transfer: the FTP connections, staging with -r, and installation."""
import pytest

from toolhelpers import (
    CHECKLIST, COMPLETED, DEFAULT_VERSION_REPORT, FILE_SERVER, INGUARD_HEADER, INGUARD_INSTALLED,
    INGUARD_REQUEST, INGUARD_UPLOAD, LOCKED, METER, OUTGUARD_HEADER, OUTGUARD_INSTALLED,
    OUTGUARD_UPLOAD, PREPARED, QUESTION, RELEASED, REMOTE_CONNECTED, UPGRADE_REQUEST, run_tool, text,
)

DOWNLOAD_INGUARD = "Downloading Inguard file to local PC... "
DOWNLOAD_OUTGUARD = "Downloading Outguard file to local PC... "
PREPARED_OUTPUT = REMOTE_CONNECTED + DEFAULT_VERSION_REPORT
FROM_SERVER = ["-r", "-h", FILE_SERVER, "-l", "firmware", "-p", "fw-pass"]

# What installation sends to the meter's FTP server, in order.
INSTALL_INGUARD = ["DELE /usr/bin/u69_nios.flash", "STOR /usr/bin/u69_nios.flash"]
INSTALL_OUTGUARD = ["DELE /usr/bin/zfp", "DELE /usr/bin/zfp.new", "STOR /usr/bin/zfp.new",
                    "RNFR /usr/bin/zfp.new", "RNTO /usr/bin/zfp"]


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
    assert server.ftp_journal() == ["RETR releases/ig-2.04.flash", "RETR releases/og-3.10.bin"]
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
    assert server.ftp_journal() == ["RETR releases/og-3.10.bin"]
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


def test_file_server_down_touches_nothing(meter, tmp_path):
    sim = meter()
    run = run_tool("og", "-t", METER, *FROM_SERVER, "-s", "-o", "x", cwd=tmp_path)
    assert (run.returncode, text(run)) == (4, CHECKLIST + f"Unable to connect to node {FILE_SERVER}\n.")
    assert sim.remote_journal() == [] and sim.ftp_journal() == []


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


@pytest.mark.parametrize("fault,status,message", [
    ("ftp:off", 4, f"Unable to connect to node {METER}\n."),
    ("login:refuse", 5, "Login failure\n530 Login incorrect.\n."),
])
def test_meter_ftp_failure_releases_the_locked_panel(meter, images, fault, status, message):
    sim = meter(fault)
    run = run_tool("og", "-t", METER, "-s", "-o", images.outguard)
    assert (run.returncode, text(run)) == (status, CHECKLIST + PREPARED_OUTPUT + message)
    assert sim.remote_journal() == PREPARED + LOCKED + RELEASED
    assert sim.file("usr/bin/zfp") == images.content("zfp", "old")


INGUARD_RETRY = "failed.\n---DO NOT SWITCH OFF THE METER---\nThe meter may not work on the next reboot!\nPlease try again.\n"
OUTGUARD_RETRY = "failed.\nPlease try updating the Outguard firmware again.\n"
INSTALL_FAILURES = [
    # fault, output after the version report, FTP commands, meter files afterwards (None: absent)
    ("STOR:/usr/bin/u69_nios.flash:refuse", INGUARD_HEADER + INGUARD_UPLOAD + "failed.\n",
     INSTALL_INGUARD, {"u69_nios.flash": None, "zfp": "old"}),
    ("STOR:/usr/bin/u69_nios.flash:drop", INGUARD_HEADER + INGUARD_UPLOAD + "failed.\n",
     INSTALL_INGUARD, {"zfp": "old"}),
    ("upgrade:refuse", INGUARD_HEADER + INGUARD_UPLOAD + "done.\n" + INGUARD_REQUEST + INGUARD_RETRY,
     INSTALL_INGUARD, {"u69_nios.flash": "new", "zfp": "old"}),
    ("STOR:/usr/bin/zfp.new:refuse", INGUARD_INSTALLED + OUTGUARD_HEADER + OUTGUARD_UPLOAD + OUTGUARD_RETRY,
     INSTALL_INGUARD + INSTALL_OUTGUARD[:3], {"zfp": None, "zfp.new": None}),
    ("STOR:/usr/bin/zfp.new:drop", INGUARD_INSTALLED + OUTGUARD_HEADER + OUTGUARD_UPLOAD + OUTGUARD_RETRY,
     INSTALL_INGUARD + INSTALL_OUTGUARD[:3], {"zfp": None}),
    ("RNFR:/usr/bin/zfp.new:refuse", INGUARD_INSTALLED + OUTGUARD_HEADER + OUTGUARD_UPLOAD + OUTGUARD_RETRY,
     INSTALL_INGUARD + INSTALL_OUTGUARD[:4], {"zfp": None, "zfp.new": "new"}),
    ("RNTO:/usr/bin/zfp:refuse", INGUARD_INSTALLED + OUTGUARD_HEADER + OUTGUARD_UPLOAD + OUTGUARD_RETRY,
     INSTALL_INGUARD + INSTALL_OUTGUARD, {"zfp": None, "zfp.new": "new"}),
    ("DELE:/usr/bin/zfp:refuse", INGUARD_INSTALLED + OUTGUARD_INSTALLED + COMPLETED,
     INSTALL_INGUARD + INSTALL_OUTGUARD, {"zfp": "new", "zfp.new": None}),
]


@pytest.mark.parametrize("fault,output,commands,files", INSTALL_FAILURES, ids=[f[0] for f in INSTALL_FAILURES])
def test_installation_failures(meter, images, fault, output, commands, files):
    sim = meter(fault)
    run = run_tool("igog", "-t", METER, "-s", "-g", images.inguard, "-o", images.outguard)
    assert text(run) == CHECKLIST + PREPARED_OUTPUT + output
    assert run.returncode == (0 if output.endswith(COMPLETED) else 7)
    assert sim.ftp_journal() == commands
    upgrade = [UPGRADE_REQUEST] if INGUARD_REQUEST in output else []
    assert sim.remote_journal() == PREPARED + LOCKED + upgrade + RELEASED
    for name, age in files.items():
        path = f"usr/bin/{name}"
        assert (sim.file(path) if sim.exists(path) else None) == images.content(name, age), name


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


def test_empty_image_on_the_file_server_is_caught_after_staging(meter, file_server, tmp_path):
    sim = meter()
    file_server(extra_files={"releases/empty.flash": b""})
    run = run_tool("ig", "-t", METER, *FROM_SERVER, "-s", "-g", "releases/empty.flash", cwd=tmp_path)
    assert run.returncode == 7
    assert text(run) == (CHECKLIST + DOWNLOAD_INGUARD + "done.\n"
                         + "Cannot use the Inguard file u69_nios.flash: the file is empty.\n")
    assert sim.remote_journal() == [] and sim.ftp_journal() == []
