"""Observed series at the gauges, read from CSV or NetCDF.

A CSV file of observations has one header row of exact names (case
matters, nothing is read by position):

- the time: ``t`` (s), ``t_min``, ``t_h`` or ``t_day``, or ``time``, ISO
  dates (``2024-05-01T06:30:00Z``; without a zone, UTC) counted from the
  scenario's ``[time] start``;
- the station: ``gauge``, the name of a ``[[gauge]]`` of the scenario (or
  ``upstream``/``downstream``, the boundaries). A file without it holds one
  gauge, named where it is given (``{"x500": "x500.csv"}``, or
  ``--observed x500=x500.csv``);
- one column or more of ``stage`` (m), ``depth`` (m), ``velocity`` (m/s),
  ``q`` (m2/s, per unit width) and ``Q`` (m3/s, of the whole width).

An empty cell, ``nan`` or ``NA`` is a missing value: that observation is
left out, and the count of missing values is reported. Rows need not be
evenly spaced nor at the model's output times; within a gauge the times
must increase.

The gauges CSV that a run writes (``station,x_m,time_s,stage_m,...``) is
itself an observed file: its ``station``, ``time_s`` and unit-suffixed
value columns are read by their names (``x_m`` is left aside). So is the
run's NetCDF file, or any NetCDF with a ``station_name`` (or ``gauge``)
variable along one dimension and a time coordinate (``gauge_time`` or
``time``, in seconds or as ``seconds since DATE``) along the other, with
variables named as above (``gauge_stage``, ... as the run writes them).
"""

from __future__ import annotations

import csv
import io
import math
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, List, Mapping, Optional, Sequence, Union

import numpy as np

from ..scenarios.data import ScenarioError
from ..scenarios.tables import TIME, read_file, to_seconds

__all__ = ["ObservedError", "Sampler", "Series", "VARIABLES", "read_observed"]

#: The observable quantities: name -> (units, the GaugeTable's column).
VARIABLES = {"stage": ("m", "stage"), "depth": ("m", "depth"), "velocity": ("m s-1", "velocity"),
             "q": ("m2 s-1", "q"), "Q": ("m3 s-1", "discharge")}

# Headers of the times, and their factor to seconds (None: ISO dates), as
# the scenario files' tables take them, and the gauges CSV's time_s.
_TIMES = {**{h: factor for h, (_, factor) in TIME.headers.items()}, "time_s": 1.0}
# The gauges CSV's unit-suffixed names of the observables.
_SUFFIXED = {"stage_m": "stage", "depth_m": "depth", "velocity_m_s-1": "velocity", "q_m2_s-1": "q",
             "discharge_m3_s-1": "Q"}
_STATIONS = ("gauge", "station")
_IGNORED = ("x_m",)
_MISSING = ("", "nan", "NaN", "NA", "NAN")


class ObservedError(ValueError):
    """An observed file that cannot be read; the message names the file and
    the header or row at fault."""


@dataclass(frozen=True)
class Series:
    """One observed series: ``values`` of ``variable`` at ``gauge`` at
    ``times`` (s from the scenario's start), the missing values left out
    (``missing`` counts them)."""

    gauge: str
    variable: str
    times: np.ndarray
    values: np.ndarray
    missing: int = 0
    source: str = ""

    @property
    def key(self) -> str:
        """``gauge:variable``, the series' name in tables and weights."""
        return f"{self.gauge}:{self.variable}"

    @property
    def units(self) -> str:
        """The units of the observed quantity (CF)."""
        return VARIABLES[self.variable][0]


def read_table(path: Path) -> tuple:
    """(header, rows) of a CSV file: the first row that is not blank nor a
    ``#`` comment is the header, every later one a row of texts."""
    try:
        text = read_file(path).decode("utf-8-sig")
    except ScenarioError as e:
        raise ObservedError(f"{path}: {e.problems[0]}") from None
    except UnicodeDecodeError as e:
        raise ObservedError(f"{path}: is not a UTF-8 text file: {e}") from None
    try:
        rows = [r for r in csv.reader(io.StringIO(text, newline=""))
                if r and any(c.strip() for c in r) and not r[0].lstrip().startswith("#")]
    except csv.Error as e:
        raise ObservedError(f"{path}: is not a readable CSV file: {e}") from None
    if not rows:
        raise ObservedError(f"{path}: has no header row")
    return [c.strip() for c in rows[0]], rows[1:]


def _accepted() -> str:
    return (f"the time ({', '.join(_TIMES)}; time: ISO dates), the station (gauge or station) and "
            f"the values ({', '.join(VARIABLES)}, or a gauges CSV's {', '.join(_SUFFIXED)})")


def _columns(path: Path, header: Sequence[str]) -> tuple:
    """(time column, its factor or None for dates, station column or None,
    {variable: column})."""
    seen, time, factor, station, values = set(), None, None, None, {}
    for k, name in enumerate(header):
        if name in seen:
            raise ObservedError(f"{path}: the header {name!r} is given twice")
        seen.add(name)
        if name in _TIMES:
            if time is not None:
                raise ObservedError(f"{path}: two time columns, {header[time]!r} and {name!r}")
            time, factor = k, _TIMES[name]
        elif name in _STATIONS:
            if station is not None:
                raise ObservedError(f"{path}: two station columns, {header[station]!r} and {name!r}")
            station = k
        elif name in VARIABLES or name in _SUFFIXED:
            variable = _SUFFIXED.get(name, name)
            if variable in values:
                raise ObservedError(f"{path}: {name!r} gives {variable} a second time")
            values[variable] = k
        elif name not in _IGNORED:
            hint = ""
            if name.lower() in {v.lower() for v in VARIABLES} | set(_TIMES):
                hint = " (case matters: Q is of the whole width, q per unit width)"
            raise ObservedError(f"{path}: unknown header {name!r}{hint}; the accepted headers are "
                                f"{_accepted()}")
    if time is None:
        raise ObservedError(f"{path}: no time column; give one of {', '.join(_TIMES)}")
    if not values:
        raise ObservedError(f"{path}: no observed values; give one or more of {', '.join(VARIABLES)}")
    return time, factor, station, values


def _read_csv(path: Path, gauge: Optional[str], start: str) -> List[Series]:
    header, rows = read_table(path)
    time, factor, station, columns = _columns(path, header)
    if station is None and gauge is None:
        raise ObservedError(f"{path}: no gauge column; name the file's gauge (GAUGE=FILE, or a mapping "
                            f"{{gauge: file}})")
    if station is not None and gauge is not None:
        raise ObservedError(f"{path}: has its own gauge column; give the file without a gauge name")
    by_gauge: Dict[str, list] = {}
    for line, row in enumerate(rows, start=2):
        if len(row) != len(header):
            raise ObservedError(f"{path}: row {line} has {len(row)} cells, the header {len(header)}")
        name = gauge if station is None else row[station].strip()
        if not name:
            raise ObservedError(f"{path}: row {line} has no gauge name")
        cell = row[time].strip()
        try:
            t = float(to_seconds([cell], start, f"{path}: row {line}")[0]) if factor is None \
                else float(cell) * factor
        except ScenarioError as e:
            raise ObservedError(e.problems[0].replace(": row 1:", ":")) from None
        except ValueError:
            raise ObservedError(f"{path}: row {line}: the time {cell!r} is not a number") from None
        if not math.isfinite(t):
            raise ObservedError(f"{path}: row {line}: the time {cell!r} is not finite")
        values = []
        for variable, k in columns.items():
            text = row[k].strip()
            if text in _MISSING:
                values.append(math.nan)
                continue
            try:
                v = float(text)
            except ValueError:
                raise ObservedError(f"{path}: row {line}: {header[k]} {text!r} is not a number "
                                    f"(leave the cell empty for a missing value)") from None
            if not math.isfinite(v):
                raise ObservedError(f"{path}: row {line}: {header[k]} {text!r} is not finite")
            values.append(v)
        by_gauge.setdefault(name, []).append((t, values))
    out = []
    for name, records in by_gauge.items():
        t = np.array([r[0] for r in records])
        if np.any(np.diff(t) <= 0.0):
            k = int(np.flatnonzero(np.diff(t) <= 0.0)[0])
            raise ObservedError(f"{path}: gauge {name!r}: the times must increase; {t[k + 1]:g} s "
                                f"follows {t[k]:g} s")
        v = np.array([r[1] for r in records]).reshape(t.size, len(columns))
        for j, variable in enumerate(columns):
            out.append(_series(name, variable, t, v[:, j], str(path)))
    return out


def _series(gauge: str, variable: str, t, v, source: str) -> Series:
    v = np.asarray(v, dtype=np.float64)
    kept = np.isfinite(v)
    return Series(gauge, variable, np.asarray(t, dtype=np.float64)[kept], v[kept], int(np.sum(~kept)), source)


def _read_netcdf(path: Path, start: str) -> List[Series]:
    try:
        import xarray as xr
    except ImportError:
        raise ObservedError(f"{path}: reading NetCDF needs xarray and netCDF4: "
                            f"pip install 'openchannel[netcdf]'") from None
    try:
        ds = xr.open_dataset(path, decode_times=False)
    except (OSError, ValueError) as e:
        raise ObservedError(f"{path}: cannot read it as NetCDF: {e}") from None
    with ds:
        names = next((ds[n] for n in ("station_name", "gauge", "station") if n in ds.variables
                      and ds[n].ndim == 1 and ds[n].dtype.kind in "OSU"), None)
        if names is None:
            raise ObservedError(f"{path}: no station names (a variable station_name or gauge along "
                                f"the stations)")
        tname = next((n for n in ("gauge_time", "time") if n in ds.variables and ds[n].ndim == 1), None)
        if tname is None:
            raise ObservedError(f"{path}: no time coordinate (gauge_time or time)")
        factor, offset = _netcdf_time_factor(path, ds[tname], start)
        t = np.asarray(ds[tname].values, dtype=np.float64) * factor + offset
        sdim, tdim = names.dims[0], ds[tname].dims[0]
        stations = [v.decode() if isinstance(v, bytes) else str(v) for v in names.values]
        out = []
        for variable in VARIABLES:
            for candidate in (variable, f"gauge_{VARIABLES[variable][1]}", f"gauge_{variable}"):
                if candidate in ds.variables and set(ds[candidate].dims) == {sdim, tdim}:
                    values = ds[candidate].transpose(sdim, tdim).values
                    out.extend(_series(s, variable, t, values[k], str(path)) for k, s in enumerate(stations))
                    break
        if not out:
            raise ObservedError(f"{path}: no observed variable along ({sdim}, {tdim}); give one of "
                                f"{', '.join(VARIABLES)} (or gauge_stage, ... as a run writes them)")
    return out


def _netcdf_time_factor(path: Path, var, start: str) -> tuple:
    """(factor to seconds, offset to the scenario's start) of a time variable."""
    units = str(var.attrs.get("units", "s")).strip()
    unit, _, since = units.partition(" since ")
    factor = {"s": 1.0, "second": 1.0, "seconds": 1.0, "min": 60.0, "minute": 60.0, "minutes": 60.0,
              "h": 3600.0, "hour": 3600.0, "hours": 3600.0, "day": 86400.0, "days": 86400.0}.get(unit.strip())
    if factor is None:
        raise ObservedError(f"{path}: time units {units!r}: expected seconds, minutes, hours or days "
                            f"(since a date)")
    if not since:
        return factor, 0.0
    try:
        return factor, float(to_seconds([since.strip().replace(" ", "T", 1)], start, str(path))[0])
    except ScenarioError:
        raise ObservedError(f"{path}: time units {units!r}: the date is not an ISO date") from None


Source = Union[str, Path]


def read_observed(observed, start: str = "1970-01-01 00:00:00") -> List[Series]:
    """The observed series of ``observed``: a file (CSV or NetCDF, by its
    suffix ``.nc``), a list of files, or a mapping gauge -> file for files
    without a gauge column (``None`` as the gauge for a file that has one);
    a list may hold (gauge, file) pairs too.
    ``start`` is the scenario's date of t = 0 (dates in the files count
    from it). ObservedError names the file and what is wrong; a series
    given twice is an error."""
    items: list
    if isinstance(observed, Mapping):
        items = [(gauge, Path(path)) for gauge, path in observed.items()]
    elif isinstance(observed, (str, Path)):
        items = [(None, Path(observed))]
    else:
        items = [(p[0], Path(p[1])) if isinstance(p, tuple) else (None, Path(p)) for p in observed]
    if not items:
        raise ObservedError("no observed file given")
    out: List[Series] = []
    for gauge, path in items:
        if path.suffix.lower() in (".nc", ".nc4", ".cdf"):
            if gauge is not None:
                raise ObservedError(f"{path}: a NetCDF file names its own stations; give it without a gauge")
            found = _read_netcdf(path, start)
        else:
            found = _read_csv(path, gauge, start)
        out.extend(found)
    keys = [s.key for s in out]
    twice = sorted({k for k in keys if keys.count(k) > 1})
    if twice:
        raise ObservedError(f"observed series given twice: {', '.join(twice)}")
    return out


@dataclass(frozen=True)
class Sampler:
    """The model's values at the observation times: called on a run's
    `GaugeTable`, one array per series of ``wanted``, (gauge, variable,
    times), linear in time between the records and NaN outside them (a run
    that ended early). It runs on the workers and returns only these
    values."""

    wanted: tuple

    def __call__(self, table) -> list:
        out = []
        for gauge, variable, times in self.wanted:
            column = getattr(table, VARIABLES[variable][1])[:, table.index(gauge)]
            out.append(np.interp(times, table.times, column, left=np.nan, right=np.nan))
        return out
