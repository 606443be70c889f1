"""Writes a batch's records on the controller, and the run's summary so far.
An action plugin: it runs inside Ansible on the controller, with no module
sent anywhere.

For each meter of the batch (results: what its jump host returned):
RUN_DIR/<meter>.json, its record; RUN_DIR/<meter>.log, the tool's output;
and, for the upgrade and the verify, RECORDS_DIR/meters/<meter>.json, its
state across runs. Then summary.txt, .csv, .json and .html over every meter
of the play (meters: in the play's order), a meter without a record in this
run being "not started". Returns the summary's text and the meters that
failed (meter: message), so that the play can fail them.
"""
import importlib.util
import json
import os

from ansible.errors import AnsibleActionFail
from ansible.plugins.action import ActionBase

_spec = importlib.util.spec_from_file_location("meter_fleet_summary", os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "module_utils", "meter_fleet_summary.py"))
summary_text = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(summary_text)
ARGUMENTS = ("run", "action", "run_dir", "records_dir", "meters", "results", "targets", "images")


def write(path, content):
    """Writes a file whole (a temporary file renamed over it)."""
    partial = path + ".partial"
    with open(partial, "w", encoding="utf-8") as f:
        f.write(content)
    os.replace(partial, path)


def record_of(params, meter, result):
    info = result["info"]
    return {
        "run": params["run"], "action": params["action"], "meter": meter["meter"], "site": meter["site"],
        "jump_host": meter["jump_host"], "address": meter["address"], "port": meter["port"],
        "serial": info.get("serial"),
        "versions_before": {"inguard": info.get("inguard"), "outguard": info.get("outguard"),
                            "items": info.get("items", [])},
        "targets": params["targets"], "images": params["images"], "outcome": result["outcome"],
        "mode": result["mode"], "start": result["start"], "end": result["end"],
        "exit_status": result["status"], "meaning": result["meaning"], "cause": result["cause"] or "",
        "attempts": result["attempts"], "log": meter["meter"] + ".log" if result["log"] is not None else None,
    }


def new_state(action, record, info_ok, before):
    """The meter's state across runs after this record, or None to keep it."""
    if action == "upgrade" and record["outcome"] in ("upgraded", "failed") and info_ok:
        return {"run": record["run"], "end": record["end"], "targets": record["targets"], "mode": record["mode"],
                "exit_status": record["exit_status"], "meaning": record["meaning"],
                "awaiting_power_cycle": record["outcome"] == "upgraded"}
    if action == "verify" and record["outcome"] == "verified" and before.get("awaiting_power_cycle"):
        return dict(before, awaiting_power_cycle=False, verified_by=record["run"])
    return None


def failure(action, record):
    """The message that fails a meter in the play, or None."""
    if action == "upgrade" and record["outcome"] == "failed":
        status = "" if record["exit_status"] is None else "status %s: " % record["exit_status"]
        return "%s: %s%s" % (record["meter"], status, record["meaning"])
    if action == "verify" and record["outcome"] != "verified":
        return "%s: %s%s" % (record["meter"], record["outcome"],
                             ": " + record["meaning"] if record["meaning"] else "")
    return None


def write_records(params):
    """Writes the records, the states and the summaries; returns (changed,
    summary text, {failed meter: message})."""
    run_dir, states = params["run_dir"], os.path.join(params["records_dir"], "meters")
    os.makedirs(run_dir, exist_ok=True)
    os.makedirs(states, exist_ok=True)
    failed, changed = {}, False
    for meter in params["meters"]:
        result = params["results"].get(meter["meter"])
        if result is None:
            continue
        record = record_of(params, meter, result)
        write(os.path.join(run_dir, meter["meter"] + ".json"), json.dumps(record, indent=4, sort_keys=True) + "\n")
        if result["log"] is not None:
            write(os.path.join(run_dir, meter["meter"] + ".log"), result["log"])
        state_file = os.path.join(states, meter["meter"] + ".json")
        try:
            with open(state_file, encoding="utf-8") as f:
                before = json.load(f)
        except FileNotFoundError:
            before = {}
        state = new_state(params["action"], record, result["info_ok"], before)
        if state is not None:
            write(state_file, json.dumps(state, indent=4, sort_keys=True) + "\n")
            changed = True
        message = failure(params["action"], record)
        if message:
            failed[meter["meter"]] = message
    # Every meter of the play: its record of this run (this batch's or an
    # earlier batch's), else it was not started.
    rows = []
    for meter in params["meters"]:
        try:
            with open(os.path.join(run_dir, meter["meter"] + ".json"), encoding="utf-8") as f:
                rows.append(json.load(f))
        except FileNotFoundError:
            rows.append(summary_text.not_started(meter))
    summary = summary_text.text(rows, params["action"])
    write(os.path.join(run_dir, "summary.txt"), summary)
    write(os.path.join(run_dir, "summary.csv"), summary_text.csv_text(rows))
    write(os.path.join(run_dir, "summary.json"), summary_text.json_text(params["run"], rows))
    write(os.path.join(run_dir, "summary.html"), summary_text.html_text(params["run"], params["action"], rows))
    return changed, summary, failed


class ActionModule(ActionBase):
    _supports_check_mode = False

    def run(self, tmp=None, task_vars=None):
        result = super().run(tmp, task_vars)
        args = self._task.args
        missing = [name for name in ARGUMENTS[:6] if name not in args]
        if missing:
            raise AnsibleActionFail("meter_fleet_records needs " + ", ".join(missing))
        params = {name: args.get(name) or {} for name in ARGUMENTS}
        params["run"], params["action"] = str(args["run"]), str(args["action"])
        params["run_dir"], params["records_dir"] = str(args["run_dir"]), str(args["records_dir"])
        try:
            changed, summary, failed = write_records(params)
        except OSError as err:
            raise AnsibleActionFail("cannot write the records: %s" % err)
        # What changed on the controller beyond this run's own files is the
        # meters' state across runs.
        result.update(changed=changed, summary=summary, failed=failed)
        return result
