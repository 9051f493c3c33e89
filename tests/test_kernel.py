"""The C flux kernel against its plain-Python twin, bit for bit.

Both routines are called through ctypes on the built module's file. Results
are compared by IEEE bit pattern, so -0.0 and +0.0 differ; every NaN counts
as the same value, since IEEE leaves a NaN's sign and payload to the
hardware.
"""

import ctypes
import math
import os
import random
import struct
import subprocess
import sys
from pathlib import Path

import pytest

import channel_domain_ext
import reference
from reference import AREA, DISCHARGE, ELEVATION, HEIGHT, VELOCITY, WIDTH

from isolation import run_in_child

DOUBLE_P = ctypes.POINTER(ctypes.c_double)
INT32_P = ctypes.POINTER(ctypes.c_int32)


def bits(x):
    if math.isnan(x):
        return "nan"
    return struct.unpack("<q", struct.pack("<d", x))[0]


def assert_same(actual, expected, what=""):
    """Element-wise bitwise equality of two float sequences (or floats)."""
    if isinstance(expected, float):
        actual, expected = [actual], [expected]
    actual, expected = list(actual), list(expected)
    assert len(actual) == len(expected), what
    bad = [
        (i, a, e) for i, (a, e) in enumerate(zip(actual, expected)) if bits(a) != bits(e)
    ]
    assert not bad, f"{what}: (index, kernel, reference) {bad[:5]}"


# ---------------------------------------------------------------------------
# ctypes bindings


GUARD = [-123.25, math.inf, -0.0, 5e-324]


class Kernel:
    def __init__(self, lib):
        flux = lib._flux_function_channel
        flux.restype = ctypes.c_int
        flux.argtypes = [DOUBLE_P] * 4 + [ctypes.c_double] * 3 + [DOUBLE_P, DOUBLE_P]
        self._flux = flux

        sweep = lib._compute_fluxes_channel_ext
        sweep.restype = ctypes.c_double
        sweep.argtypes = (
            [ctypes.c_double] * 5
            + [INT32_P, INT32_P, DOUBLE_P, DOUBLE_P]
            + [DOUBLE_P] * 12
            + [DOUBLE_P, DOUBLE_P, ctypes.c_int32, DOUBLE_P]
        )
        self._sweep = sweep

    def flux(self, o0, i0, i1, o1, g, epsilon, h0, sentinel=math.nan):
        """(mass, momentum, max_speed, return value); inputs checked unchanged."""
        states = [(ctypes.c_double * 6)(*s) for s in (o0, i0, i1, o1)]
        out = (ctypes.c_double * 2)(sentinel, sentinel)
        speed = ctypes.c_double(sentinel)
        rc = self._flux(*states, g, epsilon, h0, out, ctypes.byref(speed))
        for given, passed in zip((o0, i0, i1, o1), states):
            assert_same(list(passed), list(given), "flux input state written")
        return out[0], out[1], speed.value, rc

    def sweep(self, case, n=None, normals=None, outputs=None):
        """(area_update, discharge_update, max_speed, dt) from the C sweep.

        `outputs`: initial contents of the three output arrays (garbage by
        default). All inputs are checked to be unchanged afterwards.
        """
        count = len(case["areas"]) if n is None else n
        size = len(case["areas"])

        def doubles(values):
            return (ctypes.c_double * max(len(values), 1))(*values)

        def ints(values):
            return (ctypes.c_int32 * max(len(values), 1))(*values)

        neighbours = ints(case["neighbours"])
        neighbour_vertices = ints(case["neighbour_vertices"])
        areas = doubles(case["areas"])
        vertex = [doubles(v) for v in case["vertex_values"]]
        boundary = [doubles(b) for b in case["boundary_values"]]
        if outputs is None:
            outputs = [[math.nan, 1e300, -0.0, 7.0][i % 4] for i in range(size)]
        # guard entries behind the N outputs must survive the call
        guarded = list(outputs) + GUARD
        au, du, ms = doubles(guarded), doubles(guarded), doubles(guarded)
        normals_arg = None if normals is None else doubles(normals)

        dt = self._sweep(
            case["cfl"], case["timestep"], case["epsilon"], case["g"], case["h0"],
            neighbours, neighbour_vertices, normals_arg, areas,
            *vertex, *boundary, au, du, count, ms,
        )

        assert list(neighbours)[: len(case["neighbours"])] == list(case["neighbours"])
        assert list(neighbour_vertices)[: len(case["neighbour_vertices"])] == list(
            case["neighbour_vertices"]
        )
        assert_same(list(areas)[:size], case["areas"], "areas written")
        for q in range(6):
            given = case["vertex_values"][q]
            assert_same(list(vertex[q])[: len(given)], given, "vertex values written")
            given = case["boundary_values"][q]
            assert_same(list(boundary[q])[: len(given)], given, "boundary values written")
        for out in (au, du, ms):
            assert_same(list(out)[size:], GUARD, "written past the last element")
        return list(au)[:size], list(du)[:size], list(ms)[:size], dt


@pytest.fixture(scope="module")
def kernel(lib):
    return Kernel(lib)


def check_sweep(kernel, case, **kwargs):
    actual = kernel.sweep(case, **kwargs)
    expected = reference.compute_fluxes(**case)
    for name, a, e in zip(("area update", "discharge update", "max speed"), actual, expected):
        assert_same(a, e, name)
    assert_same(actual[3], expected[3], "time step")
    return actual


def check_flux(kernel, o0, i0, i1, o1, g, epsilon, h0):
    mass, momentum, speed, rc = kernel.flux(o0, i0, i1, o1, g, epsilon, h0)
    assert rc == 0
    assert_same(
        [mass, momentum, speed],
        list(reference.flux_function(o0, i0, i1, o1, g, epsilon, h0)),
        f"flux of {o0, i0, i1, o1, g, epsilon}",
    )
    return mass, momentum, speed


# ---------------------------------------------------------------------------
# Interface flux


def state(z=0.0, h=0.0, u=0.0, q=None, b=1.0, a=None):
    """A state in quantity order; discharge h*u and area h*b unless given."""
    return [h * b if a is None else a, h * u if q is None else q, z, h, u, b]


G = 9.8
EPS = 1e-6
LAKE = state(z=0.0, h=1.0)
WIDE_LAKE = state(z=0.0, h=1.0, b=2.5)
LOW_LAKE = state(z=0.5, h=0.5)
DRY = state(z=0.0, h=0.0)
DRY_HIGH = state(z=2.0, h=0.0)

FLUX_CASES = {
    # name: (o0, i0, i1, o1, epsilon, expected (mass, momentum, max_speed))
    "lake at rest": (LAKE, LAKE, LAKE, LAKE, EPS, (0.0, 0.0, math.sqrt(G))),
    # the width multiplies the end-0 pressure terms only: g/2 h^2 (1 - b)
    "width at end 0": (WIDE_LAKE, WIDE_LAKE, LAKE, LAKE, EPS, (0.0, G / 2 * (1 - 2.5), math.sqrt(G))),
    "width at end 1 ignored": (LAKE, LAKE, WIDE_LAKE, WIDE_LAKE, EPS, (0.0, 0.0, math.sqrt(G))),
    # g/2 (h_i1^2 - h_i0^2)
    "bed step inside element": (LAKE, LAKE, LOW_LAKE, LOW_LAKE, EPS, (0.0, -3.675, math.sqrt(G))),
    "higher bed outside end 0": (LOW_LAKE, LAKE, LAKE, LAKE, EPS, (0.0, 0.0, math.sqrt(G))),
    "dry element between dry neighbours": (DRY, DRY, DRY, DRY, EPS, (0.0, 0.0, 0.0)),
    # all reconstructed heights 0, both ends degenerate, correction still applied
    "held between dry higher neighbours": (
        DRY_HIGH, LAKE, state(z=0.0, h=0.5), DRY_HIGH, EPS, (0.0, -3.675, 0.0),
    ),
    # end 0 degenerate (dry, still), end 1 wet: end 0 adds no flux, the wet
    # end sets the speed
    "one degenerate end": (DRY, DRY, LAKE, LAKE, EPS, (0.0, G / 2, math.sqrt(G))),
    # dry water moving at 0.25 on both sides of end 0: d0 = 0.25
    "difference equal to epsilon is formed": (
        state(u=0.25, q=3.0), state(u=0.25, q=1.0), DRY, DRY, 0.25, (-3.0, -0.75, 0.25),
    ),
    "end-1 difference equal to epsilon is formed": (
        DRY, DRY, state(u=-0.25, q=2.0), state(u=-0.25, q=0.5), 0.25, (0.5, -0.125, 0.25),
    ),
    "difference just below epsilon is degenerate": (
        state(u=0.25, q=3.0), state(u=0.25, q=1.0), DRY, DRY, math.nextafter(0.25, 1.0),
        (0.0, 0.0, 0.0),
    ),
}


@pytest.mark.parametrize("name", FLUX_CASES)
def test_flux_cases(kernel, name):
    o0, i0, i1, o1, epsilon, expected = FLUX_CASES[name]
    result = check_flux(kernel, o0, i0, i1, o1, G, epsilon, 0.0)
    assert result == pytest.approx(expected, rel=1e-15, abs=1e-15)


def random_flux_args(rng):
    kind = rng.random()
    o0, i0, i1, o1 = (reference.random_state(rng, special=0.08) for _ in range(4))
    if kind < 0.1:  # all four equal
        i0, i1, o1 = list(o0), list(o0), list(o0)
    elif kind < 0.2:  # equal states across each end
        i0, o1 = list(o0), list(i1)
    elif kind < 0.3:  # still water, any bed
        for s in (o0, i0, i1, o1):
            s[VELOCITY] = s[DISCHARGE] = 0.0
    g = rng.choice((9.8, 9.81, 1.0, rng.uniform(0.1, 30.0), -9.8, 0.0))
    epsilon = rng.choice((1e-12, 1e-6, 1e-3, 0.5, rng.uniform(1e-9, 1.0)))
    h0 = rng.choice((0.0, 1e-6, math.nan, -5.0))
    return o0, i0, i1, o1, g, epsilon, h0


@pytest.mark.parametrize("seed", range(12))
def test_flux_random(kernel, seed):
    rng = random.Random(seed)
    for _ in range(400):
        check_flux(kernel, *random_flux_args(rng))


@pytest.mark.parametrize("seed", range(4))
def test_flux_ignores_area_end1_width_and_h0(kernel, seed):
    rng = random.Random(1000 + seed)
    for _ in range(200):
        o0, i0, i1, o1, g, epsilon, h0 = random_flux_args(rng)
        base = kernel.flux(o0, i0, i1, o1, g, epsilon, h0)
        changed = [list(s) for s in (o0, i0, i1, o1)]
        for s in changed:
            s[AREA] = rng.choice((math.nan, -1e300, rng.uniform(-9, 9)))
        changed[2][WIDTH] = rng.choice((math.nan, 0.0, 1e300))
        changed[3][WIDTH] = rng.choice((math.nan, -0.0, -7.0))
        other = kernel.flux(*changed, g, epsilon, rng.choice((math.nan, 1e9, -0.0)))
        assert_same(other, base, "area, end-1 width or h0 changed the flux")


def test_flux_negative_gravity_gives_nan(kernel):
    mass, momentum, speed = check_flux(kernel, LAKE, LAKE, LAKE, LAKE, -9.8, EPS, 0.0)
    assert math.isnan(momentum) and math.isnan(speed)


def test_flux_writes_results_over_any_content(kernel):
    for sentinel in (math.nan, 1e300, -0.0):
        out = (ctypes.c_double * 2)(sentinel, sentinel)
        speed = ctypes.c_double(sentinel)
        states = [(ctypes.c_double * 6)(*DRY) for _ in range(4)]
        assert kernel._flux(*states, G, EPS, 0.0, out, ctypes.byref(speed)) == 0
        assert_same([out[0], out[1], speed.value], [0.0, 0.0, 0.0], "dry flux")


# ---------------------------------------------------------------------------
# Sweep


def one_element_case(o0=LAKE, o1=LAKE, *, inside=(LAKE, LAKE), areas=(1.0,),
                     neighbours=(-1, -2), neighbour_vertices=(0, 0), **settings):
    """A sweep input whose boundary slots hold o0 (slot 0) and o1 (slot 1)."""
    case = dict(cfl=0.9, timestep=10.0, epsilon=EPS, g=G, h0=0.0,
                neighbours=list(neighbours), neighbour_vertices=list(neighbour_vertices),
                areas=list(areas),
                vertex_values=[[inside[0][q], inside[1][q]] for q in range(6)],
                boundary_values=[[o0[q], o1[q]] for q in range(6)])
    case.update(settings)
    return case


def chain_case(states, areas, *, left=LAKE, right=LAKE, **settings):
    """Elements k = 0..n-1 in a row, end 1 of k facing end 0 of k+1;
    `states` holds (end 0, end 1) per element; boundary slots 0 and 1 hold
    `left` and `right`."""
    n = len(areas)
    neighbours, neighbour_vertices = [], []
    for k in range(n):
        neighbours += [k - 1 if k > 0 else -1, k + 1 if k + 1 < n else -2]
        neighbour_vertices += [1, 0]
    case = dict(cfl=0.9, timestep=10.0, epsilon=EPS, g=G, h0=0.0,
                neighbours=neighbours, neighbour_vertices=neighbour_vertices,
                areas=list(areas),
                vertex_values=[[s[e][q] for s in states for e in (0, 1)] for q in range(6)],
                boundary_values=[[left[q], right[q]] for q in range(6)])
    case.update(settings)
    return case


@pytest.mark.parametrize("seed", range(40))
def test_sweep_random(kernel, seed):
    rng = random.Random(seed)
    for _ in range(10):
        check_sweep(kernel, reference.random_case(rng))


@pytest.mark.parametrize("seed", range(5))
def test_sweep_random_large(kernel, seed):
    rng = random.Random(5000 + seed)
    check_sweep(kernel, reference.random_case(rng, n=300, boundary_slots=7, special=0.02))


@pytest.mark.parametrize("in_order", [False, True], ids=["shuffled", "in order"])
@pytest.mark.parametrize("n", [4, 5, 127, 128, 131, 256, 258])
def test_sweep_lengths_around_the_block_and_vector_widths(kernel, n, in_order):
    """Whole blocks of 128, and a last block with a vector part and a scalar
    tail (131 = 128 + 3, 258 = 2 * 128 + 2); elements stored along the
    channel, read in place, and in any order, gathered."""
    rng = random.Random(6000 + n)
    for _ in range(3):
        check_sweep(kernel, reference.random_case(rng, n=n, boundary_slots=5, special=0.02,
                                                  in_order=in_order))


@pytest.mark.parametrize("seed", range(5))
def test_sweep_random_wet_finite(kernel, seed):
    """Ordinary wet channels, no special values: finite results that a
    rounding slip would change."""
    rng = random.Random(7000 + seed)
    for _ in range(5):
        case = reference.random_case(rng, n=40, special=0.0)
        case["areas"] = [rng.uniform(0.1, 2.0) for _ in case["areas"]]
        for v, h in enumerate(case["vertex_values"][HEIGHT]):
            case["vertex_values"][HEIGHT][v] = abs(h) + 0.1
        actual = check_sweep(kernel, case)
        assert all(math.isfinite(x) for x in actual[0] + actual[1] + actual[2])


def _sweep_with_count(kernel, n, bound):
    """A sweep with count n <= 0 on NULL inputs."""
    out = (ctypes.c_double * 3)(1.5, math.nan, -0.0)
    dt = kernel._sweep(0.9, bound, EPS, G, 0.0, None, None, None, None,
                       *([None] * 12), out, out, n, out)
    return dt, list(out)


@pytest.mark.parametrize("n", [0, -1, -(2**31)])
@pytest.mark.parametrize("bound", [0.125, -0.0, math.nan, math.inf])
def test_sweep_empty_or_negative_count(kernel, n, bound):
    """Nothing is read or written, and the bound comes back unchanged."""
    # Every input pointer is NULL, so a read would crash: keep that in a child.
    dt, out = run_in_child(lambda: _sweep_with_count(kernel, n, bound))
    assert_same(dt, bound, "time step")
    assert_same(out, [1.5, math.nan, -0.0], "outputs")


def test_sweep_dry_chain(kernel):
    dry = [(DRY, DRY)] * 4
    case = chain_case(dry, [1.0, 0.5, 2.0, 0.01], left=DRY, right=DRY, timestep=3.25)
    au, du, ms, dt = check_sweep(kernel, case)
    assert_same(au + du + ms, [0.0] * 12, "dry chain outputs")
    assert dt == 3.25


def test_sweep_small_bound_kept_outputs_written(kernel):
    case = chain_case([(LAKE, LOW_LAKE), (LOW_LAKE, LAKE)], [1.0, 1.0], timestep=1e-9)
    au, du, ms, dt = check_sweep(kernel, case)
    assert dt == 1e-9
    assert all(s == pytest.approx(math.sqrt(G)) for s in ms)
    assert du[0] == pytest.approx(3.675)


WET = state(z=0.0, h=1.0, u=0.5)
SPEED = 0.5 + math.sqrt(G)  # max speed of an element in WET water everywhere
COURANT_CASES = {
    # name: (neighbours, neighbour_vertices, areas, expected dt for element 0
    # (element 1 is dry and never limits))
    "end-1 neighbour's measure limits": ((-1, 1, -2, -2), (0, 0, 0, 0), (1.0, 0.01), ((0.5 * 0.9) * 0.01) / SPEED),
    "end-1 neighbour reached through its end 1": ((-1, 1, -2, -2), (0, 1, 0, 0), (1.0, 0.01), ((0.5 * 0.9) * 0.01) / SPEED),
    "own measure below neighbour's": ((-1, 1, -2, -2), (0, 0, 0, 0), (0.01, 1.0), ((0.9 * 0.5) * 0.01) / SPEED),
    "end-0 neighbour never limits": ((1, -1, -2, -2), (0, 0, 0, 0), (1.0, 0.01), ((0.9 * 0.5) * 1.0) / SPEED),
    "boundary at end 1 adds nothing": ((-2, -1, -2, -2), (0, 0, 0, 0), (1.0, 0.01), ((0.9 * 0.5) * 1.0) / SPEED),
}


@pytest.mark.parametrize("name", COURANT_CASES)
def test_sweep_courant_candidates(kernel, name):
    neighbours, neighbour_vertices, areas, expected = COURANT_CASES[name]
    # Element 0 is wet and sees WET in boundary slots 0 and 1; element 1 is
    # dry and faces dry slot 2 at both ends, so its own speed is 0.
    case = dict(cfl=0.9, timestep=10.0, epsilon=EPS, g=G, h0=0.0,
                neighbours=list(neighbours[:2]) + [-3, -3],
                neighbour_vertices=list(neighbour_vertices), areas=list(areas),
                vertex_values=[[WET[q], WET[q], DRY[q], DRY[q]] for q in range(6)],
                boundary_values=[[WET[q], WET[q], DRY[q]] for q in range(6)])
    au, du, ms, dt = check_sweep(kernel, case)
    assert ms == [SPEED, 0.0]
    assert dt == expected


SUBNORMAL = 3 * 5e-324  # where CFL/2 * area rounds differently by grouping


@pytest.mark.parametrize("own, neighbour", [(SUBNORMAL, 1.0), (1.0, SUBNORMAL)])
def test_sweep_courant_rounding(kernel, own, neighbour):
    """(CFL*0.5)*areas[k]/s and (0.5*CFL)*areas[nb1]/s, grouped as written;
    a slow element keeps the difference visible after the division."""
    v = 2.0**-20
    away, towards = state(u=-v), state(u=v)
    case = dict(cfl=0.9, timestep=10.0, epsilon=1e-300, g=G, h0=0.0,
                neighbours=[-1, 1, -3, -3], neighbour_vertices=[0, 0, 0, 0],
                areas=[own, neighbour],
                vertex_values=[[towards[q], DRY[q], DRY[q], DRY[q]] for q in range(6)],
                boundary_values=[[away[q], DRY[q], DRY[q]] for q in range(6)])
    au, du, ms, dt = check_sweep(kernel, case)
    assert ms == [v, 0.0]
    assert dt == ((0.9 * 0.5) * SUBNORMAL) / v


def test_sweep_boundary_slots(kernel):
    """n = -1 reads slot 0 and n = -3 slot 2; the neighbour vertex entry of
    a boundary end is never read."""
    slots = [state(z=0.1 * s, h=1.0 + s, u=0.2 * s - 0.3, b=1.0 + s) for s in range(4)]
    case = one_element_case(inside=(WET, state(z=0.0, h=0.7, u=-0.2)),
                            neighbours=(-1, -3), neighbour_vertices=(99999, -99999))
    case["boundary_values"] = [[s[q] for s in slots] for q in range(6)]
    au, du, ms, dt = check_sweep(kernel, case)
    mass, momentum, speed, _ = kernel.flux(slots[0], case_state(case, 0), case_state(case, 1), slots[2], G, EPS, 0.0)
    assert_same([au[0], du[0], ms[0]], [(0.0 - mass) / 1.0, (0.0 - momentum) / 1.0, speed], "slot mapping")


def case_state(case, v):
    return [case["vertex_values"][q][v] for q in range(6)]


def test_sweep_element_neighbours_read_facing_end(kernel):
    """Outside states come from vertex 2*nb + neighbour_vertices."""
    rng = random.Random(3)
    states = [reference.random_state(rng, special=0.0) for _ in range(6)]
    case = one_element_case(areas=(1.0, 1.0, 1.0), neighbours=(2, 1, -1, -1, -2, -2),
                            neighbour_vertices=(1, 0, 0, 0, 0, 0))
    case["vertex_values"] = [[s[q] for s in states] for q in range(6)]
    au, du, ms, dt = check_sweep(kernel, case)
    mass, momentum, speed, _ = kernel.flux(states[5], states[0], states[1], states[2], G, EPS, 0.0)
    assert_same([au[0], du[0], ms[0]], [0.0 - mass, 0.0 - momentum, speed], "element 0")


NAN_CASES = {
    # A candidate replaces dt unless it is greater, so a NaN one does, and
    # the next finite candidate then replaces the NaN, even above the bound.
    "NaN measure, then a finite element": ([math.nan, 1.0], 0.1, ((0.9 * 0.5) * 1.0) / SPEED),
    "finite element, then a NaN measure": ([1.0, math.nan], 0.1, math.nan),
    # an equal candidate replaces dt: +0 replaces a -0 bound
    "zero measure against a -0 bound": ([0.0, 0.0], -0.0, 0.0),
    "NaN bound replaced": ([1.0, 2.0], math.nan, ((0.9 * 0.5) * 1.0) / SPEED),
}


@pytest.mark.parametrize("name", NAN_CASES)
def test_sweep_nan_and_equal_candidates(kernel, name):
    areas, bound, expected = NAN_CASES[name]
    case = dict(cfl=0.9, timestep=bound, epsilon=EPS, g=G, h0=0.0,
                neighbours=[-1, -1, -1, -1], neighbour_vertices=[0, 0, 0, 0],
                areas=areas,
                vertex_values=[[WET[q]] * 4 for q in range(6)],
                boundary_values=[[WET[q]] for q in range(6)])
    dt = check_sweep(kernel, case)[3]
    assert_same(dt, expected, "time step")


def test_sweep_nan_speed_gives_no_limit(kernel):
    nan_state = state(z=0.0, h=1.0, u=math.nan)
    case = one_element_case(nan_state, nan_state, inside=(nan_state, nan_state), timestep=0.75)
    au, du, ms, dt = check_sweep(kernel, case)
    assert math.isnan(ms[0]) and dt == 0.75


@pytest.mark.parametrize(
    "velocity, epsilon, limited",
    [
        (0.06, 0.1, False),  # wet enough to have a flux, too slow to limit
        (0.1, 0.1, False),  # a speed equal to epsilon gives no limit
        (math.nextafter(0.1, 1.0), 0.1, True),
    ],
)
def test_sweep_limit_needs_speed_above_epsilon(kernel, velocity, epsilon, limited):
    # Dry, moving apart at end 0: d0 = 2 u >= epsilon, maximum speed u.
    away, towards = state(u=-velocity), state(u=velocity)
    case = one_element_case(away, DRY, inside=(towards, DRY), areas=(1e-6,),
                            epsilon=epsilon, timestep=1.0)
    au, du, ms, dt = check_sweep(kernel, case)
    assert ms[0] == velocity
    assert (dt < 1.0) == limited


@pytest.mark.parametrize("seed", range(3))
def test_sweep_outputs_assigned_not_added(kernel, seed):
    rng = random.Random(9000 + seed)
    case = reference.random_case(rng, n=20)
    first = kernel.sweep(case, outputs=[0.0] * 20)
    for junk in ([math.nan] * 20, [1e300] * 20, [-0.0] * 20, [float(i) for i in range(20)]):
        again = kernel.sweep(case, outputs=junk)
        for a, b in zip(first, again):
            assert_same(a, b, "outputs depend on what the arrays held")


@pytest.mark.parametrize("seed", range(3))
def test_sweep_ignores_normals_and_h0(kernel, seed):
    rng = random.Random(9100 + seed)
    case = reference.random_case(rng, n=15)
    base = kernel.sweep(case, normals=None)
    for normals, h0 in (([math.nan] * 30, case["h0"]), ([1e300, -0.0] * 15, 12.5),
                        (None, math.nan), (None, -1.0)):
        changed = dict(case, h0=h0)
        other = kernel.sweep(changed, normals=normals)
        for a, b in zip(base, other):
            assert_same(a, b, "normals or h0 changed a result")


# ---------------------------------------------------------------------------
# The baseline copy of the vector loop

BASELINE = "CHANNEL_DOMAIN_EXT_BASELINE"


def cpu_has_avx2():
    try:
        flags = Path("/proc/cpuinfo").read_text()
    except OSError:
        return False
    return any(line.startswith("flags") and " avx2" in line for line in flags.splitlines())


def test_the_vector_loop_is_the_copy_the_machine_and_the_environment_ask_for():
    forced = os.environ.get(BASELINE, "") not in ("", "0")
    machine = "avx2" if cpu_has_avx2() and sys.platform.startswith("linux") else "baseline"
    assert channel_domain_ext._kernel_path == ("baseline" if forced else machine)


@pytest.mark.skipif(os.environ.get(BASELINE, "") not in ("", "0"),
                    reason="this run already uses the baseline copy")
def test_the_baseline_copy_matches_the_reference_too():
    """The sweep tests again, in an interpreter that loads the library with
    the baseline copy forced; on a machine without AVX2 both runs use it."""
    env = dict(os.environ, **{BASELINE: "1"})
    result = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", __file__,
         "-k", "sweep or copy_the_machine"],
        capture_output=True, text=True, env=env, cwd=Path(__file__).parent, timeout=600)
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    assert " passed" in result.stdout and "skipped" not in result.stdout.splitlines()[-1]
