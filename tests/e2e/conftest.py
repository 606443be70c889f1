"""Fixtures: the simulated meter at 127.0.0.1 (ports 3490 and 21), the FTP
file server at 127.0.0.2, and firmware images. The tests run inside a private
network namespace (see tests/e2e/run), so these fixed ports are theirs."""
import os
import sys
from pathlib import Path
from types import SimpleNamespace

import pytest

# The simulator's package, metersim, starts the servers and holds the meter's
# built-in account; every test module imports it.
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "sim"))

from metersim import launch  # noqa: E402
from toolhelpers import SERVER_PASSWORD, SERVER_USER  # noqa: E402

# The tool asks logind, over the system bus, to keep the PC awake while it
# upgrades a meter: in the tests it finds no bus, unless a test gives it a
# private one (test_front_panel).
os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/nonexistent/meter-upgrade-tests/system_bus_socket"

# Old firmware on the meter before a run, and the new images a run installs.
from metersim.images import NEW as NEW_IMAGES, OLD  # noqa: E402

NEW = dict(NEW_IMAGES, **{"zfp.new": NEW_IMAGES["zfp"]})

# The images the file server holds.
SERVER_FILES = {"releases/ig-2.04.flash": NEW["u69_nios.flash"], "releases/og-3.10.bin": NEW["zfp"]}


def write_files(root, files):
    for name, content in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_bytes(content)


def servers(start_one):
    """A fixture's body: yields a function that starts a server through
    start_one, and stops every server it started once the test is over."""
    started = []

    def start(*args, **kwargs):
        started.append(start_one(*args, **kwargs))
        return started[-1]

    yield start
    for process in started:
        assert process.stop() == 0


@pytest.fixture
def meter(tmp_path):
    """Starts a simulated meter with the given faults, its file system
    holding the old firmware; at 127.0.0.1 unless another host is given."""
    def start(*faults, host="127.0.0.1", extra=()):
        root = tmp_path / ("meter" if host == "127.0.0.1" else f"meter-{host}")
        write_files(root, {f"usr/bin/{name}": content for name, content in OLD.items()})
        return launch.start_meter(root, host=host, faults=faults,
                                      extra=["--upgrade-seconds", "0", *extra])

    yield from servers(start)


@pytest.fixture
def file_server(tmp_path):
    """Starts the FTP file server with the new images under releases/."""
    def start(*faults, password=SERVER_PASSWORD, extra_files=None):
        root = tmp_path / "server"
        write_files(root, {**SERVER_FILES, **(extra_files or {})})
        return launch.start_file_server(root, SERVER_USER, password, faults=faults)

    yield from servers(start)


@pytest.fixture
def images(tmp_path):
    """The new images as local files."""
    folder = tmp_path / "images"
    folder.mkdir()
    (folder / "ig.flash").write_bytes(NEW["u69_nios.flash"])
    (folder / "og.bin").write_bytes(NEW["zfp"])
    return SimpleNamespace(
        inguard=str(folder / "ig.flash"),
        outguard=str(folder / "og.bin"),
        content=lambda name, age: {"old": OLD, "new": NEW}[age].get(name) if age else None,
    )
