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

    After ``compute(domain)``: ``mean`` holds the module's mass flux M,
    ``jump`` the jump term J, per face, both positive in the +x direction.
    ``add_jump_divergence(domain)`` adds -(J_{i+1} - J_i) / dx_i to the area
    rate of every element i.
    """

    _STATE = ("z", "h", "q", "u")

    def __init__(self, n: int) -> None:
        self.left = {k: np.zeros(n + 1) for k in self._STATE}
        self.right = {k: np.zeros(n + 1) for k in self._STATE}
        self.mean = np.zeros(n + 1)
        self.jump = np.zeros(n + 1)

    def _gather(self, domain) -> None:
        names = {"z": domain.elevation, "h": domain.height, "q": domain.discharge, "u": domain.velocity}
        for k, qty in names.items():
            left, right = self.left[k], self.right[k]
            left[0] = qty.boundary_values[0]
            left[1:] = qty.vertex_values[:, 1]
            right[:-1] = qty.vertex_values[:, 0]
            right[-1] = qty.boundary_values[1]

    def compute(self, domain) -> None:
        self._gather(domain)
        g, eps = domain.g, domain.epsilon
        L, R = self.left, self.right
        zmax = np.maximum(L["z"], R["z"])
        hl = np.maximum(L["z"] + L["h"] - zmax, 0.0)
        hr = np.maximum(R["z"] + R["h"] - zmax, 0.0)
        cl = np.sqrt(g * hl)
        cr = np.sqrt(g * hr)
        sp = np.maximum(np.maximum(L["u"] + cl, R["u"] + cr), 0.0)
        sm = np.minimum(np.minimum(L["u"] - cl, R["u"] - cr), 0.0)
        d = sp - sm
        live = d >= eps
        self.mean[:] = 0.0
        self.jump[:] = 0.0
        np.divide(sp * L["q"] - sm * R["q"], d, out=self.mean, where=live)
        np.divide(sp * sm * (hr - hl), d, out=self.jump, where=live)

    def add_jump_divergence(self, domain) -> None:
        rate = domain.area.explicit_update
        rate -= (self.jump[1:] - self.jump[:-1]) / domain.areas

    def boundary_fluxes(self):
        """(inflow, outflow): complete mass fluxes M + J into the channel at the
        upstream face and out of it at the downstream face."""
        return float(self.mean[0] + self.jump[0]), float(self.mean[-1] + self.jump[-1])
