"""Runs inside a private network namespace (see scripts/demo): starts the
simulated meter at 127.0.0.1 holding old firmware and an FTP file server at
127.0.0.2 holding new images, upgrades the meter with the built tool, and
shows the meter's versions before and after its simulated power cycle."""
import pathlib
import subprocess
import sys
import tempfile

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "sim"))
from metersim import launch  # noqa: E402

TOOL = REPO / (sys.argv[1] if len(sys.argv) > 1 else "build") / "meter-upgrade"
USER, PASSWORD = "firmware", "demo-pass"


def image(version, size):
    """A sample image: its version on the first line, then filler."""
    return f"VERSION={version}\n".encode() + bytes(i % 251 for i in range(size))


def show_versions(meter, title):
    print(f"\n=== {title} ===", flush=True)
    print(meter.ctl("version").stdout, end="", flush=True)


def main():
    with tempfile.TemporaryDirectory(prefix="meter-demo-") as top:
        top = pathlib.Path(top)
        meter_root, server_root, work = top / "meter", top / "server", top / "work"
        (meter_root / "usr/bin").mkdir(parents=True)
        (meter_root / "usr/bin/u69_nios.flash").write_bytes(image("1.12", 300_000))
        (meter_root / "usr/bin/zfp").write_bytes(image("3.07", 900_000))
        (server_root / "releases").mkdir(parents=True)
        (server_root / "releases/ig-2.04.flash").write_bytes(image("2.04", 320_000))
        (server_root / "releases/og-3.10.bin").write_bytes(image("3.10", 950_000))
        work.mkdir()

        with launch.start_meter(meter_root, extra=["--upgrade-seconds", "3"]) as meter, \
                launch.start_file_server(server_root, USER, PASSWORD) as _server:
            show_versions(meter, "The meter before the upgrade")

            command = [str(TOOL), "igog", "-r", "-h", "127.0.0.2", "-l", USER, "-p", PASSWORD,
                       "-g", "releases/ig-2.04.flash", "-o", "releases/og-3.10.bin",
                       "-t", "127.0.0.1", "-s"]
            print("\n=== " + " ".join(["meter-upgrade"] + command[1:]) + " ===", flush=True)
            status = subprocess.run(command, cwd=work, stdin=subprocess.DEVNULL).returncode
            print(f"(exit status {status})", flush=True)

            show_versions(meter, "After the upgrade, before the power cycle")
            meter.ctl("power-cycle")
            show_versions(meter, "After the power cycle")
    return status


if __name__ == "__main__":
    sys.exit(main())
