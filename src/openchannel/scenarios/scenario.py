"""Scenarios: everything a run needs, as plain data, and the TOML file format.

`load(path)` reads a scenario file and returns a `Scenario`, or raises
`ScenarioError` listing every problem found, each with the key it concerns.
Nothing is run or written while a file is read. The file format:

    name = "sloping-reach"              # optional; the file name otherwise
    description = "..."                 # optional
    g = 9.81                            # optional

    [channel]
    length = 1000.0                     # m, with cells (and optional origin)
    cells = 200
    # nodes = "nodes.csv"               # or a CSV of node x, increasing
    width = 20.0                        # m; or { x = [...], b = [...] } (linear),
                                        # { file = "width.csv" } (x, b) or
                                        # { elements = [...] } (one per element)

    [bed]
    slope = 0.001                       # falling downstream, with
    elevation = 1.0                     # the bed level at the upstream end
    # file = "bed.csv"                  # or a CSV of x, z, linear in between
    # x = [0, 500, 1000], z = [...]     # or the same inline

    [friction]
    manning = 0.03                      # s m^(-1/3); 0 or absent: frictionless
    # chezy = 40.0                      # or Chezy's C (m^(1/2)/s), or
    # darcy = 0.05                      # the Darcy-Weisbach f: one law at most

    [initial]
    depth = 0.5                         # or stage = ...; a number, a table
    discharge = 0.0                     # { x = [...], value = [...] } or
                                        # { file = "depth.csv" } (x, value)
    [boundary.upstream]
    type = "discharge"                  # reflective | transmissive | stage | discharge
    hydrograph = { t = [0, 600, 1800], q = [0.5, 3.0, 0.5] }
    # value = 1.0                       # a constant instead of a hydrograph
    # hydrograph = "inflow.csv"         # or a CSV of t, q (t, stage for stage)

    [boundary.downstream]
    type = "transmissive"               # or an outlet: rating | normal_depth | critical_depth
    # type = "rating"                   # q = a (h - h0)^b of the depth h (of = "stage": of
    # a = 1.7, b = 1.5, h0 = 0.0        # the stage), or table = { h = [...], q = [...] }
    # type = "normal_depth"             # uniform flow on slope, by [friction]'s law or
    # slope = 0.001                     # its own manning, chezy or darcy
    # type = "critical_depth"           # a free overfall

    [[lateral]]                         # any number: a point inflow at x, q in m2/s ...
    x = 400.0
    value = 0.2                         # or hydrograph = { t = [...], q = [...] }
    [[lateral]]                         # ... or one along a reach, in m2/s per metre
    start = 100.0
    end = 600.0
    hydrograph = { t = [0, 3600], rate = [0.0, 1e-4] }

    [numerics]
    order = 2                           # 1 or 2
    # cfl = 0.49                        # Courant number dt s / dx, 0 < cfl <= 1; default
                                        # the scheme's (0.9 for ssprk43, 0.49 for the others)
    scheme = "ssprk43"                  # ssprk43 | rk3 | rk2 | euler
    limiter = "adaptive"                # adaptive | vanalbada | minmod | vanleer | mc
    # max_dt = 1.0                      # s
    # max_steps = 5000000               # the run stops (and says so) after this many steps
    # steady = 1e-10                    # stop once the largest relative change per step is below

    [time]
    end = 3600.0                        # s
    outputs = [0, 900, 1800, 3600]      # or output_interval = 600.0
    # start = 2024-05-01T06:00:00Z      # the date of t = 0 (default 1970-01-01T00:00:00Z)
    # gauge_interval = 60.0             # s; gauges every step without it

    [[gauge]]                           # optional, one table per station
    name = "bridge"                     # a name of its own (not upstream/downstream)
    x = 750.0                           # m, within the channel

With gauges (one ``[[gauge]]`` table or more, or ``time.gauge_interval``),
the run records stage, depth, velocity and discharge at each station and at
both boundaries (see ``openchannel.model.gauges``).

The model carries A = b h and Q = b q in a channel of width b. A discharge
named ``q`` (or given as ``value``, a hydrograph column ``q``, the initial
``discharge``) is per unit width (m2/s); one named ``Q`` is of the whole
width (m3/s). File paths are relative to the
scenario file. Older spellings are accepted as aliases: ``wall`` for
``reflective``, ``open`` for ``transmissive``, ``inflow`` for ``discharge``,
``timestepping`` for ``scheme``.

The scenario holds the `Simulation`'s own arguments and boundary objects
(`Reflective`, `Transmissive`, `Stage`, `Discharge` with `TimeSeries`
values), so that a run is built from it without translation. What a file may
ask for is bounded (`Limits`: cells, output times, table rows, file sizes);
a request beyond a limit is refused before anything is allocated.
"""

from __future__ import annotations

import csv
import dataclasses
import datetime as _dt
import io
import math
import os
import stat
import sys
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Optional, Sequence, Union

import numpy as np

from .._names import check_name
from .._numbers import is_number, plain
from ..outputs.cf import DEFAULT_START
from ..model.boundaries import (BOUNDARY_TYPES, Boundary, CriticalDepth, Discharge, NormalDepth, Rating, Stage,
                                TimeSeries)
from ..model.lateral import PointInflow, ReachInflow
from ..engine import LIMITERS
from ..model.stepping import DEFAULT_CFL, SCHEMES

if sys.version_info >= (3, 11):
    import tomllib
else:  # pragma: no cover - exercised on older interpreters only
    import tomli as tomllib

__all__ = [
    "Channel",
    "Constant",
    "DEFAULT_START",
    "Formula",
    "Initial",
    "Limits",
    "Numerics",
    "Scenario",
    "ScenarioError",
    "Slope",
    "Table",
    "check_name",
    "load",
    "parse",
    "read_file",
    "read_toml",
]

# Older words accepted in files for the framework's names.
_SCHEME_KEYS = ("scheme", "timestepping")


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

    def exceeded(self, what: str, value: float) -> Optional[str]:
        """None when ``value`` is within the limit ``what``, else why not."""
        limit = getattr(self, what)
        if value <= limit:
            return None
        words = {"outputs": "output times", "file_size": "bytes",
                 "snapshot_values": "snapshot values (cells x output times)"}.get(what, what)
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
class Formula:
    """A profile given by a Python function (built-in scenarios)."""

    function: Callable[[np.ndarray], np.ndarray]
    text: str

    def __call__(self, x) -> np.ndarray:
        return np.asarray(self.function(np.asarray(x, dtype=float)), dtype=float)

    def __repr__(self):
        return f"Formula({self.text!r})"


Profile = Union[Constant, Table, Slope, Formula]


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
    """Exactly one of stage and depth; discharge per unit width."""

    stage: Optional[Profile] = None
    depth: Optional[Profile] = None
    discharge: Profile = Constant(0.0)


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
    # Another friction law instead of Manning's: ("chezy", C) or ("darcy", f).
    friction: Optional[tuple] = None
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
            if law not in ("manning", "chezy", "darcy") or not (is_number(value) and math.isfinite(value)) \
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


# ---------------------------------------------------------------- reading


_ABSENT = object()


class _Reader:
    """Collects the problems of one file; each accessor returns None when
    the value is missing or wrong, so that reading goes on and every
    problem is reported at once."""

    def __init__(self, base: Path, limits: Limits):
        self.base = base
        self.limits = limits
        self.problems: list[str] = []

    def fail(self, key: str, message: str) -> None:
        self.problems.append(f"{key}: {message}")

    def table(self, data: dict, key: str, where: str, required: bool = False) -> Optional[dict]:
        name = f"{where}.{key}" if where else key
        if key not in data:
            if required:
                self.fail(f"[{name}]", "missing section")
            return None
        value = data[key]
        if not isinstance(value, dict):
            self.fail(name, f"must be a table, got {_describe(value)}")
            return None
        return value

    def known(self, data: dict, where: str, keys: Sequence[str]) -> None:
        for key in data:
            if key not in keys:
                self.fail(_key(where, key), f"unknown key; expected one of {', '.join(keys)}")

    def _get(self, data: dict, key: str, where: str, required: bool, missing: str = "missing"):
        """data[key], or _ABSENT (noting the problem if the key is required)."""
        if key in data:
            return data[key]
        if required:
            self.fail(_key(where, key), missing)
        return _ABSENT

    def number(self, data: dict, key: str, where: str, *, required: bool = False,
               default=None, minimum=None, exclusive_minimum=None, maximum=None):
        name = _key(where, key)
        value = self._get(data, key, where, required)
        if value is _ABSENT:
            return default
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            self.fail(name, f"must be a number, got {_describe(value)}")
            return None
        value = float(value)
        if not math.isfinite(value):
            self.fail(name, f"must be finite, got {value}")
        elif minimum is not None and value < minimum:
            self.fail(name, f"must be at least {minimum:g}, got {value:g}")
        elif exclusive_minimum is not None and value <= exclusive_minimum:
            self.fail(name, f"must be greater than {exclusive_minimum:g}, got {value:g}")
        elif maximum is not None and value > maximum:
            self.fail(name, f"must be at most {maximum:g}, got {value:g}")
        else:
            return value
        return None

    def integer(self, data: dict, key: str, where: str, *, required=False, default=None,
                minimum=None, choices=None):
        name = _key(where, key)
        value = self._get(data, key, where, required)
        if value is _ABSENT:
            return default
        if isinstance(value, bool) or not isinstance(value, int):
            self.fail(name, f"must be an integer, got {_describe(value)}")
            return None
        if choices is not None and value not in choices:
            self.fail(name, f"must be one of {', '.join(map(str, choices))}, got {value}")
            return None
        if minimum is not None and value < minimum:
            self.fail(name, f"must be at least {minimum}, got {value}")
            return None
        return value

    def choice(self, data: dict, key: str, where: str, choices: Sequence[str], *,
               required=False, default=None):
        name = _key(where, key)
        value = self._get(data, key, where, required, f"missing; one of {', '.join(choices)}")
        if value is _ABSENT:
            return default
        if not isinstance(value, str):
            self.fail(name, f"must be a string, one of {', '.join(choices)}; got {_describe(value)}")
            return None
        if value.lower() not in choices:
            self.fail(name, f"unknown value {value!r}; expected one of {', '.join(choices)}")
            return None
        return value.lower()

    def string(self, data: dict, key: str, where: str, default=None):
        if key not in data:
            return default
        value = data[key]
        if not isinstance(value, str):
            self.fail(_key(where, key), f"must be a string, got {_describe(value)}")
            return None
        return value

    def numbers(self, value, name: str, *, increasing=False, nondecreasing=False,
                minimum=None, length=None) -> Optional[tuple]:
        if not isinstance(value, list) or not value:
            self.fail(name, f"must be a non-empty array of numbers, got {_describe(value)}")
            return None
        if self.limits.exceeded("rows", len(value)):
            self.fail(name, f"{self.limits.exceeded('rows', len(value))}")
            return None
        if any(isinstance(v, bool) or not isinstance(v, (int, float)) for v in value):
            self.fail(name, "must contain numbers only")
            return None
        arr = np.asarray(value, dtype=float)
        if not np.all(np.isfinite(arr)):
            self.fail(name, "must contain finite numbers only")
            return None
        return self._check_array(arr, name, increasing=increasing, nondecreasing=nondecreasing,
                                 minimum=minimum, length=length)

    def _check_array(self, arr, name, *, increasing=False, nondecreasing=False, minimum=None,
                     length=None):
        if length is not None and len(arr) != length:
            self.fail(name, f"has {len(arr)} values where {length} are needed")
            return None
        d = np.diff(arr)
        if increasing and np.any(d <= 0):
            i = int(np.argmax(d <= 0))
            self.fail(name, f"must be strictly increasing; value {i + 2} ({arr[i + 1]:g}) "
                            f"follows {arr[i]:g}")
            return None
        if nondecreasing and np.any(d < 0):
            i = int(np.argmax(d < 0))
            self.fail(name, f"must not decrease; value {i + 2} ({arr[i + 1]:g}) follows {arr[i]:g}")
            return None
        if minimum is not None and np.any(arr < minimum):
            self.fail(name, f"must be at least {minimum:g}; found {float(arr.min()):g}")
            return None
        return tuple(float(v) for v in arr)

    def csv_columns(self, value, name: str, columns: Sequence[str]):
        """(label, columns): the first len(columns) columns of a CSV file, by
        header name if the file has a header row with those names, otherwise
        by position; the label names the key and the file, for later checks."""
        if not isinstance(value, str) or not value:
            self.fail(name, f"must be a file name, got {_describe(value)}")
            return None
        path = Path(value)
        if not path.is_absolute():
            path = self.base / path
        where = f"{name} ({path})"
        try:
            text = read_file(path, self.limits).decode("utf-8")
            rows = []
            for r in csv.reader(io.StringIO(text, newline="")):
                if r and any(c.strip() for c in r) and not r[0].lstrip().startswith("#"):
                    rows.append(r)
                    if self.limits.exceeded("rows", len(rows) - 1):
                        self.fail(where, self.limits.exceeded("rows", len(rows) - 1))
                        return None
        except ScenarioError as e:
            self.fail(where, e.problems[0])
            return None
        except (UnicodeDecodeError, csv.Error) as e:
            self.fail(where, f"is not a readable CSV file: {e}")
            return None
        index = list(range(len(columns)))
        if rows and not _numeric_row(rows[0]):
            header = [c.strip().lower() for c in rows[0]]
            if all(c in header for c in columns):
                index = [header.index(c) for c in columns]
            rows = rows[1:]
        if len(rows) < 2:
            self.fail(where, f"needs at least two rows of {', '.join(columns)}")
            return None
        data = []
        for line, row in enumerate(rows, start=1):
            try:
                data.append([float(row[i]) for i in index])
            except (IndexError, ValueError):
                self.fail(where, f"data row {line} ({','.join(row)}) does not hold "
                                 f"{len(columns)} numbers {', '.join(columns)}")
                return None
        arr = np.asarray(data)
        if not np.all(np.isfinite(arr)):
            self.fail(where, "contains non-finite values")
            return None
        return where, [arr[:, k] for k in range(len(columns))]

    def profile(self, data: dict, key: str, where: str, *, minimum=None,
                required=False) -> Optional[Profile]:
        """A number, a table {x = [...], value = [...]} or {file = "..."}."""
        name = _key(where, key)
        if key not in data:
            if required:
                self.fail(name, "missing")
            return None
        value = data[key]
        if isinstance(value, dict):
            keys = set(value)
            if keys == {"file"}:
                found = self.csv_columns(value["file"], f"{name}.file", ("x", "value"))
                if found is None:
                    return None
                where, cols = found
                x = self._check_array(cols[0], f"{where} column x", nondecreasing=True)
                v = self._check_array(cols[1], f"{where} column value", minimum=minimum)
            elif keys == {"x", "value"}:
                x = self.numbers(value["x"], f"{name}.x", nondecreasing=True)
                v = self.numbers(value["value"], f"{name}.value", minimum=minimum,
                                 length=len(x) if x is not None else None)
            else:
                self.fail(name, "a table must have keys x and value, or file; "
                                f"got {', '.join(sorted(keys)) or 'none'}")
                return None
            if x is None or v is None:
                return None
            if len(x) < 2:
                self.fail(name, "needs at least two points")
                return None
            return Table(x, v)
        number = self.number(data, key, where, minimum=minimum)
        return None if number is None else Constant(number)


def _key(where: str, key: str) -> str:
    return f"{where}.{key}" if where else key


def _describe(value) -> str:
    kind = {bool: "a boolean", str: "a string", list: "an array", dict: "a table"}
    for t, text in kind.items():
        if isinstance(value, t):
            return f"{text} ({_short(value)})" if t is not dict else text
    return f"{type(value).__name__} {_short(value)}"


def _short(value) -> str:
    """A value as a message shows it: short, whatever its size or depth."""
    import reprlib

    shorter = reprlib.Repr()
    shorter.maxlevel, shorter.maxlist, shorter.maxstring = 2, 6, 60
    return shorter.repr(value)


def _numeric_row(row) -> bool:
    try:
        [float(c) for c in row]
    except ValueError:
        return False
    return True


def _read_channel(r: _Reader, data: dict) -> Optional[Channel]:
    sec = r.table(data, "channel", "", required=True)
    if sec is None:
        return None
    r.known(sec, "channel", ("length", "cells", "origin", "nodes", "width"))
    width = _read_width(r, sec)
    if "nodes" in sec:
        for k in ("length", "cells", "origin"):
            if k in sec:
                r.fail(f"channel.{k}", "cannot be combined with channel.nodes")
        found = r.csv_columns(sec["nodes"], "channel.nodes", ("x",))
        if found is None:
            return None
        where, cols = found
        nodes = r._check_array(cols[0], f"{where} column x", increasing=True)
        if nodes is not None and isinstance(width, tuple) and len(width) != len(nodes) - 1:
            r.fail("channel.width.elements", f"has {len(width)} values where {len(nodes) - 1} "
                                             "(one per element) are needed")
            return None
        return None if nodes is None or width is None else Channel(nodes=nodes, width=width)
    length = r.number(sec, "length", "channel", required=True, exclusive_minimum=0.0)
    cells = r.integer(sec, "cells", "channel", required=True, minimum=1)
    if cells is not None and r.limits.exceeded("cells", cells):
        r.fail("channel.cells", r.limits.exceeded("cells", cells))
        cells = None
    origin = r.number(sec, "origin", "channel", default=0.0)
    if None in (length, cells, origin, width):
        return None
    if isinstance(width, tuple) and len(width) != cells:
        r.fail("channel.width.elements", f"has {len(width)} values where {cells} (one per element) are needed")
        return None
    return Channel(length=length, cells=cells, origin=origin, width=width)


def _read_width(r: _Reader, sec: dict):
    """[channel] width: a number, { x, b }, { file } or { elements }."""
    value = sec.get("width")
    if not isinstance(value, dict):
        return r.number(sec, "width", "channel", default=1.0, exclusive_minimum=0.0)
    keys = set(value)
    if keys == {"elements"}:
        b = r.numbers(value["elements"], "channel.width.elements")
        if b is None:
            return None
        if min(b) <= 0.0:
            r.fail("channel.width.elements", f"must be greater than 0; found {min(b):g}")
            return None
        return tuple(b)
    if keys == {"file"}:
        found = r.csv_columns(value["file"], "channel.width.file", ("x", "b"))
        if found is None:
            return None
        where, cols = found
        x = r._check_array(cols[0], f"{where} column x", increasing=True)
        b = r._check_array(cols[1], f"{where} column b")
        label = f"{where} column b"
    elif keys == {"x", "b"}:
        x = r.numbers(value["x"], "channel.width.x", increasing=True)
        b = r.numbers(value["b"], "channel.width.b", length=len(x) if x is not None else None)
        label = "channel.width.b"
    else:
        r.fail("channel.width", "a width table must have keys x and b, file, or elements; "
                                f"got {', '.join(sorted(keys)) or 'none'}")
        return None
    if x is None or b is None:
        return None
    if min(b) <= 0.0:
        r.fail(label, f"must be greater than 0; found {min(b):g}")
        return None
    return Table(x, b)


def _read_bed(r: _Reader, data: dict, channel: Optional[Channel]) -> Optional[Profile]:
    sec = r.table(data, "bed", "", required=True)
    if sec is None:
        return None
    r.known(sec, "bed", ("slope", "elevation", "file", "x", "z"))
    forms = [k for k in ("slope", "file", "x") if k in sec]
    if len(forms) != 1:
        r.fail("[bed]", "give exactly one of slope (with elevation), file, or x and z; "
                        f"got {', '.join(forms) or 'none'}")
        return None
    if "slope" in sec:
        for k in ("z",):
            if k in sec:
                r.fail(f"bed.{k}", "cannot be combined with bed.slope")
        slope = r.number(sec, "slope", "bed")
        elevation = r.number(sec, "elevation", "bed", default=0.0)
        if slope is None or elevation is None:
            return None
        origin = channel.node_x()[0] if channel is not None else 0.0
        return Slope(slope, elevation, float(origin))
    if "elevation" in sec:
        r.fail("bed.elevation", "is used only with bed.slope")
    if "file" in sec:
        if "z" in sec:
            r.fail("bed.z", "cannot be combined with bed.file")
        found = r.csv_columns(sec["file"], "bed.file", ("x", "z"))
        if found is None:
            return None
        where, cols = found
        x = r._check_array(cols[0], f"{where} column x", increasing=True)
        return None if x is None else Table(x, tuple(float(v) for v in cols[1]))
    if "z" not in sec:
        r.fail("bed.z", "missing; bed.x needs bed.z")
        return None
    x = r.numbers(sec["x"], "bed.x", increasing=True)
    z = r.numbers(sec["z"], "bed.z", length=len(x) if x is not None else None)
    if x is None or z is None:
        return None
    if len(x) < 2:
        r.fail("bed.x", "needs at least two points")
        return None
    return Table(x, z)


def _read_friction(r: _Reader, data: dict) -> tuple:
    """(Manning's n, None) or (0.0, (law, coefficient)) of the [friction] table."""
    friction = r.table(data, "friction", "")
    manning, other = 0.0, None
    if friction is not None:
        r.known(friction, "friction", ("manning", "chezy", "darcy"))
        laws = [k for k in ("manning", "chezy", "darcy") if k in friction]
        if len(laws) > 1:
            r.fail("friction", f"give one friction law, got {', '.join(laws)}")
        elif laws == ["chezy"]:
            c = r.number(friction, "chezy", "friction", exclusive_minimum=0.0)
            other = None if c is None else ("chezy", c)
        elif laws == ["darcy"]:
            f = r.number(friction, "darcy", "friction", minimum=0.0)
            other = None if f is None else ("darcy", f)
        else:
            manning = r.number(friction, "manning", "friction", default=0.0, minimum=0.0)
    return manning, other


def _read_initial(r: _Reader, data: dict) -> Optional[Initial]:
    sec = r.table(data, "initial", "", required=True)
    if sec is None:
        return None
    r.known(sec, "initial", ("stage", "depth", "discharge"))
    given = [k for k in ("stage", "depth") if k in sec]
    if len(given) != 1:
        r.fail("[initial]", f"give exactly one of stage and depth; got {', '.join(given) or 'none'}")
        return None
    stage = r.profile(sec, "stage", "initial")
    depth = r.profile(sec, "depth", "initial", minimum=0.0)
    discharge = r.profile(sec, "discharge", "initial")
    if "discharge" in sec and discharge is None:
        return None
    if stage is None and depth is None:
        return None
    return Initial(stage=stage, depth=depth, discharge=discharge or Constant(0.0))


def _read_columns(r: _Reader, value, name: str, first: str, second: str, what: str):
    """Two columns, the first increasing: inline { first = [...], second = [...] }
    (``what`` names such a table in messages) or a CSV file with those columns."""
    if isinstance(value, str):
        found = r.csv_columns(value, name, (first, second))
        if found is None:
            return None
        where, cols = found
        x = r._check_array(cols[0], f"{where} column {first}", increasing=True)
        v = cols[1]
    elif isinstance(value, dict):
        if set(value) != {first, second}:
            r.fail(name, f"an inline {what} has keys {first} and {second}; "
                         f"got {', '.join(sorted(value)) or 'none'}")
            return None
        x = r.numbers(value[first], f"{name}.{first}", increasing=True)
        v = r.numbers(value[second], f"{name}.{second}", length=len(x) if x is not None else None)
    else:
        r.fail(name, f"must be an inline table {{ {first} = [...], {second} = [...] }} or a CSV "
                     f"file name; got {_describe(value)}")
        return None
    if x is None or v is None:
        return None
    return x, v


def _read_hydrograph(r: _Reader, value, name: str, quantity: str) -> Optional[TimeSeries]:
    found = _read_columns(r, value, name, "t", quantity, "hydrograph")
    if found is None:
        return None
    # The file's columns, never a guess at a table's orientation.
    return TimeSeries.from_columns(*found, "stage" if quantity == "stage" else "discharge")


#: The keys of the three outlets in a boundary section, by class.
_OUTLET_KEYS = {Rating: ("table", "a", "b", "h0", "of"), NormalDepth: ("slope", "manning", "chezy", "darcy"),
                CriticalDepth: ()}


def _read_rating_table(r: _Reader, value, name: str):
    """Rows (h, q) of a rating: inline { h = [...], q = [...] } or a CSV of h, q."""
    found = _read_columns(r, value, name, "h", "q", "rating")
    return None if found is None else np.column_stack(found)


def _read_outlet(r: _Reader, sec: dict, where: str, cls, friction: Optional[tuple]) -> Optional[Boundary]:
    """A rating, normal-depth or critical-depth outlet from its section."""
    kind = cls.kind
    for k in ("value", "hydrograph", *(k for c, keys in _OUTLET_KEYS.items() if c is not cls for k in keys)):
        if k in sec and k not in _OUTLET_KEYS[cls]:
            r.fail(f"{where}.{k}", f"a {kind} boundary takes no {k}")
    try:
        if cls is CriticalDepth:
            return CriticalDepth()
        if cls is NormalDepth:
            slope = r.number(sec, "slope", where, required=True, exclusive_minimum=0.0)
            laws = [k for k in ("manning", "chezy", "darcy") if k in sec]
            if len(laws) > 1:
                r.fail(where, f"give one friction law, got {', '.join(laws)}")
                return None
            if laws:
                law = laws[0]
                value = r.number(sec, law, where, exclusive_minimum=0.0)
            elif friction is not None and friction[1] > 0.0:
                law, value = friction
            else:
                r.fail(where, "a normal_depth boundary needs a friction law: give manning, chezy or "
                              "darcy here, or a friction in [friction]")
                return None
            if slope is None or value is None:
                return None
            return NormalDepth(slope, **{law: value})
        of = r.choice(sec, "of", where, ("depth", "stage"), default="depth")
        if ("table" in sec) == ("a" in sec or "b" in sec):
            r.fail(where, "a rating boundary needs a table, or the power law's a and b")
            return None
        if "table" in sec:
            for k in ("h0",):
                if k in sec:
                    r.fail(f"{where}.{k}", "is used only with the power law's a and b")
            rows = _read_rating_table(r, sec["table"], f"{where}.table")
            return None if rows is None or of is None else Rating(rows, of=of)
        a = r.number(sec, "a", where, required=True, exclusive_minimum=0.0)
        b = r.number(sec, "b", where, required=True, minimum=1.0)
        h0 = r.number(sec, "h0", where, default=0.0)
        if None in (a, b, h0, of):
            return None
        return Rating(a=a, b=b, h0=h0, of=of)
    except ValueError as e:
        r.fail(where, str(e))
        return None


def _read_boundary(r: _Reader, sec: Optional[dict], end: str,
                   friction: Optional[tuple] = None) -> Optional[Boundary]:
    where = f"boundary.{end}"
    if sec is None:
        r.fail(f"[{where}]", "missing section")
        return None
    if not isinstance(sec, dict):
        r.fail(where, f"must be a table, got {_describe(sec)}")
        return None
    r.known(sec, where, ("type", "value", "hydrograph", "q", "Q", *dict.fromkeys(k for keys in _OUTLET_KEYS.values()
                                                                        for k in keys)))
    kind = r.choice(sec, "type", where, tuple(BOUNDARY_TYPES), required=True)
    if kind is None:
        return None
    cls = BOUNDARY_TYPES[kind]
    kind = cls.kind
    if cls in _OUTLET_KEYS:
        return _read_outlet(r, sec, where, cls, friction)
    for k in (k for keys in _OUTLET_KEYS.values() for k in keys):
        if k in sec:
            r.fail(f"{where}.{k}", f"a {kind} boundary takes no {k}")
    if cls not in (Stage, Discharge):
        for k in ("value", "hydrograph", "q", "Q"):
            if k in sec:
                r.fail(f"{where}.{k}", f"a {kind} boundary takes no {k}")
        return cls()
    quantity = "q" if cls is Discharge else "stage"
    named = ("value", "hydrograph", "q", "Q") if cls is Discharge else ("value", "hydrograph")
    if cls is not Discharge:
        for k in ("q", "Q"):
            if k in sec:
                r.fail(f"{where}.{k}", f"a {kind} boundary takes no {k}")
    given = [k for k in named if k in sec]
    if len(given) != 1:
        r.fail(where, f"a {kind} boundary needs exactly one of {', '.join(named[:-1])} and {named[-1]}")
        return None
    total = "Q" in sec
    if given[0] in ("value", "q", "Q"):
        series = r.number(sec, given[0], where)
    else:
        value = sec["hydrograph"]
        if cls is Discharge and isinstance(value, dict) and set(value) == {"t", "Q"}:
            quantity, total = "Q", True
        series = _read_hydrograph(r, value, f"{where}.hydrograph", quantity)
    if series is None:
        return None
    return Discharge(Q=series) if total else cls(series)


def _read_lateral(r: _Reader, data: dict, channel: Optional[Channel]) -> Optional[tuple]:
    """The [[lateral]] tables (one [lateral] table is one inflow): a point
    inflow at x (q in m2/s per unit width) or one along start..end (rate in
    m2/s per metre), each with a value or a hydrograph."""
    if "lateral" not in data:
        return ()
    given = data["lateral"]
    tables = [given] if isinstance(given, dict) else given
    if not isinstance(tables, list) or not tables:
        r.fail("lateral", f"must be tables [[lateral]], got {_describe(given)}")
        return None
    if r.limits.exceeded("rows", len(tables)):
        r.fail("lateral", r.limits.exceeded("rows", len(tables)))
        return None
    out = []
    for i, sec in enumerate(tables):
        where = "lateral" if isinstance(given, dict) else f"lateral[{i}]"
        if not isinstance(sec, dict):
            r.fail(where, f"must be a table, got {_describe(sec)}")
            continue
        r.known(sec, where, ("x", "start", "end", "value", "hydrograph"))
        point = "x" in sec
        if point == ("start" in sec or "end" in sec):
            r.fail(where, "give x (a point inflow) or start and end (an inflow along a reach)")
            continue
        if ("value" in sec) == ("hydrograph" in sec):
            r.fail(where, "a lateral inflow needs exactly one of value and hydrograph")
            continue
        quantity = "q" if point else "rate"
        if "value" in sec:
            series = r.number(sec, "value", where, minimum=0.0)
        else:
            series = _read_hydrograph(r, sec["hydrograph"], f"{where}.hydrograph", quantity)
        places = [r.number(sec, k, where, required=True) for k in (("x",) if point else ("start", "end"))]
        if series is None or None in places:
            continue
        try:
            inflow = PointInflow(*places, series) if point else ReachInflow(*places, series)
            if channel is not None:
                inflow.shares(channel.node_x())
        except ValueError as e:
            r.fail(where, str(e))
            continue
        out.append(inflow)
    return tuple(out)


def _read_numerics(r: _Reader, data: dict) -> Optional[Numerics]:
    sec = r.table(data, "numerics", "")
    if sec is None:
        return Numerics() if "numerics" not in data else None
    r.known(sec, "numerics", ("order", "cfl", *_SCHEME_KEYS, "limiter", "max_dt", "max_steps", "steady"))
    d = Numerics()
    order = r.integer(sec, "order", "numerics", default=d.order, choices=(1, 2))
    cfl = r.number(sec, "cfl", "numerics", default=d.cfl, exclusive_minimum=0.0, maximum=1.0)
    given = [k for k in _SCHEME_KEYS if k in sec]
    if len(given) > 1:
        r.fail("numerics.scheme", "given twice, as scheme and as timestepping")
    key = given[0] if given else "scheme"
    scheme = r.choice(sec, key, "numerics", tuple(SCHEMES), default=d.scheme)
    limiter = r.choice(sec, "limiter", "numerics", tuple(LIMITERS), default=d.limiter)
    max_dt = r.number(sec, "max_dt", "numerics", exclusive_minimum=0.0)
    max_steps = r.integer(sec, "max_steps", "numerics", minimum=1)
    steady = r.number(sec, "steady", "numerics", exclusive_minimum=0.0)
    if None in (order, scheme, limiter) or ("cfl" in sec and cfl is None) or ("max_dt" in sec and max_dt is None) \
            or ("max_steps" in sec and max_steps is None) or ("steady" in sec and steady is None) \
            or len(given) > 1:
        return None
    return Numerics(order, cfl, scheme, limiter, max_dt, max_steps, steady)


def _read_time(r: _Reader, data: dict):
    sec = r.table(data, "time", "", required=True)
    if sec is None:
        return None
    r.known(sec, "time", ("end", "outputs", "output_interval", "start", "gauge_interval"))
    end = r.number(sec, "end", "time", required=True, exclusive_minimum=0.0)
    start = _read_start(r, sec)
    if "outputs" in sec and "output_interval" in sec:
        r.fail("[time]", "give outputs or output_interval, not both")
        return None
    if end is None or start is None:
        return None
    if "outputs" in sec:
        times = r.numbers(sec["outputs"], "time.outputs", increasing=True, minimum=0.0)
        if times is None:
            return None
        if times[-1] > end:
            r.fail("time.outputs", f"{times[-1]:g} s lies after time.end ({end:g} s)")
            return None
        return end, times, start
    if "output_interval" in sec:
        step = r.number(sec, "output_interval", "time", exclusive_minimum=0.0)
        if step is None:
            return None
        ratio = end / step  # counted before anything is made
        count = math.floor(ratio + 1e-9) + 1 if math.isfinite(ratio) else ratio
        if r.limits.exceeded("outputs", count):  # inf, when the ratio overflows
            r.fail("time.output_interval", r.limits.exceeded("outputs", count))
            return None
        times = sorted({*(k * step for k in range(int(count))), end})
        return end, tuple(times), start
    return end, tuple(float(t) for t in np.linspace(0.0, end, 5)), start


def _read_start(r: _Reader, sec: dict) -> Optional[str]:
    """The date of t = 0 as ``YYYY-MM-DD hh:mm:ss`` in UTC: a TOML date-time
    (a local one is taken as UTC), a date, or the same as an ISO string."""
    if "start" not in sec:
        return DEFAULT_START
    value = sec["start"]
    if isinstance(value, str):
        try:
            value = _dt.datetime.fromisoformat(value.strip().replace("Z", "+00:00"))
        except ValueError:
            r.fail("time.start", f"is not an ISO date or date-time: {_short(value)}")
            return None
    if isinstance(value, _dt.time) or not isinstance(value, _dt.date):
        r.fail("time.start", f"must be a date or date-time, got {_describe(value)}")
        return None
    if not isinstance(value, _dt.datetime):
        value = _dt.datetime(value.year, value.month, value.day)
    if value.tzinfo is not None:
        value = value.astimezone(_dt.timezone.utc).replace(tzinfo=None)
    return value.strftime("%Y-%m-%d %H:%M:%S")


def _read_gauges(r: _Reader, data: dict, channel: Optional[Channel]):
    """(stations, interval): the ``[[gauge]]`` tables as (name, x) pairs, ()
    with only ``time.gauge_interval``, None with neither; the interval (s)
    or None (every step)."""
    time = data.get("time") if isinstance(data.get("time"), dict) else {}
    interval = r.number(time, "gauge_interval", "time", exclusive_minimum=0.0)
    if "gauge" not in data:
        return (() if interval is not None else None), interval
    given = data["gauge"]
    if not isinstance(given, list) or not all(isinstance(g, dict) for g in given):
        r.fail("gauge", f"must be an array of tables ([[gauge]] with name and x), got {_describe(given)}")
        return None, interval
    too_many = r.limits.exceeded("gauges", len(given))
    if too_many:
        r.fail("gauge", too_many)
        return None, interval
    nodes = channel.node_x() if channel is not None else None
    stations, seen = [], set()
    for i, table in enumerate(given, start=1):
        where = f"gauge[{i}]"
        r.known(table, where, ("name", "x"))
        if "name" not in table:
            r.fail(f"{where}.name", "missing")
        name = r.string(table, "name", where)
        x = r.number(table, "x", where, required=True)
        if name is not None:
            if not name.strip():
                r.fail(f"{where}.name", "must not be empty")
                name = None
            elif name in ("upstream", "downstream"):
                r.fail(f"{where}.name", f"{name!r} names the {name} boundary, which is recorded "
                                        "anyway; give the station another name")
                name = None
            elif name in seen:
                r.fail(f"{where}.name", f"{name!r} is the name of an earlier gauge")
                name = None
            else:
                seen.add(name)
        if x is not None and nodes is not None and not nodes[0] <= x <= nodes[-1]:
            r.fail(f"{where}.x", f"{x:g} m lies outside the channel [{nodes[0]:g}, {nodes[-1]:g}] m")
            x = None
        if name is not None and x is not None:
            stations.append((name, x))
    return tuple(stations), interval


def parse(data: dict, *, name: str = "scenario", base: Path = Path("."),
          source: Optional[str] = None, limits: Limits = Limits()) -> Scenario:
    """A `Scenario` from the parsed TOML tables; CSV paths are relative to base."""
    r = _Reader(Path(base), limits)
    r.known(data, "", ("name", "description", "g", "channel", "bed", "friction", "initial",
                       "boundary", "lateral", "numerics", "time", "gauge"))
    name = r.string(data, "name", "", default=name)
    if name is not None and check_name(name):
        r.fail("name", check_name(name))
    description = r.string(data, "description", "", default="")
    g = r.number(data, "g", "", default=9.81, exclusive_minimum=0.0)
    channel = _read_channel(r, data)
    bed = _read_bed(r, data, channel)
    manning, other = _read_friction(r, data)
    initial = _read_initial(r, data)
    boundary = r.table(data, "boundary", "", required=True)
    upstream = downstream = None
    if boundary is not None:
        r.known(boundary, "boundary", ("upstream", "downstream"))
        law = other if other is not None else ("manning", manning) if manning else None
        upstream = _read_boundary(r, boundary.get("upstream"), "upstream", law)
        downstream = _read_boundary(r, boundary.get("downstream"), "downstream", law)
    lateral = _read_lateral(r, data, channel)
    numerics = _read_numerics(r, data)
    time = _read_time(r, data)
    gauges, gauge_interval = _read_gauges(r, data, channel)
    if time is not None:
        count = len(time[1])
        too_many = r.limits.exceeded("outputs", count)
        if not too_many and channel is not None:
            too_many = r.limits.exceeded("snapshot_values", count * channel.n_cells)
        if too_many:
            r.fail("time.outputs", too_many)
    if r.problems:
        raise ScenarioError(r.problems, source)
    end, outputs, start = time
    return Scenario(name=name, description=description, channel=channel, bed=bed,
                    initial=initial, upstream=upstream, downstream=downstream,
                    end_time=end, output_times=outputs, numerics=numerics, manning=manning,
                    friction=other, g=g, source=source, start=start, limits=limits,
                    gauges=gauges, gauge_interval=gauge_interval, lateral=lateral)


def read_file(path, limits: Limits = Limits()) -> bytes:
    """The bytes of a regular file no larger than ``limits.file_size``.

    A FIFO, a device or a folder is refused without blocking on it or
    reading from it; ScenarioError says why."""
    try:
        fd = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_CLOEXEC", 0))
    except OSError as e:
        raise ScenarioError([f"cannot be read: {e.strerror or e}"]) from None
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            raise ScenarioError(["cannot be read: not a regular file"])
        too_big = limits.exceeded("file_size", info.st_size)
        if too_big:
            raise ScenarioError([f"is too large: {too_big}"])
        with open(fd, "rb", closefd=False) as f:
            data = f.read(limits.file_size + 1)
    except OSError as e:
        raise ScenarioError([f"cannot be read: {e.strerror or e}"]) from None
    finally:
        os.close(fd)
    if len(data) > limits.file_size:  # it grew while being read
        raise ScenarioError([f"is too large: {limits.exceeded('file_size', len(data))}"])
    return data


def read_toml(path, limits: Limits = Limits()) -> dict:
    """The tables of a TOML file, read within ``limits``; ScenarioError says
    why a file cannot be read."""
    source = str(path)
    try:
        text = read_file(path, limits).decode("utf-8")
        return tomllib.loads(text)
    except ScenarioError as e:
        raise ScenarioError(e.problems, source) from None
    except tomllib.TOMLDecodeError as e:
        raise ScenarioError([f"is not valid TOML: {e}"], source) from None
    except UnicodeDecodeError as e:
        raise ScenarioError([f"is not UTF-8 text: {e}"], source) from None
    except RecursionError:
        raise ScenarioError(["is nested too deeply to be a scenario"], source) from None


def load(path, limits: Limits = Limits()) -> Scenario:
    """Read and check a scenario file; raise ScenarioError naming every problem."""
    path = Path(path)
    source = str(path)
    data = read_toml(path, limits)
    try:
        return parse(data, name=path.stem, base=path.parent, source=source, limits=limits)
    except RecursionError:
        raise ScenarioError(["is nested too deeply to be a scenario"], source) from None
