"""Running the built tool, and the console texts the tests compare with."""
import os
import pathlib
import subprocess

from metersim.account import WIZARD_PASSWORD

REPO = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("METER_UPGRADE_BUILD", REPO / "build"))
TOOL = BUILD / "meter-upgrade"

# With METER_VALGRIND=1 every run of the tool goes through valgrind's
# memcheck: any memory error or leak makes the run exit with VALGRIND_FAILED,
# which no test expects. -q keeps the console as the tool wrote it.
VALGRIND_FAILED = 99
VALGRIND = ["valgrind", "-q", f"--error-exitcode={VALGRIND_FAILED}", "--leak-check=full",
            f"--suppressions={REPO / 'tests/e2e/valgrind.supp'}",
            "--show-leak-kinds=definite,indirect,possible",
            "--errors-for-leak-kinds=definite,indirect,possible"]


def tool_command(*args):
    """The command line that runs the tool with the given arguments."""
    wrapper = VALGRIND if os.environ.get("METER_VALGRIND") == "1" else []
    return [*wrapper, str(TOOL), *(str(a) for a in args)]

CHECKLIST = (
    "\nPlease make sure that:\n"
    "  a) The Ethernet connection is setup properly.\n"
    "  b) The meter is powered up.\n"
    "  c) Ethernet is selected as the remote interface port on the meter.\n"
)
QUESTION = "Press 'y' to proceed or any other key to exit.\n"


def run_tool(*args, answers=b"", cwd=None, timeout=60, env=None):
    """Runs the tool with the given arguments and console input (bytes, or
    None for no input at all), in the given environment (default: this
    one); returns the completed process with text stdout and stderr."""
    console = {"stdin": subprocess.DEVNULL} if answers is None else {"input": answers}
    return subprocess.run(
        tool_command(*args),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        cwd=cwd,
        env=env,
        timeout=timeout,
        check=False,
        **console,
    )


def upgrade(mode, images, *extra, answers=None, timeout=60):
    """Runs the tool on the meter in `mode` with the local images (the
    `images` fixture) that the mode needs."""
    paths = {"ig": ["-g", images.inguard], "og": ["-o", images.outguard],
             "igog": ["-g", images.inguard, "-o", images.outguard]}[mode]
    return run_tool(mode, "-t", METER, *paths, *extra, answers=answers, timeout=timeout)


def text(process):
    return process.stdout.decode("utf-8", "replace")


METER = "127.0.0.1"
FILE_SERVER = "127.0.0.2"
# The file server's account (see conftest).
SERVER_USER = "firmware"
SERVER_PASSWORD = "fw-pass"

REMOTE_CONNECTED = "Connecting to the meter's remote interface... done.\n"
REMOTE_REFUSED = "Connecting to the meter's remote interface... failed.\n"
# What a run prints when the meter's remote interface cannot be reached.
REMOTE_UNREACHABLE = REMOTE_REFUSED + f"Error connecting to {METER} on port 3490.\n"
ETHERNET_HINT = "Please make sure that Ethernet is selected as the remote interface port on the meter.\n"


def version_report(*lines):
    rule = "-" * 28 + "\n"
    return (
        rule + "Current Version information:\n" + rule
        + "".join(line + "\n" for line in lines)
        + "Please verify the version information displayed above.\n"
    )


# The version items the simulated meter reports when its file system holds
# no firmware.
DEFAULT_ITEMS = ["U69 Meter", "SN 58310042", "Inguard 1.12", "Outguard 3.07"]
DEFAULT_VERSION_REPORT = version_report(*DEFAULT_ITEMS)
# What a run prints once the meter's remote interface is prepared.
PREPARED_OUTPUT = REMOTE_CONNECTED + DEFAULT_VERSION_REPORT

INGUARD_HEADER = "-" * 25 + "\nInguard firmware upgrade:\n" + "-" * 25 + "\n"
INGUARD_UPLOAD = "Uploading Inguard file to the meter... "
INGUARD_REQUEST = "Initiating Inguard firmware upgrade... "
INGUARD_INSTALLED = INGUARD_HEADER + INGUARD_UPLOAD + "done.\n" + INGUARD_REQUEST + "done.\n\n"
OUTGUARD_HEADER = "-" * 26 + "\nOutguard firmware upgrade:\n" + "-" * 26 + "\n"
OUTGUARD_UPLOAD = "Uploading Outguard file to the meter... "
OUTGUARD_INSTALLED = OUTGUARD_HEADER + OUTGUARD_UPLOAD + "done.\n\n"
COMPLETED = "Firmware upgrade completed.\nPower-cycle the meter to run the new firmware.\n"
INGUARD_RETRY = ("failed.\n---DO NOT SWITCH OFF THE METER---\n"
                 "The meter may not work on the next reboot!\nPlease try again.\n")
OUTGUARD_RETRY = "failed.\nPlease try updating the Outguard firmware again.\n"
DOWNLOAD_INGUARD = "Downloading Inguard file to local PC... "
DOWNLOAD_OUTGUARD = "Downloading Outguard file to local PC... "

# The options that download the images from the file server (see conftest).
FROM_SERVER = ["-r", "-h", FILE_SERVER, "-l", SERVER_USER, "-p", SERVER_PASSWORD]


def retrieved(*paths):
    """The RETR lines that downloads of these file-server paths send, where
    the server keeps no digest beside them: each looks for its own digest
    file, then for its folder's SHA256SUMS, then gets the file."""
    return [f"RETR {line}" for path in paths
            for line in (path + ".sha256", path[:path.rfind("/") + 1] + "SHA256SUMS", path)]

# The remote commands of a run that prepares the meter and locks its panel.
PREPARED = ["connect", "L1", f"WIZARD {WIZARD_PASSWORD}", "VERSION?"]
LOCKED = ["syst:loc", "syst:rwl", 'disp:text "UPGRADING..."']
RELEASE = ["syst:loc"]
RELEASED = RELEASE + ["disconnect"]
UPGRADE_REQUEST = "IGUPGRADE /usr/bin/u69_nios.flash"

# What installation sends to the meter's FTP server, in order.
INSTALL_INGUARD = ["DELE /usr/bin/u69_nios.flash", "STOR /usr/bin/u69_nios.flash"]
# The meter's order for the Outguard: its program file goes first (the
# meter's flash may need the room), then the new one arrives and is renamed.
INSTALL_OUTGUARD = ["DELE /usr/bin/zfp", "DELE /usr/bin/zfp.new", "STOR /usr/bin/zfp.new",
                    "RNFR /usr/bin/zfp.new", "RNTO /usr/bin/zfp"]
