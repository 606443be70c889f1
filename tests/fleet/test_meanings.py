"""The collection's status meanings are the fleet guide's table, word for
word: one table for the summary of either tool."""
import re

import yaml

from sites import REPO

GUIDE = REPO / "docs" / "fleet.md"
MEANINGS = REPO / "contrib" / "ansible" / "roles" / "meter_fleet" / "vars" / "main.yml"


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
    meanings = yaml.safe_load(MEANINGS.read_text())
    rows = guide_meanings()
    for status, meaning in meanings["meter_status_meanings"].items():
        assert rows[str(status)][0] == meaning
    assert rows["7"][1:] == [entry["meaning"] for entry in meanings["meter_status_7_by_log"]]
    assert rows["128 + N"] == [meanings["meter_signal_meaning"].replace("{signal}", "N")]
