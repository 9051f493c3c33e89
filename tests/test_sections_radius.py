"""Friction with the hydraulic radius R = A / P of a rectangle (radius="hydraulic"):
the engine steps as the chain of its stages does, bit for bit, its rates are the reference's; a uniform flow stays at its
normal depth with R = A / P; the wide radius R = h is the one of old."""

import math

import numpy as np
import pytest

import openchannel as oc
from openchannel import analytic
from openchannel.model.network import Network, Reach
from test_engine import NUMERICS, pair, random_simulation, step_both

SOME = [NUMERICS[0], NUMERICS[3], NUMERICS[5], NUMERICS[-1]]


@pytest.mark.parametrize("numerics", SOME, ids=lambda n: "-".join(str(v) for v in n.values()))
def test_friction_with_the_hydraulic_radius_steps_as_its_references(numerics):
    passed = 0
    for seed in range(24):
        sim, twin = pair(random_simulation(seed, **numerics, outlets=seed % 2 == 0, wide=True, radius="hydraulic"))
        assert sim.radius == twin.sim.radius == "hydraulic"
        passed += step_both(sim, twin, 6, bound=0.05) == 6
    assert passed >= 18


CHANNELS = [  # width, Q, slope, n, radius
    (10.0, 5.0, 1e-3, 0.03, "hydraulic"),
    (2.0, 3.0, 4e-3, 0.02, "hydraulic"),
    (10.0, 5.0, 1e-3, 0.03, "wide"),
]


@pytest.mark.parametrize("b, Q, slope, n, radius", CHANNELS)
def test_a_uniform_flow_stays_at_the_normal_depth_of_its_radius(b, Q, slope, n, radius):
    L = 2000.0
    if radius == "hydraulic":  # the rectangle as a trapezoid of side slope 0: R = A / P
        hn = analytic.TrapezoidUniform(Q, b, 0.0, slope, n).depth
    else:
        hn = (Q * n / (b * math.sqrt(slope))) ** 0.6
    sim = oc.Simulation(oc.Mesh.uniform(L, 40), bed=lambda x: slope * (L - x), depth=hn, Q=Q, width=b, manning=n,
                        upstream=oc.Discharge(Q=Q), downstream=oc.NormalDepth(slope, manning=n), radius=radius)
    result = sim.run(until=3000.0)
    assert np.max(np.abs(result.h[-1] - hn)) < 1e-9
    assert np.max(np.abs(result.Q[-1] - Q)) < 1e-9 * Q
    assert max(sim.residual()) < 1e-10  # steady, with the friction of its radius
    # and the outlet's own relation is the uniform flow's of that radius
    outlet = sim._flow_boundaries[1]
    assert float(outlet.outflow(hn)) * b == pytest.approx(Q, rel=1e-13)


def test_a_network_reach_takes_the_hydraulic_radius_and_bad_radii_are_refused():
    hn = analytic.TrapezoidUniform(2.0, 4.0, 0.0, 1e-3, 0.03).depth
    assert abs(hn - (2.0 * 0.03 / (4.0 * math.sqrt(1e-3))) ** 0.6) > 0.05  # R = A / P is no R = h here
    reach = Reach("r", length=500.0, cells=10, bed=lambda x: 1e-3 * (500.0 - x), depth=hn, discharge=0.5, width=4.0,
                  manning=0.03, upstream=oc.Discharge(Q=2.0), downstream=oc.NormalDepth(1e-3, manning=0.03))
    network = Network([reach], radius="hydraulic")
    network.run(until=2000.0)
    assert np.max(np.abs(network.state()["h"] - hn)) < 1e-9
    assert network.steady_residual(1.0) < 1e-12
    for bad in ("narrow", None, 1.0):
        if bad is not None:  # a simulation's radius=None is its default: "wide" for a rectangle
            with pytest.raises(ValueError, match='radius must be "wide"'):
                oc.Simulation(oc.Mesh.uniform(1.0, 2), depth=0.1, radius=bad)
        with pytest.raises(ValueError, match='radius must be "wide"'):
            Network([reach], radius=bad)


def test_a_scenario_file_takes_the_radius_under_friction():
    from openchannel.scenarios import runner
    from openchannel.scenarios import scenario as sc
    from openchannel.scenarios.data import ScenarioError

    data = {"channel": {"length": 1000.0, "cells": 10, "width": 5.0}, "bed": {"slope": 1e-3, "elevation": 1.0},
            "friction": {"manning": 0.03, "radius": "hydraulic"}, "initial": {"depth": 0.5},
            "boundary": {"upstream": {"type": "discharge", "value": 0.4},
                         "downstream": {"type": "normal_depth", "slope": 1e-3}},
            "time": {"end": 10.0, "outputs": [10.0]}}
    sim = runner.build(sc.parse(data))
    assert sim.radius == "hydraulic" and sim._flow_boundaries[1].radius_width == 5.0
    data["friction"].pop("radius")
    assert runner.build(sc.parse(data)).radius == "wide"
    data["friction"]["radius"] = "narrow"
    with pytest.raises(ScenarioError, match="friction.radius: unknown value 'narrow'"):
        sc.parse(data)


def test_a_network_file_takes_the_radius_of_its_reaches_friction():
    import copy

    from openchannel.scenarios.data import ScenarioError
    from openchannel.scenarios.network import parse_network

    reach = {"name": "a", "length": 500.0, "cells": 10, "width": 4.0, "bed": {"slope": 1e-3, "elevation": 0.5},
             "friction": {"manning": 0.03, "radius": "hydraulic"}, "initial": {"depth": 0.6},
             "boundary": {"upstream": {"type": "discharge", "value": 0.5},
                          "downstream": {"type": "normal_depth", "slope": 1e-3}}}
    data = {"reach": [reach], "time": {"end": 10.0, "outputs": [10.0]}}
    network = parse_network(copy.deepcopy(data)).build()
    assert network.radius == "hydraulic"
    other = copy.deepcopy(reach)
    other["name"], other["friction"] = "b", {"manning": 0.03}
    data["reach"].append(other)
    with pytest.raises(ScenarioError, match="the same radius, got a: hydraulic, b: wide"):
        parse_network(data)
