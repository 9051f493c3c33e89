"""Friction in time: the order of the Runge-Kutta schemes with friction, stiff
friction on thin films, steady states, and the linear law."""

import math

import numpy as np
import pytest

import openchannel as oc
from openchannel.model.sources import Friction
from probe import native

G = 9.81
LAWS = [("manning", 0.05), ("chezy", 20.0), ("darcy", 0.3), ("linear", 0.05)]


def exact_decay(law, coefficient, q0, h, t):
    """q(t) of uniform flow on a flat bed slowed by friction alone."""
    k, p = Friction(law, [coefficient]).factor(G)
    if law == "linear":
        return q0 * np.exp(-k[0] * t / h)
    return q0 / (1.0 + k[0] * q0 * t / h**p)


def decay_error(law, coefficient, scheme, max_dt, h=1.0, q0=2.0, until=60.0):
    sim = oc.Simulation(oc.Mesh.uniform(100.0, 4), depth=h, discharge=q0, upstream="transmissive",
                        downstream="transmissive", scheme=scheme, max_dt=max_dt, g=G, **{law: coefficient})
    r = sim.run(until)
    assert np.all(r.h[-1] == h)  # friction moves no water
    return float(np.max(np.abs(r.q[-1] - exact_decay(law, coefficient, q0, h, until))))


@pytest.mark.parametrize("law, coefficient", LAWS)
@pytest.mark.parametrize("scheme, order", [("rk2", 2), ("rk3", 2), ("ssprk43", 2), ("euler", 1)])
def test_friction_decay_converges_at_the_schemes_order_in_time(law, coefficient, scheme, order):
    # the flow is uniform, so the whole error is the time stepping's; the
    # steps of 1 s and 0.5 s are below the Courant limit (about 4 s here)
    errors = [decay_error(law, coefficient, scheme, dt) for dt in (1.0, 0.5)]
    observed = math.log2(errors[0] / errors[1])
    assert order - 0.1 <= observed <= order + 0.3, (errors, observed)


@pytest.mark.parametrize("law, coefficient", LAWS)
@pytest.mark.parametrize("scheme", ["euler", "rk2", "rk3", "ssprk43"])
def test_stiff_friction_on_a_thin_film_slows_it_without_reversing_it(law, coefficient, scheme):
    # a film of 1e-5 m moving at 1 m/s: k |q|^m dt / h^p is 250 to 6000 in
    # the first stage; q shrinks at every step, keeps its sign and is
    # mostly stopped, as the exact decay is (rk2's and rk3's last combination
    # keeps a half and a third of the step's starting state, so a step
    # takes at least that off)
    h, q0 = 1e-5, 1e-5
    sim = oc.Simulation(oc.Mesh.uniform(1.0, 4), depth=h, discharge=q0, upstream="transmissive",
                        downstream="transmissive", scheme=scheme, max_dt=0.05, g=G, **{law: coefficient})
    q = [q0]
    sim.run(0.25, callback=lambda info: q.append(float(sim.domain.discharge.centroid_values[0])))
    q = np.array(q)
    assert len(q) == 6 and np.all(q > 0.0) and np.all(np.diff(q) <= 0.0)
    assert q[-1] < 0.04 * q0 and exact_decay(law, coefficient, q0, h, 0.25) < 0.04 * q0


@pytest.mark.parametrize("law, coefficient", LAWS)
@pytest.mark.parametrize("scheme", ["euler", "rk2", "rk3", "ssprk43"])
def test_a_sloping_thin_film_under_stiff_friction_keeps_its_local_balance(law, coefficient, scheme):
    # uniform film on a slope, starting at rest: the discharge stays positive
    # and within what gravity alone gives it, h g S t, and settles on the
    # balance of gravity and friction, g h S = k |q|^m q / h^p, with rk3 and ssprk43 (and with the linear law, whose
    # stage is linear in q, with every scheme); with the square laws euler
    # and rk2 take the balance of the stage's linearisation at q_y, which
    # swings about it while k |q| dt / h^p is large
    slope, h = 0.05, 1e-4
    k, p = Friction(law, [coefficient]).factor(G)
    m = 0 if law == "linear" else 1
    balance = (G * slope * h ** (p + 1.0) / k[0]) ** (1.0 / (m + 1.0))
    sim = oc.Simulation(oc.Mesh.uniform(10.0, 5), lambda x: slope * (10.0 - x), depth=h, discharge=0.0,
                        upstream="transmissive", downstream="transmissive", scheme=scheme, max_dt=0.5, g=G,
                        **{law: coefficient})
    q, t = [], []
    sim.run(20.0, callback=lambda info: (q.append(float(sim.domain.discharge.centroid_values[2])),
                                         t.append(info.time)))
    assert len(q) == 40 and all(0.0 < v <= (1.0 + 1e-12) * h * G * slope * s for v, s in zip(q, t))
    if scheme in ("rk3", "ssprk43") or law == "linear":
        assert q[-1] == pytest.approx(balance, rel=1e-6)


@pytest.mark.parametrize("law, coefficient", LAWS)
def test_friction_stage_is_the_euler_step_to_third_order(law, coefficient):
    # the engine's stage of tau against q_y + tau (R - K q_y): the difference
    # shrinks as tau^3 (8 times per halving), with a driving rate R and a
    # changing height
    f = Friction(law, [coefficient])
    k, p = f.factor(G)
    q_y, h_y, rate, height_rate = np.array([0.8]), np.array([0.6]), 0.3, -0.02
    m = 0 if law == "linear" else 1
    differences = []
    for tau in (0.4, 0.2, 0.1):
        h = h_y + tau * height_rate
        # the engine's own friction stage (see tests/probe.py)
        q = native("friction", {"q_star": q_y + tau * rate, "q_y": q_y, "h_y": h_y, "h": h, "b": [1.0], "k": k},
                   {"tau": tau, "law": f.code, "epsilon": 1e-12, "radius": 0})["q"]
        euler = q_y + tau * (rate - k * np.abs(q_y) ** m * q_y / h_y**p)
        differences.append(abs(float(q[0] - euler[0])))
    ratios = np.array(differences[:-1]) / np.array(differences[1:])
    assert np.all((ratios > 7.0) & (ratios < 9.0)), ratios


@pytest.mark.parametrize("law", ["linear", "chezy", "darcy"])
def test_a_friction_law_is_an_ensemble_parameter(law):
    # (a scenario file's [friction] table: tests/test_scenario.py)
    from openchannel.ensemble.parameters import PARAMETERS
    from openchannel.scenarios import builtin, runner
    from openchannel.scenarios.scenario import ScenarioError

    base = builtin.builtin("dam-break-wet").with_options(cells=20)
    sim = runner.build(PARAMETERS[law].set(base, law, 0.02))
    assert sim.friction.law == law and np.all(sim.friction.coefficient == 0.02)
    with pytest.raises(ScenarioError, match=law):
        PARAMETERS[law].set(base, law, -1.0)


def test_the_linear_law_is_checked_like_the_others():
    with pytest.raises(ValueError, match="give at most one friction law"):
        oc.Simulation(oc.Mesh.uniform(1.0, 4), depth=1.0, manning=0.03, linear=0.01)
    with pytest.raises(ValueError, match="linear k is negative"):
        oc.Simulation(oc.Mesh.uniform(1.0, 4), depth=1.0, linear=[0.01, -0.01, 0.0, 0.0])
