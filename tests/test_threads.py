"""The flux module's sweep in fixed blocks on threads: the same rates, speeds
and step as one call of the module over the whole mesh, bit for bit, on any
number of threads; and how the number of threads is chosen."""

import multiprocessing
import os

import numpy as np
import pytest

import channel_domain_ext
import openchannel as oc
from openchannel.cli import main
from openchannel.engine import SWEEP_BLOCK, choose_threads
from openchannel.scenarios import runner


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


def random_state(sim, seed):
    """Vertex and slot values of a channel with dry stretches, shorelines,
    a bed that steps and flow both ways, written into the domain."""
    rng = np.random.default_rng(seed)
    d = sim.domain
    n = sim.mesh.size
    z = np.round(rng.normal(0.0, 0.3, (n, 2)), 1)  # equal beds at many faces
    h = np.maximum(rng.normal(0.5, 0.4, (n, 2)), 0.0)
    h[rng.random(n) < 0.1] = 0.0
    u = np.where(h > 0.0, rng.normal(0.0, 1.5, (n, 2)), 0.0)
    for q, v in ((d.area, h), (d.discharge, h * u), (d.elevation, z), (d.height, h),
                 (d.velocity, u), (d.width, 1.0 + rng.random((n, 2)))):
        q.vertex_values[:] = v
        q.boundary_values[:] = rng.random(q.boundary_values.size)
    d.height.boundary_values[0] = 0.0


def shuffled_chain(sim, seed):
    """The chain's elements in a random order and with random ends: element
    p[i] follows p[i - 1], so that most neighbours lie in other blocks."""
    rng = np.random.default_rng(seed)
    n = sim.mesh.size
    p = rng.permutation(n)
    flip = rng.random(n) < 0.5  # the element's end 0 faces downstream
    nb = np.empty((n, 2), np.int32)
    nv = np.zeros((n, 2), np.int32)
    for i, k in enumerate(p):
        up = (k, 1 if flip[k] else 0)  # the end of k facing upstream
        down = (k, 0 if flip[k] else 1)
        if i == 0:
            nb[up] = -1
        else:
            j = p[i - 1]
            nb[up], nv[up] = j, 0 if flip[j] else 1
        if i == n - 1:
            nb[down] = -2
        else:
            j = p[i + 1]
            nb[down], nv[down] = j, 1 if flip[j] else 0
    # the engine holds these arrays and reads them when the blocks are made
    for a, v in ((sim.domain.neighbours, nb), (sim.domain.neighbour_vertices, nv)):
        a.flags.writeable = True
        a[:] = v
        a.flags.writeable = False


# (cells, connectivity, bound): every block count from one to several with
# a short last block; a bound above every limit, and one below them all,
# which comes back unchanged. "limit at the cut": the step is the limit that
# the last element of the first block takes from its end-1 neighbour, a
# short element in the next block.
CASES = [
    (SWEEP_BLOCK + 1, "chain", 1e300),
    (3 * SWEEP_BLOCK + 37, "chain", 1e300),
    (2 * SWEEP_BLOCK + 3, "limit at the cut", 1e300),
    (3 * SWEEP_BLOCK + 37, "shuffled", 1e300),
    (5 * SWEEP_BLOCK, "shuffled", 1e-9),
]


@pytest.mark.parametrize("cells, connectivity, bound", CASES)
def test_the_blocked_sweep_gives_the_module_s_results_on_every_thread_count(cells, connectivity, bound):
    lengths = np.random.default_rng(cells).uniform(0.05, 0.3, cells)
    k = SWEEP_BLOCK - 1
    if connectivity == "limit at the cut":
        lengths[k + 1] = 1e-4
    sim = oc.Simulation(oc.Mesh(np.concatenate([[0.0], np.cumsum(lengths)])), depth=1.0, threads=1)
    if connectivity == "shuffled":
        shuffled_chain(sim, cells)
    random_state(sim, cells)
    d = sim.domain
    if connectivity == "limit at the cut":
        # fast through element k, slow in k + 1 beyond its end 0
        for q, v in ((d.elevation, 0.0), (d.height, 1.0), (d.area, 1.0), (d.width, 1.0)):
            q.vertex_values[k:k + 3] = v
        d.velocity.vertex_values[k:k + 3] = [[40.0, 20.0], [0.0, 0.0], [0.0, 0.0]]
        d.discharge.vertex_values[k:k + 3] = d.velocity.vertex_values[k:k + 3]
        dt = channel_domain_ext.compute_fluxes_channel_ext(bound, d, *d.quantities)
        assert dt == 0.5 * d.CFL * sim.mesh.lengths[k + 1] / d.max_speed_array[k]
    dt = channel_domain_ext.compute_fluxes_channel_ext(bound, d, *d.quantities)
    expected = [bits(a).copy() for a in (d.area.explicit_update, d.discharge.explicit_update,
                                         d.max_speed_array)]
    assert dt < bound or bound < 1e-6  # the limits do lower the step
    for threads in (1, 2, 3, 8):
        sim._engine.set_threads(threads)
        assert sim._engine.threads() == (1 if threads == 1 else min(threads, -(-cells // SWEEP_BLOCK)))
        for a in (d.area.explicit_update, d.discharge.explicit_update, d.max_speed_array):
            a[:] = np.nan
        got = sim._engine.flux(bound)
        assert bits(got) == bits(dt), threads
        for a, b in zip((d.area.explicit_update, d.discharge.explicit_update, d.max_speed_array),
                        expected):
            assert np.array_equal(bits(a), b), threads


def dam_break_over_a_bump(threads, cells=3 * SWEEP_BLOCK + 5):
    return oc.Simulation(
        oc.Mesh.uniform(25.0, cells),
        bed=lambda x: np.maximum(0.0, 0.2 - 0.05 * (x - 10.0) ** 2),
        stage=lambda x: np.where(x < 5.0, 0.5, 0.1),
        upstream="reflective", downstream=oc.Transmissive(), manning=0.02, threads=threads)


def test_a_run_is_the_same_on_every_thread_count():
    runs = []
    for threads in (1, 2, 4):
        sim = dam_break_over_a_bump(threads)
        r = sim.run(until=1.0, outputs=[0.5, 1.0])
        runs.append((r, sim.domain))
        assert sim._engine.threads() == threads
    (r1, d1), *others = runs
    assert r1.diagnostics.steps > 50
    for r, d in others:
        for name in ("h", "q", "u"):
            assert np.array_equal(bits(getattr(r, name)), bits(getattr(r1, name))), name
        for f in oc.Diagnostics.FIELDS:
            assert np.array_equal(np.asarray(getattr(r.diagnostics, f)),
                                  np.asarray(getattr(r1.diagnostics, f))), f


def _run_in_child(sim, queue):
    queue.put(sim.run(until=0.5).h[-1])


@pytest.mark.skipif(not hasattr(os, "fork"), reason="fork only")
def test_a_simulation_forked_with_its_threads_runs_in_the_child():
    sim = dam_break_over_a_bump(3)
    sim.run(until=0.2)  # the pool's threads are running in the parent
    ctx = multiprocessing.get_context("fork")
    queue = ctx.Queue()
    child = ctx.Process(target=_run_in_child, args=(sim, queue))
    child.start()
    try:
        h_child = queue.get(timeout=60)
    finally:
        child.join(timeout=60)
    assert child.exitcode == 0
    assert np.array_equal(bits(h_child), bits(sim.run(until=0.5).h[-1]))


# (cells, threads, OPENCHANNEL_THREADS, expected threads or words of the error)
CHOICES = [
    (1000, None, None, 1),
    (8_191, None, None, 1),
    (8_192, None, None, 4),
    (10_000, None, None, 4),
    (100_000, None, None, 8),
    (10_000_000, None, None, 8),
    (100_000, 1, None, 1),
    (100, 6, None, 6),
    (100, None, "5", 5),
    (100_000, None, "auto", 8),
    (100_000, 2, "7", 2),  # the argument wins over the environment
    (100, 0, None, "threads must be a whole number >= 1"),
    (100, 2.0, None, "threads must be a whole number >= 1"),
    (100, True, None, "threads must be a whole number >= 1"),
    (100, "many", None, "threads must be a whole number >= 1"),
    (100, None, "0", "OPENCHANNEL_THREADS must be a whole number >= 1"),
    (100, None, "lots", "OPENCHANNEL_THREADS must be a whole number >= 1"),
]


@pytest.mark.parametrize("cells, threads, env, expected", CHOICES)
def test_the_number_of_threads_is_chosen_from_the_mesh_unless_given(monkeypatch, cells, threads,
                                                                    env, expected):
    monkeypatch.setattr("openchannel.engine.available_cores", lambda: 15)
    if env is None:
        monkeypatch.delenv("OPENCHANNEL_THREADS", raising=False)
    else:
        monkeypatch.setenv("OPENCHANNEL_THREADS", env)
    if isinstance(expected, str):
        with pytest.raises(ValueError, match=expected):
            choose_threads(cells, threads)
    else:
        assert choose_threads(cells, threads) == expected


def test_the_automatic_choice_takes_no_more_threads_than_cores(monkeypatch):
    monkeypatch.delenv("OPENCHANNEL_THREADS", raising=False)
    monkeypatch.setattr("openchannel.engine.available_cores", lambda: 2)
    assert choose_threads(10_000_000) == 2


@pytest.fixture
def engine_threads(monkeypatch):
    """The threads of the sweep of every simulation a scenario builds, in order."""
    seen = []
    build = runner.build

    def spy(scenario, threads=None):
        sim = build(scenario, threads)
        seen.append(sim._engine.threads())
        return sim

    monkeypatch.setattr(runner, "build", spy)
    return seen


def test_the_command_runs_on_the_threads_it_is_given_and_refuses_a_bad_environment(
        tmp_path, monkeypatch, capsys, engine_threads):
    monkeypatch.delenv("OPENCHANNEL_THREADS", raising=False)
    argv = ["run", "dam-break-wet", "--cells", str(2 * SWEEP_BLOCK), "--end", "0.5",
            "--formats", "csv", "-q"]
    assert main(argv + ["--threads", "2", "--out", str(tmp_path / "a")]) == 0
    assert engine_threads == [2]
    monkeypatch.setenv("OPENCHANNEL_THREADS", "none")
    assert main(argv + ["--out", str(tmp_path / "b")]) == 2
    assert "OPENCHANNEL_THREADS must be a whole number" in capsys.readouterr().err
    assert not (tmp_path / "b").exists()


@pytest.mark.parametrize("name, options", [("dam-break-wet", {"cells": 4 * SWEEP_BLOCK}),
                                           ("confluence", {})])
def test_an_ensemble_member_runs_on_one_thread_whatever_the_environment(monkeypatch, name, options):
    from openchannel import engine, ensemble
    from openchannel.scenarios.builtin import resolve_any

    chosen = []
    choose = engine.choose_threads

    def spy(cells, threads=None):
        chosen.append(choose(cells, threads))
        return chosen[-1]

    scenario = resolve_any(name).with_options(end_time=0.1, **options)
    monkeypatch.setattr(engine, "choose_threads", spy)
    monkeypatch.setenv("OPENCHANNEL_THREADS", "4")
    assert ensemble.run_member(scenario, {})["status"] == "ok"
    # every model the member builds, its checks' included, on one thread
    assert chosen and set(chosen) == {1}


def test_a_network_runs_the_same_on_every_thread_count():
    from openchannel.model.network import Junction, Network, Reach

    def network(threads):
        # two long reaches into a short one: parts of several blocks and of one
        reaches = [
            Reach("a", length=600.0, cells=2 * SWEEP_BLOCK + 7, bed=lambda x: 0.002 * (600.0 - x),
                  stage=lambda x: np.where(x < 300.0, 2.5, 1.6), manning=0.03),
            Reach("b", length=500.0, cells=SWEEP_BLOCK + 3, bed=lambda x: 0.001 * (500.0 - x),
                  stage=1.6, manning=0.03),
            Reach("c", length=100.0, cells=40, stage=1.6, downstream=oc.Transmissive()),
        ]
        return Network(reaches, [Junction("j", ["a:end", "b:end", "c:start"])], threads=threads)

    runs = []
    for threads in (1, 3):
        net = network(threads)
        assert net._engine.threads() == threads
        runs.append(net.run(20.0, [10.0, 20.0]))
    (r1, r3) = runs
    for name in ("h", "q"):
        assert np.array_equal(bits(getattr(r3, name)), bits(getattr(r1, name))), name
    assert np.array_equal(bits(r3.diagnostics.dt), bits(r1.diagnostics.dt))
    assert r1.diagnostics.steps > 20


# (scheme, limiter, manning, width): the default's sharpened later stages,
# the other schemes' updates and combinations, friction and widths
STAGED = [
    ("ssprk43", "adaptive", 0.03, {"x": [0.0, 400.0, 900.0], "b": [2.0, 3.5, 1.5]}),
    ("ssprk43", "minmod", None, 1.0),
    ("rk3", "mc", 0.03, 1.0),
    ("rk2", "vanleer", None, {"x": [0.0, 900.0], "b": [1.0, 3.0]}),
    ("euler", "minmod", 0.03, 1.0),
]


@pytest.mark.parametrize("scheme, limiter, manning, width", STAGED, ids=[f"{s[0]}-{s[1]}" for s in STAGED])
def test_the_stages_in_blocks_are_the_passes_bit_for_bit(scheme, limiter, manning, width):
    # A channel of more than one block runs each stage's passes in the
    # sweep's blocks on the pool (the update fused with the sweep and with
    # the next stage's differences), against the same passes one after the
    # other over the whole: the same states, steps and books on any number
    # of threads. Water runs onto a dry slope (round-off negatives at the
    # front, later stages that undercut the step and are taken again), with
    # an imposed inflow, lateral inflows, and a last block of one element.
    nodes = np.cumsum(np.r_[0.0, np.random.default_rng(5).uniform(0.35, 0.65, 3 * SWEEP_BLOCK + 1)])

    def make(threads):
        lateral = [oc.PointInflow(200.0, 0.05),
                   oc.ReachInflow(500.0, 700.0, oc.TimeSeries([[0.0, 0.0], [6.0, 0.01]]))]
        return oc.Simulation(nodes, bed=lambda x: 0.2 * np.exp(-(((x - 300.0) / 80.0) ** 2)) + 0.001 * (x - 400.0) * (x > 400.0),
                             stage=lambda x: np.where(x < 400.0, 1.0, 0.0), manning=manning, width=width,
                             lateral=lateral, upstream=oc.Discharge(Q=0.3), downstream=oc.Transmissive(),
                             scheme=scheme, limiter=limiter, threads=threads)

    plain = make(1)
    plain._engine.blocked_passes(False)
    reference = plain.run(20.0, outputs=[10.0, 20.0])
    if scheme in ("ssprk43", "rk3"):
        assert plain._engine.sweeps()[0] > plain.steps * (4 if scheme == "ssprk43" else 3)  # some steps retried
    assert np.any(reference.h[-1] == 0.0) and np.any(reference.h[-1] > 0.1)
    for threads in (1, 3, 8):
        sim = make(threads)
        r = sim.run(20.0, outputs=[10.0, 20.0])
        assert sim.steps == plain.steps
        for name in ("h", "q", "u"):
            assert np.array_equal(bits(getattr(r, name)), bits(getattr(reference, name))), (threads, name)
        for f in oc.Diagnostics.FIELDS:
            assert np.array_equal(np.asarray(getattr(r.diagnostics, f)),
                                  np.asarray(getattr(reference.diagnostics, f))), (threads, f)
        assert np.array_equal(bits(r.envelope.rows), bits(reference.envelope.rows)), threads
        assert sim.volume() == plain.volume()
