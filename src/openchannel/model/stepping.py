"""Time integration and per-step diagnostics.

A step starts with one call of the flux module, whose returned step is the
bound (the user's maximum, shortened to the next output time) lowered by every
element's Courant limit. The integrators then advance area and discharge with
the rates that the module and the sources wrote into the explicit updates:

* ``"euler"``: forward Euler, U <- U + dt L(U);
* ``"rk2"``: the strong-stability-preserving Runge-Kutta method of second order
  (Heun's form), U1 = U + dt L(U), U <- (U + U1 + dt L(U1)) / 2. Each stage is
  a forward Euler step with the same dt, and dt is chosen so that both stages
  keep the Courant number (see ``step_rk2``); the average of two non-negative
  states is non-negative.

Friction is applied semi-implicitly at the end of every stage (see
``engine``, ``advance``), so that each stage, not only the whole step, keeps a
uniform flow at normal depth in balance: a boundary that imposes the discharge
then sees the same discharge inside at every stage.

The native engine runs these steps itself; the functions below chain the same
native passes from Python, for a simulation whose boundary values include a
Python function of time (called once per stage) or a boundary of its own kind.
"""

from __future__ import annotations

from dataclasses import dataclass

from ..engine import MAX_RETRIES, SCHEMES

__all__ = ["SCHEMES", "STEPPERS", "StepInfo", "step_euler", "step_rk2"]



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


def step_euler(model, t: float, bound: float):
    """One forward Euler step; returns (dt, courant_dt, element, inflow, outflow)."""
    dt = model.evaluate(t, bound)
    courant_dt, element = model.courant_limit()
    fin, fout = model.boundary_fluxes()
    model.advance(dt, t + dt)
    return dt, courant_dt, element, dt * fin, dt * fout


def step_rk2(model, t: float, bound: float):
    """One SSP-RK2 step; returns (dt, courant_dt, element, inflow, outflow).

    Both stages take the same dt, and each must keep the positivity bound
    dt s / dx <= 1/2, so the second stage's own limit is checked: the module,
    whose step is CFL * 0.5 * dx / s, is asked for dt * min(CFL, 1), which it
    returns unchanged exactly when that bound holds at the second stage's
    speeds (for cfl > 1/2, when the second stage keeps cfl itself). When it
    does not (the first stage sped the flow up), the step is taken again
    from the saved state with the second stage's limit as its bound. A
    default cfl below 1/2 leaves room for the flow to speed up within a step
    without such a retry.
    """
    model.save()
    ratio = min(model.domain.CFL, 1.0)
    for _ in range(MAX_RETRIES):
        dt = model.evaluate(t, bound)
        courant_dt, element = model.courant_limit()
        fin1, fout1 = model.boundary_fluxes()
        model.advance(dt, t + dt)
        second = dt * ratio
        dt2 = model.evaluate(t + dt, second)
        if dt2 >= second:
            break
        model.restore()
        bound = dt2
    else:
        raise RuntimeError(f"the step from t = {t!r} s found no time step that both stages keep")
    fin2, fout2 = model.boundary_fluxes()
    model.advance(dt, t + dt)
    model.average_with_saved()
    return dt, courant_dt, element, 0.5 * dt * (fin1 + fin2), 0.5 * dt * (fout1 + fout2)


#: The time-stepping functions by scheme name.
STEPPERS = {"euler": step_euler, "rk2": step_rk2}
