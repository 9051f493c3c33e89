"""Vertex values from centroid values.

First order puts every quantity's centroid value at both ends of its element,
the bed included, so that the bed is a staircase and the flux's hydrostatic
reconstruction carries the whole bed slope.

Second order reconstructs the height h, the stage w = z + h and the velocity u
linearly in each element, with slopes limited from the differences to the two
neighbouring centroids (van Albada by default; minmod, van Leer and the
monotonized central limiter as options):

    w_v = w +- s_w dx/2,   u_v = u +- s_u dx/2.

The heights and bed levels at the two ends come in one of two ways:

* Where the stage lies above the bed at both of the element's nodes (a wet
  element away from any shoreline), the ends take the bed at the nodes,
  z_v = z_node, and the height under the stage, h_v = w_v - z_node. Both
  sides of a face between two such elements then share the face's bed
  level, and the flux's hydrostatic reconstruction changes nothing there.
* Elsewhere (at shorelines), the height is reconstructed as well,
  h_v = h +- s_h dx/2, and the ends take the bed under the reconstructed
  water, z_v = w_v - h_v. The height's offset is bounded by the height
  itself, |s_h dx/2| <= h.

Either way both vertex heights are non-negative and average to the element's
height (z_c is the mean of the node beds), which the positivity of the update
rests on, and they are 0 at both ends of a dry element. In a lake at rest the
stage is level, its slope is 0 and both sides of every face see the same
water surface; next to a dry element whose bed rises above the lake, the
face's bed level max(z_L, z_R) lies above the water, and both sides see no
water. A lake at rest thus stays at rest, shorelines included.

Why van Albada: minmod's choice between the two one-sided differences is not
differentiable where they are equal in size, and in a steady flow the
explicit iteration can cycle for ever between them (seen in long friction
channels); van Albada's limiter is smooth there and lets a run settle to a
steady state to round-off. The sharper van Leer and monotonized central
limiters resolve fronts better and do not settle.
"""

from __future__ import annotations

import numpy as np

__all__ = ["LIMITERS", "minmod", "van_leer", "van_albada", "monotonized_central", "limited_slopes", "Reconstruction"]


def minmod(a, b, out=None):
    """minmod(a, b): the smaller in magnitude if a and b agree in sign, else 0."""
    a = np.asarray(a, dtype=np.float64)
    b = np.asarray(b, dtype=np.float64)
    if out is None:
        out = np.empty(np.broadcast(a, b).shape)
    np.copyto(out, b)
    np.copyto(out, a, where=np.abs(a) < np.abs(b))
    np.copyto(out, 0.0, where=~(a * b > 0.0))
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


def monotonized_central(a, b, out=None):
    """The monotonized central limiter: the centred slope (a + b)/2, held
    within twice each one-sided slope, if a and b agree in sign, else 0."""
    a = np.asarray(a, dtype=np.float64)
    b = np.asarray(b, dtype=np.float64)
    if out is None:
        out = np.empty(np.broadcast(a, b).shape)
    centred = 0.5 * (a + b)
    m = np.minimum(np.minimum(np.abs(centred), 2.0 * np.abs(a)), 2.0 * np.abs(b))
    np.copyto(out, np.where(a * b > 0.0, np.sign(a) * m, 0.0))
    return out


def van_albada(a, b, out=None):
    """Van Albada's limiter (a (b^2 + e) + b (a^2 + e)) / (a^2 + b^2 + 2 e),
    e tiny, if a and b agree in sign, else 0.

    Unlike minmod it is differentiable where |a| = |b|, so an explicit run
    settles to a steady state instead of cycling between the two slopes; it
    is also a little less diffusive."""
    a = np.asarray(a, dtype=np.float64)
    b = np.asarray(b, dtype=np.float64)
    if out is None:
        out = np.empty(np.broadcast(a, b).shape)
    e = 1e-300
    num = a * (b * b + e) + b * (a * a + e)
    den = a * a + b * b + 2.0 * e
    np.copyto(out, np.where(a * b > 0.0, num / den, 0.0))
    return out


#: Slope limiters by name.
LIMITERS = {"minmod": minmod, "vanleer": van_leer, "van_leer": van_leer, "van-leer": van_leer,
            "mc": monotonized_central, "vanalbada": van_albada, "van_albada": van_albada, "van-albada": van_albada}


def limited_slopes(values, centroids, limiter, out=None):
    """Limited slope of a piecewise-linear reconstruction in every element.

    ``values`` are centroid values at ``centroids``. The slopes of the two end
    elements are 0 (they have only one neighbour).
    """
    v = np.asarray(values, dtype=np.float64)
    n = v.size
    if out is None:
        out = np.empty(n)
    out[0] = out[-1] = 0.0
    if n >= 3:
        d = (v[1:] - v[:-1]) / (centroids[1:] - centroids[:-1])
        limiter(d[:-1], d[1:], out=out[1:-1])
    return out


class Reconstruction:
    """Writes the vertex values of area, discharge, elevation, height and velocity.

    Parameters
    ----------
    mesh : Mesh
    order : 1 or 2
    limiter : name in ``LIMITERS``
    epsilon : dry threshold of the height
    bed_nodes : the bed at the N + 1 nodes (second order), or None to treat
        every element as at a shoreline

    After ``__call__``, ``stage_jump`` holds, per element, the difference of
    the reconstructed stage between end 1 and end 0 (0 at first order); the
    bed-slope source needs it.
    """

    def __init__(self, mesh, order: int, limiter: str, epsilon: float, bed_nodes=None) -> None:
        n = mesh.size
        self.order = order
        self._limiter = LIMITERS[limiter]
        self.epsilon = float(epsilon)
        self._centroids = mesh.centroids
        self._half = 0.5 * mesh.lengths
        self.stage_jump = np.zeros(n)
        # the bed at each element's two nodes; without it, every element is
        # treated as touching a shoreline
        self._bed_ends = None if bed_nodes is None else np.stack(
            (np.asarray(bed_nodes, dtype=np.float64)[:-1], np.asarray(bed_nodes, dtype=np.float64)[1:]), axis=1)
        self._w = np.zeros(n)
        self._sw = np.zeros(n)
        self._sh = np.zeros(n)
        self._su = np.zeros(n)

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

        w, sw, sh, su = self._w, self._sw, self._sh, self._su
        np.add(zc, h, out=w)
        limited_slopes(w, self._centroids, self._limiter, out=sw)
        limited_slopes(h, self._centroids, self._limiter, out=sh)
        limited_slopes(u, self._centroids, self._limiter, out=su)
        # An end element has one neighbour: while both are wet it takes the
        # one-sided slopes of stage and height, so that a uniform flow on a
        # sloping bed is uniform up to the boundary; next to a dry element it
        # stays flat, which keeps a shoreline at rest.
        n = h.size
        if n >= 2:
            for k, j in ((0, 1), (n - 1, n - 2)):
                if h[k] >= self.epsilon and h[j] >= self.epsilon:
                    dx = self._centroids[j] - self._centroids[k]
                    sw[k] = (w[j] - w[k]) / dx
                    sh[k] = (h[j] - h[k]) / dx
        sw *= self._half
        sh *= self._half
        su *= self._half
        # |dh| <= h: both vertex heights stay non-negative and average to the
        # element's height, which the positivity of the update rests on (a
        # clip at 0 instead would raise the element's mean).
        np.minimum(sh, h, out=sh)
        np.maximum(sh, -h, out=sh)
        hv = height.vertex_values
        np.subtract(h, sh, out=hv[:, 0])
        np.add(h, sh, out=hv[:, 1])
        zv[:, 0] = w
        zv[:, 0] -= sw
        zv[:, 1] = w
        zv[:, 1] += sw
        np.subtract(zv[:, 1], zv[:, 0], out=self.stage_jump)
        zv -= hv
        if self._bed_ends is not None:
            # Where the reconstructed stage lies above the bed at both nodes,
            # the ends take the bed itself and the height under the stage, so
            # that both sides of a face between such elements share its bed
            # level and the hydrostatic reconstruction leaves them alone.
            ends = self._bed_ends
            stage0 = w - sw
            stage1 = w + sw
            h0 = stage0 - ends[:, 0]
            h1 = stage1 - ends[:, 1]
            wet = (h0 >= 0.0) & (h1 >= 0.0) & (h >= self.epsilon)
            np.copyto(hv[:, 0], h0, where=wet)
            np.copyto(hv[:, 1], h1, where=wet)
            np.copyto(zv, ends, where=wet[:, None])
        uv = velocity.vertex_values
        np.subtract(u, su, out=uv[:, 0])
        np.add(u, su, out=uv[:, 1])
        np.copyto(uv, 0.0, where=hv < self.epsilon)
        area.vertex_values[:] = hv
        np.multiply(hv, uv, out=discharge.vertex_values)
