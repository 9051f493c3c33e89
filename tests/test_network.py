"""River networks: reaches at junctions, weirs and culverts (openchannel.model.network)."""

import numpy as np
import pytest

import openchannel as oc
from openchannel.model.network import Culvert, Junction, Network, Reach, Weir

G = 9.81


def hump_bed(x):
    return 0.2 * np.exp(-(((x - 30.0) / 8.0) ** 2))


def hump_stage(x):
    return 1.0 + 0.3 * np.exp(-(((x - 60.0) / 10.0) ** 2))


@pytest.mark.parametrize("order", [1, 2])
@pytest.mark.parametrize("manning", [None, 0.03], ids=["frictionless", "manning"])
@pytest.mark.parametrize("scheme,limiter", [("rk2", "vanalbada"), ("rk3", "minmod"), ("ssprk43", "adaptive"),
                                            ("euler", "mc"), ("hancock", "mc")])
def test_one_reach_is_the_simulation_bit_for_bit(order, manning, scheme, limiter):
    # A network of one reach is a channel: the same states to the last bit,
    # with every scheme, a width that varies and lateral inflows.
    nodes = np.cumsum(np.r_[0.0, np.random.default_rng(3).uniform(0.7, 1.3, 80)])
    width = {"x": [0.0, 40.0, 90.0], "b": [2.0, 3.5, 1.5]}
    lateral = [oc.PointInflow(20.0, 0.05), oc.ReachInflow(50.0, 70.0, oc.TimeSeries([[0.0, 0.0], [6.0, 0.01]]))]
    common = dict(bed=hump_bed, stage=hump_stage, manning=manning, width=width, lateral=lateral,
                  upstream=oc.Discharge(Q=0.3))
    sim = oc.Simulation(nodes, order=order, downstream=oc.Stage(1.0), scheme=scheme, limiter=limiter, **common)
    net = Network([Reach("a", nodes, downstream=oc.Stage(1.0), **common)], order=order, scheme=scheme,
                  limiter=limiter)
    single, split = sim.run(6.0, outputs=[3.0, 6.0]), net.run(6.0, outputs=[3.0, 6.0])
    assert sim.steps == net.steps
    np.testing.assert_array_equal(split.h, single.h)
    np.testing.assert_array_equal(split.q, single.q)
    np.testing.assert_array_equal(split.diagnostics.continuity_error, single.diagnostics.continuity_error)


def confluence(storage, *, weir=True, culvert=True, stage=2.0, order=2, scheme="rk2"):
    """Three reaches at one junction, a weir on one and a culvert on another."""
    a = Reach("a", length=100.0, cells=20, bed=lambda x: 1.0 - 0.005 * x, stage=stage)
    b = Reach("b", length=80.0, cells=16, bed=lambda x: 1.2 - 0.005 * x, stage=stage, width=2.0)
    c = Reach("c", length=120.0, cells=24, bed=lambda x: 0.5 - 0.002 * x, stage=stage, width=3.0)
    structures = ([Weir("w", "c", 60.0, crest=0.6, width=3.0)] if weir else []) + (
        [Culvert("k", "a", 40.0, invert=0.9, width=1.0, height=0.8, length=10.0)] if culvert else [])
    return Network([a, b, c], [Junction("j", ["a:end", "b:end", "c:start"], storage=storage)], structures,
                   order=order, scheme=scheme)


@pytest.mark.parametrize("order", [1, 2])
@pytest.mark.parametrize("storage", [0.0, 50.0], ids=["no storage", "storage"])
def test_network_at_rest_stays_at_rest(storage, order):
    net = confluence(storage, order=order)
    h0 = net.state()["h"]
    for _ in range(300):
        net.step()
    s = net.state()
    assert np.max(np.abs(s["u"])) <= 1e-13
    np.testing.assert_allclose(s["h"], h0, rtol=0, atol=1e-13)
    assert abs(net.junction_level[0] - 2.0) <= 1e-13


@pytest.mark.parametrize("order", [1, 2])
def test_split_reach_matches_the_single_reach(order):
    # A reach cut in two and joined again at a junction without storage
    # reproduces the single reach more closely than the single reach
    # reproduces a run on a 4x finer mesh (both at their defaults, which are
    # the same).
    n, until = 100, 8.0

    def single(cells):
        return oc.Simulation(np.linspace(0.0, 100.0, cells + 1), bed=hump_bed, stage=hump_stage,
                             order=order).run(until)

    coarse, fine = single(n), single(4 * n)
    own_error = np.max(np.abs(coarse.h[-1] - fine.h[-1].reshape(n, 4).mean(axis=1)))
    net = Network([Reach("a", np.linspace(0.0, 50.0, n // 2 + 1), bed=hump_bed, stage=hump_stage),
                   Reach("b", np.linspace(50.0, 100.0, n // 2 + 1), bed=hump_bed, stage=hump_stage)],
                  [Junction("j", ["a:end", "b:start"])], order=order)
    split = net.run(until)
    assert np.max(np.abs(coarse.q[-1])) > 0.05  # the wave crossed the junction
    split_error = np.max(np.abs(split.h[-1] - coarse.h[-1]))
    assert split_error < 0.5 * own_error


@pytest.mark.parametrize("storage", [0.0, 30.0], ids=["no storage", "storage"])
def test_symmetric_bifurcation_splits_the_flow_equally(storage):
    arms = [Reach(name, length=150.0, cells=30, bed=lambda x: 0.9 - 0.001 * x, stage=1.5, width=2.0,
                  manning=0.03, downstream=oc.Stage(1.4)) for name in ("left", "right")]
    inflow = Reach("in", length=100.0, cells=20, bed=lambda x: 1.0 - 0.001 * x, stage=1.5, width=4.0,
                   upstream=oc.Discharge(1.0), manning=0.03)
    net = Network([inflow, *arms], [Junction("fork", ["in:end", "left:start", "right:start"], storage=storage)])
    result = net.run(1500.0)
    left, right = (result.reach(n).discharge[-1] for n in ("left", "right"))
    np.testing.assert_allclose(left, right, rtol=1e-12, atol=0)
    # at steady state, each arm's face at the fork carries half of the 4 m3/s
    np.testing.assert_allclose(net.junction_flux[1:], -2.0, rtol=1e-9)
    assert np.max(np.abs(result.diagnostics.continuity_error)) <= 1e-12 * result.diagnostics.volume[-1]


@pytest.mark.parametrize("order", [1, 2])
@pytest.mark.parametrize("storage", [0.0, 50.0], ids=["no storage", "storage"])
def test_closed_network_conserves_volume(storage, order):
    # a dam break in a closed network, through a junction, a weir and a culvert
    net = confluence(storage, order=order)
    raise_reach(net, 1, 0.8)  # reach b starts higher
    v0 = net.volume()
    result = net.run(60.0, outputs=[20.0, 40.0, 60.0])
    assert np.max(np.abs(result.u)) > 0.3
    assert np.all(np.abs(result.structure_discharge[1:]) > 0.0)  # both structures passed water
    diagnostics = result.diagnostics
    assert np.all(diagnostics.inflow == 0.0) and np.all(diagnostics.outflow == 0.0)
    # every step keeps the volume to round-off, not only the run
    assert np.max(np.abs(diagnostics.continuity_error)) <= 1e-14 * v0
    assert abs(net.volume() - v0) <= 1e-13 * v0
    assert abs(diagnostics.total_continuity_error) <= 1e-13 * v0


def raise_reach(net, r, dh):
    """Raise the water of reach number r by dh (a hot start of the network)."""
    s = net.state()
    k = net.mesh.reach_slice(r)
    s["A"][k] += dh * net.mesh.widths[k]
    net.set_state(s["A"], s["Q"], net.time)


def balance_left(fluxes):
    """What a junction's end fluxes sigma F leave: the others' sum (in end
    order) plus the largest, which the engine sets to cancel them."""
    big = int(np.argmax(np.abs(fluxes)))
    others = 0.0
    for i, f in enumerate(fluxes.tolist()):
        if i != big:
            others += f
    return others + float(fluxes[big])


@pytest.mark.parametrize("scheme", ["euler", "ssprk43"])
@pytest.mark.parametrize("order", [1, 2])
def test_every_stage_balances_a_junction_without_storage_exactly(order, scheme):
    net = confluence(0.0, order=order, scheme=scheme)
    raise_reach(net, 1, 0.8)  # a wave from reach b through the junction
    seen = []

    def stage(t):  # called before every stage: the last stage's end fluxes are complete
        f = net.junction_flux.copy()
        seen.append((float(np.max(np.abs(f))), balance_left(f)))

    net._engine.set_hook(stage)
    net.run(20.0)
    largest, left = np.array(seen[1:]).T
    assert largest.size > 30 and np.max(largest) > 0.1
    np.testing.assert_array_equal(left, 0.0)


@pytest.mark.parametrize("order", [1, 2])
def test_every_stage_solves_a_junction_without_storage_for_its_level(order):
    # The level is a root of the junction's balance sum_r sigma_r b_r F_r(eta),
    # F_r the face flux against the ghost of a stage boundary at eta, both
    # from their formulas (tests/formulas.py, each held to the engine's own):
    # the balance changes sign within the solve's tolerance around it.
    import formulas

    net = confluence(0.0, order=order, scheme="ssprk43")
    raise_reach(net, 1, 0.8)  # a wave from reach b through the junction
    d, g, eps = net.domain, net.domain.g, net.domain.epsilon
    ends = [(0, 1, 1.0), (1, 1, 2.0), (2, 0, 3.0)]  # (reach, side, width): a:end, b:end, c:start
    states = []

    def balance(state, eta):
        total = 0.0
        for (z, h, q, u), (_, side, b) in zip(state, ends):
            gz, gh, _, gu = formulas.ghost(z, h, q, u, formulas.STAGE, side, 0.0, g, 0, eta, 0, 0.0, 0, 0.0, 0.0,
                                           0.0, 0, 0.0)[:4]
            inside, outside = (z, h, u), (gz, gh, gu)
            left, right = (inside, outside) if side == 1 else (outside, inside)
            flux = formulas.face(*left, *right, g, eps)[3]
            total += (1.0 if side == 1 else -1.0) * (b * flux)
        return total

    checked = []

    def stage(t):  # after the reconstruction, before the slots: the last stage's level is solved
        if states:
            eta = float(net.junction_level[0])
            step = 2e-15 * abs(eta)
            above, below = balance(states[-1], eta + step), balance(states[-1], eta - step)
            assert below >= 0.0 >= above, (eta, below, above)
            checked.append(abs(balance(states[-1], eta)))
        state = []
        for r, side, _ in ends:
            k = net.mesh.reach_slice(r)
            e = k.stop - 1 if side == 1 else k.start
            state.append(tuple(float(v.vertex_values[e, side]) for v in (d.elevation, d.height, d.discharge,
                                                                         d.velocity)))
        states.append(state)

    net._engine.set_hook(stage)
    net.run(10.0)
    assert len(checked) > 30


def test_a_network_with_varying_widths_and_lateral_inflows_keeps_its_mass():
    a = Reach("a", length=100.0, cells=25, bed=lambda x: 1.0 - 0.004 * x, depth=0.5,
              width=lambda x: 2.0 + 0.02 * x, upstream=oc.Discharge(Q=1.0),
              lateral=[oc.PointInflow(30.0, 0.02), oc.ReachInflow(50.0, 90.0, 0.001)])
    b = Reach("b", length=60.0, cells=15, bed=lambda x: 1.1 - 0.004 * x, depth=0.5, width=[3.0] * 8 + [2.0] * 7,
              upstream=oc.Discharge(Q=0.5))
    c = Reach("c", length=80.0, cells=20, bed=lambda x: 0.6 - 0.004 * x, depth=0.6, width=4.0,
              downstream=oc.Stage(1.1), lateral=[oc.ReachInflow(10.0, 30.0, lambda t: 0.002 * min(t, 50.0) / 50.0)])
    net = Network([a, b, c], [Junction("j", ["a:end", "b:end", "c:start"])], order=2, scheme="ssprk43",
                  limiter="adaptive")
    result = net.run(200.0, outputs=[100.0, 200.0])
    d = result.diagnostics
    assert np.max(d.inflow) > 0.0 and np.max(d.outflow) > 0.0
    assert np.max(np.abs(d.continuity_error)) <= 1e-13 * d.volume[-1]
    assert abs(d.total_continuity_error) <= 1e-12 * d.volume[-1]


def test_supercritical_confluence_passes_its_inflows():
    steep = dict(length=200.0, cells=40, depth=0.2, discharge=1.0, manning=0.01)
    net = Network([Reach("a", bed=lambda x: 4.0 - 0.02 * x, upstream=oc.Discharge(1.0), **steep),
                   Reach("b", bed=lambda x: 4.0 - 0.02 * x, upstream=oc.Discharge(1.0), **steep),
                   Reach("c", length=200.0, cells=40, bed=lambda x: -0.02 * x, depth=0.3, discharge=2.0,
                         manning=0.01, downstream="transmissive")],
                  [Junction("j", ["a:end", "b:end", "c:start"])])
    result = net.run(300.0)
    froude = np.abs(result.u[-1]) / np.sqrt(G * result.h[-1])
    assert np.min(froude) > 1.2
    np.testing.assert_allclose(result.reach("c").q[-1], 2.0, rtol=1e-6)
    assert np.max(np.abs(result.diagnostics.continuity_error)) <= 1e-12


def _pool(structure, inflow, tail, reverse):
    """A reach with a structure at x = 50 m, fed with ``inflow`` m3/s from one
    end against the stage ``tail`` at the other; ``reverse`` feeds it from
    downstream."""
    b = 4.0
    feed, hold = oc.Discharge((-inflow if reverse else inflow) / b), oc.Stage(tail)
    reach = Reach("r", length=100.0, cells=20, bed=0.0, width=b,
                  stage=lambda x: np.where((x > 50.0) == reverse, 1.4, max(tail, 0.5)),
                  upstream=hold if reverse else feed, downstream=feed if reverse else hold)
    net = Network([reach], [], [structure])
    result = net.run(3000.0)
    stages = result.stage[-1][[9, 10]]
    up, down = (stages[1], stages[0]) if reverse else (stages[0], stages[1])
    return result, up, down


STRUCTURE_CASES = {
    "broad weir, free": (lambda: Weir("w", "r", 50.0, crest=1.0, width=4.0), 2.0, 0.5, False),
    "broad weir, drowned": (lambda: Weir("w", "r", 50.0, crest=1.0, width=4.0), 2.0, 1.3, False),
    "broad weir, drowned, reversed": (lambda: Weir("w", "r", 50.0, crest=1.0, width=4.0), 2.0, 1.3, True),
    "sharp weir, free, reversed": (lambda: Weir("w", "r", 50.0, crest=1.0, width=3.0, shape="sharp"), 1.5, 0.5,
                                   True),
    "culvert, inlet control": (lambda: Culvert("c", "r", 50.0, invert=0.6, width=1.0, height=0.5, length=20.0),
                               0.5, 0.3, False),
    "culvert, full barrel, reversed": (lambda: Culvert("c", "r", 50.0, invert=0.2, width=1.0, height=0.5,
                                                       length=20.0), 1.0, 1.3, True),
}


@pytest.mark.parametrize("case", STRUCTURE_CASES)
def test_structure_reproduces_its_rating_at_steady_state(case):
    make, inflow, tail, reverse = STRUCTURE_CASES[case]
    structure = make()
    result, up, down = _pool(structure, inflow, tail, reverse)
    q = result.structure_discharge[-1][0]
    assert (q < 0.0) == reverse
    np.testing.assert_allclose(abs(q), inflow, rtol=1e-4)  # steady: it passes the inflow
    q = abs(q)
    np.testing.assert_allclose(structure.flow(up, down, G), q, rtol=1e-9)  # its rating at the levels (of the last stage)
    if isinstance(structure, Weir):
        free = (q / (structure.free_coefficient(G) * structure.width)) ** (2.0 / 3.0)
        head = up - structure.crest
        if "free" in case:
            np.testing.assert_allclose(head, free, rtol=1e-9)
        else:
            assert head > 1.05 * free  # the tail water holds the pool up
            assert down - structure.crest > 0.5 * head
    else:
        import formulas

        s = structure
        inlet, outlet = formulas.culvert_controls(up, down, G, s.invert, s.width, s.height, s.length, s.manning,
                                                  s.entrance_loss, s.exit_loss, s.coefficient)
        governing = inlet if "inlet" in case else outlet
        np.testing.assert_allclose(governing, q, rtol=1e-9)
        assert (inlet < outlet) == ("inlet" in case)
    assert np.max(np.abs(result.diagnostics.continuity_error)) <= 1e-11


@pytest.mark.parametrize("scheme, cfl", [("ssprk43", 0.9), ("ssprk43", 0.5), ("rk3", None), ("rk2", None),
                                         ("hancock", None)])
def test_drowned_weir_on_coarse_elements_settles_on_its_rating(scheme, cfl):
    # 50 m elements of a 30 m wide river: one step at the Courant limit
    # passes more than the volume that would level the weir's two elements,
    # while the reach keeps feeding the upstream one. The structure must
    # still pass its rating at the levels of the steady state, whatever dt.
    weir = Weir("w", "r", 1000.0, crest=2.0, width=30.0)
    reach = Reach("r", length=2000.0, cells=40, bed=0.0, width=30.0, stage=3.5,
                  upstream=oc.Discharge(100.0 / 30.0), downstream=oc.Stage(3.3))
    net = Network([reach], [], [weir], scheme=scheme, cfl=cfl)
    result = net.run(20000.0)
    up, down = result.stage[-1][[19, 20]]
    np.testing.assert_allclose(result.q[-1] * 30.0, 100.0, rtol=1e-9)  # steady all along the reach
    np.testing.assert_allclose(result.structure_discharge[-1][0], 100.0, rtol=1e-9)
    np.testing.assert_allclose(weir.flow(up, down, G), 100.0, rtol=1e-9)


def test_weir_law():
    w = Weir("w", "r", 1.0, crest=1.0, width=2.0)
    c = (2.0 / 3.0) ** 1.5 * np.sqrt(G)
    assert w.flow(1.5, 0.0, G) == pytest.approx(c * 2.0 * 0.5 ** 1.5, rel=1e-14)
    # Villemonte: (1 - (H2/H1)^1.5)^0.385
    assert w.flow(1.5, 1.25, G) == pytest.approx(c * 2.0 * 0.5 ** 1.5 * (1 - 0.5 ** 1.5) ** 0.385, rel=1e-14)
    assert w.discharge(1.25, 1.5, G) == -w.flow(1.5, 1.25, G)
    assert w.flow(0.9, 0.5, G) == 0.0 and w.flow(1.2, 1.2, G) == 0.0


NETWORK_ERRORS = [
    (lambda: Network([Reach("a", length=1, cells=2, depth=1), Reach("a", length=1, cells=2, depth=1)]),
     "two reaches have the same name"),
    (lambda: Network([Reach("a", length=1, cells=2, depth=1)], [Junction("j", ["a:start", "b:end"])]),
     "junction 'j': unknown reach 'b'"),
    (lambda: Network([Reach("a", length=1, cells=2, depth=1, downstream="open"),
                      Reach("b", length=1, cells=2, depth=1)], [Junction("j", ["a:end", "b:start"])]),
     "reach 'a' has a boundary at its end"),
    (lambda: Network([Reach("a", length=1, cells=2, depth=1), Reach("b", length=1, cells=2, depth=1),
                      Reach("c", length=1, cells=2, depth=1)],
                     [Junction("j", ["a:end", "b:start"]), Junction("k", ["a:end", "c:start"])]),
     "reach 'a''s end is already joined at junction 'j'"),
    (lambda: Junction("j", ["a:end"]), "junction 'j' must join at least two reach ends"),
    (lambda: Junction("j", ["a:middle", "b:start"]), "unknown end 'middle'"),
    (lambda: Junction("j", ["a:end", "b:start"], storage=-1.0), "junction 'j': storage must be non-negative"),
    (lambda: Network([Reach("a", length=10, cells=5, depth=1)], [], [Weir("w", "a", 11.0, crest=0, width=1)]),
     "weir 'w': x = 11.0 lies outside the interior of reach 'a'"),
    (lambda: Network([Reach("a", length=10, cells=5, depth=1)], [],
                     [Weir("w", "a", 4.0, crest=0, width=1), Weir("v", "a", 4.1, crest=0, width=1)]),
     "weir 'v': reach 'a' already has a structure at x = 4"),
    (lambda: Weir("w", "a", 4.0, crest=0, width=1, shape="round"), "weir 'w': unknown shape 'round'"),
    (lambda: Culvert("c", "a", 4.0, invert=0, width=1, height=0, length=5), "culvert 'c': height must be"),
    (lambda: Network([Reach("a", length=10, cells=5, depth=1, manning=0.03),
                      Reach("b", length=10, cells=5, depth=1, chezy=40.0)]),
     "every reach must use the same friction law"),
    (lambda: Reach("a", length=10, cells=5), "reach 'a': give the initial water as exactly one of depth or stage"),
]


@pytest.mark.parametrize("make, message", NETWORK_ERRORS, ids=[m for _, m in NETWORK_ERRORS])
def test_bad_networks_are_refused(make, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        make()


def test_the_layout_cuts_reaches_at_structures_into_chains():
    net = confluence(0.0)
    # a: 20 elements, the culvert at x = 40 after 8 of them; b: 16; c: 24, the weir after 12
    np.testing.assert_array_equal(net.layout.first, [0, 8, 20, 36, 48, 60])
    nb = net.domain.neighbours
    for p in range(5):
        lo, hi = net.layout.first[p], net.layout.first[p + 1]
        m = hi - lo
        np.testing.assert_array_equal(nb[lo:hi, 0], np.r_[-1, np.arange(m - 1)])
        np.testing.assert_array_equal(nb[lo:hi, 1], np.r_[np.arange(1, m), -2])


def test_junction_without_storage_refuses_inflows_no_level_can_balance():
    # two steep reaches flowing supercritically into a dead end: only a
    # storage can take them
    steep = dict(length=100.0, cells=20, depth=0.1, discharge=0.5, bed=lambda x: 2.0 - 0.02 * x, manning=0.01,
                 upstream=oc.Discharge(0.5))

    def dead_end(storage):
        return Network([Reach("a", **steep), Reach("b", **steep)], [Junction("j", ["a:end", "b:end"], storage=storage)])

    with pytest.raises(oc.SimulationError, match="junction 'j' has no water level at which its flows balance"):
        dead_end(0.0).run(5.0)
    net = dead_end(500.0)
    v0 = net.volume()
    result = net.run(20.0)
    stored = net.junction_volume[0]
    np.testing.assert_allclose(stored, 500.0 * net.junction_level[0], rtol=1e-12)  # its floor is at 0
    assert stored > 0.5 * (net.volume() - v0)  # most of what came in is in the pond
    assert abs(result.diagnostics.total_continuity_error) <= 1e-12 * net.volume()


def test_a_whole_width_discharge_is_taken_per_unit_width_of_its_reach():
    def run(boundary):
        reach = Reach("a", length=100.0, cells=10, bed=0.0, depth=0.5, width=4.0, upstream=boundary,
                      downstream=oc.Stage(0.5))
        return Network([reach]).run(20.0).q[-1]

    np.testing.assert_array_equal(run(oc.Discharge(Q=2.0)), run(oc.Discharge(q=0.5)))


# the stages (left, right) a structure sees: dry crest, free, drowned, level, reversed
_STAGES = [(0.5, 0.4), (1.3, 0.2), (1.3, 1.0), (1.3, 1.25), (1.3, 1.3), (1.0, 1.4), (0.3, 2.4), (3.0, 1.5),
           (3.0, 2.9), (2.0, 0.95)]
_STRUCTURES = [Weir("broad", "a", 1.0, crest=0.9, width=3.0),
               Weir("sharp", "a", 1.0, crest=0.9, width=1.5, shape="sharp"),
               Culvert("box", "a", 1.0, invert=0.9, width=1.0, height=0.8, length=10.0),
               Culvert("smooth", "a", 1.0, invert=0.9, width=2.0, height=0.5, length=30.0, manning=0.0,
                       entrance_loss=0.0, exit_loss=0.0)]


@pytest.mark.parametrize("structure", _STRUCTURES, ids=lambda s: s.name)
def test_a_structures_discharge_is_its_law_with_its_coefficients(structure):
    # the law itself is held to its formula in test_functions; here the
    # structure's own parameters: a broad crest's C = (2/3)^(3/2) sqrt(g), a
    # sharp one's Cd 2/3 sqrt(2 g), Cd 0.62
    import formulas

    g = 9.81
    flows = []
    for left, right in _STAGES:
        if isinstance(structure, Weir):
            c = (2.0 / 3.0) ** 1.5 * np.sqrt(g) if structure.shape == "broad" else 0.62 * (2.0 / 3.0) * np.sqrt(2.0 * g)
            law = formulas.weir(max(left, right), min(left, right), c, structure.width, structure.crest)
        else:
            s = structure
            law = formulas.culvert(max(left, right), min(left, right), g, s.invert, s.width, s.height, s.length,
                                   s.manning, s.entrance_loss, s.exit_loss, s.coefficient)
        q = structure.discharge(left, right, g)
        assert q == (law if left >= right else -law), (left, right)
        flows.append(q)
    assert any(f > 0.0 for f in flows) and any(f < 0.0 for f in flows) and 0.0 in flows


def test_a_channel_with_structures_is_the_one_reach_network_bit_for_bit():
    nodes = np.linspace(0.0, 100.0, 51)
    common = dict(bed=lambda x: 1.0 - 0.005 * x, stage=1.6, manning=0.03, width=3.0,
                  upstream=oc.Discharge(Q=1.0), downstream=oc.Stage(1.3))
    numerics = dict(scheme="ssprk43", limiter="adaptive")

    def structures(reach):
        return [Weir("w", reach, 61.0, crest=1.2, width=3.0),
                Culvert("k", reach, 29.0, invert=0.9, width=1.0, height=0.8, length=10.0)]

    sim = oc.Simulation(nodes, structures=structures(None), **common, **numerics)
    net = Network([Reach("a", nodes, **common)], structures=structures("a"), **numerics)
    single, one = sim.run(60.0, outputs=[30.0, 60.0]), net.run(60.0, outputs=[30.0, 60.0])
    np.testing.assert_array_equal(single.h, one.h)
    np.testing.assert_array_equal(single.q, one.q)
    np.testing.assert_array_equal(sim.structure_discharge, net.structure_discharge)
    assert np.all(sim.structure_discharge > 0.1)
    with pytest.raises(ValueError, match="nearest an end of the channel"):
        oc.Simulation(nodes, structures=[Weir("w", x=0.5, crest=1.2, width=3.0)], **common)


@pytest.mark.parametrize("storage", [0.0, 50.0], ids=["no storage", "storage"])
def test_a_network_hot_started_from_a_snapshot_takes_the_steps_of_the_whole_run(storage):
    def make():
        net = confluence(storage, scheme="ssprk43")
        raise_reach(net, 1, 0.8)
        return net

    whole = make().run(30.0, outputs=[12.0, 30.0])
    again = make()
    again.set_state(whole.A[0], whole.Q[0], 12.0, junction_level=whole.junction_level[0],
                    junction_volume=whole.junction_volume[0], last_dt=whole.last_dt[0],
                    structure_discharge=whole.structure_discharge[0])
    rest = again.run(30.0)
    for key in ("A", "Q", "junction_level", "structure_discharge"):
        np.testing.assert_array_equal(getattr(rest, key)[-1], getattr(whole, key)[-1])
    assert np.max(np.abs(whole.structure_discharge[-1])) > 0.0
