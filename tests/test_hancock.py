"""The one-stage scheme (hancock): its predictor and its friction solve against
plain-Python references bit for bit, the order of its splitting of friction
in time, second order in space and time on a smooth steady flow, positivity
from random states, and restarts, threads and networks."""

import math

import numpy as np
import pytest

import openchannel as oc
from openchannel.scenarios import runner
from openchannel.scenarios.builtin import builtin
from openchannel.model.sources import Friction
from openchannel.model.network import Junction, Network, Reach, Weir

G = 9.81


def random_channel(seed, *, wide, cells=40, **options):
    """Random wet and dry elements with random velocities on a random bed."""
    rng = np.random.default_rng(seed)
    nodes = np.cumsum(np.r_[0.0, rng.uniform(0.5, 1.5, cells)])
    bed = rng.uniform(0.0, 0.3, cells + 1)
    depth = np.where(rng.random(cells) < 0.25, 0.0, rng.uniform(0.0, 1.0, cells))
    velocity = rng.uniform(-2.0, 2.0, cells)
    width = {"x": list(nodes), "b": list(rng.uniform(1.0, 3.0, cells + 1))} if wide else 1.0
    return oc.Simulation(nodes, lambda x: np.interp(x, nodes, bed), depth=lambda x: np.interp(x, nodes[:-1] + 0.5 * np.diff(nodes), depth),
                         velocity=lambda x: np.interp(x, nodes[:-1] + 0.5 * np.diff(nodes), velocity),
                         width=width, scheme="hancock", limiter="mc", g=G, threads=1, **options)


def predicted(a, dt0, cfl, epsilon, h0):
    """The predictor on copies of the vertex values (see hancock.hpp)."""
    hv, uv = a["height.vertex_values"].ravel().copy(), a["velocity.vertex_values"].ravel().copy()
    hc, dx, jump = a["height.centroid_values"], a["lengths"], a["stage_jump"]
    bf, b = a["face_width"], a["width.centroid_values"]
    wide = bool(np.any(bf != 1.0) or np.any(b != 1.0))
    courant, g2 = cfl, 0.5 * G  # the Courant number dt s / dx
    for k in range(hc.size):
        h0_, h1_ = float(hv[2 * k]), float(hv[2 * k + 1])
        if not (h0_ >= epsilon and h1_ >= epsilon):
            continue
        u0, u1 = float(uv[2 * k]), float(uv[2 * k + 1])
        q0, q1 = h0_ * u0, h1_ * u1
        if wide:
            b0, b1, bk = float(bf[k]), float(bf[k + 1]), float(b[k])
            mass = (b1 * q1 - b0 * q0) / bk
            momentum = (b1 * q1 * u1 - b0 * q0 * u0) / bk
        else:
            mass, momentum = q1 - q0, q1 * u1 - q0 * u0
        momentum = momentum + g2 * (h0_ + h1_) * float(jump[k])
        half = 0.5 * dt0 / float(dx[k])
        dh, dq = -(half * mass), -(half * momentum)
        theta = 1.0
        if dh < 0.0:
            low = min(h0_, h1_)
            if low + dh < 0.0:
                theta = low / -dh
        elif dh > 0.0:
            room = float(hc[k]) - courant * (h0_ + h1_)
            rise = 2.0 * courant * dh
            if not room > 0.0:
                theta = 0.0
            elif rise > room:
                theta = room / rise
        for e, (h, q) in enumerate(((h0_, q0), (h1_, q1))):
            p = max(h + theta * dh, 0.0)
            m = q + theta * dq
            hv[2 * k + e] = p
            uv[2 * k + e] = m * p / (p * p + h0) if p >= epsilon else 0.0
    return hv, uv


@pytest.mark.parametrize("wide", [False, True], ids=["unit width", "wide"])
@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("courants", [0.2, 5.0], ids=["small step", "large step (the clips act)"])
def test_the_predictor_is_its_reference_bit_for_bit(wide, seed, courants):
    sim = random_channel(seed, wide=wide)
    a = sim.layout.arrays()
    d = sim.domain
    sim._engine.reconstruct()
    dt0 = courants * float(np.min(a["lengths"])) / 5.0
    hv, uv = predicted(a, dt0, sim.cfl, d.epsilon, d.h0)
    sim._engine.predict(dt0)
    np.testing.assert_array_equal(a["height.vertex_values"].ravel(), hv)
    np.testing.assert_array_equal(a["area.vertex_values"].ravel(), hv)
    np.testing.assert_array_equal(a["velocity.vertex_values"].ravel(), uv)
    assert np.all(hv >= 0.0)


LAWS = [("manning", 0.05), ("chezy", 20.0), ("darcy", 0.3), ("linear", 0.05)]


@pytest.mark.parametrize("law, coefficient, radius", [(law, c, False) for law, c in LAWS]
                         + [(law, c, True) for law, c in LAWS if law != "linear"])
def test_the_friction_solve_is_its_reference_bit_for_bit(law, coefficient, radius):
    rng = np.random.default_rng(5)
    depth = np.where(rng.random(30) < 0.2, 0.0, rng.uniform(0.0, 2.0, 30))
    sim = oc.Simulation(oc.Mesh.uniform(30.0, 30), depth=lambda x: depth[np.minimum(x.astype(int), 29)],
                        discharge=lambda x: rng.uniform(-3.0, 3.0, np.size(x)), width=2.5, scheme="hancock",
                        radius="hydraulic" if radius else "wide", g=G, **{law: coefficient})
    d = sim.domain
    k, p = Friction(law, [coefficient]).factor(G)
    a, b, q = d.area.centroid_values, d.width.centroid_values, d.discharge.centroid_values.copy()
    tau = 0.7
    expected = q.copy()
    for i in range(q.size):
        kf, bi = float(sim.layout.arrays()["friction"][i]), float(b[i])
        h = float(a[i]) / bi
        if not h >= d.epsilon:
            expected[i] = 0.0
            continue
        if law == "linear":
            expected[i] = q[i] * math.exp(-(tau * kf / h))
            continue
        r = bi * h / (bi + 2.0 * h) if radius else h
        hp = h * r * math.cbrt(r) if law == "manning" else h * r
        expected[i] = q[i] / (1.0 + tau * kf * abs(float(q[i]) / bi) / hp)
    sim._engine.friction_exact(tau)
    np.testing.assert_array_equal(d.discharge.centroid_values, expected)


@pytest.mark.parametrize("law, coefficient", LAWS)
def test_friction_alone_decays_as_the_exact_solution(law, coefficient):
    # friction is split off and solved exactly, so a uniform flow on a flat
    # bed decays as the exact solution to round-off, whatever the step
    h, q0, until = 1.0, 2.0, 60.0
    sim = oc.Simulation(oc.Mesh.uniform(100.0, 4), depth=h, discharge=q0, upstream="transmissive",
                        downstream="transmissive", scheme="hancock", max_dt=1.0, g=G, **{law: coefficient})
    r = sim.run(until)
    k, p = Friction(law, [coefficient]).factor(G)
    exact = q0 * np.exp(-k[0] * until / h) if law == "linear" else q0 / (1.0 + k[0] * q0 * until / h**p)
    assert np.all(r.h[-1] == h)
    np.testing.assert_allclose(r.q[-1], exact, rtol=1e-13)


def slope_run(law, coefficient, max_dt, slope=0.002, h=1.0, until=120.0):
    """Uniform flow starting from rest on a slope: gravity against friction."""
    sim = oc.Simulation(oc.Mesh.uniform(400.0, 8), lambda x: slope * (400.0 - x), depth=h, discharge=0.0,
                        upstream="transmissive", downstream="transmissive", scheme="hancock", max_dt=max_dt,
                        g=G, **{law: coefficient})
    return float(sim.run(until).q[-1][4])


@pytest.mark.parametrize("law, coefficient", LAWS)
def test_gravity_against_friction_converges_at_second_order_in_time(law, coefficient):
    # dq/dt = g h S - K(q) q with h held (the flow stays uniform): q(t) is
    # q_n tanh(...) for the square laws and q_n (1 - exp(-k t / h)) for the
    # linear one; Strang's splitting of the exact friction solve and the
    # step is second order in time
    slope, h, until = 0.002, 1.0, 120.0
    k, p = Friction(law, [coefficient]).factor(G)
    a = G * h * slope
    if law == "linear":
        rate = k[0] / h
        exact = a / rate * (1.0 - math.exp(-rate * until))
    else:
        c = k[0] / h**p
        exact = math.sqrt(a / c) * math.tanh(math.sqrt(a * c) * until)
    errors = [abs(slope_run(law, coefficient, dt) - exact) for dt in (4.0, 2.0, 1.0)]
    observed = np.log2(np.array(errors[:-1]) / np.array(errors[1:]))
    assert np.all(observed >= 1.9), (errors, observed)


def test_a_smooth_steady_flow_converges_at_second_order():
    # subcritical flow over a bump against its exact solution
    errors = []
    for cells in (50, 100, 200):
        s = builtin("bump-subcritical").with_options(cells=cells, order=2, scheme="hancock", limiter="vanalbada")
        r = runner.build(s).run(600.0)
        h_exact, _ = s.analytic.h_u(r.x, 600.0)
        errors.append(float(np.mean(np.abs(r.h[-1] - h_exact))))
    observed = np.log2(np.array(errors[:-1]) / np.array(errors[1:]))
    assert np.all(observed >= 1.8), (errors, observed)


@pytest.mark.parametrize("seed", range(6))
def test_random_states_keep_every_height_non_negative(seed):
    # wet and dry elements, fast water, bed steps: every step at the
    # default Courant number is accepted and leaves no negative height
    sim = random_channel(seed, wide=seed % 2 == 1, cells=60, upstream="reflective", downstream="reflective")
    v0 = sim.volume()
    lowest = []
    r = sim.run(2.0, callback=lambda info: lowest.append(sim.domain.area.centroid_values.min()))
    assert min(lowest) >= 0.0 and np.all(r.h >= 0.0)
    assert abs(sim.volume() - v0) <= 1e-12 * v0


def test_a_run_split_at_an_output_and_on_threads_gives_the_same_bits():
    def make(threads):
        return oc.Simulation(oc.Mesh.uniform(100.0, 1500), depth=lambda x: np.where(x < 50.0, 2.0, 0.5),
                             manning=0.02, scheme="hancock", limiter="mc", threads=threads, g=G)
    whole = make(1).run(3.0, outputs=[1.0, 3.0])
    first = make(1)
    first.run(1.0)
    d = first.domain
    rest = make(1)
    rest.set_state(0.0, 0.0, 1.0, model=(d.area.centroid_values.copy(), d.discharge.centroid_values.copy()))
    second = rest.run(3.0, outputs=[3.0])
    threaded = make(3).run(3.0, outputs=[1.0, 3.0])
    np.testing.assert_array_equal(second.h[-1], whole.h[-1])
    np.testing.assert_array_equal(second.q[-1], whole.q[-1])
    np.testing.assert_array_equal(threaded.h, whole.h)
    np.testing.assert_array_equal(threaded.q, whole.q)


def test_a_network_with_a_junction_and_a_weir_keeps_its_books():
    a = Reach("a", length=100.0, cells=20, bed=lambda x: 1.0 - 0.005 * x, stage=2.0, upstream=oc.Discharge(Q=1.0))
    b = Reach("b", length=80.0, cells=16, bed=lambda x: 1.2 - 0.005 * x, stage=2.0, width=2.0)
    c = Reach("c", length=120.0, cells=24, bed=lambda x: 0.5 - 0.002 * x, stage=2.0, width=3.0,
              downstream=oc.Stage(1.9))
    for storage in (0.0, 50.0):
        net = Network([a, b, c], [Junction("j", ["a:end", "b:end", "c:start"], storage=storage)],
                      [Weir("w", "c", 60.0, crest=0.6, width=3.0)], scheme="hancock", limiter="mc")
        r = net.run(60.0)
        d = r.diagnostics
        assert np.all(r.h >= 0.0)
        assert np.max(np.abs(d.continuity_error)) <= 1e-12 * d.volume[-1]


@pytest.mark.parametrize("order", [1, 2])
@pytest.mark.parametrize("manning, width", [(None, 1.0), (0.03, {"x": [0.0, 400.0, 900.0], "b": [2.0, 3.5, 1.5]})],
                         ids=["unit width", "friction and width"])
def test_the_blocked_passes_are_the_passes_bit_for_bit(order, manning, width):
    # a channel of more than one block takes the passes in blocks, fused
    # around the sweep and on the pool, against the same passes one after
    # the other over the whole: the same states, steps and books, on any
    # number of threads, and for a network of one reach
    nodes = np.cumsum(np.r_[0.0, np.random.default_rng(3).uniform(0.35, 0.65, 1800)])
    lateral = [oc.PointInflow(200.0, 0.05), oc.ReachInflow(500.0, 700.0, oc.TimeSeries([[0.0, 0.0], [6.0, 0.01]]))]
    common = dict(bed=lambda x: 0.2 * np.exp(-(((x - 300.0) / 80.0) ** 2)),
                  stage=lambda x: 1.0 + 0.3 * np.exp(-(((x - 600.0) / 100.0) ** 2)), manning=manning, width=width,
                  lateral=lateral, upstream=oc.Discharge(Q=0.3))
    numerics = dict(order=order, scheme="hancock", limiter="mc")
    plain = oc.Simulation(nodes, downstream=oc.Stage(1.0), threads=1, **numerics, **common)
    plain._engine.blocked_passes(False)
    reference = plain.run(20.0, outputs=[10.0, 20.0])
    net = Network([Reach("a", nodes, downstream=oc.Stage(1.0), **common)], threads=2, **numerics)
    for sim in [oc.Simulation(nodes, downstream=oc.Stage(1.0), threads=threads, **numerics, **common)
                for threads in (1, 3, 8)] + [net]:
        r = sim.run(20.0, outputs=[10.0, 20.0])
        assert sim.steps == plain.steps
        np.testing.assert_array_equal(r.h, reference.h)
        np.testing.assert_array_equal(r.q, reference.q)
        np.testing.assert_array_equal(r.diagnostics.dt, reference.diagnostics.dt)
        np.testing.assert_array_equal(r.diagnostics.continuity_error, reference.diagnostics.continuity_error)
