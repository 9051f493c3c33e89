"""The module's sweep over the faces of a chain against its element sweep,
bit for bit.

The face sweep (the capsule ``channel_domain_ext._faces.v1``) forms each
face's flux once; on a chain of elements it must give every element the
very rates, speed and Courant candidates of the element sweep
``_compute_fluxes_channel_ext`` (which tests/test_kernel.py checks against
the plain-Python twin), and the same step, over the whole chain or over any
range of its elements. NaN counts as one value (IEEE leaves its sign and
payload to the hardware); -0.0 and +0.0 differ.
"""

import ctypes
import math
import os
import random
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import channel_domain_ext
import reference
from channel_case import chain as chain_objects
from channel_case import outputs as method_outputs
from channel_case import sweep_signature
from reference import DISCHARGE, HEIGHT, VELOCITY, WIDTH

DOUBLE_P = ctypes.POINTER(ctypes.c_double)
INT32_P = ctypes.POINTER(ctypes.c_int32)
SENTINEL = -12345.5


def faces_routine():
    """The face sweep from its capsule, callable with the interpreter lock held."""
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype = ctypes.c_void_p
    get.argtypes = [ctypes.py_object, ctypes.c_char_p]
    address = get(channel_domain_ext._faces, b"channel_domain_ext._faces.v1")
    prototype = ctypes.PYFUNCTYPE(
        ctypes.c_double, *([ctypes.c_double] * 5 + [DOUBLE_P] * 13 + [ctypes.c_int32] * 2
                           + [DOUBLE_P, DOUBLE_P, ctypes.c_int32, DOUBLE_P, ctypes.c_int32, ctypes.c_int32]))
    return prototype(address)


FACES = faces_routine()


@pytest.fixture(scope="module")
def element_sweep(lib):
    return sweep_signature(lib)


def pointer(a, kind=DOUBLE_P):
    return a.ctypes.data_as(kind)


def same_bits(a, b):
    """Equal IEEE patterns, every NaN one value."""
    a, b = np.atleast_1d(np.asarray(a, dtype=np.float64)), np.atleast_1d(np.asarray(b, dtype=np.float64))
    return a.shape == b.shape and bool(np.all((np.isnan(a) & np.isnan(b)) | (a.view(np.uint64) == b.view(np.uint64))))


def random_chain(rng, n, *, widths="random", special=0.05, slots=3):
    """A chain case: per-vertex and per-slot states (six arrays each), the
    element measures, the two end slots and the settings."""
    vertex = np.empty((6, 2 * n))
    for v in range(2 * n):
        vertex[:, v] = reference.random_state(rng, special)
    boundary = np.empty((6, slots))
    for s in range(slots):
        boundary[:, s] = reference.random_state(rng, special)
    if widths == "ones":
        vertex[WIDTH] = 1.0
        boundary[WIDTH] = 1.0
    elif widths == "faces":
        # the engine's wide channels: both ends at a node share one width
        node = [rng.uniform(0.5, 3.0) for _ in range(n + 1)]
        for k in range(n):
            vertex[WIDTH, 2 * k], vertex[WIDTH, 2 * k + 1] = node[k], node[k + 1]
    # some faces see the same state on both sides, some stretches are dry
    for k in range(1, n):
        if rng.random() < 0.15:
            vertex[:, 2 * k] = vertex[:, 2 * k - 1]
    if rng.random() < 0.3:
        for k in range(0, n, 3):
            vertex[[DISCHARGE, HEIGHT, VELOCITY], 2 * k:2 * k + 2] = 0.0
    areas = np.array([rng.choice((0.0, math.nan, 1e-12, 3e-310)) if rng.random() < 0.03
                      else rng.uniform(1e-3, 3.0) for _ in range(n)])
    return dict(vertex=vertex, boundary=boundary, areas=areas,
                upstream=rng.randrange(slots), downstream=rng.randrange(slots),
                cfl=rng.choice((0.9, 1.0, rng.uniform(0.1, 1.5))),
                timestep=rng.choice((rng.uniform(1e-3, 10.0), math.inf, math.nan, 0.0)),
                epsilon=rng.choice((1e-12, 1e-6, 0.1)), g=rng.choice((9.81, rng.uniform(0.5, 20.0))),
                h0=rng.choice((0.0, 1e-6)))


def connectivity(case):
    """The chain's neighbours and neighbour_vertices, as the element sweep reads them."""
    n = len(case["areas"])
    neighbours = np.empty(2 * n, dtype=np.int32)
    facing = np.zeros(2 * n, dtype=np.int32)
    neighbours[0::2] = np.arange(n) - 1
    neighbours[1::2] = np.arange(n) + 1
    facing[0::2] = 1
    if n:
        neighbours[0] = -case["upstream"] - 1
        neighbours[-1] = -case["downstream"] - 1
    return neighbours, facing


def fresh_outputs(n):
    return [np.full(n + 4, SENTINEL) for _ in range(3)]


def faces(case, timestep=None, span=None, out=None):
    """(area update, discharge update, max speed, step) of the face sweep."""
    n = len(case["areas"])
    first, last = (0, n) if span is None else span
    au, du, ms = fresh_outputs(n) if out is None else out
    inputs = [np.ascontiguousarray(a) for a in (*case["vertex"], *case["boundary"])]
    dt = FACES(case["cfl"], case["timestep"] if timestep is None else timestep, case["epsilon"], case["g"],
               case["h0"], pointer(case["areas"]), *map(pointer, inputs), case["upstream"], case["downstream"],
               pointer(au), pointer(du), n, pointer(ms), first, last)
    return au, du, ms, dt


def elements(element_sweep, case):
    n = len(case["areas"])
    neighbours, facing = connectivity(case)
    au, du, ms = fresh_outputs(n)
    inputs = [np.ascontiguousarray(a) for a in (*case["vertex"], *case["boundary"])]
    dt = element_sweep(case["cfl"], case["timestep"], case["epsilon"], case["g"], case["h0"],
                       pointer(neighbours, INT32_P), pointer(facing, INT32_P), None, pointer(case["areas"]),
                       *map(pointer, inputs), pointer(au), pointer(du), n, pointer(ms))
    return au, du, ms, dt


def assert_same_outputs(actual, expected, n):
    for name, a, e in zip(("area update", "discharge update", "max speed"), actual[:3], expected[:3]):
        assert same_bits(a[:n], e[:n]), f"{name}: {a[:n]} != {e[:n]}"
        assert same_bits(a[n:], [SENTINEL] * 4), f"{name} written past the last element"
    assert same_bits(actual[3], expected[3]), f"step {actual[3]} != {expected[3]}"


@pytest.mark.parametrize("widths", ["random", "ones", "faces"])
@pytest.mark.parametrize("n", [0, 1, 2, 3, 4, 5, 7, 8, 9, 127, 128, 129, 131, 255, 256, 257, 300])
def test_the_face_sweep_gives_the_element_sweep_s_bits(element_sweep, n, widths):
    """Chains of every length around the vector width (4) and the block
    (128): a vector part and a scalar rest of faces and of elements; random
    states with NaN, infinities, signed zeros, dry ends and equal sides,
    and widths that differ at a face, are all 1, or are shared at a face."""
    rng = random.Random(1000 * n + len(widths))
    for _ in range(6 if n < 100 else 2):
        case = random_chain(rng, n, widths=widths)
        assert_same_outputs(faces(case), elements(element_sweep, case), n)


def test_a_long_chain_fetched_ahead_gives_the_same_bits(element_sweep):
    """From 2^15 elements on the sweep fetches each next block ahead."""
    n = (1 << 15) + 133
    case = random_chain(random.Random(8), n, widths="faces", special=0.01)
    assert_same_outputs(faces(case), elements(element_sweep, case), n)


@pytest.mark.parametrize("seed", range(6))
def test_the_face_sweep_matches_the_python_twin(seed):
    """The plain-Python twin of the element sweep on the same chains."""
    rng = random.Random(77 + seed)
    case = random_chain(rng, rng.randint(1, 40))
    neighbours, facing = connectivity(case)
    expected = reference.compute_fluxes(
        case["cfl"], case["timestep"], case["epsilon"], case["g"], case["h0"], neighbours.tolist(), facing.tolist(),
        case["areas"].tolist(), case["vertex"].tolist(), case["boundary"].tolist())
    n = len(case["areas"])
    actual = faces(case)
    for a, e in zip(actual[:3], expected[:3]):
        assert same_bits(a[:n], e)
    assert same_bits(actual[3], expected[3])


def spans(n):
    """Every range of a short chain; the pieces of a longer one cut at random."""
    if n <= 9:
        return [[(a, b)] for a in range(n + 1) for b in range(a, n + 1)]
    rng = random.Random(n)
    cuts = []
    for _ in range(6):
        points = sorted({0, n, *(rng.randrange(n + 1) for _ in range(rng.randint(1, 6)))})
        cuts.append(list(zip(points, points[1:])))
    return cuts


@pytest.mark.parametrize("n", [1, 2, 5, 9, 300, 1100])
def test_any_range_of_elements_gives_their_outputs_and_step(element_sweep, n):
    """A range [from, to) writes its elements' outputs alone, and pieces
    called in order, each with the step the one before returned, give the
    whole sweep's step: the last element of a range takes its end-1
    neighbour's candidate from beyond the range."""
    rng = random.Random(4242 + n)
    case = random_chain(rng, n, special=0.02)
    case["timestep"] = 50.0
    whole = elements(element_sweep, case)
    for pieces in spans(n):
        out = fresh_outputs(n)
        dt = case["timestep"]
        for first, last in pieces:
            before = [o.copy() for o in out]
            dt = faces(case, timestep=dt, span=(first, last), out=out)[3]
            for o, b in zip(out, before):
                outside = np.r_[0:first, last:n + 4]
                assert same_bits(o[outside], b[outside]), "written outside the range"
        covered = np.zeros(n, dtype=bool)
        for first, last in pieces:
            covered[first:last] = True
        for o, w in zip(out, whole):
            assert same_bits(o[:n][covered], w[:n][covered])
        if covered.all():
            assert same_bits(dt, whole[3])


def test_a_range_is_clamped_to_the_chain_and_an_empty_one_returns_the_step(element_sweep):
    rng = random.Random(5)
    case = random_chain(rng, 10)
    assert_same_outputs(faces(case, span=(-7, 99)), elements(element_sweep, case), 10)
    for span in ((4, 4), (6, 2), (10, 12), (-3, 0)):
        au, du, ms, dt = faces(case, timestep=0.25, span=span)
        assert dt == 0.25
        for o in (au, du, ms):
            assert same_bits(o, [SENTINEL] * 14)


@pytest.mark.parametrize("state, expected_speed", [
    ("dry", 0.0),        # every end degenerate: no speed, no limit, updates 0
    ("lake", None),      # still water on a flat bed: no flux, speed sqrt(g h)
    ("negative zero", 0.0),
])
def test_still_and_dry_chains(element_sweep, state, expected_speed):
    n = 11
    case = random_chain(random.Random(3), n, special=0.0)
    case["vertex"][[DISCHARGE, VELOCITY]] = 0.0
    case["boundary"][[DISCHARGE, VELOCITY]] = 0.0
    case["vertex"][WIDTH] = case["boundary"][WIDTH] = 1.0
    case["vertex"][2] = case["boundary"][2] = 0.0  # flat bed
    height = {"dry": 0.0, "lake": 1.5, "negative zero": -0.0}[state]
    case["vertex"][HEIGHT] = case["boundary"][HEIGHT] = height
    case["epsilon"], case["timestep"], case["g"] = 1e-6, 7.0, 9.81
    case["areas"] = np.linspace(0.5, 1.0, n)
    actual = faces(case)
    assert_same_outputs(actual, elements(element_sweep, case), n)
    speed = math.sqrt(9.81 * 1.5) if expected_speed is None else expected_speed
    assert np.all(actual[2][:n] == speed)
    assert np.all(actual[0][:n] == 0.0) and np.all(actual[1][:n] == 0.0)


@pytest.mark.parametrize("n", [1, 6, 133])
def test_the_face_sweep_gives_the_method_s_results(n):
    """Through the module's method on a chain of the framework's layout."""
    domain, quantities = chain_objects(n, np.random.default_rng(n))
    dt = channel_domain_ext.compute_fluxes_channel_ext(2.0, domain, *quantities)
    expected = method_outputs(domain, quantities)
    case = dict(vertex=np.array([q.vertex_values.ravel() for q in quantities]),
                boundary=np.array([q.boundary_values for q in quantities]), areas=domain.areas,
                upstream=0, downstream=1, cfl=domain.CFL, timestep=2.0, epsilon=domain.epsilon, g=domain.g,
                h0=domain.h0)
    actual = faces(case)
    for a, e in zip(actual[:3], expected):
        assert same_bits(a[:n], e)
    assert same_bits(actual[3], dt)


def test_the_capsule_names_its_signature():
    assert channel_domain_ext._faces.__class__.__name__ == "PyCapsule"
    assert "channel_domain_ext._faces.v1" in repr(channel_domain_ext._faces)


BASELINE = "CHANNEL_DOMAIN_EXT_BASELINE"


@pytest.mark.skipif(os.environ.get(BASELINE, "") not in ("", "0"),
                    reason="this run already uses the baseline copy")
def test_the_baseline_copy_gives_the_same_bits_too():
    """This file again, in an interpreter that loads the library with the
    baseline copy of both sweeps' vector loops forced."""
    env = dict(os.environ, **{BASELINE: "1"})
    result = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", __file__, "-k", "not baseline_copy"],
        capture_output=True, text=True, env=env, cwd=Path(__file__).parent, timeout=600)
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    assert " passed" in result.stdout
