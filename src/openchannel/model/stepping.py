"""Time integration and per-step diagnostics.

A step starts with one call of the flux module, whose returned step is the
bound (the user's maximum, shortened to the next output time) lowered by every
element's Courant limit. The integrators then advance area and discharge with
the rates that the module and the sources wrote into the explicit updates:

* ``"euler"``: forward Euler, U <- U + dt L(U);
* ``"rk2"``: the strong-stability-preserving Runge-Kutta method of second order
  (Heun's form), U1 = U + dt L(U), U <- (U + U1 + dt L(U1)) / 2. Each stage is
  a forward Euler step with the same dt, and dt is chosen so that both stages
  keep the Courant number; the average of two non-negative
  states is non-negative;
* ``"rk3"``: Shu and Osher's strong-stability-preserving method
  of third order, U1 = U + dt L(U), U2 = U + (U1 + dt L(U1) - U) / 4,
  U <- U + 2 (U2 + dt L(U2) - U) / 3: three forward Euler stages with the
  same dt, each checked like RK2's second, and convex combinations, so the
  same positivity bound holds per stage at 1.5 times RK2's flux
  evaluations;
* ``"ssprk43"`` (the default): the four-stage strong-stability-preserving method of third
  order (Kraaijevanger's; Spiteri and Ruuth's), with h = dt / 2:
  U1 = U + h L(U), U2 = U1 + h L(U1), U3 = U + (U2 + h L(U2) - U) / 3,
  U <- U3 + h L(U3). Four forward Euler stages of dt / 2 and one convex
  combination, so the positivity bound holds per stage at twice the Courant
  number of the others: at its default cfl 0.9, four flux evaluations per
  0.9 dx / s, about the cost per simulated time of RK2 at 0.49 (2 per 0.49),
  with third order;
* ``"hancock"``: one stage of second order (MUSCL-Hancock): the
  reconstruction, a predictor of every element's ends over dt0 / 2 from its
  own flux difference, sources and (implicitly) friction, one flux sweep at
  the predicted states (which may lower dt0) and the update over dt <= dt0,
  with friction as dQ/dt = R - K Q solved with R and K held at the step's
  middle. dt0 is the estimate from the state and max_dt alone (with a
  bound where a rarefaction is young), so that a step shortened to land on
  an output time leaves a steady state where it is; ``Simulation.residual``
  reads this scheme's own rates. Positive for cfl <= 1 (default 0.9): where
  the update would take an element below 0, that element's faces are
  formed again at first order; see the guide's numerics page, and
  ``engine`` for the passes.

A step's first stage keeps its rates (``keep_rates``): the adaptive limiter
of the later stages reads them (see ``engine``).

Friction is applied semi-implicitly at the end of every stage (see
``engine``, ``advance``), so that each stage, not only the whole step, keeps a
uniform flow at normal depth in balance: a boundary that imposes the discharge
then sees the same discharge inside at every stage.

The native engine runs these steps itself (src/engine/step.cpp), for a
channel and a network alike; values that only Python can give (a boundary
or lateral inflow that is a Python function of time, a boundary of the
user's own class) are asked once per stage (see ``given``).
"""

from __future__ import annotations

from dataclasses import dataclass

from ..engine import SCHEMES

__all__ = ["DEFAULT_CFL", "SCHEMES", "StepInfo"]

#: Each scheme's default Courant number dt s / dx: 2 % below the bound that
#: keeps every stage positive (1/2 for a stage of dt), 10 % below it for
#: ssprk43 (1 for its stages of dt / 2) and hancock (1 with its first-order
#: faces where an element would fall below 0).
DEFAULT_CFL = {"euler": 0.49, "rk2": 0.49, "rk3": 0.49, "ssprk43": 0.9, "hancock": 0.9}


@dataclass
class StepInfo:
    """What one step did.

    ``dt`` is the step taken; ``courant_dt`` the smallest Courant limit of the
    elements (inf when no element has a wave speed) and ``element`` the
    element that has it (-1 if none); ``courant_limited`` whether that limit,
    rather than the bound, set dt. ``inflow`` and ``outflow`` are the volumes
    (m^3, of the whole width) that crossed the upstream face into the channel
    (with what the lateral inflows brought in) and the downstream face out
    of it during the step; ``volume`` the stored
    volume afterwards and ``continuity_error`` the change in stored volume
    minus (inflow - outflow).
    """

    time: float
    dt: float
    courant_dt: float
    element: int
    courant_limited: bool
    inflow: float
    outflow: float
    volume: float
    continuity_error: float
