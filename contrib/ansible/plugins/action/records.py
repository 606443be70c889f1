"""Writes records on the controller, and the run's summary so far: see
plugins/modules/records.py for what it takes and returns. An action plugin:
it runs inside Ansible on the controller, with no module sent anywhere.

For each meter (results: what its jump host returned): RUN_DIR/<meter>.json,
its record; RUN_DIR/<meter>.log, the tool's output; and, for the upgrade and
the verify, RECORDS_DIR/meters/<meter>.json, its state across runs. Then
summary.txt, .csv, .json and .html over every meter of the run's play
(RUN_DIR/meters.json, kept from its first batch), a meter without a record
in the run being "not started". RUN_DIR/jobs.txt lists the jump hosts' jobs
whose records are written, so records that a later run collects again are
not written twice.
"""
import json
import os

from ansible.errors import AnsibleActionFail
from ansible.plugins.action import ActionBase
from ansible_collections.meter_upgrade.fleet.plugins.module_utils import summary as summary_text
from ansible_collections.meter_upgrade.fleet.plugins.modules.records import ARGUMENT_SPEC

JOBS = "jobs.txt"
PLAY_METERS = "meters.json"


def write(path, content):
    """Writes a file whole (a temporary file renamed over it)."""
    partial = "%s.%d.partial" % (path, os.getpid())
    with open(partial, "w", encoding="utf-8") as f:
        f.write(content)
    os.replace(partial, path)


def record_of(run, action, targets, images, meter, result):
    info = result["info"]
    return {
        "run": run, "action": action, "meter": meter["meter"], "site": meter["site"],
        "jump_host": meter["jump_host"], "address": meter["address"], "port": meter["port"],
        "serial": info.get("serial"),
        "versions_before": {"inguard": info.get("inguard"), "outguard": info.get("outguard"),
                            "items": info.get("items", [])},
        "targets": targets, "images": images, "outcome": result["outcome"],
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
    """The message that fails a meter in the play, or None. A busy meter is
    no failure: another run has it."""
    if action == "upgrade" and record["outcome"] == "failed":
        status = "" if record["exit_status"] is None else "status %s: " % record["exit_status"]
        return "%s: %s%s" % (record["meter"], status, record["meaning"])
    if action == "verify" and record["outcome"] != "verified":
        return "%s: %s%s" % (record["meter"], record["outcome"],
                             ": " + record["meaning"] if record["meaning"] else "")
    return None


def written_jobs(run_dir):
    try:
        with open(os.path.join(run_dir, JOBS), encoding="utf-8") as f:
            return set(f.read().splitlines())
    except FileNotFoundError:
        return set()


def write_meters(run_dir, records_dir, run, action, targets, images, rows, results):
    """Writes the records and the states of the meters in results; returns
    (changed, {failed meter: message})."""
    states = os.path.join(records_dir, "meters")
    os.makedirs(run_dir, exist_ok=True)
    os.makedirs(states, exist_ok=True)
    failed, changed = {}, False
    for meter in rows:
        result = results.get(meter["meter"])
        if result is None:
            continue
        record = record_of(run, action, targets, images, meter, result)
        write(os.path.join(run_dir, meter["meter"] + ".json"), json.dumps(record, indent=4, sort_keys=True) + "\n")
        if result["log"] is not None:
            write(os.path.join(run_dir, meter["meter"] + ".log"), result["log"])
        state_file = os.path.join(states, meter["meter"] + ".json")
        try:
            with open(state_file, encoding="utf-8") as f:
                before = json.load(f)
        except FileNotFoundError:
            before = {}
        state = new_state(action, record, result["info_ok"], before)
        if state is not None:
            write(state_file, json.dumps(state, indent=4, sort_keys=True) + "\n")
            changed = True
        message = failure(action, record)
        if message:
            failed[meter["meter"]] = message
    return changed, failed


def note_jobs(run_dir, jobs):
    if jobs:
        with open(os.path.join(run_dir, JOBS), "a", encoding="utf-8") as f:
            f.write("".join(job + "\n" for job in jobs))


def write_summaries(run_dir, run, action, meters=None):
    """The run's summaries over every meter of its play (`meters`, kept in
    RUN_DIR/meters.json for later batches and collections); returns the
    text."""
    if meters is not None:
        write(os.path.join(run_dir, PLAY_METERS), json.dumps(meters) + "\n")
    else:
        try:
            with open(os.path.join(run_dir, PLAY_METERS), encoding="utf-8") as f:
                meters = json.load(f)
        except FileNotFoundError:
            meters = []
    # Every meter of the play: its record of this run (this batch's or an
    # earlier batch's), else it was not started.
    rows = []
    for meter in meters:
        try:
            with open(os.path.join(run_dir, meter["meter"] + ".json"), encoding="utf-8") as f:
                rows.append(json.load(f))
        except FileNotFoundError:
            rows.append(summary_text.not_started(meter))
    summary = summary_text.text(rows, action)
    write(os.path.join(run_dir, "summary.txt"), summary)
    write(os.path.join(run_dir, "summary.csv"), summary_text.csv_text(rows))
    write(os.path.join(run_dir, "summary.json"), summary_text.json_text(run, rows))
    write(os.path.join(run_dir, "summary.html"), summary_text.html_text(run, action, rows))
    return summary


def write_batch(args):
    """A batch's records, just returned by its jump hosts."""
    run_dir = args["run_dir"]
    changed, failed = write_meters(run_dir, args["records_dir"], args["run"], args["action"], args["targets"],
                                   args["images"], args["meters"], args["results"])
    note_jobs(run_dir, args["jobs"])
    return changed, write_summaries(run_dir, args["run"], args["action"], args["meters"]), failed


def write_collected(args):
    """The records that earlier runs left on the jump hosts (their
    controller was interrupted), each into its own run's folder; returns
    (changed, a line per run, {}). Jobs whose records were written already
    are skipped."""
    changed, lines = False, []
    by_run = {}
    for job, left in sorted(args["collected"].items()):
        by_run.setdefault(str(left["context"]["run"]), []).append((job, left))
    for run, jobs in sorted(by_run.items()):
        run_dir = os.path.join(args["records_dir"], run)
        done = written_jobs(run_dir)
        new = [(job, left) for job, left in jobs if job not in done]
        for job, left in new:
            context = left["context"]
            wrote, _ = write_meters(run_dir, args["records_dir"], run, left["action"], context["targets"],
                                    context["images"], context["rows"], left["meters"])
            changed |= wrote
        if new:
            note_jobs(run_dir, [job for job, _ in new])
            write_summaries(run_dir, run, new[0][1]["action"])
            lines.append("%s: collected %d meters' records" % (run, sum(len(left["meters"]) for _, left in new)))
    return changed, "\n".join(lines) + ("\n" if lines else ""), {}


class ActionModule(ActionBase):
    _supports_check_mode = False

    def run(self, tmp=None, task_vars=None):
        result = super().run(tmp, task_vars)
        _, args = self.validate_argument_spec(argument_spec=ARGUMENT_SPEC, required_one_of=[("collected", "run")],
                                              required_together=[("run", "action", "run_dir", "meters", "results")])
        try:
            changed, summary, failed = write_collected(args) if args["collected"] is not None \
                else write_batch(args)
        except OSError as err:
            raise AnsibleActionFail("cannot write the records: %s" % err)
        # What changed on the controller beyond the runs' own files is the
        # meters' state across runs.
        result.update(changed=changed, summary=summary, failed=failed)
        return result
