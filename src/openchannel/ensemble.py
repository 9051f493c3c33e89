"""Ensembles: one scenario run many times with different parameters, on Dask.

    import openchannel as oc
    from openchannel.ensemble import product

    ds = oc.run_ensemble("flood-wave", product(manning=[0.02, 0.03, 0.04],
                                               **{"upstream.scale": [1.0, 1.5]}))
    ds.peak_stage.max("member")

Each member is the scenario with some parameters overridden (see
``PARAMETERS``); it runs alone on a Dask worker exactly as ``openchannel
run`` would run it in one process, so its results are the same bit for bit.
The members' peaks, final states and diagnostics come back as one xarray
Dataset with a ``member`` dimension and the parameters as coordinates.

A member that cannot run (a parameter out of range) or that stops (a NaN or
a negative depth) is kept in the Dataset with ``status`` "failed", its
``error`` and NaN results; the others are not affected. A parameter name
that is unknown, or that does not apply to the scenario, stops the whole
ensemble before anything runs.

Dask (``pip install 'openchannel[ensemble]'``) is imported only when an
ensemble runs; the rest of openchannel does not need it.
"""

from __future__ import annotations

import dataclasses
import itertools
import logging
import math
import sys
import uuid
from contextlib import ExitStack
from dataclasses import dataclass
from numbers import Integral, Real
from pathlib import Path
from typing import Any, Callable, Dict, Iterable, List, Mapping, Optional, Union

import numpy as np

from .scenario import Constant, Scenario, ScenarioError, Slope

__all__ = ["ClusterError", "PARAMETERS", "Parameter", "apply", "check", "failures", "parse_vary",
           "product", "run_ensemble", "run_member", "summary", "write_netcdf"]

Member = Dict[str, Any]


# ---------------------------------------------------------------- parameters


def _number(name: str, value) -> float:
    if isinstance(value, bool) or not isinstance(value, Real):
        raise ScenarioError([f"{name}: must be a number, got {value!r}"])
    value = float(value)
    if not math.isfinite(value):
        raise ScenarioError([f"{name}: must be finite, got {value!r}"])
    return value


def _text(name: str, value) -> str:
    if not isinstance(value, str):
        raise ScenarioError([f"{name}: must be a string, got {value!r}"])
    return value


def _options(**option):
    """A parameter set through Scenario.with_options, with its checks."""
    (key, convert), = option.items()
    return lambda s, name, v: s.with_options(**{key: convert(name, v)})


def _numerics(field: str, convert):
    return lambda s, name, v: dataclasses.replace(
        s, numerics=dataclasses.replace(s.numerics, **{field: convert(name, v)}))


def _initial(field: str):
    def set_(s, name, v):
        water = {}
        if field in ("stage", "depth"):  # the other one goes: exactly one is given
            water = {"stage": None, "depth": None}
        water[field] = Constant(_number(name, v))
        return dataclasses.replace(s, initial=dataclasses.replace(s.initial, **water))
    return set_


def _order(name, v):
    if isinstance(v, bool) or not isinstance(v, Integral):
        raise ScenarioError([f"{name}: must be 1 or 2, got {v!r}"])
    return int(v)


def _boundary_value(end: str):
    def set_(s, name, v):
        return dataclasses.replace(s, **{end: getattr(s, end).replaced(_number(name, v))})
    return set_


def _boundary_scale(end: str):
    def set_(s, name, v):
        b = getattr(s, end)
        return dataclasses.replace(s, **{end: b.replaced(b.series.scaled(_number(name, v)))})
    return set_


def _needs_value(end: str):
    def check(s):
        kind = getattr(s, end).kind
        if kind not in ("stage", "discharge"):
            return f"the {end} boundary is a {kind} boundary, which has no value"
        return None
    return check


def _slope(field: str):
    def set_(s, name, v):
        return dataclasses.replace(s, bed=dataclasses.replace(s.bed, **{field: _number(name, v)}))
    return set_


def _sloping_bed(s):
    return None if isinstance(s.bed, Slope) else "the bed is not given by a slope"


@dataclass(frozen=True)
class Parameter:
    """A scenario parameter that members may set: ``set(scenario, name,
    value)`` returns the changed scenario, raising ScenarioError for a bad
    value; ``applies(scenario)`` names why it cannot be set there, or None."""

    name: str
    aliases: tuple
    help: str
    set: Callable[[Scenario, str, Any], Scenario]
    applies: Callable[[Scenario], Optional[str]] = lambda s: None


def _param(name, aliases, help, set_, applies=None):
    return Parameter(name, tuple(aliases), help, set_, applies or (lambda s: None))


PARAMETERS: Dict[str, Parameter] = {p.name: p for p in (
    _param("manning", ["friction.manning"], "Manning's n (s m^-1/3)",
           lambda s, name, v: dataclasses.replace(s, manning=_number(name, v))),
    _param("g", [], "gravity (m/s2)",
           lambda s, name, v: dataclasses.replace(s, g=_number(name, v))),
    _param("end", ["time.end"], "end time (s); output times after it are dropped",
           _options(end_time=_number)),
    _param("cfl", ["numerics.cfl"], "Courant number", _options(cfl=_number)),
    _param("order", ["numerics.order"], "spatial order, 1 or 2", _options(order=_order)),
    _param("limiter", ["numerics.limiter"], "minmod or vanleer", _numerics("limiter", _text)),
    _param("scheme", ["numerics.scheme", "timestepping", "numerics.timestepping"], "rk2 or euler",
           _numerics("scheme", _text)),
    _param("max_dt", ["numerics.max_dt"], "largest time step (s)", _numerics("max_dt", _number)),
    _param("width", ["channel.width"], "channel width (m), scales only the total discharge",
           lambda s, name, v: dataclasses.replace(
               s, channel=dataclasses.replace(s.channel, width=_number(name, v)))),
    _param("initial.depth", [], "a uniform initial depth (m)", _initial("depth")),
    _param("initial.stage", [], "a level initial water surface (m)", _initial("stage")),
    _param("initial.discharge", [], "a uniform initial discharge (m2/s)", _initial("discharge")),
    *(p for end in ("upstream", "downstream") for p in (
        _param(f"{end}.value", [f"boundary.{end}.value"],
               f"a constant {end} stage (m) or discharge (m2/s), replacing the scenario's",
               _boundary_value(end), _needs_value(end)),
        _param(f"{end}.scale", [f"boundary.{end}.scale"],
               f"factor on the {end} value or hydrograph values",
               _boundary_scale(end), _needs_value(end)),
    )),
    _param("bed.slope", [], "bed slope, falling downstream", _slope("slope"), _sloping_bed),
    _param("bed.elevation", [], "bed level at the upstream end (m)", _slope("elevation"),
           _sloping_bed),
)}

_NAMES = {alias: p.name for p in PARAMETERS.values() for alias in (p.name, *p.aliases)}


def _canonical(member: Mapping, where: str) -> Member:
    if not isinstance(member, Mapping):
        raise ScenarioError([f"{where}: a member is a mapping of parameter names to values, "
                             f"got {member!r}"])
    out: Member = {}
    for key, value in member.items():
        name = _NAMES.get(key)
        if name is None:
            raise ScenarioError([f"{where}: unknown parameter {key!r}; the parameters are "
                                 f"{', '.join(PARAMETERS)}"])
        if name in out:
            raise ScenarioError([f"{where}: {key!r} sets {name!r} a second time"])
        out[name] = value.item() if isinstance(value, np.generic) else value
    return out


def check(scenario: Scenario, members: Iterable[Mapping]) -> List[Member]:
    """The members with canonical parameter names; ScenarioError when a name
    is unknown or does not apply to the scenario (the values are checked
    when each member runs)."""
    out = [_canonical(m, f"member {i}") for i, m in enumerate(members)]
    if not out:
        raise ScenarioError(["an ensemble needs at least one member"], scenario.name)
    problems = []
    for name in dict.fromkeys(k for m in out for k in m):
        why = PARAMETERS[name].applies(scenario)
        if why is not None:
            problems.append(f"{name}: cannot be varied: {why}")
    if problems:
        raise ScenarioError(problems, scenario.name)
    return out


def apply(scenario: Scenario, params: Mapping) -> Scenario:
    """The scenario with a member's parameters set, in their order; every bad
    value is named in one ScenarioError."""
    problems = []
    for name, value in _canonical(params, "member").items():
        try:
            scenario = PARAMETERS[name].set(scenario, name, value)
        except ScenarioError as e:
            problems.extend(e.problems)
    if problems:
        raise ScenarioError(problems, scenario.name)
    return scenario


def product(ranges: Optional[Mapping[str, Any]] = None, /, **more) -> List[Member]:
    """Every combination of the given values, the first name varying slowest:
    ``product(manning=[0.02, 0.03], **{"upstream.scale": [1, 2]})`` gives
    four members. A single value (not a list) is used in every member."""
    ranges = {**(ranges or {}), **more}
    names = list(ranges)
    values = [list(v) if isinstance(v, (list, tuple, range, np.ndarray)) else [v]
              for v in ranges.values()]
    return [dict(zip(names, combo)) for combo in itertools.product(*values)]


def parse_vary(text: str):
    """``KEY=V1,V2,...`` or ``KEY=LO:HI:COUNT`` (COUNT values evenly from LO
    to HI) as (key, values); integers stay integers, other words strings."""
    key, sep, values_text = text.partition("=")
    key = key.strip()
    if not sep or not key or not values_text.strip():
        raise ValueError(f"expected KEY=V1,V2,... or KEY=LO:HI:COUNT, got {text!r}")
    if ":" in values_text:
        parts = values_text.split(":")
        try:
            lo, hi, count = float(parts[0]), float(parts[1]), int(parts[2])
            if len(parts) != 3 or count < 1:
                raise ValueError
        except (ValueError, IndexError):
            raise ValueError(f"{key}: a range is LO:HI:COUNT with COUNT a positive integer, "
                             f"got {values_text!r}") from None
        return key, [float(v) for v in np.linspace(lo, hi, count)]
    items = [v.strip() for v in values_text.split(",")]
    if not all(items):
        raise ValueError(f"{key}: an empty value in {values_text!r}")
    return key, [_word(v) for v in items]


def _word(text: str):
    for convert in (int, float):
        try:
            return convert(text)
        except ValueError:
            pass
    return text


# ---------------------------------------------------------------- one member


class _Peaks:
    """Largest stage and discharge of every element over the run, and the
    first time each was reached, starting from the initial state."""

    def __init__(self, sim):
        d = sim.domain
        self._z, self._h, self._q = (d.elevation.centroid_values, d.height.centroid_values,
                                     d.discharge.centroid_values)
        self.stage = self._z + self._h
        self.discharge = self._q.copy()
        self.stage_time = np.full(self.stage.shape, sim.time)
        self.discharge_time = self.stage_time.copy()

    def __call__(self, info) -> None:
        stage = self._z + self._h  # as Simulation.state() forms it
        higher = stage > self.stage
        self.stage[higher] = stage[higher]
        self.stage_time[higher] = info.time
        larger = self._q > self.discharge
        self.discharge[larger] = self._q[larger]
        self.discharge_time[larger] = info.time


DIAGNOSTICS = ("steps", "dt_min", "dt_min_element", "dt_max", "dt_max_element",
                "total_continuity_error", "relative_continuity_error")


def run_member(scenario: Scenario, params: Mapping) -> dict:
    """Run one member alone, as ``openchannel run`` would, and return its
    outcome as plain data: ``status`` "ok" with its arrays and diagnostics,
    or "failed" with the ``error``. Dask workers call this."""
    from .runner import build
    from .simulation import SimulationError

    # Overflow on the way to a NaN is reported by the run itself.
    with np.errstate(all="ignore"):
        try:
            member = apply(scenario, params)
            sim = build(member)
        except ScenarioError as e:
            return {"status": "failed", "error": f"bad parameters: {'; '.join(e.problems)}"}
        peaks = _Peaks(sim)
        try:
            result = sim.run(until=member.end_time, outputs=list(member.output_times),
                             callback=peaks)
        except SimulationError as e:
            return {"status": "failed", "error": f"the run failed: {e}"}
    state = sim.state()
    diagnostics = result.diagnostics.summary()
    return {
        "status": "ok",
        "error": "",
        "x": state["x"],
        "z": state["z"],
        "peak_stage": peaks.stage,
        "time_of_peak_stage": peaks.stage_time,
        "peak_discharge": peaks.discharge,
        "time_of_peak_discharge": peaks.discharge_time,
        **{f"final_{k}": state[k] for k in ("h", "u", "q", "stage")},
        "final_time": float(sim.time),
        "width": float(sim.width),
        # A run without steps has no dt range: NaN, or -1 for an element.
        **{k: diagnostics.get(k, -1 if k.endswith("element") else math.nan)
           for k in DIAGNOSTICS},
    }


# ---------------------------------------------------------------- the ensemble


class ClusterError(RuntimeError):
    """No Dask cluster to run on: the scheduler cannot be reached, or a local
    cluster cannot be started."""


# name: (dims, units, long name); the per-element ones are (member, x).
VARIABLES = {
    "z": ("m", "bed elevation"),
    "peak_stage": ("m", "highest water surface elevation over the run"),
    "time_of_peak_stage": ("s", "first time the highest water surface was reached"),
    "peak_discharge": ("m2 s-1", "largest discharge per unit width over the run "
                                 "(positive downstream)"),
    "time_of_peak_discharge": ("s", "first time the largest discharge was reached"),
    "final_h": ("m", "water depth at the end of the run"),
    "final_u": ("m s-1", "depth-averaged velocity at the end of the run"),
    "final_q": ("m2 s-1", "discharge per unit width at the end of the run"),
    "final_stage": ("m", "water surface elevation at the end of the run"),
}
MEMBER_VARIABLES = {
    "final_time": ("s", "time at the end of the run", float),
    "width": ("m", "channel width", float),
    "steps": ("1", "number of time steps (-1: failed)", int),
    "dt_min": ("s", "smallest time step", float),
    "dt_min_element": ("1", "element whose Courant limit set the smallest step (-1: none)", int),
    "dt_max": ("s", "largest time step", float),
    "dt_max_element": ("1", "element whose Courant limit set the largest step (-1: none)", int),
    "total_continuity_error": ("m2", "change in volume minus net inflow, per unit width", float),
    "relative_continuity_error": ("1", "continuity error over the largest volume", float),
}


def run_ensemble(scenario: Union[Scenario, str], members: Iterable[Mapping], client=None, *,
                 workers: Optional[int] = None, progress: bool = False):
    """Run every member of an ensemble on a Dask cluster; an xarray Dataset.

    ``scenario`` is a `Scenario`, a built-in scenario name or a scenario
    file. ``members`` is a list of parameter overrides (mappings of names in
    ``PARAMETERS`` to values), e.g. from `product`. ``client`` is a
    ``distributed.Client`` or a scheduler address; by default a LocalCluster
    of ``workers`` single-threaded worker processes (default: one per CPU)
    is started on this machine and closed at the end. ``progress`` shows a
    bar over members (needs tqdm).

    The Dataset has dimensions ``member`` and ``x`` (element centroids):
    the per-element variables in ``VARIABLES``, the per-member diagnostics
    in ``MEMBER_VARIABLES``, ``status`` ("ok" or "failed") and ``error``,
    and one coordinate along ``member`` for each varied parameter (NaN or
    "" where a member leaves it at the scenario's value). Failed members
    have NaN results. The attributes ``succeeded`` and ``failed`` count them.
    """
    if isinstance(scenario, str):
        from .cli import resolve_scenario

        scenario = resolve_scenario(scenario)
    members = check(scenario, members)
    outcomes = _run(scenario, members, client, workers, progress)
    return _dataset(scenario, members, outcomes)


def _run(scenario, members, client, workers, progress) -> list:
    import distributed

    with ExitStack() as stack:
        if client is None:
            # Its workers' logs stay quiet: every member's error comes back
            # through its future, and closing logs harmless heartbeat races.
            try:
                cluster = stack.enter_context(distributed.LocalCluster(
                    n_workers=workers, threads_per_worker=1, processes=True,
                    dashboard_address=":0", silence_logs=logging.CRITICAL))
            except (OSError, RuntimeError) as e:
                raise ClusterError(f"cannot start a local Dask cluster: {e}") from e
            client = stack.enter_context(distributed.Client(cluster))
        elif isinstance(client, str):
            try:
                client = stack.enter_context(distributed.Client(client))
            except (OSError, ValueError) as e:
                raise ClusterError(f"cannot connect to the Dask scheduler at {client}: {e}") from e
        tag = uuid.uuid4().hex[:8]
        shared = client.scatter(scenario, hash=False)
        futures = [client.submit(run_member, shared, params, key=f"openchannel-member-{i}-{tag}",
                                 pure=False)
                   for i, params in enumerate(members)]
        index = {f.key: i for i, f in enumerate(futures)}
        outcomes: list = [None] * len(futures)
        bar = _bar(len(futures), scenario.name, progress)
        try:
            for future in distributed.as_completed(futures):
                i = index[future.key]
                if future.status == "error":
                    e = future.exception()
                    outcomes[i] = {"status": "failed", "error": f"{type(e).__name__}: {e}"}
                else:
                    outcomes[i] = future.result()
                future.release()
                if bar is not None:
                    bar.update(1)
        finally:
            if bar is not None:
                bar.close()
    return outcomes


def _bar(total: int, name: str, enabled: bool):
    if not enabled:
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm(total=total, desc=name, unit="member", file=sys.stderr)


def _dataset(scenario: Scenario, members: List[Member], outcomes: list):
    import xarray as xr

    from . import cf
    from .mesh import Mesh

    mesh = Mesh(scenario.channel.node_x())
    n, m = mesh.size, len(members)
    ok = [o["status"] == "ok" for o in outcomes]
    data = {}
    for name, (units, long_name) in VARIABLES.items():
        values = np.full((m, n), np.nan)
        for i, o in enumerate(outcomes):
            if ok[i]:
                values[i] = o[name]
        data[name] = (("member", "x"), values, {"units": units, "long_name": long_name})
    for name, (units, long_name, kind) in MEMBER_VARIABLES.items():
        missing = -1 if kind is int else np.nan
        values = np.array([o[name] if ok[i] else missing for i, o in enumerate(outcomes)],
                          dtype=np.int32 if kind is int else np.float64)
        data[name] = (("member",), values, {"units": units, "long_name": long_name})
    data["status"] = (("member",), np.array([o["status"] for o in outcomes], dtype=object),
                      {"long_name": "ok, or failed (see error)"})
    data["error"] = (("member",), np.array([o["error"] for o in outcomes], dtype=object),
                     {"long_name": "why the member failed"})
    coords = {
        "member": ("member", np.arange(m, dtype=np.int32),
                   {"long_name": "ensemble member", "units": "1"}),
        "x": ("x", mesh.centroids.copy(),
              {"units": "m", "long_name": "distance along the channel (element centroid)"}),
    }
    varied = list(dict.fromkeys(k for p in members for k in p))
    for name in varied:
        # CF names are letters, digits and underscores: upstream.scale is
        # upstream_scale, with the parameter's own name as an attribute.
        attrs = {"long_name": PARAMETERS[name].help, "parameter": name}
        units = _parameter_units(scenario, name)
        if units is not None:
            attrs["units"] = units
        coords[cf.safe_name(name)] = ("member", _coordinate([p.get(name) for p in members]),
                                      attrs)
    failed = m - sum(ok)
    attrs = {
        "Conventions": "CF-1.8",
        "title": f"openchannel ensemble: {scenario.name}",
        "source": cf.source(),
        "history": cf.history(),
        "scenario": scenario.name,
        "parameters": ", ".join(varied),
        "members": m,
        "succeeded": m - failed,
        "failed": failed,
    }
    return cf.encode(xr.Dataset(data, coords=coords, attrs=attrs))


def _parameter_units(scenario: Scenario, name: str) -> Optional[str]:
    """The UDUNITS units of a parameter's values; None for text, and for
    Manning's n, whose s m^-1/3 UDUNITS cannot write."""
    if name.endswith(".value"):
        kind = getattr(scenario, name.split(".")[0]).kind
        return "m2 s-1" if kind == "discharge" else "m"
    return {"g": "m s-2", "end": "s", "cfl": "1", "order": "1", "max_dt": "s", "width": "m",
            "initial.depth": "m", "initial.stage": "m", "initial.discharge": "m2 s-1",
            "upstream.scale": "1", "downstream.scale": "1", "bed.slope": "1",
            "bed.elevation": "m"}.get(name)


def _coordinate(values: list) -> np.ndarray:
    given = [v for v in values if v is not None]
    if all(isinstance(v, Integral) and not isinstance(v, bool) for v in given) \
            and len(given) == len(values):
        return np.array(values, dtype=np.int32)
    if all(isinstance(v, Real) and not isinstance(v, bool) for v in given):
        return np.array([np.nan if v is None else float(v) for v in values])
    return np.array(["" if v is None else str(v) for v in values], dtype=object)


def failures(ds) -> List[tuple]:
    """(member, parameters it sets, error) of every failed member."""
    from . import cf

    names = [n for n in ds.attrs.get("parameters", "").split(", ") if n]
    out = []
    for i in np.flatnonzero(ds["status"].values == "failed"):
        params = {n: ds[cf.safe_name(n)].values[i].item() for n in names}
        params = {n: v for n, v in params.items() if v != "" and v == v}  # not NaN
        out.append((int(ds["member"].values[i]), params, str(ds["error"].values[i])))
    return out


def summary(ds) -> str:
    """Counts of the members that ran and failed, each failure with its
    parameters, and the highest peak stage over the ensemble."""
    lines = [f"{ds.attrs['scenario']} ensemble: {ds.attrs['members']} members, "
             f"{ds.attrs['succeeded']} succeeded, {ds.attrs['failed']} failed"]
    for member, params, error in failures(ds):
        text = ", ".join(f"{k}={v}" for k, v in params.items())
        lines.append(f"  member {member} ({text}) failed: {error}")
    if ds.attrs["succeeded"]:
        peak = ds["peak_stage"]
        i, k = np.unravel_index(int(np.nanargmax(peak.values)), peak.shape)
        lines.append(f"  highest peak stage {float(peak.values[i, k]):.4g} m at "
                     f"x = {float(ds['x'].values[k]):.4g} m in member {int(ds['member'].values[i])}")
    return "\n".join(lines)


def write_netcdf(ds, path) -> Path:
    """The Dataset to a NetCDF file, written under a temporary name and
    renamed when complete."""
    from .cf import FORMAT
    from .output import atomic_path

    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    with atomic_path(path) as tmp:
        ds.to_netcdf(tmp, format=FORMAT)
    return path


# ---------------------------------------------------------------- command line


def add_parser(sub) -> None:
    """The ``ensemble`` subcommand, on the subparsers of ``openchannel``."""
    from .cli import _number, _positive_int

    p = sub.add_parser(
        "ensemble", help="run a scenario many times with varied parameters, on Dask",
        description="Run every combination of the --vary values of a built-in scenario or a "
                    "scenario file, each member alone on a worker of a Dask cluster (by default "
                    "a local one), and write the peaks, final states and diagnostics of all "
                    "members to one NetCDF file. Parameters: "
                    + ", ".join(PARAMETERS) + ". Exit status 1 when a member failed (the file "
                    "still holds the others).")
    p.add_argument("scenario", metavar="SCENARIO",
                   help="a built-in scenario name or the path of a .toml scenario file")
    p.add_argument("--vary", type=_vary, action="append", required=True, metavar="KEY=VALUES",
                   help="a parameter and its values, V1,V2,... or LO:HI:COUNT (repeatable; "
                        "the members are every combination)")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="address of a running Dask scheduler (default: a local cluster)")
    p.add_argument("--workers", type=_positive_int, metavar="N",
                   help="worker processes of the local cluster (default: one per CPU)")
    p.add_argument("--cells", type=_positive_int, help="number of elements")
    p.add_argument("--end", type=_number, metavar="T", help="end time in seconds")
    p.add_argument("--out", type=Path, metavar="FILE",
                   help="NetCDF file to write (default: out/<scenario>/<scenario>-ensemble.nc)")
    p.add_argument("-q", "--quiet", action="store_true",
                   help="no progress bar and no summary; errors still go to stderr")
    p.set_defaults(func=cmd_ensemble)


def _vary(text: str):
    import argparse

    try:
        return parse_vary(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


def cmd_ensemble(args) -> int:
    import importlib.util

    from . import runner
    from .cli import EXIT_FAILED, EXIT_USAGE, _error, resolve_scenario

    if args.scheduler is not None and args.workers is not None:
        _error("--workers sets the size of the local cluster; it cannot be used with --scheduler")
        return EXIT_USAGE
    keys = [k for k, _ in args.vary]
    repeated = sorted({k for k in keys if keys.count(k) > 1})
    if repeated:
        _error(f"--vary given more than once for {', '.join(repeated)}")
        return EXIT_USAGE
    try:
        if importlib.util.find_spec("distributed") is None:
            raise runner.MissingDependency(
                "ensembles need dask.distributed: pip install 'openchannel[ensemble]'")
        runner.check_formats(("netcdf",))
        scenario = resolve_scenario(args.scenario).with_options(cells=args.cells,
                                                                 end_time=args.end)
        members = check(scenario, product(dict(args.vary)))
        out = args.out or Path("out") / scenario.name / f"{scenario.name}-ensemble.nc"
        if out.is_dir():
            raise ScenarioError([f"output file {out} is a folder"])
    except (ScenarioError, runner.MissingDependency) as e:
        _error(str(e))
        return EXIT_USAGE
    progress = not args.quiet and sys.stderr.isatty()
    try:
        ds = run_ensemble(scenario, members, args.scheduler, workers=args.workers,
                          progress=progress)
    except ClusterError as e:
        _error(str(e))
        return EXIT_FAILED
    try:
        write_netcdf(ds, out)
    except OSError as e:
        _error(f"cannot write {out}: {e}")
        return EXIT_FAILED
    if not args.quiet:
        print(summary(ds))
        print(f"  file written\n    {out}")
    elif ds.attrs["failed"]:
        for member, params, error in failures(ds):
            text = ", ".join(f"{k}={v}" for k, v in params.items())
            _error(f"member {member} ({text}) failed: {error}")
    return EXIT_FAILED if ds.attrs["failed"] else 0
