"""The one-stage scheme (hancock): its predictor against a plain-Python
reference bit for bit, friction's order in time, steady states that do not
depend on the steps taken, second order in space and time on a smooth steady
flow, positivity from random states, and restarts, threads and networks."""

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


def friction_z(tau, kf, q, h, law, radius, b):
    """tau K of the friction laws (see passes.hpp), q per unit width."""
    if law == "linear":
        return tau * kf / h
    r = b * h / (b + 2.0 * h) if radius else h
    hp = h * r * math.cbrt(r) if law == "manning" else h * r
    return tau * kf * abs(q) / hp


def predicted(a, dt0, epsilon, h0, law=None):
    """The predictor on copies of the vertex values (see hancock.hpp)."""
    hv, uv = a["height.vertex_values"].ravel().copy(), a["velocity.vertex_values"].ravel().copy()
    hc, dx, jump = a["height.centroid_values"], a["lengths"], a["stage_jump"]
    kf, qc = a["friction"], a["discharge.centroid_values"]
    bf, b = a["face_width"], a["width.centroid_values"]
    wide = bool(np.any(bf != 1.0) or np.any(b != 1.0))
    g2 = 0.5 * G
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
        low = min(h0_, h1_)
        if dh < 0.0 and low + dh < 0.0:
            theta = low / -dh
        z = 0.0
        if law is not None and kf[k] > 0.0 and hc[k] >= epsilon:
            z = friction_z(0.5 * dt0, float(kf[k]), float(qc[k]) / float(b[k]), float(hc[k]), law, False,
                           float(b[k]))
        for e, (h, q) in enumerate(((h0_, q0), (h1_, q1))):
            p = max(h + theta * dh, 0.0)
            m = q + theta * dq
            if z != 0.0:
                m = m / (1.0 + z)
            hv[2 * k + e] = p
            uv[2 * k + e] = m * p / (p * p + h0) if p >= epsilon else 0.0
    return hv, uv


@pytest.mark.parametrize("wide", [False, True], ids=["unit width", "wide"])
@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("courants", [0.2, 5.0], ids=["small step", "large step (the clips act)"])
@pytest.mark.parametrize("law", [None, "manning", "linear"], ids=["smooth", "manning", "linear"])
def test_the_predictor_is_its_reference_bit_for_bit(wide, seed, courants, law):
    friction = {} if law is None else {law: 0.03 if law == "manning" else 0.5, "radius": "wide"}
    sim = random_channel(seed, wide=wide, **friction)
    a = sim.layout.arrays()
    d = sim.domain
    sim._engine.reconstruct()
    dt0 = courants * float(np.min(a["lengths"])) / 5.0
    hv, uv = predicted(a, dt0, d.epsilon, d.h0, law)
    sim._engine.predict(dt0)
    np.testing.assert_array_equal(a["height.vertex_values"].ravel(), hv)
    np.testing.assert_array_equal(a["area.vertex_values"].ravel(), hv)
    np.testing.assert_array_equal(a["velocity.vertex_values"].ravel(), uv)
    assert np.all(hv >= 0.0)


LAWS = [("manning", 0.05), ("chezy", 20.0), ("darcy", 0.3), ("linear", 0.05)]


def friction_run(law, coefficient, max_dt, slope):
    """Uniform flow on a flat bed slowed by friction alone (slope 0), or
    starting from rest on a slope (gravity against friction): q at the end."""
    h, q0, until = 1.0, 0.0 if slope else 2.0, 120.0 if slope else 60.0
    sim = oc.Simulation(oc.Mesh.uniform(400.0, 8), lambda x: slope * (400.0 - x), depth=h, discharge=q0,
                        upstream="transmissive", downstream="transmissive", scheme="hancock", max_dt=max_dt,
                        g=G, **{law: coefficient})
    return float(sim.run(until).q[-1][4])


@pytest.mark.parametrize("slope", [0.0, 0.002], ids=["friction alone", "gravity against friction"])
@pytest.mark.parametrize("law, coefficient", LAWS)
def test_friction_is_second_order_in_time_and_exact_for_the_linear_law(law, coefficient, slope):
    # with h held (the flow stays uniform) dq/dt = g h S - K(q) q: q(t) is
    # q_0 / (1 + c q_0 t) or q_n tanh(...) for the square laws and
    # q_n (1 - exp(-k t / h)) (q_0 exp(-k t / h)) for the linear one. The
    # step solves dq/dt = R - K q with R and K held at its middle: second
    # order, and exact where neither moves (the linear law)
    h = 1.0
    k, p = Friction(law, [coefficient]).factor(G)
    if slope == 0.0:
        q0, until = 2.0, 60.0
        exact = q0 * math.exp(-k[0] * until / h) if law == "linear" else q0 / (1.0 + k[0] * q0 * until / h**p)
    elif law == "linear":
        until, a, rate = 120.0, G * h * slope, k[0] / h
        exact = a / rate * (1.0 - math.exp(-rate * until))
    else:
        until, a, c = 120.0, G * h * slope, k[0] / h**p
        exact = math.sqrt(a / c) * math.tanh(math.sqrt(a * c) * until)
    errors = np.array([abs(friction_run(law, coefficient, dt, slope) - exact) for dt in (4.0, 2.0, 1.0)])
    if law == "linear":
        assert np.all(errors <= 1e-13 * abs(exact)), errors
    else:
        observed = np.log2(errors[:-1] / errors[1:])
        assert np.all(observed >= 1.9), (errors, observed)


@pytest.mark.parametrize("manning", [None, 0.03], ids=["smooth", "manning"])
def test_a_steady_state_does_not_depend_on_the_steps_taken(manning):
    # steps shortened to land on output times keep the predictor of whole
    # ones, so that the state settles where a run without outputs does, and
    # residual() (the rates of the scheme's own step) vanishes there
    def make():
        return oc.Simulation(oc.Mesh.uniform(25.0, 50), lambda x: 0.2 * np.exp(-((x - 10.0) ** 2) / 4.0),
                             stage=2.0, discharge=4.42, upstream=oc.Discharge(Q=4.42), downstream=oc.Stage(2.0),
                             scheme="hancock", manning=manning, g=G)
    plain, outputs = make(), make()
    plain.run(400.0)
    outputs.run(400.0, outputs=list(np.linspace(0.0, 400.0, 293)[1:]))
    for sim in (plain, outputs):
        assert max(sim.residual()) <= 1e-10
    np.testing.assert_allclose(outputs.domain.height.centroid_values, plain.domain.height.centroid_values,
                               rtol=0.0, atol=1e-12)
    np.testing.assert_allclose(outputs.domain.discharge.centroid_values, plain.domain.discharge.centroid_values,
                               rtol=0.0, atol=1e-12)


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


@pytest.mark.parametrize("cfl", [0.49, None, 1.0], ids=["cfl 0.49", "default cfl (0.9)", "cfl 1"])
@pytest.mark.parametrize("seed", range(6))
def test_random_states_keep_every_height_non_negative(seed, cfl):
    # wet and dry elements, fast water, bed steps: every step is accepted
    # and leaves no negative height, up to a Courant number of 1 (where the
    # predicted ends would empty an element, its faces are taken at first
    # order)
    sim = random_channel(seed, wide=seed % 2 == 1, cells=60, upstream="reflective", downstream="reflective",
                         cfl=cfl)
    v0 = sim.volume()
    lowest = []
    r = sim.run(2.0, callback=lambda info: lowest.append(sim.domain.area.centroid_values.min()))
    assert min(lowest) >= 0.0 and np.all(r.h >= 0.0)
    assert abs(sim.volume() - v0) <= 1e-12 * v0


def front(cells, cfl, threads=1):
    """A thin element between dry bed and deep water, all of it running out
    at 3 m/s, between two walls: the reconstruction puts all the thin
    element's water at its outflow end, which a step above C = 1/2 would
    more than empty."""
    nodes = np.linspace(0.0, cells, cells + 1)
    centres = 0.5 * (nodes[1:] + nodes[:-1])
    dry = cells // 4
    depth = np.r_[np.zeros(dry), 0.1, np.full(cells - dry - 1, 0.4)]
    return oc.Simulation(nodes, depth=lambda x: np.interp(x, centres, depth) * (x > centres[dry - 1] + 0.5),
                         velocity=3.0, upstream="reflective", downstream="reflective", scheme="hancock",
                         limiter="mc", cfl=cfl, threads=threads, g=G)


@pytest.mark.parametrize("cfl", [0.9, 1.0])
def test_a_front_the_predicted_ends_would_empty_is_taken_at_first_order(cfl):
    # the thin element's faces are taken at first order: every height stays
    # non-negative and the volume is kept
    sim = front(20, cfl)
    v0 = sim.volume()
    r = sim.run(1.0, outputs=[0.25, 0.5, 1.0])
    assert np.all(r.h >= 0.0)
    assert abs(sim.volume() - v0) <= 1e-13 * v0


def test_the_first_order_faces_are_the_same_bits_in_blocks_and_on_threads():
    plain = front(1600, 1.0)
    plain._engine.blocked_passes(False)
    reference = plain.run(2.0, outputs=[1.0, 2.0])
    for threads in (1, 3):
        sim = front(1600, 1.0, threads)
        r = sim.run(2.0, outputs=[1.0, 2.0])
        assert sim.steps == plain.steps
        np.testing.assert_array_equal(r.h, reference.h)
        np.testing.assert_array_equal(r.q, reference.q)


def test_a_young_rarefaction_is_no_less_accurate_at_a_courant_number_near_1():
    # the wet dam break's fan and its tail carry what its first steps, while
    # it spans a few elements, got wrong; in steps of the Courant limit from
    # the start L1(h) at cfl 0.9 was 1.27 times that at 0.3 (N = 1000), the
    # steps of a young fan held to its spreading make it no worse
    def l1(cfl):
        s = builtin("dam-break-wet").with_options(cells=1000, scheme="hancock", limiter="mc", cfl=cfl)
        r = runner.build(s).run(s.end_time)
        h_exact, _ = s.analytic.h_u(r.x, s.end_time)
        return float(np.mean(np.abs(r.h[-1] - h_exact)))

    assert l1(0.9) <= 1.1 * l1(0.3)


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
