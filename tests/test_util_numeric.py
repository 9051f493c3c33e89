"""The exported numeric helpers (max, min, _gradient, _gradient2,
_compute_speed, _limit_old, pi), called through ctypes.

Results are compared bit for bit: each slow reference below evaluates the
same expressions in the same order in IEEE double arithmetic, so any
reordering, fused multiply-add or reciprocal in the C code shows up."""

import ctypes
import math
import struct
from ctypes import POINTER, c_double, c_int

import numpy as np
import pytest

NAN = math.nan
INF = math.inf
SEED = 20240603


def bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def same(a, b):
    """Equal as doubles, signed zeros told apart; any NaN matches any NaN."""
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return bits(a) == bits(b)


def div(a, b):
    """IEEE division, which Python's float refuses for a zero divisor."""
    with np.errstate(all="ignore"):
        return float(np.float64(a) / np.float64(b))


@pytest.fixture(scope="module")
def c(lib):
    """Private prototypes, so that no other test's argtypes interfere."""
    pd = POINTER(c_double)

    def bind(name, restype, *argtypes):
        return ctypes.CFUNCTYPE(restype, *argtypes)((name, lib))

    class C:
        max = bind("max", c_double, c_double, c_double)
        min = bind("min", c_double, c_double, c_double)
        gradient = bind("_gradient", c_int, *[c_double] * 9, pd, pd)
        gradient2 = bind("_gradient2", c_int, *[c_double] * 6, pd, pd)
        compute_speed = bind("_compute_speed", c_double, pd, pd, c_double, c_double)
        limit_old = bind("_limit_old", None, c_int, c_double, pd, pd, pd, pd)

    return C


def edge_doubles():
    return [0.0, -0.0, 1.0, -1.0, 0.5, 3.0, 1e-300, -1e300, INF, -INF, NAN]


def random_doubles(rng, n, edge_share=0.2):
    """Mostly moderate values, with a share of edge values (zeros, infinities, NaN) mixed in."""
    values = rng.uniform(-4.0, 4.0, n)
    values[rng.random(n) < 0.1] = 0.0
    edges = np.array(edge_doubles())
    pick = rng.random(n) < edge_share
    values[pick] = rng.choice(edges, pick.sum())
    return [float(v) for v in values]


# --- pi ---------------------------------------------------------------------


def test_pi_is_the_15_digit_constant(lib):
    value = c_double.in_dll(lib, "pi").value
    assert bits(value) == 0x400921FB54442D11
    assert value == 3.14159265358979
    assert value != math.pi


def test_pi_lives_in_read_only_memory(lib):
    try:
        with open("/proc/self/maps") as maps:
            lines = maps.readlines()
    except OSError:
        pytest.skip("no /proc/self/maps on this platform")
    address = ctypes.addressof(c_double.in_dll(lib, "pi"))
    for line in lines:
        span, perms = line.split()[:2]
        low, high = (int(part, 16) for part in span.split("-"))
        if low <= address < high:
            assert perms.startswith("r") and perms[1] == "-", line
            return
    pytest.fail("pi is not in any mapping")


# --- max / min --------------------------------------------------------------

# (x, y, max(x, y), min(x, y)): only a strict comparison picks the first.
COMPARISONS = [
    (3.0, 3.0, 3.0, 3.0),
    (2.0, 5.0, 5.0, 2.0),
    (5.0, 2.0, 5.0, 2.0),
    (-0.0, 0.0, 0.0, 0.0),
    (0.0, -0.0, -0.0, -0.0),
    (NAN, 1.0, 1.0, 1.0),
    (1.0, NAN, NAN, NAN),
    (-INF, INF, INF, -INF),
]


@pytest.mark.parametrize(("x", "y", "larger", "smaller"), COMPARISONS)
def test_comparisons(c, x, y, larger, smaller):
    assert same(c.max(x, y), larger)
    assert same(c.min(x, y), smaller)


def test_comparisons_give_the_second_unless_strictly_ordered(c):
    edges = edge_doubles()
    for x in edges:
        for y in edges:
            assert same(c.max(x, y), x if x > y else y), (x, y)
            assert same(c.min(x, y), x if x < y else y), (x, y)


# --- gradients --------------------------------------------------------------


def gradient_reference(x0, y0, x1, y1, x2, y2, q0, q1, q2):
    det = (y2 - y0) * (x1 - x0) - (y1 - y0) * (x2 - x0)
    dqdx = div((y2 - y0) * (q1 - q0) - (y1 - y0) * (q2 - q0), det)
    dqdy = div((x1 - x0) * (q2 - q0) - (x2 - x0) * (q1 - q0), det)
    return dqdx, dqdy


def gradient2_reference(x0, y0, x1, y1, q0, q1):
    length_squared = (x1 - x0) * (x1 - x0) + (y1 - y0) * (y1 - y0)
    return div((x1 - x0) * (q1 - q0), length_squared), div((y1 - y0) * (q1 - q0), length_squared)


def call_gradient(c, *args):
    dqdx, dqdy = c_double(-7.0), c_double(-7.0)
    status = c.gradient(*args, ctypes.byref(dqdx), ctypes.byref(dqdy))
    return status, dqdx.value, dqdy.value


def call_gradient2(c, *args):
    dqdx, dqdy = c_double(-7.0), c_double(-7.0)
    status = c.gradient2(*args, ctypes.byref(dqdx), ctypes.byref(dqdy))
    return status, dqdx.value, dqdy.value


@pytest.mark.parametrize(
    ("points", "values", "expected"),
    [
        ((0, 0, 1, 0, 0, 1), (1, 3, 6), (2.0, 5.0)),
        # a plane q = 1 + 2x - 3y through a skewed triangle
        ((1, 1, 4, 2, 2, 5), (0.0, 3.0, -10.0), (2.0, -3.0)),
        # collinear points: det = 0, the quotients are IEEE infinities or NaN
        ((0, 0, 1, 1, 2, 2), (0, 1, 3), (-INF, INF)),
        ((0, 0, 1, 1, 2, 2), (0, 1, 2), (NAN, NAN)),
    ],
)
def test_gradient_cases(c, points, values, expected):
    status, dqdx, dqdy = call_gradient(c, *points, *values)
    assert status == 0
    assert same(dqdx, expected[0]) and same(dqdy, expected[1])


@pytest.mark.parametrize(
    ("segment", "values", "expected"),
    [
        ((1, 2, 4, 6), (10, 20), (1.2, 1.6)),
        ((0, 0, 0, -2), (1, 5), (0.0, -2.0)),
        ((3, 3, 3, 3), (1, 2), (NAN, NAN)),
    ],
)
def test_gradient2_cases(c, segment, values, expected):
    status, dqdx, dqdy = call_gradient2(c, *segment, *values)
    assert status == 0
    assert same(dqdx, expected[0]) and same(dqdy, expected[1])


def test_gradients_match_reference_on_random_input(c):
    rng = np.random.default_rng(SEED)
    for _ in range(3000):
        args = random_doubles(rng, 9, edge_share=0.05)
        # Snap some points onto each other or onto a line: zero determinants.
        if rng.random() < 0.15:
            args[4], args[5] = args[0], args[1]
        if rng.random() < 0.1:
            args[2], args[3] = 2 * args[0], 2 * args[1]
        status, dqdx, dqdy = call_gradient(c, *args)
        want = gradient_reference(*args)
        assert status == 0
        assert same(dqdx, want[0]) and same(dqdy, want[1]), args

        args2 = args[:4] + args[6:8]
        status, dqdx, dqdy = call_gradient2(c, *args2)
        want = gradient2_reference(*args2)
        assert status == 0
        assert same(dqdx, want[0]) and same(dqdy, want[1]), args2


# --- _compute_speed ---------------------------------------------------------


def compute_speed_reference(uh, h, epsilon, h0):
    """Returns (u, uh, h) after the call."""
    if h < epsilon:
        return 0.0, 0.0, 0.0
    u = div(uh, h + div(h0, h))
    return u, h * u, h


def call_compute_speed(c, uh, h, epsilon, h0):
    uh_c, h_c = c_double(uh), c_double(h)
    u = c.compute_speed(ctypes.byref(uh_c), ctypes.byref(h_c), epsilon, h0)
    return u, uh_c.value, h_c.value


@pytest.mark.parametrize(
    ("uh", "h", "epsilon", "h0", "expected"),
    [
        (3.0, 0.5, 0.0, 0.25, (3.0, 1.5, 0.5)),
        (2.0, 0.5, 0.5, 0.0, (4.0, 2.0, 0.5)),  # h == epsilon is wet
        (2.0, 0.25, 0.5, 0.0, (0.0, 0.0, 0.0)),  # dry: emptied
        (2.0, NAN, 0.5, 0.0, (NAN, NAN, NAN)),  # NaN height is not dry
        (1.0, 0.0, 0.0, 0.0, (NAN, NAN, 0.0)),  # 0 + 0/0
        (1.0, 0.0, 0.0, 1.0, (0.0, 0.0, 0.0)),  # 1 / (0 + inf)
    ],
)
def test_compute_speed_cases(c, uh, h, epsilon, h0, expected):
    got = call_compute_speed(c, uh, h, epsilon, h0)
    assert all(same(g, e) for g, e in zip(got, expected)), got


def test_compute_speed_matches_reference_on_random_input(c):
    rng = np.random.default_rng(SEED + 1)
    for _ in range(5000):
        uh, h, epsilon, h0 = random_doubles(rng, 4)
        if rng.random() < 0.1:
            epsilon = h
        got = call_compute_speed(c, uh, h, epsilon, h0)
        want = compute_speed_reference(uh, h, epsilon, h0)
        assert all(same(g, w) for g, w in zip(got, want)), ((uh, h, epsilon, h0), got, want)


# --- _limit_old -------------------------------------------------------------


def limit_old_reference(n, beta, qc, qv, qmin, qmax):
    """Returns the rewritten vertex values as a new list."""
    qv = list(qv)
    for k in range(n):
        phi = 1.0
        dq = [0.0, 0.0, 0.0]
        for i in range(3):
            dq[i] = qv[3 * k + i] - qc[k]
            r = 1.0
            if dq[i] > 0:
                r = (qmax[k] - qc[k]) / dq[i]
            if dq[i] < 0:
                r = (qmin[k] - qc[k]) / dq[i]
            bound = beta * r if beta * r < 1.0 else 1.0
            if phi > bound:
                phi = bound
        for i in range(3):
            qv[3 * k + i] = qc[k] + phi * dq[i]
    return qv


def call_limit_old(c, n, beta, qc, qv, qmin, qmax):
    """Runs the C limiter on copies; returns the new qv and checks that the
    read-only arrays were left alone."""
    arrays = [np.array(a, dtype=np.float64) for a in (qc, qv, qmin, qmax)]
    before = [a.copy() for a in arrays]
    pointers = [a.ctypes.data_as(POINTER(c_double)) for a in arrays]
    c.limit_old(n, beta, *pointers)
    for index in (0, 2, 3):
        assert arrays[index].tobytes() == before[index].tobytes()
    return [float(v) for v in arrays[1]]


@pytest.mark.parametrize(
    ("beta", "qc", "qv", "qmin", "qmax", "expected"),
    [
        # ratios 0.5, 0.5, 1: phi = 0.5
        (1.0, 1.0, (1.5, 0.0, 1.25), 0.5, 1.25, (1.25, 0.5, 1.125)),
        (2.0, 1.0, (1.5, 0.0, 1.25), 0.5, 1.25, (1.5, 0.0, 1.25)),
        # a vertex at the centroid value caps phi at beta
        (0.5, 1.0, (1.0, 2.0, 0.0), -1.0, 3.0, (1.0, 1.5, 0.5)),
        (1.0, 1.0, (1.0, 2.0, 0.0), -1.0, 3.0, (1.0, 2.0, 0.0)),
        # centroid above its upper bound: phi = -0.5 flips the deviations
        (1.0, 1.0, (2.0, 0.5, 1.0), 0.0, 0.5, (0.5, 1.25, 1.0)),
        # NaN upper bound: positive deviations unlimited, the negative one limits
        (1.0, 1.0, (1.5, 0.0, 1.25), 0.5, NAN, (1.25, 0.5, 1.125)),
        # beta = 0 and one finite ratio: every vertex collapses to the centroid
        (0.0, 1.0, (1.5, 0.0, 1.25), 0.5, 1.25, (1.0, 1.0, 1.0)),
        (0.0, 1.0, (1.0, 2.0, 0.5), NAN, NAN, (1.0, 1.0, 1.0)),  # zero deviation
        # beta = 0 and only NaN ratios: phi stays 1, nothing moves
        (0.0, 1.0, (1.5, 0.0, 1.25), NAN, NAN, (1.5, 0.0, 1.25)),
        # phi only moves to a strictly smaller bound: -0 is kept against +0
        (0.0, -0.0, (1.0, -1.0, -2.0), -1.0, -1.0, (-0.0, 0.0, 0.0)),
        # a NaN vertex leaves r = 1 for itself and NaN on its way back
        (1.0, 1.0, (NAN, 0.0, 1.25), 0.5, 1.25, (NAN, 0.5, 1.125)),
    ],
)
def test_limit_old_cases(c, beta, qc, qv, qmin, qmax, expected):
    got = call_limit_old(c, 1, beta, [qc], qv, [qmin], [qmax])
    assert all(same(g, e) for g, e in zip(got, expected)), got


@pytest.mark.parametrize("n", [0, -1, -100])
def test_limit_old_without_elements_changes_nothing(c, n):
    qv = [1.5, 0.0, 1.25]
    assert call_limit_old(c, n, 1.0, [1.0], qv, [0.5], [1.25]) == qv


def test_limit_old_matches_reference_on_random_input(c):
    """Elements in a batch are limited independently and in place; NaN bounds,
    zero deviations and centroids outside their bounds all occur."""
    rng = np.random.default_rng(SEED + 2)
    for _ in range(300):
        n = int(rng.integers(1, 12))
        beta = float(rng.choice([0.0, 0.5, 1.0, 1.5, 2.0, float(rng.uniform(0, 2)), NAN]))
        qc = rng.uniform(-2, 2, n)
        qv = rng.uniform(-3, 3, 3 * n)
        qmin = qc - rng.uniform(-0.5, 2, n)  # sometimes above the centroid
        qmax = qc + rng.uniform(-0.5, 2, n)  # sometimes below it
        at_centroid = rng.random(3 * n) < 0.15
        qv[at_centroid] = np.repeat(qc, 3)[at_centroid]
        qmin[rng.random(n) < 0.1] = NAN
        qmax[rng.random(n) < 0.1] = NAN
        qv[rng.random(3 * n) < 0.03] = NAN
        args = [[float(v) for v in a] for a in (qc, qv, qmin, qmax)]
        got = call_limit_old(c, n, beta, *args)
        want = limit_old_reference(n, beta, *args)
        assert all(same(g, w) for g, w in zip(got, want)), (n, beta, args, got, want)
