"""What the fleet collection decides about a meter, as plain functions of
data: which guards it needs, the mode to run, whether it is unchanged or
waits for its power cycle, what an exit status means, whether a failure is
safe to retry, and whether it runs the targets after its power cycle.

One copy serves both sides: the jump host's batch runner (plugins/modules/
batch.py) imports it, and the collection's filter plugin (plugins/filter/
fleet.py) offers each function as a filter, which its unit tests call.

`table` is the role's meter_status_table (vars/main.yml): the meanings of the
exit statuses, the log lines that tell status 7's meanings apart, and which
meanings are safe to retry.
"""

GUARDS = ("inguard", "outguard")
MODES = {("inguard",): "ig", ("outguard",): "og", ("inguard", "outguard"): "igog"}

# The collection's own statuses for a meter that never ran the tool.
SLOT_TIMEOUT = 124
NO_WORKDIR = 125


def needs(info, targets):
    """The guards whose running version differs from its target, in the
    order the tool upgrades them."""
    return [guard for guard in GUARDS
            if guard in targets and info.get(guard) != str(targets[guard])]


def mode(guards):
    """The tool's mode for the guards a meter needs: ig, og or igog."""
    return MODES[tuple(guard for guard in GUARDS if guard in guards)]


def waits_for_power_cycle(state, targets, upgrade_pending=False):
    """True when the meter's state across runs shows it upgraded to these
    targets and not yet verified: it waits for its power cycle."""
    return (bool(state.get("awaiting_power_cycle"))
            and _same_targets(state.get("targets", {}), targets)
            and not upgrade_pending)


def _same_targets(a, b):
    return {k: str(v) for k, v in a.items()} == {k: str(v) for k, v in b.items()}


def upgrade_decision(info_ok, info, targets, waits, images):
    """What the upgrade does with a meter, from what meter-info read:
    {"outcome": "failed" | "unchanged" | "pending" | "to upgrade",
     "needs": [...], "mode": ..., "missing": guard or None}. A meter that
    needs a guard for which no image was given fails before it is touched."""
    if not info_ok:
        return {"outcome": "failed", "needs": [], "mode": None, "missing": None}
    guards = needs(info, targets)
    if not guards:
        return {"outcome": "unchanged", "needs": [], "mode": None, "missing": None}
    if waits:
        return {"outcome": "pending", "needs": guards, "mode": None, "missing": None}
    missing = [guard for guard in guards if guard not in images]
    if missing:
        return {"outcome": "failed", "needs": guards, "mode": None, "missing": missing[0]}
    return {"outcome": "to upgrade", "needs": guards, "mode": mode(guards), "missing": None}


def meaning(status, log_lines, table):
    """What an exit status means for the meter: the table's meaning, for
    status 7 the one its log shows, above 128 the signal."""
    status = int(status)
    meanings = {int(k): v for k, v in table["meanings"].items()}
    if status == 7:
        lines = set(log_lines)
        for entry in table["status_7_by_log"]:
            if entry["line"] in lines:
                return entry["meaning"]
    if status in meanings:
        return meanings[status]
    if status == SLOT_TIMEOUT:
        return table["slot_timeout"]
    if status == NO_WORKDIR:
        return table["no_workdir"]
    if status > 128:
        return table["signal"].replace("{signal}", str(status - 128))
    return table["unknown"]


def retry_safe(status, log_lines, table):
    """True when the failure changed nothing on the meter and may be gone a
    moment later, so that it is tried again at once."""
    return int(status) != 0 and meaning(status, log_lines, table) in table["retry_safe"]


def verify_outcome(info_ok, info, targets):
    """After the power cycle: verified, not as targeted, or unreachable."""
    if not info_ok:
        return "unreachable"
    return "not as targeted" if needs(info, targets) else "verified"


def rollout_order(meters, site_of):
    """The meters in the order the batches take them: round-robin by site,
    the sites in the order their first meter appears, each site's meters in
    their own order. After the canary (the first meter), every batch then
    takes its share from every site, so each jump host works in each batch."""
    sites = {}
    for name in meters:
        sites.setdefault(site_of(name), []).append(name)
    queues = list(sites.values())
    order = []
    for rank in range(max((len(queue) for queue in queues), default=0)):
        order.extend(queue[rank] for queue in queues if rank < len(queue))
    return order


def cause(output_lines, program="meter-upgrade"):
    """The tool's last cause line (err(3) style) in its output, or ""."""
    causes = [line for line in output_lines if line.startswith(program + ": ")]
    return causes[-1] if causes else ""
