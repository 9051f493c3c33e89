"""Shorelines, time steps, inflows and friction laws: what a hydraulic
engineer must be able to trust."""

import math

import numpy as np
import pytest

import openchannel as oc
from openchannel import validate
from twin import Chain

G = 9.81
SHORELINE_CASES = ["shoreline-step", "run-up", "receding-shoreline", "thacker"]


@pytest.mark.parametrize("order", [1, 2])
@pytest.mark.parametrize("scheme", ["rk3", "ssprk43", "rk2", "euler", "hancock"])
@pytest.mark.parametrize("name", SHORELINE_CASES)
def test_moving_shorelines_keep_every_height_non_negative_and_the_books_balanced(name, scheme, order):
    setup = validate.case_named(name).make(60, order, None, scheme=scheme)
    sim = setup.simulation
    lowest = []
    result = sim.run(setup.end_time, callback=lambda info: lowest.append(sim.domain.area.centroid_values.min()))
    assert min(lowest) >= 0.0
    d = result.diagnostics
    assert abs(d.total_continuity_error) <= 1e-12 * max(d.initial_volume, d.volume.max())


def test_a_film_behind_a_higher_dry_bed_passes_no_discharge():
    # 0.1 m moving at 0.05 m/s against a dry bed 0.25 m higher: the face sees
    # no water on either side, so nothing crosses it
    x = np.linspace(0.0, 2.0, 3)
    sim = oc.Simulation(x, lambda x: np.where(x > 1.0, 0.25, 0.0), stage=lambda x: np.where(x < 1.0, 0.1, 0.0),
                        velocity=lambda x: np.where(x < 1.0, 0.05, 0.0), order=1)
    sim.evaluate(0.0, 1.0)
    assert sim.faces.flux[1] == 0.0
    assert sim.domain.area.explicit_update[1] == 0.0


@pytest.mark.parametrize("scheme, stages, cfl", [("rk2", 2, 0.5), ("rk3", 3, 0.5), ("ssprk43", 4, 1.0)])
def test_runge_kutta_takes_no_step_beyond_the_courant_limit_of_any_stage(monkeypatch, scheme, stages, cfl):
    # a dry dam break speeds up within a step: a later stage's own limit is
    # often below the first's, and the step must then be taken again
    # at the positivity bound itself (cfl 0.5, and 1 for ssprk43's stages of
    # dt / 2) every speed-up forces a retry
    # the stages are watched on the chain of the schemes over the native passes, which steps as the engine
    # does bit for bit (tests/test_engine.py)
    sim = Chain(oc.Simulation(oc.Mesh.uniform(10.0, 100), depth=lambda x: np.where(x < 5.0, 1.0, 0.0), cfl=cfl,
                             scheme=scheme))
    calls = []
    evaluate = sim.evaluate

    def recording(t, bound):
        dt = evaluate(t, bound)
        calls.append((bound, dt))
        return dt

    monkeypatch.setattr(sim, "evaluate", recording)
    retried = 0
    for _ in range(60):
        calls.clear()
        info = sim.step()
        # the last evaluations are the accepted step's stages; the later ones
        # were asked for dt * min(CFL, 1) = dt (ssprk43: dt / 2 * min(CFL, 2)
        # = dt) and kept it
        accepted = calls[-stages:]
        assert accepted[0][1] == info.dt
        assert all(bound == dt == info.dt for bound, dt in accepted[1:])
        retried += len(calls) > stages
    assert retried > 0


@pytest.mark.parametrize("scheme, stages, cfl, stage_fraction", [("rk2", 2, 0.45, 1.0), ("rk3", 3, 0.45, 1.0),
                                                                ("ssprk43", 4, 0.9, 0.5)])
def test_runge_kutta_below_the_bound_holds_every_stage_to_it(monkeypatch, scheme, stages, cfl, stage_fraction):
    # below the bound a later stage is held to its own step's
    # dt_stage s / dx <= 1/2 (dt_stage = dt, or dt / 2 for ssprk43), not to
    # cfl, and the step is taken again only when the flow speeds up past it
    sim = Chain(oc.Simulation(oc.Mesh.uniform(10.0, 100), depth=lambda x: np.where(x < 5.0, 1.0, 0.2), cfl=cfl,
                             upstream="transmissive", downstream="transmissive", scheme=scheme))
    calls = []
    evaluate = sim.evaluate

    def recording(t, bound):
        dt = evaluate(t, bound)
        calls.append((bound, sim.domain.max_speed_array.max()))
        return dt

    monkeypatch.setattr(sim, "evaluate", recording)
    retried = 0
    for _ in range(20):
        calls.clear()
        info = sim.step()
        accepted = calls[-stages:]
        for bound, speed in accepted[1:]:
            # the module's CFL is 2 cfl; a stage of dt asks for dt * min(CFL, 1)
            assert bound == stage_fraction * info.dt * min(2.0 * cfl, 1.0 / stage_fraction)
            assert stage_fraction * info.dt * speed / 0.1 <= 0.5
        retried += len(calls) > stages
    # the first stage's step is cfl dx / s; here rk2 needs no retry
    assert info.dt * accepted[0][1] / 0.1 == pytest.approx(cfl, rel=1e-14)
    assert retried == 0 or scheme != "rk2"


def test_the_courant_number_is_dt_times_the_largest_speed_over_dx():
    sim = oc.Simulation(oc.Mesh.uniform(10.0, 50), depth=lambda x: np.where(x < 5.0, 1.0, 0.2), cfl=0.4,
                        scheme="euler", upstream="transmissive", downstream="transmissive")
    info = sim.step()
    assert info.courant_limited
    assert info.dt * sim.domain.max_speed_array.max() / 0.2 == pytest.approx(0.4, rel=1e-14)


def _normal_depth(law, coefficient, q, slope):
    """Depth of uniform flow in a wide channel for each friction law."""
    if law == "manning":
        return (coefficient * q / math.sqrt(slope)) ** 0.6
    if law == "chezy":
        return (q / (coefficient * math.sqrt(slope))) ** (2.0 / 3.0)
    return (q / math.sqrt(8.0 * G * slope / coefficient)) ** (2.0 / 3.0)


INFLOWS = {
    # slope, q: mild (subcritical) and steep (supercritical) uniform flow
    "subcritical": (0.001, 1.0),
    "supercritical": (0.02, 1.0),
}


@pytest.mark.parametrize("order", [1, 2])
@pytest.mark.parametrize("flow", INFLOWS)
@pytest.mark.parametrize("law, coefficient", [("manning", 0.03), ("chezy", 40.0), ("darcy", 0.05)])
def test_a_discharge_inflow_delivers_exactly_what_it_is_told(law, coefficient, flow, order):
    slope, q = INFLOWS[flow]
    hn = _normal_depth(law, coefficient, q, slope)
    supercritical = q * q / (G * hn**3) > 1.0
    assert supercritical == (flow == "supercritical")
    # a supercritical inflow needs its depth too; a subcritical outflow its stage
    upstream = oc.Discharge(q, depth=hn) if supercritical else oc.Discharge(q)
    downstream = "transmissive" if supercritical else oc.Stage(depth=hn)
    dx = 10.0
    sim = oc.Simulation(oc.Mesh.uniform(200.0, 20), lambda x: -slope * x, depth=0.9 * hn, discharge=0.9 * q,
                        order=order, upstream=upstream, downstream=downstream, **{law: coefficient})
    result = sim.run(3000.0)
    d = result.diagnostics
    assert d.inflow[-1] / d.dt[-1] == q  # the inflow face carries exactly q at every stage
    assert max(sim.residual()) < 1e-10  # steady
    # and what leaves is what came in
    np.testing.assert_allclose(sim.faces.flux, q, rtol=1e-12)
    # the depth is normal depth: exactly so at second order, whose bed-slope
    # source balances friction in uniform flow; to the staircase's error
    # slope dx / h at first order
    tol = 1e-9 if order == 2 else slope * dx / hn
    np.testing.assert_allclose(result.h[-1][1:], hn, rtol=tol)


def test_friction_laws_are_exclusive_and_checked():
    mesh = oc.Mesh.uniform(1.0, 4)
    with pytest.raises(ValueError, match="at most one friction law"):
        oc.Simulation(mesh, depth=1.0, manning=0.03, darcy=0.02)
    with pytest.raises(ValueError, match="chezy C must be positive"):
        oc.Simulation(mesh, depth=1.0, chezy=[30.0, 30.0, 0.0, 30.0])


@pytest.mark.parametrize("order", [1, 2])
def test_an_outflow_discharge_takes_no_more_than_the_channel_holds(order):
    # 1 cm of water and an outlet asking for 0.4 m2/s: the face cannot give
    # that much, and the end element must not be drained below zero
    sim = oc.Simulation(oc.Mesh.uniform(10.0, 20), depth=0.01, order=order,
                        downstream=oc.Discharge(0.4, depth=0.01))
    lowest = []
    result = sim.run(20.0, callback=lambda info: lowest.append(sim.domain.area.centroid_values.min()))
    assert min(lowest) >= 0.0
    d = result.diagnostics
    assert np.all(d.outflow >= 0.0) and d.outflow.sum() < d.initial_volume
    assert abs(d.total_continuity_error) <= 1e-12 * d.initial_volume


def test_a_run_can_stop_once_the_flow_is_steady():
    def bump(x):
        return np.maximum(0.0, 0.2 - 0.05 * (x - 10.0) ** 2)

    def make():
        return oc.Simulation(oc.Mesh.uniform(25.0, 50), bump, stage=2.0, discharge=4.42,
                             upstream=oc.Discharge(4.42), downstream=oc.Stage(2.0))

    sim = make()
    result = sim.run(2000.0, outputs=[10.0, 2000.0], steady=1e-12)
    t = result.steady_time
    assert t is not None and 10.0 < t < 2000.0
    assert result.times.tolist() == [10.0, t] and sim.time == t
    assert sim.steady_residual(result.diagnostics.dt[-1]) <= 1e-12
    # the checks change nothing: a run stopped at that time by until has the same state
    again = make()
    plain_run = again.run(t, outputs=[10.0, t])
    assert plain_run.steady_time is None
    np.testing.assert_array_equal(plain_run.h[-1], result.h[-1])
    np.testing.assert_array_equal(plain_run.q[-1], result.q[-1])
    # a flow that is still moving at until does not stop
    assert make().run(5.0, steady=1e-12).steady_time is None
    with pytest.raises(ValueError, match="steady must be a positive tolerance"):
        make().run(1.0, steady=0.0)
