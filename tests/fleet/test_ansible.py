"""The fleet collection across two sites: pre-check, upgrade with a failing
meter, a canary that stops the rollout, runs that change nothing before and
after the power cycle, and the verify play."""
import json


def summary(fleet):
    run_dir = sorted(p for p in fleet.records.iterdir() if p.name != "meters")[-1]
    return run_dir, json.loads((run_dir / "summary.json").read_text())


def test_precheck_only(fleet):
    run = fleet.playbook()
    print(run.stdout[-4000:], run.stderr[-3000:])
    run_dir, s = summary(fleet)
    print((run_dir / "summary.txt").read_text())
    assert run.returncode == 0
