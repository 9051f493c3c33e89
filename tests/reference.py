"""Slow plain-Python twin of the channel flux kernel.

Every formula is written out in the same order of operations as the fast
code, with Python floats (IEEE doubles), so the two agree bit for bit.
Python raises where IEEE arithmetic quietly gives inf or NaN (division by
zero, square root of a negative number); the two helpers below give the
IEEE results instead.

Also here: `random_case`, a generator of random but index-valid meshes and
states for the sweep, and `random_state`, one random vertex state, both
reused by other tests.
"""

import math
import random

AREA, DISCHARGE, ELEVATION, HEIGHT, VELOCITY, WIDTH = range(6)
QUANTITY_COUNT = 6


# ---------------------------------------------------------------------------
# IEEE helpers


def _sqrt(x):
    # sqrt(-0.0) is -0.0 and sqrt(nan) is nan in both worlds; only a
    # negative operand needs the IEEE answer spelled out.
    if x < 0.0:
        return math.nan
    return math.sqrt(x)


def _div(a, b):
    if b != 0.0 or math.isnan(b):
        return a / b
    # b is a signed zero
    if a == 0.0 or math.isnan(a):
        return math.nan
    negative = (math.copysign(1.0, a) < 0.0) != (math.copysign(1.0, b) < 0.0)
    return -math.inf if negative else math.inf


# ---------------------------------------------------------------------------
# Interface flux of one element


def flux_function(o0, i0, i1, o1, g, epsilon, h0):
    """Net (mass, momentum) flux and maximum wave speed of one element.

    o0/i0 are the states left/right of end 0, i1/o1 left/right of end 1,
    each six floats in quantity order. h0 is accepted and not used.
    """
    half_g = g * 0.5

    z_o0, z_i0, z_i1, z_o1 = o0[ELEVATION], i0[ELEVATION], i1[ELEVATION], o1[ELEVATION]

    # Hydrostatic reconstruction against the higher bed of each end.
    zmax0 = z_o0 if z_o0 > z_i0 else z_i0
    zmax1 = z_i1 if z_i1 > z_o1 else z_o1

    def reconstruct(state, zmax):
        hs = (state[ELEVATION] + state[HEIGHT]) - zmax
        if 0.0 > hs:
            hs = 0.0
        return hs

    hs_o0 = reconstruct(o0, zmax0)
    hs_i0 = reconstruct(i0, zmax0)
    hs_i1 = reconstruct(i1, zmax1)
    hs_o1 = reconstruct(o1, zmax1)

    c_o0 = _sqrt(g * hs_o0)
    c_i0 = _sqrt(g * hs_i0)
    c_i1 = _sqrt(g * hs_i1)
    c_o1 = _sqrt(g * hs_o1)

    u_o0, u_i0, u_i1, u_o1 = o0[VELOCITY], i0[VELOCITY], i1[VELOCITY], o1[VELOCITY]
    q_o0, q_i0, q_i1, q_o1 = o0[DISCHARGE], i0[DISCHARGE], i1[DISCHARGE], o1[DISCHARGE]

    # Wave-speed bounds, end 0: o0 on the left, i0 on the right.
    left, right = u_o0 + c_o0, u_i0 + c_i0
    sp0 = left if left > right else right
    if 0.0 > sp0:
        sp0 = 0.0
    left, right = u_o0 - c_o0, u_i0 - c_i0
    sm0 = left if right > left else right
    if sm0 > 0.0:
        sm0 = 0.0

    # End 1: i1 on the left, o1 on the right.
    left, right = u_i1 + c_i1, u_o1 + c_o1
    sp1 = left if left > right else right
    if 0.0 > sp1:
        sp1 = 0.0
    left, right = u_i1 - c_i1, u_o1 - c_o1
    sm1 = left if right > left else right
    if sm1 > 0.0:
        sm1 = 0.0

    # Momentum fluxes u*Q + g/2*h*^2, with the width at end 0 only.
    f_o0 = u_o0 * q_o0 + (half_g * (hs_o0 * hs_o0)) * o0[WIDTH]
    f_i0 = u_i0 * q_i0 + (half_g * (hs_i0 * hs_i0)) * i0[WIDTH]
    f_i1 = u_i1 * q_i1 + half_g * (hs_i1 * hs_i1)
    f_o1 = u_o1 * q_o1 + half_g * (hs_o1 * hs_o1)

    d0 = sp0 - sm0
    if epsilon > d0:
        mass0 = mom0 = 0.0
    else:
        mass0 = _div(sp0 * q_o0 - sm0 * q_i0, d0)
        mom0 = _div(sp0 * f_o0 - sm0 * f_i0 + (sp0 * sm0) * (q_i0 - q_o0), d0)

    d1 = sp1 - sm1
    if epsilon > d1:
        mass1 = mom1 = 0.0
    else:
        mass1 = _div(sp1 * q_i1 - sm1 * q_o1, d1)
        mom1 = _div(sp1 * f_i1 - sm1 * f_o1 + (sp1 * sm1) * (q_o1 - q_i1), d1)

    # Undo what the reconstruction did to the element's own pressure terms;
    # applied whether or not the ends are degenerate.
    h_i0, h_i1 = i0[HEIGHT], i1[HEIGHT]
    corr = (
        (half_g * (hs_i1 * hs_i1) - half_g * (h_i1 * h_i1)) + half_g * (h_i0 * h_i0)
    ) - half_g * (hs_i0 * hs_i0)

    mass = mass1 - mass0
    momentum = (mom1 - mom0) - corr

    if epsilon > d0 and epsilon > d1:
        max_speed = 0.0
    else:
        # The bounds of a degenerate end still count: the other end is wet.
        a, b = abs(sp0), abs(sm0)
        m = a if a > b else b
        b = abs(sp1)
        m = m if m > b else b
        b = abs(sm1)
        m = m if m > b else b
        max_speed = m

    return mass, momentum, max_speed


# ---------------------------------------------------------------------------
# Sweep over all elements


def _state(nb, nbv, vertex_values, boundary_values):
    if nb < 0:
        slot = -nb - 1
        return [boundary_values[q][slot] for q in range(QUANTITY_COUNT)]
    index = 2 * nb + nbv
    return [vertex_values[q][index] for q in range(QUANTITY_COUNT)]


def compute_fluxes(cfl, timestep, epsilon, g, h0, neighbours, neighbour_vertices,
                   areas, vertex_values, boundary_values):
    """Updates of area and discharge, maximum speeds and the time step.

    neighbours/neighbour_vertices: 2N ints, entry 2k+e for end e of element
    k; a negative neighbour n is boundary slot -n-1. areas: N floats.
    vertex_values: six flat sequences of 2N floats; boundary_values: six
    sequences of B floats. The element count is len(areas).
    """
    n = len(areas)
    area_update = [0.0] * n
    discharge_update = [0.0] * n
    max_speed = [0.0] * n
    dt = timestep
    for k in range(n):
        nb0 = neighbours[2 * k]
        nb1 = neighbours[2 * k + 1]
        o0 = _state(nb0, neighbour_vertices[2 * k], vertex_values, boundary_values)
        i0 = [vertex_values[q][2 * k] for q in range(QUANTITY_COUNT)]
        i1 = [vertex_values[q][2 * k + 1] for q in range(QUANTITY_COUNT)]
        o1 = _state(nb1, neighbour_vertices[2 * k + 1], vertex_values, boundary_values)

        mass, momentum, s = flux_function(o0, i0, i1, o1, g, epsilon, h0)

        if s > epsilon:
            t = _div((cfl * 0.5) * areas[k], s)
            if not t > dt:
                dt = t
            # Only the end-1 neighbour's measure limits the step too.
            if nb1 >= 0:
                t = _div((0.5 * cfl) * areas[nb1], s)
                if not t > dt:
                    dt = t

        area_update[k] = _div(0.0 - mass, areas[k])
        discharge_update[k] = _div(0.0 - momentum, areas[k])
        max_speed[k] = s
    return area_update, discharge_update, max_speed, dt


# ---------------------------------------------------------------------------
# Random inputs

SPECIAL_VALUES = (0.0, -0.0, math.nan, 1.0, -1.0, 0.5, 1e-300, -1e-300, 1e300, math.inf, -math.inf)


def random_value(rng, low=-2.0, high=2.0, special=0.05):
    """Mostly uniform in [low, high]; now and then a special value."""
    if rng.random() < special:
        return rng.choice(SPECIAL_VALUES)
    return rng.uniform(low, high)


def random_state(rng, special=0.05):
    """One vertex state in quantity order: wet, dry, or with odd values."""
    z = random_value(rng, -1.0, 1.0, special)
    kind = rng.random()
    if kind < 0.2:
        h = rng.choice((0.0, -0.0))  # dry
    elif kind < 0.25:
        h = rng.uniform(-0.5, 0.0)  # slightly negative, clipped by the flux
    else:
        h = random_value(rng, 0.0, 2.0, special)
    u = 0.0 if kind < 0.1 else random_value(rng, -3.0, 3.0, special)
    q = h * u if rng.random() < 0.8 else random_value(rng, -3.0, 3.0, special)
    b = random_value(rng, 0.5, 3.0, special)
    a = random_value(rng, 0.0, 5.0, special)
    return [a, q, z, h, u, b]


def random_case(rng, n=None, boundary_slots=None, special=0.05, in_order=False):
    """A random, index-valid sweep input as a dict of keyword arguments for
    `compute_fluxes` (cfl, timestep, epsilon, g, h0, neighbours,
    neighbour_vertices, areas, vertex_values, boundary_values).

    The mesh is one chain of line elements, stored in shuffled order, some
    of them reversed (end 1 upstream), so that neighbour_vertices point at
    either end. The chain ends face boundary slots, chosen among several;
    some interior links are cut and replaced by boundary slots too, and
    one case in five has a few ends rewired at random. The
    states mix wet and dry stretches, NaN, signed zeros and ones copied
    from a neighbour, so that both sides of an end can be equal.

    With `in_order`, the chain is stored in order and no element is
    reversed: element k's end 0 faces element k-1's end 1, as a framework
    numbers a channel, except where links are cut or rewired.
    """
    if n is None:
        n = rng.randint(1, 12)
    if boundary_slots is None:
        boundary_slots = rng.randint(1, 5)
    order = list(range(n))
    if not in_order:
        rng.shuffle(order)  # order[p]: storage index of the p-th element along the chain
    reversed_ = [not in_order and rng.random() < 0.4 for _ in range(n)]

    neighbours = [0] * (2 * n)
    neighbour_vertices = [0] * (2 * n)

    def end(p, downstream):
        # (element, end) of chain position p facing downstream or upstream
        e = order[p]
        k = 1 if downstream else 0
        if reversed_[e]:
            k = 1 - k
        return e, k

    def boundary():
        return -rng.randint(1, boundary_slots)

    for p in range(n):
        e, k = end(p, downstream=True)
        if p + 1 < n and rng.random() > 0.1:
            f, j = end(p + 1, downstream=False)
            neighbours[2 * e + k], neighbour_vertices[2 * e + k] = f, j
            neighbours[2 * f + j], neighbour_vertices[2 * f + j] = e, k
        else:
            neighbours[2 * e + k] = boundary()
            neighbour_vertices[2 * e + k] = rng.randint(0, 1)  # never read
            if p + 1 < n:
                f, j = end(p + 1, downstream=False)
                neighbours[2 * f + j] = boundary()
                neighbour_vertices[2 * f + j] = rng.randint(0, 1)
    e, k = end(0, downstream=False)
    neighbours[2 * e + k] = boundary()
    neighbour_vertices[2 * e + k] = rng.randint(0, 1)
    # Now and then a mesh that is no chain at all: an end rewired to any
    # element's end, the element itself included. The sweep only needs
    # valid indices.
    if rng.random() < 0.2:
        for _ in range(rng.randint(1, n)):
            v = rng.randrange(2 * n)
            neighbours[v] = rng.randrange(n)
            neighbour_vertices[v] = rng.randint(0, 1)

    vertex = [[0.0] * (2 * n) for _ in range(QUANTITY_COUNT)]
    dry_stretch = rng.random() < 0.3
    for v in range(2 * n):
        state = random_state(rng, special)
        if dry_stretch and (v // 2) % 3 == 0:
            state[HEIGHT] = 0.0
            state[DISCHARGE] = 0.0
            state[VELOCITY] = 0.0
        for q in range(QUANTITY_COUNT):
            vertex[q][v] = state[q]
    # Some ends see exactly their own state from outside.
    for v in range(2 * n):
        nb = neighbours[v]
        if nb >= 0 and rng.random() < 0.15:
            w = 2 * nb + neighbour_vertices[v]
            for q in range(QUANTITY_COUNT):
                vertex[q][w] = vertex[q][v]

    boundary_values = [[0.0] * boundary_slots for _ in range(QUANTITY_COUNT)]
    for s in range(boundary_slots):
        state = random_state(rng, special)
        for q in range(QUANTITY_COUNT):
            boundary_values[q][s] = state[q]

    areas = []
    for _ in range(n):
        r = rng.random()
        if r < 0.05:
            # zero, NaN, tiny and subnormal measures
            areas.append(rng.choice((0.0, math.nan, 1e-12, 3e-310, 7 * 5e-324)))
        elif r < 0.2:
            areas.append(rng.uniform(1e-4, 1e-2))  # short elements limit the step
        else:
            areas.append(rng.uniform(0.1, 3.0))

    r = rng.random()
    if r < 0.1:
        timestep = rng.choice((math.inf, math.nan, 0.0, 1e-9))
    else:
        timestep = rng.uniform(0.001, 10.0)

    return dict(
        cfl=rng.choice((1.0, 0.9, 0.5, rng.uniform(0.1, 1.5))),
        timestep=timestep,
        epsilon=rng.choice((1e-12, 1e-6, 1e-3, 0.1)),
        g=rng.choice((9.8, 9.81, rng.uniform(0.5, 20.0))),
        h0=rng.choice((0.0, 1e-6, math.nan)),
        neighbours=neighbours,
        neighbour_vertices=neighbour_vertices,
        areas=areas,
        vertex_values=vertex,
        boundary_values=boundary_values,
    )


def seeded(seed):
    return random.Random(seed)
