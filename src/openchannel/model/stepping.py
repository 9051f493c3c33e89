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
  states is non-negative;
* ``"rk3"`` (the default): Shu and Osher's strong-stability-preserving method
  of third order, U1 = U + dt L(U), U2 = U + (U1 + dt L(U1) - U) / 4,
  U <- U + 2 (U2 + dt L(U2) - U) / 3: three forward Euler stages with the
  same dt, each checked like RK2's second, and convex combinations, so the
  same positivity bound holds per stage at 1.5 times RK2's flux
  evaluations;
* ``"ssprk43"``: the four-stage strong-stability-preserving method of third
  order (Kraaijevanger's; Spiteri and Ruuth's), with h = dt / 2:
  U1 = U + h L(U), U2 = U1 + h L(U1), U3 = U + (U2 + h L(U2) - U) / 3,
  U <- U3 + h L(U3). Four forward Euler stages of dt / 2 and one convex
  combination, so the positivity bound holds per stage at twice the Courant
  number of the others: at cfl 0.98 four flux evaluations per 0.98 dx / s,
  the cost per simulated time of RK2 at 0.49, with third order.

A step's first stage keeps its rates (``keep_rates``): the adaptive limiter
of the later stages reads them (see ``engine``).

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

__all__ = ["DEFAULT_CFL", "SCHEMES", "STEPPERS", "StepInfo", "step_euler", "step_rk2", "step_rk3", "step_ssprk43"]

#: An RK3 or SSPRK43 step taken again takes this fraction of the limit that its later
#: stage undercut: that stage's state, and so its limit, moves with dt, and a
#: retry at the limit itself can creep towards it for ever.
RK3_RETRY = 0.9

#: Each scheme's default Courant number dt s / dx: 2 % below the bound that
#: keeps every stage positive (1/2 for a stage of dt, 1 for ssprk43's of
#: dt / 2).
DEFAULT_CFL = {"euler": 0.49, "rk2": 0.49, "rk3": 0.49, "ssprk43": 0.98}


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
    return _step_ssp(model, t, bound, 2)


def step_rk3(model, t: float, bound: float):
    """One SSP-RK3 step (Shu and Osher's); returns (dt, courant_dt, element,
    inflow, outflow).

    U1 = U + dt L(U), U2 = U + (U1 + dt L(U1) - U) / 4 and
    U <- U + 2 (U2 + dt L(U2) - U) / 3: three forward Euler stages with the
    same dt and two convex combinations, so every stage keeps the positivity
    of one Euler step; the later stages' limits are checked as in
    ``step_rk2``. Third order in time, at three flux evaluations per step.
    """
    return _step_ssp(model, t, bound, 3)


def _first_stage(model, t: float, bound: float):
    """A Runge-Kutta step's first evaluation, its rates kept for the later
    stages: (dt, courant_dt, element, (inflow rate, outflow rate))."""
    model.first_stage()
    dt = model.evaluate(t, bound)
    courant_dt, element = model.courant_limit()
    fluxes = model.boundary_fluxes()
    model.keep_rates()
    return dt, courant_dt, element, fluxes


def step_ssprk43(model, t: float, bound: float):
    """One four-stage SSP-RK3 step; returns (dt, courant_dt, element,
    inflow, outflow).

    With h = dt / 2: U1 = U + h L(U), U2 = U1 + h L(U1),
    U3 = U + (U2 + h L(U2) - U) / 3 and U <- U3 + h L(U3). Every stage is a
    forward Euler step of h, so each must keep h s / dx <= 1/2, i.e. the
    Courant number dt s / dx <= 1: the module, whose step for the whole dt is
    CFL * 0.5 * dx / s, is asked at each later stage for h * min(CFL, 2),
    which it returns unchanged exactly when that bound holds at the stage's
    speeds (for cfl > 1, when the stage keeps cfl itself). When one does
    not, the step is taken again with RK3_RETRY times that stage's limit as
    its bound. Third order in time, at four flux evaluations per step.
    """
    model.save()
    ratio = min(model.domain.CFL, 2.0)
    try:
        for _ in range(MAX_RETRIES):
            dt, courant_dt, element, first = _first_stage(model, t, bound)
            fluxes = [first]
            h = 0.5 * dt
            later = h * ratio
            for stage_time in (t + h, t + dt, t + h):
                model.advance(h, t + dt)
                if len(fluxes) == 3:
                    model.combine_with_saved(1.0 / 3.0)
                limit = model.evaluate(stage_time, later)
                if limit < later:
                    model.restore()
                    bound = RK3_RETRY * limit
                    break
                fluxes.append(model.boundary_fluxes())
            else:
                break
        else:
            raise RuntimeError(f"the step from t = {t!r} s found no time step that all stages keep")
        model.advance(h, t + dt)
    finally:
        model.first_stage()
    (fin1, fout1), (fin2, fout2), (fin3, fout3), (fin4, fout4) = fluxes
    return (dt, courant_dt, element, dt * (fin1 + fin2 + fin3 + 3.0 * fin4) / 6.0,
            dt * (fout1 + fout2 + fout3 + 3.0 * fout4) / 6.0)


def _step_ssp(model, t: float, bound: float, stages: int):
    model.save()
    ratio = min(model.domain.CFL, 1.0)
    try:
        for _ in range(MAX_RETRIES):
            dt, courant_dt, element, (fin1, fout1) = _first_stage(model, t, bound)
            model.advance(dt, t + dt)
            later = dt * ratio
            dt2 = model.evaluate(t + dt, later)
            if dt2 < later:
                model.restore()
                bound = dt2 if stages == 2 else RK3_RETRY * dt2
                continue
            fin2, fout2 = model.boundary_fluxes()
            if stages == 2:
                break
            model.advance(dt, t + dt)
            model.combine_with_saved(0.25)
            dt3 = model.evaluate(t + 0.5 * dt, later)
            if dt3 < later:
                model.restore()
                bound = RK3_RETRY * dt3
                continue
            fin3, fout3 = model.boundary_fluxes()
            break
        else:
            raise RuntimeError(f"the step from t = {t!r} s found no time step that both stages keep")
        model.advance(dt, t + dt)
    finally:
        model.first_stage()
    if stages == 2:
        model.average_with_saved()
        return dt, courant_dt, element, 0.5 * dt * (fin1 + fin2), 0.5 * dt * (fout1 + fout2)
    model.combine_with_saved(2.0 / 3.0)
    return (dt, courant_dt, element, dt * (fin1 + fin2 + 4.0 * fin3) / 6.0,
            dt * (fout1 + fout2 + 4.0 * fout3) / 6.0)


#: The time-stepping functions by scheme name.
STEPPERS = {"euler": step_euler, "rk2": step_rk2, "rk3": step_rk3, "ssprk43": step_ssprk43}
