#!/usr/bin/python3
"""The batch runner: runs one batch's meters of one site on its jump host."""
import concurrent.futures
import datetime
import fcntl
import glob
import hashlib
import json
import os
import subprocess
import time
import traceback

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.meter_upgrade.fleet.plugins.module_utils.locks import meter_busy, site_holder, take_site
from ansible_collections.meter_upgrade.fleet.plugins.module_utils.logic import (
    NO_WORKDIR, SLOT_TIMEOUT, cause, meaning, retry_safe, upgrade_decision, verify_outcome)

DOCUMENTATION = r"""
---
module: batch
short_description: Runs a batch of a site's meters on its jump host, detached from the controller
description:
  - C(state=started) starts a runner on the jump host for the meters of one site in one batch and returns at
    once, so every site's batch runs at the same time. The runner reads each meter with C(meter-info), decides
    (unchanged, pending, the mode) and runs C(meter-upgrade) with the jump host's concurrency limit, retrying
    only the failures that the status table calls safe. It writes one record per meter to JOB/result.json.
  - A meter whose lock another run of C(meter-upgrade) holds (the tool's per-meter lock, a socket in the
    abstract namespace named after the meter's address) is C(busy) - neither touched nor retried.
  - One runner works on a jump host at a time; it holds the site's lock (JUMP_DIR/runner.lock) until its records
    are written. A start while another job's runner holds it fails and names that job.
  - The runner is detached (its own session), so it finishes its batch when the controller is interrupted. Its
    records stay on the jump host until C(state=collected) returns them and C(state=acknowledged) marks them as
    written on the controller.
  - C(state=finished) waits up to I(poll_seconds) for a job's records; C(state=collected) waits up to
    I(poll_seconds) for the site's lock to be free, then returns the records that no controller has
    acknowledged.
  - The runner is the module's own rather than Ansible's C(async) because C(async) kills the job's whole
    process group with SIGKILL when its time limit passes, which would leave a meter locked with its
    programming unreported, and because a later run must find a site's runner by its site, not by a job id that
    only the interrupted controller knew. The wait is one SSH exchange per I(poll_seconds) that returns as soon
    as the records are there, where C(async_status) polls; bench/README.md has the figures.
version_added: "1.0.0"
author: meter-upgrade developers
options:
  state:
    description: What to do.
    type: str
    required: true
    choices: [started, finished, collected, acknowledged]
  job:
    description: The job's folder on the jump host (C(started), C(finished)).
    type: path
  jump_dir:
    description: The collection's folder on the jump host (C(started), C(collected), C(acknowledged)).
    type: path
  jobs:
    description: The jobs whose records the controller has written (C(acknowledged)).
    type: list
    elements: path
    default: []
  poll_seconds:
    description: The longest one call of C(finished) or C(collected) waits before it returns unfinished.
    type: int
    default: 300
  action:
    description: The play (C(started)).
    type: str
    choices: [precheck, upgrade, verify]
  meters:
    description: The site's meters of the batch, each with C(name), C(address), C(port) and C(waits) (upgraded to
      these targets and not yet verified).
    type: list
    elements: dict
    default: []
  tool_dir:
    description: Where C(meter-upgrade) and C(meter-info) are on the jump host.
    type: path
  run_dir:
    description: The run's folder on the jump host; each meter works in a folder of its own there.
    type: path
  slot_dir:
    description: The jump host's slot files, shared by every runner there.
    type: path
  concurrency:
    description: Meters upgraded at the same time on this jump host.
    type: int
    default: 2
  slot_wait:
    description: Seconds a meter may wait for a slot.
    type: int
    default: 3600
  retries:
    description: How often a failure that is safe to retry is tried again.
    type: int
    default: 1
  retry_delay:
    description: Seconds before each retry.
    type: int
    default: 10
  targets:
    description: The versions the images carry, per guard (C(inguard), C(outguard)).
    type: dict
    default: {}
  images:
    description: Per guard, the image on the jump host, with C(path) and C(sha256); checked before any meter.
    type: dict
    default: {}
  status_table:
    description: The role's C(meter_status_table).
    type: dict
  context:
    description: What the controller needs to write the records later (the run, the meters' rows, the images);
      kept with the job and returned with its records.
    type: dict
    default: {}
notes:
  - The records of a job are C(meters), a dict of meter name to its result (outcome, exit status, meaning,
    cause, times, versions read, the tool's log).
"""

EXAMPLES = r"""
- name: Start a site's meters of the batch
  meter_upgrade.fleet.batch:
    state: started
    job: /var/lib/meter-fleet/runs/20260101T000000.000000Z-upgrade/batch-n1
    jump_dir: /var/lib/meter-fleet
    action: upgrade
    meters: [{name: n1, address: 10.20.1.11, port: 3490, waits: false}]
    tool_dir: /usr/bin
    run_dir: /var/lib/meter-fleet/runs/20260101T000000.000000Z-upgrade
    slot_dir: /var/lib/meter-fleet/slots
    targets: {inguard: "2.04", outguard: "3.10"}
    images:
      inguard: {path: /var/lib/meter-fleet/images/5b0c.../ig-2.04.flash, sha256: 5b0c...}
    status_table: "{{ meter_status_table }}"

- name: Wait for its records
  meter_upgrade.fleet.batch:
    state: finished
    job: /var/lib/meter-fleet/runs/20260101T000000.000000Z-upgrade/batch-n1
  register: records
  until: records.finished
  retries: 288

- name: Gather what earlier runs left on the jump host
  meter_upgrade.fleet.batch:
    state: collected
    jump_dir: /var/lib/meter-fleet
  register: left
  until: left.finished
  retries: 288
"""

RETURN = r"""
finished:
  description: Whether the job's records (C(finished)) or the site's runner (C(collected)) are done.
  returned: always
  type: bool
meters:
  description: Per meter of the job, its result (C(finished)).
  returned: when finished
  type: dict
jobs:
  description: Per job left unacknowledged on the jump host, C(context), C(action) and C(meters) (C(collected)).
  returned: when collected
  type: dict
runner:
  description: The job whose runner holds the site's lock while C(collected) is not finished.
  returned: when collected and not finished
  type: str
"""

LOG = "meter-upgrade.log"
RESULT = "result.json"
# Marks a job whose records the controller has written.
COLLECTED = "collected"
# Meters read at once with meter-info, which changes nothing on a meter.
INFO_CONCURRENCY = 8


def now():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S.%f")


def read_info(spec, meter):
    """meter-info --json on the meter: the parsed items, or its failure."""
    start = now()
    run = subprocess.run([os.path.join(spec["tool_dir"], "meter-info"), "--json", "-n", str(meter["port"]),
                          "--", meter["address"]], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                         env=dict(os.environ, TZ="UTC"))
    end = now()
    result = {"info": {}, "info_ok": run.returncode == 0, "status": None, "meaning": None,
              "cause": run.stderr.strip(), "start": start, "end": end, "mode": None, "attempts": 0, "log": None}
    if run.returncode == 0:
        try:
            result["info"] = json.loads(run.stdout)
        except ValueError:
            result.update(info_ok=False, cause="meter-info: output is not JSON")
    if not result["info_ok"]:
        result["status"] = run.returncode
        result["meaning"] = meaning(run.returncode, [], spec["status_table"])
    return result


def take_slot(slot_dir, slots, wait):
    """A lock on one of the jump host's slot files, or None when none came
    free within `wait` seconds."""
    deadline = time.monotonic() + wait
    while True:
        for number in range(slots):
            handle = open(os.path.join(slot_dir, str(number)), "a")
            try:
                fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return handle
            except BlockingIOError:
                handle.close()
        if time.monotonic() >= deadline:
            return None
        time.sleep(0.2)


def upgrade(spec, meter, result, mode, guards):
    """meter-upgrade on the meter, retried after the failures that are safe
    to retry; fills in outcome, status, meaning, cause, attempts, times and
    log. A meter whose lock another run holds is busy: not touched, not
    retried."""
    table = spec["status_table"]
    workdir = os.path.join(spec["run_dir"], meter["name"])
    argv = [os.path.join(spec["tool_dir"], "meter-upgrade"), mode, "-t", meter["address"],
            "-n", str(meter["port"]), "-s"]
    argv += [option for guard, option in (("inguard", "-g"), ("outguard", "-o")) if guard in guards
             for option in (option, spec["images"][guard]["path"])]
    result.update(mode=mode, start=now(), log=os.path.join(workdir, LOG))
    try:
        os.makedirs(workdir, exist_ok=True)
    except OSError:
        result.update(status=NO_WORKDIR, end=now(), log=None, outcome="failed")
        result["meaning"] = meaning(NO_WORKDIR, [], table)
        return
    while True:
        result["attempts"] += 1
        slot = take_slot(spec["slot_dir"], spec["concurrency"], spec["slot_wait"])
        if slot is None:
            status, lines = SLOT_TIMEOUT, []
        elif meter_busy(meter["address"]):
            slot.close()
            status, lines = None, []
        else:
            with slot, open(os.path.join(workdir, LOG), "a") as log:
                log.write("### attempt started %sZ: %s\n" % (now()[:19].replace(" ", "T"), " ".join(argv)))
                log.flush()
                run = subprocess.run(argv, cwd=workdir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, errors="replace",
                                     env=dict(os.environ, TZ="UTC"))
                log.write(run.stdout)
            status, lines = run.returncode, run.stdout.splitlines()
            # A run of the tool that found the meter's lock held ends with
            # status 4; the lock, still held, tells it from a refused
            # connection.
            if status == 4 and meter_busy(meter["address"]):
                status = None
        if status is None:
            result.update(outcome="busy", meaning=table["busy"], end=now(), cause=cause(lines))
            if not os.path.exists(result["log"]):
                result["log"] = None
            return
        if status == 0 or result["attempts"] > spec["retries"] or not retry_safe(status, lines, table):
            break
        time.sleep(spec["retry_delay"])
    result.update(status=status, meaning=meaning(status, lines, table), cause=cause(lines), end=now(),
                  outcome="upgraded" if status == 0 else "failed")


def run_meter(spec, meter):
    result = read_info(spec, meter)
    if spec["action"] == "precheck":
        result["outcome"] = "reachable" if result["info_ok"] else "unreachable"
    elif spec["action"] == "verify":
        result["outcome"] = verify_outcome(result["info_ok"], result["info"], spec["targets"])
    else:
        decision = upgrade_decision(result["info_ok"], result["info"], spec["targets"], meter["waits"],
                                    spec["images"])
        result.update(outcome=decision["outcome"], decision=decision)
        if decision["missing"]:
            result["meaning"] = "needs its %s upgraded, but meter_images names no %s image" % (
                decision["missing"], decision["missing"])
    return result


def run_batch(spec):
    """Every meter of the batch: its versions read (several meters at once),
    then, in the order of the batch, the upgrades in the jump host's slots,
    each as soon as its meter's versions are read. Returns {meter name:
    result}."""
    results = {}
    with concurrent.futures.ThreadPoolExecutor(max(INFO_CONCURRENCY, spec["concurrency"])) as readers, \
            concurrent.futures.ThreadPoolExecutor(spec["concurrency"]) as upgraders:
        reads = [(meter, readers.submit(run_meter, spec, meter)) for meter in spec["meters"]]
        upgrades = []
        for meter, read in reads:
            result = results[meter["name"]] = read.result()
            decision = result.pop("decision", None)
            if result["outcome"] == "to upgrade":
                upgrades.append(upgraders.submit(upgrade, spec, meter, result, decision["mode"],
                                                 decision["needs"]))
        for done in upgrades:
            done.result()
    for result in results.values():
        if result["log"]:
            try:
                with open(result["log"], errors="replace") as log:
                    result["log"] = log.read()
            except FileNotFoundError:  # its turn never came
                result["log"] = None
    return results


def image_faults(images):
    """What is wrong with the images on this jump host: each must be there
    with its SHA-256."""
    faults = []
    for guard, image in sorted(images.items()):
        digest = hashlib.sha256()
        try:
            with open(image["path"], "rb") as f:
                for chunk in iter(lambda: f.read(1 << 20), b""):
                    digest.update(chunk)
        except OSError as err:
            faults.append("%s image %s: %s" % (guard, image["path"], err.strerror))
            continue
        if digest.hexdigest() != image["sha256"].lower():
            faults.append("%s image %s: SHA-256 %s, not the controller's %s"
                          % (guard, image["path"], digest.hexdigest(), image["sha256"]))
    return faults


def start(module, spec, job, jump_dir):
    """Checks the images, takes the site's lock, starts the runner detached
    from this SSH session, and returns."""
    faults = image_faults(spec["images"])
    if faults:
        module.fail_json(msg="; ".join(faults) + ": no meter started")
    if os.path.exists(os.path.join(job, "spec.json")):
        module.fail_json(msg="%s was started already" % job)
    # A runner that has written its records lets go of the lock a moment
    # later; one that has not is still at work.
    deadline = time.monotonic() + 30
    while True:
        site, holder = take_site(jump_dir, job)
        if site is not None:
            break
        if not os.path.exists(os.path.join(holder, RESULT)) or time.monotonic() >= deadline:
            module.fail_json(msg="the runner of %s still works on this jump host: no second runner was started "
                             "beside it; run the collect tag to wait for it" % holder, runner=holder)
        time.sleep(0.1)
    os.makedirs(job, exist_ok=True)
    os.makedirs(spec["slot_dir"], exist_ok=True)
    with open(os.path.join(job, "spec.json"), "w") as f:
        json.dump(spec, f)
    # Two forks, so that the runner is no child of this session's process,
    # and its own session, so that the end of the SSH session (the
    # controller interrupted) ends it not. It inherits the site's lock.
    child = os.fork()
    if child == 0:
        try:
            os.setsid()
            if os.fork() != 0:
                os._exit(0)
            null = os.open(os.devnull, os.O_RDWR)
            for fd in (0, 1, 2):
                os.dup2(null, fd)
            try:
                results = run_batch(spec)
            except Exception:
                with open(os.path.join(job, "runner.err"), "w") as f:
                    traceback.print_exc(file=f)
                raise
            write_json(os.path.join(job, RESULT), {"meters": results})
            fcntl.flock(site, fcntl.LOCK_UN)
        finally:
            os._exit(0)
    site.close()
    os.waitpid(child, 0)
    module.exit_json(changed=False, job=job, meters=len(spec["meters"]))


def write_json(path, data):
    """Writes a file whole (a temporary file renamed over it)."""
    partial = path + ".partial"
    with open(partial, "w") as f:
        json.dump(data, f)
    os.replace(partial, path)


def finish(module, job, jump_dir, poll_seconds):
    """Waits up to poll_seconds for the runner's records."""
    deadline = time.monotonic() + poll_seconds
    path = os.path.join(job, RESULT)
    while not os.path.exists(path):
        if site_holder(jump_dir) != job and not os.path.exists(path):
            module.fail_json(msg="the runner of %s ended without its records (see runner.err there)" % job,
                             finished=True)
        if time.monotonic() >= deadline:
            module.exit_json(changed=False, finished=False)
        time.sleep(0.1)
    with open(path) as f:
        results = json.load(f)["meters"]
    upgraded = sum(result["outcome"] == "upgraded" for result in results.values())
    # What changed is the firmware of the meters that were upgraded.
    module.exit_json(changed=upgraded > 0, finished=True, meters=results)


def lost_results(spec):
    """The records of a job whose runner ended without writing them (the
    jump host restarted, the runner killed): every meter of an upgrade
    failed, with its log where the tool ran; of a pre-check or a verify, not
    started."""
    results = {}
    for meter in spec["meters"]:
        log = os.path.join(spec["run_dir"], meter["name"], LOG)
        try:
            with open(log, errors="replace") as f:
                text = f.read()
        except OSError:
            text = None
        results[meter["name"]] = {"info": {}, "info_ok": False, "status": None,
                                  "meaning": spec["status_table"]["runner_lost"],
                                  "cause": "", "start": None, "end": None, "mode": None, "attempts": 0,
                                  "log": text, "outcome": "failed" if spec["action"] == "upgrade" else "not started"}
    return results


def collect(module, jump_dir, poll_seconds):
    """Waits up to poll_seconds for the site's runner to end, then returns
    every job's records that no controller has acknowledged."""
    deadline = time.monotonic() + poll_seconds
    while True:
        # Held while the jobs are read, so that no runner starts meanwhile.
        site, holder = take_site(jump_dir, "collecting")
        if site is not None:
            break
        if time.monotonic() >= deadline:
            module.exit_json(changed=False, finished=False, runner=holder)
        time.sleep(0.2)
    with site:
        module.exit_json(changed=False, finished=True, jobs=left_jobs(jump_dir))


def left_jobs(jump_dir):
    """Every job's records on the jump host that no controller has
    acknowledged: {job: {"action", "context", "meters"}}."""
    jobs = {}
    for spec_path in sorted(glob.glob(os.path.join(glob.escape(jump_dir), "runs", "*", "*", "spec.json"))):
        job = os.path.dirname(spec_path)
        if os.path.exists(os.path.join(job, COLLECTED)):
            continue
        with open(spec_path) as f:
            spec = json.load(f)
        try:
            with open(os.path.join(job, RESULT)) as f:
                results = json.load(f)["meters"]
        except FileNotFoundError:
            results = lost_results(spec)
        jobs[job] = {"action": spec["action"], "context": spec.get("context", {}), "meters": results}
    return jobs


def acknowledge(module, jobs):
    """Marks jobs whose records the controller has written."""
    for job in jobs:
        if os.path.isdir(job):
            with open(os.path.join(job, COLLECTED), "w") as f:
                f.write("written on the controller %s\n" % now())
    module.exit_json(changed=bool(jobs), acknowledged=len(jobs))


def main():
    module = AnsibleModule(argument_spec={
        "state": {"type": "str", "choices": ["started", "finished", "collected", "acknowledged"], "required": True},
        "job": {"type": "path"},
        "jump_dir": {"type": "path"},
        "jobs": {"type": "list", "elements": "path", "default": []},
        "poll_seconds": {"type": "int", "default": 300},
        "action": {"type": "str", "choices": ["precheck", "upgrade", "verify"]},
        "meters": {"type": "list", "elements": "dict", "default": []},
        "tool_dir": {"type": "path"},
        "run_dir": {"type": "path"},
        "slot_dir": {"type": "path"},
        "concurrency": {"type": "int", "default": 2},
        "slot_wait": {"type": "int", "default": 3600},
        "retries": {"type": "int", "default": 1},
        "retry_delay": {"type": "int", "default": 10},
        "targets": {"type": "dict", "default": {}},
        "images": {"type": "dict", "default": {}},
        "status_table": {"type": "dict"},
        "context": {"type": "dict", "default": {}},
    }, required_if=[
        ("state", "started", ("job", "jump_dir", "action", "tool_dir", "run_dir", "slot_dir", "status_table")),
        ("state", "finished", ("job", "jump_dir")),
        ("state", "collected", ("jump_dir",)),
    ])
    params = module.params
    if params["state"] == "finished":
        finish(module, params["job"], params["jump_dir"], params["poll_seconds"])
    if params["state"] == "collected":
        collect(module, params["jump_dir"], params["poll_seconds"])
    if params["state"] == "acknowledged":
        acknowledge(module, params["jobs"])
    spec = {key: params[key] for key in ("action", "meters", "tool_dir", "run_dir", "slot_dir", "concurrency",
                                         "slot_wait", "retries", "retry_delay", "targets", "images",
                                         "status_table", "context")}
    start(module, spec, params["job"], params["jump_dir"])


if __name__ == "__main__":
    main()
