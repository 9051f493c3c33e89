"""Channels of varying width: still water stays still, the exact steady
flows are reached at second order, a constant width is the run per unit
width, Q is delivered as given, and the width is written and read back."""

import warnings

import numpy as np
import pytest

import openchannel as oc
from openchannel import analytic, validate
from openchannel.model.widths import Width

G = 9.81


def hump(x):
    x = np.asarray(x, dtype=float)
    return 0.6 * np.exp(-(((x - 3.0) / 0.8) ** 2)) - 0.2 * np.exp(-(((x - 7.0) / 1.0) ** 2))


LAKES = [  # widths per element with jumps, per node, a table, a function: over a dry crest
    pytest.param(lambda m: np.where(np.arange(m.size) % 3 == 0, 3.0, 0.7), id="per-element-jumps"),
    pytest.param(lambda m: 1.0 + 0.9 * np.sin(2.3 * m.nodes) ** 2, id="per-node"),
    pytest.param(lambda m: {"x": [0.0, 4.0, 4.1, 10.0], "b": [2.0, 2.0, 0.3, 5.0]}, id="table"),
    pytest.param(lambda m: (lambda x: 1.0 + 0.1 * x), id="function"),
]


@pytest.mark.parametrize("width", LAKES)
@pytest.mark.parametrize("order, scheme", [(1, "euler"), (2, "rk2"), (2, "euler")])
def test_still_water_over_any_bed_and_any_width_stays_still(width, order, scheme):
    mesh = oc.Mesh.uniform(10.0, 60)
    sim = oc.Simulation(mesh, hump, stage=0.35, width=width(mesh), order=order, scheme=scheme, g=G)
    assert not sim.widths.unit
    h0 = sim.state()["h"]
    assert np.any(h0 == 0.0) and np.any(h0 > 0.0)  # a dry crest and wet ground
    result = sim.run(until=20.0)
    assert np.max(np.abs(result.h[-1] - h0)) < 1e-13
    assert np.max(np.abs(result.u[-1])) < 1e-12
    assert np.max(np.abs(result.Q[-1])) < 1e-12


def test_the_contraction_settles_on_its_exact_flow_at_second_order():
    case = validate.case_named("width-contraction")
    errors = []
    for cells in (100, 200):
        setup = case.make(cells, 2)
        sim = setup.simulation
        result = sim.run(setup.end_time)
        assert max(sim.residual()) < validate.STEADY_RESIDUAL
        h, u = setup.exact.h_u(result.x)
        errors.append(np.sum(np.abs(result.h[-1] - h) * sim.mesh.lengths))
        # the mass flux through every face is the Q given, once steady
        # (residual() has just evaluated the faces' fluxes)
        assert np.max(np.abs(sim.faces.flux - 2.0)) < 1e-9
    assert np.log2(errors[0] / errors[1]) >= 1.8


def test_the_critical_throat_is_where_the_exact_flow_turns_supercritical():
    exact = analytic.WidthTranscritical(2.0, validate._throat, x_throat=10.0, g=G)
    x = np.array([5.0, 10.0, 15.0])
    h, u = exact.h_u(x)
    froude = u / np.sqrt(G * h)
    assert froude[0] < 1.0 < froude[2]
    assert froude[1] == pytest.approx(1.0, abs=1e-12)
    q = exact.Q / validate._throat(x)
    np.testing.assert_allclose(h + q * q / (2 * G * h * h), exact.energy, rtol=1e-12)
    # a section too narrow for the downstream energy has no subcritical flow
    narrow = analytic.WidthSubcritical(2.0, lambda x: np.where(np.asarray(x) > 5.0, 2.0, 0.3), h_out=1.0,
                                       x_out=10.0, g=G)
    with pytest.raises(ValueError, match="too narrow"):
        narrow.h_u(x)


@pytest.mark.parametrize("order, scheme", [(1, "euler"), (2, "rk2")])
def test_a_constant_width_is_the_run_per_unit_width_with_q_given_as_Q(order, scheme):
    def run(width, upstream):
        sim = oc.Simulation(oc.Mesh.uniform(1000.0, 50), lambda x: -1e-3 * x, depth=0.4, manning=0.03,
                            upstream=upstream, downstream=oc.Stage(depth=0.5), width=width, order=order,
                            scheme=scheme, g=G)
        return sim.run(until=600.0, outputs=[300.0, 600.0])

    unit = run(1.0, oc.Discharge([[0.0, 0.2], [300.0, 0.8]]))
    wide = run(7.5, oc.Discharge(Q=[[0.0, 1.5], [300.0, 6.0]]))
    for mine, theirs in ((wide.h, unit.h), (wide.u, unit.u), (wide.q, unit.q), (wide.Q, 7.5 * unit.q)):
        assert np.max(np.abs(mine - theirs)) <= 1e-12 * np.max(np.abs(theirs))
    # volumes are of the whole width
    d1, d2 = unit.diagnostics, wide.diagnostics
    np.testing.assert_allclose(d2.inflow.sum(), 7.5 * d1.inflow.sum(), rtol=1e-12)


def test_a_total_discharge_enters_as_given_through_a_varying_channel():
    sim = oc.Simulation(oc.Mesh.uniform(100.0, 40), 0.0, depth=0.0,
                        width=lambda x: 3.0 - 0.02 * x, upstream=oc.Discharge(Q=1.2), downstream="reflective")
    result = sim.run(until=60.0)
    d = result.diagnostics
    assert np.sum(d.inflow) == pytest.approx(1.2 * 60.0, rel=1e-13)
    assert abs(d.total_continuity_error) < 1e-11 * float(np.max(d.volume))
    assert np.all(result.h >= 0.0) and np.all(result.A >= 0.0)


def test_a_dam_break_into_a_sudden_narrowing_keeps_every_height_non_negative():
    # a wide reservoir draining through a gap a tenth as wide into a dry reach
    mesh = oc.Mesh.uniform(20.0, 80)
    width = np.where((mesh.centroids > 9.0) & (mesh.centroids < 11.0), 0.5, 5.0)
    sim = oc.Simulation(mesh, 0.0, depth=lambda x: np.where(x < 8.0, 1.0, 0.0), width=width)
    assert float(np.min(sim.widths.courant_factor)) < 1.0 or sim.widths.per_element
    lowest = [np.inf]
    result = sim.run(until=5.0, callback=lambda info: lowest.__setitem__(
        0, min(lowest[0], float(np.min(sim.domain.area.centroid_values)))))
    assert lowest[0] >= 0.0
    assert abs(result.diagnostics.total_continuity_error) < 1e-12 * result.diagnostics.initial_volume


@pytest.mark.parametrize("given, message", [
    (-1.0, "positive"),
    (np.ones(7), "11 node values or 10 element values"),
    ({"x": [0.0, 1.0], "w": [1.0, 2.0]}, "keys x and b"),
    ({"x": [1.0, 0.0], "b": [1.0, 2.0]}, "increase strictly"),
    ({"x": [0.0, 1.0], "b": [1.0, 0.0]}, "positive"),
    (lambda x: np.nan, "positive and finite"),
    ("wide", "numbers"),
])
def test_a_bad_width_is_refused_with_a_clear_message(given, message):
    with pytest.raises(ValueError, match=message):
        oc.Simulation(oc.Mesh.uniform(10.0, 10), depth=1.0, width=given)


def test_discharges_say_q_or_Q_and_the_old_keyword_warns():
    with pytest.raises(ValueError, match="once"):
        oc.Discharge(q=1.0, Q=2.0)
    with pytest.raises(ValueError, match="give at most one"):
        oc.Simulation(oc.Mesh.uniform(10.0, 10), depth=1.0, q=1.0, Q=2.0)
    with pytest.warns(DeprecationWarning, match="q="):
        old = oc.Discharge(discharge=0.5)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert old.discharge(0.0) == oc.Discharge(0.5).discharge(0.0) == oc.Discharge(q=0.5).discharge(0.0)
    # Q at a face 4 m wide is q = Q / 4 there
    sim = oc.Simulation(oc.Mesh.uniform(10.0, 10), depth=1.0, width=4.0, upstream=oc.Discharge(Q=2.0))
    assert sim._flow_boundaries[0].discharge(0.0) == 0.5 and not sim._flow_boundaries[0].total


def test_widths_per_element_take_the_narrower_side_at_each_face():
    w = Width.on(oc.Mesh.uniform(3.0, 3), [2.0, 1.0, 3.0])
    np.testing.assert_array_equal(w.faces, [2.0, 1.0, 1.0, 3.0])
    np.testing.assert_array_equal(w.courant_factor, [1.0, 1.0, 1.0])
    w = Width.on(oc.Mesh.uniform(3.0, 3), [1.0, 3.0, 3.0, 1.0])
    np.testing.assert_array_equal(w.elements, [2.0, 3.0, 2.0])
    np.testing.assert_array_equal(w.courant_factor, [2.0 / 3.0, 1.0, 2.0 / 3.0])


def test_a_run_of_varying_width_is_written_and_continued_bit_for_bit(tmp_path):
    pytest.importorskip("netCDF4")

    def make(**more):
        return oc.Simulation(oc.Mesh.uniform(50.0, 25), lambda x: -2e-3 * x, depth=0.3,
                             width=lambda x: 2.0 + np.sin(x / 5.0), manning=0.02,
                             upstream=oc.Discharge(Q=[[0.0, 0.3], [20.0, 1.0]]), downstream="transmissive", **more)

    whole = make().run(until=40.0, outputs=[20.0, 40.0])
    first = make().run(until=20.0)
    path = first.to_netcdf(tmp_path / "first.nc")
    import xarray as xr

    with xr.open_dataset(path, decode_times=False) as ds:
        assert ds["A"].attrs["units"] == "m2" and ds["Q"].attrs["units"] == "m3 s-1"
        assert ds["width"].attrs["units"] == "m" and "width_nodes" in ds
        np.testing.assert_array_equal(ds["Q"].values.T, first.Q)
        assert "width" not in ds.attrs
    second = oc.Simulation.from_dataset(path).run(until=40.0)
    for name in ("h", "u", "q", "A", "Q"):
        np.testing.assert_array_equal(getattr(second, name)[-1], getattr(whole, name)[-1], err_msg=name)


def scenario(channel_width=None, **upstream):
    data = {"channel": {"length": 10.0, "cells": 4}, "bed": {"slope": 0.0},
            "initial": {"depth": 0.5},
            "boundary": {"upstream": {"type": "discharge", **upstream}, "downstream": {"type": "stage", "value": 0.5}},
            "time": {"end": 1.0}}
    if channel_width is not None:
        data["channel"]["width"] = channel_width
    return data


@pytest.mark.parametrize("width, faces", [
    (2.5, [2.5] * 5),
    ({"x": [0.0, 10.0], "b": [1.0, 3.0]}, [1.0, 1.5, 2.0, 2.5, 3.0]),
    ({"elements": [1.0, 4.0, 2.0, 2.0]}, [1.0, 1.0, 2.0, 2.0, 2.0]),
])
def test_scenario_widths_become_the_channels_width(width, faces):
    from openchannel.scenarios import runner, scenario as sc

    sim = runner.build(sc.parse(scenario(width, value=0.2)))
    np.testing.assert_array_equal(sim.widths.faces, faces)


@pytest.mark.parametrize("upstream, q, total", [
    ({"value": 0.2}, 0.2, False), ({"q": 0.2}, 0.2, False), ({"Q": 0.6}, 0.6, True),
    ({"hydrograph": {"t": [0.0, 10.0], "Q": [0.6, 1.2]}}, 0.6, True),
])
def test_scenario_discharges_say_whether_they_are_q_or_Q(upstream, q, total):
    from openchannel.scenarios import scenario as sc

    b = sc.parse(scenario(3.0, **upstream)).upstream
    assert (b.discharge(0.0), b.total) == (q, total)


@pytest.mark.parametrize("width, upstream, message", [
    ({"x": [0.0, 10.0], "b": [1.0, 0.0]}, {"value": 0.2}, "channel.width.b: must be greater than 0"),
    ({"elements": [1.0, 2.0]}, {"value": 0.2}, "has 2 values where 4"),
    ({"x": [0.0, 10.0]}, {"value": 0.2}, "keys x and b, file, or elements"),
    (2.0, {"q": 0.2, "Q": 0.4}, "exactly one of value or q"),
])
def test_scenario_width_and_discharge_errors_name_their_key(width, upstream, message):
    from openchannel.scenarios import scenario as sc

    with pytest.raises(sc.ScenarioError, match=message):
        sc.parse(scenario(width, **upstream))


def test_gauges_in_a_channel_of_varying_width_give_q_and_Q():
    width = lambda x: 3.0 - 0.02 * x  # noqa: E731
    sim = oc.Simulation(oc.Mesh.uniform(100.0, 40), lambda x: -1e-3 * x, depth=0.5, width=width,
                        upstream=oc.Discharge(Q=1.2), downstream="transmissive")
    result = sim.run(until=30.0, gauges={"a": 36.25, "b": 50.0})  # a: a centroid (element 14)
    g = result.gauges
    np.testing.assert_array_equal(g.q[-1, 0], result.q[-1, 14])
    np.testing.assert_allclose(g.discharge[-1, 0], result.Q[-1, 14], rtol=1e-15)
    assert g.discharge[-1, 2] == pytest.approx(1.2, rel=1e-13)  # the upstream face's whole flux
    np.testing.assert_allclose(np.sum(g.discharge[1:, 2] * result.diagnostics.dt), np.sum(result.diagnostics.inflow),
                               rtol=1e-13)


def test_the_figure_of_a_channel_of_varying_width_shows_Q():
    pytest.importorskip("matplotlib")
    sim = oc.Simulation(oc.Mesh.uniform(20.0, 20), 0.0, depth=1.0, Q=2.0, width=validate._throat,
                        upstream=oc.Discharge(Q=2.0), downstream=oc.Stage(1.0))
    fig = sim.run(until=1.0).plot()
    ax = next(a for a in fig.axes if a.get_label() == "q")
    assert ax.get_ylabel() == "discharge Q (m³/s)"
    np.testing.assert_array_equal(ax.lines[-1].get_ydata(), sim.domain.discharge.centroid_values)


def test_lateral_inflows_are_per_unit_width_as_every_q():
    def run(width):
        sim = oc.Simulation(oc.Mesh.uniform(100.0, 25), lambda x: -1e-3 * x, depth=0.3, width=width,
                            downstream="transmissive",
                            lateral=[oc.PointInflow(30.0, 0.2), oc.ReachInflow(50.0, 80.0, 0.004)])
        return sim.run(until=60.0)

    unit, wide = run(1.0), run(4.0)
    assert np.max(np.abs(wide.h - unit.h)) <= 1e-13 * np.max(unit.h)
    np.testing.assert_allclose(np.sum(wide.diagnostics.inflow), 4.0 * np.sum(unit.diagnostics.inflow), rtol=1e-13)
    assert abs(wide.diagnostics.total_continuity_error) < 1e-12 * float(np.max(wide.diagnostics.volume))
