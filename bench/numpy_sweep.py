"""The flux sweep vectorised with NumPy: the same arithmetic, in the same
order, on whole arrays. Written for comparison with the native module."""

import numpy as np


def _select_gt(a, b, x, y):
    """x where a > b (ordered), else y."""
    return np.where(a > b, x, y)


def sweep(cfl, timestep, epsilon, g, h0, neighbours, neighbour_vertices, areas,
          vertex_values, boundary_values):
    """Returns (area_update, discharge_update, max_speed, dt)."""
    nb = neighbours.reshape(-1)
    nv = neighbour_vertices.reshape(-1)
    n = areas.shape[0]
    vertex = [v.reshape(-1) for v in vertex_values]

    def outside(end):
        e = nb[end::2]
        inner = e >= 0
        idx = np.where(inner, 2 * e + nv[end::2], 0)
        slot = np.where(inner, 0, -e - 1)
        return [np.where(inner, v[idx], b[slot]) for v, b in zip(vertex, boundary_values)]

    o0, o1 = outside(0), outside(1)
    i0 = [v[0::2] for v in vertex]
    i1 = [v[1::2] for v in vertex]
    A, Q, Z, H, U, B = range(6)
    half_g = g * 0.5

    with np.errstate(all="ignore"):
        zmax0 = _select_gt(o0[Z], i0[Z], o0[Z], i0[Z])
        zmax1 = _select_gt(i1[Z], o1[Z], i1[Z], o1[Z])

        def rec(s, zmax):
            h = (s[Z] + s[H]) - zmax
            return np.where(0.0 > h, 0.0, h)

        hr_o0, hr_i0 = rec(o0, zmax0), rec(i0, zmax0)
        hr_i1, hr_o1 = rec(i1, zmax1), rec(o1, zmax1)
        c_o0, c_i0 = np.sqrt(g * hr_o0), np.sqrt(g * hr_i0)
        c_i1, c_o1 = np.sqrt(g * hr_i1), np.sqrt(g * hr_o1)

        a, b = o0[U] + c_o0, i0[U] + c_i0
        sp0 = _select_gt(a, b, a, b)
        sp0 = np.where(0.0 > sp0, 0.0, sp0)
        a, b = o0[U] - c_o0, i0[U] - c_i0
        sm0 = _select_gt(b, a, a, b)
        sm0 = np.where(sm0 > 0.0, 0.0, sm0)
        a, b = i1[U] + c_i1, o1[U] + c_o1
        sp1 = _select_gt(a, b, a, b)
        sp1 = np.where(0.0 > sp1, 0.0, sp1)
        a, b = i1[U] - c_i1, o1[U] - c_o1
        sm1 = _select_gt(b, a, a, b)
        sm1 = np.where(sm1 > 0.0, 0.0, sm1)

        F_o0 = o0[U] * o0[Q] + half_g * (hr_o0 * hr_o0) * o0[B]
        F_i0 = i0[U] * i0[Q] + half_g * (hr_i0 * hr_i0) * i0[B]
        F_i1 = i1[U] * i1[Q] + half_g * (hr_i1 * hr_i1)
        F_o1 = o1[U] * o1[Q] + half_g * (hr_o1 * hr_o1)

        d0 = sp0 - sm0
        dead0 = epsilon > d0
        mass0 = np.where(dead0, 0.0, (sp0 * o0[Q] - sm0 * i0[Q]) / d0)
        mom0 = np.where(dead0, 0.0,
                        (sp0 * F_o0 - sm0 * F_i0 + sp0 * sm0 * (i0[Q] - o0[Q])) / d0)
        d1 = sp1 - sm1
        dead1 = epsilon > d1
        mass1 = np.where(dead1, 0.0, (sp1 * i1[Q] - sm1 * o1[Q]) / d1)
        mom1 = np.where(dead1, 0.0,
                        (sp1 * F_i1 - sm1 * F_o1 + sp1 * sm1 * (o1[Q] - i1[Q])) / d1)

        corr = ((half_g * (hr_i1 * hr_i1) - half_g * (i1[H] * i1[H]))
                + half_g * (i0[H] * i0[H])) - half_g * (hr_i0 * hr_i0)
        mass = mass1 - mass0
        mom = (mom1 - mom0) - corr

        m = _select_gt(np.abs(sp0), np.abs(sm0), np.abs(sp0), np.abs(sm0))
        m = _select_gt(m, np.abs(sp1), m, np.abs(sp1))
        m = _select_gt(m, np.abs(sm1), m, np.abs(sm1))
        speed = np.where(dead0 & dead1, 0.0, m)

        area_update = (0.0 - mass) / areas
        discharge_update = (0.0 - mom) / areas

        # Courant candidates in element order: own length, then the end-1
        # neighbour's. A candidate replaces dt unless it is larger.
        limited = speed > epsilon
        nb1 = nb[1::2]
        t_own = cfl * 0.5 * areas / speed
        t_next = 0.5 * cfl * areas[np.where(nb1 >= 0, nb1, 0)] / speed
        present = np.stack([limited, limited & (nb1 >= 0)], axis=1).reshape(-1)
        candidates = np.stack([t_own, t_next], axis=1).reshape(-1)[present]
        dt = _sequential_min(timestep, candidates)
    return area_update, discharge_update, speed, dt


def _sequential_min(dt, candidates):
    """dt after `unless t > dt: dt = t` over the candidates in order: a NaN
    candidate resets dt, and the next candidate replaces it unconditionally."""
    nan = np.flatnonzero(np.isnan(candidates))
    if nan.size:
        if nan[-1] == candidates.size - 1:
            return float("nan")
        candidates = candidates[nan[-1] + 1:]
        dt = candidates[0]
    if candidates.size == 0:
        return float(dt)
    low = candidates.min()
    return float(low) if not (low > dt) else float(dt)
