"""Vertex values from centroid values.

First order puts every quantity's centroid value at both ends of its element,
the bed included, so that the bed is a staircase and the flux's hydrostatic
reconstruction carries the whole bed slope.

Second order reconstructs the stage w = z + h and the velocity u linearly in
each element, with slopes limited from the differences to the two neighbouring
centroids (minmod by default, van Leer as an option). The bed is then the
continuous piecewise-linear bed through the nodes. Vertex heights are

    h_v = max(w_v - z_v, 0),   and h_v = 0 in a dry element (h < epsilon),

and the vertex discharge is h_v u_v. Reconstructing the stage rather than the
height keeps a lake at rest exactly at rest: its stage is the same in every
wet element, so its slope is 0 and both sides of every wet interface see the
same height. A vertex height is only cut to 0 where the reconstructed water
surface lies below the bed; the other end keeps its value, so that a shoreline
element still meets its wet neighbour at the lake level. The two end elements
of the channel, which have only one neighbour, are reconstructed to first order.
"""

from __future__ import annotations

import numpy as np

__all__ = ["LIMITERS", "minmod", "van_leer", "limited_slopes", "Reconstruction"]


def minmod(a, b, out=None):
    """minmod(a, b): the smaller in magnitude if a and b agree in sign, else 0."""
    a = np.asarray(a, dtype=np.float64)
    b = np.asarray(b, dtype=np.float64)
    if out is None:
        out = np.empty(np.broadcast(a, b).shape)
    np.copyto(out, np.where(np.abs(a) < np.abs(b), a, b))
    out[~(a * b > 0.0)] = 0.0
    return out


def van_leer(a, b, out=None):
    """Van Leer's harmonic mean 2 a b / (a + b) if a and b agree in sign, else 0."""
    a = np.asarray(a, dtype=np.float64)
    b = np.asarray(b, dtype=np.float64)
    if out is None:
        out = np.empty(np.broadcast(a, b).shape)
    same = a * b > 0.0
    out[...] = 0.0
    np.divide(2.0 * a * b, a + b, out=out, where=same)
    return out


#: Slope limiters by name.
LIMITERS = {"minmod": minmod, "vanleer": van_leer, "van_leer": van_leer, "van-leer": van_leer}


def limited_slopes(values, centroids, limiter, out=None):
    """Limited slope of a piecewise-linear reconstruction in every element.

    ``values`` are centroid values at ``centroids``. The slopes of the two end
    elements are 0 (they have only one neighbour).
    """
    v = np.asarray(values, dtype=np.float64)
    n = v.size
    if out is None:
        out = np.empty(n)
    out[:] = 0.0
    if n >= 3:
        d = np.diff(v) / np.diff(centroids)
        limiter(d[:-1], d[1:], out=out[1:-1])
    return out


class Reconstruction:
    """Writes the vertex values of area, discharge, height and velocity.

    Parameters
    ----------
    mesh : Mesh
    order : 1 or 2
    limiter : name in ``LIMITERS``
    epsilon : dry threshold of the height

    After ``__call__``, ``stage_jump`` holds, per element, the difference of
    the reconstructed stage between end 1 and end 0 (0 at first order); the
    bed-slope source needs it.
    """

    def __init__(self, mesh, order: int, limiter: str, epsilon: float) -> None:
        if order not in (1, 2):
            raise ValueError(f"order must be 1 or 2, got {order!r}")
        if limiter not in LIMITERS:
            raise ValueError(f"unknown limiter {limiter!r}; choose one of {sorted(set(LIMITERS))}")
        n = mesh.size
        self.order = order
        self.limiter_name = limiter
        self._limiter = LIMITERS[limiter]
        self.epsilon = float(epsilon)
        self._centroids = mesh.centroids
        self._half = 0.5 * mesh.lengths
        self.stage_jump = np.zeros(n)
        self._w = np.zeros(n)
        self._sw = np.zeros(n)
        self._su = np.zeros(n)
        self._tmp = np.zeros((n, 2))

    def __call__(self, domain) -> None:
        area, discharge = domain.area, domain.discharge
        height, velocity = domain.height, domain.velocity
        zc = domain.elevation.centroid_values
        zv = domain.elevation.vertex_values
        h = height.centroid_values
        u = velocity.centroid_values
        if self.order == 1:
            for q in (area, discharge, height, velocity):
                q.vertex_values[:] = q.centroid_values[:, None]
            return

        w, sw, su, tmp = self._w, self._sw, self._su, self._tmp
        np.add(zc, h, out=w)
        limited_slopes(w, self._centroids, self._limiter, out=sw)
        limited_slopes(u, self._centroids, self._limiter, out=su)
        sw *= self._half
        su *= self._half
        # reconstructed stage at both ends, then heights above the bed
        hv = height.vertex_values
        np.subtract(w, sw, out=hv[:, 0])
        np.add(w, sw, out=hv[:, 1])
        np.subtract(hv[:, 1], hv[:, 0], out=self.stage_jump)
        hv -= zv
        np.maximum(hv, 0.0, out=hv)
        hv[h < self.epsilon] = 0.0
        uv = velocity.vertex_values
        np.subtract(u, su, out=uv[:, 0])
        np.add(u, su, out=uv[:, 1])
        uv[hv == 0.0] = 0.0
        area.vertex_values[:] = hv
        np.multiply(hv, uv, out=tmp)
        discharge.vertex_values[:] = tmp
