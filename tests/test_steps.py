"""Beds with steps: a bed per element (flat elements, a step at a node) or
per element end. Still water over steps stays still, dry steps included;
depths stay positive and the books balance in a dam break over steps; a
bed given per end with no step is the bed given per node, bit for bit; the
bed is kept in the run's file; the exact Riemann solution over a step keeps
its own relations."""

import importlib.util
import math

import numpy as np
import pytest

import openchannel as oc
from openchannel import analytic
from openchannel.model.network import Junction, Network, Reach, Weir
from openchannel.scenarios import scenario as sc
from openchannel.scenarios.runner import build

G = 9.81


def pools(mesh):
    """Three pools at their own levels between dry sills (a step higher than
    the water at either end of each), with a random staircase under the
    water: some of its steps stand dry inside the pools."""
    x = mesh.centroids
    z = np.round(np.random.default_rng(1).uniform(0.0, 1.0, mesh.size), 2)
    z[(x > 30.0) & (x < 33.0)] = 2.0
    z[(x > 60.0) & (x < 62.0)] = 2.5
    stage = np.where(x < 30.0, 0.7, np.where(x < 60.0, 1.2, 1.9))
    return z, stage


WIDTHS = [pytest.param(lambda m: 1.0, id="unit"),
          pytest.param(lambda m: 1.0 + np.random.default_rng(2).uniform(0.0, 1.0, m.size), id="per-element")]


@pytest.mark.parametrize("width", WIDTHS)
@pytest.mark.parametrize("order, scheme, limiter", [
    (1, "euler", "minmod"), (1, "ssprk43", "adaptive"),
    (2, "euler", "mc"), (2, "rk2", "minmod"), (2, "rk2", "vanleer"), (2, "rk3", "vanalbada"),
    (2, "ssprk43", "adaptive"), (2, "ssprk43", "mc")])
def test_still_water_over_steps_stays_still(order, scheme, limiter, width):
    mesh = oc.Mesh.uniform(100.0, 100)
    z, stage = pools(mesh)
    sim = oc.Simulation(mesh, z, stage=stage, order=order, scheme=scheme, limiter=limiter, width=width(mesh), g=G)
    h0 = sim.state()["h"]
    assert np.any(h0 == 0.0) and np.any(h0 > 0.0)
    v0 = sim.volume()
    result = sim.run(20.0)
    # round-off: some 1e-16 relative per stage in rates of g h (~10 m/s2), over 20 s
    assert np.max(np.abs(result.q[-1])) < 1e-12
    assert np.max(np.abs(result.h[-1] - h0)) < 1e-13
    assert abs(sim.volume() - v0) <= 1e-14 * v0


@pytest.mark.parametrize("order", [1, 2])
def test_still_water_over_steps_stays_still_in_a_network(order):
    # reaches with steps of their own at a junction, one cut by a weir
    # whose crest the water does not reach
    def reach(name, start, n, level, **more):
        nodes = np.linspace(start, start + 40.0, n + 1)
        z = np.where(np.arange(n) % 5 == 0, level + 1.1, level) + 0.1 * (np.arange(n) % 3)
        return Reach(name, nodes, bed=z, stage=1.0, **more)

    net = Network([reach("a", 0.0, 20, 0.0), reach("b", 40.0, 16, 0.2, width=2.0), reach("c", 40.0, 24, 0.1)],
                  [Junction("j", ["a:end", "b:start", "c:start"])], [Weir("w", "c", 60.0, crest=1.5, width=1.0)],
                  order=order)
    h0 = net.state()["h"]
    assert np.any(h0 == 0.0)
    for _ in range(200):
        net.step()
    s = net.state()
    assert np.max(np.abs(s["u"])) < 1e-13
    assert np.max(np.abs(s["h"] - h0)) < 1e-13


@pytest.mark.parametrize("order, scheme", [(1, "euler"), (2, "rk2"), (2, "ssprk43")])
def test_a_dam_break_over_steps_keeps_depths_positive_and_mass_exact(order, scheme):
    # a 1 m dam break down and up steps, over dry steps, between walls
    mesh = oc.Mesh.uniform(20.0, 200)
    x = mesh.centroids
    z = np.select([x < 5.0, x < 8.0, x < 12.0, x < 15.0], [0.5, 0.0, 0.6, 0.1], 1.2)
    sim = oc.Simulation(mesh, z, stage=np.where(x < 5.0, 1.5, 0.3), order=order, scheme=scheme, g=G)
    v0 = sim.volume()
    low = np.inf
    while sim.time < 10.0:
        sim.step()
        low = min(low, float(np.min(sim.state()["h"])))
    assert low >= 0.0
    assert abs(sim.volume() - v0) <= 1e-13 * v0
    assert np.max(np.abs(sim.state()["q"])) > 0.1  # the water moved over the steps


STANDING = [  # states either side of a standing wave over a step at x = 5 m
    pytest.param(dict(h_left=1.0, h_right=0.3, z_left=0.0, z_right=0.2), 1e-11, id="up"),
    pytest.param(dict(h_left=1.0, h_right=0.8, z_left=0.2, z_right=0.0), 1e-11, id="down"),
    # critical upstream of the drop: a double root, good to about sqrt(eps)
    pytest.param(dict(h_left=2.0, h_right=0.1, z_left=1.0, z_right=0.0), 1e-8, id="down-critical"),
    # a supercritical stream (0.5 m at 6 m/s) onto a step up of 0.1 m: it
    # stays supercritical on the step, 0.5167 m deep (the plain hydrostatic
    # reconstruction settled at 0.5188 m, with 3.58 m2/s in the element
    # before the step); the inflow's regularised velocity q h / (h^2 + h0)
    # misses q / h by h0 / h^2 = 4e-12, 2.4e-11 m/s of dA/dt in the first element
    pytest.param(dict(z_left=0.0, z_right=0.1, stream=(0.5, 6.0)), 1e-10, id="up-supercritical"),
]


@pytest.mark.parametrize("states, tolerance", STANDING)
@pytest.mark.parametrize("order", [1, 2])
@pytest.mark.parametrize("width", [1.0, 2.5])
def test_a_standing_wave_that_keeps_discharge_and_energy_is_steady(states, tolerance, order, width):
    # the states beside the step of the exact solution, held by the
    # boundaries: the step's face carries the lower side onto the higher
    # level with its discharge and energy, so the rates vanish (the plain
    # hydrostatic reconstruction leaves 0.14 m/s in dA/dt here)
    if "stream" in states:
        (h1, u1) = states["stream"]
        (h2, u2) = carried_reference(h1, u1, states["z_right"] - states["z_left"], G)
        assert u2 * u2 > G * h2 and h2 > h1
    else:
        (h1, u1), (h2, u2) = analytic.StepDamBreak(g=G, **states).step_states
    mesh = oc.Mesh.uniform(10.0, 20)
    left = mesh.centroids < 5.0
    sim = oc.Simulation(mesh, np.where(left, states["z_left"], states["z_right"]), depth=np.where(left, h1, h2),
                        q=np.where(left, h1 * u1, h2 * u2), order=order, width=width, g=G,
                        upstream=oc.Discharge(h1 * u1, depth=h1),
                        downstream=oc.Stage(states["z_right"] + h2) if u2 * u2 < G * h2 else "transmissive")
    rate_a, rate_q = sim.residual()
    assert rate_a < tolerance * width and rate_q < 10.0 * tolerance * width
    if order == 1:  # the step's ends are given back after the flux: the staircase is the bed's
        np.testing.assert_array_equal(sim.domain.elevation.vertex_values, sim.bed_ends)


def carried_reference(h, u, rise, g):
    """An end (h, u) carried a level `rise` up with its discharge and energy,
    in the engine's order of operations (see "Steps of the bed")."""
    q = h * u
    e = h + u * u / (2.0 * g) - rise
    if not e > 0.0:
        return 0.0, 0.0
    a = q * q / (2.0 * g)
    if a == 0.0:
        return e, 0.0
    hc = math.cbrt(q * q / g)
    if not e > 1.5 * hc:
        y = e * 2.0 / 3.0
        c = math.sqrt(g * y)
        return y, (c if u > 0.0 else 0.0 - c)
    sub = u * u < g * h
    y = e if sub else math.sqrt(a / e)
    for _ in range(200):
        y2 = y * y
        f = y + a / y2 - e
        slope = 1.0 - (a + a) / (y2 * y)
        following = y - f / slope
        if (not following < y) if sub else (not following > y):
            break
        y = following
    return y, q / y


def test_an_end_carried_onto_a_step_keeps_its_discharge_and_energy_bit_for_bit():
    from probe import check

    rng = np.random.default_rng(7)
    n = 400
    h = 10.0 ** rng.uniform(-3.0, 1.0, n)
    u = rng.normal(0.0, 3.0, n)
    rise = 10.0 ** rng.uniform(-4.0, 0.5, n)
    # still water, no energy to climb, a choked end, a near-critical one, fast ends both ways
    special = np.array([[1.0, 0.0, 0.3], [0.2, 0.0, 0.5], [0.3, 0.5, 0.4], [0.5, 1.2, 0.1],
                        [1.0 / 9.81, 1.0, 1e-12], [0.1, 4.0, 0.05], [0.1, -4.0, 0.05], [2.0, -1.0, 1.0]])
    columns = {"h": np.r_[h, special[:, 0]], "u": np.r_[u, special[:, 1]], "rise": np.r_[rise, special[:, 2]]}
    out = check("carried", carried_reference, columns, {"g": G})
    # where it lifts the end with its energy, q and the energy are the end's own
    hs, us = out["h"], out["u"]
    q = columns["h"] * columns["u"]
    e = columns["h"] + columns["u"] ** 2 / (2.0 * G) - columns["rise"]
    hc = np.cbrt(q * q / G)
    regular = (e > 1.5 * hc * (1.0 + 1e-6)) & (q != 0.0)
    assert regular.sum() > 100
    np.testing.assert_allclose((hs * us)[regular], q[regular], rtol=1e-14)
    np.testing.assert_allclose((hs + us**2 / (2.0 * G))[regular], e[regular], rtol=1e-12)
    # on the end's own side of the critical depth
    sub = columns["u"] ** 2 < G * columns["h"]
    assert np.all((hs >= hc)[regular & sub]) and np.all((hs <= hc)[regular & ~sub])


def ends_of(z_nodes):
    return np.column_stack((z_nodes[:-1], z_nodes[1:]))


@pytest.mark.parametrize("order, scheme, limiter", [(1, "ssprk43", "adaptive"), (2, "rk2", "minmod"),
                                                    (2, "ssprk43", "adaptive")])
def test_a_bed_given_by_its_element_ends_is_the_bed_given_at_the_nodes(order, scheme, limiter):
    # the engine reads element k's ends at entries 2k and 2k + 1 of every
    # part (a channel cut by a weir has two)
    mesh = oc.Mesh(np.cumsum(np.r_[0.0, np.random.default_rng(4).uniform(0.5, 1.5, 61)]))
    z = 0.3 * np.sin(mesh.nodes / 4.0) + 0.01 * mesh.nodes
    common = dict(stage=lambda x: 0.8 + 0.3 * (x < 20.0), order=order, scheme=scheme, limiter=limiter, g=G,
                  manning=0.02, structures=[Weir("w", None, 40.0, crest=0.5, width=1.0)])
    by_nodes = oc.Simulation(mesh, z, **common).run(5.0)
    by_ends = oc.Simulation(mesh, ends_of(z), **common).run(5.0)
    np.testing.assert_array_equal(by_ends.h, by_nodes.h)
    np.testing.assert_array_equal(by_ends.q, by_nodes.q)
    reach = dict(stage=1.0, discharge=0.2)
    nets = [Network([Reach("a", mesh.nodes, bed=bed, **reach)], order=order).run(3.0) for bed in (z, ends_of(z))]
    np.testing.assert_array_equal(nets[0].h, nets[1].h)


BEDS = [  # the bed as given, and the element ends it makes
    pytest.param(lambda n: 2.0, lambda n: np.full((n, 2), 2.0), id="number"),
    pytest.param(lambda n: np.arange(n + 1.0), lambda n: ends_of(np.arange(n + 1.0)), id="nodes"),
    pytest.param(lambda n: np.arange(float(n)), lambda n: np.repeat(np.arange(float(n)), 2).reshape(n, 2),
                 id="elements"),
    pytest.param(lambda n: np.arange(2.0 * n).reshape(n, 2), lambda n: np.arange(2.0 * n).reshape(n, 2), id="ends"),
]


@pytest.mark.parametrize("given, ends", BEDS)
def test_the_forms_of_a_bed(given, ends):
    sim = oc.Simulation(oc.Mesh.uniform(5.0, 5), given(5), depth=1.0)
    np.testing.assert_array_equal(sim.bed_ends, ends(5))
    np.testing.assert_array_equal(sim.state()["z"], ends(5).mean(axis=1))
    reach = Reach("a", np.linspace(0.0, 5.0, 6), bed=given(5), depth=1.0)
    np.testing.assert_array_equal(reach.bed_ends, ends(5))


@pytest.mark.parametrize("bed, words", [
    (np.zeros(4), "6 node values, 5 element values or 5 x 2 element end values"),
    (np.zeros((5, 3)), "got shape (5, 3)"),
    (np.array([0.0, 1.0, np.nan, 0.0, 0.0]), "not finite"),
    (np.array([[0.0, 0.0], [0.0, np.inf], [0.0, 0.0], [0.0, 0.0], [0.0, 0.0]]), "not finite at x = 2"),
])
def test_a_bad_bed_is_refused(bed, words):
    with pytest.raises(ValueError, match="bed") as info:
        oc.Simulation(oc.Mesh.uniform(5.0, 5), bed, depth=1.0)
    assert words in str(info.value)
    with pytest.raises(ValueError, match="reach 'a': bed"):
        Reach("a", np.linspace(0.0, 5.0, 6), bed=bed, depth=1.0)


def stepped(**more):
    mesh = oc.Mesh.uniform(10.0, 20)
    z = np.where(mesh.centroids < 5.0, 0.0, 0.3)
    return oc.Simulation(mesh, z, stage=np.where(mesh.centroids < 5.0, 1.0, 0.5), manning=0.02,
                         upstream="transmissive", downstream=oc.Stage(0.5), **more)


def test_a_run_over_steps_is_written_and_continued_bit_for_bit(tmp_path):
    xr = pytest.importorskip("xarray")
    pytest.importorskip("netCDF4")
    whole = stepped().run(until=2.0, outputs=[1.0, 2.0])
    first = stepped().run(until=1.0)
    path = first.to_netcdf(tmp_path / "first.nc")
    with xr.open_dataset(path, decode_times=False) as ds:
        np.testing.assert_array_equal(ds["z_ends"].values, stepped().bed_ends)
        assert ds["z_nodes"].values[10] == 0.15  # the step's two levels, averaged
    second = oc.Simulation.from_dataset(path).run(until=2.0)
    np.testing.assert_array_equal(second.h[-1], whole.h[-1])
    np.testing.assert_array_equal(second.q[-1], whole.q[-1])
    # a bed without a step keeps only its node values, as before
    plain = oc.Simulation(oc.Mesh.uniform(10.0, 20), 0.0, depth=1.0).run(0.1).to_netcdf(tmp_path / "plain.nc")
    with xr.open_dataset(plain, decode_times=False) as ds:
        assert "z_ends" not in ds and "z_nodes" in ds


def test_a_plot_draws_the_steps_upright():
    pytest.importorskip("matplotlib")
    result = stepped().run(until=0.5)
    record = result._record("steps")
    x, z = record.bed_line()
    k = int(np.flatnonzero(z == 0.3)[0])
    assert x[k] == x[k - 1] == 5.0 and z[k - 1] == 0.0
    np.testing.assert_array_equal(record.bed(np.array([4.99, 5.0, 5.01])), [0.0, 0.3, 0.3])


SCENARIO = {
    "channel": {"length": 10.0, "cells": 10},
    "bed": {"elements": [0.0] * 5 + [0.2] * 5},
    "initial": {"depth": {"x": [0.0, 5.0, 5.0, 10.0], "value": [1.0, 1.0, 0.3, 0.3]}},
    "boundary": {"upstream": {"type": "transmissive"}, "downstream": {"type": "transmissive"}},
    "time": {"end": 0.5},
}


def test_a_scenario_takes_a_bed_per_element():
    s = sc.parse(SCENARIO)
    sim = build(s)
    np.testing.assert_array_equal(sim.bed_ends[:, 0], SCENARIO["bed"]["elements"])
    np.testing.assert_array_equal(sim.bed_ends[:, 1], SCENARIO["bed"]["elements"])
    np.testing.assert_array_equal(s.bed(np.array([4.9, 5.0, 5.1])), [0.0, 0.2, 0.2])


@pytest.mark.parametrize("bed, key, words", [
    ({"elements": [0.0] * 9}, "bed.elements", "has 9 values where 10"),
    ({"elements": [0.0] * 10, "z": [0.0, 1.0]}, "bed.z", "cannot be combined with bed.elements"),
    ({"elements": [0.0] * 10, "slope": 0.01}, "[bed]", "give exactly one of"),
    ({"elements": "flat"}, "bed.elements", ""),
])
def test_a_bad_bed_per_element_names_its_key(bed, key, words):
    data = dict(SCENARIO, bed=bed)
    with pytest.raises(sc.ScenarioError) as info:
        sc.parse(data)
    assert key in str(info.value) and words in str(info.value)


# ---------------------------------------------------------------- the exact solution

STEP_CASES = [  # (states, configuration)
    pytest.param(dict(h_left=1.0, h_right=0.3, z_left=0.0, z_right=0.2), "subcritical", id="up"),
    pytest.param(dict(h_left=1.0, h_right=0.8, z_left=0.2, z_right=0.0), "subcritical", id="down"),
    pytest.param(dict(h_left=2.0, h_right=0.1, z_left=1.0, z_right=0.0), "critical", id="down-critical"),
    pytest.param(dict(h_left=0.1, h_right=2.0, z_left=0.0, z_right=1.0), "critical", id="down-critical-mirrored"),
    pytest.param(dict(h_left=1.0, h_right=1.0, z_left=0.0, z_right=0.5), "subcritical", id="towards-minus-x"),
    pytest.param(dict(h_left=0.6, h_right=0.4, z_left=0.0, z_right=0.1, u_left=0.5, u_right=-0.3), "subcritical",
                 id="moving"),
]


def momentum_flux(h, u):
    return h * u * u + 0.5 * G * h * h


def check_wave(family, h_a, u_a, h_b, u_b, speeds, exact, x_step, t):
    """The states a (upstream of the wave in x) and b either side of one wave:
    a shock keeps Rankine-Hugoniot, a fan its Riemann invariant at every
    point inside it and xi = u -+ c."""
    slow, fast = speeds
    if slow == fast:  # a shock
        s = slow
        assert abs((h_b * u_b - h_a * u_a) - s * (h_b - h_a)) <= 1e-12 * max(h_a, h_b)
        jump = momentum_flux(h_b, u_b) - momentum_flux(h_a, u_a) - s * (h_b * u_b - h_a * u_a)
        assert abs(jump) <= 1e-12 * momentum_flux(max(h_a, h_b), 0.0)
        return
    xi = np.linspace(slow, fast, 41)[1:-1]
    h, u = exact.h_u(x_step + xi * t, t)
    c = np.sqrt(G * h)
    sign = -1.0 if family == 1 else 1.0
    invariant = u - sign * 2.0 * c
    np.testing.assert_allclose(invariant, invariant[0], rtol=0, atol=1e-12)
    np.testing.assert_allclose(u + sign * c, xi, rtol=0, atol=1e-12)


@pytest.mark.parametrize("states, configuration", STEP_CASES)
def test_the_exact_step_solution_keeps_its_relations(states, configuration):
    exact = analytic.StepDamBreak(x_step=3.0, g=G, **states)
    assert exact.configuration == configuration
    (h1, u1), (h2, u2) = exact.step_states
    # discharge and energy across the standing wave
    assert abs(h1 * u1 - h2 * u2) <= 1e-12 * max(abs(h1 * u1), 1.0)
    e1 = 0.5 * u1 * u1 + G * (h1 + states["z_left"])
    e2 = 0.5 * u2 * u2 + G * (h2 + states["z_right"])
    assert abs(e1 - e2) <= 1e-12 * e1
    t = 0.7
    tiny = 1e-9
    h_a, u_a = exact.h_u(np.array([3.0 - tiny, 3.0 + tiny]), t)
    np.testing.assert_allclose(h_a, [h1, h2], rtol=1e-8)  # (the end of a fan at the step: within tiny)
    speeds = exact.wave_speeds()
    assert speeds["left"][1] <= 0.0 <= speeds["right"][0]
    if configuration == "critical":
        upstream = (h1, u1) if u1 > 0.0 else (h2, u2)
        assert abs(abs(upstream[1]) - np.sqrt(G * upstream[0])) <= 1e-12  # critical at the step
    # every wave: the states on either side of it, from the solution itself
    for name, family in (("left", 1), ("middle", 1 if u1 > 0.0 else 2), ("right", 2)):
        if name not in speeds:
            continue
        slow, fast = speeds[name]
        (ha, hb), (ua, ub) = exact.h_u(3.0 + np.array([slow - 1e-6, fast + 1e-6]) * t, t)
        check_wave(family, ha, ua, hb, ub, (slow, fast), exact, 3.0, t)
    # outside the waves, the initial states
    h, u = exact.h_u(np.array([-1e3, 1e3]), t)
    np.testing.assert_array_equal(h, [states["h_left"], states["h_right"]])
    np.testing.assert_array_equal(u, [states.get("u_left", 0.0), states.get("u_right", 0.0)])


def test_still_water_over_a_step_is_its_own_exact_solution():
    exact = analytic.StepDamBreak(1.5, 1.0, z_left=0.0, z_right=0.5, g=G)
    h, u = exact.h_u(np.linspace(-5.0, 5.0, 11), 1.0)
    np.testing.assert_array_equal(h, np.where(np.linspace(-5.0, 5.0, 11) < 0.0, 1.5, 1.0))
    assert np.all(u == 0.0)


@pytest.mark.parametrize("states, words", [
    (dict(h_left=1.0, h_right=0.0), "both sides must be wet"),
    (dict(h_left=1.0, h_right=0.5, z_left=0.2, z_right=0.0), "no subcritical or critical step solution"),
    (dict(h_left=0.2, h_right=0.1, z_left=0.0, z_right=2.0, u_left=3.0), "no subcritical or critical"),
])
def test_states_without_a_solution_here_are_refused(states, words):
    with pytest.raises(ValueError, match=words):
        analytic.StepDamBreak(g=G, **states)


# ---------------------------------------------------------------- the linear law's normal depth


@pytest.mark.parametrize("radius", ["wide", "hydraulic"])
def test_uniform_flow_of_the_linear_law_leaves_at_normal_depth(radius):
    # g h S = k u: at the depth h_n the discharge q = g S h_n^2 / k flows
    # uniformly, in a channel and in a network reach
    slope, k, h_n = 1e-3, 0.05, 0.7
    q = G * slope * h_n**2 / k
    outlet = oc.NormalDepth(slope, linear=k)
    assert outlet.outflow(h_n, G) == pytest.approx(q, rel=1e-15)
    common = dict(depth=h_n, discharge=q, linear=k, upstream=oc.Discharge(q), downstream=outlet)
    sim = oc.Simulation(oc.Mesh.uniform(200.0, 40), lambda x: 2.0 - slope * x, radius=radius, width=3.0, g=G,
                        **common)
    result = sim.run(200.0)
    assert np.max(np.abs(result.h[-1] - h_n)) < 1e-12
    assert np.max(np.abs(result.q[-1] - q)) < 1e-12
    net = Network([Reach("a", np.linspace(0.0, 200.0, 41), bed=lambda x: 2.0 - slope * x, **common)],
                  radius=radius, g=G)
    assert net.friction.law == "linear"
    reach = net.run(200.0).reach("a")
    assert np.max(np.abs(reach.h[-1] - h_n)) < 1e-12


def test_the_linear_law_s_outlet_takes_the_model_s_gravity():
    outlet = oc.NormalDepth(2e-3, linear=0.1)
    for g in (9.81, 1.62):
        assert outlet.with_gravity(g).outflow(0.5, 123.0) == pytest.approx(g * 2e-3 * 0.25 / 0.1, rel=1e-15)
        assert outlet.outflow(0.5, g) == pytest.approx(g * 2e-3 * 0.25 / 0.1, rel=1e-15)
    from openchannel import engine

    with pytest.raises(ValueError, match="needs gravity"):
        engine.rating_form(outlet)
    with pytest.raises(ValueError, match="exactly one of manning=, chezy=, darcy= or linear="):
        oc.NormalDepth(1e-3, linear=0.1, manning=0.03)


def test_a_scenario_s_normal_depth_outlet_takes_the_linear_law():
    data = {"channel": {"length": 100.0, "cells": 10}, "bed": {"slope": 1e-3}, "initial": {"depth": 0.5},
            "friction": {"linear": 0.05},
            "boundary": {"upstream": {"type": "wall"}, "downstream": {"type": "normal_depth", "slope": 1e-3}},
            "time": {"end": 1.0}}
    outlet = sc.parse(data).downstream
    assert outlet.law == "linear" and outlet.coefficient == 0.05
    data["boundary"]["downstream"]["linear"] = 0.02
    assert sc.parse(data).downstream.coefficient == 0.02


def test_networks_take_the_linear_law_in_every_reach_or_none():
    a = Reach("a", length=10.0, cells=5, depth=1.0, linear=0.1)
    b = Reach("b", length=10.0, cells=5, depth=1.0, manning=0.03)
    with pytest.raises(ValueError, match="same friction law"):
        Network([a, b], [Junction("j", ["a:end", "b:start"])])
    with pytest.raises(ValueError, match="at most one friction law"):
        Reach("c", length=10.0, cells=5, depth=1.0, linear=0.1, darcy=0.02)


def test_a_network_file_takes_a_reach_bed_per_element():
    from openchannel.scenarios import network as ns

    levels = [1.0] * 5 + [0.8] * 5
    data = {"name": "stepped",
            "reach": [{"name": "a", "length": 100.0, "cells": 10, "bed": {"elements": levels},
                       "initial": {"stage": 1.5}, "friction": {"linear": 0.01},
                       "boundary": {"upstream": {"type": "discharge", "value": 0.1}}},
                      {"name": "b", "length": 50.0, "cells": 5, "bed": {"slope": 0.001, "elevation": 0.7},
                       "initial": {"stage": 1.5}, "friction": {"linear": 0.01},
                       "boundary": {"downstream": {"type": "normal_depth", "slope": 0.001}}}],
            "junction": [{"name": "j", "ends": ["a:end", "b:start"]}],
            "time": {"end": 5.0}}
    net = ns.parse_network(data).build()
    np.testing.assert_array_equal(net.reaches[0].bed_ends, np.repeat(levels, 2).reshape(10, 2))
    assert net.friction.law == "linear"
    result = net.run(5.0)
    assert np.all(net.state()["h"] >= 0.0)
    if importlib.util.find_spec("matplotlib") is not None:
        from openchannel.outputs.network import network_figure

        network_figure(result)  # the reach's bed drawn with its step


def test_a_run_over_steps_is_the_same_on_any_number_of_threads():
    # the step faces are formed before the threaded sweep reads them
    mesh = oc.Mesh.uniform(100.0, 4096)
    z = np.where((np.arange(4096) // 37) % 2 == 0, 0.0, 0.3)
    runs = [oc.Simulation(mesh, z, stage=np.where(mesh.centroids < 50.0, 1.0, 0.5), threads=threads,
                          upstream="transmissive", downstream="transmissive").run(0.5) for threads in (1, 3)]
    np.testing.assert_array_equal(runs[0].h, runs[1].h)
    np.testing.assert_array_equal(runs[0].q, runs[1].q)
