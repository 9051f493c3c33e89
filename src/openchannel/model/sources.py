"""Source terms of the momentum equation: bed slope and bed friction.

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
Four laws for a wide rectangular channel (hydraulic radius = h), each with
a coefficient per element, written per unit width as

    dq/dt = -k |q|^m q / h^p:

    Manning n (s m^-1/3):      k = g n^2,   m = 1, p = 7/3
    Chezy C (m^1/2 s^-1):      k = g / C^2, m = 1, p = 2
    Darcy-Weisbach f (1):      k = f / 8,   m = 1, p = 2
    linear k (m s^-1):         k,           m = 0, p = 1

The linear (laminar) law is S_f = k u / (g h), so that g h S_f = k u.

With ``radius="hydraulic"`` (``Simulation``, ``Network``) the laws take the
rectangle's hydraulic radius R = A / P = b h / (b + 2 h) in place of h: h^p
becomes h R^(p - 1) (Manning: h R^(4/3); the linear law keeps h).

Friction is part of every Runge-Kutta stage. A stage is a forward Euler
step of tau from the state Y, q* = q_Y + tau R with R the rate without
friction; with z = tau k |q_Y|^m / h_Y^p its friction is

    q = (q* + z (q* - q_Y)) / (1 + z + z^2),

which equals the explicit Euler step of the whole rate, q_Y + tau (R - K q_Y)
with K = z / tau, up to O(tau^3): a second-order scheme built of such stages
(rk2, rk3, ssprk43) stays second order with friction, where a stage-wise
implicit Euler would make it first order in time. The update is
L-stable: for stiff friction (z -> infinity, a thin film) q tends to R / K,
the local balance of friction and the other forces, and without other forces
q = q_Y / (1 + z + z^2) only shrinks, never reverses. A steady state, where
R = K q_Y (uniform flow at normal depth, for one), is kept exactly at every
stage and for every dt. The height in K is h_Y, or twice the new height
where the stage drained an element below half of h_Y, so that the discharge
of a draining film vanishes with its height; an element that runs dry
(h < epsilon) stops.

Both are applied by the native engine (``openchannel.engine``): the bed
slope as its own pass after the flux, friction at the end of every stage.
"""

from __future__ import annotations

import numpy as np

from ..engine import FRICTION_CODES

__all__ = ["FRICTION_LAWS", "Friction"]


#: Friction laws by name: (unit of the coefficient, long name, symbol).
FRICTION_LAWS = {
    "manning": ("s m-1/3", "Manning's n", "n"),
    "chezy": ("m1/2 s-1", "Chezy's C", "C"),
    "darcy": ("1", "Darcy-Weisbach friction factor f", "f"),
    "linear": ("m s-1", "linear friction coefficient k", "k"),
}


class Friction:
    """A friction law with its coefficient per element.

    ``law`` is a name in ``FRICTION_LAWS``; ``coefficient`` holds n, C, f
    or the linear k per element. A Manning n, Darcy f or linear k of 0 is
    frictionless; a Chezy C must be positive.
    """

    def __init__(self, law: str, coefficient) -> None:
        if law not in FRICTION_LAWS:
            raise ValueError(f"unknown friction law {law!r}; choose one of {', '.join(FRICTION_LAWS)}")
        c = np.array(coefficient, dtype=np.float64)
        c.flags.writeable = False
        self.law = law
        self.coefficient = c

    @property
    def code(self) -> int:
        """The law's code in the native engine."""
        return FRICTION_CODES[self.law]

    @property
    def velocity_power(self) -> int:
        """m of dq/dt = -k |q|^m q / h^p: 1, or 0 for the linear law."""
        return 0 if self.law == "linear" else 1

    def factor(self, g: float):
        """(k, p) of dq/dt = -k |q|^m q / h^p, with k per element."""
        c = self.coefficient
        if self.law == "manning":
            return g * c * c, 7.0 / 3.0
        if self.law == "chezy":
            return g / (c * c), 2.0
        if self.law == "linear":
            return c.copy(), 1.0
        return c / 8.0, 2.0

    def explicit_rate(self, g: float, h, Q, b, epsilon: float, radius: str = "wide"):
        """dQ/dt of friction at its explicit rate, -k (|Q| / b)^m Q / (h R^(p - 1))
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
        speed = np.abs(Q[wet] / b[wet]) if self.velocity_power else 1.0
        rate[wet] = -k[wet] * speed * Q[wet] / power
        return rate

    def __repr__(self) -> str:
        c = self.coefficient
        value = f"{c[0]:g}" if c.size and np.all(c == c[0]) else f"{c.size} values"
        return f"Friction({self.law!r}, {value})"
