"""From a `Scenario` to a finished run and its files.

`simulate` builds the framework's simulation from the scenario's plain data,
runs it (with a progress bar when asked) and returns a `Record`;
`plan_outputs` decides the file names before anything runs; `write_outputs`
writes them; `summary` describes the run.
"""

from __future__ import annotations

import errno
import functools
import importlib.util
import math
import os
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Optional, Sequence

import numpy as np

from ..outputs.cf import netcdf_name
from ..outputs.writers import Record, write_set
from .._numbers import plain
from .scenario import Constant, Scenario, ScenarioError, check_name
from .data import bed_argument
from .sections import geometry_arguments

__all__ = ["add_animation", "MissingDependency", "OutputPlan", "RunFailed", "RunInterrupted", "WriteFailed", "restart_state",
           "check_formats", "check_writable", "partial_plan", "plan_outputs", "simulate",
           "summary", "write_outputs", "geometry_words", "same_geometry"]

# Packages that each output format needs (the demo extra installs them).
_NEEDS = {"netcdf": ("xarray", "netCDF4"), "png": ("matplotlib",)}


class MissingDependency(RuntimeError):
    """An optional package needed for a chosen output is not installed."""


class RunFailed(RuntimeError):
    """The simulation stopped: NaN, negative depth, or a boundary that failed.

    ``record`` holds the snapshots completed before the failure (None when
    there were none)."""

    def __init__(self, message: str, record: Optional["Record"] = None):
        super().__init__(message)
        self.record = record


class RunInterrupted(KeyboardInterrupt):
    """The run was interrupted (Ctrl-C, or SIGTERM through the command's
    handler); ``record`` as for RunFailed, ``cause`` the interruption."""

    def __init__(self, record: Optional["Record"] = None, cause: Optional[BaseException] = None):
        super().__init__()
        self.record = record
        self.cause = cause


class WriteFailed(RuntimeError):
    """An output could not be written (a full disk, a NetCDF/HDF error, a
    folder that cannot be written); no file of the set was changed."""


@dataclass(frozen=True)
class OutputPlan:
    """The output folder and the file of each format asked for, known before the run."""
    folder: Path
    files: dict  # format -> path


def plan_outputs(scenario: Scenario, folder: Optional[Path], formats: Sequence[str]) -> OutputPlan:
    """File names for each output; the folder is only created when writing."""
    problems = [f"name: {check_name(scenario.name)}"] if check_name(scenario.name) else []
    gauges = getattr(scenario, "gauges", None)
    if gauges is not None:
        problems += gauge_problems(scenario, len(gauges))
    if problems:
        raise ScenarioError(problems, scenario.source or None)
    folder = Path(folder) if folder is not None else Path("out") / scenario.name
    if folder.exists() and not folder.is_dir():
        raise ScenarioError([f"output folder {folder} exists and is not a folder"])
    suffix = {"netcdf": ".nc", "csv": ".csv", "png": ".png"}
    plan = OutputPlan(folder, {f: folder / f"{scenario.name}{suffix[f]}" for f in formats})
    extras = [("csv", "peaks_csv", "peaks.csv"), ("png", "profile", "profile.png")]
    if getattr(scenario, "gauges", None) is not None:
        # the gauges' own CSV, peaks and hydrographs, beside the profiles'
        extras += [("csv", "gauges_csv", "gauges.csv"), ("csv", "gauge_peaks_csv", "gauge_peaks.csv"),
                   ("png", "hydrographs", "hydrographs.png")]
    if getattr(scenario, "sections", None) is not None or getattr(scenario.channel, "section", None) is not None:
        extras.append(("png", "sections", "sections.png"))  # the cross section at the gauges
    for f, extra, name in extras:
        if f in formats:
            plan.files[extra] = folder / f"{scenario.name}.{name}"
    for path in plan.files.values():
        if path.is_dir():
            raise ScenarioError([f"output file {path} is a folder"])
    return plan


def gauge_problems(scenario, stations: int) -> list:
    """What is wrong with the gauge records a scenario's run would keep at its
    ``gauge_interval``: their count, the sample times up to the end times the
    stations (with the two boundaries), against ``limits.gauge_samples``."""
    interval = getattr(scenario, "gauge_interval", None)
    if interval is None:  # a record per step: as many as the steps, which max_steps bounds
        return []
    samples = (math.floor(scenario.end_time / interval) + 2.0) * (stations + 2)
    samples = int(samples) if samples < 2.0**63 else samples  # a count, as a count while it is one
    too_many = scenario.limits.exceeded("gauge_samples", samples)
    return [f"time.gauge_interval: {too_many}"] if too_many else []


def check_writable(plan: OutputPlan) -> None:
    """Make sure the output folder can be written before anything runs: a
    probe file is created and removed in the folder or, when it does not
    exist yet, in the nearest folder above it that does (the folder itself
    is made only when writing). Raises WriteFailed."""
    where = plan.folder
    while not where.exists():
        if where.parent == where:
            break
        where = where.parent
    try:
        if not where.is_dir():
            raise NotADirectoryError(errno.ENOTDIR, "not a folder", str(where))
        fd, probe = tempfile.mkstemp(prefix=".openchannel-probe-", dir=where)
        os.close(fd)
        os.unlink(probe)
    except OSError as e:
        raise WriteFailed(f"cannot write into {plan.folder}: "
                          f"{e.strerror or e} ({where})") from None


def add_animation(plan: OutputPlan, name: str) -> None:
    """Plan the animation of the water surface (``name.mp4`` with ffmpeg,
    else ``name.gif``); MissingDependency when matplotlib or every movie
    writer is missing, before anything runs."""
    if importlib.util.find_spec("matplotlib") is None:
        raise MissingDependency("--animate needs matplotlib: pip install matplotlib pillow")
    from ..outputs.plots import NoAnimationWriter, animation_writer

    try:
        suffix, _ = animation_writer()
    except NoAnimationWriter as e:
        raise MissingDependency(str(e)) from None
    path = plan.folder / f"{name}{suffix}"
    if path.is_dir():
        raise ScenarioError([f"output file {path} is a folder"])
    plan.files["animation"] = path


def partial_plan(plan: OutputPlan) -> OutputPlan:
    """The same outputs under names that say the run did not finish
    (``name.partial.nc``), for the snapshots of a failed or interrupted run."""
    return OutputPlan(plan.folder, {f: p.with_name(p.stem + ".partial" + p.suffix)
                                    for f, p in plan.files.items()})


def check_formats(formats: Sequence[str]) -> None:
    """MissingDependency if a chosen format's packages are not installed
    (looked up, not imported)."""
    missing = [f"{f} needs {package}" for f in formats for package in _NEEDS.get(f, ())
               if importlib.util.find_spec(package) is None]
    if missing:
        raise MissingDependency(
            "; ".join(missing) + f". Install them with {install_command('demo')}, "
            "or choose other outputs with --formats")


def install_command(extra: str) -> str:
    """How to install the optional packages of ``extra`` into this Python: in
    the virtual environment of a checkout (``make test`` or ``make demo``
    made it), pip of that environment run in the checkout; else pip."""
    venv = Path(sys.prefix)
    checkout = venv.parent
    try:
        ours = 'name = "openchannel"' in (checkout / "pyproject.toml").read_text(encoding="utf-8")
    except OSError:
        ours = False
    if ours and sys.prefix != sys.base_prefix:
        return f"`{venv.name}/bin/pip install '.[{extra}]'` in {checkout}"
    return f"`{Path(sys.executable).name} -m pip install 'openchannel[{extra}]'`"


def write_outputs(record: Record, plan: OutputPlan, writers=None) -> list:
    """Write the planned files as one set (see ``outputs.writers.write_set``,
    and its ``writers``); a failure to write is a WriteFailed with one line,
    and no file changed."""
    try:
        return write_set(record, plan.files, writers)
    except OSError as e:
        raise WriteFailed(f"cannot write the outputs into {plan.folder}: "
                          f"{e.strerror or e}") from None
    except RuntimeError as e:  # netCDF4 reports HDF errors so
        raise WriteFailed(f"cannot write the outputs into {plan.folder}: {e}") from None


def build(scenario: Scenario, threads=None):
    """The framework's `Simulation` for a scenario (on ``threads``, see
    `Simulation`). Input that the framework refuses becomes a ScenarioError:
    nothing has run yet."""
    from ..model.mesh import Mesh
    from ..model.simulation import Simulation

    n = scenario.numerics
    init = scenario.initial
    water = {"stage": init.stage} if init.stage is not None else {"depth": init.depth}
    geometry = geometry_arguments(scenario.channel, scenario.sections)
    shaped = "width" not in geometry
    # a channel of sections carries Q of the whole section (m3/s): still water is Q = 0 there
    total = init.total or (shaped and init.discharge == Constant(0.0))
    try:
        return Simulation(
            Mesh(scenario.channel.node_x()),
            **({} if scenario.sections is not None else {"bed": bed_argument(scenario.bed)}),
            **water,
            **{"Q" if total else "discharge": init.discharge},
            upstream=scenario.upstream,
            downstream=scenario.downstream,
            lateral=scenario.lateral,
            **({scenario.friction[0]: scenario.friction[1]} if scenario.friction is not None
               else {"manning": scenario.manning}),
            order=n.order,
            limiter=n.limiter,
            scheme=n.scheme,
            cfl=n.cfl,
            max_dt=n.max_dt,
            g=scenario.g,
            **geometry,
            threads=threads,
            radius=None if shaped and scenario.radius == "wide" else scenario.radius,
        )
    except ValueError as e:
        raise ScenarioError([str(e)], scenario.source or scenario.name) from None


class _Progress:
    """A tqdm bar over simulated time, shown only once a run has lasted
    about a second, so that short runs print nothing."""

    def __init__(self, scenario: Scenario, enabled: bool):
        self.enabled = enabled and importlib.util.find_spec("tqdm") is not None
        self.total = scenario.end_time
        self.name = scenario.name
        self.bar = None
        self.shown = 0.0
        self.started = time.perf_counter()

    def __call__(self, now: float) -> None:
        """Show the simulated time ``now`` (s)."""
        if not self.enabled:
            return
        if self.bar is None:
            if time.perf_counter() - self.started < 1.0:
                return
            from tqdm import tqdm

            self.bar = tqdm(total=self.total, initial=now, desc=self.name, leave=False,
                            bar_format="{desc}: {percentage:3.0f}%|{bar}| {n:.4g}/{total:.4g} s "
                                       "[{elapsed}<{remaining}]")
            self.bar.start_t -= time.perf_counter() - self.started  # the time before it appeared
        else:
            self.bar.update(now - self.shown)
        self.shown = now

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()


def restart_state(scenario: Scenario, path, at: Optional[float] = None):
    """(time, depth, discharge, (A, Q) or None) saved in a run's NetCDF file at its output
    time ``at`` (default: the last), for a hot start of ``scenario``; a
    ScenarioError naming the file and the variable when the file cannot be
    read, has no such time, holds another mesh or a state that no run
    leaves (NaN, infinite, a negative depth or area, times that do not
    increase).

    The file is read as scenario files are (a regular file within the
    scenario's size limit, never a FIFO), and every variable's dimensions
    are checked against the scenario before any of its values are read."""
    if importlib.util.find_spec("xarray") is None or importlib.util.find_spec("netCDF4") is None:
        raise MissingDependency(f"--restart reads NetCDF: install it with {install_command('netcdf')}")
    import netCDF4
    import xarray as xr

    from ..model.simulation import saved_geometry, saved_model_state, saved_state
    from .tables import read_file

    path = Path(path)
    source = f"--restart {path}"
    try:
        data = read_file(path, scenario.limits)
    except ScenarioError as e:
        raise ScenarioError([p.replace("cannot be read: ", "cannot read a run's state: ") for p in e.problems],
                            source) from None
    try:
        nc = netCDF4.Dataset("restart.nc", "r", memory=data)
    except (OSError, RuntimeError, ValueError) as e:
        raise ScenarioError([f"is not a NetCDF file ({e})"], source) from None
    try:
        _check_restart_shapes(nc, scenario, source)  # before xarray, which reads the time axis at once
        with xr.open_dataset(xr.backends.NetCDF4DataStore(nc), decode_times=False) as ds:
            times = np.asarray(ds["time"].values, dtype=np.float64)
            _check_restart_times(times, source)
            t, nodes, h, q = saved_state(ds, at)
            model = saved_model_state(ds, t)
            geometry = saved_geometry(ds)
    except (OSError, KeyError, ValueError, RuntimeError) as e:
        if isinstance(e, ScenarioError):
            raise
        raise ScenarioError([f"cannot read a run's state: {e}"], source) from None
    finally:
        if nc.isopen():  # xarray closes it with the Dataset
            nc.close()
    if not np.array_equal(nodes, scenario.channel.node_x()):
        raise ScenarioError([f"x_nodes: another mesh than the scenario's ({scenario.channel.n_cells} cells "
                             f"over [{scenario.channel.node_x()[0]:g}, {scenario.channel.node_x()[-1]:g}] m)"],
                            source)
    given = {k: v for k, v in geometry_arguments(scenario.channel, scenario.sections).items() if k != "width"}
    if not same_geometry(given, geometry):
        raise ScenarioError([f"holds {geometry_words(geometry)}of another run than the scenario's "
                             f"({geometry_words(given).strip()}): a run continues on its own cross sections"], source)
    values = {"h": h, netcdf_name("q"): q, **(dict(zip(("A", "Q"), model)) if model is not None else {})}
    for name, v in values.items():
        bad = np.flatnonzero(~np.isfinite(v))
        if bad.size:
            raise ScenarioError([f"{name}: {plain(float(v[bad[0]]))} at element {bad[0]} at t = {t:g} s "
                                 f"({bad.size} values not finite)"], source)
        if name in ("h", "A") and np.any(v < 0.0):
            k = int(np.flatnonzero(v < 0.0)[0])
            raise ScenarioError([f"{name}: negative ({plain(float(v[k]))}) at element {k} at t = {t:g} s"],
                                source)
    if not t < scenario.end_time:
        raise ScenarioError([f"time: the saved state at t = {t:g} s is not before the end "
                             f"({scenario.end_time:g} s)"], source)
    return t, h, q, model


def geometry_words(geometry: dict) -> str:
    """What ``section`` / ``sections`` arguments are, in words, with a space after."""
    return "the surveyed sections " if "sections" in geometry else "the section " if geometry else "a rectangle "


def same_geometry(scenario: dict, saved: dict) -> bool:
    """Whether a scenario's ``section`` / ``sections`` arguments are those a file holds."""
    if set(scenario) != set(saved):
        return False
    if "section" in saved:
        return scenario["section"] == saved["section"]
    if "sections" in saved:
        return saved["sections"].as_dicts() == [{"x": float(x), **sec.as_dict()} for x, sec in scenario["sections"]]
    return True


#: The variables of a run's file that a restart reads, with their dimensions
#: (q per unit width under its NetCDF name, or its own in older files).
_RESTART_SHAPES = {"time": ("time",), "x_nodes": ("node",), "h": ("x", "time"), netcdf_name("q"): ("x", "time"),
                   "A": ("x", "time"), "Q": ("x", "time")}


def _check_restart_shapes(nc, scenario: Scenario, source: str) -> None:
    """Each variable a restart reads has the dimensions, and sizes, of the
    scenario's mesh and at most the scenario's number of output times:
    checked on the header of the file (an open netCDF4 Dataset) alone, so
    that a crafted size allocates nothing."""
    cells = scenario.channel.n_cells
    times = len(nc.dimensions["time"]) if "time" in nc.dimensions else 0
    want = {"time": times, "node": cells + 1, "x": cells}
    too_many = scenario.limits.exceeded("outputs", times)
    if too_many:
        raise ScenarioError([f"time: {too_many}"], source)
    shaped = "section" in nc.ncattrs() or "sections" in nc.ncattrs()
    for name, dims in _RESTART_SHAPES.items():
        if name == netcdf_name("q") and name not in nc.variables and "q" in nc.variables:
            name = "q"
        if name == netcdf_name("q") and shaped:
            continue  # a channel of sections writes Q alone, which is required below
        if name not in nc.variables:
            if name in ("A", "Q") and not shaped:
                continue
            raise ScenarioError([f"{name}: missing; the file is not a run's output"], source)
        var = nc.variables[name]
        shape = dict(zip(var.dimensions, var.shape))
        if tuple(var.dimensions) != dims or any(shape[d] != want[d] for d in dims):
            expected = " x ".join(f"{d} {want[d]}" for d in dims)
            got = " x ".join(f"{d} {n}" for d, n in shape.items()) or "a scalar"
            raise ScenarioError([f"{name}: {got}, where the scenario needs {expected}"], source)
    if times == 0:
        raise ScenarioError(["time: empty, the file holds no saved state"], source)


def _check_restart_times(times: np.ndarray, source: str) -> None:
    """The output times of a run: finite, not negative, increasing."""
    bad = np.flatnonzero(~np.isfinite(times) | (times < 0.0))
    if bad.size:
        raise ScenarioError([f"time: {plain(float(times[bad[0]]))} at output {bad[0]} is not a time of a run"],
                            source)
    if np.any(np.diff(times) <= 0.0):
        k = int(np.flatnonzero(np.diff(times) <= 0.0)[0])
        raise ScenarioError([f"time: does not increase ({times[k]:g} s, then {times[k + 1]:g} s at output "
                             f"{k + 1})"], source)


def simulate(scenario: Scenario, progress: bool = False, start=None, threads=None) -> Record:
    """Run a scenario to its end time; raise RunFailed if a step fails.
    ``start``, (time, depth, discharge) from ``restart_state``, continues a
    saved run from that state: the output times before it are left out.
    ``threads`` is the `Simulation`'s."""
    from ..model.simulation import SimulationError

    sim = build(scenario, threads)
    outputs = list(scenario.output_times)
    if start is not None:
        t0, h, q, *model = start
        sim.set_state(h, q, t0, model=model[0] if model else None)
        outputs = [t for t in outputs if t >= t0] or [scenario.end_time]
    nodes = sim.mesh.nodes.copy()
    bar = _Progress(scenario, progress)
    steps = {} if scenario.numerics.max_steps is None else {"max_steps": scenario.numerics.max_steps}
    if scenario.numerics.steady is not None:
        steps["steady"] = scenario.numerics.steady
    if getattr(scenario, "gauges", None) is not None:
        steps.update(gauges=scenario.gauges, gauge_interval=scenario.gauge_interval)
    try:
        # the bar follows the simulated time without taking the steps out
        # of the native engine
        result = sim.run(until=scenario.end_time, outputs=outputs,
                         progress=bar if bar.enabled else None, **steps)
    except SimulationError as e:
        raise RunFailed(str(e), _partial_record(scenario, e, nodes)) from e
    except KeyboardInterrupt as e:
        raise RunInterrupted(_partial_record(scenario, e, nodes), e) from None
    finally:
        bar.close()
    record = _record(scenario, result, nodes)
    if start is not None:
        record.attrs["hot_start_time"] = float(start[0])
    return record


def _partial_record(scenario: Scenario, error: BaseException, nodes) -> Optional[Record]:
    """The record of the snapshots completed before a run stopped, if any."""
    result = getattr(error, "result", None)
    if result is None or len(result.times) == 0:
        return None
    why = str(error) if isinstance(error, Exception) else "interrupted"
    return _record(scenario, result, nodes,
                   status=f"partial: the run stopped before t = {scenario.end_time:g} s ({why})")


def _record(scenario: Scenario, result, nodes, status: str = "complete") -> Record:
    exact = None
    if scenario.analytic is not None:
        exact = functools.partial(_exact_at, scenario.analytic, result.x, result.z)
    attrs = {"scenario": scenario.name, "description": scenario.description, "status": status,
             "end_time": float(scenario.end_time), "end_time_units": "s",
             "max_steps": int(scenario.numerics.max_steps or _default_max_steps())}
    if getattr(scenario, "inputs", ()):
        attrs["input_units"] = input_units(scenario.inputs)
    return Record(scenario.name, result, nodes, exact=exact, attrs=attrs, bed=scenario.bed,
                  start=scenario.start)


def input_units(inputs) -> str:
    """The tables a scenario read, each with the units of its columns, as one
    line for a file's metadata: ``key (file): t_h (h), Q (m3/s); ...``."""
    return "; ".join(f"{key} ({source}): {columns}" for key, source, columns in inputs)


def _default_max_steps() -> int:
    from ..model.simulation import DEFAULT_MAX_STEPS

    return DEFAULT_MAX_STEPS


def _exact_at(solution, centroids, z, x, t):
    """The exact (h, u) at x; at the element centroids themselves it is taken
    over the elements' own bed levels, which are the means of the bed at the
    nodes rather than the bed at the centroid."""
    x = np.asarray(x, dtype=float)
    if x.shape == centroids.shape and np.array_equal(x, centroids):
        return solution.h_u(x, t, z=z)
    return solution.h_u(x, t)


def final_errors(scenario: Scenario, record: Record):
    """L1 errors of h and u at the last snapshot against the exact solution,
    or None when the scenario has none."""
    if record.exact is None:
        return None
    return l1_errors(record)


# The velocity error counts where the exact depth exceeds this fraction of
# its largest value (the velocity is ill-defined as the depth vanishes).
WET_FRACTION = 0.01


def l1_errors(record: Record):
    """(E_h, E_u) of a record's last snapshot against its exact solution:
    the L1 norms over the elements, E_u over the wet ones (WET_FRACTION)."""
    x, t = record.x, record.times[-1]
    h, u = record.h[-1], record.u[-1]
    lengths = np.diff(record.nodes)
    h_exact, u_exact = record.exact(x, t)
    e_h = float(np.sum(np.abs(h - h_exact) * lengths))
    wet = h_exact > WET_FRACTION * np.max(h_exact)
    e_u = float(np.sum(np.abs(u - u_exact)[wet] * lengths[wet]))
    return e_h, e_u


#: Stations whose peaks the summary lists at most (the boundaries included).
SUMMARY_GAUGES = 20


def steady_line(tolerance: float, steady_time: Optional[float], end_time: float) -> str:
    """The summary's line on a steady stop: when the run became steady, or
    that it did not by its end."""
    if steady_time is not None:
        return f"  steady             at t = {steady_time:.6g} s (change per step <= {tolerance:g})"
    return f"  steady             not by t = {end_time:g} s (tolerance {tolerance:g})"


def gauge_lines(record: Record) -> list:
    """The summary's lines on the gauges: each station's peak stage and
    peak discharge (of the whole width) with the times they were reached."""
    table = record.gauges
    if table is None or table.times.size == 0:
        return []
    every = "every step" if table.interval is None else f"every {table.interval:g} s"
    out = [f"  gauges             {len(table.names)} stations, {table.times.size} records ({every}); peaks:"]
    peaks = table.peaks()
    hidden = max(0, len(peaks) - SUMMARY_GAUGES)
    if hidden:  # the first stations and the boundaries
        peaks = peaks[: SUMMARY_GAUGES - 2] + peaks[-2:]
    width = max(len(p.name) for p in peaks)
    places = [f"x = {p.x:.6g} m" for p in peaks]
    room = max(len(w) for w in places)
    for p, place in zip(peaks, places):
        out.append(f"    {p.name:<{width}}  {place:<{room}}  stage {p.stage:.4f} m at t = {p.stage_time:.6g} s, "
                   f"discharge {p.discharge:.4g} m3/s at t = {p.discharge_time:.6g} s")
    if hidden:
        out.insert(len(out) - 2, f"    ... and {hidden} more stations (all of them in the gauge files)")
    return out


def summary(scenario: Scenario, record: Record, wall: float, files: Sequence[Path]) -> str:
    """The command's report of a run: the settings, the figures of
    ``Diagnostics.summary()`` with the place of each limiting element, the
    error against the exact solution, the wall time and the files."""
    n = scenario.numerics
    lines = [
        f"{scenario.name}: {record.x.size} cells, order {n.order}, {n.scheme}, "
        f"CFL {n.courant:g}, t = {record.attrs.get('hot_start_time', 0.0):g} .. {record.times[-1]:g} s",
    ]
    figures = record.result.diagnostics.summary()
    lines.extend("  " + line for line in figures.lines(
        where=lambda e: f"x = {record.x[e]:.4g} m"))
    if n.steady is not None:
        lines.append(steady_line(n.steady, record.result.steady_time, record.times[-1]))
    lines.extend(gauge_lines(record))
    errors = final_errors(scenario, record)
    if errors is not None:
        lines.append(f"  error vs analytic  L1(h) = sum |h - h_exact| dx = {errors[0]:.4g} m2, L1(u) = {errors[1]:.4g} m2/s "
                     f"at t = {record.times[-1]:g} s")
    lines.append(f"  wall time          {wall:.2f} s")
    if files:
        lines.append("  files written")
        lines.extend(f"    {p}" for p in files)
    return "\n".join(lines)
