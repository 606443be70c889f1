"""One table of exit-status meanings: the role's (vars/main.yml), which its
decisions read. The fleet guide's table says the same, word for word, and
contrib/fleet-upgrade's summary gives every status the table's meaning."""
import re
import socket
import subprocess

import yaml

from sites import REPO
from test_collection_filters import logic

GUIDE = REPO / "docs" / "fleet.md"
TABLE = yaml.safe_load((REPO / "contrib" / "ansible" / "roles" / "meter_fleet" / "vars" / "main.yml").read_text())[
    "meter_status_table"]
FLEET_UPGRADE = REPO / "contrib" / "fleet-upgrade"
BUSY_HOST = "127.77.0.9"


def guide_meanings():
    """{status: [meanings]} from the guide's "Meaning in the summary" table."""
    text = GUIDE.read_text()
    table = text[text.index("| Status | Meaning in the summary |"):].split("\n\n")[0]
    rows = {}
    for line in table.splitlines()[2:]:
        status, meaning = [cell.strip() for cell in line.strip("|").split("|")]
        rows[status] = re.findall(r"`([^`]*)`", meaning)
    return rows


def test_meanings_are_the_guides():
    rows = guide_meanings()
    for status, meaning in TABLE["meanings"].items():
        assert rows[str(status)][0] == meaning
    assert rows["7"][1:] == [entry["meaning"] for entry in TABLE["status_7_by_log"]]
    assert rows["128 + N"] == [TABLE["signal"].replace("{signal}", "N")]
    assert rows["4"][1:] == [TABLE["busy"]]
    assert rows["`-` (the collection)"][0] == TABLE["busy"]


def test_fleet_upgrade_gives_the_tables_meanings(tmp_path):
    # A stand-in for meter-upgrade: each host names the status it ends with,
    # and the log line it prints first.
    cases = {f"status{status}": (status, []) for status in TABLE["meanings"]}
    cases.update({f"status7-{n}": (7, [entry["line"]]) for n, entry in enumerate(TABLE["status_7_by_log"])})
    cases.update({"status99": (99, []), "signal15": (143, []), BUSY_HOST: (4, [])})
    tool = tmp_path / "meter-upgrade"
    tool.write_text("#!/bin/sh\ncase $3 in\n" + "".join(
        f"{host}) {''.join(f'echo {line!r}; ' for line in lines)}"
        f"{'kill -TERM $$' if host.startswith('signal') else f'exit {status}'} ;;\n"
        for host, (status, lines) in cases.items()) + "esac\n")
    tool.chmod(0o755)
    (tmp_path / "hosts").write_text("".join(host + "\n" for host in cases))
    # Another run holds the lock of the meter at BUSY_HOST while its run
    # ends with status 4.
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as lock:
        lock.bind("\0meter-upgrade/" + BUSY_HOST)
        lock.listen(1)
        run = subprocess.run([str(FLEET_UPGRADE), "-m", str(tool), str(tmp_path / "hosts"), str(tmp_path / "work"),
                              "--", "og", "-o", "/dev/null"], capture_output=True, text=True, timeout=120)
    rows = [re.split(r"\s{2,}", line, maxsplit=2) for line in run.stdout.splitlines()[1:-1]]
    assert {host: meaning for host, _, meaning in rows} == {
        **{host: logic.meaning(status, lines, TABLE) for host, (status, lines) in cases.items()},
        BUSY_HOST: TABLE["busy"]}
