"""Boundary conditions, one per end of the channel.

A boundary fills the six values of its boundary slot (the ghost state that the
flux sees outside the end) from the element's own values at that end and the
time. Every boundary puts the ghost bed at the level of the adjacent vertex,
so that the flux's hydrostatic reconstruction sees no step at the boundary,
and leaves the width slots to the simulation (each slot has its face's width).

=================  ===================================================  =============================================
boundary            subcritical (|u| < c)                                supercritical (|u| >= c)
=================  ===================================================  =============================================
``Reflective``      mirror state: same height, opposite discharge         same
``Transmissive``    copy of the inside state (zero gradient)              same: all waves leave freely
``Stage(w)``        height from w; velocity from the outgoing             outflow: transmissive (the stage cannot be
                    Riemann invariant u +- 2c                             imposed); inflow: stage and inside velocity
``Discharge(q)``    discharge q; height from inside, or from ``stage``    outflow: transmissive; inflow: q with the
                    or ``depth`` when given                               given stage/depth, else critical depth
``Rating``          the state on the outgoing Riemann invariant whose     outflow: transmissive (the rating cannot be
``NormalDepth``     outflow is the rating's R(h) (critical when R asks    imposed); inflow: the rating's outflow at the
``CriticalDepth``   for more than the critical outflow)                   inside depth
=================  ===================================================  =============================================

The three outlets impose a stage-discharge relation, the discharge per unit
width that leaves the channel (m^2/s) as a function of the water at its end:
``Rating`` a table or a power law, ``NormalDepth`` the uniform flow of a
friction law on a slope, ``CriticalDepth`` a free overfall (Froude 1). How
the ghost is found is stated in the engine (``rating_ghost`` in boundaries.cpp,
and its module's doc string).

Discharges: ``q`` is per unit width (m^2/s) and ``Q`` the discharge of the
whole width (m^3/s), Q = b q with b the width of the boundary's face;
``Discharge(q=...)`` and ``Discharge(Q=...)`` say which, and a value given
without a name is q, as it always was. The ghost state is per unit width.
Discharges are positive in the +x direction (downstream),
so an inflow hydrograph at the upstream end is positive and one at the
downstream end negative. Values may be constants, functions of time t (s), or
tables of (t, value) pairs interpolated linearly and held constant outside
the table.
"""

from __future__ import annotations

import copy
import math
import warnings
from typing import Callable, Optional, Union

import numpy as np

from .. import engine
from .._numbers import is_number, plain

__all__ = [
    "Boundary",
    "Reflective",
    "Transmissive",
    "Stage",
    "Discharge",
    "TimeSeries",
    "Rating",
    "NormalDepth",
    "CriticalDepth",
    "BOUNDARY_TYPES",
    "make_boundary",
]

ValueSpec = Union[float, Callable[[float], float], "TimeSeries", np.ndarray, list]


class TimeSeries:
    """A value in time: a constant, a function f(t) or a table.

    A table given here is rows of (t, value): a list of pairs, e.g.
    ``[[0, 0.5], [600, 3.0]]``, or an array of shape (K, 2). Times and values
    held separately go through ``TimeSeries.from_columns(t, values)``. A
    tuple is not taken as a table, since a pair ``(times, values)`` and two
    rows would read alike. Times must increase strictly; the value is linear
    in between, also for two points, and the end values hold before the first
    and after the last time.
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
            self._const = _finite(given, name)
        elif isinstance(given, tuple):
            raise ValueError(
                f"{name}: a table is a list of (t, value) rows or an array of shape (K, 2); "
                "for times and values given apart use TimeSeries.from_columns(t, values)")
        else:
            self._table = _rows(given, name)

    @classmethod
    def from_rows(cls, rows, name: str = "value") -> "TimeSeries":
        """A table from rows of (t, value), in any sequence or array (K, 2)."""
        series = cls(0.0, name)
        series._const, series._table = None, _rows(rows, name)
        return series

    @classmethod
    def from_columns(cls, t, values, name: str = "value") -> "TimeSeries":
        """A table from a sequence of times and one of values, equally long."""
        times = _column(t, f"{name} times")
        vals = _column(values, f"{name} values")
        if times.size != vals.size:
            raise ValueError(f"{name}: {times.size} times but {vals.size} values")
        series = cls(0.0, name)
        series._const, series._table = None, _checked(times, vals, name)
        return series

    @property
    def kind(self) -> str:
        """"constant", "table" or "function"."""
        if self._const is not None:
            return "constant"
        return "function" if self._func is not None else "table"

    @property
    def constant(self) -> Optional[float]:
        """The value when the series is a constant, else None."""
        return self._const

    @property
    def times(self) -> Optional[np.ndarray]:
        """The table's times (a read-only copy), or None."""
        return None if self._table is None else _frozen(self._table[0])

    @property
    def values(self) -> Optional[np.ndarray]:
        """The table's values (a read-only copy), or None."""
        return None if self._table is None else _frozen(self._table[1])

    def scaled(self, factor: float) -> "TimeSeries":
        """The same series times ``factor``."""
        factor = _finite(factor, f"{self.name} factor")
        if self._const is not None:
            return TimeSeries(factor * self._const, self.name)
        if self._table is not None:
            return TimeSeries.from_columns(self._table[0], factor * self._table[1], self.name)
        func = self._func
        return TimeSeries(lambda t: factor * func(t), self.name)

    def __call__(self, t: float) -> float:
        if self._const is not None:
            return self._const
        if self._func is not None:
            v = float(self._func(t))
            if not math.isfinite(v):
                raise ValueError(f"{self.name}({plain(t)}) = {plain(v)} is not finite")
            return v
        times, values = self._table
        return float(np.interp(t, times, values))

    def __eq__(self, other) -> bool:
        if not isinstance(other, TimeSeries):
            return NotImplemented
        if self._table is not None and other._table is not None:
            return all(np.array_equal(a, b) for a, b in zip(self._table, other._table))
        return (self._const, self._func, self._table is None) == \
            (other._const, other._func, other._table is None)

    __hash__ = None

    def __repr__(self) -> str:
        if self._const is not None:
            return repr(self._const)
        if self._func is not None:
            return repr(self._func)
        return f"TimeSeries(table of {self._table[0].size} points)"


def _frozen(a: np.ndarray) -> np.ndarray:
    out = a.copy()
    out.flags.writeable = False
    return out


def _finite(v, name: str) -> float:
    if not is_number(v):
        raise ValueError(f"{name} must be a number, a function of time or a table, got {plain(v)}")
    f = float(v)
    if not math.isfinite(f):
        raise ValueError(f"{name} must be finite, got {plain(f)}")
    return f


def _numbers(given, name: str) -> np.ndarray:
    try:
        a = np.array(given, dtype=np.float64)
    except (TypeError, ValueError):
        raise ValueError(f"{name}: a table must hold numbers, got {plain(given)}") from None
    if isinstance(given, np.ndarray):
        numeric = given.dtype.kind in "iuf"
    else:
        numeric = all(is_number(v) for v in np.asarray(given, dtype=object).flat)
    if not numeric:
        raise ValueError(f"{name}: a table must hold numbers, got {plain(given)}")
    return a


def _rows(given, name: str):
    a = _numbers(given, name)
    if a.ndim != 2 or a.shape[1] != 2:
        hint = (" (that is times and values given apart: use TimeSeries.from_columns)"
                if a.ndim == 2 and a.shape[0] == 2 else "")
        raise ValueError(f"{name}: a table is rows of (t, value), shape (K, 2); "
                         f"got shape {a.shape}{hint}")
    return _checked(a[:, 0].copy(), a[:, 1].copy(), name)


def _column(given, name: str) -> np.ndarray:
    a = _numbers(given, name)
    if a.ndim != 1:
        raise ValueError(f"{name} must be a 1-D sequence, got shape {a.shape}")
    return a.copy()


def _checked(times: np.ndarray, values: np.ndarray, name: str):
    if times.size < 1 or not (np.all(np.isfinite(times)) and np.all(np.isfinite(values))):
        raise ValueError(f"{name}: a table must be non-empty and finite")
    if not np.all(np.diff(times) > 0):
        raise ValueError(f"{name}: table times must increase strictly")
    return times, values


class Boundary:
    """Base class. ``ghost`` returns the ghost state (z, h, q, u) of a slot.

    ``inside`` is (z, h, q, u) at the channel end, ``slot`` is 0 (upstream)
    or 1 (downstream), ``t`` the time and ``g`` the gravity. The four
    built-in boundaries are filled by the native engine during a run (their
    ``ghost`` and ``condition`` ask it too); a subclass of another kind
    defines ``ghost`` (or ``condition``), which the simulation calls once per
    stage.
    """

    kind = "boundary"

    def ghost(self, inside, slot: int, t: float, g: float):
        """The ghost state of boundary slot ``slot`` at time t from the inside end state."""
        raise NotImplementedError

    def condition(self, inside, slot: int, t: float, g: float):
        """(ghost state, imposed mass flux): the flux through the boundary
        face that the boundary imposes (positive in +x), or None where the
        face's flux follows from the ghost state."""
        return self.ghost(inside, slot, t, g), None

    def __repr__(self) -> str:
        return f"{type(self).__name__}()"


class _Native(Boundary):
    """A built-in boundary: the engine forms its ghost state and imposed flux."""

    def ghost(self, inside, slot, t, g):
        return self.condition(inside, slot, t, g)[0]

    def condition(self, inside, slot, t, g):
        return engine.condition(self, inside, slot, t, g)


class Reflective(_Native):
    """A wall: the ghost mirrors the inside state, so no mass crosses it."""

    kind = "reflective"


class Transmissive(_Native):
    """Zero gradient: the ghost copies the inside state."""

    kind = "transmissive"


def _depth_or_stage(stage, depth, what: str):
    if (stage is None) == (depth is None):
        raise ValueError(f"{what}: give exactly one of stage= or depth=")
    if stage is not None:
        return TimeSeries(stage, "stage"), False
    return TimeSeries(depth, "depth"), True


class Stage(_Native):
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

    @property
    def series(self) -> TimeSeries:
        """The imposed stage (or depth) in time."""
        return self.level

    def replaced(self, series: ValueSpec) -> "Stage":
        """The same boundary imposing ``series`` instead."""
        return Stage(depth=series) if self.is_depth else Stage(series)

    def __repr__(self) -> str:
        return f"Stage({'depth' if self.is_depth else 'stage'}={self.level!r})"


class Discharge(_Native):
    """Fixed discharge, or an inflow hydrograph (positive downstream):
    ``Discharge(q=...)`` per unit width (m^2/s; also the value given without
    a name), ``Discharge(Q=...)`` of the whole width (m^3/s), which the
    simulation turns into q = Q / b at the boundary's face. The keyword
    ``discharge=`` is q too, and deprecated: "discharge" elsewhere (the
    results' ``discharge``) is the total Q.

    The ghost carries the discharge q. Its height is the inside height, or,
    when ``stage`` or ``depth`` is given, that level (needed to pin a
    supercritical inflow completely). Water entering a dry or shallow end
    enters at least at the critical depth (q^2/g)^(1/3). In supercritical
    outflow the discharge cannot be imposed and the ghost copies the inside.

    An inflow (or no flow) is imposed exactly: the complete mass flux through
    the boundary face is q, at every stage. An outflow acts through the ghost
    state only, so that the face never takes more water than the end element
    holds (an imposed outflow from a drying element would drive it negative).
    """

    kind = "discharge"

    def __init__(self, value: ValueSpec = None, /, *, q: ValueSpec = None, Q: ValueSpec = None,
                 stage: ValueSpec = None, depth: ValueSpec = None, discharge: ValueSpec = None) -> None:
        if discharge is not None:
            warnings.warn("Discharge(discharge=...) is deprecated: say q= (m2/s, per unit width, "
                          "what it means) or Q= (m3/s, the whole width)", DeprecationWarning, stacklevel=2)
        given = {k: v for k, v in (("value", value), ("q", q), ("Q", Q), ("discharge", discharge))
                 if v is not None}
        if len(given) != 1:
            raise ValueError("Discharge boundary: give the discharge once, as q= (m2/s, per unit width) "
                             f"or Q= (m3/s, the whole width); got {', '.join(given) or 'none'}")
        #: Whether the discharge is the whole width's Q (m^3/s) rather than q.
        self.total = Q is not None
        self.discharge = TimeSeries(next(iter(given.values())), "Q" if self.total else "discharge")
        self.level = None
        self.is_depth = False
        if stage is not None or depth is not None:
            self.level, self.is_depth = _depth_or_stage(stage, depth, "Discharge boundary")

    @property
    def series(self) -> TimeSeries:
        """The imposed discharge in time."""
        return self.discharge

    def replaced(self, series: ValueSpec) -> "Discharge":
        """The same boundary imposing the discharge ``series`` instead (q or
        Q, as this one)."""
        level = {} if self.level is None else {"depth" if self.is_depth else "stage": self.level}
        return Discharge(**{"Q" if self.total else "q": series}, **level)

    def per_unit_width(self, width: float) -> "Discharge":
        """This boundary with its discharge per unit width at a face ``width``
        wide: itself when it is given as q, else with q = Q / width."""
        if not self.total:
            return self
        level = {} if self.level is None else {"depth" if self.is_depth else "stage": self.level}
        return Discharge(q=self.discharge.scaled(1.0 / width), **level)

    def __repr__(self) -> str:
        return f"Discharge({'Q=' if self.total else ''}{self.discharge!r})"


def _coefficient(value, what: str, *, zero: bool = False) -> float:
    if not is_number(value) or not math.isfinite(float(value)) or not (
            float(value) >= 0.0 if zero else float(value) > 0.0):
        raise ValueError(f"{what} must be a {'non-negative' if zero else 'positive'} number, "
                         f"got {plain(value)}")
    return float(value)


def _of(of: str) -> bool:
    if of not in ("depth", "stage"):
        raise ValueError(f"a rating is of the 'depth' or the 'stage' at the outlet, got {plain(of)}")
    return of == "depth"


class Rating(_Native):
    """An outlet with a stage-discharge relation: the discharge per unit width
    q = R(h) (m^2/s) that leaves the channel through its end, as a function of
    ``h``, the depth above the end's bed (``of="depth"``, the default) or the
    stage there (``of="stage"``, m above datum).

    ``Rating(table)``: rows of (h, q), h increasing, q not decreasing and 0 at
    the first row (the level where the outflow stops); linear in between, 0
    below the first row and continued along the last segment above the last
    one. ``Rating(a=..., b=..., h0=...)``: the power law q = a (h - h0)^b for
    h > h0 and 0 below, with a > 0 and b >= 1 (a weir: b = 3/2).

    Both ends take a rating; the outflow is in the outward direction (+x
    downstream, -x upstream). In subcritical flow the ghost state keeps the
    inside's outgoing Riemann invariant (u + 2c downstream) and carries the
    rating's outflow; where the rating asks for more than the critical
    outflow on that invariant, the ghost is the critical state. A
    supercritical outflow takes nothing from the rating (the ghost copies
    the inside).
    """

    kind = "rating"

    def __init__(self, table=None, *, a=None, b=None, h0=0.0, of: str = "depth") -> None:
        self.is_depth = _of(of)
        self.root_g = False
        if (table is None) == (a is None and b is None):
            raise ValueError("Rating: give a table of (h, q) rows, or the power law's a and b")
        if table is not None:
            rows = _numbers(table, "rating table")
            if rows.ndim != 2 or rows.shape[1] != 2 or rows.shape[0] < 2:
                raise ValueError(f"rating table: rows of (h, q), at least two; got shape {rows.shape}")
            levels, discharges = rows[:, 0].copy(), rows[:, 1].copy()
            if not (np.all(np.isfinite(levels)) and np.all(np.isfinite(discharges))):
                raise ValueError("rating table: the values must be finite")
            if not np.all(np.diff(levels) > 0):
                raise ValueError("rating table: the levels h must increase strictly")
            if discharges[0] != 0.0 or not np.all(np.diff(discharges) >= 0):
                raise ValueError("rating table: the discharges must start at 0 (where the outflow "
                                 f"stops) and not decrease; got {plain(discharges.tolist()[:6])}")
            if self.is_depth and levels[0] < 0.0:
                raise ValueError(f"rating table: a depth is not negative, got {plain(levels[0])}")
            self.form = "table"
            self.levels, self.discharges = _frozen(levels), _frozen(discharges)
            self.a = self.b = self.h0 = None
        else:
            if a is None or b is None:
                raise ValueError("Rating: a power law needs both a and b")
            self.form = "power"
            self.a = _coefficient(a, "rating a")
            self.b = _coefficient(b, "rating b")
            if self.b < 1.0:
                raise ValueError(f"rating b must be at least 1, got {plain(b)}")
            self.h0 = _finite(h0, "rating h0")
            self.levels = self.discharges = None

    #: A rectangle's width (m) whose hydraulic radius the power law takes
    #: (see ``NormalDepth.with_radius``); 0: none.
    radius_width = 0.0
    #: Whether ``a`` is per unit of gravity: the law's a is g a (the linear
    #: law's normal depth, see ``NormalDepth.with_gravity``).
    per_gravity = False

    def outflow(self, h, g: float = 9.81):
        """The rating's discharge per unit width (m^2/s) at depth or stage ``h``."""
        h = np.asarray(h, dtype=np.float64)
        if self.form == "power":
            a = self.a * math.sqrt(g) if self.root_g else self.a
            a = a * g if self.per_gravity else a
            d = np.maximum(h - self.h0, 0.0)
            law = a * d ** self.b
            if self.radius_width > 0.0:
                w = self.radius_width
                law = law * (w / (w + 2.0 * d)) ** (self.b - 1.0)
            return np.where(h > self.h0, law, 0.0)
        x, q = self.levels, self.discharges
        last = q[-1] + (q[-1] - q[-2]) / (x[-1] - x[-2]) * (h - x[-1])
        return np.where(h > x[-1], last, np.interp(h, x, q, left=0.0))

    def __repr__(self) -> str:
        of = "depth" if self.is_depth else "stage"
        if self.form == "table":
            return f"Rating(table of {self.levels.size} rows, of={of!r})"
        return f"Rating(a={self.a!r}, b={self.b!r}, h0={self.h0!r}, of={of!r})"


class NormalDepth(Rating):
    """An outlet at normal depth: the uniform flow of the friction law on a bed
    falling at ``slope`` (1, positive), by one of Manning's ``manning`` n,
    Chezy's ``chezy`` C, the Darcy-Weisbach ``darcy`` f or the linear law's
    ``linear`` k (m/s), for the wide rectangular channel of ``sources``:
    g h S = k q^2 / h^p, so

        q = sqrt(g S / k) h^((p + 1) / 2):  Manning  sqrt(S) / n  h^(5/3),
        Chezy  C sqrt(S) h^(3/2),  Darcy  sqrt(8 g S / f) h^(3/2),

    and for the linear law (g h S = k u) q = g S h^2 / k, with h the depth
    at the end. It acts as ``Rating`` does with that power law; on a uniform
    channel of the same slope and friction the flow leaves at normal depth,
    and upstream of it stays uniform. The linear law's rating holds g, which
    the simulation gives it (``with_gravity``) as it gives every outlet its
    width."""

    kind = "normal_depth"

    def __init__(self, slope, *, manning=None, chezy=None, darcy=None, linear=None) -> None:
        laws = {k: v for k, v in (("manning", manning), ("chezy", chezy), ("darcy", darcy), ("linear", linear))
                if v is not None}
        if len(laws) != 1:
            raise ValueError("NormalDepth: give the friction law as exactly one of manning=, chezy=, darcy= "
                             "or linear=")
        (law, value), = laws.items()
        self.slope = _coefficient(slope, "normal depth slope")
        self.law = law
        self.coefficient = _coefficient(value, f"normal depth {law}")
        root = math.sqrt(self.slope)
        if law == "manning":
            a, b, root_g = root / self.coefficient, 5.0 / 3.0, False
        elif law == "chezy":
            a, b, root_g = self.coefficient * root, 1.5, False
        elif law == "darcy":
            a, b, root_g = math.sqrt(8.0 * self.slope / self.coefficient), 1.5, True
        else:
            a, b, root_g = self.slope / self.coefficient, 2.0, False
        super().__init__(a=a, b=b)
        self.root_g = root_g
        self.per_gravity = law == "linear"

    def with_gravity(self, g: float) -> "NormalDepth":
        """The same outlet with its rating's coefficient for gravity ``g``
        (m/s^2): the linear law's a = g S / k; any other law is itself."""
        if not self.per_gravity:
            return self
        outlet = copy.copy(self)
        outlet.a = self.a * g
        outlet.per_gravity = False
        return outlet

    def with_radius(self, width: float) -> "NormalDepth":
        """The same outlet at the end of a rectangle of width ``width`` (m)
        whose friction takes the hydraulic radius R = A / P = b h / (b + 2 h):
        q = sqrt(g S / k) h R^((p - 1) / 2), the power law above times
        (b / (b + 2 h))^((p - 1) / 2) (Manning sqrt(S) / n h R^(2/3)). The
        linear law keeps h (p = 1): its outlet is itself."""
        if self.law == "linear":
            return self
        outlet = copy.copy(self)
        outlet.radius_width = _coefficient(width, "normal depth width")
        return outlet

    def __repr__(self) -> str:
        return f"NormalDepth({self.slope!r}, {self.law}={self.coefficient!r})"


class CriticalDepth(Rating):
    """A free overfall: the flow leaves at critical depth, Froude 1, the
    rating q = sqrt(g) h^(3/2) of the depth h at the end."""

    kind = "critical_depth"

    def __init__(self) -> None:
        super().__init__(a=1.0, b=1.5)
        self.root_g = True

    def __repr__(self) -> str:
        return "CriticalDepth()"


# The engine forms these natively.
engine.register_native({Reflective: engine.REFLECTIVE, Transmissive: engine.TRANSMISSIVE,
                        Stage: engine.STAGE, Discharge: engine.DISCHARGE, Rating: engine.RATING,
                        NormalDepth: engine.RATING, CriticalDepth: engine.RATING})

#: Boundary classes by the names that ``make_boundary`` accepts.
BOUNDARY_TYPES = {
    "reflective": Reflective,
    "wall": Reflective,
    "transmissive": Transmissive,
    "open": Transmissive,
    "stage": Stage,
    "discharge": Discharge,
    "inflow": Discharge,
    "rating": Rating,
    "normal_depth": NormalDepth,
    "normal": NormalDepth,
    "critical_depth": CriticalDepth,
    "critical": CriticalDepth,
    "overfall": CriticalDepth,
}


def make_boundary(given) -> Boundary:
    """A boundary from a ``Boundary``, a type name, or a mapping.

    A mapping names the type under ``"type"`` and passes the other entries as
    parameters, e.g. ``{"type": "discharge", "q": [[0, 0], [60, 5]]}``.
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
        raise ValueError(f"a boundary must be a Boundary, a type name or a mapping, got {plain(given)}")
    cls = BOUNDARY_TYPES.get(kind.lower())
    if cls is None:
        raise ValueError(f"unknown boundary type {kind!r}; known types: {', '.join(BOUNDARY_TYPES)}")
    try:
        return cls(**params)
    except TypeError as exc:
        raise ValueError(f"bad parameters for a {kind!r} boundary: {exc}") from None

