"""The mass flux's jump term, which the flux module leaves out.

At every face the module forms the HLL-type mass flux as the wave-speed
weighted mean of the two discharges,

    M = (s+ Q_L - s- Q_R) / (s+ - s-),

without the jump term s+ s- (h*_R - h*_L) / (s+ - s-) of the HLL flux (its
momentum flux does carry the jump, in Q). Without it the mass equation has no
numerical dissipation at all: a height jump with equal discharges on both
sides is invisible to it, and a dam break does not converge as the mesh is
refined (its L1 error grows). The framework therefore adds the divergence of

    J = s+ s- (h*_R - h*_L) / (s+ - s-)

to the area rate, so that the mass flux is the complete HLL flux M + J. J uses
the hydrostatically reconstructed heights h* = max(z + h - max(z_L, z_R), 0)
and the wave-speed bounds of the module, so it vanishes for water at rest
(h*_L = h*_R) and at a wall (mirror states), and is 0 where the module treats
a face as degenerate (s+ - s- < epsilon).

Faces are numbered 0 to N: face 0 is the upstream boundary face, face i the
face between elements i - 1 and i, face N the downstream boundary face.
"""

from __future__ import annotations

import numpy as np

__all__ = ["FaceFluxes"]


class FaceFluxes:
    """Mass fluxes at all N + 1 faces of a domain, in preallocated arrays.

    After ``compute(domain)``: ``jump`` holds the jump term J per face,
    positive in the +x direction, and ``boundary_mean`` the module's mass flux
    M at faces 0 and N. ``add_jump_divergence(domain)`` adds
    -(J_{i+1} - J_i) / dx_i to the area rate of every element i.

    The interior faces are computed on strided views of the vertex values,
    into buffers allocated once: no array is allocated per step.
    """

    def __init__(self, n: int) -> None:
        self.jump = np.zeros(n + 1)
        self.boundary_mean = np.zeros(2)
        self._interior = [np.empty(max(n - 1, 0)) for _ in range(5)]
        self._live = np.empty(max(n - 1, 0), dtype=bool)
        self._ends = [np.empty(2) for _ in range(5)]
        self._ends_live = np.empty(2, dtype=bool)
        self._rate = np.empty(n)

    @staticmethod
    def _faces(left, right, g, eps, buffers, live, o_jump, o_mean=None):
        """J (and, when asked, M) at faces whose left and right states are the
        (z, h, q, u) arrays `left` and `right`."""
        zl, hl, ql, ul = left
        zr, hr, qr, ur = right
        zmax, a, b, c, d = buffers
        np.maximum(zl, zr, out=zmax)
        np.add(zl, hl, out=a)
        a -= zmax
        np.maximum(a, 0.0, out=a)  # h*_L
        np.add(zr, hr, out=b)
        b -= zmax
        np.maximum(b, 0.0, out=b)  # h*_R
        np.subtract(b, a, out=zmax)  # h*_R - h*_L
        np.multiply(a, g, out=a)
        np.sqrt(a, out=a)  # c_L
        np.multiply(b, g, out=b)
        np.sqrt(b, out=b)  # c_R
        np.add(ul, a, out=c)
        np.add(ur, b, out=d)
        np.maximum(c, d, out=c)
        np.maximum(c, 0.0, out=c)  # s+
        np.subtract(ul, a, out=a)
        np.subtract(ur, b, out=b)
        np.minimum(a, b, out=a)
        np.minimum(a, 0.0, out=a)  # s-
        np.subtract(c, a, out=d)  # s+ - s-
        np.greater_equal(d, eps, out=live)
        if o_mean is not None:
            o_mean[...] = 0.0
            np.multiply(c, ql, out=b)
            b -= a * qr
            np.divide(b, d, out=o_mean, where=live)
        np.multiply(c, a, out=c)
        c *= zmax  # s+ s- (h*_R - h*_L)
        o_jump[...] = 0.0
        np.divide(c, d, out=o_jump, where=live)

    def compute(self, domain) -> None:
        g, eps = domain.g, domain.epsilon
        values = [q.vertex_values for q in (domain.elevation, domain.height, domain.discharge, domain.velocity)]
        # Face i (0 < i < N) has element i - 1's end 1 on its left, element i's end 0 on its right.
        self._faces([v[:-1, 1] for v in values], [v[1:, 0] for v in values], g, eps,
                    self._interior, self._live, self.jump[1:-1])
        # The boundary faces: slot 0 left of element 0, element N - 1 right of slot 1.
        bounds = [q.boundary_values for q in (domain.elevation, domain.height, domain.discharge, domain.velocity)]
        left = [np.array([b[0], v[-1, 1]]) for b, v in zip(bounds, values)]
        right = [np.array([v[0, 0], b[1]]) for b, v in zip(bounds, values)]
        ends = np.empty(2)
        self._faces(left, right, g, eps, self._ends, self._ends_live, ends, self.boundary_mean)
        self.jump[0], self.jump[-1] = ends

    def add_jump_divergence(self, domain) -> None:
        np.subtract(self.jump[1:], self.jump[:-1], out=self._rate)
        self._rate /= domain.areas
        domain.area.explicit_update -= self._rate

    def boundary_fluxes(self):
        """(inflow, outflow): complete mass fluxes M + J into the channel at the
        upstream face and out of it at the downstream face."""
        return (float(self.boundary_mean[0] + self.jump[0]),
                float(self.boundary_mean[1] + self.jump[-1]))
