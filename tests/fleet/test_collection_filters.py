"""Unit tests of the fleet collection's decisions: its filter plugin
(plugins/filter/fleet.py, over plugins/module_utils/logic.py, which the jump
hosts' batch runner imports too), called as Ansible calls it; the runner's
test of a meter's lock and the site's lock; what the runner leaves for a
later run to collect, and how the records action writes it."""
import json
import socket
import sys
import tempfile
import warnings

import pytest
import yaml
from ansible.utils.collection_loader._collection_finder import _AnsibleCollectionFinder

from sites import COLLECTION, source_collections

# The plugins are imported from the source tree, through Ansible's own
# collection loader, as Ansible imports them; no byte code is left there.
sys.dont_write_bytecode = True
_AnsibleCollectionFinder(paths=[str(source_collections(tempfile.mkdtemp(prefix="fleet-collections-")))])._install()
# Ansible's plugin loader (the action plugin's import) finds it installed.
warnings.filterwarnings("ignore", "AnsibleCollectionFinder has already been configured")
from ansible_collections.meter_upgrade.fleet.plugins.filter import fleet as plugin  # noqa: E402
from ansible_collections.meter_upgrade.fleet.plugins.module_utils import locks, logic  # noqa: E402
from ansible_collections.meter_upgrade.fleet.plugins.modules import batch  # noqa: E402
from ansible_collections.meter_upgrade.fleet.plugins.action import records  # noqa: E402

ROLE = COLLECTION / "roles" / "meter_fleet"
FILTERS = plugin.FilterModule().filters()
# The table as the role has it, and as it reaches the jump host (through
# JSON: the statuses become strings).
TABLE = yaml.safe_load((ROLE / "vars" / "main.yml").read_text())["meter_status_table"]
TABLE_AS_SENT = json.loads(json.dumps(TABLE))
TARGETS = {"inguard": "2.04", "outguard": "3.10"}
IMAGES = {"inguard": "/j/images/a/ig.flash", "outguard": "/j/images/b/og.bin"}
INGUARD_LINE, OUTGUARD_LINE = (entry["line"] for entry in TABLE["status_7_by_log"])


@pytest.mark.parametrize("info, targets, needs, mode", [
    ({"inguard": "1.12", "outguard": "3.07"}, TARGETS, ["inguard", "outguard"], "igog"),
    ({"inguard": "2.04", "outguard": "3.07"}, TARGETS, ["outguard"], "og"),
    ({"inguard": "1.12", "outguard": "3.10"}, TARGETS, ["inguard"], "ig"),
    ({"inguard": "1.12"}, {"inguard": 2.04}, ["inguard"], "ig"),      # a target the YAML made a number
    ({"inguard": "2.04", "outguard": "3.07"}, {"inguard": 2.04}, [], None),  # only the targeted guard counts
    ({}, TARGETS, ["inguard", "outguard"], "igog"),                    # a version missing from the report
])
def test_needs_and_mode(info, targets, needs, mode):
    assert FILTERS["needs"](info, targets) == needs
    if mode:
        assert FILTERS["mode"](needs) == mode


@pytest.mark.parametrize("info_ok, info, waits, images, outcome, mode, missing", [
    (False, {}, False, IMAGES, "failed", None, None),
    (True, {"inguard": "2.04", "outguard": "3.10"}, False, IMAGES, "unchanged", None, None),
    (True, {"inguard": "2.04", "outguard": "3.10"}, True, IMAGES, "unchanged", None, None),
    (True, {"inguard": "1.12", "outguard": "3.07"}, True, IMAGES, "pending", None, None),
    (True, {"inguard": "1.12", "outguard": "3.07"}, False, IMAGES, "to upgrade", "igog", None),
    (True, {"inguard": "2.04", "outguard": "3.07"}, False, {"outguard": "og"}, "to upgrade", "og", None),
    (True, {"inguard": "1.12", "outguard": "3.07"}, False, {"outguard": "og"}, "failed", None, "inguard"),
])
def test_upgrade_decision(info_ok, info, waits, images, outcome, mode, missing):
    decision = FILTERS["upgrade_decision"](info_ok, info, TARGETS, waits, images)
    assert (decision["outcome"], decision["mode"], decision["missing"]) == (outcome, mode, missing)


@pytest.mark.parametrize("state, targets, upgrade_pending, waits", [
    ({"awaiting_power_cycle": True, "targets": TARGETS}, TARGETS, False, True),
    ({"awaiting_power_cycle": True, "targets": TARGETS}, TARGETS, True, False),
    ({"awaiting_power_cycle": True, "targets": {"inguard": "2.03", "outguard": "3.10"}}, TARGETS, False, False),
    ({"awaiting_power_cycle": False, "targets": TARGETS, "verified_by": "x"}, TARGETS, False, False),
    ({}, TARGETS, False, False),
])
def test_waits_for_power_cycle(state, targets, upgrade_pending, waits):
    assert FILTERS["waits"](state, targets, upgrade_pending) is waits


# status, the log's lines, meaning, safe to retry at once
STATUSES = [
    (0, [], "upgraded", False),
    (2, [], "the command line was refused", False),
    (4, [], "a connection was refused", True),
    (5, [], "an FTP login was refused", False),
    (7, ["Initiating Outguard upload..."], "a step failed before any firmware was changed", True),
    (7, [INGUARD_LINE], "the Inguard upgrade failed: DO NOT SWITCH OFF the meter; run again", False),
    (7, [OUTGUARD_LINE], "the Outguard upload failed: run og again before the meter is switched off", False),
    (8, [], "the operator did not answer y", False),
    (124, [], "its turn behind the jump host did not come in time: not started", False),
    (125, [], "its working directory on the jump host could not be made: not started", False),
    (143, [INGUARD_LINE], "killed by signal 15: read its log", False),
    (3, [], "unknown status: read its log", False),
]


@pytest.mark.parametrize("table", [TABLE, TABLE_AS_SENT], ids=["yaml", "json"])
@pytest.mark.parametrize("status, lines, meaning, safe", STATUSES)
def test_meaning_and_retry(table, status, lines, meaning, safe):
    assert FILTERS["meaning"](status, lines, table) == meaning
    assert FILTERS["retry_safe"](status, lines, table) is safe


@pytest.mark.parametrize("info_ok, info, outcome", [
    (True, {"inguard": "2.04", "outguard": "3.10"}, "verified"),
    (True, {"inguard": "2.04", "outguard": "3.07"}, "not as targeted"),
    (False, {}, "unreachable"),
])
def test_verify_outcome(info_ok, info, outcome):
    assert FILTERS["verify_outcome"](info_ok, info, TARGETS) == outcome


def test_batch_plan_has_one_job_per_jump_host_in_order(tmp_path):
    (tmp_path / "meters").mkdir()
    (tmp_path / "meters" / "s1.json").write_text(json.dumps({"awaiting_power_cycle": True, "targets": TARGETS}))
    hostvars = {
        "jump-south": {"meter_jump_dir": "/srv/fleet"},
        "jump-north": {},
        "s1": {"meter_jump_host": "jump-south", "meter_address": "10.30.5.21", "meter_jump_concurrency": 4,
               "meter_site": "south"},
        "n1": {"meter_jump_host": "jump-north", "meter_address": "10.20.1.11", "meter_port": "3491"},
        "s2": {"meter_jump_host": "jump-south", "meter_address": "10.30.5.22", "meter_site": "south"},
    }
    defaults = {"meter_port": 3490, "meter_jump_concurrency": 2, "meter_package_install": "unpack",
                "meter_jump_dir": "/var/lib/meter-fleet"}
    plan = FILTERS["batch_plan"](["s1", "n1", "s2"], hostvars, str(tmp_path), TARGETS, False, defaults)
    assert plan == [
        {"jump_host": "jump-south", "jump_dir": "/srv/fleet", "tool_dir": "/srv/fleet/root/usr/bin",
         "concurrency": 4, "meters": [{"name": "s1", "address": "10.30.5.21", "port": 3490, "waits": True},
                                      {"name": "s2", "address": "10.30.5.22", "port": 3490, "waits": False}],
         "rows": [{"meter": "s1", "site": "south", "jump_host": "jump-south", "address": "10.30.5.21", "port": 3490},
                  {"meter": "s2", "site": "south", "jump_host": "jump-south", "address": "10.30.5.22", "port": 3490}]},
        {"jump_host": "jump-north", "jump_dir": "/var/lib/meter-fleet",
         "tool_dir": "/var/lib/meter-fleet/root/usr/bin", "concurrency": 2,
         "meters": [{"name": "n1", "address": "10.20.1.11", "port": 3491, "waits": False}],
         "rows": [{"meter": "n1", "site": None, "jump_host": "jump-north", "address": "10.20.1.11", "port": 3491}]},
    ]


@pytest.mark.parametrize("sites, order", [
    # Sites of equal size: one meter of each site in turn.
    ({"a": ["a1", "a2", "a3"], "b": ["b1", "b2", "b3"], "c": ["c1", "c2", "c3"]},
     ["a1", "b1", "c1", "a2", "b2", "c2", "a3", "b3", "c3"]),
    # A larger site ends the order alone.
    ({"a": ["a1"], "b": ["b1", "b2", "b3"]}, ["a1", "b1", "b2", "b3"]),
    ({}, []),
])
def test_rollout_order_is_round_robin_by_jump_host(sites, order):
    hostvars = {meter: {"meter_jump_host": "jump-" + site} for site, meters in sites.items() for meter in meters}
    # The inventory's order: each site's meters together, the sites mixed
    # in the order their first meter appears.
    inventory = [meter for meters in sites.values() for meter in meters]
    assert FILTERS["rollout_order"](inventory, hostvars) == order


def test_rollout_order_keeps_the_inventory_order_within_a_site():
    hostvars = {"x2": {"meter_jump_host": "j1"}, "y1": {"meter_jump_host": "j2"}, "x1": {"meter_jump_host": "j1"}}
    assert FILTERS["rollout_order"](["x2", "y1", "x1"], hostvars) == ["x2", "y1", "x1"]


def test_a_held_meter_lock_is_busy_and_the_probe_lets_go():
    address = "127.77.0.5"
    assert not locks.meter_busy(address)
    holder = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    holder.bind("\0meter-upgrade/" + address)  # taken at once: the probe let go of it
    holder.listen(1)
    try:
        assert locks.meter_busy(address)
        assert not locks.meter_busy("127.77.0.6")  # another meter's lock is another name
    finally:
        holder.close()
    assert not locks.meter_busy(address)


def test_the_site_lock_names_its_holder(tmp_path):
    held, holder = locks.take_site(str(tmp_path), "/j/runs/r1/batch-n1")
    assert holder is None
    assert locks.take_site(str(tmp_path), "/j/runs/r2/batch-n1") == (None, "/j/runs/r1/batch-n1")
    assert locks.site_holder(str(tmp_path)) == "/j/runs/r1/batch-n1"
    held.close()
    assert locks.site_holder(str(tmp_path)) is None


ROW = {"meter": "n1", "site": "north", "jump_host": "jump-north", "address": "10.20.1.11", "port": 3490}
UPGRADED = {"info": {"inguard": "1.12", "outguard": "3.07"}, "info_ok": True, "status": 0, "meaning": "upgraded",
            "cause": "", "start": "2026-01-01 00:00:00.000000", "end": "2026-01-01 00:01:00.000000", "mode": "igog",
            "attempts": 1, "log": "Firmware upgrade completed.\n", "outcome": "upgraded"}


def left_job(jump_dir, name="batch-n1", result=None, log=None):
    """A job as the runner leaves it on the jump host: its spec, and its
    result when it wrote one."""
    run_dir = jump_dir / "runs" / "R1-upgrade"
    job = run_dir / name
    job.mkdir(parents=True)
    (job / "spec.json").write_text(json.dumps({
        "action": "upgrade", "run_dir": str(run_dir), "status_table": TABLE,
        "meters": [{"name": "n1", "address": "10.20.1.11", "port": 3490, "waits": False}],
        "context": {"run": "R1-upgrade", "targets": TARGETS, "images": {}, "rows": [ROW]}}))
    if result is not None:
        (job / "result.json").write_text(json.dumps({"meters": {"n1": result}}))
    if log is not None:
        (run_dir / "n1").mkdir()
        (run_dir / "n1" / "meter-upgrade.log").write_text(log)
    return str(job)


def test_the_jobs_left_on_a_jump_host(tmp_path):
    done = left_job(tmp_path, "batch-n1", result=UPGRADED)
    # A runner that ended without its records: its meter failed, with the
    # log the tool wrote.
    lost = left_job(tmp_path, "batch-n2", log="Initiating Inguard firmware upgrade...")
    left = batch.left_jobs(str(tmp_path))
    assert left[done] == {"action": "upgrade", "context": json.loads(
        (tmp_path / "runs/R1-upgrade/batch-n1/spec.json").read_text())["context"], "meters": {"n1": UPGRADED}}
    assert {key: left[lost]["meters"]["n1"][key] for key in ("outcome", "status", "meaning", "log")} == {
        "outcome": "failed", "status": None, "meaning": TABLE["runner_lost"],
        "log": "Initiating Inguard firmware upgrade..."}
    # A job that a controller acknowledged is not returned again.
    (tmp_path / "runs/R1-upgrade/batch-n1" / batch.COLLECTED).write_text("")
    assert list(batch.left_jobs(str(tmp_path))) == [lost]


def test_collected_records_are_written_once(tmp_path):
    jump_dir, records_dir = tmp_path / "jump", tmp_path / "records"
    job = left_job(jump_dir, result=UPGRADED)
    collected = batch.left_jobs(str(jump_dir))
    args = {"records_dir": str(records_dir), "collected": collected}
    # The interrupted run's first batch was written before the interruption:
    # its play's meters are known.
    (records_dir / "R1-upgrade").mkdir(parents=True)
    (records_dir / "R1-upgrade" / "meters.json").write_text(json.dumps([ROW]))
    changed, text, failed = records.write_collected(args)
    assert (changed, text, failed) == (True, "R1-upgrade: collected 1 meters' records\n", {})
    record = json.loads((records_dir / "R1-upgrade" / "n1.json").read_text())
    assert (record["run"], record["outcome"], record["exit_status"], record["mode"]) == (
        "R1-upgrade", "upgraded", 0, "igog")
    assert (records_dir / "R1-upgrade" / "summary.txt").read_text().endswith("1 of 1 meters upgraded, unchanged "
                                                                             "or pending.\n")
    assert (records_dir / "R1-upgrade" / "jobs.txt").read_text() == job + "\n"
    # Verified since: the same job returned again (not acknowledged yet)
    # leaves the meter's state alone.
    state = records_dir / "meters" / "n1.json"
    state.write_text(json.dumps({"awaiting_power_cycle": False, "verified_by": "R2-verify"}))
    assert records.write_collected(args) == (False, "", {})
    assert json.loads(state.read_text()) == {"awaiting_power_cycle": False, "verified_by": "R2-verify"}
