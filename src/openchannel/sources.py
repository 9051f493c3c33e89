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
Manning's law for a wide channel (hydraulic radius = h), per unit width:

    dq/dt = -g n^2 |q| q / h^(7/3).

It is applied after the explicit update q* of every stage, semi-implicitly
with the discharge from the start of the stage in |q|:

    q_new = q* / (1 + dt g n^2 |q_old| / h_new^(7/3)),

which only ever shrinks |q|, never reverses it, and stops the flow in an
element that runs dry, however shallow it is and however large the step. A
uniform flow at normal depth, where bed slope and friction balance, is kept
exactly.
"""

from __future__ import annotations

import numpy as np

__all__ = ["bed_slope_source", "apply_manning_friction"]


def bed_slope_source(g: float, heights, stage_jump, lengths, out):
    """Add the bed-slope rate of the discharge to ``out`` (in place).

    ``heights`` are the vertex heights (N, 2), ``stage_jump`` the reconstructed
    stage difference w_1 - w_0 per element, ``lengths`` the element lengths.
    """
    g2 = g * 0.5
    h0 = heights[:, 0]
    h1 = heights[:, 1]
    s = g2 * h1 * h1 - g2 * h0 * h0 - g2 * (h0 + h1) * stage_jump
    s /= lengths
    out += s
    return out


def apply_manning_friction(g: float, n, dt: float, h, q, q_old, epsilon: float) -> None:
    """Semi-implicit Manning friction on the discharge ``q`` (in place).

    ``n`` is Manning's coefficient per element (s/m^(1/3)), ``h`` the height
    after the explicit update and ``q_old`` the discharge before it. In an
    element with friction that is dry (h < epsilon) the discharge is set to 0.
    """
    rough = n > 0.0
    if not np.any(rough):
        return
    wet = rough & (h >= epsilon)
    hw = h[wet]
    h73 = hw * hw * np.cbrt(hw)  # h^(7/3)
    q[wet] /= 1.0 + dt * g * n[wet] ** 2 * np.abs(q_old[wet]) / h73
    q[rough & ~wet] = 0.0
