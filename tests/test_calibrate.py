"""Calibrations on a real local Dask cluster: a synthetic truth (the flood
wave with known friction, two gauges every 5 minutes, 1 cm of noise) is
recovered, by the command and by the function, the same seed giving the same
result; two friction zones together; warnings on a bound and a flat
objective; bad requests refused before anything runs; killed workers and
Ctrl-C lose no evaluated member."""

import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

pytest.importorskip("scipy")
distributed = pytest.importorskip("distributed")
xr = pytest.importorskip("xarray")

import openchannel as oc  # noqa: E402
from cf_check import cf_problems  # noqa: E402
from openchannel import ensemble  # noqa: E402
from openchannel.calibration import CalibrationInterrupted, ObservedError  # noqa: E402
from openchannel.calibration.observed import Sampler, read_observed  # noqa: E402
from openchannel.cli import main  # noqa: E402
from openchannel.scenarios import builtin, runner  # noqa: E402
from openchannel.scenarios.scenario import ScenarioError, load  # noqa: E402

WORKERS = 3
# Each member runs in a few hundredths of a second.
SCENARIO = builtin.builtin("flood-wave").with_options(cells=40)
TRUTH = {"manning": 0.035}
ZONES = {"manning@0:1000": 0.03, "manning@1000:2000": 0.045}
GAUGES = ("x500", "x1500")


@pytest.fixture(scope="module")
def cluster():
    with ensemble.local_cluster(WORKERS) as c, distributed.Client(c) as client:
        yield client


@pytest.fixture
def client(cluster):
    cluster.wait_for_workers(WORKERS, timeout=60)
    return cluster


def observe(scenario, truth, path, seed=1, every=300.0, noise=0.01):
    """Stages of the true run at the gauges every ``every`` s, with Gaussian
    noise, as an observed CSV file."""
    record = runner.simulate(ensemble.apply(scenario, truth))
    table = record.gauges
    rng = np.random.default_rng(seed)
    times = np.arange(0.0, scenario.end_time + 1.0, every)
    rows = ["gauge,t_min,stage"]
    for name in GAUGES:
        stage = np.interp(times, table.times, table.stage[:, table.index(name)]) + rng.normal(0.0, noise, times.size)
        rows += [f"{name},{float(t) / 60.0!r},{float(v)!r}" for t, v in zip(times, stage)]
    path.write_text("\n".join(rows) + "\n")
    return path


@pytest.fixture(scope="module")
def observed(tmp_path_factory):
    return observe(SCENARIO, TRUTH, tmp_path_factory.mktemp("obs") / "stages.csv")


def test_the_command_recovers_n_and_the_function_repeats_it_with_the_same_seed(client, observed, tmp_path):
    out = tmp_path / "cal"
    code = main(["calibrate", "flood-wave", "--cells", "40", "--observed", str(observed),
                 "--fit", "manning=0.02:0.06", "--max-runs", "30", "--scheduler", client.scheduler.address,
                 "--out", str(out), "-q"])
    assert code == 0
    with xr.open_dataset(out / "flood-wave.calibration.nc") as ds:
        ds.load()
    assert 0 < ds.sizes["member"] <= 30
    best = int(ds.attrs["best_member"])
    n = float(ds["manning"].values[best])
    assert abs(n / TRUTH["manning"] - 1.0) < 0.02
    assert np.all(ds["nse"].values[best] > 0.99)
    assert list(ds["series_gauge"].values) == list(GAUGES)
    assert (out / "flood-wave.calibration.png").stat().st_size > 0
    assert cf_problems(out / "flood-wave.calibration.nc") == []

    # The same calibration through the function: the same members, bit for bit.
    result = oc.calibrate(SCENARIO, observed=observed, fit={"manning": (0.02, 0.06)}, max_runs=30, seed=0,
                          client=client)
    assert result.best == {"manning": n}
    np.testing.assert_array_equal(result.members["manning"].values, ds["manning"].values)
    np.testing.assert_array_equal(result.members["objective"].values, ds["objective"].values)
    assert result.metrics.loc[("x500", "stage"), "nse"] == ds["nse"].values[best, 0]
    assert result.identifiability["manning"]["standard_error"] < 0.01 * n
    assert result.warnings == []

    # The calibrated scenario file runs to the best member's values.
    calibrated = load(out / "flood-wave.calibrated.toml")
    series = read_observed(observed)
    record = runner.simulate(calibrated)
    values = Sampler(tuple((s.gauge, s.variable, s.times) for s in series))(record.gauges)
    np.testing.assert_array_equal(np.concatenate(values), ds["simulated"].values[best])


def test_two_friction_zones_are_recovered_together(client, tmp_path):
    observed = observe(SCENARIO, ZONES, tmp_path / "zones.csv", seed=2)
    result = oc.calibrate(SCENARIO, observed=observed, fit={name: (0.02, 0.06) for name in ZONES},
                          max_runs=40, seed=0, client=client)
    for name, truth in ZONES.items():
        assert abs(result.best[name] / truth - 1.0) < 0.02, name
    assert np.all(result.metrics["nse"] > 0.99)
    assert result.members.sizes["member"] <= 40


@pytest.mark.parametrize("fit, warning", [
    ({"manning": (0.04, 0.06)}, "manning sits on its lower bound"),
    # a step limit that never binds changes nothing at the gauges
    ({"max_dt": (500.0, 1000.0)}, "the objective is flat"),
])
def test_a_fit_that_the_data_cannot_settle_is_warned_of(client, observed, fit, warning):
    result = oc.calibrate(SCENARIO, observed=observed, fit=fit, max_runs=12, seed=0, client=client)
    assert any(w.startswith(warning) for w in result.warnings), result.warnings
    assert f"warning: {warning}" in result.summary()


def bad_gauge(tmp_path):
    path = tmp_path / "bad.csv"
    path.write_text("gauge,t,stage\nnowhere,0,1\nnowhere,60,2\n")
    return path


def constant(tmp_path):
    path = tmp_path / "flat.csv"
    path.write_text("gauge,t,stage\nx500,0,1\nx500,60,1\n")
    return path


@pytest.mark.parametrize("observed, fit, options, error, message", [
    (bad_gauge, {"manning": (0.02, 0.06)}, {}, ScenarioError, "'nowhere' is not a station"),
    (constant, {"manning": (0.02, 0.06)}, {}, ScenarioError, "NSE is undefined"),
    (None, {"roughness": (0.02, 0.06)}, {}, ScenarioError, "unknown parameter 'roughness'"),
    (None, {"manning": (-0.01, 0.06)}, {}, ScenarioError, "bounds: .*negative"),
    (None, {"manning": (0.02, 0.06)}, {"weights": {"x1000": 2.0}}, ValueError, "match no observed series"),
    (None, {"manning": (0.02, 0.06)}, {"metric": "mae"}, ValueError, "unknown metric"),
    (None, {}, {}, ValueError, "at least one parameter"),
    (lambda p: p / "missing.csv", {"manning": (0.02, 0.06)}, {}, ObservedError, "missing.csv: cannot be read"),
], ids=["gauge", "constant", "parameter", "bound", "weight", "metric", "nothing", "file"])
def test_a_bad_calibration_is_refused_before_anything_runs(observed, tmp_path, fit, options, error, message):
    given = observed(tmp_path) if observed is not None else observe(SCENARIO, TRUTH, tmp_path / "o.csv")
    # no scheduler listens there: the refusal comes before any connection
    with pytest.raises(error, match=message):
        oc.calibrate(SCENARIO, observed=given, fit=fit, client="tcp://127.0.0.1:9", **options)


# ---------------------------------------------------------------- faults

# About half a second of work per member.
SLOW = builtin.builtin("flood-wave").with_options(cells=400, end_time=2400.0)


def members_on_the_scheduler(dask_scheduler):
    """{(member, attempt): (state, worker)} of the members' tasks."""
    out = {}
    for key, ts in dask_scheduler.tasks.items():
        key = str(key)
        if key.startswith("openchannel-") and "-member-" in key:
            i, attempt = key.rsplit("-member-", 1)[1].split("-")
            worker = ts.processing_on.address if ts.processing_on is not None else None
            out[int(i), int(attempt)] = (ts.state, worker)
    return out


def wait_for(client, condition, timeout=60.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        tasks = client.run_on_scheduler(members_on_the_scheduler)
        if condition(tasks):
            return tasks
        time.sleep(0.02)
    raise AssertionError(f"the members never reached the awaited state: {tasks}")


@pytest.fixture(scope="module")
def slow_observed(tmp_path_factory):
    return observe(SLOW, TRUTH, tmp_path_factory.mktemp("slow") / "stages.csv")


def test_a_killed_worker_changes_nothing_in_the_calibration(client, slow_observed):
    request = dict(observed=slow_observed, fit={"manning": (0.02, 0.06)}, max_runs=6, samples=6, seed=0)
    undisturbed = oc.calibrate(SLOW, client=client, **request)
    killed = []

    def kill_one():
        tasks = wait_for(client, lambda t: any(s == "processing" for s, _ in t.values()))
        worker = next(w for s, w in tasks.values() if s == "processing")
        pid = client.run(os.getpid, workers=[worker])[worker]
        os.kill(pid, signal.SIGKILL)
        killed.append(pid)

    killer = threading.Thread(target=kill_one)
    killer.start()
    result = oc.calibrate(SLOW, client=client, **request)
    killer.join()
    assert killed
    assert int(result.members["attempts"].max()) == 2
    assert result.best == undisturbed.best
    np.testing.assert_array_equal(result.members["objective"].values, undisturbed.members["objective"].values)


def test_ctrl_c_keeps_the_evaluated_members(client, slow_observed, tmp_path):
    out = tmp_path / "cal"
    child = subprocess.Popen(
        [sys.executable, "-m", "openchannel", "calibrate", "flood-wave", "--cells", "400", "--end", "2400",
         "--observed", str(slow_observed), "--fit", "manning=0.02:0.06", "--samples", "9", "--scheduler",
         client.scheduler.address, "--out", str(out)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        # the sample sent, then some members finished (and released), the others to come
        wait_for(client, lambda t: len(t) == 9)
        wait_for(client, lambda t: 0 < len(t) < 9)
        child.send_signal(signal.SIGINT)
        _, stderr = child.communicate(timeout=60)
    finally:
        child.kill()
    assert child.returncode == 130, stderr
    assert "Traceback" not in stderr
    path = out / "flood-wave.calibration.partial.nc"
    assert str(path) in stderr
    with xr.open_dataset(path) as ds:
        assert 0 < ds.sizes["member"] < 9
        assert set(ds["status"].values) == {"ok"}
        assert ds.attrs["status"] == "interrupted"
    assert not (out / "flood-wave.calibrated.toml").exists()


def test_members_start_from_a_common_spin_up_with_restart(client, observed, tmp_path):
    spin = runner.plan_outputs(SCENARIO, tmp_path, ("netcdf",))
    runner.write_outputs(runner.simulate(SCENARIO), spin)
    result = oc.calibrate(SCENARIO, observed=observed, fit={"manning": (0.02, 0.06)}, max_runs=8,
                          seed=0, client=client, restart=spin.files["netcdf"], at=600.0)
    assert any("outside the run [600, 3600] s left out" in n for n in result.notes)
    best = int(result.members.attrs["best_member"])
    start = runner.restart_state(SCENARIO, spin.files["netcdf"], 600.0)
    record = runner.simulate(result.scenario, start=start)
    series = [s for s in read_observed(observed)]
    values = Sampler(tuple((s.gauge, s.variable, s.times[s.times >= 600.0]) for s in series))(record.gauges)
    np.testing.assert_array_equal(np.concatenate(values), result.members["simulated"].values[best])


@pytest.mark.parametrize("parameter, truth, bounds", [
    ("structure.mill.crest", 2.35, (2.2, 2.6)),
    # left at its shape's (broad: 1) in the file, a parameter all the same
    ("structure.mill.coefficient", 0.85, (0.5, 1.2)),
])
def test_a_weirs_crest_or_coefficient_is_recovered_from_stage_and_discharge(client, tmp_path, parameter, truth,
                                                                            bounds):
    from openchannel.scenarios.network import resolve_network

    network = resolve_network("confluence")
    true = ensemble.apply(network, {parameter: truth})
    table = true.build().run(true.end_time, list(true.output_times), gauge_interval=true.gauge_interval,
                             gauges={name: (reach, x) for name, reach, x in true.gauges}).gauges
    times = np.arange(0.0, true.end_time + 1.0, 300.0)
    rows = ["gauge,t,stage,Q"]
    for name in ("bridge", "mill-pool"):
        k = table.index(name)
        stage, q = (np.interp(times, table.times, v[:, k]) for v in (table.stage, table.discharge))
        rows += [f"{name},{float(t)!r},{float(a)!r},{float(b)!r}" for t, a, b in zip(times, stage, q)]
    observed = tmp_path / "net.csv"
    observed.write_text("\n".join(rows) + "\n")
    result = oc.calibrate("confluence", observed=observed, fit={parameter: bounds}, max_runs=20, seed=0,
                          client=client)
    assert abs(result.best[parameter] / truth - 1.0) < 1e-3
    assert list(result.metrics.index) == [("bridge", "stage"), ("bridge", "Q"), ("mill-pool", "stage"),
                                          ("mill-pool", "Q")]
    files = result.write(tmp_path / "cal")
    assert [p.name for p in files] == ["confluence.calibration.nc", "confluence.calibration.png"]
    assert "no calibrated scenario file: a scenario file cannot hold a network scenario" in result.summary()
