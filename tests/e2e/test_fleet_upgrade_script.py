"""contrib/fleet-upgrade: many simulated meters at their own loopback addresses,
upgraded with GNU parallel from the file server at 127.0.0.2."""
import os
import signal
import subprocess

import pytest

from conftest import NEW, OLD, SERVER_PASSWORD, SERVER_USER
from toolhelpers import (
    CHECKLIST, COMPLETED, DOWNLOAD_INGUARD, DOWNLOAD_OUTGUARD, ETHERNET_HINT, FILE_SERVER, INGUARD_INSTALLED,
    INSTALL_INGUARD, INSTALL_OUTGUARD, LOCKED, OUTGUARD_HEADER, OUTGUARD_INSTALLED, OUTGUARD_RETRY, OUTGUARD_UPLOAD,
    PREPARED, PREPARED_OUTPUT, RELEASED, REMOTE_REFUSED, REPO, TOOL, UPGRADE_REQUEST, retrieved,
)

SCRIPT = REPO / "contrib" / "fleet-upgrade"
HOSTS = [f"127.0.0.{n}" for n in range(11, 19)]
# The file server's password comes with -p or in FLEET_FTP_PASSWORD.
UPGRADE = ["igog", "-r", "-h", FILE_SERVER, "-l", SERVER_USER,
           "-g", "releases/ig-2.04.flash", "-o", "releases/og-3.10.bin"]
LOG = "meter-upgrade.log"
IMAGES = ("u69_nios.flash", "zfp")
DOWNLOADED = CHECKLIST + DOWNLOAD_INGUARD + "done.\n" + DOWNLOAD_OUTGUARD + "done.\n"
UPGRADED_LOG = DOWNLOADED + PREPARED_OUTPUT + INGUARD_INSTALLED + OUTGUARD_INSTALLED + COMPLETED


@pytest.fixture
def meters(meter):
    """Starts a simulated meter with the old firmware at each given host."""
    def start(hosts, faults=None, upgrade_seconds=None):
        """faults and upgrade_seconds map a host to its --fault specs and its
        --upgrade-seconds (default 0)."""
        return {host: meter(*(faults or {}).get(host, ()), host=host,
                            extra=["--upgrade-seconds", str((upgrade_seconds or {}).get(host, 0))])
                for host in hosts}

    return start


def hosts_file(tmp_path, text):
    path = tmp_path / "hosts"
    path.write_text(text)
    return path


def fleet_upgrade(*args, **popen):
    return subprocess.Popen([str(SCRIPT), *map(str, args)], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **popen)


def summary(*rows):
    lines = ["HOST        STATUS  MEANING"] + [f"{host:10}  {status:6}  {meaning}" for host, status, meaning in rows]
    upgraded = sum(status == "0" for _, status, _ in rows)
    return "\n".join(lines) + f"\n{upgraded} of {len(rows)} meters upgraded.\n"


def assert_upgraded(meter, folder):
    """The meter holds the new images and took the whole upgrade; its folder
    holds its own downloaded copies and the tool's console output."""
    for name in IMAGES:
        assert meter.file(f"usr/bin/{name}") == NEW[name]
        assert (folder / name).read_bytes() == NEW[name]
    assert sorted(p.name for p in folder.iterdir()) == sorted([LOG, *IMAGES])
    assert (folder / LOG).read_text() == UPGRADED_LOG
    assert meter.ftp_journal() == INSTALL_INGUARD + INSTALL_OUTGUARD
    assert meter.remote_journal() == PREPARED + LOCKED + [UPGRADE_REQUEST] + RELEASED
    assert meter.state()["inguard_version"] == "2.04"


def test_fleet_upgrade_collects_every_status(meters, file_server, tmp_path):
    unreachable, outguard_refused = "127.0.0.14", "127.0.0.17"
    fleet = meters(HOSTS, faults={unreachable: ["remote:off"],
                                  outguard_refused: ["STOR:/usr/bin/zfp.new:refuse"]})
    server = file_server()
    listed = f"# the site's meters\n\n  {HOSTS[0]}  # by the door\n" + "".join(f"{host}\n" for host in HOSTS[1:])
    work = tmp_path / "work"
    run = fleet_upgrade("-j", 2, "-m", TOOL, hosts_file(tmp_path, listed), work, "--", *UPGRADE,
                        "-p", SERVER_PASSWORD)
    out, err = run.communicate(timeout=300)

    assert run.returncode == 1, err
    outguard_retry = "the Outguard upload failed: run og again before the meter is switched off"
    assert out == summary(*[
        (host, "4", "a connection was refused") if host == unreachable else
        (host, "7", outguard_retry) if host == outguard_refused else
        (host, "0", "upgraded") for host in HOSTS])
    assert (work / "summary").read_text() == out
    assert (work / "failed-hosts").read_text() == (f"{unreachable}  # 4: a connection was refused\n"
                                                   f"{outguard_refused}  # 7: {outguard_retry}\n")

    for host in set(HOSTS) - {unreachable, outguard_refused}:
        assert_upgraded(fleet[host], work / host)
    # Every meter downloaded its own copies, the failed ones too.
    assert sorted(server.ftp_journal()) == sorted(
        retrieved("releases/ig-2.04.flash", "releases/og-3.10.bin") * len(HOSTS))
    for host in (unreachable, outguard_refused):
        for name in IMAGES:
            assert (work / host / name).read_bytes() == NEW[name]

    assert (work / unreachable / LOG).read_text() == (
        DOWNLOADED + REMOTE_REFUSED + f"Error connecting to {unreachable} on port 3490.\n" + ETHERNET_HINT
        + f"meter-upgrade: {unreachable} port 3490: cannot connect to the meter's remote interface\n")
    assert fleet[unreachable].ftp_journal() == []
    assert [fleet[unreachable].file(f"usr/bin/{name}") for name in IMAGES] == [OLD[name] for name in IMAGES]
    assert (work / outguard_refused / LOG).read_text() == (
        DOWNLOADED + PREPARED_OUTPUT + INGUARD_INSTALLED + OUTGUARD_HEADER + OUTGUARD_UPLOAD + OUTGUARD_RETRY
        + "meter-upgrade: STOR /usr/bin/zfp.new: 550 Requested action not taken.\n")
    assert fleet[outguard_refused].state()["inguard_version"] == "2.04"
    # The program file goes before the upload: the meter is left without one,
    # as the log's meaning says ("run og again before the meter is switched off").
    assert not fleet[outguard_refused].exists("usr/bin/zfp")


def test_interrupt_lets_the_running_upgrade_end_and_starts_no_more(meters, file_server, tmp_path):
    first, *rest = HOSTS[:3]
    fleet = meters(HOSTS[:3], upgrade_seconds={first: 2})
    file_server()
    work = tmp_path / "work"
    # Like Ctrl-C at a terminal: SIGINT to the whole foreground process group,
    # while the first meter programs its Inguard.
    run = fleet_upgrade("-j", 1, hosts_file(tmp_path, "\n".join(HOSTS[:3])), work, "--", *UPGRADE,
                        env={**os.environ, "METER_UPGRADE": str(TOOL), "FLEET_FTP_PASSWORD": SERVER_PASSWORD},
                        start_new_session=True)
    fleet[first].wait_journal("remote " + UPGRADE_REQUEST, timeout=30)
    os.killpg(run.pid, signal.SIGINT)
    out, err = run.communicate(timeout=60)

    assert run.returncode == 1, err
    assert out == summary((first, "0", "upgraded"), *[(host, "-", "not started") for host in rest])
    assert_upgraded(fleet[first], work / first)
    for host in rest:
        assert fleet[host].journal() == []
        assert list((work / host).iterdir()) == []
