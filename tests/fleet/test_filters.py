"""Unit tests of the fleet collection's decisions: the role's filter plugin
(filter_plugins/meter_fleet.py, over module_utils/meter_fleet_logic.py,
which the jump hosts' batch runner imports too), called as Ansible calls it."""
import importlib.util
import json

import pytest
import yaml

from sites import REPO

ROLE = REPO / "contrib" / "ansible" / "roles" / "meter_fleet"
_spec = importlib.util.spec_from_file_location("meter_fleet_filters", ROLE / "filter_plugins" / "meter_fleet.py")
plugin = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(plugin)
logic = plugin.logic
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
    assert FILTERS["meter_fleet_needs"](info, targets) == needs
    if mode:
        assert FILTERS["meter_fleet_mode"](needs) == mode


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
    decision = FILTERS["meter_fleet_upgrade_decision"](info_ok, info, TARGETS, waits, images)
    assert (decision["outcome"], decision["mode"], decision["missing"]) == (outcome, mode, missing)


@pytest.mark.parametrize("state, targets, upgrade_pending, waits", [
    ({"awaiting_power_cycle": True, "targets": TARGETS}, TARGETS, False, True),
    ({"awaiting_power_cycle": True, "targets": TARGETS}, TARGETS, True, False),
    ({"awaiting_power_cycle": True, "targets": {"inguard": "2.03", "outguard": "3.10"}}, TARGETS, False, False),
    ({"awaiting_power_cycle": False, "targets": TARGETS, "verified_by": "x"}, TARGETS, False, False),
    ({}, TARGETS, False, False),
])
def test_waits_for_power_cycle(state, targets, upgrade_pending, waits):
    assert FILTERS["meter_fleet_waits"](state, targets, upgrade_pending) is waits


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
    assert FILTERS["meter_fleet_meaning"](status, lines, table) == meaning
    assert FILTERS["meter_fleet_retry_safe"](status, lines, table) is safe


@pytest.mark.parametrize("info_ok, info, outcome", [
    (True, {"inguard": "2.04", "outguard": "3.10"}, "verified"),
    (True, {"inguard": "2.04", "outguard": "3.07"}, "not as targeted"),
    (False, {}, "unreachable"),
])
def test_verify_outcome(info_ok, info, outcome):
    assert FILTERS["meter_fleet_verify_outcome"](info_ok, info, TARGETS) == outcome


def test_batch_plan_has_one_job_per_jump_host_in_order(tmp_path):
    (tmp_path / "meters").mkdir()
    (tmp_path / "meters" / "s1.json").write_text(json.dumps({"awaiting_power_cycle": True, "targets": TARGETS}))
    hostvars = {
        "jump-south": {"meter_jump_dir": "/srv/fleet"},
        "jump-north": {},
        "s1": {"meter_jump_host": "jump-south", "meter_address": "10.30.5.21", "meter_jump_concurrency": 4},
        "n1": {"meter_jump_host": "jump-north", "meter_address": "10.20.1.11", "meter_port": "3491"},
        "s2": {"meter_jump_host": "jump-south", "meter_address": "10.30.5.22"},
    }
    defaults = {"meter_port": 3490, "meter_jump_concurrency": 2, "meter_package_install": "unpack",
                "meter_jump_dir": "/var/lib/meter-fleet"}
    plan = FILTERS["meter_fleet_batch_plan"](["s1", "n1", "s2"], hostvars, str(tmp_path), TARGETS, False, defaults)
    assert plan == [
        {"jump_host": "jump-south", "jump_dir": "/srv/fleet", "tool_dir": "/srv/fleet/root/usr/bin",
         "concurrency": 4, "meters": [{"name": "s1", "address": "10.30.5.21", "port": 3490, "waits": True},
                                      {"name": "s2", "address": "10.30.5.22", "port": 3490, "waits": False}]},
        {"jump_host": "jump-north", "jump_dir": "/var/lib/meter-fleet",
         "tool_dir": "/var/lib/meter-fleet/root/usr/bin", "concurrency": 2,
         "meters": [{"name": "n1", "address": "10.20.1.11", "port": 3491, "waits": False}]},
    ]
