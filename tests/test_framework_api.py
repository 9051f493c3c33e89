"""The openchannel API: input checks, the time loop, boundaries, failures and outputs."""

import math
import re
from pathlib import Path

import numpy as np
import pytest

import channel_domain_ext
import openchannel as oc

FLAT = dict(depth=1.0)


def small(**kw):
    args = dict(mesh=oc.Mesh.uniform(10.0, 20), depth=lambda x: np.where(x < 5.0, 1.0, 0.5))
    args.update(kw)
    return oc.Simulation(args.pop("mesh"), **args)


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: oc.Mesh([0.0, 1.0, 1.0, 2.0]), "strictly increasing"),
        (lambda: oc.Mesh([0.0, 2.0, 1.0]), "strictly increasing"),
        (lambda: oc.Mesh([0.0, np.nan, 1.0]), "not finite"),
        (lambda: oc.Mesh.uniform(-1.0, 10), "length"),
        (lambda: oc.Mesh.uniform(1.0, 0), "cells"),
        (lambda: small(depth=-0.1), "negative"),
        (lambda: small(depth=lambda x: np.where(x > 7, -1e-3, 1.0)), "initial depth is negative at x = 7.25"),
        (lambda: small(depth=np.r_[np.ones(19), np.nan]), "not finite"),
        (lambda: small(depth=None, stage=lambda x: np.full_like(x, np.nan)), "initial stage is not finite"),
        (lambda: small(bed=lambda x: np.where(x > 3, np.inf, 0.0)), "bed is not finite at x = 3.5"),
        (lambda: small(discharge=[1.0, 2.0]), "20 values"),
        (lambda: small(stage=1.0), "exactly one of depth= or stage="),
        (lambda: small(discharge=1.0, velocity=1.0), "at most one"),
        (lambda: small(upstream="weir"), "unknown boundary type 'weir'"),
        (lambda: small(downstream={"type": "stage"}), "exactly one of stage= or depth="),
        (lambda: small(downstream={"kind": "stage"}), "'type'"),
        (lambda: small(upstream=oc.Discharge([[0.0, 1.0], [0.0, 2.0]])), "increase strictly"),
        (lambda: small(manning=-0.01), "manning n is negative"),
            (lambda: small(darcy=-0.01), "darcy f is negative"),
            (lambda: small(manning=0.01, chezy=30.0), "at most one friction law"),
            (lambda: small(chezy=0.0), "chezy C must be positive"),
        (lambda: small(order=3), "order"),
        (lambda: small(limiter="superbee"), "unknown limiter"),
        (lambda: small(scheme="rk4"), "unknown time-stepping scheme"),
        (lambda: small(cfl=0.0), "cfl"),
        (lambda: small(cfl=1.5), "cfl must lie in (0, 1]"),
        (lambda: small(max_dt=-1.0), "max_dt"),
        (lambda: small(g=float("nan")), "g must be"),
        (lambda: small(width=0.0), "width"),
        # Numbers are numbers: text is refused at run time too, and messages
        # show plain numbers whatever the type given.
        (lambda: small(cfl="0.5"), "cfl must be a number, got '0.5'"),
        (lambda: oc.Mesh.uniform("10", 5), "length must be a positive finite number, got '10'"),
        (lambda: oc.Mesh(["0", "1", "2"]), "mesh nodes must be numbers"),
        (lambda: small(g=np.float64(-9.81)), "g must be positive and finite, got -9.81"),
        (lambda: small(manning=np.full(20, -0.01)), "manning n is negative at x = 0.25 (index 0): -0.01"),
        (lambda: small(depth="1.0"), "initial depth must be a number, a function of x or 20 values"),
        (lambda: small().run(until="5"), "until must be a number, got '5'"),
        (lambda: small().run(until=1.0, outputs=["0.5"]), "outputs must be numbers"),
        (lambda: small().run(until=1.0, max_steps=0), "max_steps must be a positive integer, got 0"),
        (lambda: small().run(until=1.0, max_steps=2.5), "max_steps must be a positive integer"),
    ],
)
def test_bad_input_is_refused_with_a_clear_message(make, message):
    with pytest.raises(ValueError, match=re.escape(message)) as info:
        make()
    assert "np.float64" not in str(info.value) and "np.int" not in str(info.value)


TWO_POINTS = [  # q = 0.5 at t = 0 rising to 2.0 at t = 1200 s, in every form
    pytest.param(lambda: oc.TimeSeries([[0.0, 0.5], [1200.0, 2.0]]), id="rows"),
    pytest.param(lambda: oc.TimeSeries(np.array([[0.0, 0.5], [1200.0, 2.0]])), id="array-rows"),
    pytest.param(lambda: oc.TimeSeries.from_rows(((0.0, 0.5), (1200.0, 2.0))), id="from-rows"),
    pytest.param(lambda: oc.TimeSeries.from_columns([0.0, 1200.0], [0.5, 2.0]), id="columns"),
    pytest.param(lambda: oc.make_boundary({"type": "discharge",
                                           "q": [[0, 0.5], [1200, 2.0]]}).series,
                 id="mapping"),
]


@pytest.mark.parametrize("make", TWO_POINTS)
def test_a_two_point_table_is_linear_whatever_its_form(make):
    series = make()
    assert [series(t) for t in (-5.0, 0.0, 600.0, 1200.0, 9e9)] == [0.5, 0.5, 1.25, 2.0, 2.0]
    np.testing.assert_array_equal(series.times, [0.0, 1200.0])
    np.testing.assert_array_equal(series.values, [0.5, 2.0])


@pytest.mark.parametrize("given, words", [
    # A pair (times, values) reads like two rows: refused, never guessed.
    (([0, 100], [1, 2]), "TimeSeries.from_columns"),
    (([0, 100, 200], [1, 2, 3]), "TimeSeries.from_columns"),
    (np.array([[0, 100, 200], [1, 2, 3]]), "shape (2, 3) (that is times and values given apart"),
    ([[0, 1, 2], [1, 2, 3], [3, 4, 5]], "shape (3, 3)"),
    ([[0, "1"], [1, 2]], "must hold numbers"),
    ([[0, True], [1, 2]], "must hold numbers"),
    ("5", "must be a number"),
])
def test_tables_of_another_orientation_are_refused(given, words):
    with pytest.raises(ValueError, match=re.escape(words)):
        oc.TimeSeries(given, "discharge")


def test_columns_of_different_lengths_are_refused():
    with pytest.raises(ValueError, match="2 times but 3 values"):
        oc.TimeSeries.from_columns([0, 1], [1, 2, 3], "discharge")


def test_summary_is_an_object_with_the_commands_figures():
    # Outputs every 0.1 s cut some steps short; only Courant-limited steps
    # count for the dt range.
    sim = small()
    r = sim.run(until=1.0, outputs=np.arange(1, 6) * 0.2)
    d = r.diagnostics
    s = d.summary()
    assert isinstance(s, oc.RunSummary)
    limited = d.courant_limited
    assert 0 < limited.sum() < d.steps
    assert s.steps == d.steps and s.courant_limited_steps == int(limited.sum())
    assert s.dt_min == d.dt[limited].min() and s.dt_max == d.dt[limited].max()
    assert s.dt_min > d.dt.min()  # a shortened step is not the smallest Courant step
    k = int(np.flatnonzero(limited)[np.argmin(d.dt[limited])])
    assert (s.dt_min_element, s.dt_min_time) == (d.element[k], d.time[k])
    assert s.total_continuity_error == d.total_continuity_error
    # A mapping of the figures present, and a readable text.
    assert s["dt_min"] == s.dt_min and s.get("missing", -1) == -1 and "steps" in s
    text = str(s)
    assert f"steps              {d.steps} ({d.steps - s.courant_limited_steps} shortened" in text
    assert f"dt min             {s.dt_min:.4g} s, limited by element {s.dt_min_element}" in text


def test_a_run_without_courant_limited_steps_has_no_dt_range():
    s = small(max_dt=1e-3).run(until=0.003).diagnostics.summary()
    assert s.steps == 3 and s.courant_limited_steps == 0
    assert s.dt_min is None and "dt_min" not in s and "dt min" not in str(s)


def test_step_limit_stops_the_run_and_keeps_what_it_computed():
    sim = small()
    with pytest.raises(oc.StepLimitError) as info:
        sim.run(until=100.0, outputs=[0.0, 0.1, 100.0], max_steps=7)
    e = info.value
    assert isinstance(e, oc.SimulationError) and sim.steps == 7
    assert "step limit (max_steps = 7)" in str(e) and "before t = 100.0 s" in str(e)
    assert e.result.diagnostics.steps == 7 and list(e.result.times) == [0.0, 0.1]
    assert oc.DEFAULT_MAX_STEPS == 5_000_000


def test_step_records_are_numeric_arrays_grown_in_place():
    from openchannel.model.simulation import StepLog

    log = StepLog(capacity=4, capacity_limit=1000)
    info = oc.StepInfo(time=1.0, dt=0.5, courant_dt=0.6, element=3, courant_limited=True,
                       inflow=0.1, outflow=0.2, volume=5.0, continuity_error=1e-17)
    for _ in range(1000):
        log.append(info)
    # Columns, not a Python object per step: 61 bytes a step, bounded by the limit.
    assert all(c.size == 1000 for c in log._columns.values())
    d = log.diagnostics(initial_volume=5.0)
    assert d.element.dtype == np.int32 and d.courant_limited.dtype == np.bool_
    assert d.dt.dtype == np.float64 and d.steps == 1000
    assert sum(getattr(d, f).nbytes for f in oc.Diagnostics.FIELDS) == 61 * 1000
    assert d.element[-1] == 3 and d.continuity_error[0] == 1e-17


@pytest.mark.parametrize(
    "until, outputs, message",
    [(1.0, [0.5, 2.0], "between"), (float("inf"), None, "until"), (1.0, [np.nan], "finite"), (-1.0, None, "until")],
)
def test_bad_run_arguments_are_refused_before_any_step(until, outputs, message):
    sim = small()
    before = sim.state()
    with pytest.raises(ValueError, match=message):
        sim.run(until=until, outputs=outputs)
    assert sim.time == 0.0 and sim.steps == 0
    np.testing.assert_array_equal(sim.state()["h"], before["h"])


def test_steps_land_on_output_times_and_respect_max_dt():
    outputs = [0.1, 0.25, 1.0 / 3.0, 0.7]
    sim = small(max_dt=0.02)
    r = sim.run(until=1.0, outputs=outputs)
    d = r.diagnostics
    np.testing.assert_array_equal(r.times, outputs)
    assert set(outputs) <= set(d.time.tolist()) and d.time[-1] == 1.0 == sim.time
    assert np.all(d.dt <= 0.02) and np.all(np.diff(d.time) > 0)
    np.testing.assert_allclose(np.cumsum(d.dt), d.time, rtol=1e-12)
    assert r.h.shape == r.u.shape == r.q.shape == r.stage.shape == (4, 20)
    np.testing.assert_allclose(r.stage, r.h + r.z)


def test_diagnostics_name_the_element_that_limits_the_step():
    # element 3 is ten times shorter than the others, so it limits every step;
    # element 2 also sees it as its end-1 neighbour
    nodes = np.r_[0.0, 1.0, 2.0, 3.0, 3.1, np.arange(4.1, 12.0, 1.0)]
    sim = oc.Simulation(nodes, depth=1.0, discharge=0.5, upstream="transmissive", downstream="transmissive")
    info = sim.step()
    s = sim.domain.max_speed_array
    # the limit is cfl dx_3 / s over the faster of the two; the first wins a tie
    assert info.courant_limited and info.element == (2 if s[2] >= s[3] else 3)
    assert info.dt == info.courant_dt
    assert info.dt == pytest.approx(sim.cfl * 0.1 / max(s[2], s[3]), rel=1e-14)
    # a generous max_dt is not limiting, a small one is
    assert not small(max_dt=1e-4).step().courant_limited


def test_domain_arrays_are_the_ones_the_module_writes_into():
    sim = small()
    d = sim.domain
    before = {k: (id(a), a.ctypes.data) for k, a in d.arrays().items()}
    for name, a in d.arrays().items():
        assert a.flags.c_contiguous, name
        assert a.dtype == (np.int32 if name.startswith("neighbour") else np.float64), name
    sim.evaluate(0.0, 10.0)  # vertex and boundary values from the state
    writes = [d.max_speed_array, d.area.explicit_update, d.discharge.explicit_update]
    for a in writes:
        assert a.flags.writeable
        a.fill(np.nan)
    dt = channel_domain_ext.compute_fluxes_channel_ext(10.0, d, *d.quantities)
    assert all(np.all(np.isfinite(a)) for a in writes)  # written in place
    assert np.max(d.max_speed_array) > 0 and dt < 10.0
    sim.run(until=0.5)
    assert {k: (id(a), a.ctypes.data) for k, a in d.arrays().items()} == before


def test_a_blow_up_stops_the_run_naming_time_element_and_quantity():
    sim = oc.Simulation(
        oc.Mesh.uniform(10.0, 50), depth=lambda x: np.where(x < 5.0, 1.0, 0.0), order=1, scheme="euler"
    )
    sim.domain.CFL = 40.0  # the module told to take forty times the stable step
    with pytest.raises(oc.SimulationError) as info:
        sim.run(until=5.0, outputs=[1e-9, 5.0])
    err = info.value
    assert err.quantity in ("height", "discharge") and 0 <= err.element < 50
    assert 0.0 < err.time < 5.0
    assert f"element {err.element}" in str(err) and err.quantity in str(err) and f"{err.time:.9g}" in str(err)
    assert err.result is not None and err.result.times.tolist() == [1e-9]  # snapshots up to the failure only


@pytest.mark.parametrize(
    "hydrograph",
    [
        [[0.0, 0.0], [10.0, 0.5], [20.0, 0.5]],  # rows of (t, q)
        oc.TimeSeries.from_columns([0.0, 10.0, 20.0], [0.0, 0.5, 0.5]),  # times, values
        lambda t: 0.5 * min(t / 10.0, 1.0),
    ],
    ids=["rows", "columns", "function"],
)
def test_inflow_hydrograph_fills_the_channel_and_the_books_balance(hydrograph):
    sim = oc.Simulation(
        oc.Mesh.uniform(100.0, 50),
        bed=lambda x: -1e-3 * x,
        depth=0.5,
        manning=0.02,
        upstream=oc.Discharge(hydrograph),
        downstream="transmissive",
    )
    v0 = sim.volume()
    r = sim.run(until=200.0, outputs=[200.0])
    d = r.diagnostics
    # volume gained = inflow - outflow, per step and in total
    assert np.max(np.abs(d.continuity_error)) <= 1e-13 * v0
    np.testing.assert_allclose(sim.volume() - v0, np.sum(d.inflow) - np.sum(d.outflow), rtol=1e-10)
    # by t = 200 s the reach carries the inflow of 0.5 m^2/s end to end
    np.testing.assert_allclose(r.q[-1], 0.5, rtol=0.02)
    assert d.inflow[-1] / d.dt[-1] == pytest.approx(0.5, rel=0.01)
    np.testing.assert_allclose(r.discharge, r.q * 1.0)


def test_a_constant_width_gives_the_unit_width_run_and_b_times_its_discharge():
    r1 = small(width=1.0, discharge=0.2).run(until=0.5)
    r3 = small(width=3.0, discharge=0.2).run(until=0.5)
    # to round-off: the fluxes are b times those per unit width, in another order
    for mine, theirs in ((r3.h, r1.h), (r3.u, r1.u), (r3.discharge, 3.0 * r1.q), (r3.A, 3.0 * r1.h)):
        assert np.max(np.abs(mine - theirs)) <= 1e-13 * np.max(np.abs(theirs))


@pytest.mark.parametrize(
    "given, kind",
    [("wall", oc.Reflective), ("open", oc.Transmissive), ({"type": "stage", "stage": 1.2}, oc.Stage),
     ({"type": "inflow", "q": [[0, 1], [5, 2]], "depth": 0.3}, oc.Discharge),
     ({"type": "inflow", "Q": 3.0}, oc.Discharge)],
)
def test_boundaries_by_name_and_mapping(given, kind):
    assert isinstance(oc.make_boundary(given), kind)


def test_stage_boundary_lets_supercritical_outflow_leave():
    # a fast outflow: the downstream stage cannot hold it back
    inside = (0.0, 0.1, 0.2, 2.0)  # z, h, q, u with u > sqrt(g h)
    assert oc.Stage(5.0).ghost(inside, oc.DOWNSTREAM, 0.0, 9.81) == inside
    # a slow one: the ghost takes the level and the outgoing invariant u + 2c
    z, h, q, u = oc.Stage(0.2).ghost((0.0, 0.1, 0.01, 0.1), oc.DOWNSTREAM, 0.0, 9.81)
    assert h == 0.2 and u + 2 * math.sqrt(9.81 * h) == pytest.approx(0.1 + 2 * math.sqrt(9.81 * 0.1))


def test_result_as_xarray_dataset():
    xr = pytest.importorskip("xarray")
    r = small().run(until=0.5, outputs=[0.25, 0.5])
    ds = r.to_xarray(start="2024-05-01 06:00:00")
    assert isinstance(ds, xr.Dataset)
    assert ds["h"].dims == ("x", "time") and ds["h"].shape == (20, 2)
    assert ds["z"].dims == ("x",)
    assert {ds[v].attrs["units"] for v in ("h", "u", "unit_discharge", "stage")} == {"m", "m s-1", "m2 s-1"}
    assert ds["time"].attrs["units"] == "seconds since 2024-05-01 06:00:00"
    assert ds["step_dt"].size == r.diagnostics.steps
    np.testing.assert_array_equal(ds["step"], np.arange(r.diagnostics.steps))
    np.testing.assert_array_equal(ds["u"].transpose("time", "x").values, r.u)


def test_readme_example_runs():
    readme = (Path(__file__).resolve().parents[1] / "README.md").read_text()
    blocks = [b for b in re.findall(r"```python\n(.*?)```", readme, re.S) if "oc.Simulation" in b]
    assert blocks, "the README shows no openchannel example"
    pytest.importorskip("xarray") if "to_xarray" in blocks[0] else None
    exec(compile(blocks[0], "README.md", "exec"), {})


def test_a_result_writes_the_commands_netcdf_and_figure(tmp_path):
    xr = pytest.importorskip("xarray")
    pytest.importorskip("matplotlib")
    import matplotlib

    matplotlib.use("Agg")
    nodes = np.r_[0.0, np.cumsum(np.linspace(0.5, 1.5, 12))]
    sim = oc.Simulation(nodes, bed=lambda x: 0.02 * x, stage=lambda x: np.where(x < 6.0, 0.6, 0.3),
                        downstream="transmissive")
    result = sim.run(2.0, outputs=[0.0, 1.0, 2.0])
    path = result.to_netcdf(tmp_path / "run.nc")
    assert [p.name for p in tmp_path.iterdir()] == ["run.nc"]
    with xr.open_dataset(path, decode_times=False) as ds:
        np.testing.assert_array_equal(ds["h"].values.T, result.h)
        np.testing.assert_array_equal(ds["x_nodes"].values, nodes)
        np.testing.assert_array_equal(ds["z_nodes"].values, 0.02 * nodes)
    fig = result.plot(tmp_path / "run.png")
    assert (tmp_path / "run.png").stat().st_size > 0
    assert "order 2" in fig.axes[0].get_title()


def test_progress_follows_the_run_without_changing_it():
    def make():
        return oc.Simulation(oc.Mesh.uniform(10.0, 200), depth=lambda x: np.where(x < 5.0, 1.0, 0.1))

    seen = []
    with_progress = make().run(3.0, progress=seen.append)
    assert seen and seen == sorted(seen) and seen[-1] == 3.0
    np.testing.assert_array_equal(with_progress.h, make().run(3.0).h)


@pytest.mark.parametrize("order, scheme", [(1, "euler"), (2, "rk2")])
def test_a_run_split_at_an_output_time_equals_one_run_bit_for_bit(tmp_path, order, scheme):
    pytest.importorskip("xarray")

    def make():
        return oc.Simulation(oc.Mesh.uniform(100.0, 40), bed=lambda x: 0.001 * (100.0 - x), depth=0.5,
                             discharge=0.2, manning=0.03, order=order, scheme=scheme,
                             upstream=oc.Discharge([[0.0, 0.2], [30.0, 0.8], [60.0, 0.2]]),
                             downstream=oc.Stage(depth=0.5))

    whole = make().run(80.0, outputs=[20.0, 40.0, 80.0])
    first = make().run(40.0, outputs=[20.0, 40.0])
    first.to_netcdf(tmp_path / "first.nc")
    sim = oc.Simulation.from_dataset(tmp_path / "first.nc")
    assert sim.time == 40.0 and (sim.order, sim.scheme) == (order, scheme)
    second = sim.run(80.0)
    for name in ("h", "q", "u"):
        np.testing.assert_array_equal(getattr(second, name)[-1], getattr(whole, name)[-1], err_msg=name)
    np.testing.assert_array_equal(second.diagnostics.dt, whole.diagnostics.dt[first.diagnostics.steps:])
    with pytest.raises(ValueError, match="is not an output time"):
        oc.Simulation.from_dataset(tmp_path / "first.nc", at=30.0)
