"""Physical behaviour of the openchannel framework over the flux module."""

import dataclasses

import numpy as np
import pytest

import openchannel as oc
from openchannel.analytic import Stoker, bump_bed
from openchannel.model.boundaries import Discharge, TimeSeries
from openchannel.scenarios import builtin, runner

ORDERS = [1, 2]


def wave_bed(x):
    """An uneven bed: two bumps of different heights and a trough."""
    return 0.3 * np.exp(-((x - 3.0) ** 2)) + 0.15 * np.exp(-4 * (x - 7.0) ** 2) - 0.1 * np.exp(-((x - 5.0) ** 2))


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("scheme", ["rk3", "ssprk43", "rk2", "euler", "hancock"])
@pytest.mark.parametrize("level, emerged", [(0.5, False), (0.1, True)], ids=["immersed", "emerged"])
def test_lake_at_rest_stays_at_rest(level, emerged, order, scheme):
    sim = oc.Simulation(oc.Mesh.uniform(25.0, 100), bed=bump_bed, stage=level, order=order, scheme=scheme)
    h_start = sim.state()["h"]
    assert np.any(h_start == 0.0) == emerged
    for _ in range(1000):
        sim.step()
    s = sim.state()
    assert np.max(np.abs(s["u"])) <= 1e-12
    assert np.max(np.abs(s["q"])) <= 1e-12
    np.testing.assert_allclose(s["h"], h_start, rtol=0, atol=1e-12)
    assert np.all(s["h"][h_start == 0.0] == 0.0)


@pytest.mark.parametrize("order", ORDERS)
def test_mass_is_conserved_between_walls(order):
    rng = np.random.default_rng(7)
    nodes = np.cumsum(np.r_[0.0, rng.uniform(0.05, 0.15, 90)])
    sim = oc.Simulation(
        nodes,
        bed=wave_bed,
        stage=lambda x: np.where(x < 4.0, 0.6, 0.05),  # partly dry behind the first bump
        order=order,
        cfl=0.9,
    )
    v0 = sim.volume()
    result = sim.run(until=3.0, outputs=[1.0, 2.0, 3.0])
    d = result.diagnostics
    assert abs(sim.volume() - v0) <= 1e-13 * v0
    assert np.all(d.inflow == 0.0) and np.all(d.outflow == 0.0)
    assert abs(d.total_continuity_error) <= 1e-13 * v0
    assert np.all(result.h >= 0.0)
    assert np.max(np.abs(result.u)) > 0.1  # the water did move


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize(
    "ends",
    [("reflective", "reflective"), ("transmissive", "transmissive"), (oc.Stage(0.45), oc.Stage(0.45))],
    ids=["walls", "transmissive", "stage"],
)
def test_mirror_symmetric_problem_stays_symmetric(order, ends):
    length, cells = 10.0, 80
    s = np.linspace(0.0, 1.0, cells + 1)
    nodes = length * (s - 0.05 * np.sin(2 * np.pi * s))  # non-uniform, mirrored about x = 5
    nodes[cells // 2] = 0.5 * length
    nodes[cells // 2 + 1 :] = length - nodes[cells // 2 - 1 :: -1]
    sim = oc.Simulation(
        nodes,
        bed=lambda x: 0.2 * np.exp(-((x - 5.0) ** 2)) + 0.05 * np.cos(2 * np.pi * x / length),
        stage=lambda x: 0.4 + 0.2 * np.exp(-4 * (x - 2.5) ** 2) + 0.2 * np.exp(-4 * (x - 7.5) ** 2),
        upstream=ends[0],
        downstream=ends[1],
        order=order,
    )
    r = sim.run(until=4.0, outputs=[2.0, 4.0])
    assert np.max(np.abs(r.u)) > 0.05
    np.testing.assert_allclose(r.h, r.h[:, ::-1], rtol=0, atol=1e-12)
    np.testing.assert_allclose(r.q, -r.q[:, ::-1], rtol=0, atol=1e-12)


def _stoker_errors(order, cells_list):
    exact = Stoker(h_left=0.005, h_right=0.001, x_dam=5.0)
    errors = []
    for cells in cells_list:
        sim = oc.Simulation(oc.Mesh.uniform(10.0, cells), depth=lambda x: np.where(x < 5.0, 0.005, 0.001), order=order)
        r = sim.run(until=6.0)
        h, _ = exact.h_u(r.x, 6.0)
        errors.append(np.sum(np.abs(r.h[-1] - h) * sim.mesh.lengths))
    return np.array(errors)


@pytest.mark.parametrize("order, min_rate", [(1, 0.6), (2, 0.8)])
def test_wet_dam_break_converges_to_stoker(order, min_rate):
    cells = [100, 200, 400, 800]
    errors = _stoker_errors(order, cells)
    rates = np.log2(errors[:-1] / errors[1:])
    print(f"order {order}: L1 errors of h {errors}, observed orders {np.round(rates, 2)}")
    assert np.all(np.diff(errors) < 0.0)
    assert np.mean(rates) >= min_rate


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("scheme", ["rk3", "ssprk43", "rk2", "euler", "hancock"])
def test_dry_dam_break_keeps_heights_non_negative(order, scheme):
    heights = []
    sim = oc.Simulation(
        oc.Mesh.uniform(10.0, 200), depth=lambda x: np.where(x < 5.0, 0.005, 0.0), order=order, scheme=scheme
    )
    v0 = sim.volume()
    r = sim.run(until=6.0, outputs=np.linspace(0.5, 6.0, 12), callback=lambda info: heights.append(sim.state()["h"].min()))
    assert min(heights) >= 0.0 and np.all(r.h >= 0.0)
    # the front has advanced into the dry bed, about as far as Ritter's 2 c t
    wet = r.x[r.h[-1] > 1e-6]
    front = 5.0 + 2.0 * np.sqrt(9.81 * 0.005) * 6.0
    assert front - 1.0 < wet.max() <= front + 0.1
    assert abs(sim.volume() - v0) <= 1e-13 * v0


def _normal_depth(q, n, slope):
    return (q * n / np.sqrt(slope)) ** 0.6


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize(
    "slope, length, until, start, ends",
    [
        # mild slope, subcritical: discharge in, normal depth out
        (1e-3, 500.0, 3000.0, 0.8, lambda q, hn: (oc.Discharge(q), oc.Stage(depth=hn))),
        # steep slope, supercritical: both given upstream; the low downstream stage must be ignored
        (2e-2, 100.0, 200.0, 0.8, lambda q, hn: (oc.Discharge(q, depth=hn), oc.Stage(depth=0.5 * hn))),
    ],
    ids=["subcritical", "supercritical"],
)
def test_manning_flow_settles_to_normal_depth(order, slope, length, until, start, ends):
    q, n = 1.0, 0.03
    hn = _normal_depth(q, n, slope)
    upstream, downstream = ends(q, hn)
    common = dict(bed=lambda x: -slope * x, discharge=q, manning=n, order=order, upstream=upstream, downstream=downstream)
    if order == 2:
        # started at normal depth, the flow stays there: at second order the
        # bed-slope source and friction balance exactly in uniform flow
        sim = oc.Simulation(oc.Mesh.uniform(length, 50), depth=hn, **common)
        r = sim.run(until=50.0)
        np.testing.assert_allclose(r.h[-1], hn, rtol=1e-9)
        np.testing.assert_allclose(r.q[-1], q, rtol=1e-9)
    # started off it, it settles there (away from the inflow element); at
    # first order the staircase bed costs an error of order slope * dx / h
    # (2% on the mild slope, 10% on the steep one here)
    sim = oc.Simulation(oc.Mesh.uniform(length, 50), depth=start * hn, **common)
    r = sim.run(until=until)
    tol = 0.06 if order == 1 else 0.01
    np.testing.assert_allclose(r.h[-1][2:], hn, rtol=tol)
    np.testing.assert_allclose(r.q[-1], q, rtol=tol)


# ---- the adaptive limiter: van Albada's steady states and smooth waves, sharper moving fronts ----

def _stoker(cells, limiter, scheme="rk3"):
    """(L1 of h, result) of the wet dam break."""
    sc = builtin.builtin("dam-break-wet").with_options(cells=cells, limiter=limiter, scheme=scheme)
    result = runner.build(sc).run(sc.end_time)
    h_exact, _ = sc.analytic.h_u(result.x, sc.end_time)
    return float(np.mean(np.abs(result.h[-1] - h_exact))), result


def test_the_adaptive_limiter_is_van_albada_in_a_step_of_one_stage():
    # euler has no later stage: every step is van Albada's, bit for bit
    _, ra = _stoker(100, "adaptive", "euler")
    _, rb = _stoker(100, "vanalbada", "euler")
    assert ra.h.tobytes() == rb.h.tobytes() and ra.q.tobytes() == rb.q.tobytes()


# measured at N = 200: 0.73 with rk3 (two sharpened stages) and ssprk43
# (three, of dt / 2), 0.85 with rk2 (one)
@pytest.mark.parametrize("scheme, ratio", [("rk3", 0.8), ("ssprk43", 0.8), ("rk2", 0.9)])
def test_the_adaptive_limiter_sharpens_a_moving_bore(scheme, ratio):
    sharp, _ = _stoker(200, "adaptive", scheme)
    plain, _ = _stoker(200, "vanalbada", scheme)
    assert sharp < ratio * plain


def _smooth_flood(cells, limiter, scheme):
    """The flood-wave reach with a smooth hydrograph, 0.5 + 2.5 sin^2(pi t / 1800)
    m2/s, to its crest's passage at t = 1800 s: (h, q) at the end."""
    sc = builtin.builtin("flood-wave").with_options(cells=cells, limiter=limiter, scheme=scheme)
    t = np.linspace(0.0, 1800.0, 181)
    inflow = TimeSeries.from_columns(t, 0.5 + 2.5 * np.sin(np.pi * t / 1800.0) ** 2, "discharge")
    sc = dataclasses.replace(sc, upstream=Discharge(inflow), end_time=1800.0)
    result = runner.build(sc).run(sc.end_time)
    return result.h[-1], result.q[-1]


@pytest.mark.parametrize("scheme", ["rk3", "ssprk43"])
def test_the_adaptive_limiter_leaves_a_smooth_wave_as_van_albada_does(scheme):
    # The water moves everywhere (the rate weight is ~0.6 at Froude 0.3), but
    # the stage is smooth, so the front sensor keeps the slopes van Albada's:
    # the two runs differ by less than 1 % of van Albada's own error against
    # a run 4x finer (measured 0.07 % with rk3, 0.09 % with ssprk43; without
    # the sensor 5-7 %).
    sharp = _smooth_flood(100, "adaptive", scheme)
    plain = _smooth_flood(100, "vanalbada", scheme)
    fine = _smooth_flood(400, "vanalbada", scheme)
    for a, b, f in zip(sharp, plain, fine):
        error = np.mean(np.abs(b - f.reshape(-1, 4).mean(axis=1)))
        assert np.mean(np.abs(a - b)) < 0.01 * error


def test_the_adaptive_limiter_settles_to_van_albadas_steady_state():
    # a subcritical flow over a bump, from a state far from steady
    states = {}
    for limiter in ("adaptive", "vanalbada"):
        sc = builtin.builtin("bump-subcritical").with_options(cells=50, limiter=limiter)
        sim = runner.build(sc)
        sim.run(600.0)
        assert max(sim.residual()) < 1e-10
        states[limiter] = sim.state()
    for key in ("h", "q"):
        np.testing.assert_allclose(states["adaptive"][key], states["vanalbada"][key], rtol=0, atol=1e-10)
