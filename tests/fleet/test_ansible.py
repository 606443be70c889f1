"""The fleet collection across two sites, each meter reached only through
its site's jump host: pre-check; a canary whose failure stops the rollout;
an upgrade in which one meter fails; runs that change nothing before and
after the power cycle; the verify play."""
import hashlib
import json
from html.parser import HTMLParser

from conftest import FILE_SERVER_PASSWORD, NEW_INGUARD, NEW_OUTGUARD, SITES

METERS = [name for names in SITES.values() for name in names]
SITE_OF = {name: site for site, names in SITES.items() for name in names}
INGUARD_FAILED = "the Inguard upgrade failed: DO NOT SWITCH OFF the meter; run again"
OUTGUARD_FAILED = "the Outguard upload failed: run og again before the meter is switched off"
UPGRADE_TRAFFIC = ("remote IGUPGRADE", "ftp STOR")


def latest_run(fleet, action):
    """The folder of the latest run of an action, and its summary."""
    folder = sorted(p for p in fleet.records.iterdir() if p.name.endswith("-" + action))[-1]
    return folder, json.loads((folder / "summary.json").read_text())


def outcomes(summary):
    return {row["meter"]: (row["outcome"], row["exit_status"], row["meaning"]) for row in summary["meters"]}


class Page(HTMLParser):
    """What summary.html shows: every tag with its attributes, and the
    failed meters' table as rows of cell texts."""

    def __init__(self, text):
        super().__init__()
        self.tags, self.rows, self._cells = [], [], None
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        self.tags.append((tag, dict(attrs)))
        if tag == "tr":
            self.rows.append([])
        if tag == "td":
            self._cells = self.rows[-1]
            self._cells.append("")

    def handle_endtag(self, tag):
        if tag == "td":
            self._cells = None

    def handle_data(self, data):
        if self._cells is not None:
            self._cells[-1] += data


def summary_page(folder):
    """summary.html, checked to need nothing but itself; returns per site
    and outcome the bar's count, the meters on the timeline with their
    outcome, and the failed meters' rows."""
    text = (folder / "summary.html").read_text()
    page = Page(text)
    assert not [tag for tag, _ in page.tags if tag in ("script", "link", "img", "iframe", "object")]
    assert not [attrs for _, attrs in page.tags if {"src", "href"} & attrs.keys() or
                any(name.startswith("on") for name in attrs)]
    assert "url(" not in text and "@import" not in text
    bars = {(a["data-site"], a["data-outcome"]): int(a["data-count"]) for tag, a in page.tags
            if tag == "rect" and a.get("class") == "bar"}
    timeline = {a["data-meter"]: a["data-outcome"] for tag, a in page.tags
                if tag == "rect" and a.get("class") == "meter"}
    return bars, timeline, [row for row in page.rows if row]


def upgrade_traffic(fleet):
    """Per meter, the journal lines that change firmware, so far."""
    return {name: [line for line in meter.journal() if line.startswith(UPGRADE_TRAFFIC)]
            for name, meter in fleet.meters.items()}


def test_fleet_across_two_sites(fleet):
    # The controller cannot reach any meter itself.
    assert fleet.in_controller("bash", "-c", f"exec 3<>/dev/tcp/{fleet.meters['n1'].address}/3490").returncode != 0

    # Pre-check: every meter reachable, with what it runs now.
    run = fleet.playbook()
    assert run.returncode == 0, run.stdout[-3000:]
    folder, summary = latest_run(fleet, "precheck")
    assert (folder / "summary.txt").read_text() == (
        "METER  SITE   ADDRESS    SERIAL    INGUARD  OUTGUARD  OUTCOME    STATUS  MEANING\n"
        + "".join(f"{name}     {SITE_OF[name]:5}  {fleet.meters[name].address}  58310042  1.12     3.07      "
                  "reachable  -       -\n" for name in METERS)
        + "6 of 6 meters reachable.\n")
    for meter in fleet.meters.values():
        assert meter.journal() == ["remote connect", "remote L1", "remote WIZARD fernquill", "remote VERSION?",
                                   "remote disconnect"]

    # The canary (the first batch, one meter) fails: the rollout stops there.
    fleet.meters["n1"].restart("--fault", "upgrade:refuse")
    run = fleet.playbook("--tags", "upgrade")
    assert run.returncode == 2
    folder, summary = latest_run(fleet, "upgrade")
    assert outcomes(summary) == {"n1": ("failed", 7, INGUARD_FAILED),
                                 **{name: ("not started", None, None) for name in METERS[1:]}}
    record = json.loads((folder / "n1.json").read_text())
    assert (record["mode"], record["attempts"]) == ("igog", 1)  # not safe to retry: tried once
    assert "---DO NOT SWITCH OFF THE METER---\n" in (folder / "n1.log").read_text()
    assert upgrade_traffic(fleet) == {"n1": ["ftp STOR /usr/bin/u69_nios.flash",
                                             "remote IGUPGRADE /usr/bin/u69_nios.flash"],
                                      **{name: [] for name in METERS[1:]}}
    bars, timeline, failed = summary_page(folder)
    assert bars == {("north", "failed"): 1, ("north", "not started"): 2, ("south", "not started"): 3}
    assert timeline == {"n1": "failed"}
    assert failed == [["n1", "north", fleet.meters["n1"].address, "failed", "7", INGUARD_FAILED,
                       record["cause"] or "-"]]

    # The canary healthy again, one meter's Outguard upload refused: that
    # meter fails with its status and meaning, the others are upgraded.
    fleet.meters["n1"].restart()
    fleet.meters["s2"].restart("--fault", "STOR:/usr/bin/zfp.new:refuse")
    run = fleet.playbook("--tags", "upgrade")
    assert run.returncode == 2
    folder, summary = latest_run(fleet, "upgrade")
    assert outcomes(summary) == {**{name: ("upgraded", 0, "upgraded") for name in METERS},
                                 "s2": ("failed", 7, OUTGUARD_FAILED)}
    images = {"inguard": {"name": "ig-2.04.flash", "sha256": hashlib.sha256(NEW_INGUARD).hexdigest()},
              "outguard": {"name": "og-3.10.bin", "sha256": hashlib.sha256(NEW_OUTGUARD).hexdigest()}}
    record = json.loads((folder / "s1.json").read_text())
    assert {key: record[key] for key in ("action", "meter", "site", "jump_host", "address", "port", "serial",
                                         "versions_before", "targets", "outcome", "mode", "exit_status",
                                         "meaning", "attempts", "log")} == {
        "action": "upgrade", "meter": "s1", "site": "south", "jump_host": "jump-south", "address": fleet.meters["s1"].address,
        "port": 3490, "serial": "58310042",
        "versions_before": {"inguard": "1.12", "outguard": "3.07",
                            "items": ["U69 Meter", "SN 58310042", "Inguard 1.12", "Outguard 3.07"]},
        "targets": {"inguard": "2.04", "outguard": "3.10"}, "outcome": "upgraded", "mode": "igog",
        "exit_status": 0, "meaning": "upgraded", "attempts": 1, "log": "s1.log"}
    assert {guard: {k: v for k, v in image.items() if k != "path"}
            for guard, image in record["images"].items()} == images
    assert record["start"] <= record["end"]
    assert (folder / "s1.log").read_text().endswith(
        "Firmware upgrade completed.\nPower-cycle the meter to run the new firmware.\n")
    s2 = json.loads((folder / "s2.json").read_text())
    assert s2["cause"] == "meter-upgrade: STOR /usr/bin/zfp.new: 550 Requested action not taken."
    bars, timeline, failed = summary_page(folder)
    assert bars == {("north", "upgraded"): 3, ("south", "upgraded"): 2, ("south", "failed"): 1}
    assert timeline == {**{name: "upgraded" for name in METERS}, "s2": "failed"}
    assert failed == [["s2", "south", fleet.meters["s2"].address, "failed", "7", OUTGUARD_FAILED, s2["cause"]]]
    # Each jump host got each image once, not once per meter.
    for _, _, jump_dir in fleet.jump_hosts.values():
        assert sorted(p.relative_to(jump_dir / "images").as_posix() for p in (jump_dir / "images").rglob("*.*")) == \
            sorted(f"{image['sha256']}/{image['name']}" for image in images.values())

    # s2 healthy again: its Inguard runs 2.04 already, so only its Outguard
    # is upgraded; the others wait for their power cycle.
    fleet.meters["s2"].restart("--inguard-version", "2.04")
    run = fleet.playbook("--tags", "upgrade")
    assert run.returncode == 0, run.stdout[-3000:]
    folder, summary = latest_run(fleet, "upgrade")
    assert outcomes(summary) == {**{name: ("pending", None, None) for name in METERS},
                                 "s2": ("upgraded", 0, "upgraded")}
    assert json.loads((folder / "s2.json").read_text())["mode"] == "og"

    # Run again before the power cycle, and after it: nothing changes.
    before = upgrade_traffic(fleet)
    run = fleet.playbook("--tags", "upgrade")
    assert run.returncode == 0
    assert outcomes(latest_run(fleet, "upgrade")[1]) == {name: ("pending", None, None) for name in METERS}
    for meter in fleet.meters.values():
        meter.power_cycle()
    run = fleet.playbook("--tags", "upgrade")
    assert run.returncode == 0
    folder, summary = latest_run(fleet, "upgrade")
    assert outcomes(summary) == {name: ("unchanged", None, None) for name in METERS}
    assert upgrade_traffic(fleet) == before

    # Verify: every meter runs the targets.
    run = fleet.playbook("--tags", "verify")
    assert run.returncode == 0
    folder, summary = latest_run(fleet, "verify")
    assert outcomes(summary) == {name: ("verified", None, None) for name in METERS}
    assert (folder / "summary.txt").read_text().endswith("6 of 6 meters verified.\n")

    # The south site's jump host downloaded each image once from its own file
    # server, over every run; the password showed nowhere in the output.
    retrieved = [line for line in fleet.file_server_journal.read_text().splitlines() if " RETR " in f" {line} "]
    assert sorted(retrieved) == ["ftp RETR releases/ig-2.04.flash", "ftp RETR releases/og-3.10.bin"]
    assert FILE_SERVER_PASSWORD not in fleet.output()
