"""The simulation: initial state, boundaries, numerics and the time loop."""

from __future__ import annotations

import dataclasses
import math
from collections.abc import Mapping
from dataclasses import dataclass, field
from numbers import Integral
from typing import Callable, Optional, Sequence

import numpy as np

from .._numbers import is_number, plain
from ..outputs.cf import DEFAULT_START, STEP_VARIABLES, VARIABLES, result_dataset, saved_variable
from .. import engine as _native
from .boundaries import make_boundary
from .envelope import Envelope
from .interrupts import HeldSignals
from .lateral import make_laterals
from ..engine import LIMITERS, StepError
from .gauges import GaugeRecorder, GaugeTable, plan_gauges, station_widths
from .mesh import Mesh
from .quantities import Domain
from .widths import Width
from .sources import FRICTION_LAWS, Friction
from .stepping import DEFAULT_CFL, SCHEMES, STEPPERS, StepInfo

__all__ = ["Simulation", "Result", "Diagnostics", "RunSummary", "SimulationError", "StepLimitError",
           "StepLog", "DEFAULT_MAX_STEPS", "VARIABLES", "STEP_VARIABLES"]

# A height below -NEGATIVE_TOLERANCE * (largest height) after a step is a
# failure; a smaller negative value is round-off and is set to 0.
NEGATIVE_TOLERANCE = 1e-12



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
    """A run reached its ``max_steps`` before its end time."""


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

    FIELDS = ("time", "dt", "courant_dt", "element", "courant_limited", "inflow", "outflow", "volume", "continuity_error")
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


@dataclass
class Result:
    """Snapshots of a run at its output times, and its step diagnostics.

    ``x`` and ``z`` are element centroids and bed levels (N); ``h``, ``u``,
    ``q`` and ``stage`` are (number of output times, N). ``q`` is per unit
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
    #: The friction law ("manning", "chezy" or "darcy") and its coefficient per element.
    friction_law: str = "manning"
    friction_coefficient: Optional[np.ndarray] = None
    #: The N + 1 node coordinates and the bed at the nodes (linear in between).
    nodes: Optional[np.ndarray] = None
    bed_nodes: Optional[np.ndarray] = None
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

    def _record(self, name: str):
        from ..outputs.writers import Record

        if self.nodes is None or self.bed_nodes is None:
            raise ValueError("this result has no node coordinates and bed; it was not made by Simulation.run")
        nodes, bed = self.nodes, self.bed_nodes
        return Record(name, self, nodes, bed=lambda x: np.interp(x, nodes, bed))

    def plot(self, path=None, *, name: str = "openchannel"):
        """The figure of ``openchannel run``: the water surface over the bed,
        velocity and discharge at every output time. Saved to ``path`` when
        given. Returns the matplotlib Figure. Needs matplotlib."""
        from ..outputs.writers import figure

        fig = figure(self._record(name))
        if path is not None:
            fig.savefig(path, dpi=100)
        return fig

    def plot_hydrographs(self, path=None, *, name: str = "openchannel"):
        """The hydrograph figure of ``openchannel run``: stage and discharge
        against time at every gauge, the boundaries dashed (a run with
        ``gauges=``). Saved to ``path`` when given. Returns the matplotlib
        Figure. Needs matplotlib."""
        from ..outputs.writers import hydrograph_figure

        fig = hydrograph_figure(self._record(name))
        if path is not None:
            fig.savefig(path, dpi=100)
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


def _field(given, where: np.ndarray, what: str, *, allow_negative: bool = True) -> np.ndarray:
    """A number, a function of x or an array, as float64 values at ``where``."""
    if callable(given):
        values = given(where.copy())
    else:
        values = given
    try:
        if isinstance(values, (str, bytes)) or np.asarray(values).dtype.kind not in "iuf":
            raise TypeError
        a = np.array(np.broadcast_to(np.asarray(values, dtype=np.float64), where.shape))
    except (TypeError, ValueError):
        shape = np.shape(values)
        raise ValueError(f"{what} must be a number, a function of x or {where.size} values, got shape {shape}") from None
    bad = np.flatnonzero(~np.isfinite(a))
    if bad.size:
        raise ValueError(f"{what} is not finite at x = {where[bad[0]]:g} (index {bad[0]}): {plain(a[bad[0]])}")
    if not allow_negative:
        neg = np.flatnonzero(a < 0.0)
        if neg.size:
            raise ValueError(f"{what} is negative at x = {where[neg[0]]:g} (index {neg[0]}): {plain(a[neg[0]])}")
    return a


def _positive(value, what: str, *, allow_zero: bool = False, allow_inf: bool = False) -> float:
    if not is_number(value):
        raise ValueError(f"{what} must be a number, got {plain(value)}")
    v = float(value)
    ok = (v >= 0.0 if allow_zero else v > 0.0) and (allow_inf or math.isfinite(v))
    if not ok or math.isnan(v):
        raise ValueError(f"{what} must be {'non-negative' if allow_zero else 'positive'} and finite, got {plain(value)}")
    return v


def _check_methods(scheme, limiter, order) -> None:
    if scheme not in SCHEMES:
        raise ValueError(f"unknown time-stepping scheme {scheme!r}; choose one of {sorted(SCHEMES)}")
    if not isinstance(limiter, str) or limiter not in LIMITERS:
        raise ValueError(f"unknown limiter {limiter!r}; choose one of {sorted(set(LIMITERS))}")
    if isinstance(order, bool) or order not in (1, 2):
        raise ValueError(f"order must be 1 or 2, got {plain(order)}")


def numerical_settings(g, cfl, scheme, limiter, order) -> tuple:
    """(g, cfl) as floats, once gravity, the Courant number, the scheme, the
    limiter and the order are checked as `Simulation` checks them; a cfl of
    None is the scheme's own (``DEFAULT_CFL``)."""
    g = _positive(g, "g")
    _check_methods(scheme, limiter, order)
    cfl = DEFAULT_CFL[scheme] if cfl is None else _positive(cfl, "cfl")
    if cfl > 1.0:
        raise ValueError(f"cfl must lie in (0, 1], got {cfl!r}")
    return g, cfl


class Simulation:
    """A one-dimensional open-channel simulation of a rectangular channel of width b(x).

    Parameters
    ----------
    mesh : Mesh or sequence of node coordinates
    bed : number, function z(x), or N + 1 node values
        Bed elevation (m); a function is evaluated at the nodes. Between
        nodes the bed is linear; element i's bed level is the mean of its
        two nodes.
    depth, stage : number, function of x, or N values
        The initial water: give exactly one. A stage below the bed leaves the
        element dry. A negative depth is refused.
    q, Q, velocity : number, function of x, or N values
        The initial discharge per unit width q (m^2/s), the total discharge
        Q = b q (m^3/s) or the velocity (m/s); at most one; default still
        water. ``discharge=`` is q, as before.
    upstream, downstream : Boundary, type name or mapping
        Boundary at x_0 (slot 0) and at x_N (slot 1); see ``boundaries``.
    lateral : inflow, or a sequence of them
        Lateral inflows (``PointInflow`` in m^2/s per unit width at a
        point, ``ReachInflow`` in m^2/s per metre along a reach, or their
        mappings); see ``lateral``. They add to the mass only and count as
        inflow in the step diagnostics.
    manning, chezy, darcy : number or N values
        Bed friction per element, by one law at most: Manning's n
        (s m^-1/3), Chezy's C (m^1/2/s, positive) or the Darcy-Weisbach
        factor f; see ``sources``. None of them: frictionless.
    order : 1 or 2
        Reconstruction order.
    limiter : "adaptive" (default), "vanalbada", "minmod", "vanleer" or "mc"
        Slope limiter of the second-order reconstruction; see
        ``engine``. "adaptive" is van Albada's in a step's first stage
        and at steady states, sharpened towards superbee at moving fronts,
        where a moving water level has a jump or a kink (it acts in the
        later stages of rk2, rk3 and ssprk43; with euler it is van Albada's).
    scheme : "ssprk43" (the four-stage SSP Runge-Kutta method of third
        order, whose stages are steps of dt / 2; default), "rk3" (Shu and
        Osher's three-stage SSP Runge-Kutta of third order), "rk2" (of second order) or "euler"
    cfl : float or None
        Courant number: a step is at most cfl * dx / s, with s the largest
        wave speed at the element's faces. Heights stay non-negative at
        every stage while the stage's own step keeps dt_stage * s / dx <=
        1/2, i.e. cfl <= 1/2 for euler, rk2 and rk3 and cfl <= 1 for
        ssprk43 (see ``stepping`` and the guide); the Runge-Kutta schemes
        check their later stages against that bound and take the step
        again, shorter, when the first stage sped the flow up past it. None
        (the default) takes the scheme's own (``DEFAULT_CFL``): 0.49, 2 %
        below the bound, for euler, rk2 and rk3, which lets the flow speed
        up a little within a step without a retry; 0.9, 10 % below its
        bound, for ssprk43, whose four stages give the flow more room to
        speed up within a step and whose retry costs four evaluations. Up to 1 is
        accepted, without the guarantee beyond the bound.
    max_dt : float or None
        Upper bound of the time step (s).
    g : float
        Gravity (m/s^2).
    width : number, function b(x), N + 1 node values, N element values,
        or a table {"x": [...], "b": [...]}
        Width b (m) of the rectangular channel; see ``widths``. The model
        carries the wetted area A = b h and the discharge Q = b q; a
        constant width gives the heights and velocities of the run per unit
        width (width 1), to round-off.
    epsilon : float
        Dry threshold: a height below it has no velocity. Also the module's
        threshold for wave speeds.
    h0 : float
        Regularising constant (m^2) of the velocity u = q h / (h^2 + h0).
    threads : int, "auto" or None
        Threads of the flux module's sweep, which runs in fixed blocks of
        512 elements: the results are the same, bit for bit, on any number
        of threads. None takes the environment variable OPENCHANNEL_THREADS
        if it is set, else "auto": one thread below 65536 elements, above
        it one per 32768 elements, at most 4 and the cores available (see
        ``engine.choose_threads``). A member of an ensemble runs on one.

    Every argument is checked here, and a bad one raises ``ValueError``
    before anything runs.
    """

    def __init__(
        self,
        mesh,
        bed=0.0,
        *,
        depth=None,
        stage=None,
        discharge=None,
        velocity=None,
        upstream="reflective",
        downstream="reflective",
        lateral=None,
        manning=None,
        chezy=None,
        darcy=None,
        order: int = 2,
        limiter: str = "adaptive",
        scheme: str = "ssprk43",
        cfl: Optional[float] = None,
        max_dt: Optional[float] = None,
        g: float = 9.81,
        width=1.0,
        epsilon: float = 1e-12,
        h0: float = 1e-12,
        time: float = 0.0,
        q=None,
        Q=None,
        threads=None,
    ) -> None:
        self.mesh = mesh if isinstance(mesh, Mesh) else Mesh(mesh)
        mesh = self.mesh
        self.threads = _native.choose_threads(mesh.size, threads)
        g, cfl = numerical_settings(g, cfl, scheme, limiter, order)
        self.max_dt = math.inf if max_dt is None else _positive(max_dt, "max_dt")
        self.widths = Width.on(mesh, width)
        epsilon = _positive(epsilon, "epsilon")
        h0 = _positive(h0, "h0", allow_zero=True)
        self.time = _positive(time, "time", allow_zero=True)
        self.order = int(order)
        self.scheme = scheme
        self.limiter = limiter
        self.boundaries = (make_boundary(upstream), make_boundary(downstream))
        self.lateral = make_laterals(lateral)
        lateral_forms = _native.lateral_forms(self.lateral, mesh.nodes, self.widths.elements)

        z_nodes = _field(bed, mesh.nodes, "bed")
        self._bed_nodes = z_nodes.copy()
        zc = 0.5 * (z_nodes[:-1] + z_nodes[1:])
        if (depth is None) == (stage is None):
            raise ValueError("give the initial water as exactly one of depth= or stage=")
        if depth is not None:
            h = _field(depth, mesh.centroids, "initial depth", allow_negative=False)
        else:
            h = np.maximum(_field(stage, mesh.centroids, "initial stage") - zc, 0.0)
        b = self.widths.elements
        flows = {k: v for k, v in (("discharge", discharge), ("q", q), ("Q", Q), ("velocity", velocity))
                 if v is not None}
        if len(flows) > 1:
            raise ValueError(f"give at most one of q=, Q= (or discharge=) and velocity=, got {', '.join(flows)}")
        if velocity is not None:
            q = h * _field(velocity, mesh.centroids, "initial velocity")
        elif Q is not None:
            q = _field(Q, mesh.centroids, "initial discharge Q") / b
        else:
            q = _field(0.0 if discharge is None and q is None else (q if discharge is None else discharge),
                       mesh.centroids, "initial discharge")
        given = {law: v for law, v in (("manning", manning), ("chezy", chezy), ("darcy", darcy)) if v is not None}
        if len(given) > 1:
            raise ValueError(f"give at most one friction law, got {', '.join(given)}")
        law, value = next(iter(given.items()), ("manning", 0.0))
        what = f"{law} {FRICTION_LAWS[law][2]}"
        coefficient = _field(value, mesh.centroids, what, allow_negative=False)
        if law == "chezy" and not np.all(coefficient > 0.0):
            k = int(np.argmin(coefficient))
            raise ValueError(f"{what} must be positive, got {float(coefficient[k])} at x = {mesh.centroids[k]:g}")
        self.friction = Friction(law, coefficient)

        self._cfl = cfl
        # The module's step is CFL * 0.5 * dx / s: twice the Courant number.
        d = Domain(mesh, g=g, epsilon=epsilon, h0=h0, cfl=2.0 * cfl)
        self.domain = d
        d.elevation.centroid_values[:] = zc
        # first order keeps this staircase; second order rewrites it every step
        d.elevation.vertex_values[:] = zc[:, None]
        self._set_widths(d)
        d.area.centroid_values[:] = b * h
        d.discharge.centroid_values[:] = b * q
        self._step = STEPPERS[scheme]
        # The native engine works on the domain's arrays in place; its
        # scratch arrays are ours, so that they can be looked at.
        self.scratch = _native.scratch_arrays(self, z_nodes)
        # the boundaries as the engine takes them: discharges per unit width
        self._flow_boundaries = tuple(_per_unit(bd, w) for bd, w in zip(self.boundaries, self.widths.ends()))
        self._engine = _native.make_engine(self, self.scratch)
        self._engine.set_threads(self.threads)
        if self.lateral:
            self._engine.set_laterals(lateral_forms)
        self.faces = _native.Faces(self.scratch)
        self._settings = self._domain_settings()
        # Values that only Python can give (functions of time), per stage,
        # and boundaries of other kinds, filled from their own condition().
        self._given = []
        self._external = []
        for slot, b in enumerate(self._flow_boundaries):
            kind, _, value, level = _native.boundary_form(b)[:4]
            if kind == _native.EXTERNAL:
                self._external.append(slot)
            for which, form in enumerate((value, level)):
                if form[0] == _native.GIVEN:
                    series = b.discharge if (kind == _native.DISCHARGE and which == 0) else b.level
                    self._given.append((slot, which, series))
        # lateral inflows given by Python functions, per stage too
        self._given_lateral = [(j, inflow.series) for j, inflow in enumerate(self.lateral)
                               if inflow.series.kind == "function"]
        self._native_steps = not self._given and not self._external and not self._given_lateral
        self._update_derived()
        self.steps = 0

    # ---- state -----------------------------------------------------------
    def _set_widths(self, d) -> None:
        """The domain's width: b_k at the centroids, and at every element end
        and boundary slot its face's width b_f (the module's pressure
        terms at end 0 take it; see ``engine``)."""
        w = self.widths
        d.width.centroid_values[:] = w.elements
        d.width.vertex_values[:, 0] = w.faces[:-1]
        d.width.vertex_values[:, 1] = w.faces[1:]
        d.width.boundary_values[:] = w.ends()

    @property
    def width(self):
        """The channel width (m): a number when it is the same everywhere,
        else the mean width b_k of every element (N)."""
        b = self.widths.constant
        return b if b is not None else self.widths.elements.copy()

    @property
    def g(self) -> float:
        """Gravity (m/s^2)."""
        return self.domain.g

    @property
    def cfl(self) -> float:
        """The Courant number dt * s / dx of every stage."""
        return self._cfl

    def set_state(self, depth, discharge, time: float, *, model=None) -> None:
        """Put the flow at ``time`` (s) to the given depth and discharge per
        unit width per element (numbers, functions of x or N values): a hot
        start. ``model``, the (A, Q) per element that a run saved, sets the
        model's own quantities instead (b (A / b) need not give A back, in
        the last bit). The steps that follow are those the run that left
        this state would have taken, bit for bit."""
        mesh = self.mesh
        h = _field(depth, mesh.centroids, "depth", allow_negative=False)
        q = _field(discharge, mesh.centroids, "discharge")
        t = _positive(time, "time", allow_zero=True)
        d = self.domain
        b = self.widths.elements
        d.area.centroid_values[:] = b * h
        d.discharge.centroid_values[:] = b * q
        if model is not None:
            area, total = (np.asarray(v, dtype=np.float64) for v in model)
            if area.shape != h.shape or total.shape != h.shape:
                raise ValueError(f"model: A and Q need {h.size} values each")
            d.area.centroid_values[:] = area
            d.discharge.centroid_values[:] = total
        self.time = t
        self._update_derived()

    @classmethod
    def from_dataset(cls, source, at: Optional[float] = None, **arguments) -> "Simulation":
        """A simulation that continues a saved run: ``source`` is the NetCDF
        file of ``openchannel run`` or ``Result.to_netcdf`` (a path, or the
        Dataset opened with ``decode_times=False``), ``at`` the output time
        to start from (default: the last one). The mesh, bed, state and
        numerical settings come from the file, the boundaries too when they
        were constants, tables or outlets; ``arguments`` (any of
        ``Simulation``'s) override them, and give the boundaries that were
        Python functions and the lateral inflows (the file says how many
        there were, not what they were: without ``lateral=`` a run that had
        them is refused). A run split at an output time this way gives the results of one run
        bit for bit. Needs xarray and netCDF4."""
        import xarray as xr

        ds = source if isinstance(source, xr.Dataset) else xr.open_dataset(source, decode_times=False)
        try:
            t, nodes, h, q = saved_state(ds, at)
            a = ds.attrs
            given = {key: a[key] for key in ("order", "scheme", "limiter", "cfl", "g", "epsilon", "h0", "width")
                     if key in a}
            if "max_dt" in a:
                given["max_dt"] = float(a["max_dt"])
            for name in ("width_nodes", "width"):  # a width that varies: per node, else per element
                if name in ds and "width" not in given:
                    given["width"] = np.asarray(ds[name].values, dtype=np.float64)
            for end in ("upstream", "downstream"):
                if end not in arguments:
                    given[end] = _boundary_from(ds, end)
            if int(a.get("lateral_inflows", 0)) and "lateral" not in arguments:
                raise ValueError(f"the run had {int(a['lateral_inflows'])} lateral inflows, which the file "
                                 "does not hold; give lateral= to continue it")
            law = [name for name in ("manning", "chezy", "darcy") if name in ds]
            if law and not any(name in arguments for name in ("manning", "chezy", "darcy")):
                given[law[0]] = np.asarray(ds[law[0]].values, dtype=np.float64)
            given.update(arguments)
            bed = np.asarray(ds["z_nodes"].values, dtype=np.float64)
            sim = cls(Mesh(nodes), bed, depth=h, discharge=q, time=t, **given)
            if "width" not in arguments:
                sim.set_state(h, q, t, model=saved_model_state(ds, t))
        finally:
            if ds is not source:
                ds.close()
        return sim

    def state(self) -> dict:
        """Copies of the current x, z, h, u, q (per unit width), stage, A and Q per element."""
        d = self.domain
        h = d.height.centroid_values
        z = d.elevation.centroid_values
        return {
            "x": self.mesh.centroids.copy(),
            "z": z.copy(),
            "h": h.copy(),
            "u": d.velocity.centroid_values.copy(),
            "q": d.discharge.centroid_values / d.width.centroid_values,
            "stage": z + h,
            "A": d.area.centroid_values.copy(),
            "Q": d.discharge.centroid_values.copy(),
        }

    def volume(self) -> float:
        """Stored water volume sum A_k dx_k (m^3; per metre of width when the width is 1)."""
        return self._engine.volume()

    def _update_derived(self) -> None:
        # h = A / b; u = (Q / b) h / (h^2 + h0), regularised near dry
        self._engine.update_derived()

    # ---- one evaluation of the rates ----------------------------------------
    def evaluate(self, t: float, bound: float) -> float:
        """Reconstruct, fill the boundary slots for time t, call the flux module
        with the time-step bound, complete the mass flux and add the bed-slope
        source. Returns the module's time step; the rates are in the explicit
        updates."""
        self._sync()
        e = self._engine
        for slot, which, series in self._given:
            e.set_value(slot, which, series(t))
        for j, series in self._given_lateral:
            rate = series(t)
            if rate < 0.0:
                raise ValueError(f"lateral inflow {j}: {series.name}({plain(t)}) = {plain(rate)} is negative")
            e.set_lateral_value(j, rate)
        try:
            if not self._external:
                return e.evaluate(t, bound)
            e.reconstruct()
            e.fill_boundaries(t)
            self._fill_external(t)
            return e.rates(t, bound)
        except StepError as err:
            raise self._error(err) from None

    def _fill_external(self, t: float) -> None:
        d = self.domain
        n = d.size
        values = (d.elevation, d.height, d.discharge, d.velocity)
        for slot in self._external:
            elem, end = (0, 0) if slot == 0 else (n - 1, 1)
            inside = tuple(float(q.vertex_values[elem, end]) for q in values)
            (z, h, q, u), imposed = self._flow_boundaries[slot].condition(inside, slot, t, d.g)
            self._engine.set_external(slot, z, h, q, u, imposed)

    def courant_limit(self):
        """(dt, element): the smallest Courant limit of the last flux call and
        its element, (inf, -1) when no element moves; see ``stepping``."""
        return self._engine.courant_limit()

    def boundary_fluxes(self):
        """(inflow, outflow): the complete mass fluxes of the last evaluation
        into the channel upstream (with the lateral inflows) and out of it
        downstream (m^2/s)."""
        return self._engine.boundary_fluxes()

    def residual(self) -> tuple:
        """(max |dA/dt|, max |dQ/dt|) of the current state: how far it is
        from steady (m^2/s and m^3/s^2). Friction, which the
        stages apply semi-implicitly, is included at its explicit rate."""
        d = self.domain
        self.evaluate(self.time, math.inf)
        b = d.width.centroid_values
        a = d.area.centroid_values / b
        q = d.discharge.centroid_values
        dq = d.discharge.explicit_update.copy()
        k, p = self.friction.factor(d.g)
        wet = (k > 0.0) & (a >= d.epsilon)
        dq[wet] -= k[wet] * np.abs(q[wet] / b[wet]) * q[wet] / a[wet] ** p
        return float(np.max(np.abs(d.area.explicit_update))), float(np.max(np.abs(dq)))

    def advance(self, dt: float, t_end: float) -> None:
        """Apply the explicit updates over dt, check the result, then apply friction."""
        try:
            self._engine.advance(dt, t_end)
        except StepError as err:
            raise self._error(err) from None

    def _error(self, err: StepError) -> Exception:
        """The framework's error for what the engine reported."""
        code, k, value, t, dt = err.args
        k = int(k)
        if code == 5:
            return _native.boundary_error(err)
        if code == 6:
            return RuntimeError(f"the step from t = {t!r} s found no time step that both stages keep")
        if code == 1:
            return SimulationError(
                f"the flux module returned the time step {plain(dt)} at t = {t:.9g} s"
                + (f": the wave speed of element {k} is not finite" if k >= 0 else ""),
                time=t, element=k, quantity="max_speed_array", value=float(dt),
            )
        x = self.mesh.centroids[k]
        if code in (2, 3):
            name = "height" if code == 2 else "discharge"
            text = f"made the {name} of element {k} (x = {x:g} m) {plain(value)}"
        else:
            name = "height"
            text = f"made the height of element {k} (x = {x:g} m) negative: {plain(value)} m"
        return SimulationError(f"the step to t = {t:.9g} s (dt = {dt:.3g} s) {text}",
                               time=t, element=k, quantity=name, value=float(value))

    @property
    def manning(self) -> np.ndarray:
        """Manning's n per element (0 where another law or none is used)."""
        f = self.friction
        return f.coefficient if f.law == "manning" else np.zeros_like(f.coefficient)

    def save(self) -> None:
        """Keep a copy of the current area and discharge (see ``restore``)."""
        self._engine.save()

    def restore(self) -> None:
        """Back to the state of the last ``save``."""
        self._engine.restore()

    def _domain_settings(self) -> tuple:
        d = self.domain
        return (d.g, d.epsilon, d.h0, d.CFL)

    def _sync(self) -> None:
        """Hand the engine the domain's settings if they were changed."""
        now = self._domain_settings()
        if now != self._settings:
            self._engine.set_settings(*now)
            self._settings = now

    def average_with_saved(self) -> None:
        """Replace the state by its mean with the saved one (the last stage of RK2)."""
        self._engine.average_with_saved()

    def combine_with_saved(self, w: float) -> None:
        """Replace the state U by U_saved + w (U - U_saved) (the stages of RK3)."""
        self._engine.combine_with_saved(w)

    def keep_rates(self) -> None:
        """Keep the rates of a step's first stage: the stages that follow
        read them (the adaptive limiter)."""
        self._engine.keep_rates()

    def first_stage(self) -> None:
        """Make the next evaluation a step's first stage."""
        self._engine.first_stage()

    # ---- time loop -----------------------------------------------------------
    def step(self, bound: Optional[float] = None) -> StepInfo:
        """Advance one time step of at most ``bound`` (and ``max_dt``) seconds."""
        limit = self.max_dt if bound is None else min(self.max_dt, float(bound))
        v0 = self.volume()
        t = self.time
        if self._native_steps and not self._replaced():
            self._sync()
            try:
                info = StepInfo(*self._engine.step(t, limit, v0))
            except StepError as err:
                raise self._error(err) from None
            self.time = info.time
            self.steps += 1
            self._step_rates = self._engine.step_rates()
            return info
        dt, courant_dt, element, inflow, outflow = self._step(self, t, limit)
        landed = dt >= limit
        self.time = t + dt
        self.steps += 1
        v1 = self.volume()
        return StepInfo(
            time=self.time,
            dt=dt,
            courant_dt=courant_dt,
            element=element,
            courant_limited=not landed,
            inflow=inflow,
            outflow=outflow,
            volume=v1,
            continuity_error=(v1 - v0) - (inflow - outflow),
        )

    def run(
        self,
        until: float,
        outputs: Optional[Sequence[float]] = None,
        callback: Optional[Callable[[StepInfo], None]] = None,
        *,
        max_steps: int = DEFAULT_MAX_STEPS,
        steady: Optional[float] = None,
        progress: Optional[Callable[[float], None]] = None,
        gauges=None,
        gauge_interval: Optional[float] = None,
    ) -> Result:
        """Run to time ``until`` and return the snapshots at ``outputs``.

        ``outputs`` are times between the current time and ``until``
        (default: ``until`` only); each step that would pass one is shortened
        to land on it exactly. ``callback``, if given, is called with the
        ``StepInfo`` of every step. A failed step raises ``SimulationError``,
        whose ``result`` holds what was computed until then; an interruption
        (Ctrl-C) carries the same ``result`` on its ``KeyboardInterrupt``.
        A run that would need more than ``max_steps`` steps stops with
        ``StepLimitError`` (a ``SimulationError``) after that many; the
        per-step records take about 61 bytes a step.

        ``progress``, if given, is called with the current time at least
        every fraction of a second (after each batch of native steps, or
        after each step when they are taken from Python); unlike
        ``callback`` it leaves the steps to the native engine.

        ``steady``, a tolerance, stops the run once the flow is steady: when
        the largest relative change per step (``steady_residual``) is at or
        below it. The check is made every ``STEADY_CHECK_STEPS`` steps and
        costs one evaluation of the rates. The result's ``steady_time``
        is then the time the run stopped, and its last snapshot is the
        state there; a run that reaches ``until`` first has ``steady_time``
        None.

        ``gauges``, stations as a mapping name -> x (m) or a sequence of
        (name, x) pairs (``{}`` for the boundaries alone), records the
        stage, depth, velocity and discharge there and at both boundaries
        into the result's ``gauges`` (a ``GaugeTable``): at every step, or
        every ``gauge_interval`` seconds, interpolated in time between the
        steps around each sample. Gauges never change the steps; see
        ``openchannel.model.gauges`` for how the values are taken.
        """
        until = _positive(until, "until", allow_zero=True)
        if isinstance(max_steps, bool) or not isinstance(max_steps, (Integral, np.integer)) or max_steps < 1:
            raise ValueError(f"max_steps must be a positive integer, got {plain(max_steps)}")
        times, targets = output_times(outputs, until, self.time)
        if steady is not None and not (is_number(steady) and math.isfinite(steady) and steady > 0.0):
            raise ValueError(f"steady must be a positive tolerance, got {plain(steady)}")
        if gauge_interval is not None:
            if gauges is None:
                raise ValueError("gauge_interval goes with gauges=")
            gauge_interval = _positive(gauge_interval, "gauge_interval")
        recorder = None
        if gauges is not None:
            plan = plan_gauges(gauges, self.mesh.centroids, self.mesh.nodes)
            recorder = GaugeRecorder(plan, self.time, float(until), gauge_interval)
            self._record_start(recorder)
        self._gauges = recorder
        self._envelope = Envelope.empty(self.mesh.size, self.time)
        self._engine.envelope(self._envelope.rows, self.time, True)
        self._envelope.started()

        log = StepLog(capacity_limit=int(max_steps))
        snaps: list = []
        v_start = self.volume()
        self._steady_time = None
        checked = [0]

        def settled() -> bool:
            """Whether the run has become steady (checked every few steps)."""
            if steady is None or log.size - checked[0] < self.STEADY_CHECK_STEPS:
                return False
            checked[0] = log.size
            if self.steady_residual(log.last_dt) <= steady:
                self._steady_time = self.time
            return self._steady_time is not None

        # Ctrl-C and SIGTERM are held until the state is whole (see
        # ``model.interrupts``), so that an interrupted run keeps it.
        held = self._held = HeldSignals()
        try:
            with held:
                for target in targets:
                    if callback is None and self._native_steps and not self._replaced():
                        self._run_native(float(target), log, int(max_steps), settled, progress, recorder,
                                         self._envelope)
                    while self.time < target and self._steady_time is None:
                        if log.size >= max_steps:
                            raise StepLimitError(
                                f"the run reached its step limit (max_steps = {int(max_steps)}) at "
                                f"t = {self.time:.9g} s, before t = {plain(until)} s; allow more "
                                "steps (max_steps, or --max-steps on the command line) if the run "
                                "is meant to be this long",
                                time=self.time, element=-1, quantity="steps", value=float(log.size))
                        remaining = target - self.time
                        self._step_rates = None
                        held.whole = False
                        info = self.step(remaining)
                        if info.dt >= remaining:  # land exactly on the target
                            self.time = info.time = float(target)
                        log.append(info)
                        self._engine.envelope(self._envelope.rows, self.time, False)
                        if recorder is not None:
                            self._record_step(recorder, info)
                        held.whole = True
                        if callback is not None:
                            callback(info)
                        if progress is not None:
                            progress(self.time)
                        settled()
                        held.deliver()
                    if self._steady_time is not None:
                        # the outputs passed so far, and the steady state
                        times = np.append(times[: len(snaps)], self.time)
                        snaps.append(self.state())
                        break
                    if target in times:
                        snaps.append(self.state())
        except (SimulationError, KeyboardInterrupt) as exc:
            # What was computed until then goes with the error (or the
            # interruption), so that a caller can keep it; an interruption
            # keeps the state it stopped at as the last snapshot, which a
            # run can be continued from.
            times = times[: len(snaps)]
            if isinstance(exc, KeyboardInterrupt) and held.whole and (not snaps or self.time > times[-1]):
                times = np.append(times, self.time)
                snaps.append(self.state())
            exc.result = self._result(times, snaps, log, v_start)
            raise
        return self._result(times, snaps, log, v_start)

    #: The methods that a step chains: the engine runs them natively unless
    #: one of them is replaced (on the instance or in a subclass), and then the
    #: steppers of ``stepping`` call them from Python.
    _CHAIN = frozenset(("step", "evaluate", "advance", "save", "restore", "average_with_saved",
                        "combine_with_saved", "keep_rates", "first_stage", "courant_limit",
                        "boundary_fluxes"))

    def _replaced(self) -> bool:
        if self.__dict__.keys() & self._CHAIN:
            return True
        cls = type(self)
        return any(getattr(cls, m) is not _ORIGINAL_CHAIN[m] for m in self._CHAIN)

    #: Steps per call of the engine's loop, and its wall-time budget (s): it
    #: comes back at least this often, so that Ctrl-C is seen.
    RUN_CHUNK = 1024
    RUN_SECONDS = 0.2

    #: How often (in steps) ``run(steady=...)`` checks the residual.
    STEADY_CHECK_STEPS = 256

    def steady_residual(self, dt: float) -> float:
        """The largest relative change per step of the current state,
        max(max|dA/dt| dt / max A, max|dQ/dt| dt / max|Q|), with the rates
        of ``residual`` and a step dt (s); a scale that is 0 (a dry or still
        channel) leaves its term out."""
        ra, rq = self.residual()
        d = self.domain
        a_scale = float(np.max(np.abs(d.area.centroid_values))) if d.size else 0.0
        q_scale = float(np.max(np.abs(d.discharge.centroid_values))) if d.size else 0.0
        out = 0.0
        for rate, scale in ((ra, a_scale), (rq, q_scale)):
            if scale > 0.0:
                out = max(out, rate * dt / scale)
        return out

    def _run_native(self, target: float, log: StepLog, max_steps: int, stop=None, progress=None,
                    recorder: Optional[GaugeRecorder] = None, envelope: Optional[Envelope] = None) -> None:
        """Steps to `target` in the engine, many per call, each step's record
        into `log` (its gauge row into `recorder`, its state into
        `envelope`), and never more than
        `max_steps` records in all (the loop of ``run`` then says that the
        limit was reached)."""
        buffer = np.empty((self.RUN_CHUNK, len(Diagnostics.FIELDS)))
        rows = None if recorder is None else recorder.buffer(self.RUN_CHUNK)
        self._sync()
        v0 = self.volume()
        while self.time < target and log.size < max_steps:
            room = buffer[: min(self.RUN_CHUNK, max_steps - log.size)]
            gauges = None if rows is None else recorder.plan.engine_form(rows[: room.shape[0]])
            held = getattr(self, "_held", None)
            if held is not None:
                held.whole = False
            count, err = self._engine.run(self.time, target, self.max_dt, v0, room, self.RUN_SECONDS, gauges,
                                          None if envelope is None else envelope.rows)
            if count:
                log.extend(buffer[:count])
                if recorder is not None:
                    recorder.add(buffer[:count, 0], rows[:count])
                self.steps += count
                self.time = float(buffer[count - 1, 0])
                v0 = float(buffer[count - 1, 7])
            if held is not None:
                held.whole = True
            if err is not None:
                raise self._error(StepError(*err))
            if progress is not None:
                progress(self.time)
            if held is not None:
                held.deliver()
            if stop is not None and stop():
                return

    def _record_start(self, recorder: GaugeRecorder) -> None:
        """The gauges' first row: the current state, with the boundary faces'
        fluxes of an evaluation at the current time (which every step
        makes again from its start, so the run is unchanged)."""
        self.evaluate(self.time, math.inf)
        row = recorder.buffer(1)
        self._engine.record_gauges(recorder.plan.engine_form(row), *self.boundary_fluxes())
        recorder.add(np.array([self.time]), row)

    def _record_step(self, recorder: GaugeRecorder, info: StepInfo) -> None:
        """A step taken from Python: its gauge row, with the step's mean
        boundary fluxes (the engine's, or its volumes over its dt)."""
        rates = self._step_rates or (info.inflow / info.dt, info.outflow / info.dt)
        row = recorder.buffer(1)
        self._engine.record_gauges(recorder.plan.engine_form(row), *rates)
        recorder.add(np.array([info.time]), row)

    def _result(self, times, snaps, log: StepLog, v_start) -> Result:
        n = self.mesh.size

        def stack(key):
            return np.array([s[key] for s in snaps]).reshape(len(snaps), n)

        return Result(
            times=np.asarray(times, dtype=np.float64),
            x=self.mesh.centroids.copy(),
            z=self.domain.elevation.centroid_values.copy(),
            h=stack("h"),
            u=stack("u"),
            q=stack("q"),
            stage=stack("stage"),
            diagnostics=log.diagnostics(v_start),
            width=self.width,
            A=stack("A"),
            Q=stack("Q"),
            widths=self.widths,
            settings={
                "order": self.order,
                "limiter": self.limiter,
                "scheme": self.scheme,
                "cfl": self.cfl,
                "g": self.g,
                "cells": n,
                "epsilon": self.domain.epsilon,
                "h0": self.domain.h0,
                **({"max_dt": self.max_dt} if math.isfinite(self.max_dt) else {}),
                "upstream": self.boundaries[0].kind,
                "downstream": self.boundaries[1].kind,
            },
            boundaries=self.boundaries,
            manning=self.manning.copy() if self.friction.law == "manning" else None,
            friction_law=self.friction.law,
            friction_coefficient=self.friction.coefficient.copy(),
            nodes=self.mesh.nodes.copy(),
            bed_nodes=self._bed_nodes.copy(),
            steady_time=getattr(self, "_steady_time", None),
            gauges=None if getattr(self, "_gauges", None) is None else self._gauges.table(self._gauge_widths()),
            lateral=self.lateral,
            envelope=None if getattr(self, "_envelope", None) is None else self._envelope.upto(self.time),
        )

    def _gauge_widths(self):
        """The width the gauge table divides its recorded Q by: the number,
        or the width at every station when it varies."""
        if self.widths.constant is not None:
            return self.width
        return station_widths(self._gauges.plan, self.widths.elements, self.widths.ends())

    def __repr__(self) -> str:
        return (
            f"Simulation({self.mesh!r}, order={self.order}, scheme={self.scheme!r}, "
            f"upstream={self.boundaries[0]!r}, downstream={self.boundaries[1]!r}, t={self.time:g})"
        )


# The step's methods as defined here: one replaced later, in a subclass or on
# the class itself, is called from Python.
_ORIGINAL_CHAIN = {m: getattr(Simulation, m) for m in Simulation._CHAIN}


def _per_unit(boundary, width: float):
    """A boundary as the engine takes it: a discharge given as Q (m^3/s)
    becomes q = Q / b at its face; every other boundary is itself."""
    convert = getattr(boundary, "per_unit_width", None)
    return boundary if convert is None else convert(width)


def saved_state(ds, at: Optional[float] = None):
    """(time, node coordinates, depth, discharge) that a run's NetCDF file
    (an open Dataset, times not decoded) holds at its output time ``at``
    (default: the last). ValueError when ``at`` is not one of them."""
    times = np.asarray(ds["time"].values, dtype=np.float64)
    if at is None:
        k = times.size - 1
    else:
        found = np.flatnonzero(times == float(at))
        if not found.size:
            raise ValueError(f"at = {plain(at)} s is not an output time of the file: {plain(times.tolist())}")
        k = int(found[0])
    return (float(times[k]), np.asarray(ds["x_nodes"].values, dtype=np.float64),
            np.asarray(ds["h"].isel(time=k).values, dtype=np.float64),
            np.asarray(saved_variable(ds, "q").isel(time=k).values, dtype=np.float64))


def saved_model_state(ds, t: float):
    """(A, Q) that a run's NetCDF file holds at its output time t, or None
    (a file without them, from a run per unit width)."""
    if "A" not in ds or "Q" not in ds:
        return None
    k = int(np.flatnonzero(np.asarray(ds["time"].values, dtype=np.float64) == t)[0])
    return tuple(np.asarray(ds[name].isel(time=k).values, dtype=np.float64) for name in ("A", "Q"))


def _boundary_from(ds, end: str):
    """The boundary of ``end`` as a run's NetCDF file records it."""
    from .boundaries import Discharge, NormalDepth, Rating, Stage, TimeSeries, make_boundary

    kind = str(ds.attrs.get(end, ""))

    def series(word: str):
        name = f"{end}_{word}"
        if name not in ds:
            return None
        var = ds[name]
        how = var.attrs.get("value_kind")
        if how == "constant":
            return float(var.values)
        if how == "table":
            return TimeSeries.from_columns(np.asarray(ds[f"{name}_time"].values, dtype=np.float64),
                                          np.asarray(var.values, dtype=np.float64))
        raise ValueError(f"the {end} boundary's {word} was a function of time, which the file holds "
                         f"only at its output times; give {end}= to continue the run")

    if kind in ("reflective", "transmissive", "critical_depth"):
        return make_boundary(kind)
    a = ds.attrs
    if kind == "normal_depth":
        return NormalDepth(float(a[f"{end}_slope"]),
                           **{str(a[f"{end}_friction_law"]): float(a[f"{end}_friction_coefficient"])})
    if kind == "rating":
        of = str(a[f"{end}_rating_of"])
        if f"{end}_rating_h" in ds:
            return Rating(np.column_stack([np.asarray(ds[f"{end}_rating_h"].values, dtype=np.float64),
                                           np.asarray(ds[f"{end}_rating_q"].values, dtype=np.float64)]), of=of)
        return Rating(a=float(a[f"{end}_rating_a"]), b=float(a[f"{end}_rating_b"]),
                      h0=float(a[f"{end}_rating_h0"]), of=of)
    level = {w: series(w) for w in ("stage", "depth")}
    level = {w: v for w, v in level.items() if v is not None}
    if kind == "stage":
        return Stage(**level)
    if kind == "discharge":
        total = series("Q")
        return Discharge(Q=total, **level) if total is not None else Discharge(q=series("discharge"), **level)
    raise ValueError(f"the file does not say what the {end} boundary was; give {end}=")
