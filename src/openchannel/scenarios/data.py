"""The data of a scenario: its limits, its error, profiles along the channel,
and the dataclasses that hold everything a run needs.

A `Scenario` holds the `Simulation`'s own arguments and boundary objects
(`Reflective`, `Transmissive`, `Stage`, `Discharge` with `TimeSeries`
values), so that a run is built from it without translation. What a file
may ask for is bounded (`Limits`).
"""

from __future__ import annotations

import dataclasses
import math
from dataclasses import dataclass, field
from typing import Any, Callable, ClassVar, Optional, Sequence, Union

import numpy as np

from .._numbers import is_number, plain
from ..engine import LIMITERS
from ..model.boundaries import Boundary
from ..model.stepping import DEFAULT_CFL, SCHEMES
from ..outputs.cf import DEFAULT_START

__all__ = ["Channel", "Constant", "DEFAULT_START", "Formula", "Initial", "Limits", "Numerics", "Profile",
           "Scenario", "ScenarioError", "Slope", "Table"]

@dataclass(frozen=True)
class Limits:
    """The largest sizes a scenario may ask for. They keep a mistyped or
    hostile file from exhausting the machine; a larger run is a choice made
    explicitly (``openchannel run --limit cells=5e6``, or ``Limits(...)``)."""

    cells: int = 1_000_000
    outputs: int = 10_000  # output times
    rows: int = 1_000_000  # rows of one table or CSV file
    file_size: int = 64 * 2**20  # bytes of a scenario or CSV file
    snapshot_values: int = 50_000_000  # cells x output times
    gauges: int = 1_000  # [[gauge]] stations
    gauge_samples: int = 10_000_000  # gauge records at an interval: times x stations
    members: int = 10_000  # members of an ensemble

    def exceeded(self, what: str, value: float) -> Optional[str]:
        """None when ``value`` is within the limit ``what``, else why not."""
        limit = getattr(self, what)
        if value <= limit:
            return None
        words = {"outputs": "output times", "file_size": "bytes",
                 "snapshot_values": "snapshot values (cells x output times)",
                 "gauge_samples": "gauge samples (sample times x stations)",
                 "members": "ensemble members"}.get(what, what)
        return (f"{plain(value)} {words} exceed the limit of {limit}; "
                f"raise it with --limit {what.replace('_', '-')}=N")


class ScenarioError(ValueError):
    """A scenario that cannot be run; ``problems`` lists each one."""

    def __init__(self, problems: Sequence[str], source: Optional[str] = None):
        self.problems = list(problems)
        self.source = source
        where = f"{source}: " if source else ""
        if len(self.problems) == 1:
            message = f"{where}{self.problems[0]}"
        else:
            lines = "\n".join(f"  - {p}" for p in self.problems)
            message = f"{where}{len(self.problems)} problems:\n{lines}"
        super().__init__(message)


# ---------------------------------------------------------------- profiles
# Values along the channel, evaluated at points x (m).


@dataclass(frozen=True)
class Constant:
    """The same value everywhere along the channel."""
    value: float

    def __call__(self, x) -> np.ndarray:
        return np.full(np.shape(x), float(self.value))


@dataclass(frozen=True)
class Table:
    """Linear interpolation through (x, value); the end values hold beyond
    the table. A repeated x gives a jump: the value on its left holds up to
    it and the one on its right after it."""

    x: tuple
    value: tuple

    def __call__(self, x) -> np.ndarray:
        xp = np.asarray(self.x, dtype=float)
        fp = np.asarray(self.value, dtype=float)
        x = np.asarray(x, dtype=float)
        # side="right" picks the right value of a jump at exactly its x.
        i = np.clip(np.searchsorted(xp, x, side="right"), 1, len(xp) - 1)
        x0, x1, f0, f1 = xp[i - 1], xp[i], fp[i - 1], fp[i]
        span = x1 - x0
        w = np.divide(x - x0, span, out=np.ones_like(x), where=span > 0)
        w = np.clip(w, 0.0, 1.0)
        return f0 + w * (f1 - f0)


@dataclass(frozen=True)
class Slope:
    """A bed falling at ``slope`` from ``elevation`` at ``origin``."""

    slope: float
    elevation: float = 0.0
    origin: float = 0.0

    def __call__(self, x) -> np.ndarray:
        return self.elevation - self.slope * (np.asarray(x, dtype=float) - self.origin)


@dataclass(frozen=True)
class Steps:
    """A bed level per element between the node coordinates ``nodes``: flat
    elements, with a step at every node where two levels differ (at a node
    itself, the level downstream of it)."""

    nodes: tuple
    levels: tuple

    def __call__(self, x) -> np.ndarray:
        k = np.searchsorted(np.asarray(self.nodes, dtype=float), np.asarray(x, dtype=float), side="right") - 1
        return np.asarray(self.levels, dtype=float)[np.clip(k, 0, len(self.levels) - 1)]


def bed_argument(bed):
    """A scenario's bed as `Simulation` and `Reach` take it: the element
    levels of `Steps`, else the profile itself (evaluated at the nodes)."""
    return np.asarray(bed.levels, dtype=float) if isinstance(bed, Steps) else bed


@dataclass(frozen=True)
class Formula:
    """A profile given by a Python function (built-in scenarios)."""

    function: Callable[[np.ndarray], np.ndarray]
    text: str

    def __call__(self, x) -> np.ndarray:
        return np.asarray(self.function(np.asarray(x, dtype=float)), dtype=float)

    def __repr__(self):
        return f"Formula({self.text!r})"


#: A quantity along the channel: a constant, a table over x, a slope, levels
#: per element (a bed with steps) or a formula.
Profile = Union[Constant, Table, Slope, Steps, Formula]


# ---------------------------------------------------------------- sections


@dataclass(frozen=True)
class Channel:
    """The mesh of a scenario: ``length`` and ``cells`` (from ``origin``) or node coordinates; the width."""
    length: Optional[float] = None
    cells: Optional[int] = None
    origin: float = 0.0
    nodes: Optional[tuple] = None  # node x, when given explicitly
    #: A number, a `Table` of b at x (linear between, held beyond), or a
    #: tuple of one width per element.
    width: Union[float, "Table", tuple] = 1.0
    #: A cross-section shape (`Trapezoid` or `CrossSection`) in place of the
    #: rectangle of ``width``, its lowest point on the bed; None: the rectangle.
    section: Any = None

    def width_argument(self):
        """The width as `Simulation` takes it."""
        if isinstance(self.width, Table):
            return {"x": list(self.width.x), "b": list(self.width.value)}
        return self.width

    def node_x(self) -> np.ndarray:
        """Node coordinates x_0 .. x_N (m)."""
        if self.nodes is not None:
            return np.asarray(self.nodes, dtype=float)
        return self.origin + np.linspace(0.0, self.length, self.cells + 1)

    @property
    def n_cells(self) -> int:
        """Number of elements N."""
        return len(self.nodes) - 1 if self.nodes is not None else int(self.cells)


@dataclass(frozen=True)
class Initial:
    """Exactly one of stage and depth; the discharge per unit width q (m2/s),
    or of the whole width Q (m3/s) when ``total``."""

    stage: Optional[Profile] = None
    depth: Optional[Profile] = None
    discharge: Profile = Constant(0.0)
    total: bool = False


@dataclass(frozen=True)
class Numerics:
    """The `Simulation`'s numerical arguments (``max_steps`` is `run`'s)."""

    order: int = 2
    cfl: Optional[float] = None  # None: the scheme's own (DEFAULT_CFL)
    scheme: str = "ssprk43"
    limiter: str = "adaptive"
    max_dt: Optional[float] = None
    max_steps: Optional[int] = None  # None: Simulation.run's default
    steady: Optional[float] = None  # stop once steady to this tolerance (Simulation.run's)

    @property
    def courant(self) -> float:
        """The Courant number the run takes: ``cfl``, or the scheme's own."""
        return DEFAULT_CFL[self.scheme] if self.cfl is None else self.cfl


@dataclass(frozen=True)
class Scenario:
    """Everything a run needs: channel, bed, initial water, boundaries, friction, numerics and times."""
    #: The kind of scenario, as a network scenario says "network".
    kind: ClassVar[str] = "channel"
    name: str
    channel: Channel
    bed: Profile
    initial: Initial
    upstream: Boundary
    downstream: Boundary
    end_time: float
    output_times: tuple
    numerics: Numerics = Numerics()
    manning: float = 0.0
    # Another friction law instead of Manning's: ("chezy", C), ("darcy", f) or ("linear", k).
    friction: Optional[tuple] = None
    #: The hydraulic radius friction takes: "wide" (R = h) or "hydraulic" (R = A / P).
    radius: str = "wide"
    #: Surveyed sections along the channel (a `SectionSeries`, from the
    #: [[section]] tables), which give it its geometry and its bed; None: the
    #: channel's own section or rectangle.
    sections: Any = None
    g: float = 9.81
    description: str = ""
    # Exact solution, h_u(x, t) -> (h, u); only built-in scenarios have one.
    analytic: Any = field(default=None, compare=False)
    source: Optional[str] = None
    start: str = DEFAULT_START  # the date of t = 0, UTC
    limits: Limits = field(default=Limits(), compare=False)
    # Gauges: (name, x) pairs, () for the boundaries alone, None for none;
    # and their sampling interval (s), None for every step.
    gauges: Optional[tuple] = None
    gauge_interval: Optional[float] = None
    # Lateral inflows (PointInflow, ReachInflow), from the [[lateral]] tables.
    lateral: tuple = ()
    # Weirs and culverts cutting the channel: (kind, arguments) of [[structure]].
    structures: tuple = ()
    # The tables read, with the units of their columns: (key, file, columns).
    inputs: tuple = field(default=(), compare=False)

    def gauge_arguments(self) -> dict:
        """``gauges`` and ``gauge_interval`` as the model's ``run`` takes them."""
        return {"gauges": self.gauges or (), "gauge_interval": self.gauge_interval}

    def with_options(
        self,
        *,
        cells: Optional[int] = None,
        order: Optional[int] = None,
        cfl: Optional[float] = None,
        end_time: Optional[float] = None,
        output_times: Optional[Sequence[float]] = None,
        max_steps: Optional[int] = None,
        limits: Optional[Limits] = None,
        steady: Optional[float] = None,
        limiter: Optional[str] = None,
        scheme: Optional[str] = None,
        friction: Optional[tuple] = None,
    ) -> "Scenario":
        """A copy with command-line choices applied, checked like the file's.

        A new end time without new output times keeps the old times that
        still fall inside the run and adds the new end."""
        problems = []
        channel, numerics = self.channel, self.numerics
        limits = self.limits if limits is None else limits
        if cells is not None:
            if channel.nodes is not None:
                problems.append("cells: the channel is given by node coordinates; "
                                "its number of cells cannot be changed")
            elif isinstance(cells, bool) or not (isinstance(cells, int) and cells >= 1):
                problems.append(f"cells: must be a positive integer, got {plain(cells)}")
            elif limits.exceeded("cells", cells):
                problems.append(f"cells: {limits.exceeded('cells', cells)}")
            else:
                channel = dataclasses.replace(channel, cells=cells)
        if steady is not None:
            if isinstance(steady, bool) or not (isinstance(steady, (int, float)) and math.isfinite(steady)
                                                and steady > 0.0):
                problems.append(f"steady: must be a positive tolerance, got {plain(steady)}")
            else:
                numerics = dataclasses.replace(numerics, steady=float(steady))
        if max_steps is not None:
            if isinstance(max_steps, bool) or not (isinstance(max_steps, int) and max_steps >= 1):
                problems.append(f"max steps: must be a positive integer, got {plain(max_steps)}")
            else:
                numerics = dataclasses.replace(numerics, max_steps=max_steps)
        if order is not None:
            if order not in (1, 2):
                problems.append(f"order: must be 1 or 2, got {plain(order)}")
            else:
                numerics = dataclasses.replace(numerics, order=order)
        if cfl is not None:
            if not 0.0 < cfl <= 1.0:
                problems.append(f"cfl: must be in (0, 1], got {plain(cfl)}")
            else:
                numerics = dataclasses.replace(numerics, cfl=cfl)
        if limiter is not None:
            if limiter not in LIMITERS:
                problems.append(f"limiter: unknown value {limiter!r}; expected one of {', '.join(LIMITERS)}")
            else:
                numerics = dataclasses.replace(numerics, limiter=limiter)
        if scheme is not None:
            if scheme not in SCHEMES:
                problems.append(f"scheme: unknown value {scheme!r}; expected one of {', '.join(SCHEMES)}")
            else:
                numerics = dataclasses.replace(numerics, scheme=scheme)
        manning, other = self.manning, self.friction
        if friction is not None:
            law, value = friction
            if law not in ("manning", "chezy", "darcy", "linear") or not (is_number(value) and math.isfinite(value)) \
                    or value < 0.0 or (law == "chezy" and value <= 0.0):
                problems.append(f"{law}: must be a {'positive' if law == 'chezy' else 'non-negative'} number, "
                                f"got {plain(value)}")
            elif law == "manning":
                manning, other = float(value), None
            else:
                manning, other = 0.0, (law, float(value))
        end = self.end_time
        if end_time is not None:
            if not (math.isfinite(end_time) and end_time > 0.0):
                problems.append(f"end time: must be a positive number of seconds, got "
                                f"{plain(end_time)}")
            else:
                end = float(end_time)
        if output_times is not None:
            times = tuple(float(t) for t in output_times)
            bad = [t for t in times if not (0.0 <= t <= end)]
            if bad:
                problems.append(f"output times: {', '.join(map(plain, bad[:5]))} lie outside "
                                f"the run [0, {end:g}] s")
            times = tuple(sorted(set(times)))
        elif end != self.end_time:
            times = tuple(sorted({t for t in self.output_times if t < end} | {end}))
        else:
            times = self.output_times
        for what, value in (("outputs", len(times)),
                            ("snapshot_values", len(times) * channel.n_cells)):
            if limits.exceeded(what, value):
                problems.append(f"output times: {limits.exceeded(what, value)}")
        if problems:
            raise ScenarioError(problems, self.name)
        return dataclasses.replace(self, channel=channel, numerics=numerics, end_time=end,
                                   output_times=times, limits=limits, manning=manning, friction=other)

