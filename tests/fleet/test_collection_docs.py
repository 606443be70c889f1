"""Every module of the installed collection documents itself for ansible-doc
(its description, options, examples and return values), and the documented
options of the records action are the ones it takes."""
import json
import os
import subprocess

import pytest

from sites import COLLECTION

MODULES = sorted(path.stem for path in (COLLECTION / "plugins" / "modules").glob("*.py"))


def ansible_doc(collection, *args):
    run = subprocess.run(["ansible-doc", "--json", *args], capture_output=True, text=True, timeout=120,
                         env={**os.environ, "ANSIBLE_COLLECTIONS_PATH": str(collection)})
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)


@pytest.mark.parametrize("module", MODULES)
def test_module_documentation(collection, module):
    name = "meter_upgrade.fleet." + module
    entry = ansible_doc(collection, name)[name]
    assert entry["doc"]["description"] and entry["doc"]["options"]
    assert entry["examples"].strip() and entry["return"]


def test_the_records_actions_options_are_its_documented_ones(collection):
    from test_collection_filters import records
    name = "meter_upgrade.fleet.records"
    options = ansible_doc(collection, name)[name]["doc"]["options"]
    assert {key: option["type"] for key, option in options.items()} == {
        key: spec["type"] for key, spec in records.ARGUMENT_SPEC.items()}


def test_the_roles_settings_are_documented(collection):
    role = ansible_doc(collection, "-t", "role", "meter_upgrade.fleet.meter_fleet")["meter_upgrade.fleet.meter_fleet"]
    options = role["entry_points"]["start"]["options"]
    assert {"meter_images", "meter_targets", "meter_serial", "meter_max_fail_percentage",
            "meter_download_timeout", "meter_file_server"} <= options.keys()
