"""Whole runs on the module's face sweep against the same runs on its element
sweep: the engine takes the face sweep on every part whose elements form a
chain, and every scheme, limiter and thread count must give the very bits
that the element sweep gives (tests/test_faces.py compares the two sweeps
call by call)."""

import numpy as np
import pytest

import openchannel as oc
from openchannel.engine import SWEEP_BLOCK
from openchannel.model.network import Junction, Network, Reach
from test_threads import shuffled_chain


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


def dam_break(cells, *, width=1.0, **options):
    """A dam break over a bump onto a wet bed, with friction."""
    return oc.Simulation(
        oc.Mesh.uniform(25.0, cells),
        bed=lambda x: np.maximum(0.0, 0.2 - 0.05 * (x - 10.0) ** 2),
        stage=lambda x: np.where(x < 5.0, 0.5, 0.1),
        upstream="reflective", downstream=oc.Transmissive(), manning=0.02, width=width, **options)


def shoreline(cells, **options):
    """Water running up a dry slope: wet and dry ends at the shoreline."""
    return oc.Simulation(
        oc.Mesh.uniform(20.0, cells), bed=lambda x: 0.05 * x,
        stage=lambda x: np.where(x < 4.0, 0.6, 0.0), upstream="reflective", downstream="reflective",
        **options)


WIDE = {"x": [0.0, 10.0, 25.0], "b": [1.0, 2.5, 1.5]}


def same_run(make, until):
    """The run of make() on the face sweep and on the element sweep."""
    results = []
    for faces in (True, False):
        sim = make()
        assert sim._engine.use_faces(faces) is faces
        r = sim.run(until=until, outputs=[0.5 * until, until])
        results.append(r)
    with_faces, with_elements = results
    assert with_faces.diagnostics.steps > 20
    for name in ("h", "q", "u"):
        assert np.array_equal(bits(getattr(with_faces, name)), bits(getattr(with_elements, name))), name
    for f in oc.Diagnostics.FIELDS:
        assert np.array_equal(np.asarray(getattr(with_faces.diagnostics, f)),
                              np.asarray(getattr(with_elements.diagnostics, f))), f


# (scheme, limiter, order, threads, case, cells): each scheme and limiter,
# one, three and eight threads (8 blocks of the sweep and more), unit and
# varying widths, shorelines.
RUNS = [
    ("ssprk43", "adaptive", 2, 1, "dam break", 300),
    ("ssprk43", "adaptive", 2, 3, "dam break", 3 * SWEEP_BLOCK + 37),
    ("ssprk43", "adaptive", 2, 8, "dam break", 8 * SWEEP_BLOCK + 5),
    ("rk3", "vanleer", 2, 1, "wide", 200),
    ("rk3", "mc", 2, 3, "wide", 3 * SWEEP_BLOCK + 2),
    ("rk2", "minmod", 2, 1, "shoreline", 150),
    ("rk2", "vanalbada", 2, 8, "shoreline", 8 * SWEEP_BLOCK + 1),
    ("euler", "minmod", 1, 3, "dam break", 3 * SWEEP_BLOCK),
    ("hancock", "mc", 2, 1, "dam break", 301),
    ("hancock", "minmod", 2, 3, "wide", 3 * SWEEP_BLOCK + 11),
    ("hancock", "mc", 2, 8, "shoreline", 8 * SWEEP_BLOCK + 3),
]


@pytest.mark.parametrize("scheme, limiter, order, threads, case, cells", RUNS)
def test_a_run_on_the_face_sweep_is_the_element_sweep_s_run(scheme, limiter, order, threads, case, cells):
    options = dict(scheme=scheme, limiter=limiter, order=order, threads=threads)
    make = {"dam break": lambda: dam_break(cells, **options),
            "wide": lambda: dam_break(cells, width=WIDE, **options),
            "shoreline": lambda: shoreline(cells, **options)}[case]
    same_run(make, until=0.6)


def test_a_network_runs_on_the_face_sweep_as_on_the_element_sweep():
    """Three reaches at a junction: each part is a chain of its own."""
    def make():
        a = Reach("a", length=100.0, cells=40, bed=lambda x: 1.0 - 0.005 * x, stage=lambda x: 2.0 - 0.004 * x)
        b = Reach("b", length=80.0, cells=30, bed=lambda x: 1.2 - 0.005 * x, stage=1.8, width=2.0)
        c = Reach("c", length=120.0, cells=50, bed=lambda x: 0.5 - 0.002 * x, stage=1.5, width=3.0)
        return Network([a, b, c], [Junction("j", ["a:end", "b:end", "c:start"], storage=20.0)], order=2,
                       scheme="ssprk43")

    states = []
    for faces in (True, False):
        net = make()
        assert net._engine.use_faces(faces) is faces
        for _ in range(200):
            net.step()
        states.append(net.state())
    for name in ("h", "q"):
        for x, y in zip(states[0][name], states[1][name]):
            assert np.array_equal(bits(x), bits(y)), name


def test_a_mesh_that_is_no_chain_takes_the_element_sweep():
    """Elements stored out of order: the engine finds no chain when its
    blocks are made, and the element sweep's results come out."""
    sim = dam_break(2 * SWEEP_BLOCK + 9, threads=1)
    shuffled_chain(sim, 3)
    sim._engine.set_threads(1)
    d = sim.domain
    expected = []
    for faces in (False, True):
        sim._engine.use_faces(faces)
        for a in (d.area.explicit_update, d.discharge.explicit_update, d.max_speed_array):
            a[:] = np.nan
        dt = sim._engine.flux(10.0)
        expected.append((dt, *(bits(a).copy() for a in (d.area.explicit_update, d.discharge.explicit_update,
                                                          d.max_speed_array))))
    assert np.isfinite(expected[0][0]) and expected[0][0] == expected[1][0]
    for a, b in zip(expected[0][1:], expected[1][1:]):
        assert np.array_equal(a, b)
