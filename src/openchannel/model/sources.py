"""Source terms of the momentum equation: bed slope and Manning friction.

Bed slope
---------
The flux carries the hydrostatic reconstruction and its correction, so that
for water at rest (Q = u = 0) its momentum rate in element i reduces to

    -(g/2) (h_1^2 - h_0^2) / dx,

with h_0 and h_1 the element's vertex heights: every interface at rest
passes the pressure g/2 h*^2 of its reconstructed height, and the correction
swaps it for the element's own. The bed-slope source written as

    S = [ (g/2) (h_1^2 - h_0^2) - (g/2) (h_0 + h_1) (w_1 - w_0) ] / dx,

with w_1 - w_0 the jump of the reconstructed stage across the element, is the
centred form -g h dz/dx wherever both ends are wet (w - h = z there), uses the
water surface as the bed where an end was cut dry, and cancels the flux term
exactly when the stage is level, whatever the bed and wet/dry pattern. At
first order the vertex heights are equal and the stage jump is 0, so S = 0
and the staircase bed acts through the flux alone.

Friction
--------
Three laws for a wide rectangular channel (hydraulic radius = h), each with
a coefficient per element, written per unit width as

    dq/dt = -k |q| q / h^p:

    Manning n (s m^-1/3):      k = g n^2,   p = 7/3
    Chezy C (m^1/2 s^-1):      k = g / C^2, p = 2
    Darcy-Weisbach f (1):      k = f / 8,   p = 2

With ``radius="hydraulic"`` (``Simulation``, ``Network``) the laws take the
rectangle's hydraulic radius R = A / P = b h / (b + 2 h) in place of h: h^p
becomes h R^(p - 1) (Manning: h R^(4/3)).

It is applied after the explicit update q* of every stage, semi-implicitly
with the discharge from the start of the stage in |q|:

    q_new = q* / (1 + dt k |q_old| / h_new^p),

which only ever shrinks |q|, never reverses it, and stops the flow in an
element that runs dry, however shallow it is and however large the step. A
uniform flow at normal depth, where bed slope and friction balance, is kept
exactly.

Both are applied by the native engine (``openchannel.engine``): the bed
slope as its own pass after the flux, friction at the end of every stage.
"""

from __future__ import annotations

import numpy as np

__all__ = ["FRICTION_LAWS", "Friction"]


#: Friction laws by name: (unit of the coefficient, long name, symbol).
FRICTION_LAWS = {
    "manning": ("s m-1/3", "Manning's n", "n"),
    "chezy": ("m1/2 s-1", "Chezy's C", "C"),
    "darcy": ("1", "Darcy-Weisbach friction factor f", "f"),
}


class Friction:
    """A friction law with its coefficient per element.

    ``law`` is a name in ``FRICTION_LAWS``; ``coefficient`` holds n, C or f
    per element. A Manning n or Darcy f of 0 is frictionless; a Chezy C must
    be positive.
    """

    def __init__(self, law: str, coefficient) -> None:
        if law not in FRICTION_LAWS:
            raise ValueError(f"unknown friction law {law!r}; choose one of {', '.join(FRICTION_LAWS)}")
        c = np.array(coefficient, dtype=np.float64)
        c.flags.writeable = False
        self.law = law
        self.coefficient = c

    def factor(self, g: float):
        """(k, p) of dq/dt = -k |q| q / h^p, with k per element."""
        c = self.coefficient
        if self.law == "manning":
            return g * c * c, 7.0 / 3.0
        if self.law == "chezy":
            return g / (c * c), 2.0
        return c / 8.0, 2.0

    def explicit_rate(self, g: float, h, Q, b, epsilon: float, radius: str = "wide"):
        """dQ/dt of friction at its explicit rate, -k (|Q| / b) Q / (h R^(p - 1))
        per element (R = h, or b h / (b + 2 h) with ``radius="hydraulic"``),
        from depths h, discharges Q and widths b; 0 where there is no friction
        or the element is dry (h < epsilon)."""
        k, p = self.factor(g)
        p = np.broadcast_to(p, np.shape(h))
        wet = (k > 0.0) & (h >= epsilon)
        hw = h[wet]
        if radius == "hydraulic":
            power = hw * (b[wet] * hw / (b[wet] + 2.0 * hw)) ** (p[wet] - 1.0)
        else:
            power = hw ** p[wet]
        rate = np.zeros(np.shape(h))
        rate[wet] = -k[wet] * np.abs(Q[wet] / b[wet]) * Q[wet] / power
        return rate

    def __repr__(self) -> str:
        c = self.coefficient
        value = f"{c[0]:g}" if c.size and np.all(c == c[0]) else f"{c.size} values"
        return f"Friction({self.law!r}, {value})"
