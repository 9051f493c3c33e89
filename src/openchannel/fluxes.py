"""Face states that the flux module is given, and the mass flux it leaves out.

Faces are numbered 0 to N: face 0 is the upstream boundary face, face i the
face between elements i - 1 and i, face N the downstream boundary face. In
one dimension every element end faces exactly one face, so a face's left
state is element i - 1's end 1 (or boundary slot 0) and its right state
element i's end 0 (or boundary slot 1).

Hydrostatic reconstruction
--------------------------
The module reconstructs the height on each side of a face against the
face's bed level zmax = max(z_L, z_R),

    h* = max(z + h - zmax, 0),

and uses h* in its celerities and pressure terms, but it takes the
discharge of each side as it is given. The framework therefore gives it, at
every element end and boundary slot, the discharge h* u of the reconstructed
height. A side that the reconstruction leaves dry then carries no discharge
across the face, whatever its own depth and velocity; with the raw h u, an
element holding a film of water behind a higher dry bed would pass its full
discharge into the face although the face sees no water, and drain below
zero.

With these discharges the module's momentum flux is the HLL flux of the
reconstructed states (u Q* + g/2 h*^2 = h* u^2 + g/2 h*^2, its jump taken in
Q*), as in Audusse et al. (2004), and its correction term restores the
element's own pressure g/2 h^2 at each end.

The mass jump term
------------------
The module's mass flux is the wave-speed weighted mean of the two discharges,

    M = (s+ Q*_L - s- Q*_R) / (s+ - s-),

without the HLL jump term

    J = s+ s- (h*_R - h*_L) / (s+ - s-).

Without it the mass equation has no numerical dissipation (a height jump
with equal discharges is invisible to it) and a dam break does not converge.
The framework adds the divergence of J to the area rate, so that the mass
flux is the complete HLL flux M + J of the reconstructed states. J vanishes
for water at rest (h*_L = h*_R), at a wall (mirror states) and where the
module treats a face as degenerate (s+ - s- < epsilon).

Positivity
----------
Write F = M + J at a face and take the element on its left. The part of F
that depends on the element's own state is s+ h*_L (u_L - s-) / (s+ - s-),
which lies between 0 and s+ h*_L, because s- <= u_L - c_L <= u_L <= s+.
The part from the right state is |s-| h*_R (s+ - u_R) / (s+ - s-) >= 0,
water coming in. So in one forward Euler stage an element loses at most
dt (s_1 h*_1 + s_0 h*_0) / dx, with s_k the largest wave speed at end k and
h*_k <= h_k its end's vertex height. When the vertex heights are
non-negative and average to the element's height h (the reconstruction
guarantees both), the new height stays non-negative whenever

    dt * max(s) / dx <= 1/2,

the Courant number that the time stepping keeps at every stage.

Discharge boundaries
--------------------
A boundary that imposes a discharge sets the complete mass flux through its
face to that discharge, so that what enters is exactly what is asked for,
at every stage and at steady state; the momentum flux through the face
stays the module's, from the boundary's ghost state.
"""

from __future__ import annotations

import numpy as np

__all__ = ["FaceFluxes"]


def _greater(a, b):
    """a if a > b else b, elementwise, with the module's ordered comparison."""
    return np.where(a > b, a, b)


class FaceFluxes:
    """The face states of a chain of N elements, and its N + 1 mass fluxes.

    ``prepare(domain)`` writes the reconstructed discharges h* u into the
    discharge vertex and boundary values that the module reads, and computes
    the jump term J and the module's mean flux M at every face. After the
    module has run, ``complete(domain, imposed)`` adds the divergence of J to
    the area rate and replaces the flux of every boundary face whose
    discharge is imposed. ``flux`` then holds the complete mass flux of every
    face, positive in the +x direction.
    """

    def __init__(self, n: int) -> None:
        self.size = n
        self.flux = np.zeros(n + 1)
        self.jump = np.zeros(n + 1)
        self._rate = np.zeros(n)

    def prepare(self, domain) -> None:
        g, eps = domain.g, domain.epsilon
        n = self.size
        z, h, q, u = (x.vertex_values for x in (domain.elevation, domain.height, domain.discharge, domain.velocity))
        zb, hb, qb, ub = (x.boundary_values for x in (domain.elevation, domain.height, domain.discharge, domain.velocity))

        def sides(v, vb):
            return (np.concatenate(([vb[0]], v[:, 1])), np.concatenate((v[:, 0], [vb[1]])))

        zl, zr = sides(z, zb)
        hl, hr = sides(h, hb)
        ul, ur = sides(u, ub)
        zmax = _greater(zl, zr)
        hsl = (zl + hl) - zmax
        hsl = np.where(0.0 > hsl, 0.0, hsl)
        hsr = (zr + hr) - zmax
        hsr = np.where(0.0 > hsr, 0.0, hsr)
        ql = hsl * ul
        qr = hsr * ur
        # The discharges the module reads: each end and slot gets its own
        # face's reconstructed discharge.
        q[:, 1] = ql[1:]
        q[:, 0] = qr[:-1]
        qb[0] = ql[0]
        qb[1] = qr[n]

        cl = np.sqrt(g * hsl)
        cr = np.sqrt(g * hsr)
        sp = _greater(ul + cl, ur + cr)
        sp = np.where(0.0 > sp, 0.0, sp)
        sm = np.where((ur - cr) > (ul - cl), ul - cl, ur - cr)
        sm = np.where(sm > 0.0, 0.0, sm)
        d = sp - sm
        live = ~(eps > d)
        safe = np.where(live, d, 1.0)
        mean = np.where(live, (sp * ql - sm * qr) / safe, 0.0)
        self.jump[:] = np.where(live, (sp * sm * (hsr - hsl)) / safe, 0.0)
        self.flux[:] = mean + self.jump

    def complete(self, domain, imposed=(None, None)) -> None:
        """Add -(J_{i+1} - J_i) / dx_i to every element's area rate, and
        impose the given boundary discharges (None: the face's own flux)."""
        rate = self._rate
        np.subtract(self.jump[1:], self.jump[:-1], out=rate)
        rate /= domain.areas
        update = domain.area.explicit_update
        update -= rate
        first, last = imposed
        if first is not None:
            update[0] += (first - self.flux[0]) / domain.areas[0]
            self.flux[0] = first
        if last is not None:
            update[-1] -= (last - self.flux[-1]) / domain.areas[-1]
            self.flux[-1] = last

    def boundary_fluxes(self):
        """(inflow, outflow): complete mass fluxes into the channel at the
        upstream face and out of it at the downstream face."""
        return float(self.flux[0]), float(self.flux[-1])
