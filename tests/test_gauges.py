"""Gauges: what a station and a boundary record, when, and in every output
(Result, NetCDF, CSV, plot, summary, scenario files and the command)."""

import csv
import textwrap

import numpy as np
import pytest

import openchannel as oc
from openchannel.model.gauges import plan_gauges
from openchannel.scenarios import builtin, runner
from openchannel.scenarios.scenario import ScenarioError, parse

BASE = {
    "channel": {"length": 100.0, "cells": 10},
    "bed": {"slope": 0.0},
    "initial": {"depth": 1.0},
    "boundary": {"upstream": {"type": "wall"}, "downstream": {"type": "wall"}},
    "time": {"end": 1.0},
}


def flood(cells=40, end=600.0, scheme="rk3"):
    """A short flood wave: a hydrograph table in, transmissive out, friction."""
    scenario = builtin.builtin("flood-wave").with_options(cells=cells, end_time=end, scheme=scheme,
                                                          output_times=[0.0, end / 2, end])
    return scenario, runner.build(scenario)


# ---------------------------------------------------------------- where


def test_a_known_linear_state_is_read_exactly_and_each_quantity_on_its_own():
    # bed, depth and discharge linear in x on a non-uniform mesh: the stations
    # read them exactly, at a centroid bit for bit; the velocity is the
    # interpolation of the elements' own velocities (not q / h)
    nodes = np.array([0.0, 1.0, 3.0, 4.0, 7.0, 8.0, 10.0])
    sim = oc.Simulation(oc.Mesh(nodes), bed=lambda x: 0.1 * x, depth=lambda x: 1.0 + 0.05 * x,
                        discharge=lambda x: 0.3 - 0.02 * x)
    c = sim.mesh.centroids
    x = np.array([0.2, c[0], 2.7, c[3], 6.1, 9.9])
    result = sim.run(until=0.0, gauges=[(f"s{k}", v) for k, v in enumerate(x)])
    g = result.gauges
    assert g.names == ("s0", "s1", "s2", "s3", "s4", "s5", "upstream", "downstream")
    np.testing.assert_array_equal(g.x, [*x, 0.0, 10.0])
    assert g.times.tolist() == [0.0]
    inner = np.clip(x, c[0], c[-1])  # beyond the end centroids: the end elements' values
    np.testing.assert_allclose(g.depth[0, :6], 1.0 + 0.05 * inner, rtol=0, atol=1e-15)
    np.testing.assert_allclose(g.stage[0, :6], 1.0 + 0.15 * inner, rtol=0, atol=1e-15)
    np.testing.assert_allclose(g.q[0, :6], 0.3 - 0.02 * inner, rtol=0, atol=1e-15)
    u = result.u[0]
    np.testing.assert_allclose(g.velocity[0, :6], np.interp(inner, c, u), rtol=0, atol=1e-15)
    for k, at in ((1, 0), (3, 3), (0, 0), (5, 5)):  # at a centroid or beyond an end one
        assert (g.depth[0, k], g.velocity[0, k], g.q[0, k]) == (result.h[0, at], u[at], result.q[0, at])
    # the boundaries: their end elements' state
    assert g.depth[0, 6:].tolist() == [result.h[0, 0], result.h[0, -1]]
    assert g.stage[0, 6:].tolist() == [result.stage[0, 0], result.stage[0, -1]]


def test_a_lake_at_rest_keeps_its_stage_at_every_station_and_both_walls_pass_nothing():
    scenario = builtin.builtin("lake-at-rest").with_options(cells=50)
    sim = runner.build(scenario)
    result = sim.run(until=10.0, gauges={"crest": 10.0, "flank": 8.3, "near_end": 0.1})
    g = result.gauges
    assert g.times.size == sim.steps + 1
    np.testing.assert_allclose(g.stage, 0.5, rtol=0, atol=1e-14)
    np.testing.assert_allclose(g.q, 0.0, rtol=0, atol=1e-14)
    assert np.all(g.q[:, 3:] == 0.0)  # a wall's face carries no mass flux at all
    # the depth over the elements' bed levels, linear between their centroids
    np.testing.assert_allclose(g.depth[-1, :3], 0.5 - np.interp([10.0, 8.3, 0.1], result.x, result.z),
                               rtol=0, atol=1e-14)


def test_a_discharge_boundary_records_the_imposed_inflow_and_steady_flow_carries_it_through():
    scenario = builtin.builtin("bump-subcritical").with_options(cells=50)
    sim = runner.build(scenario)
    result = sim.run(until=3000.0, steady=1e-12, gauges={"inlet": 3.0, "outlet": 24.0})
    assert result.steady_time is not None
    g = result.gauges
    up, down = g.index("upstream"), g.index("downstream")
    assert np.all(g.q[1:, up] == 4.42)  # the face's whole mass flux, every step
    # steady: what comes in goes through the reach and out at the stage boundary
    np.testing.assert_allclose(g.q[-1], 4.42, rtol=1e-10)
    np.testing.assert_array_equal(g.discharge, scenario.channel.width * g.q)
    # at the downstream stage boundary the end element's stage, near the imposed 2 m
    assert g.stage[-1, down] == pytest.approx(2.0, abs=1e-3)


# ---------------------------------------------------------------- when


@pytest.mark.parametrize("scheme", ["rk3", "ssprk43", "hancock"])
def test_gauges_leave_the_run_unchanged_and_the_python_loop_records_the_same_bits(scheme):
    _, plain_sim = flood(scheme=scheme)
    plain = plain_sim.run(until=600.0, outputs=[300.0, 600.0])
    _, native_sim = flood(scheme=scheme)
    native = native_sim.run(until=600.0, outputs=[300.0, 600.0], gauges={"mid": 1000.0, "a": 333.3})
    _, python_sim = flood(scheme=scheme)
    steps = []
    python = python_sim.run(until=600.0, outputs=[300.0, 600.0], gauges={"mid": 1000.0, "a": 333.3},
                            callback=steps.append)
    # steps taken by the Python steppers (a replaced pass): the same state,
    # and each boundary's flux from the step's volume over its dt
    _, replaced_sim = flood(scheme=scheme)
    replaced_sim.evaluate = replaced_sim.evaluate
    replaced = replaced_sim.run(until=600.0, outputs=[300.0, 600.0], gauges={"mid": 1000.0, "a": 333.3})
    for name in ("h", "q", "u"):
        np.testing.assert_array_equal(getattr(native, name), getattr(plain, name))
    np.testing.assert_array_equal(native.diagnostics.dt, plain.diagnostics.dt)
    a, b = native.gauges, python.gauges
    assert a.times.size == len(steps) + 1
    np.testing.assert_array_equal(a.times, [0.0, *[s.time for s in steps]])
    for name in ("stage", "depth", "velocity", "q"):
        np.testing.assert_array_equal(getattr(a, name), getattr(b, name))
    c = replaced.gauges
    np.testing.assert_array_equal(c.times, a.times)
    for name in ("stage", "depth", "velocity"):
        np.testing.assert_array_equal(getattr(c, name), getattr(a, name))
    np.testing.assert_array_equal(c.q[:, :2], a.q[:, :2])
    np.testing.assert_allclose(c.q[:, 2:], a.q[:, 2:], rtol=1e-14)
    # the step's mean boundary flux is the volume (of the whole width) that crossed over its dt
    np.testing.assert_allclose(a.discharge[1:, 2] * native.diagnostics.dt, native.diagnostics.inflow, rtol=1e-14)
    np.testing.assert_allclose(a.discharge[1:, 3] * native.diagnostics.dt, native.diagnostics.outflow, rtol=1e-14)


def test_sampled_gauges_interpolate_in_time_between_the_steps_around_each_sample():
    _, every_sim = flood(end=500.0)
    every = every_sim.run(until=500.0, outputs=[200.0, 500.0], gauges={"mid": 1000.0}).gauges
    _, sampled_sim = flood(end=500.0)
    sampled = sampled_sim.run(until=500.0, outputs=[200.0, 500.0], gauges={"mid": 1000.0},
                              gauge_interval=40.0).gauges
    assert sampled.interval == 40.0 and every.interval is None
    np.testing.assert_array_equal(sampled.times, [*np.arange(0.0, 500.0, 40.0), 500.0])
    for name in ("stage", "depth", "velocity", "q"):
        ours, all_steps = getattr(sampled, name), getattr(every, name)
        for k in range(ours.shape[1]):
            np.testing.assert_allclose(ours[:, k], np.interp(sampled.times, every.times, all_steps[:, k]),
                                       rtol=1e-13, atol=1e-13)
        # a sample on a step's end (the output times, which steps land on) is that step's row
        for t in (0.0, 200.0, 500.0):
            assert ours[sampled.times.tolist().index(t)].tolist() == \
                all_steps[every.times.tolist().index(t)].tolist()


def test_a_continued_run_samples_at_the_times_of_the_whole_run():
    sim = oc.Simulation(oc.Mesh.uniform(100.0, 10), depth=1.0, upstream=oc.Discharge(0.2),
                        downstream="transmissive", time=15.0)
    g = sim.run(until=52.0, outputs=[40.0, 52.0], gauges={"a": 50.0}, gauge_interval=10.0).gauges
    assert g.times.tolist() == [15.0, 20.0, 30.0, 40.0, 50.0, 52.0]


def test_a_run_split_at_an_output_time_records_the_gauges_of_the_whole_run(tmp_path):
    pytest.importorskip("netCDF4")
    stations = {"a": 500.0, "b": 1500.0}
    scenario, sim = flood(cells=40, end=1200.0)
    whole = sim.run(until=1200.0, outputs=[600.0, 1200.0], gauges=stations, gauge_interval=10.0).gauges
    _, sim = flood(cells=40, end=1200.0)
    sim.run(until=600.0, outputs=[600.0], gauges=stations, gauge_interval=10.0).to_netcdf(tmp_path / "a.nc")
    second = oc.Simulation.from_dataset(tmp_path / "a.nc").run(until=1200.0, gauges=stations,
                                                               gauge_interval=10.0).gauges
    k = whole.times.tolist().index(600.0)
    np.testing.assert_array_equal(second.times, whole.times[k:])
    for name in ("stage", "depth", "velocity", "q"):
        np.testing.assert_array_equal(getattr(second, name)[1:], getattr(whole, name)[k + 1:])
        # at the restart: the same state; only a boundary's discharge is the face's flux of
        # that state, not the mean over the step that led to it
        same = slice(0, 2) if name == "q" else slice(None)
        np.testing.assert_array_equal(getattr(second, name)[0, same], getattr(whole, name)[k, same])


def test_a_steady_stop_ends_the_sampled_records_at_the_stop():
    scenario = builtin.builtin("bump-subcritical").with_options(cells=30)
    result = runner.build(scenario).run(until=1000.0, steady=1e-9, gauges={}, gauge_interval=25.0)
    g = result.gauges
    assert result.steady_time is not None and result.steady_time < 1000.0
    assert g.names == ("upstream", "downstream")
    assert g.times[-1] == result.steady_time and np.all(np.diff(g.times) > 0)
    assert g.times[-2] <= result.steady_time


@pytest.mark.parametrize("gauges, interval, words", [
    ({"far": 100.5}, None, "x = 100.5 m lies outside the channel [0, 100] m"),
    ({"before": -1.0}, None, "lies outside the channel"),
    ([("a", 1.0), ("a", 2.0)], None, "gauge 'a' is given twice"),
    ({"upstream": 5.0}, None, "give this one another name"),
    ({"": 5.0}, None, "non-empty"),
    ({"nan": float("nan")}, None, "x must be a finite number"),
    ({"text": "5"}, None, "x must be a finite number"),
    ([("a", 1.0, 2.0)], None, "a (name, x) pair"),
    ("station", None, "a mapping of name to x"),
    ({"a": 5.0}, 0.0, "gauge_interval must be positive"),
    (None, 10.0, "gauge_interval goes with gauges="),
])
def test_bad_gauges_are_refused_before_anything_runs(gauges, interval, words):
    sim = oc.Simulation(oc.Mesh.uniform(100.0, 10), depth=1.0)
    with pytest.raises(ValueError, match=words.replace("(", r"\(").replace(")", r"\)").replace("[", r"\[")
                       .replace("]", r"\]").replace(".", r"\.")):
        sim.run(until=1.0, gauges=gauges, gauge_interval=interval)
    assert sim.steps == 0 and sim.time == 0.0


def test_peaks_are_the_largest_stage_and_discharge_with_their_first_times():
    g = oc.GaugeTable(("a", "upstream", "downstream"), np.array([5.0, 0.0, 10.0]),
                      np.array([0.0, 1.0, 2.0, 3.0]),
                      stage=np.array([[1.0, 2.0, 0.5], [3.0, 2.0, 0.5], [3.0, 1.0, 0.7], [2.0, 1.0, 0.6]]),
                      depth=np.ones((4, 3)), velocity=np.ones((4, 3)),
                      q=np.array([[0.1, 1.0, -0.2], [0.2, 1.0, -0.9], [0.4, 1.0, 0.5], [0.3, 0.0, 0.1]]),
                      width=2.0)
    peaks = g.peaks()
    assert [(p.name, p.stage, p.stage_time) for p in peaks] == [("a", 3.0, 1.0), ("upstream", 2.0, 0.0),
                                                              ("downstream", 0.7, 2.0)]
    # the discharge of largest magnitude, with its sign, of the whole width
    assert [(p.discharge, p.discharge_time) for p in peaks] == [(0.8, 2.0), (2.0, 0.0), (-1.8, 1.0)]
    assert g.station("a")["discharge"].tolist() == [0.2, 0.4, 0.8, 0.6]
    with pytest.raises(KeyError, match="the stations are a, upstream, downstream"):
        g.index("b")


# ---------------------------------------------------------------- outputs


def test_the_netcdf_file_holds_the_gauges_as_time_series_per_station(tmp_path):
    xr = pytest.importorskip("xarray")
    netCDF4 = pytest.importorskip("netCDF4")
    _, sim = flood(cells=30, end=300.0)
    result = sim.run(until=300.0, outputs=[150.0, 300.0], gauges={"bridge": 750.0, "weir": 1200.0},
                     gauge_interval=20.0)
    path = result.to_netcdf(tmp_path / "run.nc", name="run")
    with xr.open_dataset(path, decode_times=False) as ds:
        g = result.gauges
        assert ds["station"].values.tolist() == list(g.names)  # the coordinate holds the names
        np.testing.assert_array_equal(ds["station_x"].values, g.x)
        np.testing.assert_array_equal(ds["gauge_time"].values, g.times)
        for name in ("stage", "depth", "velocity", "q", "discharge"):
            var = ds[f"gauge_{name}"]
            assert var.dims == ("station", "gauge_time")
            np.testing.assert_array_equal(var.values, getattr(g, name).T)
        assert ds["station"].attrs["cf_role"] == "timeseries_id"
        table = ds["gauge_stage"].T.to_pandas()  # a column per station, by name
        assert list(table.columns) == list(g.names)
        np.testing.assert_array_equal(table["weir"].values, g.stage[:, 1])
        assert ds["gauge_discharge"].attrs["standard_name"] == "water_volume_transport_in_river_channel"
        assert set(ds["gauge_stage"].encoding["coordinates"].split()) == {"station_x"}
        assert ds["h"].dims == ("x", "time")  # the profiles as they were
    with netCDF4.Dataset(path) as nc:
        assert nc.data_model == "NETCDF4_CLASSIC"
        assert nc["station"].dtype.kind == "S"  # a char array: no variable-length strings
    # a run continues from the file as before
    again = oc.Simulation.from_dataset(path)
    assert again.time == 300.0


def test_the_gauge_csv_has_one_row_per_station_and_time_that_reads_back_exactly(tmp_path):
    from openchannel.outputs import writers

    _, sim = flood(cells=20, end=120.0)
    result = sim.run(until=120.0, gauges={"a, with comma": 500.0}, gauge_interval=30.0)
    path = writers.write_gauge_csv(writers.Record("run", result, sim.mesh.nodes), tmp_path / "g.csv")
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    assert rows[0] == ["station", "x_m", "time_s", "stage_m", "depth_m", "velocity_m_s-1", "q_m2_s-1",
                       "discharge_m3_s-1"]
    g = result.gauges
    assert len(rows) == 1 + len(g.names) * g.times.size
    body = rows[1:]
    for k, name in enumerate(g.names):
        mine = body[k * g.times.size:(k + 1) * g.times.size]
        assert {r[0] for r in mine} == {name} and {float(r[1]) for r in mine} == {g.x[k]}
        values = np.array([[float(v) for v in r[2:]] for r in mine])
        expected = np.column_stack([g.times, g.stage[:, k], g.depth[:, k], g.velocity[:, k], g.q[:, k],
                                    g.discharge[:, k]])
        np.testing.assert_array_equal(values, expected)


def test_the_hydrograph_plot_draws_every_station_against_time(tmp_path):
    pytest.importorskip("matplotlib")
    _, sim = flood(cells=20, end=200.0)
    result = sim.run(until=200.0, gauges={"a": 500.0, "b": 1500.0}, gauge_interval=10.0)
    fig = result.plot_hydrographs(tmp_path / "h.png")
    assert (tmp_path / "h.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    axes = {ax.get_label(): ax for ax in fig.axes}
    assert set(axes) == {"stage", "discharge"}
    g = result.gauges
    for name, values in (("stage", g.stage), ("discharge", g.discharge)):
        lines = axes[name].get_lines()
        assert [line.get_label().split(" ")[0] for line in lines] == list(g.names)
        for k, line in enumerate(lines):
            np.testing.assert_array_equal(line.get_xdata(), g.times)
            np.testing.assert_array_equal(line.get_ydata(), values[:, k])
    assert [line.get_linestyle() for line in axes["stage"].get_lines()] == ["-", "-", "--", "--"]


# ---------------------------------------------------------------- scenarios and the command


def scenario_of(**more):
    data = {k: dict(v) for k, v in BASE.items()}
    for key, value in more.items():
        if key == "time":
            data["time"].update(value)
        else:
            data[key] = value
    return parse(data, name="g")


def test_gauge_tables_in_a_scenario_file():
    s = scenario_of(gauge=[{"name": "bridge", "x": 25.0}, {"name": "end", "x": 100.0}])
    assert s.gauges == (("bridge", 25.0), ("end", 100.0)) and s.gauge_interval is None
    assert scenario_of(time={"gauge_interval": 5.0}).gauges == ()  # the boundaries alone
    assert scenario_of().gauges is None
    s = scenario_of(gauge=[{"name": "a", "x": 50}], time={"gauge_interval": 2.5})
    assert (s.gauges, s.gauge_interval) == ((("a", 50.0),), 2.5)


@pytest.mark.parametrize("gauge, time, problems", [
    ([{"name": "far", "x": 120.0}], {}, ["gauge[1].x: 120 m lies outside the channel [0, 100] m"]),
    ([{"name": "a", "x": 1.0}, {"name": "a", "x": 2.0}], {}, ["gauge[2].name: 'a' is the name of an earlier gauge"]),
    ([{"name": "downstream", "x": 1.0}], {}, ["gauge[1].name: 'downstream' names the downstream boundary"]),
    ([{"x": 1.0, "height": 3}], {}, ["gauge[1].height: unknown key; expected one of name, x",
                                     "gauge[1].name: missing"]),
    ([{"name": 7, "x": "left"}], {}, ["gauge[1].name: must be a string", "gauge[1].x: must be a number"]),
    ([{"name": " ", "x": 1.0}], {}, ["gauge[1].name: must not be empty"]),
    ({"name": "a", "x": 1.0}, {}, ["gauge: must be an array of tables"]),
    (None, {"gauge_interval": 0}, ["time.gauge_interval: must be greater than 0"]),
])
def test_bad_gauge_tables_name_every_problem(gauge, time, problems):
    more = {"time": time} if gauge is None else {"gauge": gauge, "time": time}
    with pytest.raises(ScenarioError) as e:
        scenario_of(**more)
    assert len(e.value.problems) == len(problems)
    for found, words in zip(e.value.problems, problems):
        assert found.startswith(words), found


def test_too_many_gauges_are_refused_by_the_limit():
    from openchannel.scenarios.scenario import Limits

    data = {k: dict(v) for k, v in BASE.items()}
    data["gauge"] = [{"name": f"g{k}", "x": 1.0} for k in range(3)]
    with pytest.raises(ScenarioError, match="gauge: 3 gauges exceed the limit of 2; raise it with --limit gauges=N"):
        parse(data, name="g", limits=Limits(gauges=2))


def test_openchannel_run_writes_the_gauges_and_their_peaks(tmp_path, capsys):
    pytest.importorskip("xarray")
    pytest.importorskip("matplotlib")
    from openchannel import cli

    path = tmp_path / "reach.toml"
    path.write_text(textwrap.dedent("""
        name = "reach"
        [channel]
        length = 1000.0
        cells = 20
        [bed]
        slope = 0.001
        [friction]
        manning = 0.03
        [initial]
        depth = 0.5
        discharge = 0.5
        [boundary.upstream]
        type = "discharge"
        hydrograph = { t = [0, 100, 200], q = [0.5, 2.0, 0.5] }
        [boundary.downstream]
        type = "transmissive"
        [time]
        end = 400.0
        gauge_interval = 20.0
        [[gauge]]
        name = "bridge"
        x = 400.0
    """))
    assert cli.main(["run", str(path), "--out", str(tmp_path / "out")]) == 0
    text = capsys.readouterr().out
    out = tmp_path / "out"
    assert {p.name for p in out.iterdir()} == {"reach.nc", "reach.csv", "reach.png", "reach.gauges.csv",
                                                "reach.hydrographs.png", "reach.peaks.csv", "reach.gauge_peaks.csv",
                                                "reach.profile.png"}
    assert "gauges             3 stations, 21 records (every 20 s); peaks:" in text
    bridge = next(line for line in text.splitlines() if line.strip().startswith("bridge"))
    assert "x = 400 m" in bridge and "stage" in bridge and "m3/s at t =" in bridge
    upstream = next(line for line in text.splitlines() if line.strip().startswith("upstream"))
    # the hydrograph's peak (2 m2/s at 100 s), sampled on it from the step's mean flux
    assert upstream.endswith("m3/s at t = 100 s")
    assert float(upstream.split("discharge ")[1].split(" ")[0]) == pytest.approx(2.0, rel=0.02)
    # the formats asked for decide which gauge files are written
    assert cli.main(["run", str(path), "--out", str(tmp_path / "only"), "--formats", "csv", "--quiet"]) == 0
    assert {p.name for p in (tmp_path / "only").iterdir()} == {"reach.csv", "reach.gauges.csv", "reach.peaks.csv",
                                                              "reach.gauge_peaks.csv"}


def test_the_flood_wave_writes_gauges_and_hydrographs(tmp_path):
    scenario = builtin.builtin("flood-wave")
    assert [name for name, _ in scenario.gauges] == ["x500", "x1000", "x1500"]
    plan = runner.plan_outputs(scenario, tmp_path, ("netcdf", "csv", "png"))
    assert plan.files["gauges_csv"].name == "flood-wave.gauges.csv"
    assert plan.files["hydrographs"].name == "flood-wave.hydrographs.png"


def test_the_summary_lists_the_first_stations_and_the_boundaries_of_a_long_list():
    from openchannel.outputs import writers

    sim = oc.Simulation(oc.Mesh.uniform(100.0, 10), depth=1.0)
    result = sim.run(until=0.0, gauges={f"g{k}": float(k) for k in range(30)})
    lines = runner.gauge_lines(writers.Record("run", result, sim.mesh.nodes))
    names = [line.split()[0] for line in lines[1:]]
    assert names == [f"g{k}" for k in range(runner.SUMMARY_GAUGES - 2)] + ["...", "upstream", "downstream"]
    assert "and 12 more stations" in lines[-3]


def test_the_engines_gauge_calls_check_their_arrays_and_release_them_on_every_path():
    import sys

    sim = oc.Simulation(oc.Mesh.uniform(10.0, 4), depth=1.0, discharge=0.5)
    plan = plan_gauges({"a": 2.0, "b": 9.5}, sim.mesh.centroids, sim.mesh.nodes)
    rows = np.zeros((3, plan.width))
    left, right, weight = plan.left, plan.right, plan.weight
    bad = [
        ((left.astype(np.int64), right, weight, rows), "gauge left must hold int32 values"),
        ((left, right[:1], weight, rows), "gauge right must have 2 entries"),
        ((left, right, np.array([0.5, 1.5]), rows), "gauge 1 names no element or has a weight outside"),
        ((np.array([0, 4], np.int32), right, weight, rows), "gauge 1 names no element"),
        ((left, right, weight, np.zeros(plan.width + 1)), "whole rows of 16 values"),
        ((left, right, weight, rows[:, :3].copy()[:0]), "at least one row"),
        ((left, right, weight, np.zeros(plan.width)[::2]), "C-contiguous"),
    ]
    watched = [left, right, weight, rows] + [a for args, _ in bad for a in args]
    before = [sys.getrefcount(a) for a in watched]
    for _ in range(200):
        sim._engine.record_gauges((left, right, weight, rows), 0.5, 0.5)
        for args, words in bad:
            with pytest.raises(ValueError, match=words):
                sim._engine.record_gauges(args, 0.0, 0.0)
        with pytest.raises(ValueError, match="as many rows as records"):
            sim._engine.run(0.0, 1.0, np.inf, sim.volume(), np.zeros((2, 9)), 1.0, (left, right, weight, rows))
        with pytest.raises(TypeError, match="gauges must be None or a tuple"):
            sim._engine.run(0.0, 1.0, np.inf, sim.volume(), np.zeros((3, 9)), 1.0, [left, right, weight, rows])
    assert [sys.getrefcount(a) for a in watched] == before
    rows.resize((1, plan.width), refcheck=False)  # no view of it is left
    # what was written: still water, 1 m deep, 0.5 m2/s, and both faces' 0.5
    assert rows[0].reshape(4, 4)[3].tolist() == [0.5, 0.5, 0.5, 0.5]
    assert rows[0].reshape(4, 4)[1].tolist() == [1.0, 1.0, 1.0, 1.0]
    # station a between the centroids at 1.25 and 3.75 m, b beyond the last one (8.75 m)
    assert (plan.left.tolist(), plan.right.tolist()) == ([0, 3], [1, 3])
    assert plan.weight.tolist() == [pytest.approx(0.3, abs=1e-15), 0.0]
