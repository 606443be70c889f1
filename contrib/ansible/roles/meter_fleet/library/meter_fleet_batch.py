#!/usr/bin/python3
"""Runs one batch's meters of one site on its jump host.

The controller sends a site's meters of a batch as one task (state=started):
this module starts a runner in the background on the jump host and returns
at once, so every site's batch runs at the same time. The runner takes the
meters with the jump host's concurrency limit and writes one record per
meter to JOB/result.json. state=finished waits (at most poll_seconds per
call; the task repeats it) until that file is there and returns it.

Per meter, the runner reads the versions with meter-info; for the upgrade it
decides (module_utils/meter_fleet_logic.py) whether the meter is unchanged,
pending or to upgrade and in which mode, runs meter-upgrade in the meter's
working directory inside one of the jump host's slots (flock on a slot file,
so that also two runs on one jump host share its limit), and retries only
the failures the status table calls safe. Its output goes to the meter's log
there, each attempt after a "### attempt started" line.
"""
import concurrent.futures
import datetime
import fcntl
import hashlib
import json
import os
import subprocess
import time
import traceback

from ansible.module_utils.basic import AnsibleModule
from ansible.module_utils.meter_fleet_logic import (NO_WORKDIR, SLOT_TIMEOUT, cause, meaning, retry_safe,
                                                    upgrade_decision, verify_outcome)

LOG = "meter-upgrade.log"
RESULT = "result.json"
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
    to retry; fills in status, meaning, cause, attempts, times and log."""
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
        else:
            with slot, open(os.path.join(workdir, LOG), "a") as log:
                log.write("### attempt started %sZ: %s\n" % (now()[:19].replace(" ", "T"), " ".join(argv)))
                log.flush()
                run = subprocess.run(argv, cwd=workdir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, errors="replace",
                                     env=dict(os.environ, TZ="UTC"))
                log.write(run.stdout)
            status, lines = run.returncode, run.stdout.splitlines()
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


def start(module, spec, job):
    """Checks the images, starts the runner, detached from this SSH session,
    and returns."""
    faults = image_faults(spec["images"])
    if faults:
        module.fail_json(msg="; ".join(faults) + ": no meter started")
    os.makedirs(job, exist_ok=True)
    os.makedirs(spec["slot_dir"], exist_ok=True)
    for name in (RESULT, "runner.pid"):
        if os.path.exists(os.path.join(job, name)):
            module.fail_json(msg="%s was started already" % job)
    with open(os.path.join(job, "spec.json"), "w") as f:
        json.dump(spec, f)
    # Two forks, so that the runner is no child of this session's process,
    # and its own session, so that the end of the SSH session ends it not.
    child = os.fork()
    if child == 0:
        try:
            os.setsid()
            runner = os.fork()
            if runner != 0:
                with open(os.path.join(job, "runner.pid"), "w") as f:
                    f.write("%d\n" % runner)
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
            partial = os.path.join(job, RESULT + ".partial")
            with open(partial, "w") as f:
                json.dump({"meters": results}, f)
            os.replace(partial, os.path.join(job, RESULT))
        finally:
            os._exit(0)
    os.waitpid(child, 0)
    module.exit_json(changed=False, job=job, meters=len(spec["meters"]))


def alive(job):
    try:
        with open(os.path.join(job, "runner.pid")) as f:
            os.kill(int(f.read()), 0)
        return True
    except (OSError, ValueError):
        return False


def finish(module, job, poll_seconds):
    """Waits up to poll_seconds for the runner's records."""
    deadline = time.monotonic() + poll_seconds
    path = os.path.join(job, RESULT)
    while not os.path.exists(path):
        if not alive(job) and not os.path.exists(path):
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


def main():
    module = AnsibleModule(argument_spec={
        "state": {"type": "str", "choices": ["started", "finished"], "required": True},
        "job": {"type": "path", "required": True},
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
    })
    params = module.params
    if params["state"] == "finished":
        finish(module, params["job"], params["poll_seconds"])
    spec = {key: params[key] for key in ("action", "meters", "tool_dir", "run_dir", "slot_dir", "concurrency",
                                         "slot_wait", "retries", "retry_delay", "targets", "images",
                                         "status_table")}
    start(module, spec, params["job"])


if __name__ == "__main__":
    main()
