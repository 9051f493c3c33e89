"""From a `Scenario` to a finished run and its files.

`simulate` builds the framework's simulation from the scenario's plain data,
runs it (with a progress bar when asked) and returns a `Record`;
`plan_outputs` decides the file names before anything runs; `write_outputs`
writes them; `summary` describes the run.
"""

from __future__ import annotations

import functools
import importlib.util
import math
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Optional, Sequence

import numpy as np

from .output import Record, write_csv, write_netcdf, write_plot
from .scenario import Scenario, ScenarioError

__all__ = ["MissingDependency", "OutputPlan", "RunFailed", "RunInterrupted", "check_formats",
           "partial_plan", "plan_outputs", "simulate", "summary", "write_outputs"]

# Package that each output format needs, and the extra that installs it.
_NEEDS = {"netcdf": ("xarray", "demo"), "png": ("matplotlib", "demo")}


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
    """The run was interrupted (Ctrl-C); ``record`` as for RunFailed."""

    def __init__(self, record: Optional["Record"] = None):
        super().__init__()
        self.record = record


@dataclass(frozen=True)
class OutputPlan:
    folder: Path
    files: dict  # format -> path


def plan_outputs(scenario: Scenario, folder: Optional[Path], formats: Sequence[str]) -> OutputPlan:
    """File names for each output; the folder is only created when writing."""
    folder = Path(folder) if folder is not None else Path("out") / scenario.name
    if folder.exists() and not folder.is_dir():
        raise ScenarioError([f"output folder {folder} exists and is not a folder"])
    suffix = {"netcdf": ".nc", "csv": ".csv", "png": ".png"}
    return OutputPlan(folder, {f: folder / f"{scenario.name}{suffix[f]}" for f in formats})


def partial_plan(plan: OutputPlan) -> OutputPlan:
    """The same outputs under names that say the run did not finish
    (``name.partial.nc``), for the snapshots of a failed or interrupted run."""
    return OutputPlan(plan.folder, {f: p.with_name(p.stem + ".partial" + p.suffix)
                                    for f, p in plan.files.items()})


def check_formats(formats: Sequence[str]) -> None:
    missing = []
    for f in formats:
        if f in _NEEDS and importlib.util.find_spec(_NEEDS[f][0]) is None:
            missing.append(f"{f} needs {_NEEDS[f][0]}")
    if "netcdf" in formats and importlib.util.find_spec("xarray") is not None:
        if not any(importlib.util.find_spec(m) for m in ("netCDF4", "h5netcdf", "scipy")):
            missing.append("netcdf needs a NetCDF engine: netCDF4, h5netcdf or scipy")
    if missing:
        raise MissingDependency(
            "; ".join(missing) + ". Install them with `pip install 'openchannel[demo]'`, "
            "or choose other outputs with --formats")


def write_outputs(record: Record, plan: OutputPlan) -> list:
    plan.folder.mkdir(parents=True, exist_ok=True)
    writers = {"netcdf": write_netcdf, "csv": write_csv, "png": write_plot}
    return [writers[f](record, path) for f, path in plan.files.items()]


def _boundary(b):
    from .boundaries import Discharge, Reflective, Stage, Transmissive

    if b.type == "wall":
        return Reflective()
    if b.type == "transmissive":
        return Transmissive()
    value = b.value if b.hydrograph is None else np.array([b.hydrograph.t, b.hydrograph.value])
    return Stage(stage=value) if b.type == "stage" else Discharge(value)


def build(scenario: Scenario):
    """The framework's `Simulation` for a scenario. Input that the framework
    refuses becomes a ScenarioError: nothing has run yet."""
    from .mesh import Mesh
    from .simulation import Simulation

    n = scenario.numerics
    init = scenario.initial
    water = {"stage": init.stage} if init.stage is not None else {"depth": init.depth}
    try:
        return Simulation(
            Mesh(scenario.channel.node_x()),
            scenario.bed,
            **water,
            discharge=init.discharge,
            upstream=_boundary(scenario.upstream),
            downstream=_boundary(scenario.downstream),
            manning=scenario.manning,
            order=n.order,
            limiter=n.limiter,
            scheme=n.timestepping,
            cfl=n.cfl,
            max_dt=n.max_dt,
            g=scenario.g,
            width=scenario.channel.width,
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

    def __call__(self, info) -> None:
        if not self.enabled:
            return
        if self.bar is None:
            if time.perf_counter() - self.started < 1.0:
                return
            from tqdm import tqdm

            self.bar = tqdm(total=self.total, initial=info.time, desc=self.name, leave=False,
                            bar_format="{desc}: {percentage:3.0f}%|{bar}| {n:.4g}/{total:.4g} s "
                                       "[{elapsed}<{remaining}]")
            self.bar.start_t -= time.perf_counter() - self.started  # the time before it appeared
        else:
            self.bar.update(info.time - self.shown)
        self.shown = info.time

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()


def simulate(scenario: Scenario, progress: bool = False) -> Record:
    """Run a scenario to its end time; raise RunFailed if a step fails."""
    from .simulation import SimulationError

    sim = build(scenario)
    nodes = sim.mesh.nodes.copy()
    bar = _Progress(scenario, progress)
    try:
        result = sim.run(until=scenario.end_time, outputs=list(scenario.output_times),
                         callback=bar)
    except SimulationError as e:
        raise RunFailed(str(e), _partial_record(scenario, e, nodes)) from e
    except KeyboardInterrupt as e:
        raise RunInterrupted(_partial_record(scenario, e, nodes)) from None
    finally:
        bar.close()
    return _record(scenario, result, nodes)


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
    attrs = {"scenario": scenario.name, "description": scenario.description, "status": status}
    return Record(scenario.name, result, nodes, exact=exact, attrs=attrs)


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
    from .validate import l1_errors

    return l1_errors(record)


def summary(scenario: Scenario, record: Record, wall: float, files: Sequence[Path]) -> str:
    n = scenario.numerics
    lines = [
        f"{scenario.name}: {record.x.size} cells, order {n.order}, {n.timestepping}, "
        f"CFL {n.cfl:g}, t = 0 .. {record.times[-1]:g} s",
    ]
    d = record.result.diagnostics
    # Steps shortened to land on an output time (or held to max_dt) were not
    # set by any element; the range is over the steps that were.
    limited = np.flatnonzero(d.courant_limited)
    others = d.steps - limited.size
    lines.append(f"  steps              {d.steps}"
                 + (f" ({others} shortened to land on an output time or held to max_dt)"
                    if others else ""))
    if limited.size:
        for label, pick in (("min", np.argmin), ("max", np.argmax)):
            k = int(limited[pick(d.dt[limited])])
            e = int(d.element[k])
            lines.append(f"  dt {label}             {d.dt[k]:.4g} s, limited by element {e} "
                         f"(x = {record.x[e]:.4g} m)")
    volume = float(np.sum(record.h[0] * np.diff(record.nodes)))
    err = record.continuity_error
    rel = f" ({abs(err) / volume:.2g} of the initial volume)" if volume > 0 and math.isfinite(err) else ""
    lines.append(f"  continuity error   {err:.3g} m2 per unit width{rel}")
    errors = final_errors(scenario, record)
    if errors is not None:
        lines.append(f"  error vs analytic  L1(h) = {errors[0]:.4g} m2, L1(u) = {errors[1]:.4g} m2/s "
                     f"at t = {record.times[-1]:g} s")
    lines.append(f"  wall time          {wall:.2f} s")
    if files:
        lines.append("  files written")
        lines.extend(f"    {p}" for p in files)
    return "\n".join(lines)
