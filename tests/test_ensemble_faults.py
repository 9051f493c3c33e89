"""Ensembles under faults, on a real local cluster: worker processes killed by
their PID while members run, a member that would run for ever, and the
command interrupted by SIGINT or SIGTERM. Finished members are never lost."""

import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")
xr = pytest.importorskip("xarray")

from openchannel import ensemble  # noqa: E402
from openchannel.scenarios import builtin  # noqa: E402
from openchannel.cli import main  # noqa: E402
from openchannel.ensemble import member as member_module  # noqa: E402

WORKERS = 3
# About a second of work each, with the native engine.
SCENARIO = builtin.builtin("flood-wave").with_options(cells=500, end_time=2400.0)
COMMAND = [sys.executable, "-m", "openchannel", "ensemble"]


@pytest.fixture(scope="module")
def fragile():
    """A cluster made as the ensembles make their own, whose workers the
    tests kill; each test starts with all of them up."""
    with ensemble.local_cluster(WORKERS) as cluster, distributed.Client(cluster) as client:
        yield client


@pytest.fixture
def client(fragile):
    fragile.wait_for_workers(WORKERS, timeout=60)
    return fragile


def members_on_the_scheduler(dask_scheduler):
    """{(member, attempt): (state, worker)} of the ensembles' tasks."""
    out = {}
    for key, ts in dask_scheduler.tasks.items():
        key = str(key)
        if key.startswith("openchannel-") and "-member-" in key:
            i, attempt = key.rsplit("-member-", 1)[1].split("-")
            worker = ts.processing_on.address if ts.processing_on is not None else None
            out[int(i), int(attempt)] = (ts.state, worker)
    return out


def wait_for(client, condition, timeout=60.0):
    """The scheduler's view of the members once ``condition`` holds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        tasks = client.run_on_scheduler(members_on_the_scheduler)
        if condition(tasks):
            return tasks
        time.sleep(0.05)
    raise AssertionError(f"the members never reached the awaited state: {tasks}")


def kill_workers(client, addresses):
    pids = client.run(os.getpid, workers=list(addresses))
    for pid in pids.values():
        os.kill(pid, signal.SIGKILL)


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


def test_killed_workers_lose_no_finished_member_and_their_members_run_again(client, tmp_path):
    manning = [0.02, 0.03, 0.04, 0.05, 0.06, 0.07]
    out = tmp_path / "e.nc"
    child = subprocess.Popen(
        COMMAND + ["flood-wave", "--cells", "500", "--end", "2400",
                   "--vary", "manning=" + ",".join(map(str, manning)),
                   "--scheduler", client.scheduler.address, "--out", str(out)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        # Once every member was sent, one has finished and others run, every
        # worker is killed.
        seen = set()

        def some_finished_others_running(tasks):
            seen.update(tasks)
            return len(seen) == len(manning) and len(tasks) < len(manning) and any(
                state == "processing" for state, _ in tasks.values())

        pids = client.run(os.getpid)
        tasks = wait_for(client, some_finished_others_running)
        for pid in pids.values():
            os.kill(pid, signal.SIGKILL)
        stdout, stderr = child.communicate(timeout=120)
    finally:
        child.kill()
    assert seen == {(i, 1) for i in range(len(manning))}
    # Those still on the scheduler then had not finished (their state may
    # have moved on from "queued" before the kill landed).
    unfinished = {i for i, _ in tasks}
    finished_before = set(range(len(manning))) - unfinished
    assert child.returncode == 0, stderr
    assert "6 members, 6 succeeded, 0 failed" in stdout
    with xr.open_dataset(out) as ds:
        assert list(ds["status"].values) == ["ok"] * len(manning)
        attempts = ds["attempts"].values
        assert all(attempts[i] == 1 for i in finished_before)
        assert set(np.flatnonzero(attempts == 2)) <= unfinished and np.any(attempts == 2)
        assert np.all(attempts <= 2)
        assert f"\n  {np.count_nonzero(attempts == 2)} member(s) sent to the cluster again " \
               "after their task was lost\n" in stdout
        # A member run again computes what it computes alone.
        again = int(np.flatnonzero(attempts == 2)[0])
        alone = ensemble.run_member(SCENARIO, {"manning": manning[again]})
        for name in ensemble.VARIABLES:
            np.testing.assert_array_equal(bits(ds[name].values[again]), bits(alone[name]),
                                          err_msg=name)
        assert ds["steps"].values[again] == alone["steps"]


def test_a_member_lost_on_every_attempt_fails_with_the_reason(client):
    """Its worker killed each time it runs: tried once more (retries=1), then
    failed; the member beside it is not affected."""
    members = [{"end": 1e9}, {"end": 600.0}]
    result = {}
    run = threading.Thread(target=lambda: result.setdefault("ds", ensemble.run_ensemble(
        SCENARIO, members, client, retries=1, member_timeout=120)))
    run.start()
    for attempt in (1, 2):
        tasks = wait_for(client, lambda t: t.get((0, attempt), ("",))[0] == "processing")
        kill_workers(client, [tasks[0, attempt][1]])
    run.join(timeout=60)
    ds = result["ds"]
    assert list(ds["status"].values) == ["failed", "ok"]
    assert ds["error"].values[0] == "not finished after 2 attempt(s): its worker died"
    assert ds["attempts"].values[0] == 2 and ds["steps"].values[0] == -1
    assert ds["final_time"].values[1] == 600.0
    assert (0, {"end": 1e9}, ds["error"].values[0]) in ensemble.failures(ds)


def test_a_cancelled_member_is_sent_again_not_taken_as_finished(client):
    result = {}
    run = threading.Thread(target=lambda: result.setdefault("ds", ensemble.run_ensemble(
        SCENARIO, [{"end": 600.0}], client)))
    run.start()
    wait_for(client, lambda t: t.get((0, 1), ("",))[0] == "processing")
    key = next(k for k in client.futures if str(k).endswith("-member-0-1"))
    client.cancel([distributed.Future(key, client)], force=True)
    run.join(timeout=60)
    ds = result["ds"]
    assert ds["status"].values[0] == "ok" and ds["attempts"].values[0] == 2
    assert ds["final_time"].values[0] == 600.0


def test_a_member_past_its_timeout_stops_and_frees_its_worker(tmp_path):
    """On one worker, the second member can only run once the first, which
    would run for ever, has stopped."""
    out = tmp_path / "e.nc"
    child = subprocess.run(
        COMMAND + ["flood-wave", "--cells", "50", "--vary", "end=1e9,600", "--member-timeout", "1",
                   "--workers", "1", "--out", str(out), "--quiet"],
        capture_output=True, text=True, timeout=120)
    assert child.returncode == 1 and child.stdout == ""
    assert "member 0 (end=1000000000.0) failed: ran longer than the member timeout of 1 s: " \
           "stopped at t = " in child.stderr
    with xr.open_dataset(out) as ds:
        assert list(ds["status"].values) == ["failed", "ok"]
        assert ds["final_time"].values[1] == 600.0
        assert ds["error"].values[0].endswith(" s of 1e+09 s")


def test_a_lost_scheduler_fails_the_unfinished_members_and_keeps_the_others():
    """The client gives up reconnecting (after 2 s here): the ensemble ends
    with what it has. (The endless member's timeout only frees its worker
    for the cluster's closing.)"""
    import dask

    result = {}
    with dask.config.set({"distributed.comm.timeouts.connect": "2s"}):
        with ensemble.local_cluster(2) as cluster, distributed.Client(cluster) as client:
            run = threading.Thread(target=lambda: result.setdefault("ds", ensemble.run_ensemble(
                SCENARIO, [{"end": 600.0}, {"end": 1e9}], client, member_timeout=4)))
            run.start()
            wait_for(client, lambda t: set(t) == {(1, 1)} and t[1, 1][0] == "processing")
            cluster.sync(cluster.scheduler.close)
            run.join(timeout=60)
    ds = result["ds"]
    assert list(ds["status"].values) == ["ok", "failed"]
    assert ds["error"].values[1].startswith("not finished: ")


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_an_interrupted_command_writes_the_finished_members(client, tmp_path, sig):
    out = tmp_path / "e.nc"
    child = subprocess.Popen(
        COMMAND + ["flood-wave", "--cells", "50", "--end", "600", "--vary", "end=600,1e9",
                   "--vary", "manning=0.02,0.03", "--scheduler", client.scheduler.address,
                   "--member-timeout", "30", "--out", str(out)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        # The two short members done, the two endless ones running.
        wait_for(client, lambda t: set(t) == {(2, 1), (3, 1)} and all(
            s == "processing" for s, _ in t.values()))
        child.send_signal(sig)
        _, stderr = child.communicate(timeout=60)
    finally:
        child.kill()
    assert child.returncode == 130
    partial = tmp_path / "e.partial.nc"
    assert stderr.endswith(f"openchannel: error: interrupted\nopenchannel: error: the 2 finished "
                           f"member(s) are in:\n  {partial}\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["e.partial.nc"]
    with xr.open_dataset(partial) as ds:
        assert list(ds["member"].values) == [0, 1] and list(ds["status"].values) == ["ok", "ok"]
        assert list(ds["manning"].values) == [0.02, 0.03] and list(ds["end"].values) == [600] * 2
        assert ds.attrs["status"] == "partial: interrupted with 2 of the 4 members finished"
    # The endless members were stopped (not left to their timeout): every
    # worker takes new work at once.
    free = [client.submit(os.getpid, workers=[w], pure=False)
            for w in client.scheduler_info()["workers"]]
    distributed.wait(free, timeout=10)
    assert all(f.status == "finished" for f in free)


@pytest.mark.parametrize("limits, why", [
    (dict(timeout=1e-9), "ran longer than the member timeout of 1e-09 s"),
    (dict(ensemble="openchannel-stopped"), "the ensemble was stopped"),
])
def test_a_member_stops_at_its_next_step(limits, why):
    member_module.stop("openchannel-stopped")
    scenario = SCENARIO.with_options(cells=20)
    outcome = ensemble.run_member(scenario, {}, **limits)
    assert outcome["status"] == "failed"
    assert outcome["error"].startswith(f"{why}: stopped at t = ")
    assert outcome["error"].endswith(" s of 2400 s")
    # Its first step done and no more.
    step = float(outcome["error"].split("t = ")[1].split(" s")[0])
    assert 0 < step < 100
    assert ensemble.run_member(scenario, {}, ensemble="openchannel-running")["status"] == "ok"
