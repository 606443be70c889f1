"""Firmware transfer: the FTP connections, staging with -r, and installation."""
import pytest

from toolhelpers import (
    CHECKLIST, COMPLETED, DOWNLOAD_INGUARD, DOWNLOAD_OUTGUARD, FROM_SERVER, INGUARD_INSTALLED,
    INSTALL_INGUARD, INSTALL_OUTGUARD, LOCKED, METER, OUTGUARD_INSTALLED, PREPARED, PREPARED_OUTPUT,
    QUESTION, RELEASED, UPGRADE_REQUEST, run_tool, text,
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


def test_empty_image_on_the_file_server_is_caught_after_staging(meter, file_server, tmp_path):
    sim = meter()
    file_server(extra_files={"releases/empty.flash": b""})
    run = run_tool("ig", "-t", METER, *FROM_SERVER, "-s", "-g", "releases/empty.flash", cwd=tmp_path)
    assert run.returncode == 7
    assert text(run) == (CHECKLIST + DOWNLOAD_INGUARD + "done.\n"
                         + "Cannot use the Inguard file u69_nios.flash: the file is empty.\n")
    assert sim.remote_journal() == [] and sim.ftp_journal() == []
