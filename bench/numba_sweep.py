"""The flux sweep as a Numba loop: the scalar algorithm, compiled by LLVM
without fast-math, for comparison with the native module."""

import math

import numba
import numpy as np


@numba.njit(cache=False, fastmath=False)
def _flux(o0, i0, i1, o1, g, epsilon):
    half_g = g * 0.5
    zmax0 = o0[2] if o0[2] > i0[2] else i0[2]
    zmax1 = i1[2] if i1[2] > o1[2] else o1[2]
    hr_o0 = (o0[2] + o0[3]) - zmax0
    if 0.0 > hr_o0:
        hr_o0 = 0.0
    hr_i0 = (i0[2] + i0[3]) - zmax0
    if 0.0 > hr_i0:
        hr_i0 = 0.0
    hr_i1 = (i1[2] + i1[3]) - zmax1
    if 0.0 > hr_i1:
        hr_i1 = 0.0
    hr_o1 = (o1[2] + o1[3]) - zmax1
    if 0.0 > hr_o1:
        hr_o1 = 0.0
    c_o0 = math.sqrt(g * hr_o0)
    c_i0 = math.sqrt(g * hr_i0)
    c_i1 = math.sqrt(g * hr_i1)
    c_o1 = math.sqrt(g * hr_o1)

    a, b = o0[4] + c_o0, i0[4] + c_i0
    sp0 = a if a > b else b
    if 0.0 > sp0:
        sp0 = 0.0
    a, b = o0[4] - c_o0, i0[4] - c_i0
    sm0 = a if b > a else b
    if sm0 > 0.0:
        sm0 = 0.0
    a, b = i1[4] + c_i1, o1[4] + c_o1
    sp1 = a if a > b else b
    if 0.0 > sp1:
        sp1 = 0.0
    a, b = i1[4] - c_i1, o1[4] - c_o1
    sm1 = a if b > a else b
    if sm1 > 0.0:
        sm1 = 0.0

    F_o0 = o0[4] * o0[1] + half_g * (hr_o0 * hr_o0) * o0[5]
    F_i0 = i0[4] * i0[1] + half_g * (hr_i0 * hr_i0) * i0[5]
    F_i1 = i1[4] * i1[1] + half_g * (hr_i1 * hr_i1)
    F_o1 = o1[4] * o1[1] + half_g * (hr_o1 * hr_o1)

    d0 = sp0 - sm0
    mass0 = 0.0
    mom0 = 0.0
    if not (epsilon > d0):
        mass0 = (sp0 * o0[1] - sm0 * i0[1]) / d0
        mom0 = (sp0 * F_o0 - sm0 * F_i0 + sp0 * sm0 * (i0[1] - o0[1])) / d0
    d1 = sp1 - sm1
    mass1 = 0.0
    mom1 = 0.0
    if not (epsilon > d1):
        mass1 = (sp1 * i1[1] - sm1 * o1[1]) / d1
        mom1 = (sp1 * F_i1 - sm1 * F_o1 + sp1 * sm1 * (o1[1] - i1[1])) / d1
    corr = ((half_g * (hr_i1 * hr_i1) - half_g * (i1[3] * i1[3]))
            + half_g * (i0[3] * i0[3])) - half_g * (hr_i0 * hr_i0)
    if epsilon > d0 and epsilon > d1:
        speed = 0.0
    else:
        m = abs(sp0) if abs(sp0) > abs(sm0) else abs(sm0)
        m = m if m > abs(sp1) else abs(sp1)
        m = m if m > abs(sm1) else abs(sm1)
        speed = m
    return mass1 - mass0, (mom1 - mom0) - corr, speed


@numba.njit(cache=False, fastmath=False)
def _sweep(cfl, timestep, epsilon, g, nb, nv, areas, vertex, boundary, au, du, ms):
    n = areas.shape[0]
    o0 = np.empty(6)
    i0 = np.empty(6)
    i1 = np.empty(6)
    o1 = np.empty(6)
    dt = timestep
    for k in range(n):
        e0 = nb[2 * k]
        for q in range(6):
            o0[q] = boundary[q, -e0 - 1] if e0 < 0 else vertex[q, 2 * e0 + nv[2 * k]]
            i0[q] = vertex[q, 2 * k]
            i1[q] = vertex[q, 2 * k + 1]
        e1 = nb[2 * k + 1]
        for q in range(6):
            o1[q] = boundary[q, -e1 - 1] if e1 < 0 else vertex[q, 2 * e1 + nv[2 * k + 1]]
        mass, mom, s = _flux(o0, i0, i1, o1, g, epsilon)
        if s > epsilon:
            t = cfl * 0.5 * areas[k] / s
            if not (t > dt):
                dt = t
            if e1 >= 0:
                t = 0.5 * cfl * areas[e1] / s
                if not (t > dt):
                    dt = t
        au[k] = (0.0 - mass) / areas[k]
        du[k] = (0.0 - mom) / areas[k]
        ms[k] = s
    return dt


def prepare(neighbours, neighbour_vertices, vertex_values, boundary_values):
    """The loop's inputs, laid out once outside the timed region."""
    vertex = np.stack([v.reshape(-1) for v in vertex_values])
    boundary = np.stack([np.asarray(b, dtype=np.float64) for b in boundary_values])
    return neighbours.reshape(-1), neighbour_vertices.reshape(-1), vertex, boundary


def sweep(cfl, timestep, epsilon, g, prepared, areas, au, du, ms):
    nb, nv, vertex, boundary = prepared
    return _sweep(cfl, timestep, epsilon, g, nb, nv, areas, vertex, boundary, au, du, ms)
