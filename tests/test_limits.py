"""Limits on everything a run allocates or loops over: gauge samples,
ensemble members, network steps and a step too short to be of use are each
refused, or stop the run, within seconds and with one clear line; Ctrl-C and
SIGTERM stop a network run as they stop a channel's.

The subprocess timeouts only end a hang: none is a measure of speed."""

import signal
import subprocess
import sys
import time

import numpy as np
import pytest

from openchannel.model.mesh import Mesh
from openchannel.model.run import MIN_STEP_FRACTION
from openchannel.model.simulation import Simulation, StepLimitError

COMMAND = [sys.executable, "-m", "openchannel"]

CHANNEL = """
[channel]
length = 1000.0
cells = 50
width = {width}
[bed]
slope = 0.001
elevation = 1.0
[initial]
depth = 0.5
discharge = 0.1
[boundary.upstream]
type = "discharge"
value = 0.5
[boundary.downstream]
type = "transmissive"
[time]
end = 600.0
{gauges}
"""
GAUGES = "gauge_interval = {interval}\n[[gauge]]\nname = \"mid\"\nx = 500.0\n"


def scenario_file(tmp_path, width=5.0, interval=None):
    path = tmp_path / "reach.toml"
    path.write_text(CHANNEL.format(width=width, gauges="" if interval is None else GAUGES.format(interval=interval)))
    return str(path)


def command(tmp_path, args):
    out = tmp_path / "out"
    done = subprocess.run([*COMMAND, *[a.replace("{file}", scenario_file(tmp_path, interval=1e-9)) for a in args],
                           "--out", str(out)], capture_output=True, text=True, timeout=300)
    return done, out


# Each is refused before anything runs: exit 2, one line, nothing written.
REFUSED = [
    (["run", "{file}"], "time.gauge_interval: 1800000000006 gauge samples"),  # (6e11 + 2) x 3 stations
    (["run", "confluence", "--end", "1e300"], "gauge samples (sample times x stations) exceed the limit"),
    (["ensemble", "flood-wave", "--vary", "manning=0.01:0.1:1000000"], "1000000 ensemble members exceed"),
    (["ensemble", "flood-wave", "--vary", "manning=0.01:0.1:1000000000000", "--vary", "end=60,120"],
     "2000000000000 ensemble members exceed the limit of 10000; raise it with --limit members=N"),
]


@pytest.mark.parametrize("args, words", REFUSED, ids=["gauge interval", "network gauges", "members",
                                                       "10^12 members"])
def test_what_would_exhaust_the_machine_is_refused_before_it_runs(tmp_path, args, words):
    done, out = command(tmp_path, args)
    assert done.returncode == 2, done.stderr
    assert done.stderr.count("\n") == 1 and words in done.stderr and "Traceback" not in done.stderr, done.stderr
    assert not out.exists()


@pytest.mark.parametrize("limit, code", [(300, 2), (400, 0)])
def test_the_gauge_sample_limit_counts_times_and_stations_and_can_be_set(tmp_path, limit, code):
    # (600 s / 6 s + 2 sample times) x (1 station + 2 boundaries) = 306
    path = scenario_file(tmp_path, interval=6.0)
    done = subprocess.run([*COMMAND, "run", path, "--limit", f"gauge-samples={limit}", "--formats", "csv",
                           "--out", str(tmp_path / "out"), "-q"], capture_output=True, text=True, timeout=300)
    assert done.returncode == code, done.stderr
    assert ("306 gauge samples" in done.stderr) == (code == 2)


# Each starts and stops early: exit 1 with its reason, the snapshots kept.
STOPPED = [
    (["run", "{thin}"], "its time step stayed below 6e-08 s (1e-10 of the run's 600 s) for 256 steps"),
    (["run", "confluence", "--end", "1e300", "--limit", "gauge-samples=1e300"], "its time step stayed below 1e+290 s"),
    (["run", "confluence", "--max-steps", "10"], "the run reached its step limit (max_steps = 10)"),
]


@pytest.mark.parametrize("args, words", STOPPED, ids=["width 1e-300", "network end 1e300", "network max_steps"])
def test_a_run_that_cannot_end_stops_early_saying_why(tmp_path, args, words):
    thin = scenario_file(tmp_path, width=1e-300)
    done = subprocess.run([*COMMAND, *[a.replace("{thin}", thin) for a in args], "--out", str(tmp_path / "out")],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 1, done.stderr
    assert words in done.stderr and "Traceback" not in done.stderr, done.stderr


def test_a_simulation_whose_step_stalls_raises_with_what_it_computed():
    sim = Simulation(Mesh.uniform(1000.0, 50), lambda x: 1.0 - 0.001 * x, depth=0.5, discharge=0.1, width=1e-300,
                     upstream="reflective", downstream="transmissive")
    with pytest.raises(StepLimitError, match="time step stayed below") as caught:
        sim.run(600.0, outputs=[0.0, 600.0])
    assert caught.value.result.times.tolist() == [0.0]
    assert caught.value.result.diagnostics.dt.max() < MIN_STEP_FRACTION * 600.0
    # a run whose steps are short but useful is left alone
    normal = Simulation(Mesh.uniform(1000.0, 50), lambda x: 1.0 - 0.001 * x, depth=0.5, discharge=0.1, width=5.0,
                        upstream="reflective", downstream="transmissive").run(600.0)
    assert normal.times.tolist() == [600.0] and np.all(np.isfinite(normal.h))


@pytest.mark.parametrize("sig, code", [(signal.SIGINT, 130), (signal.SIGTERM, 143)], ids=["SIGINT", "SIGTERM"])
def test_a_network_run_stops_on_ctrl_c_and_sigterm(tmp_path, sig, code):
    child = subprocess.Popen([*COMMAND, "run", "confluence", "--end", "1e9", "--limit", "gauge-samples=1e9",
                              "--out", str(tmp_path / "out")], stderr=subprocess.PIPE, text=True)
    time.sleep(3.0)  # running, past the imports
    child.send_signal(sig)
    try:
        _, err = child.communicate(timeout=60)
    finally:
        child.kill()
    assert child.returncode == code, err
    assert err.strip().splitlines()[-1] in ("openchannel: error: interrupted", "openchannel: error: terminated")
    assert "Traceback" not in err
    assert not (tmp_path / "out" / "confluence.nc").exists()


def test_an_ensemble_larger_than_its_window_runs_every_member(monkeypatch):
    distributed = pytest.importorskip("distributed")
    from openchannel import ensemble
    from openchannel.ensemble import cluster
    from openchannel.scenarios import builtin

    monkeypatch.setattr(cluster, "_window", lambda client: 2)  # two members on the cluster at a time
    scenario = builtin.builtin("flood-wave").with_options(cells=20, end_time=120.0)
    members = ensemble.product(manning=[0.02, 0.03, 0.04, 0.05, 0.06])
    with ensemble.local_cluster(1) as c, distributed.Client(c) as client:
        ds = ensemble.run_ensemble(scenario, members, client)
    assert ds["status"].values.tolist() == ["ok"] * 5
    assert ds["manning"].values.tolist() == [0.02, 0.03, 0.04, 0.05, 0.06]


def test_ctrl_c_stops_a_large_ensemble_and_its_cluster_cleanly(tmp_path):
    pytest.importorskip("distributed")
    out = tmp_path / "e.nc"
    child = subprocess.Popen([*COMMAND, "ensemble", "flood-wave", "--vary", "manning=0.01:0.1:3000", "--cells", "20",
                              "--end", "600", "--workers", "2", "--out", str(out)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        time.sleep(10.0)  # the cluster started, members running (an earlier moment is as good a test)
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=60)
    finally:
        child.kill()
    assert child.returncode == 130, err
    assert "CRITICAL" not in err and "Traceback" not in err and "CommClosedError" not in err, err
    assert err.startswith("openchannel: error: interrupted\n"), err
