"""Boundary conditions, one per end of the channel.

A boundary fills the six values of its boundary slot (the ghost state that the
flux sees outside the end) from the element's own values at that end and the
time. Every boundary puts the ghost bed at the level of the adjacent vertex,
so that the flux's hydrostatic reconstruction sees no step at the boundary,
and the ghost width at 1 (the model is per unit width).

=================  ===================================================  =============================================
boundary            subcritical (|u| < c)                                supercritical (|u| >= c)
=================  ===================================================  =============================================
``Reflective``      mirror state: same height, opposite discharge         same
``Transmissive``    copy of the inside state (zero gradient)              same: all waves leave freely
``Stage(w)``        height from w; velocity from the outgoing             outflow: transmissive (the stage cannot be
                    Riemann invariant u +- 2c                             imposed); inflow: stage and inside velocity
``Discharge(q)``    discharge q; height from inside, or from ``stage``    outflow: transmissive; inflow: q with the
                    or ``depth`` when given                               given stage/depth, else critical depth
=================  ===================================================  =============================================

Discharges are per unit width and positive in the +x direction (downstream),
so an inflow hydrograph at the upstream end is positive and one at the
downstream end negative. Values may be constants, functions of time t (s), or
tables of (t, value) pairs interpolated linearly and held constant outside
the table.
"""

from __future__ import annotations

import math
from typing import Callable, Union

import numpy as np

from .mesh import DOWNSTREAM, UPSTREAM

__all__ = [
    "Boundary",
    "Reflective",
    "Transmissive",
    "Stage",
    "Discharge",
    "TimeSeries",
    "BOUNDARY_TYPES",
    "make_boundary",
]

ValueSpec = Union[float, Callable[[float], float], "TimeSeries", np.ndarray, list, tuple]


class TimeSeries:
    """A value in time: a constant, a function f(t) or a table of (t, value).

    A table is anything shaped (K, 2) (rows of t, value) or a pair of two
    equal-length sequences (times, values) of another length than 2 (a 2 x 2
    table is read as rows). Times must increase strictly;
    before the first and after the last time the end values hold.
    """

    def __init__(self, given: ValueSpec, name: str = "value") -> None:
        self.name = name
        self._const = None
        self._func = None
        self._table = None
        if isinstance(given, TimeSeries):
            self._const, self._func, self._table = given._const, given._func, given._table
        elif callable(given):
            self._func = given
        elif np.ndim(given) == 0:
            v = _finite(given, name)
            self._const = v
        else:
            self._table = _table(given, name)

    def __call__(self, t: float) -> float:
        if self._const is not None:
            return self._const
        if self._func is not None:
            v = float(self._func(t))
            if not math.isfinite(v):
                raise ValueError(f"{self.name}({t!r}) = {v!r} is not finite")
            return v
        times, values = self._table
        return float(np.interp(t, times, values))

    def __repr__(self) -> str:
        if self._const is not None:
            return repr(self._const)
        if self._func is not None:
            return repr(self._func)
        return f"TimeSeries(table of {self._table[0].size} points)"


def _finite(v, name: str) -> float:
    try:
        f = float(v)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be a number, a function of time or a table, got {v!r}") from None
    if not math.isfinite(f):
        raise ValueError(f"{name} must be finite, got {f!r}")
    return f


def _table(given, name: str):
    try:
        a = np.array(given, dtype=np.float64)
    except (TypeError, ValueError):
        raise ValueError(f"{name}: a table must hold numbers, got {given!r}") from None
    if a.ndim == 2 and a.shape[1] == 2:
        times, values = a[:, 0], a[:, 1]
    elif a.ndim == 2 and a.shape[0] == 2:
        times, values = a[0], a[1]
    else:
        raise ValueError(f"{name}: a table must be rows of (t, value) or a pair (times, values), got shape {a.shape}")
    if times.size < 1 or not np.all(np.isfinite(a)):
        raise ValueError(f"{name}: a table must be non-empty and finite")
    if not np.all(np.diff(times) > 0):
        raise ValueError(f"{name}: table times must increase strictly")
    return times.copy(), values.copy()


class Boundary:
    """Base class. ``ghost`` returns the ghost state (z, h, q, u) of a slot.

    ``inside`` is (z, h, q, u) at the channel end, ``slot`` is 0 (upstream)
    or 1 (downstream), ``t`` the time and ``g`` the gravity.
    """

    kind = "boundary"

    def ghost(self, inside, slot: int, t: float, g: float):
        raise NotImplementedError

    def condition(self, inside, slot: int, t: float, g: float):
        """(ghost state, imposed mass flux): the flux through the boundary
        face that the boundary imposes (positive in +x), or None where the
        face's flux follows from the ghost state."""
        return self.ghost(inside, slot, t, g), None

    def __repr__(self) -> str:
        return f"{type(self).__name__}()"


def _outward(slot: int) -> float:
    return -1.0 if slot == UPSTREAM else 1.0


def _supercritical_outflow(inside, slot: int, g: float) -> bool:
    _, h, _, u = inside
    return u * _outward(slot) >= math.sqrt(g * h) and h > 0.0


class Reflective(Boundary):
    """A wall: the ghost mirrors the inside state, so no mass crosses it."""

    kind = "reflective"

    def ghost(self, inside, slot, t, g):
        z, h, q, u = inside
        return z, h, -q, -u


class Transmissive(Boundary):
    """Zero gradient: the ghost copies the inside state."""

    kind = "transmissive"

    def ghost(self, inside, slot, t, g):
        return inside


def _depth_or_stage(stage, depth, what: str):
    if (stage is None) == (depth is None):
        raise ValueError(f"{what}: give exactly one of stage= or depth=")
    if stage is not None:
        return TimeSeries(stage, "stage"), False
    return TimeSeries(depth, "depth"), True


class Stage(Boundary):
    """Fixed water level, or a stage hydrograph w(t) (m above datum).

    ``Stage(depth=...)`` gives the level as a depth above the end's bed
    instead. In subcritical flow the ghost takes that height and the velocity
    that keeps the outgoing Riemann invariant (u + 2c downstream, u - 2c
    upstream) of the inside state; in supercritical outflow the level cannot
    be imposed and the ghost copies the inside.
    """

    kind = "stage"

    def __init__(self, stage: ValueSpec = None, *, depth: ValueSpec = None) -> None:
        self.level, self.is_depth = _depth_or_stage(stage, depth, "Stage boundary")

    def height(self, z: float, t: float) -> float:
        v = self.level(t)
        if self.is_depth and v < 0.0:
            raise ValueError(f"Stage boundary: depth {v!r} at t = {t!r} is negative")
        return max(v if self.is_depth else v - z, 0.0)

    def ghost(self, inside, slot, t, g):
        z, h, q, u = inside
        if _supercritical_outflow(inside, slot, g):
            return inside
        hb = self.height(z, t)
        n = _outward(slot)
        if -u * n >= math.sqrt(g * h):  # supercritical inflow: keep the inside velocity
            ub = u
        else:
            ub = u + 2.0 * n * (math.sqrt(g * h) - math.sqrt(g * hb))
        if hb == 0.0:
            ub = 0.0
        return z, hb, hb * ub, ub

    def __repr__(self) -> str:
        return f"Stage({'depth' if self.is_depth else 'stage'}={self.level!r})"


class Discharge(Boundary):
    """Fixed discharge, or an inflow hydrograph q(t) (m^2/s, positive downstream).

    The ghost carries the discharge q. Its height is the inside height, or,
    when ``stage`` or ``depth`` is given, that level (needed to pin a
    supercritical inflow completely). Water entering a dry or shallow end
    enters at least at the critical depth (q^2/g)^(1/3). In supercritical
    outflow the discharge cannot be imposed and the ghost copies the inside.
    """

    kind = "discharge"

    def __init__(self, discharge: ValueSpec, *, stage: ValueSpec = None, depth: ValueSpec = None) -> None:
        self.discharge = TimeSeries(discharge, "discharge")
        self.level = None
        self.is_depth = False
        if stage is not None or depth is not None:
            self.level, self.is_depth = _depth_or_stage(stage, depth, "Discharge boundary")

    def ghost(self, inside, slot, t, g):
        return self.condition(inside, slot, t, g)[0]

    def condition(self, inside, slot, t, g):
        z, h, q, u = inside
        qb = self.discharge(t)
        if _supercritical_outflow(inside, slot, g) and qb * _outward(slot) >= 0.0:
            return inside, None
        if self.level is not None:
            v = self.level(t)
            hb = max(v if self.is_depth else v - z, 0.0)
        else:
            hb = h
            if qb * _outward(slot) < 0.0:  # inflow
                hb = max(hb, (qb * qb / g) ** (1.0 / 3.0))
        if not hb > 0.0:
            # nothing to carry the discharge: a dry end with no inflow
            return (z, 0.0, 0.0, 0.0), 0.0
        ub = qb / hb
        return (z, hb, qb, ub), qb

    def __repr__(self) -> str:
        return f"Discharge({self.discharge!r})"


#: Boundary classes by the names that ``make_boundary`` accepts.
BOUNDARY_TYPES = {
    "reflective": Reflective,
    "wall": Reflective,
    "transmissive": Transmissive,
    "open": Transmissive,
    "stage": Stage,
    "discharge": Discharge,
    "inflow": Discharge,
}


def make_boundary(given) -> Boundary:
    """A boundary from a ``Boundary``, a type name, or a mapping.

    A mapping names the type under ``"type"`` and passes the other entries as
    parameters, e.g. ``{"type": "discharge", "discharge": [[0, 0], [60, 5]]}``.
    Raises ``ValueError`` for an unknown type or bad parameters.
    """
    if isinstance(given, Boundary):
        return given
    if isinstance(given, str):
        kind, params = given, {}
    elif isinstance(given, dict):
        params = dict(given)
        kind = params.pop("type", None)
        if not isinstance(kind, str):
            raise ValueError(f"boundary mapping needs a 'type' name, got {given!r}")
    else:
        raise ValueError(f"a boundary must be a Boundary, a type name or a mapping, got {given!r}")
    cls = BOUNDARY_TYPES.get(kind.lower())
    if cls is None:
        raise ValueError(f"unknown boundary type {kind!r}; known types: {', '.join(BOUNDARY_TYPES)}")
    try:
        return cls(**params)
    except TypeError as exc:
        raise ValueError(f"bad parameters for a {kind!r} boundary: {exc}") from None


def fill_boundary_values(domain, boundaries, t: float):
    """Write both boundary slots of all six quantities for time t.

    Returns the mass fluxes that the two boundaries impose through their
    faces (None where a boundary imposes none)."""
    g = domain.g
    zv = domain.elevation.vertex_values
    hv = domain.height.vertex_values
    qv = domain.discharge.vertex_values
    uv = domain.velocity.vertex_values
    n = domain.size
    imposed = [None, None]
    for slot, (elem, end) in ((UPSTREAM, (0, 0)), (DOWNSTREAM, (n - 1, 1))):
        inside = (float(zv[elem, end]), float(hv[elem, end]), float(qv[elem, end]), float(uv[elem, end]))
        (z, h, q, u), imposed[slot] = boundaries[slot].condition(inside, slot, t, g)
        domain.elevation.boundary_values[slot] = z
        domain.height.boundary_values[slot] = h
        domain.area.boundary_values[slot] = h
        domain.discharge.boundary_values[slot] = q
        domain.velocity.boundary_values[slot] = u
    return tuple(imposed)
