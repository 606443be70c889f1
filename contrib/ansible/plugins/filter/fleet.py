"""The fleet collection's decisions as filters, the rollout's order and the
plan of a batch.

The decisions live in plugins/module_utils/logic.py, which the jump hosts'
batch runner imports too; this plugin offers its functions under the names
below (meter_upgrade.fleet.NAME), so the role and its unit tests
(tests/fleet/test_filters.py) use one copy.
"""
import hashlib
import json
import os

from ansible.errors import AnsibleFilterError
from ansible_collections.meter_upgrade.fleet.plugins.module_utils import logic


def read_state(records_dir, meter):
    """A meter's state across runs (records_dir/meters/<meter>.json), {}
    when there is none."""
    try:
        with open(os.path.join(records_dir, "meters", meter + ".json"), encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def batch_plan(batch, hostvars, records_dir, targets, upgrade_pending, defaults):
    """One job per jump host for the meters of a batch, in the order the
    jump hosts first appear: [{"jump_host", "jump_dir", "tool_dir",
    "concurrency", "meters": [{"name", "address", "port", "waits"}], "rows":
    [{"meter", "site", "jump_host", "address", "port"}] (what the records
    need of each meter)}].
    A meter "waits" when it is upgraded to these targets but not yet
    verified after its power cycle. hostvars holds what the inventory sets;
    `defaults` the role's settings for what it does not (meter_port,
    meter_jump_concurrency, meter_package_install, meter_jump_dir). Costs
    one look at each meter's variables."""
    def setting(host, name):
        return host[name] if name in host else defaults[name]

    jobs = {}
    for name in batch:
        meter = hostvars[name]
        jump = meter["meter_jump_host"]
        if jump not in jobs:
            jump_dir = setting(hostvars[jump], "meter_jump_dir")
            install = setting(meter, "meter_package_install")
            jobs[jump] = {"jump_host": jump, "jump_dir": jump_dir,
                          "tool_dir": "/usr/bin" if install == "apt" else jump_dir + "/root/usr/bin",
                          "concurrency": int(setting(meter, "meter_jump_concurrency")), "meters": [], "rows": []}
        waits = logic.waits_for_power_cycle(read_state(records_dir, name), targets, upgrade_pending)
        address, port = str(meter["meter_address"]), int(setting(meter, "meter_port"))
        jobs[jump]["meters"].append({"name": name, "address": address, "port": port, "waits": waits})
        jobs[jump]["rows"].append({"meter": name, "site": meter.get("meter_site"), "jump_host": jump,
                                   "address": address, "port": port})
    return list(jobs.values())


def rollout_order(meters, hostvars):
    """The play's meters (inventory names) round-robin by jump host, for
    serial to cut into batches: see logic.rollout_order. Costs one look at
    each meter's variables."""
    return logic.rollout_order(meters, lambda name: hostvars[name]["meter_jump_host"])


def meter_list(meters, hostvars, defaults):
    """What the records need of every meter of the play, in its order."""
    rows = []
    for name in meters:
        meter = hostvars[name]
        rows.append({"meter": name, "site": meter.get("meter_site"), "jump_host": meter["meter_jump_host"],
                     "address": str(meter["meter_address"]),
                     "port": int(meter["meter_port"] if "meter_port" in meter else defaults["meter_port"])})
    return rows


def image_files(images, expected_sha256=None):
    """The images on the controller, {guard: path}, as {guard: {"path",
    "name", "sha256"}}; an image that is not a non-empty regular file, or
    not of the SHA-256 that expected_sha256 gives for it, stops the run."""
    files = {}
    for guard, path in images.items():
        path = os.path.abspath(path)
        digest = hashlib.sha256()
        try:
            if not os.path.isfile(path):
                raise AnsibleFilterError("%s image %s: not a file" % (guard, path))
            with open(path, "rb") as f:
                for chunk in iter(lambda: f.read(1 << 20), b""):
                    digest.update(chunk)
        except OSError as err:
            raise AnsibleFilterError("%s image %s: %s" % (guard, path, err.strerror))
        if os.path.getsize(path) == 0:
            raise AnsibleFilterError("%s image %s: empty" % (guard, path))
        wanted = (expected_sha256 or {}).get(guard)
        if wanted and wanted.lower() != digest.hexdigest():
            raise AnsibleFilterError("%s image %s: SHA-256 %s, not the expected %s"
                                     % (guard, path, digest.hexdigest(), wanted))
        files[guard] = {"path": path, "name": os.path.basename(path), "sha256": digest.hexdigest()}
    return files


def jump_images(image_files, jump_dir):
    """Where each image lies on a jump host (a folder per SHA-256), and its
    SHA-256: {guard: {"path", "sha256"}}."""
    return {guard: {"path": "%s/images/%s/%s" % (jump_dir, image["sha256"], image["name"]),
                    "sha256": image["sha256"]}
            for guard, image in image_files.items()}


class FilterModule:
    def filters(self):
        return {
            "needs": logic.needs,
            "mode": logic.mode,
            "waits": logic.waits_for_power_cycle,
            "upgrade_decision": logic.upgrade_decision,
            "meaning": logic.meaning,
            "retry_safe": logic.retry_safe,
            "verify_outcome": logic.verify_outcome,
            "rollout_order": rollout_order,
            "batch_plan": batch_plan,
            "meter_list": meter_list,
            "jump_images": jump_images,
            "image_files": image_files,
        }
