#!/usr/bin/python3
"""The documentation and the arguments of the records action
(plugins/action/records.py), which does the work on the controller."""

DOCUMENTATION = r"""
---
module: records
short_description: Writes the meters' records and the run's summaries on the controller
description:
  - Runs on the controller only (an action plugin); nothing is sent to a host.
  - For a batch, writes each meter's record (RUN_DIR/METER.json) and the tool's log (RUN_DIR/METER.log), updates
    its state across runs (RECORDS_DIR/meters/METER.json, whether it waits for its power cycle), and writes
    summary.txt, summary.csv, summary.json and summary.html over every meter of the play.
  - With I(collected), writes the records that earlier runs left on the jump hosts (what
    C(meter_upgrade.fleet.batch) returns with C(state=collected)), each into its own run's folder, and
    refreshes those runs' summaries. Jobs whose records were written already are skipped.
version_added: "1.0.0"
author: meter-upgrade developers
options:
  records_dir:
    description: The records' folder on the controller.
    type: path
    required: true
  run:
    description: The run's name (a batch).
    type: str
  action:
    description: The play (a batch).
    type: str
    choices: [precheck, upgrade, verify]
  run_dir:
    description: The run's folder on the controller (a batch).
    type: path
  meters:
    description: Every meter of the play, in its order, each with C(meter), C(site), C(jump_host), C(address) and
      C(port) (a batch).
    type: list
    elements: dict
  results:
    description: The batch's results as the jump hosts returned them, meter name to result (a batch).
    type: dict
  jobs:
    description: The jump hosts' jobs whose records these are.
    type: list
    elements: str
    default: []
  targets:
    description: The targets, per guard.
    type: dict
    default: {}
  images:
    description: The images on the controller, per guard (C(path), C(name), C(sha256)).
    type: dict
    default: {}
  collected:
    description: Jobs left on the jump hosts, job to C(action), C(context) and C(meters).
    type: dict
"""

EXAMPLES = r"""
- name: Record the meters and the summary
  meter_upgrade.fleet.records:
    run: 20260101T000000.000000Z-upgrade
    action: upgrade
    run_dir: /srv/meter-records/20260101T000000.000000Z-upgrade
    records_dir: /srv/meter-records
    meters: [{meter: n1, site: north, jump_host: jump-north, address: 10.20.1.11, port: 3490}]
    results: "{{ batch_runs.results | map(attribute='meters') | combine }}"
    targets: {inguard: "2.04", outguard: "3.10"}
  register: written

- name: Write what earlier runs left on the jump hosts
  meter_upgrade.fleet.records:
    records_dir: /srv/meter-records
    collected: "{{ left.jobs }}"
"""

RETURN = r"""
summary:
  description: The summary's text (a batch), or a line per run whose records were collected.
  returned: always
  type: str
failed:
  description: The meters that failed in the batch, meter name to message; the play fails them.
  returned: always
  type: dict
"""

ARGUMENT_SPEC = {
    "records_dir": {"type": "path", "required": True},
    "run": {"type": "str"},
    "action": {"type": "str", "choices": ["precheck", "upgrade", "verify"]},
    "run_dir": {"type": "path"},
    "meters": {"type": "list", "elements": "dict"},
    "results": {"type": "dict"},
    "jobs": {"type": "list", "elements": "str", "default": []},
    "targets": {"type": "dict", "default": {}},
    "images": {"type": "dict", "default": {}},
    "collected": {"type": "dict"},
}
