"""The fleet collection, built and installed from its tarball, across two
sites, each meter reached only through its site's jump host. One story in
acts, in order, on one rig: the pre-check; a canary whose failure stops the
rollout; an upgrade in batches drawn from both sites in which one meter
fails; a meter that another run holds; the failed meter's Outguard alone;
a batch whose failures stop the rollout; runs that change nothing before and after the power cycle; the verify
play; a controller interrupted while a meter programs, and the run after
it; what the south site downloaded, and the password nowhere; a file server
that trickles."""
import hashlib
import json
import os
import re
import shutil
import signal
import time
from html.parser import HTMLParser

import pytest

from conftest import FILE_SERVER_PASSWORD, NEW_INGUARD, NEW_OUTGUARD, SITES
from metersim.images import OLD

METERS = [name for names in SITES.values() for name in names]
SITE_OF = {name: site for site, names in SITES.items() for name in names}
INGUARD_FAILED = "the Inguard upgrade failed: DO NOT SWITCH OFF the meter; run again"
OUTGUARD_FAILED = "the Outguard upload failed: run og again before the meter is switched off"
UPGRADE_TRAFFIC = ("remote IGUPGRADE", "ftp STOR")
BUSY = "another run is upgrading this meter: not touched by this run"
IMAGES = {"inguard": {"name": "ig-2.04.flash", "sha256": hashlib.sha256(NEW_INGUARD).hexdigest()},
          "outguard": {"name": "og-3.10.bin", "sha256": hashlib.sha256(NEW_OUTGUARD).hexdigest()}}


def latest_run(fleet, action, back=1):
    """The folder of the latest run of an action (back=2: the one before),
    and its summary."""
    folder = sorted(p for p in fleet.records.iterdir() if p.name.endswith("-" + action))[-back]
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


def batches(fleet, run):
    """The run's batches as the jump hosts' runners got them, in order:
    per batch, {jump host: [meters]}."""
    jobs = {}
    for jump_host, _, jump_dir in fleet.jump_hosts.values():
        for spec in (jump_dir / "runs" / run).glob("batch-*/spec.json"):
            started = json.loads(spec.read_text())
            jobs[spec.parent.name] = jobs.get(spec.parent.name, {})
            jobs[spec.parent.name][jump_host] = [meter["name"] for meter in started["meters"]]
    return jobs


def test_precheck(fleet):
    # The controller cannot reach any meter itself.
    assert fleet.in_controller("bash", "-c", f"exec 3<>/dev/tcp/{fleet.meters['n1'].address}/3490").returncode != 0

    # Every meter reachable, with what it runs now.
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


def test_a_failed_canary_stops_the_rollout(fleet):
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


def test_batches_drawn_from_every_site_one_meter_failing(fleet):
    # The canary healthy again, the Outguard upload of the last meter
    # refused: that meter fails with its status and meaning, the others are
    # upgraded.
    fleet.meters["n1"].restart()
    fleet.meters["s3"].restart("--fault", "STOR:/usr/bin/zfp.new:refuse")
    run = fleet.playbook("--tags", "upgrade")
    assert run.returncode == 2
    folder, summary = latest_run(fleet, "upgrade")
    assert outcomes(summary) == {**{name: ("upgraded", 0, "upgraded") for name in METERS},
                                 "s3": ("failed", 7, OUTGUARD_FAILED)}
    # The canary, then half of the meters at a time, round-robin by site:
    # every jump host works in every batch after the canary.
    assert batches(fleet, folder.name) == {"batch-n1": {"jump-north": ["n1"]},
                                           "batch-s1": {"jump-south": ["s1", "s2"], "jump-north": ["n2"]},
                                           "batch-n3": {"jump-north": ["n3"], "jump-south": ["s3"]}}
    record = json.loads((folder / "s1.json").read_text())
    assert {key: record[key] for key in ("action", "meter", "site", "jump_host", "address", "port", "serial",
                                         "versions_before", "targets", "outcome", "mode", "exit_status",
                                         "meaning", "attempts", "log")} == {
        "action": "upgrade", "meter": "s1", "site": "south", "jump_host": "jump-south",
        "address": fleet.meters["s1"].address, "port": 3490, "serial": "58310042",
        "versions_before": {"inguard": "1.12", "outguard": "3.07",
                            "items": ["U69 Meter", "SN 58310042", "Inguard 1.12", "Outguard 3.07"]},
        "targets": {"inguard": "2.04", "outguard": "3.10"}, "outcome": "upgraded", "mode": "igog",
        "exit_status": 0, "meaning": "upgraded", "attempts": 1, "log": "s1.log"}
    assert {guard: {k: v for k, v in image.items() if k != "path"}
            for guard, image in record["images"].items()} == IMAGES
    assert record["start"] <= record["end"]
    assert (folder / "s1.log").read_text().endswith(
        "Firmware upgrade completed.\nPower-cycle the meter to run the new firmware.\n")
    s3 = json.loads((folder / "s3.json").read_text())
    assert s3["cause"] == "meter-upgrade: STOR /usr/bin/zfp.new: 550 Requested action not taken."
    bars, timeline, failed = summary_page(folder)
    assert bars == {("north", "upgraded"): 3, ("south", "upgraded"): 2, ("south", "failed"): 1}
    assert timeline == {**{name: "upgraded" for name in METERS}, "s3": "failed"}
    assert failed == [["s3", "south", fleet.meters["s3"].address, "failed", "7", OUTGUARD_FAILED, s3["cause"]]]
    # Each jump host got each image once, not once per meter.
    for _, _, jump_dir in fleet.jump_hosts.values():
        assert sorted(p.relative_to(jump_dir / "images").as_posix() for p in (jump_dir / "images").rglob("*.*")) == \
            sorted(f"{image['sha256']}/{image['name']}" for image in IMAGES.values())


def test_a_meter_that_another_run_holds_is_busy(fleet):
    # Another run of meter-upgrade on the south jump host holds s3's lock:
    # s3 is busy, neither touched nor retried nor failed.
    fleet.meters["s3"].restart("--inguard-version", "2.04")
    before = upgrade_traffic(fleet)
    holder = fleet.hold_meter_lock("s3")
    try:
        run = fleet.playbook("--tags", "upgrade")
    finally:
        holder.kill()
        holder.wait()
    assert run.returncode == 0, run.stdout[-3000:]
    folder, summary = latest_run(fleet, "upgrade")
    assert outcomes(summary) == {**{name: ("pending", None, None) for name in METERS},
                                 "s3": ("busy", None, BUSY)}
    record = json.loads((folder / "s3.json").read_text())
    assert (record["attempts"], record["log"]) == (1, None)
    assert upgrade_traffic(fleet) == before
    assert (folder / "summary.txt").read_text().endswith("5 of 6 meters upgraded, unchanged or pending.\n")
    bars, _, failed = summary_page(folder)
    assert bars[("south", "busy")] == 1
    assert failed == [["s3", "south", fleet.meters["s3"].address, "busy", "-", BUSY, "-"]]


def upgrade_one_meter(fleet, meter, mode):
    """Runs the upgrade: `meter` is upgraded in `mode`, the others wait for
    their power cycle."""
    run = fleet.playbook("--tags", "upgrade")
    assert run.returncode == 0, run.stdout[-3000:]
    folder, summary = latest_run(fleet, "upgrade")
    assert outcomes(summary) == {**{name: ("pending", None, None) for name in METERS},
                                 meter: ("upgraded", 0, "upgraded")}
    assert json.loads((folder / f"{meter}.json").read_text())["mode"] == mode


def test_only_the_outguard_of_the_failed_meter(fleet):
    # s3's Inguard runs 2.04 already, so only its Outguard is upgraded.
    upgrade_one_meter(fleet, "s3", "og")


def test_a_batch_past_the_failure_threshold_stops_the_rollout(fleet):
    # Every meter upgraded again (meter_upgrade_pending), n2 (restarted, so
    # running its old Inguard until its power cycle) refusing to program
    # one: the second batch (s1, n2, s2) has a third of its meters failed,
    # more than 25 %, and the last batch is not started.
    fleet.meters["n2"].restart("--fault", "upgrade:refuse")
    run = fleet.playbook("--tags", "upgrade", "-e", '{"meter_upgrade_pending": true}')
    assert run.returncode == 2
    _, summary = latest_run(fleet, "upgrade")
    assert outcomes(summary) == {"n1": ("upgraded", 0, "upgraded"), "s1": ("upgraded", 0, "upgraded"),
                                 "n2": ("failed", 7, INGUARD_FAILED), "s2": ("upgraded", 0, "upgraded"),
                                 "n3": ("not started", None, None), "s3": ("not started", None, None)}

    # n2 healthy again: a run programs its Inguard.
    fleet.meters["n2"].restart()
    upgrade_one_meter(fleet, "n2", "ig")


def test_runs_before_and_after_the_power_cycle_change_nothing(fleet):
    before = upgrade_traffic(fleet)
    run = fleet.playbook("--tags", "upgrade")
    assert run.returncode == 0
    # n2 runs its new Inguard as soon as it is programmed, and its Outguard
    # was new already: it runs the targets.
    assert outcomes(latest_run(fleet, "upgrade")[1]) == {**{name: ("pending", None, None) for name in METERS},
                                                         "n2": ("unchanged", None, None)}
    for meter in fleet.meters.values():
        meter.power_cycle()
    run = fleet.playbook("--tags", "upgrade")
    assert run.returncode == 0
    folder, summary = latest_run(fleet, "upgrade")
    assert outcomes(summary) == {name: ("unchanged", None, None) for name in METERS}
    assert upgrade_traffic(fleet) == before


def test_verify(fleet):
    run = fleet.playbook("--tags", "verify")
    assert run.returncode == 0
    folder, summary = latest_run(fleet, "verify")
    assert outcomes(summary) == {name: ("verified", None, None) for name in METERS}
    assert (folder / "summary.txt").read_text().endswith("6 of 6 meters verified.\n")


def test_an_interrupted_controller_leaves_the_runner_to_finish(fleet):
    # n2 runs old firmware again, and takes 8 s to program an Inguard.
    fleet.meters["n2"].upgrade_seconds = 8
    (fleet.meters["n2"].root / "usr/bin/zfp").write_bytes(OLD["zfp"])
    fleet.meters["n2"].restart("--inguard-version", "1.12")
    seen = len(fleet.meters["n2"].journal())
    first = fleet.start_playbook("--tags", "upgrade")
    deadline = time.monotonic() + 120
    while "remote IGUPGRADE /usr/bin/u69_nios.flash" not in fleet.meters["n2"].journal()[seen:]:
        assert first.poll() is None and time.monotonic() < deadline, first.stdout.read()[-3000:]
        time.sleep(0.1)
    # Ctrl-C on the controller while the meter programs.
    os.killpg(first.pid, signal.SIGINT)
    first.communicate(timeout=60)
    interrupted, summary = latest_run(fleet, "upgrade")
    assert outcomes(summary)["n2"] == ("not started", None, None)
    # The controller is gone; the north site's runner still works.
    jump_dir = fleet.jump_hosts["north"][2]
    assert not (jump_dir / "runs" / interrupted.name / "batch-s1" / "result.json").exists()

    # Run again at once: it waits for the runner still at work on the north
    # site, writes the record it leaves into the interrupted run's folder,
    # and then finds n2 waiting for its power cycle (its Outguard runs 3.07
    # until then), not to be upgraded again.
    run = fleet.playbook("--tags", "upgrade")
    assert run.returncode == 0, run.stdout[-3000:]
    assert f"{interrupted.name}: collected 3 meters' records" in run.stdout
    _, summary = latest_run(fleet, "upgrade")
    assert outcomes(summary) == {**{name: ("unchanged", None, None) for name in METERS},
                                 "n2": ("pending", None, None)}
    _, summary = latest_run(fleet, "upgrade", back=2)
    assert outcomes(summary)["n2"] == ("upgraded", 0, "upgraded")
    record = json.loads((interrupted / "n2.json").read_text())
    assert (record["run"], record["mode"], record["exit_status"]) == (interrupted.name, "igog", 0)
    # The meter was upgraded once, by the first run's runner.
    journal = fleet.meters["n2"].journal()[seen:]
    assert [line for line in journal if line.startswith(UPGRADE_TRAFFIC)] == [
        "ftp STOR /usr/bin/u69_nios.flash", "remote IGUPGRADE /usr/bin/u69_nios.flash", "ftp STOR /usr/bin/zfp.new"]

    # Nothing is left to collect.
    run = fleet.playbook("--tags", "collect")
    assert run.returncode == 0
    assert "meters' records" not in run.stdout


def test_the_south_site_downloaded_each_image_once_and_the_password_showed_nowhere(fleet):
    retrieved = [line for line in fleet.file_server_journal.read_text().splitlines() if " RETR " in f" {line} "]
    assert sorted(retrieved) == ["ftp RETR releases/ig-2.04.flash", "ftp RETR releases/og-3.10.bin"]
    assert FILE_SERVER_PASSWORD not in fleet.output()


@pytest.mark.parametrize("settings, cause", [
    # Fewer than 100 bytes a second over the window.
    ({"meter_download_window": 2}, r"ftp://127\.0\.0\.9/releases/ig-2\.04\.flash: \d bytes in 2 s, "
                                   r"less than 100 bytes a second"),
    # The whole transfer's bound.
    ({"meter_download_timeout": 3}, r"ftp://127\.0\.0\.9/releases/ig-2\.04\.flash: the transfer took longer "
                                    r"than 3 s \(\d bytes so far\)"),
])
def test_a_trickling_file_server_fails_the_sites_prepare_step(fleet, settings, cause):
    fleet.south_file_server("RETR:releases/ig-2.04.flash:trickle")
    images = fleet.jump_hosts["south"][2] / "images"
    shutil.rmtree(images)
    run = fleet.playbook("-e", json.dumps(settings))
    assert run.returncode == 2
    failed = [line for line in run.stdout.splitlines() if line.startswith("failed: [jump-south]")]
    assert len(failed) == 1 and re.search(cause, failed[0]), run.stdout[-3000:]
    # Nothing is kept of the partial download (the Outguard's image came
    # whole), and the password shows nowhere.
    assert [p.name for p in images.rglob("*") if p.is_file()] == ["og-3.10.bin"]
    assert FILE_SERVER_PASSWORD not in fleet.output()
    fleet.south_file_server()
