"""Envelopes (the extremes of every element over a run, from every step),
the peaks tables and the profile drawn from them, the long CSV of every
output time, and a run interrupted by a signal that keeps its state."""

import dataclasses
import os
import signal

import numpy as np
import pytest

import openchannel as oc
from cf_check import cf_problems
from openchannel.cli import main
from openchannel.scenarios import builtin, runner
from openchannel.scenarios.network import resolve_network

xr = pytest.importorskip("xarray")
pd = pytest.importorskip("pandas")


def reference(states) -> np.ndarray:
    """The envelope rows of a sequence of (t, stage, Q, u) states, in NumPy:
    each extreme replaced only by a value strictly beyond it (the first time
    it was reached), as ENVELOPE_ROWS orders them."""
    t0, stage, q, u = states[0]
    rows = np.array([stage, np.full_like(stage, t0), stage, np.full_like(stage, t0),
                     np.abs(q), np.full_like(stage, t0), np.abs(u), np.full_like(stage, t0)])
    for t, stage, q, u in states[1:]:
        for row, value, beyond in ((0, stage, stage > rows[0]), (2, stage, stage < rows[2]),
                                   (4, np.abs(q), np.abs(q) > rows[4]), (6, np.abs(u), np.abs(u) > rows[6])):
            rows[row] = np.where(beyond, value, rows[row])
            rows[row + 1] = np.where(beyond, t, rows[row + 1])
    return rows


def sloshing():
    """Water tilted between two walls: it sloshes, so u and Q change sign."""
    return oc.Simulation(oc.Mesh.uniform(20.0, 30), bed=0.0, stage=lambda x: 1.0 + 0.05 * (x - 10.0) / 10.0,
                         upstream="reflective", downstream="reflective", width=3.0)


#: name -> (the simulation, how long it runs)
CHANNELS = {
    "flood wave (width 20 m, friction)": (lambda: runner.build(
        builtin.builtin("flood-wave").with_options(cells=30)), 1200.0),
    "dry bed": (lambda: runner.build(builtin.builtin("dam-break-dry").with_options(cells=100)), 3.0),
    "sloshing (signs change)": (sloshing, 3.0),
}


@pytest.mark.parametrize("make, until", CHANNELS.values(), ids=CHANNELS.keys())
def test_the_engines_envelope_is_the_extremes_of_every_step_bit_for_bit(make, until):
    native = make().run(until, outputs=[until / 3, until])
    stepped = make()
    states = [(stepped.time, *(stepped.state()[k] for k in ("stage", "Q", "u")))]
    result = stepped.run(until, outputs=[until / 3, until],
                         callback=lambda info: states.append((info.time, *(stepped.state()[k]
                                                                          for k in ("stage", "Q", "u")))))
    expected = reference(states)
    assert len(states) > 6
    for got in (native.envelope, result.envelope):  # the native loop's and the steps from Python
        np.testing.assert_array_equal(got.rows, expected)
        assert got.start == 0.0 and got.end == until
    # the envelope sees between the output times: beyond every snapshot
    assert np.all(native.envelope.max_stage >= native.stage.max(axis=0))
    assert np.all(native.envelope.min_stage <= native.stage.min(axis=0))
    np.testing.assert_array_equal(native.envelope.initial_stage, states[0][1])


def test_a_networks_envelope_is_the_extremes_of_every_step(tmp_path):
    net = resolve_network("confluence").with_options(end_time=120.0).build()
    d = net.domain

    def state():
        h = d.height.centroid_values
        return (net.time, d.elevation.centroid_values + h, d.discharge.centroid_values.copy(),
                d.velocity.centroid_values.copy())

    states = [state()]
    result = net.run(120.0, callback=lambda info: states.append(state()))
    np.testing.assert_array_equal(result.envelope.rows, reference(states))
    a = result.reach("north")
    np.testing.assert_array_equal(a.envelope.max_stage, result.envelope.max_stage[result.mesh.reach_slice(0)])
    with xr.open_dataset(result.to_netcdf(tmp_path / "net.nc"), decode_times=False) as ds:
        np.testing.assert_array_equal(ds["max_discharge"].squeeze("envelope_time").values,
                                      result.envelope.max_discharge)
        assert ds["max_discharge"].dims == ("element", "envelope_time")
    from openchannel.outputs.network import write_network_peaks_csv

    peaks = pd.read_csv(write_network_peaks_csv(result, tmp_path / "net.peaks.csv"))
    assert list(peaks.columns[:3]) == ["reach", "x_m", "z_m"] and list(peaks.reach.unique()) == result.reach_names
    np.testing.assert_array_equal(peaks["max_stage_m"], result.envelope.max_stage)
    np.testing.assert_array_equal(peaks["x_m"], result.mesh.centroids)


@pytest.fixture(scope="module")
def gauged_run(tmp_path_factory):
    """A flood-wave run with a start date and a gauge, through the command."""
    folder = tmp_path_factory.mktemp("gauged")
    scenario = builtin.builtin("flood-wave").with_options(cells=30, end_time=1800.0)
    scenario = dataclasses.replace(scenario, start="2024-05-01 06:00:00", gauges=(("bridge", 700.0),),
                                   gauge_interval=None)
    plan = runner.plan_outputs(scenario, folder / "out", ("netcdf", "csv", "png"))
    record = runner.simulate(scenario)
    runner.write_outputs(record, plan)
    return record, plan


def test_every_output_of_the_envelope_holds_the_same_numbers(gauged_run):
    record, plan = gauged_run
    env = record.result.envelope
    files = plan.files
    # the richest file (gauges, envelope, a start date) is CF-clean at every priority
    assert cf_problems(files["netcdf"]) == []
    with xr.open_dataset(files["netcdf"], decode_times=False) as ds:
        for name in ("max_stage", "min_stage", "max_discharge", "max_velocity"):
            np.testing.assert_array_equal(ds[name].squeeze("envelope_time").values, getattr(env, name))
            np.testing.assert_array_equal(ds[f"{name}_time"].values, getattr(env, f"{name}_time"))
            assert ds[name].attrs["cell_methods"] == f"envelope_time: {name[:3]}imum"
        # over one cell of time: the whole run
        np.testing.assert_array_equal(ds["envelope_time_bounds"].values, [[0.0, 1800.0]])
        assert ds["envelope_time"].values.tolist() == [1800.0]
    peaks = pd.read_csv(files["peaks_csv"])
    assert list(peaks.columns[:4]) == ["x_m", "z_m", "max_stage_m", "max_stage_time_s"]
    np.testing.assert_array_equal(peaks["max_discharge_m3_s-1"], env.max_discharge)
    np.testing.assert_array_equal(peaks["min_stage_time_s"], env.min_stage_time)
    # a start date: each time also as a date
    k = int(np.argmax(env.max_stage_time))
    assert peaks["max_stage_date"][k] == str(np.datetime64("2024-05-01T06:00:00")
                                             + np.timedelta64(int(round(env.max_stage_time[k] * 1000)), "ms")) + "Z"
    gauges = pd.read_csv(files["gauge_peaks_csv"])
    assert list(gauges["station"]) == ["bridge", "upstream", "downstream"]
    table = record.gauges
    np.testing.assert_array_equal(gauges["max_stage_m"], table.stage.max(axis=0))
    np.testing.assert_array_equal(gauges["min_stage_m"], table.stage.min(axis=0))
    first = np.argmax(np.abs(table.discharge), axis=0)
    np.testing.assert_array_equal(gauges["max_discharge_m3_s-1"], table.discharge[first, [0, 1, 2]])
    np.testing.assert_array_equal(gauges["max_discharge_time_s"], table.times[first])


def test_the_run_csv_holds_every_output_time_in_long_form_with_dates(gauged_run):
    record, plan = gauged_run
    table = pd.read_csv(plan.files["csv"])
    assert list(table.columns[:3]) == ["time_s", "date", "x_m"]
    n = record.x.size
    assert len(table) == n * len(record.times)
    np.testing.assert_array_equal(table["time_s"], np.repeat(record.times, n))
    np.testing.assert_array_equal(table["stage_m"], record.stage.ravel())
    last = table[table["time_s"] == table["time_s"].max()]
    np.testing.assert_array_equal(last["Q_m3_s-1"], record.result.Q[-1])
    assert table["date"].iloc[-1] == "2024-05-01T06:30:00.000Z"


def test_the_profile_shows_the_bed_the_initial_and_the_highest_surface_and_the_gauges(gauged_run):
    from openchannel.outputs.plots import profile_figure

    record, _ = gauged_run
    fig = profile_figure(record)
    ax = next(a for a in fig.axes if a.get_label() == "profile")
    lines = {line.get_label(): line for line in ax.get_lines()}
    np.testing.assert_array_equal(lines["maximum water surface"].get_ydata(), record.result.envelope.max_stage)
    np.testing.assert_array_equal(lines["initial (t = 0 s)"].get_ydata(), record.stage[0])
    assert [t.get_text() for t in ax.texts] == ["bridge"]
    marks = [line.get_xdata()[0] for line in ax.get_lines() if line.get_linestyle() == ":"]
    assert marks == [700.0]


def test_hydrographs_of_a_dated_run_have_dates_on_their_time_axis(gauged_run):
    from openchannel.outputs.writers import hydrograph_figure

    record, _ = gauged_run
    fig = hydrograph_figure(record)
    ax = next(a for a in fig.axes if a.get_label() == "discharge")
    assert ax.get_xlabel() == "time (UTC)"
    assert np.issubdtype(np.asarray(ax.get_lines()[0].get_xdata()).dtype, np.datetime64)


def interrupted(make, until, outputs, after_calls=2):
    """A run that receives SIGINT from its progress callback (through the
    signal path, in the native loop): the KeyboardInterrupt and its result."""
    calls = []

    def progress(t):
        calls.append(t)
        if len(calls) == after_calls:
            os.kill(os.getpid(), signal.SIGINT)

    sim = make()
    sim.RUN_CHUNK = 16  # several batches before the end
    with pytest.raises(KeyboardInterrupt) as info:
        sim.run(until, outputs=outputs, progress=progress)
    return info.value, sim


def test_an_interrupted_run_keeps_its_state_and_continues_from_it_bit_for_bit(tmp_path):
    def make():
        return runner.build(builtin.builtin("flood-wave").with_options(cells=30))

    outputs = [0.0, 1800.0, 3600.0]
    stop, sim = interrupted(make, 3600.0, outputs)
    result = stop.result
    t = float(result.times[-1])
    assert result.times[0] == 0.0 and 0.0 < t < 1800.0 and t == sim.time  # the state it stopped at
    path = result.to_netcdf(tmp_path / "run.partial.nc", name="run")
    again = oc.Simulation.from_dataset(path, at=t)
    rest = again.run(3600.0, outputs=[1800.0, 3600.0])
    whole = make().run(3600.0, outputs=outputs)
    np.testing.assert_array_equal(rest.h, whole.h[1:])
    np.testing.assert_array_equal(rest.Q, whole.Q[1:])


def test_the_command_continues_an_interrupted_run_from_its_partial_file(tmp_path, monkeypatch, capsys):
    # the command's run receives SIGINT after its first batch of native steps
    run = oc.Simulation.run

    def run_and_interrupt(self, *args, **kwargs):
        self.RUN_CHUNK = 16
        kwargs["progress"] = lambda t: os.kill(os.getpid(), signal.SIGINT)
        return run(self, *args, **kwargs)

    monkeypatch.setattr(oc.Simulation, "run", run_and_interrupt)
    args = ["run", "flood-wave", "--cells", "30", "--formats", "netcdf", "-q"]
    assert main(args + ["--out", str(tmp_path / "a")]) == 130
    partial = tmp_path / "a" / "flood-wave.partial.nc"
    with xr.open_dataset(partial, decode_times=False) as ds:
        t = float(ds["time"][-1])
    assert 0.0 < t < 600.0
    monkeypatch.setattr(oc.Simulation, "run", run)
    assert main(args + ["--restart", str(partial), "--at", repr(t), "--out", str(tmp_path / "b")]) == 0
    assert main(args + ["--out", str(tmp_path / "c")]) == 0
    with xr.open_dataset(tmp_path / "b" / "flood-wave.nc", decode_times=False) as b, \
            xr.open_dataset(tmp_path / "c" / "flood-wave.nc", decode_times=False) as c:
        np.testing.assert_array_equal(b["h"].values, c["h"].sel(time=b["time"]).values)
        np.testing.assert_array_equal(b["Q"].values, c["Q"].sel(time=b["time"]).values)


def test_an_older_file_with_q_is_still_read(tmp_path):
    result = sloshing().run(1.0)
    path = result.to_netcdf(tmp_path / "new.nc")
    with xr.open_dataset(path, decode_times=False) as ds:
        assert "q" not in ds and "unit_discharge" in ds
        old = ds.drop_vars(["A", "Q"]).rename({"unit_discharge": "q"})
        old.load()
    old.to_netcdf(tmp_path / "old.nc")
    again = oc.Simulation.from_dataset(tmp_path / "old.nc", width=3.0)
    np.testing.assert_array_equal(again.state()["q"], result.q[-1])


@pytest.mark.parametrize("available, outcome", [({"pillow"}, ".gif"), (set(), "none is installed")])
def test_run_animate_writes_a_movie_with_the_writer_there_is(tmp_path, monkeypatch, capsys, available, outcome):
    from matplotlib import animation

    monkeypatch.setattr(animation.writers, "is_available", lambda name: name in available)
    code = main(["run", "dam-break-wet", "--cells", "20", "--formats", "png", "--animate", "-q",
                 "--out", str(tmp_path)])
    if outcome.startswith("."):
        assert code == 0
        movie = tmp_path / f"dam-break-wet{outcome}"
        assert movie.read_bytes()[:6] in (b"GIF89a", b"GIF87a")
        assert not list(tmp_path.glob(".*"))
    else:
        assert code == 2 and outcome in capsys.readouterr().err
        assert not tmp_path.exists() or not list(tmp_path.iterdir())
