"""A run's records and result: the per-step diagnostics, the run summary,
the snapshots (`Result`) and the errors a run raises."""

from __future__ import annotations

import dataclasses
import functools
import math
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Callable, Optional, Sequence

import numpy as np

from .._numbers import is_number, plain
from ..outputs.cf import DEFAULT_START, STEP_VARIABLES, VARIABLES, result_dataset
from .. import engine as _native
from ..engine import RECORD
from .bed import Bed
from .envelope import Envelope
from .gauges import GaugeTable
from .stepping import StepInfo
from .widths import Width

__all__ = ["Result", "SectionQuantities", "Diagnostics", "RunSummary", "SimulationError", "StepLimitError", "StepLog",
           "DEFAULT_MAX_STEPS", "NEGATIVE_TOLERANCE", "output_times"]

#: A height below -NEGATIVE_TOLERANCE * (largest height) after a step is a
#: failure; a smaller negative value is round-off and is set to 0 (the
#: engine's own tolerance).
NEGATIVE_TOLERANCE = _native.NEGATIVE_TOLERANCE




def output_times(outputs, until: float, now: float):
    """The sorted output times of a run from ``now`` to ``until``, and the
    times the run stops at (the outputs, then ``until`` if it is not one);
    a ValueError names what is wrong with them."""
    if until < now:
        raise ValueError(f"until = {plain(until)} lies before the current time {plain(now)}")
    given = [until] if outputs is None else list(outputs)
    if not all(is_number(t) for t in given):
        raise ValueError(f"outputs must be numbers (times in s), got {plain(outputs)}")
    times = np.unique(np.array(given, dtype=np.float64))
    if times.size == 0 or not np.all(np.isfinite(times)):
        raise ValueError(f"outputs must be finite times, got {plain(outputs)}")
    if times[0] < now or times[-1] > until:
        raise ValueError(f"outputs must lie between the current time {plain(now)} and until = {plain(until)}")
    return times, (times if times[-1] == until else np.append(times, until))

class SimulationError(RuntimeError):
    """A step produced a non-finite value or a negative height.

    Attributes: ``time`` (s, the end of the failed step), ``element`` (index),
    ``quantity`` (name), ``value`` (the offending value) and ``result`` (the
    snapshots and diagnostics up to the last good step, or None).
    """

    def __init__(self, message: str, *, time: float, element: int, quantity: str, value: float) -> None:
        super().__init__(message)
        self.time = time
        self.element = element
        self.quantity = quantity
        self.value = value
        self.result: Optional[Result] = None


#: Steps that one call of ``Simulation.run`` may take unless told otherwise:
#: far more than any ordinary run needs (a 2 km reach of 200 cells takes a few
#: thousand steps an hour), and few enough that the per-step records stay
#: below about 300 MB.
DEFAULT_MAX_STEPS = 5_000_000


class StepLimitError(SimulationError):
    """A run reached its ``max_steps`` before its end time, or its step
    stayed too short to reach it (``run.MIN_STEP_FRACTION``)."""


@dataclass
class Diagnostics:
    """Per-step records of a run, as arrays of one entry per step.

    See ``stepping.StepInfo`` for the meaning of each field; ``time`` is the
    time at the end of each step.
    """

    time: np.ndarray
    dt: np.ndarray
    courant_dt: np.ndarray
    element: np.ndarray
    courant_limited: np.ndarray
    inflow: np.ndarray
    outflow: np.ndarray
    volume: np.ndarray
    continuity_error: np.ndarray
    initial_volume: float = 0.0

    FIELDS = RECORD
    DTYPES = {"element": np.int32, "courant_limited": np.bool_}

    @classmethod
    def from_steps(cls, steps: Sequence[StepInfo], initial_volume: float) -> "Diagnostics":
        """Diagnostics from a sequence of ``StepInfo`` records."""
        log = StepLog()
        for info in steps:
            log.append(info)
        return log.diagnostics(initial_volume)

    @property
    def steps(self) -> int:
        """Number of steps taken."""
        return int(self.dt.size)

    @property
    def total_continuity_error(self) -> float:
        """Final stored volume minus initial volume minus net inflow (m^2)."""
        return float(np.sum(self.continuity_error))

    def summary(self) -> "RunSummary":
        """Steps, the smallest and largest Courant-limited step with their
        limiting elements, and the continuity error (see ``RunSummary``)."""
        limited = np.flatnonzero(self.courant_limited)
        extremes = {}
        for label, pick in (("dt_min", np.argmin), ("dt_max", np.argmax)):
            if limited.size:
                k = int(limited[pick(self.dt[limited])])
                extremes.update({label: float(self.dt[k]), f"{label}_element": int(self.element[k]),
                                 f"{label}_time": float(self.time[k])})
        scale = max([self.initial_volume, *([float(np.max(self.volume))] if self.steps else [])])
        total = self.total_continuity_error
        return RunSummary(
            steps=self.steps,
            courant_limited_steps=int(limited.size),
            total_continuity_error=total,
            relative_continuity_error=total / scale if scale > 0 and self.steps else None,
            **extremes,
        )


@dataclass(frozen=True)
class RunSummary(Mapping):
    """What ``Diagnostics.summary()`` reports; also readable as a mapping of
    the figures that are present (``summary["dt_min"]``, ``summary.get(...)``).

    ``dt_min`` and ``dt_max`` range over the steps that an element's Courant
    limit set (``courant_limited_steps`` of the ``steps``); a step shortened to
    land on an output time or held to ``max_dt`` says nothing about the flow.
    They are None when no step was Courant-limited. The relative continuity
    error is over the larger of the initial and the largest stored volume.
    """

    steps: int
    courant_limited_steps: int
    total_continuity_error: float
    relative_continuity_error: Optional[float] = None
    dt_min: Optional[float] = None
    dt_min_element: Optional[int] = None
    dt_min_time: Optional[float] = None
    dt_max: Optional[float] = None
    dt_max_element: Optional[int] = None
    dt_max_time: Optional[float] = None

    def _present(self) -> dict:
        return {f.name: getattr(self, f.name) for f in dataclasses.fields(self)
                if getattr(self, f.name) is not None}

    def __getitem__(self, key):
        present = self._present()
        if key not in present:
            raise KeyError(key)
        return present[key]

    def __iter__(self):
        return iter(self._present())

    def __len__(self) -> int:
        return len(self._present())

    def lines(self, where: Optional[Callable[[int], str]] = None) -> list:
        """The figures as aligned lines; ``where(element)`` may describe an
        element's place (the command adds its x)."""
        others = self.steps - self.courant_limited_steps
        out = [f"steps              {self.steps}"
               + (f" ({others} shortened to land on an output time or held to max_dt)"
                  if others else "")]
        for label in ("min", "max"):
            dt = getattr(self, f"dt_{label}")
            if dt is not None:
                e = getattr(self, f"dt_{label}_element")
                place = f" ({where(e)})" if where is not None else ""
                out.append(f"dt {label}             {dt:.4g} s, limited by element {e}{place} "
                           f"at t = {getattr(self, f'dt_{label}_time'):.6g} s")
        rel = self.relative_continuity_error
        out.append(f"continuity error   {self.total_continuity_error:.3g} m3"
                   + (f" ({abs(rel):.2g} of the volume)" if rel is not None and math.isfinite(rel)
                      else ""))
        return out

    def __str__(self) -> str:
        return "\n".join(self.lines())


class StepLog:
    """The per-step records of a run as it goes: one numeric array per field,
    allocated ahead and grown by doubling (never past ``capacity_limit``), so
    that a step costs a few bytes, not a Python object."""

    def __init__(self, capacity: int = 1024, capacity_limit: Optional[int] = None) -> None:
        self.size = 0
        self._limit = capacity_limit
        capacity = max(1, capacity if capacity_limit is None else min(capacity, capacity_limit))
        self._columns = {f: np.empty(capacity, Diagnostics.DTYPES.get(f, np.float64))
                         for f in Diagnostics.FIELDS}

    def append(self, info: StepInfo) -> None:
        """Add one step's record."""
        columns = self._columns
        if self.size == columns["dt"].size:
            grown = 2 * self.size if self._limit is None else max(self.size + 1, min(2 * self.size, self._limit))
            for f, old in columns.items():
                new = np.empty(grown, old.dtype)
                new[: self.size] = old
                columns[f] = new
        k = self.size
        for f, column in columns.items():
            column[k] = getattr(info, f)
        self.size = k + 1

    def extend(self, rows: np.ndarray) -> None:
        """Records from a (steps, 9) array of the fields in ``FIELDS`` order."""
        k = rows.shape[0]
        columns = self._columns
        if self.size + k > columns["dt"].size:
            grown = max(self.size + k, 2 * self.size)
            grown = grown if self._limit is None else max(self.size + k, min(grown, self._limit))
            for f, old in columns.items():
                new = np.empty(grown, old.dtype)
                new[: self.size] = old[: self.size]
                columns[f] = new
        for i, f in enumerate(Diagnostics.FIELDS):
            columns[f][self.size : self.size + k] = rows[:, i]
        self.size += k

    def recent(self, field: str, count: int) -> np.ndarray:
        """The last ``count`` records of ``field`` (fewer when there are fewer)."""
        return self._columns[field][max(0, self.size - count): self.size]

    @property
    def last_dt(self) -> float:
        """The step of the last record (nan with none)."""
        return float(self._columns["dt"][self.size - 1]) if self.size else float("nan")

    def diagnostics(self, initial_volume: float) -> Diagnostics:
        """The records so far; the log's arrays are shrunk to them in place
        (no copy), so the log is not to be appended to afterwards."""
        for column in self._columns.values():
            column.resize(self.size, refcheck=False)
        return Diagnostics(**self._columns, initial_volume=initial_volume)


class SectionQuantities:
    """The hydraulics of a run's snapshots per element, from its depths
    ``h``, velocities ``u``, areas ``A`` (or ``width`` times h) and, for
    cross sections, its ``channel_sections`` (which give the top width and
    the wetted perimeter at a depth); for rectangles from its ``widths``
    (a `Width`) or ``width``. A channel's `Result` and a network's
    results share them."""

    @property
    def depth(self) -> np.ndarray:
        """Depth h (m) above each element's lowest point, (output times, N)."""
        return self.h

    @property
    def velocity(self) -> np.ndarray:
        """Mean velocity Q / A (m/s; regularised where nearly dry, 0 where dry), (output times, N)."""
        return self.u

    def _widths(self) -> np.ndarray:
        widths = getattr(self, "widths", None)
        return widths.elements if widths is not None else np.asarray(self.width, dtype=np.float64)

    @property
    def top_width(self) -> np.ndarray:
        """Top width T (m) at the water surface, (output times, N): the
        section's at the depth, or a rectangle's width."""
        if self.channel_sections is not None:
            return self.channel_sections.top_width(self.h)
        return np.broadcast_to(self._widths(), self.h.shape).copy()

    @property
    def wetted_perimeter(self) -> np.ndarray:
        """Wetted perimeter P (m), (output times, N): the section's, or a
        rectangle's b + 2 h."""
        if self.channel_sections is not None:
            return self.channel_sections.wetted_perimeter(self.h)
        return np.where(self.h > 0.0, self._widths() + 2.0 * self.h, 0.0)

    @property
    def hydraulic_radius(self) -> np.ndarray:
        """Hydraulic radius R = A / P (m) of the whole section, 0 where dry,
        (output times, N)."""
        a, p = self.area, self.wetted_perimeter
        with np.errstate(divide="ignore", invalid="ignore"):
            return np.where(p > 0.0, a / p, 0.0)

    @property
    def area(self) -> np.ndarray:
        """Wetted area A (m^2), (output times, N)."""
        return self.A if self.A is not None else self.width * self.h

    def plot_section(self, x: float, time: Optional[float] = None, path=None, *, name: str = "openchannel"):
        """The cross section at chainage x (its element's; along a network's
        reach, ``network_result.reach(name).plot_section(x)``): the outline, the
        water at the output time nearest ``time`` (default: the last) and at
        the highest stage the element reached, each with its wetted area and
        top width. Saved to ``path`` when given. Returns the matplotlib
        Figure. Needs matplotlib."""
        from ..outputs.section_plot import result_section_figure

        fig = result_section_figure(self, x, time, name=name)
        if path is not None:
            fig.savefig(path, dpi=100)
        return fig


@dataclass
class Result(SectionQuantities):
    """Snapshots of a run at its output times, and its step diagnostics.

    ``x`` and ``z`` are element centroids and bed levels (N); ``h``, ``u``,
    ``q`` and ``stage`` are (number of output times, N). Per element and
    output time also: ``A`` (``area``, m^2), ``Q`` (``discharge``, m^3/s),
    ``depth`` (= h), ``velocity`` (= u, Q / A), ``top_width``,
    ``wetted_perimeter`` and ``hydraulic_radius`` (A / P); for a channel of
    cross sections h is the depth above the element's lowest point and q
    is Q. ``q`` is per unit
    width (m^2/s); ``Q`` (also ``discharge``) the total discharge b q
    (m^3/s) and ``A`` the wetted area b h (m^2). ``width`` is a number, or
    the N element widths of a channel whose width varies.
    """

    times: np.ndarray
    x: np.ndarray
    z: np.ndarray
    h: np.ndarray
    u: np.ndarray
    q: np.ndarray
    stage: np.ndarray
    diagnostics: Diagnostics
    width: float = 1.0
    #: The run's numerical settings as numbers and names.
    settings: dict = field(default_factory=dict)
    #: The upstream and downstream boundary objects.
    boundaries: tuple = ()
    #: Manning's n per element (None when another friction law is used).
    manning: Optional[np.ndarray] = None
    #: The friction law ("manning", "chezy", "darcy" or "linear") and its coefficient per element.
    friction_law: str = "manning"
    friction_coefficient: Optional[np.ndarray] = None
    #: The N + 1 node coordinates and the bed at the nodes (linear in between;
    #: at a step, the mean of its two levels).
    nodes: Optional[np.ndarray] = None
    bed_nodes: Optional[np.ndarray] = None
    #: The bed at the two ends of every element, (N, 2) (see ``bed``).
    bed_ends: Optional[np.ndarray] = None
    #: With ``run(steady=...)``: the time the run became steady and stopped
    #: (None if it did not, or was not asked to).
    steady_time: Optional[float] = None
    #: With ``run(gauges=...)``: the time series at the stations and the
    #: two boundaries (see ``gauges``); None otherwise.
    gauges: Optional[GaugeTable] = None
    #: The wetted area A = b h (m^2) and the discharge Q = b q (m^3/s), as
    #: the model carries them, (output times, N); and the channel's `Width`.
    A: Optional[np.ndarray] = None
    Q: Optional[np.ndarray] = None
    widths: Optional[Width] = None
    #: The lateral inflows (see ``lateral``).
    lateral: tuple = ()
    #: The extremes over the run at every element, from every step (see
    #: ``model.envelope``); None for a result not made by ``run``.
    envelope: Optional[Envelope] = None
    #: A channel of cross sections: the one shape of a prismatic channel
    #: (``section``), or the surveyed `SectionSeries` (``sections``), and
    #: the element tables the run used (``channel_sections``, a
    #: ``model.channel_sections.ChannelSections``); all None for a rectangle.
    section: object = None
    sections: object = None
    channel_sections: object = None

    def _record(self, name: str):
        from ..outputs.writers import Record

        if self.nodes is None or self.bed_nodes is None:
            raise ValueError("this result has no node coordinates and bed; it was not made by Simulation.run")
        nodes, bed = self.nodes, self.bed_nodes
        if self.bed_ends is not None and Bed(self.bed_ends).steps:
            return Record(name, self, nodes, bed=functools.partial(Bed(self.bed_ends).at, nodes))
        return Record(name, self, nodes, bed=lambda x: np.interp(x, nodes, bed))

    def plot(self, path=None, *, name: str = "openchannel"):
        """The figure of ``openchannel run``: the water surface over the bed,
        velocity and discharge at every output time. Saved to ``path`` when
        given. Returns the matplotlib Figure. Needs matplotlib."""
        from ..outputs.writers import figure, save_figure

        fig = figure(self._record(name))
        if path is not None:
            save_figure(fig, path, dpi=100)
        return fig

    def plot_hydrographs(self, path=None, *, name: str = "openchannel"):
        """The hydrograph figure of ``openchannel run``: stage and discharge
        against time at every gauge, the boundaries dashed (a run with
        ``gauges=``). Saved to ``path`` when given. Returns the matplotlib
        Figure. Needs matplotlib."""
        from ..outputs.writers import hydrograph_figure, save_figure

        fig = hydrograph_figure(self._record(name))
        if path is not None:
            save_figure(fig, path, dpi=100)
        return fig

    def to_netcdf(self, path, *, name: str = "openchannel"):
        """Write the run to a CF-1.8 NetCDF file (classic data model), as
        ``openchannel run`` does, under a temporary name renamed when
        complete. Returns the path. Needs xarray and netCDF4."""
        from pathlib import Path

        from ..outputs.writers import atomic_path, netcdf_bytes, to_dataset

        path = Path(path)
        data = netcdf_bytes(to_dataset(self._record(name)))
        with atomic_path(path) as tmp, open(tmp, "wb") as f:
            f.write(data)
        return path

    @property
    def discharge(self) -> np.ndarray:
        """Total discharge Q = b q (m^3/s), (output times, N)."""
        return self.Q if self.Q is not None else self.width * self.q

    def to_xarray(self, start: str = DEFAULT_START):
        """The snapshots as a CF-1.8 ``xarray.Dataset``: dimensions time, x
        and step, each with its coordinate; units, long names and standard
        names; the step diagnostics along ``step``; the settings, Manning's n
        and the boundaries' values as attributes and data. ``time`` is in
        seconds since ``start`` (a date, UTC). Needs xarray
        (``pip install openchannel[netcdf]``)."""
        try:
            import xarray  # noqa: F401
        except ImportError as exc:  # pragma: no cover - depends on the environment
            raise ImportError("Result.to_xarray needs xarray: pip install 'openchannel[netcdf]'") from exc
        return result_dataset(self, start)
