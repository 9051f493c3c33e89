"""Files written from a finished run: NetCDF, CSV and a PNG plot, as a set.

The writers work on a `Record`: the framework's `Result` of one run with
what the files add to it (the node coordinates, the true bed, the exact
solution, the scenario's description and start date).

`write_set` writes the files of one run so that they appear together or not
at all: each is written under a hidden temporary name in the output folder
(``.<file>.<pid>-<token>.tmp``); when all are complete a hidden journal
naming the renames is written, the files are renamed over the old ones and
the journal removed. A writer that fails, or an interruption, removes the
temporaries and leaves the earlier set as it was. A run killed during the
renames leaves its journal; the next run into the same folder finishes those
renames, and removes the temporaries of any killed run (never the
``name.partial.*`` files that an interrupted run keeps for the user).

xarray (with netCDF4) and matplotlib are optional: they are needed only by
the writers that use them, and imported there.
"""

from __future__ import annotations

import contextlib
import json
import os
import re
import secrets
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Callable, Iterator, Mapping, Optional

import numpy as np

from .cf import (BOUNDARY_STATIONS, DEFAULT_START, FORMAT, GAUGE_VARIABLES, SECTION_SOURCES, SECTION_VARIABLES,
                 SNAPSHOT_DIMS, VARIABLES, encode, history)
from .plots import colors as _colors
from .plots import MANY_TIMES, show_times, time_axis, time_colors, time_label, write_animation, write_profile
from .section_plot import write_sections

if TYPE_CHECKING:  # the framework's Result, for the annotations only
    from ..model.simulation import Result

__all__ = ["Record", "WRITERS", "SECTION_CSV_COLUMNS", "csv_header", "atomic_path", "clean_stale", "figure", "netcdf_bytes", "to_dataset",
           "write_csv", "write_netcdf", "write_plot", "write_set", "GAUGE_CSV_COLUMNS", "gauge_csv_header",
           "hydrograph_figure", "write_gauge_csv", "write_hydrographs", "write_peaks_csv", "write_gauge_peaks_csv",
           "gauge_peaks", "write_profile", "write_animation", "dates"]


@dataclass
class Record:
    """One run: the framework's `Result`, the N + 1 node coordinates, the
    true bed ``bed(x)`` (a profile, evaluated anywhere), and
    ``exact(x, t) -> (h, u)``, the analytic solution, when there is one."""

    name: str
    result: Result
    nodes: np.ndarray
    exact: Optional[Callable] = None
    attrs: dict = field(default_factory=dict)
    bed: Optional[Callable] = None
    start: str = DEFAULT_START
    command: Optional[str] = None  # for the history attribute

    # The snapshots: times (T,), x and z (N,), h, u, q, stage (T, N).
    times = property(lambda self: self.result.times, doc="Output times (s), (T,).")
    x = property(lambda self: self.result.x, doc="Element centroids (m), (N,).")
    z = property(lambda self: self.result.z, doc="Element bed levels (m), (N,).")
    h = property(lambda self: self.result.h, doc="Depths (m), (T, N).")
    u = property(lambda self: self.result.u, doc="Velocities (m/s), (T, N).")
    q = property(lambda self: self.result.q, doc="Discharges per unit width (m^2/s), (T, N).")
    stage = property(lambda self: self.result.stage, doc="Water surface levels (m), (T, N).")
    gauges = property(lambda self: getattr(self.result, "gauges", None),
                      doc="The run's gauge records (a GaugeTable), or None.")

    @property
    def continuity_error(self) -> float:
        """The run's total continuity error (m^3)."""
        return self.result.diagnostics.total_continuity_error

    def bed_at(self, x) -> np.ndarray:
        """The true bed at x; without a profile, the model's bed (linear
        through the node values, which are known from the element means
        only at first order: then the element levels)."""
        if self.bed is not None:
            return np.asarray(self.bed(np.asarray(x, dtype=float)), dtype=float)
        return np.interp(x, self.x, self.z)

    @property
    def bed_nodes(self) -> np.ndarray:
        """The bed at the nodes, as the model has it: linear in between."""
        return self.bed_at(self.nodes)

    @property
    def bed_ends(self) -> Optional[np.ndarray]:
        """The model's bed at the two ends of every element, (N, 2), when it
        has a step at some node; None for a bed linear between nodes."""
        ends = getattr(self.result, "bed_ends", None)
        if ends is None or np.array_equal(ends[1:, 0], ends[:-1, 1]):
            return None
        return np.asarray(ends, dtype=np.float64)

    def bed_line(self):
        """(x, z): the bed as the figures draw it, through the nodes, with
        every step upright at its node."""
        nodes = np.asarray(self.nodes, dtype=float)
        ends = self.bed_ends
        if ends is None:
            return nodes, self.bed_nodes
        return np.repeat(nodes, 2)[1:-1], ends.ravel()


# ---------------------------------------------------------------- temporaries

_TOKEN = re.compile(r"^\..+\.(\d+)-[0-9a-f]{8}\.(tmp|set)$")
# Hidden temporaries named by earlier versions: .<file>.<pid>.partial
_OLD = re.compile(r"^\..+\.(\d+)\.partial$")


def _token() -> str:
    return f"{os.getpid()}-{secrets.token_hex(4)}"


def _temporary(path: Path, token: str) -> Path:
    return path.with_name(f".{path.name}.{token}.tmp")


@contextlib.contextmanager
def atomic_path(path) -> Iterator[Path]:
    """A temporary path beside ``path``; renamed to it when the block
    completes, removed when it raises."""
    path = Path(path)
    tmp = _temporary(path, _token())
    try:
        yield tmp
        os.replace(tmp, path)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            tmp.unlink()
        raise


def save_figure(fig, path, *, dpi: int) -> Path:
    """Save a matplotlib figure to ``path`` through a temporary file renamed
    when complete, so that an interrupted save leaves any earlier file whole.
    The format comes from the file's suffix (PNG when it has none)."""
    path = Path(path)
    fmt = path.suffix[1:].lower() or "png"
    with atomic_path(path) as tmp:
        fig.savefig(tmp, dpi=dpi, format=fmt)
    return path


def _alive(pid: int) -> bool:
    if pid == os.getpid():
        return True
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def clean_stale(folder) -> list:
    """Finish the renames of a run killed while renaming (its journal names
    them), and remove the hidden temporaries of runs that are no longer
    alive. Returns the paths removed or completed."""
    folder = Path(folder)
    if not folder.is_dir():
        return []
    done = []
    entries = sorted(os.listdir(folder))
    for name in entries:  # journals first: they may still need their temporaries
        m = _TOKEN.match(name)
        if m and m.group(2) == "set" and not _alive(int(m.group(1))):
            journal = folder / name
            with contextlib.suppress(OSError, ValueError):
                for tmp, final in json.loads(journal.read_text()):
                    tmp, final = folder / Path(tmp).name, folder / Path(final).name
                    if tmp.exists():
                        os.replace(tmp, final)
                        done.append(final)
            with contextlib.suppress(FileNotFoundError):
                journal.unlink()
    for name in entries:
        m = _TOKEN.match(name) or _OLD.match(name)
        if m and not _alive(int(m.group(1))):
            with contextlib.suppress(FileNotFoundError, IsADirectoryError):
                (folder / name).unlink()
                done.append(folder / name)
    return done


def write_set(record, files: Mapping[str, Path], writers: Optional[Mapping[str, Callable]] = None) -> list:
    """Write every format in ``files`` (format -> path, all in one folder)
    as one set; returns the paths. Raises what a writer raised, with no
    file of the set changed. ``writers`` (default ``WRITERS``) writes each
    format: ``writer(record, path)``; ``record.name`` names the journal."""
    writers = WRITERS if writers is None else writers
    paths = {f: Path(p) for f, p in files.items()}
    folders = {p.parent for p in paths.values()}
    if len(folders) != 1:
        raise ValueError("the files of a set lie in one folder")
    folder, = folders
    folder.mkdir(parents=True, exist_ok=True)
    clean_stale(folder)
    token = _token()
    temporaries = {f: _temporary(p, token) for f, p in paths.items()}
    journal = folder / f".{record.name}.{token}.set"
    try:
        for f, tmp in temporaries.items():
            writers[f](record, tmp)
        journal.write_text(json.dumps([[t.name, paths[f].name] for f, t in temporaries.items()]))
        for f, tmp in temporaries.items():
            os.replace(tmp, paths[f])
        journal.unlink()
    except BaseException:
        for tmp in (*temporaries.values(), journal):
            with contextlib.suppress(FileNotFoundError):
                tmp.unlink()
        raise
    return list(paths.values())


# ---------------------------------------------------------------- NetCDF


def to_dataset(record: Record):
    """The framework's CF-1.8 Dataset with the element bounds, the exact
    solution when there is one, the scenario's description and the file's
    history."""
    import xarray as xr

    ds = record.result.to_xarray(start=record.start)
    ds["x_bounds"] = (("x", "nv"), np.column_stack([record.nodes[:-1], record.nodes[1:]]))
    ds["x"].attrs["bounds"] = "x_bounds"
    ends = record.bed_ends
    if ends is None:
        ds["z_nodes"] = xr.Variable(("node",), record.bed_nodes,
                                    {"long_name": "bed elevation at the element ends (linear "
                                                  "in between)", "units": "m",
                                     "coordinates": "x_nodes"})
    else:
        # a bed with steps: the two levels at a step's node are both kept
        ds["z_nodes"] = xr.Variable(("node",), np.asarray(record.result.bed_nodes, dtype=np.float64),
                                    {"long_name": "bed elevation at the nodes (the mean of the two "
                                                  "levels at a step; see z_ends)", "units": "m",
                                     "coordinates": "x_nodes"})
        ds["z_ends"] = xr.Variable(("x", "nv"), ends,
                                   {"long_name": "bed elevation at the two ends of every element "
                                                 "(linear in between, a step where neighbours differ)",
                                    "units": "m"})
    ds["x_nodes"] = xr.Variable(("node",), np.asarray(record.nodes, dtype=np.float64),
                                {"long_name": "distance along the channel (element ends)",
                                 "units": "m"})
    widths = getattr(record.result, "widths", None)
    if widths is not None and widths.nodes is not None and widths.constant is None:
        ds["width_nodes"] = xr.Variable(("node",), np.asarray(widths.nodes, dtype=np.float64),
                                        {"long_name": "channel width at the element ends (linear "
                                                      "in between)", "units": "m",
                                         "coordinates": "x_nodes"})
    if record.exact is not None:
        exact = [record.exact(record.x, t) for t in record.times]
        for k, name in enumerate(("h", "u")):
            units, long_name = VARIABLES[name]
            ds[f"{name}_exact"] = xr.Variable(SNAPSHOT_DIMS, np.array([e[k] for e in exact]).T,
                                              {"units": units,
                                               "long_name": f"{long_name}, analytic solution"})
    ds.attrs.update({
        "title": f"openchannel run: {record.name}",
        "history": history(record.command),
        "total_continuity_error": float(record.continuity_error),
        "total_continuity_error_units": "m2",
    })
    ds.attrs.update({k: v for k, v in record.attrs.items() if isinstance(v, (str, int, float))})
    return encode(ds)


def write_netcdf(record: Record, path) -> Path:
    """The run as a CF-1.8 NetCDF file (classic data model)."""
    path = Path(path)
    data = netcdf_bytes(to_dataset(record))
    with open(path, "wb") as f:
        f.write(data)
    return path


def netcdf_bytes(ds) -> memoryview:
    """A Dataset as the bytes of a NetCDF file, made in memory by netCDF4.

    The HDF5 library then never writes to the disk itself: a disk that
    fills up fails in Python's own write, as an OSError, instead of inside
    HDF5, which can crash the process on a failed write (seen with a file
    size limit: SIGSEGV)."""
    import netCDF4
    import xarray as xr

    nc = netCDF4.Dataset("in-memory.nc", "w", format=FORMAT, memory=1)
    try:
        ds.dump_to_store(xr.backends.NetCDF4DataStore(nc))
    except BaseException:
        nc.close()
        raise
    return nc.close()


# ---------------------------------------------------------------- CSV


CSV_COLUMNS = ("time", "x", "z", "h", "u", "q", "stage", "width", "Q")
#: The CSV's columns for a channel of cross sections (the Result's
#: attributes of ``SECTION_SOURCES`` after time, x and z).
SECTION_CSV_COLUMNS = ("time", "x", "z", "h", "stage", "A", "Q", "top_width", "hydraulic_radius", "velocity")


def dated(record: Record) -> bool:
    """Whether the run has a date of its own for t = 0 (a scenario's
    ``[time] start``), so that its tables carry dates beside the seconds."""
    return record.start != DEFAULT_START


def dates(seconds, start: str) -> list:
    """Times in seconds since ``start`` (UTC) as ISO 8601 texts, to the
    millisecond: ``2024-05-01T06:00:00.000Z``."""
    import datetime as dt

    origin = dt.datetime.fromisoformat(start).replace(tzinfo=dt.timezone.utc)
    return [(origin + dt.timedelta(seconds=float(t))).isoformat(timespec="milliseconds").replace("+00:00", "Z")
            for t in np.asarray(seconds, dtype=np.float64).ravel()]


def _with_units(names, units: dict) -> list:
    return [f"{c}_{units[c].replace(' ', '_')}" if units.get(c) else c for c in names]


def csv_header(with_date: bool = False, sections: bool = False) -> list:
    """The CSV's column names, each with its units: ``time_s``, ``x_m``,
    ``u_m_s-1``, ...; with ``date`` (ISO 8601, UTC) after the time when the
    run has a start date; those of ``SECTION_CSV_COLUMNS`` for a channel of
    cross sections."""
    columns = SECTION_CSV_COLUMNS if sections else CSV_COLUMNS
    table = SECTION_VARIABLES if sections else VARIABLES
    units = {"time": "s", "x": "m", "z": "m", **{c: table[c][0] for c in columns[3:]}}
    names = _with_units(columns, units)
    return names[:1] + ["date"] + names[1:] if with_date else names


def _write_rows(path: Path, header: list, columns: list) -> None:
    """Columns of equal length under one header row: numbers as Python
    writes them (the shortest text that reads back to the same double, and a
    float even when whole: 0.0, never 0), text as it is."""
    import csv

    with open(path, "w", newline="") as f:
        out = csv.writer(f, lineterminator="\n")
        out.writerow(header)
        texts = [c if isinstance(c, list) else list(map(repr, np.asarray(c, dtype=np.float64).tolist()))
                 for c in columns]
        out.writerows(zip(*texts))


def write_csv(record: Record, path) -> Path:
    """Every output time in long form: one row per time and element, times
    first, under one header row of names with units (``time_s,x_m,z_m,h_m,
    u_m_s-1,q_m2_s-1,stage_m,width_m,Q_m3_s-1``; with ``date`` after
    ``time_s`` when the run has a start date), which ``pandas.read_csv``
    reads with its defaults: q per unit width, Q of the element's whole
    width. A channel of cross sections has the columns ``time_s,x_m,z_m,
    h_m,stage_m,A_m2,Q_m3_s-1,top_width_m,hydraulic_radius_m,
    velocity_m_s-1`` (z the element's lowest point, h the depth above it,
    velocity Q / A). ``table[table.time_s == table.time_s.max()]`` is the
    last snapshot; the run's description is in the NetCDF file."""
    path = Path(path)
    n, times = record.x.size, np.asarray(record.times, dtype=np.float64)
    t = np.repeat(times, n)
    result = record.result
    shaped = getattr(result, "channel_sections", None) is not None
    columns = [t, np.tile(record.x, times.size), np.tile(record.z, times.size)]
    if shaped:
        columns += [np.asarray(getattr(result, SECTION_SOURCES[c])).ravel() for c in SECTION_CSV_COLUMNS[3:]]
    else:
        width = np.broadcast_to(np.asarray(result.width, dtype=np.float64), record.x.shape)
        columns += [record.h.ravel(), record.u.ravel(), record.q.ravel(), record.stage.ravel(),
                    np.tile(width, times.size), np.asarray(result.Q).ravel()]
    if dated(record):
        columns.insert(1, dates(t, record.start))
    _write_rows(path, csv_header(dated(record), shaped), columns)
    return path


# ---------------------------------------------------------------- peaks

#: The peaks CSV's columns of each extreme, after where it is: the value and
#: the time it was first reached (and its date when the run has a start).
PEAK_COLUMNS = ("max_stage", "min_stage", "max_discharge", "max_velocity")
_PEAK_UNITS = {"max_stage": "m", "min_stage": "m", "max_discharge": "m3 s-1", "max_velocity": "m s-1"}


def _peak_table(where: list, where_units: dict, values: dict, times: dict, start: str):
    """The header and columns of a peaks table: the ``where`` columns' names
    (with their units), then each extreme's value and time (and date when
    ``start`` is a run's own)."""
    header = _with_units(where, where_units)
    columns = []
    for name in PEAK_COLUMNS:
        header += _with_units([name, f"{name}_time"], {name: _PEAK_UNITS[name], f"{name}_time": "s"})
        columns += [values[name], times[name]]
        if start != DEFAULT_START:
            header.append(f"{name}_date")
            columns.append(dates(times[name], start))
    return header, columns


def write_peaks_csv(record: Record, path) -> Path:
    """The run's envelope, one row per element: ``x_m``, ``z_m``, then for
    each of the highest and lowest stage, the largest |Q| (m^3/s) and |u|
    the value and the time it was first reached (``max_stage_m,
    max_stage_time_s, ...``, with ``max_stage_date``, ... when the run has a
    start date). Taken after every step (see ``model.envelope``)."""
    env = _envelope_of(record)
    path = Path(path)
    header, columns = _peak_table(["x", "z"], {"x": "m", "z": "m"},
                                  {k: getattr(env, k) for k in PEAK_COLUMNS},
                                  {k: getattr(env, f"{k}_time") for k in PEAK_COLUMNS}, record.start)
    _write_rows(path, header, [record.x, record.z, *columns])
    return path


def gauge_peaks(table) -> tuple:
    """(values, times) of each station's extremes from its records: the
    highest and lowest stage, and the discharge (of the whole width) and
    velocity of largest magnitude, with their signs; each the first time it
    was reached."""
    def first(values, pick):
        k = pick(values, axis=0)
        return values[k, np.arange(values.shape[1])], table.times[k]

    out = {"max_stage": first(table.stage, np.argmax), "min_stage": first(table.stage, np.argmin),
           "max_discharge": first(table.discharge, lambda v, axis: np.argmax(np.abs(v), axis=axis)),
           "max_velocity": first(table.velocity, lambda v, axis: np.argmax(np.abs(v), axis=axis))}
    return {k: v[0] for k, v in out.items()}, {k: v[1] for k, v in out.items()}


def write_gauge_peaks_csv(record: Record, path) -> Path:
    """The extremes at each gauge station and boundary (`gauge_peaks`), one
    row per station: ``station,x_m`` and the peaks CSV's columns. The
    discharge and velocity keep their sign (positive downstream)."""
    table = _gauges_of(record)
    path = Path(path)
    values, times = gauge_peaks(table) if table.times.size else (
        {k: np.full(len(table.names), np.nan) for k in PEAK_COLUMNS},) * 2
    header, columns = _peak_table(["station", "x"], {"x": "m"}, values, times, record.start)
    _write_rows(path, header, [list(table.names), table.x, *columns])
    return path


def _envelope_of(record: Record):
    env = getattr(record.result, "envelope", None)
    if env is None:
        raise ValueError(f"the run {record.name!r} has no envelope (it was not made by Simulation.run)")
    return env


# ---------------------------------------------------------------- gauges

#: The gauge CSV's columns: one row per station and recorded time.
GAUGE_CSV_COLUMNS = ("station", "x", "time", "stage", "depth", "velocity", "q", "discharge")


def gauge_csv_header(sections: bool = False) -> list:
    """The gauge CSV's column names, with units where they have one:
    ``station,x_m,time_s,stage_m,depth_m,velocity_m_s-1,q_m2_s-1,discharge_m3_s-1``
    (without ``q_m2_s-1`` for a channel of cross sections)."""
    units = {"x": "m", "time": "s", **{k: v[0] for k, v in GAUGE_VARIABLES.items()}}
    return [c if c == "station" else f"{c}_{units[c].replace(' ', '_')}" for c in GAUGE_CSV_COLUMNS
            if not (sections and c == "q")]


def _gauges_of(record: Record):
    table = record.gauges
    if table is None:
        raise ValueError(f"the run {record.name!r} recorded no gauges")
    return table


def write_gauge_csv(record: Record, path) -> Path:
    """The gauge records in long form: one row per station (in order, the
    boundaries last) and time, under one header row (``gauge_csv_header``);
    times in seconds since the start of the run, discharge per unit width
    and of the whole width (of the section alone in a channel of cross
    sections). ``pandas.read_csv`` reads it with its defaults."""
    import csv

    table = _gauges_of(record)
    path = Path(path)
    discharge = table.discharge
    shaped = getattr(record.result, "channel_sections", None) is not None
    with open(path, "w", newline="") as f:
        out = csv.writer(f, lineterminator="\n")
        out.writerow(gauge_csv_header(shaped))
        for k, name in enumerate(table.names):
            x = repr(float(table.x[k]))
            columns = [table.times, table.stage[:, k], table.depth[:, k], table.velocity[:, k],
                       *([] if shaped else [table.q[:, k]]), discharge[:, k]]
            out.writerows([name, x, *map(repr, row)] for row in np.column_stack(columns).tolist())
    return path


def hydrograph_figure(record: Record):
    """A matplotlib Figure of the gauge records: stage and discharge (of the
    whole width) against time, one line per station, the two boundaries
    dashed and in grey and black. Its axes are labelled "stage" and
    "discharge"."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    table = _gauges_of(record)
    fig = Figure(figsize=(8.0, 6.4), layout="constrained")
    FigureCanvasAgg(fig)
    ax_w, ax_q = fig.subplots(2, 1, sharex=True)
    stations = [k for k, n in enumerate(table.names) if n not in BOUNDARY_STATIONS]
    colors = dict(zip(stations, _colors(len(stations))))
    shown = time_axis(ax_q, table.times, record.start)
    for k, name in enumerate(table.names):
        style = ({"color": "0.55" if name == "upstream" else "k", "ls": "--"} if k not in colors
                 else {"color": colors[k], "ls": "-"})
        label = f"{name} (x = {table.x[k]:g} m)"
        ax_w.plot(shown, table.stage[:, k], lw=1.3, label=label, **style)
        ax_q.plot(shown, table.discharge[:, k], lw=1.3, label=label, **style)
    depth = max(float(np.nanmax(table.depth)) if table.depth.size else 0.0, 1e-9)
    _limits(ax_w, table.stage, MIN_SPAN["surface"] * depth)
    ax_w.set_ylabel("stage (m)")
    ax_q.set_ylabel("discharge (m³/s)")
    ax_w.set_title(f"{record.name}: hydrographs at {len(stations)} station(s) and the boundaries",
                   fontsize="medium")
    if len(table.names) > 3:
        from .plots import legend_outside

        legend_outside(ax_w)
    else:
        ax_w.legend(fontsize="small", loc="best")
    for name, ax in (("stage", ax_w), ("discharge", ax_q)):
        ax.grid(True, lw=0.4, alpha=0.5)
        ax.ticklabel_format(axis="y", useOffset=False)
        ax.set_label(name)
    if table.times.size:
        ax_q.set_xlim(shown[0], shown[-1] if table.times[-1] > table.times[0] else None)
    return fig


def write_hydrographs(record: Record, path) -> Path:
    """The `hydrograph_figure` of a run as a PNG file."""
    path = Path(path)
    hydrograph_figure(record).savefig(path, format="png", dpi=110)
    return path


# ---------------------------------------------------------------- plot

# The smallest span of each panel's y axis, as a fraction of the flow's own
# scale (the largest depth H, the wave speed c = sqrt(g H) and H c): round-off
# in still water is not drawn as flow.
MIN_SPAN = {"surface": 0.01, "u": 0.01, "q": 0.01}


def _scales(record: Record) -> dict:
    depth = max(float(np.nanmax(record.h)), 1e-9)
    c = float(np.sqrt(record.result.settings.get("g", 9.81) * depth))
    return {"surface": depth, "u": c, "q": depth * c}


def _limits(ax, values, minimum: float) -> None:
    values = np.asarray(values, dtype=float)
    values = values[np.isfinite(values)]
    if values.size == 0:
        return
    lo, hi = float(values.min()), float(values.max())
    span = max(hi - lo, minimum)
    mid = 0.5 * (lo + hi)
    ax.set_ylim(mid - 0.55 * span, mid + 0.55 * span)


def title(record: Record) -> str:
    s = record.result.settings
    times = record.times
    if len(times) <= 8:
        at = "t = " + ", ".join(f"{t:g}" for t in times) + " s"
    else:
        at = f"{len(times)} times from t = {times[0]:g} to {times[-1]:g} s"
    numerics = ", ".join(str(v) for v in (
        f"{s['cells']} cells" if "cells" in s else None,
        f"order {s['order']}" if "order" in s else None,
        s.get("scheme"), s.get("limiter") if s.get("order") == 2 else None,
        f"CFL {s['cfl']:g}" if "cfl" in s else None) if v)
    return f"{record.name}: {numerics}\n{at}"


def write_plot(record: Record, path) -> Path:
    """The `figure` of a run as a PNG file."""
    path = Path(path)
    figure(record).savefig(path, format="png", dpi=110)
    return path


def figure(record: Record):
    """A matplotlib Figure: bed (linear between nodes, as the model has it)
    and water surface, the surface alone when it varies little against the
    depth, velocity and discharge per unit width at each output time (in a
    channel whose width varies, the discharge Q of the whole width), with
    the analytic solution (over the true bed) dashed where there is one.
    Its axes are labelled "elevation", "surface", "u" and "q"."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    x, nodes = record.x, np.asarray(record.nodes, dtype=float)
    bed_x, bed_nodes = record.bed_line()
    top = float(np.nanmax(record.stage))
    bottom = float(np.nanmin(bed_nodes))
    full = max(top - bottom, 1e-9)
    scale = _scales(record)
    surface_span = float(np.nanmax(record.stage) - np.nanmin(record.stage))
    zoom = surface_span < 0.2 * full
    names = ["elevation"] + (["surface"] if zoom else []) + ["u", "q"]
    fig = Figure(figsize=(8.0, 2.3 * len(names) + 0.6), layout="constrained")
    FigureCanvasAgg(fig)
    axes = dict(zip(names, fig.subplots(len(names), 1, sharex=True)))
    ax_e = axes["elevation"]
    floor = bottom - 0.06 * full
    ax_e.fill_between(bed_x, floor, bed_nodes, color="0.75", label="bed", zorder=1)
    if "surface" in axes:
        axes["surface"].fill_between(bed_x, floor, bed_nodes, color="0.75", zorder=1)
    colors, mappable, bar_label = time_colors(record.times, record.start)
    many = len(record.times) > MANY_TIMES
    dense = np.linspace(nodes[0], nodes[-1], 2001)
    dense_bed = record.bed_at(dense) if record.exact is not None else None
    exact_values = {"surface": [], "u": [], "q": []}
    widths = getattr(record.result, "widths", None)
    # a channel wider than a unit: the discharge of the whole width, Q = b q
    shaped = getattr(record.result, "channel_sections", None) is not None
    total = shaped or (widths is not None and getattr(record.result, "Q", None) is not None
                       and not (widths.constant is not None and float(widths.constant) == 1.0))
    discharges = record.result.Q if total else record.q
    dense_width = 1.0
    if total and not shaped:
        dense_width = (float(widths.constant) if widths.constant is not None
                       else np.interp(dense, nodes, widths.faces))
        scale["q"] = scale["q"] * float(np.max(dense_width))
    for k, t in enumerate(record.times):
        label = None if many else time_label(float(t), record.times, record.start)
        series = {"elevation": record.stage[k], "surface": record.stage[k],
                  "u": record.u[k], "q": discharges[k]}
        for name, ax in axes.items():
            ax.plot(x, series[name], color=colors[k], lw=1.4, label=label, zorder=3)
        if record.exact is not None:
            h, u = record.exact(dense, t)
            wet = h > 0
            exact = {"elevation": np.where(wet, dense_bed + h, np.nan),
                     "u": np.where(wet, u, np.nan), "q": np.where(wet, h * u * dense_width, np.nan)}
            exact["surface"] = exact["elevation"]
            exact_values["surface"].append(exact["surface"])
            exact_values["u"].append(exact["u"])
            exact_values["q"].append(exact["q"])
            last = k == len(record.times) - 1
            for name, ax in axes.items():
                ax.plot(dense, exact[name], color="k", ls="--", lw=0.9, zorder=4,
                        label="analytic" if last else None)
    ax_e.set_ylim(floor, top + 0.06 * full)
    for name in ("surface", "u", "q"):
        if name in axes:
            key = "stage" if name == "surface" else name
            own = discharges if name == "q" else getattr(record, key)
            values = [np.ravel(own)] + [np.ravel(v) for v in exact_values[name]]
            _limits(axes[name], np.concatenate(values), MIN_SPAN[name] * scale[name])
    ax_e.set_ylabel("elevation (m)")
    ax_e.set_title(title(record), fontsize="medium")
    show_times(fig, list(axes.values()), record.times, record.start, mappable, bar_label)
    if "surface" in axes:
        axes["surface"].set_ylabel("water surface (m)")
    axes["u"].set_ylabel("velocity (m/s)")
    axes["q"].set_ylabel("discharge Q (m³/s)" if total else "discharge (m²/s)")
    axes["q"].set_xlabel("x (m)")
    axes["q"].set_xlim(nodes[0], nodes[-1])
    for name, ax in axes.items():
        ax.grid(True, lw=0.4, alpha=0.5)
        ax.ticklabel_format(axis="y", useOffset=False)
        ax.set_label(name)
    return fig


#: Writer of each output format: writer(record, path) -> path.
WRITERS = {"netcdf": write_netcdf, "csv": write_csv, "png": write_plot,
           "gauges_csv": write_gauge_csv, "hydrographs": write_hydrographs,
           "peaks_csv": write_peaks_csv, "gauge_peaks_csv": write_gauge_peaks_csv, "profile": write_profile,
           "animation": write_animation, "sections": write_sections}
