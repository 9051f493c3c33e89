"""The native step against its statements in tests/twin.py, bit for bit.

Simulations are built from the same arguments. Before every step the
engine's rates of the state are compared with the NumPy reference of the
rates (``Rates``; its per-element formulas are held to the engine's own
functions in test_functions.py); then one simulation takes the engine's
native step and the other the schemes' chain of stages over its own native
passes (``Chain``). After every step every array of both domains, and every
field of the step's record, must have the same bits.
"""

import gc
import sys

import numpy as np
import pytest

import openchannel as oc
from openchannel import _engine
from openchannel.scenarios import builtin, runner
from openchannel.engine import flux_sweep

from twin import Chain, Rates, check_rates


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


def assert_same_domain(d1, d2, where=""):
    a1, a2 = d1.arrays(), d2.arrays()
    for name in a1:
        if a1[name].dtype == np.float64:
            assert np.array_equal(bits(a1[name]), bits(a2[name])), f"{name} differs {where}"
    for q1, q2 in zip(d1.quantities, d2.quantities):
        assert np.array_equal(bits(q1.centroid_values), bits(q2.centroid_values)), f"{q1.name} {where}"


def assert_same_info(i1, i2, where=""):
    for f in oc.Diagnostics.FIELDS:
        a, b = getattr(i1, f), getattr(i2, f)
        assert bits(float(a)) == bits(float(b)), f"{f}: {a!r} != {b!r} {where}"


def pair(make):
    """A simulation for the engine's step, and the chain of stages over the
    native passes of another made alike, with the reference of the rates."""
    sim = make()
    twin = Chain(make())
    twin.rates = Rates(make())
    assert_same_domain(sim.domain, twin.domain, "at the start")
    return sim, twin


def step_both(sim, twin, steps, bound=None):
    """Checks the rates of each state, then steps both; a step that fails
    must fail in both, with the same time, element, quantity and value.
    Returns the number of steps that passed."""
    for k in range(steps):
        limit = sim.max_dt if bound is None else min(sim.max_dt, float(bound))
        check_rates(sim, twin.rates, sim.time, limit, later=sim.limiter == "adaptive")
        try:
            i1 = sim.step(bound)
        except oc.SimulationError as e:
            with pytest.raises(oc.SimulationError) as theirs:
                twin.step(bound)
            t = theirs.value
            assert (e.time, e.element, e.quantity) == (t.time, t.element, t.quantity)
            assert bits(e.value) == bits(t.value)
            return k
        i2 = twin.step(bound)
        assert_same_info(i1, i2, f"at step {k}")
        assert_same_domain(sim.domain, twin.domain, f"after step {k}")
    return steps


NUMERICS = [dict(order=o, scheme=s, limiter=lim) for o in (1, 2) for s in ("euler", "rk2", "rk3", "ssprk43")
            for lim in (("adaptive", "vanalbada", "minmod", "vanleer", "mc") if o == 2 else ("adaptive",))]


def scenario_maker(name, **numerics):
    sc = builtin.builtin(name)

    def make():
        sim = runner.build(sc)
        if not numerics:
            return sim
        return oc.Simulation(sim.mesh, sc.bed,
                             depth=sim.domain.height.centroid_values.copy(),
                             discharge=sim.domain.discharge.centroid_values.copy(),
                             upstream=sim.boundaries[0], downstream=sim.boundaries[1],
                             cfl=sim.cfl, max_dt=None if sim.max_dt == np.inf else sim.max_dt,
                             g=sim.g, **{sim.friction.law: sim.friction.coefficient}, **numerics)

    return make


@pytest.mark.parametrize("name", builtin.names())
def test_every_builtin_scenario_runs_to_its_end_as_the_chain_of_its_stages_does(name):
    sc = builtin.builtin(name)
    sim, twin = pair(lambda: runner.build(sc))
    result = sim.run(until=sc.end_time, outputs=list(sc.output_times))
    records, snaps = twin.run(sc.end_time, sc.output_times)
    assert result.diagnostics.steps == len(records)
    d = result.diagnostics
    for f in oc.Diagnostics.FIELDS:
        mine = np.asarray(getattr(d, f), dtype=np.float64)
        theirs = np.array([getattr(r, f) for r in records], dtype=np.float64)
        assert np.array_equal(bits(mine), bits(theirs)), f
    for k, snap in enumerate(snaps):
        assert np.array_equal(bits(result.h[k]), bits(snap["h"])), k
        assert np.array_equal(bits(result.q[k]), bits(snap["q"])), k
    assert_same_domain(sim.domain, twin.domain, "at the end")


@pytest.mark.parametrize("numerics", NUMERICS, ids=lambda n: "-".join(str(v) for v in n.values()))
@pytest.mark.parametrize("name", builtin.names())
def test_every_builtin_scenario_with_every_scheme_steps_as_its_references(name, numerics):
    sim, twin = pair(scenario_maker(name, **numerics))
    step_both(sim, twin, 25)


def random_outlets_and_inflows(rng, nodes):
    """Outlets of every form at random ends, and random lateral inflows."""
    table = [[0.0, 0.0], [0.2, 0.05], [0.6, 0.6], [1.0, 1.0]]
    outlets = [oc.Rating(table), oc.Rating(np.array(table) + [[-0.3, 0.0]] * 4, of="stage"),
               oc.Rating(a=float(rng.uniform(0.5, 3.0)), b=float(rng.uniform(1.0, 2.5)),
                         h0=float(rng.uniform(-0.2, 0.3))),
               oc.Rating(a=2.0, b=1.5, h0=0.1, of="stage"),
               oc.NormalDepth(float(rng.uniform(1e-4, 0.05)), manning=0.03),
               oc.NormalDepth(0.01, chezy=30.0), oc.NormalDepth(0.002, darcy=0.04),
               oc.CriticalDepth(), "transmissive"]
    up, down = (outlets[int(i)] for i in rng.integers(0, len(outlets), 2))
    x0, x1 = float(nodes[0]), float(nodes[-1])
    lateral = []
    for _ in range(int(rng.integers(0, 4))):
        a, b = np.sort(rng.uniform(x0, x1, 2))
        if rng.random() < 0.5:
            lateral.append(oc.PointInflow(a, float(rng.uniform(0.0, 0.3))))
        elif b > a:
            rate = [[0.0, 0.0], [0.1, float(rng.uniform(0.0, 0.2))], [0.3, 0.05]] if rng.random() < 0.5 \
                else float(rng.uniform(0.0, 0.2))
            lateral.append(oc.ReachInflow(a, b, rate))
    if rng.random() < 0.3:
        lateral.append(oc.PointInflow(x1, 0.1))  # at the last node
    return up, down, lateral


def random_simulation(seed, order, scheme, limiter, outlets=False, wide=False, radius="wide"):
    """A wet/dry state on a random bed and a non-uniform mesh, with random
    boundaries of every kind (constants, tables and functions of time); with
    ``outlets``, rating outlets and lateral inflows instead; with ``wide``, in
    a channel whose width varies per node or per element, or is a constant
    other than 1, and with discharges also given as Q."""
    rng = np.random.default_rng(seed)
    n = int(rng.integers(1, 40))
    nodes = np.cumsum(np.r_[0.0, rng.uniform(0.2, 1.0, n)])
    bed = rng.uniform(-0.3, 0.3, n + 1)
    depth = np.where(rng.random(n) < 0.3, 0.0, rng.uniform(0.0, 1.0, n))
    if rng.random() < 0.2:
        depth[rng.integers(0, n)] = 1e-13  # below epsilon
    discharge = np.where(depth > 0, rng.normal(0.0, 0.5, n), 0.0)
    table = np.column_stack([np.sort(rng.uniform(0.0, 2.0, 4)) + np.arange(4) * 1e-3, rng.uniform(0.1, 1.5, 4)])
    choices = [
        "reflective", "transmissive",
        oc.Stage(float(rng.uniform(0.0, 1.2))), oc.Stage(depth=float(rng.uniform(0.0, 1.0))),
        oc.Stage(table), oc.Discharge(float(rng.normal(0.0, 0.5))),
        oc.Discharge(table), oc.Discharge(float(rng.normal(0.0, 0.5)), depth=0.3),
        oc.Discharge(0.4, stage=table),
    ]
    width = {}
    if wide:
        choices += [oc.Discharge(Q=float(rng.normal(0.0, 2.0))), oc.Discharge(Q=table, depth=0.3)]
        width = {"width": [float(rng.uniform(0.5, 5.0)), rng.uniform(0.5, 5.0, n + 1),
                           rng.uniform(0.5, 5.0, n)][int(rng.integers(0, 3))]}
    up, down = (choices[int(i)] for i in rng.integers(0, len(choices), 2))
    law = ("manning", "chezy", "darcy", "linear")[int(rng.integers(0, 4))]
    rough = rng.random(n) < 0.5
    friction = {"manning": np.where(rough, rng.uniform(0.0, 0.05, n), 0.0),
                "chezy": rng.uniform(10.0, 60.0, n),
                "darcy": np.where(rough, rng.uniform(0.0, 0.1, n), 0.0),
                "linear": np.where(rough, rng.uniform(0.0, 0.02, n), 0.0)}[law]
    cfl = float(rng.choice([0.5, 0.9]))
    lateral = ()
    if outlets:
        up, down, lateral = random_outlets_and_inflows(np.random.default_rng(10_000 + seed), nodes)

    def make():
        return oc.Simulation(nodes, bed, depth=depth, discharge=discharge, upstream=up, downstream=down,
                             order=order, scheme=scheme, limiter=limiter, cfl=cfl, lateral=lateral,
                             radius=radius, **{law: friction}, **width)

    return make


@pytest.mark.parametrize("numerics", NUMERICS, ids=lambda n: "-".join(str(v) for v in n.values()))
def test_random_wet_dry_states_step_as_their_references(numerics):
    passed = 0
    for seed in range(40):
        sim, twin = pair(random_simulation(seed, **numerics))
        passed += step_both(sim, twin, 6, bound=0.05) == 6
    assert passed >= 30  # most random states take all their steps


@pytest.mark.parametrize("numerics", NUMERICS, ids=lambda n: "-".join(str(v) for v in n.values()))
def test_random_states_in_channels_of_varying_width_step_as_their_references(numerics):
    passed = wide = 0
    for seed in range(40):
        sim, twin = pair(random_simulation(seed, **numerics, outlets=seed % 2 == 1, wide=True))
        wide += sim._engine is not None and not sim.widths.unit
        passed += step_both(sim, twin, 6, bound=0.05) == 6
    assert wide == 40 and passed >= 30


@pytest.mark.parametrize("numerics", NUMERICS, ids=lambda n: "-".join(str(v) for v in n.values()))
def test_rating_outlets_and_lateral_inflows_step_as_their_references(numerics):
    passed = 0
    for seed in range(40):
        sim, twin = pair(random_simulation(seed, **numerics, outlets=True))
        passed += step_both(sim, twin, 6, bound=0.05) == 6
    assert passed >= 30


def test_a_failing_step_fails_as_its_chain_of_stages_with_the_same_time_element_and_value():
    def make():
        sim = oc.Simulation(oc.Mesh.uniform(10.0, 50), depth=lambda x: np.where(x < 5.0, 1.0, 0.0),
                            order=1, scheme="euler")
        sim.domain.CFL = 40.0  # the module told to take forty times the stable step
        return sim
    sim, twin = pair(make)
    assert step_both(sim, twin, 100) < 100
    with pytest.raises(oc.SimulationError, match="made the height of element"):
        sim.step()


def test_functions_of_time_and_own_boundaries_give_what_constants_give():
    class Wall(oc.Boundary):  # a boundary of its own kind, filled from Python
        def ghost(self, inside, slot, t, g):
            z, h, q, u = inside
            return z, h, -q, -u

    def make(up, down):
        return lambda: oc.Simulation(oc.Mesh.uniform(20.0, 30), bed=lambda x: 0.01 * (20 - x),
                                     depth=0.5, upstream=up, downstream=down, manning=0.02)

    native = make(oc.Discharge(0.7), oc.Stage(0.4))()
    python = make(oc.Discharge(lambda t: 0.7), Wall())()
    python_twin = make(oc.Discharge(0.7), "reflective")()
    r1 = native.run(until=3.0)
    r2 = python.run(until=3.0)
    r3 = python_twin.run(until=3.0)
    assert r1.diagnostics.steps > 10
    # values asked once per stage give what the engine's own give
    assert np.array_equal(bits(r2.h), bits(r3.h)) and np.array_equal(bits(r2.q), bits(r3.q))
    assert not np.array_equal(r1.h, r2.h)  # a wall is not a stage


def test_tables_are_interpolated_as_np_interp_does():
    times = np.array([0.0, 1.0, 1.5, 4.0, 10.0])
    values = np.array([0.2, 1.0, -0.5, -0.5, 3.0])
    sim = oc.Simulation(oc.Mesh.uniform(1.0, 4), depth=1.0, upstream=oc.Discharge(np.column_stack([times, values])))
    sim._engine.reconstruct()  # the inside state: 1 m of still water
    rng = np.random.default_rng(3)
    probes = np.r_[times, -1.0, 11.0, np.nextafter(times, -np.inf), np.nextafter(times, np.inf),
                   rng.uniform(-1, 11, 200)]
    for t in probes:
        sim._engine.fill_boundaries(float(t))
        assert bits(sim.domain.discharge.boundary_values[0]) == bits(np.interp(t, times, values)), t


def test_run_comes_back_in_chunks_and_keeps_every_record(monkeypatch):
    sc = builtin.builtin("dam-break-wet")
    whole = runner.build(sc).run(until=2.0)
    monkeypatch.setattr(oc.Simulation, "RUN_CHUNK", 7)
    chunked = runner.build(sc).run(until=2.0)
    seen = []
    with_callback = runner.build(sc).run(until=2.0, callback=seen.append)
    for d in (chunked.diagnostics, with_callback.diagnostics):
        for f in oc.Diagnostics.FIELDS:
            assert np.array_equal(getattr(whole.diagnostics, f), getattr(d, f)), f
    assert len(seen) == whole.diagnostics.steps and seen[-1].time == 2.0
    assert np.array_equal(whole.h, chunked.h) and np.array_equal(whole.h, with_callback.h)


def engine_arrays(sim):
    return sim.layout.arrays()


FORMS = ((0, False, (0, 0.0, None, None), (0, 0.0, None, None)),) * 2
SETTINGS = dict(g=9.81, epsilon=1e-12, h0=1e-12, cfl=1.0, order=2, limiter=0, scheme=2, friction_law=0,
                max_retries=50, hydraulic_radius=0)


def replaced(name, value):
    return lambda a: a.__setitem__(name, value(a))


@pytest.mark.parametrize("fault, message", [
    (replaced("area.explicit_update", lambda a: a["area.explicit_update"].astype(np.float32)), "float64"),
    (replaced("area.vertex_values", lambda a: np.zeros(7)), "entries"),
    (replaced("area.centroid_values", lambda a: np.zeros(8)[::2]), "C-contiguous"),
    (replaced("max_speed_array", lambda a: a["lengths"]), "writeable"),  # read-only where the engine writes
    (replaced("neighbours", lambda a: np.full((4, 2), 9, dtype=np.int32)), "names no element"),
    (replaced("neighbours", lambda a: a["neighbours"].astype(np.int64)), "int32"),
    (lambda a: a.pop("face_width"), "no face_width"),
    (lambda a: a.__setitem__("extra", np.zeros(4)), "ARRAYS"),
])
def test_the_engine_refuses_bad_arrays_and_keeps_no_reference(fault, message):
    sim = oc.Simulation(oc.Mesh.uniform(1.0, 4), depth=1.0)
    arrays = engine_arrays(sim)
    fault(arrays)
    before = [sys.getrefcount(a) for a in arrays.values()]
    with pytest.raises(ValueError, match=message):
        _engine.Engine(arrays, SETTINGS, flux_sweep(), *FORMS)
    gc.collect()
    assert [sys.getrefcount(a) for a in arrays.values()] == before


@pytest.mark.parametrize("change, message", [
    (lambda s: s.pop("cfl"), "no cfl"),
    (lambda s: s.__setitem__("speed", 1.0), "SETTINGS"),
    (lambda s: s.__setitem__("order", 2.0), "must be an int"),
    (lambda s: s.__setitem__("limiter", 9), "unknown order, limiter"),
    (lambda s: s.__setitem__("scheme", 0), "unknown order, limiter"),
])
def test_the_engine_refuses_bad_settings(change, message):
    sim = oc.Simulation(oc.Mesh.uniform(1.0, 4), depth=1.0)
    settings = dict(SETTINGS)
    change(settings)
    with pytest.raises((ValueError, TypeError), match=message):
        _engine.Engine(engine_arrays(sim), settings, flux_sweep(), *FORMS)


def test_the_engine_takes_the_flux_only_from_the_modules_capsule_and_codes_it_knows():
    import ctypes

    sim = oc.Simulation(oc.Mesh.uniform(1.0, 4), depth=1.0)
    other = ctypes.pythonapi.PyCapsule_New  # a capsule of another name
    other.restype, other.argtypes = ctypes.py_object, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    for flux in (12345, other(1, b"channel_domain_ext._sweep.v0", None)):
        with pytest.raises(TypeError, match="[Cc]apsule"):
            _engine.Engine(engine_arrays(sim), SETTINGS, flux, *FORMS)
    inside = (0.0, 1.0, 0.0, 0.0)
    for args in [(99, False, 0, 0.0, 0, 0.0), (4, False, 0, 0.0, 0, 0.0), (-1, False, 0, 0.0, 0, 0.0),
                 (2, False, 7, 1.0, 0, 0.0), (3, False, 1, 1.0, -2, 0.0)]:
        with pytest.raises(ValueError, match="ghost"):
            _engine.ghost(*args, inside, 0, 0.0, 9.81)
    assert _engine.ghost(2, False, 1, 1.5, 0, 0.0, inside, 0, 0.0, 9.81)[0][1] == 1.5


@pytest.mark.parametrize("name", ["area.centroid_values", "face_flux", "bed_ends"])
def test_the_engine_refuses_to_run_on_an_array_resized_under_it(name):
    sim = oc.Simulation(oc.Mesh.uniform(1.0, 4), depth=1.0)
    a = sim.layout.arrays()[name]
    a.flags.writeable = True
    a.resize(4 * a.size, refcheck=False)  # its memory moves; the engine's view would dangle
    for run in (lambda: sim.run(1.0), sim.step, lambda: sim.evaluate(0.0, 1.0)):
        with pytest.raises(RuntimeError, match=f"array {name} was resized"):
            run()


def test_the_engine_holds_its_arrays_until_it_is_freed():
    sim = oc.Simulation(oc.Mesh.uniform(1.0, 4), depth=1.0)
    arrays = list(engine_arrays(sim).values())
    before = [sys.getrefcount(a) for a in arrays]
    e = _engine.Engine(engine_arrays(sim), SETTINGS, flux_sweep(), *FORMS)
    e.evaluate(0.0, 1.0)
    assert all(sys.getrefcount(a) > b for a, b in zip(arrays, before))
    del e
    gc.collect()
    assert [sys.getrefcount(a) for a in arrays] == before


def test_lateral_inflows_and_rating_tables_are_held_until_replaced_or_freed_and_bad_ones_refused():
    sim = oc.Simulation(oc.Mesh.uniform(10.0, 4), depth=1.0)
    e = sim._engine
    shares = np.array([0.5, 0.5])
    times, values = np.array([0.0, 10.0]), np.array([0.0, 1.0])
    table = (2, 0.0, times, values)
    bad = [(((1, shares, 2.0, table), (0, np.array([1.0]), 1.0, (0, 0.0, None, None))), "needs a rate"),
           (((3, shares, 2.0, table),), "lie outside the channel"),
           (((0, shares.astype(np.float32), 2.0, table),), "float64"),
           (((0, shares, 2.0, (2, 0.0, times, values[:1])),), "entries"),
           (((0, shares, "two", table),), "must be real number")]
    before = [sys.getrefcount(a) for a in (shares, times, values)]
    for k in range(len(bad)):
        with pytest.raises((ValueError, TypeError), match=bad[k][1]):
            e.set_laterals(bad[k][0])
    gc.collect()
    assert [sys.getrefcount(a) for a in (shares, times, values)] == before
    del bad
    before = [sys.getrefcount(a) for a in (shares, times, values)]
    e.set_laterals(((1, shares, 2.0, table),))
    e.evaluate(5.0, 1.0)
    assert e.lateral_inflow() == 0.5 * 2.0  # the table's 0.5 at t = 5 over the reach's 2 m
    assert sim.domain.area.explicit_update.tolist() == [0.0, 0.25, 0.25, 0.0]  # still water
    assert all(sys.getrefcount(a) > b for a, b in zip((shares, times, values), before))
    e.set_laterals(())
    gc.collect()
    assert [sys.getrefcount(a) for a in (shares, times, values)] == before

    levels, discharges = np.array([0.0, 1.0, 2.0]), np.array([0.0, 1.0, 3.0])
    arrays = engine_arrays(sim)
    rating = (5, True, (0, 0.0, None, None), (0, 0.0, None, None), (1, 0.0, 0.0, 0.0, False, levels, discharges))
    held = [sys.getrefcount(a) for a in (levels, discharges)]
    other = _engine.Engine(arrays, SETTINGS, flux_sweep(), FORMS[0], rating)
    other.evaluate(0.0, 1.0)
    assert all(sys.getrefcount(a) > b for a, b in zip((levels, discharges), held))
    del other
    gc.collect()
    assert [sys.getrefcount(a) for a in (levels, discharges)] == held
    short = (1, 0.0, 0.0, 0.0, False, np.array([0.0]), np.array([0.0]))
    for form, message in [(rating[:4], "only it, takes a rating"), (FORMS[0] + (rating[4],), "only it"),
                          (rating[:4] + (short,), "at least 2 points"),
                          (rating[:4] + ((1, 0.0, 0.0, 0.0, False, levels, np.zeros(2)),), "entries")]:
        with pytest.raises(ValueError, match=message):
            _engine.Engine(arrays, SETTINGS, flux_sweep(), FORMS[0], form)
    del form
    gc.collect()
    assert [sys.getrefcount(a) for a in (levels, discharges)] == held
