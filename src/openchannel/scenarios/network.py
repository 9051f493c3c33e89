"""Network scenarios: reaches, junctions and structures in a TOML file.

A network file has no ``[channel]``: each ``[[reach]]`` table describes one
reach with the keys of a channel scenario's sections inside it, and
``[[junction]]`` and ``[[structure]]`` tables join and cut them::

    name = "confluence"
    g = 9.81                            # optional

    [[reach]]
    name = "north"                      # a name the junctions use
    length = 800.0                      # m, with cells (and optional origin),
    cells = 40                          # or nodes = "nodes.csv"
    width = 6.0                         # m; or a cross section in place of the rectangle:
    # section = { shape = "trapezoid", bottom_width = 4.0, side_slope = 1.5 }
    #                                   # or [[reach.section]] tables after this one,
    #                                   # surveyed sections along the reach (x, station,
    #                                   # elevation or file, manning, banks), which give
    #                                   # it its bed; discharges are then Q (m3/s)
    bed = { slope = 0.001, elevation = 2.0 }   # or file = "...", or x and z
    friction = { manning = 0.03 }       # optional: manning, chezy or darcy
    initial = { depth = 0.8 }           # stage or depth, and discharge
    [reach.boundary.upstream]           # for each end that no junction joins
    type = "discharge"
    value = 0.5                         # per unit width (m2/s)

    [[junction]]
    name = "confluence"
    ends = ["north:end", "south:end", "main:start"]
    storage = 200.0                     # m2, optional (0: none)
    # level = 1.5                       # initial level, m (default: the ends' mean stage)

    [[structure]]
    type = "weir"                       # weir | culvert
    name = "mill-weir"
    reach = "main"
    x = 400.0                           # m along the reach: the nearest interior node
    crest = 1.1                         # m
    width = 8.0                         # m
    shape = "broad"                     # broad | sharp
    # coefficient = 1.0                 # Cd (default 1 broad, 0.62 sharp)

    [[structure]]
    type = "culvert"
    name = "road"
    reach = "south"
    x = 300.0
    invert = 1.0                        # m
    width = 2.0                         # m, box barrel
    height = 1.0                        # m
    length = 12.0                       # m
    # manning = 0.013, entrance_loss = 0.5, exit_loss = 1.0, coefficient = 0.6

    [numerics]                          # as for a channel
    [time]                              # as for a channel

Problems are reported as for a channel scenario, all at once, each with its
key (``reach[1].bed.slope: must be a number``).
"""

from __future__ import annotations

import dataclasses
import math
from dataclasses import dataclass, field
from pathlib import Path
from typing import ClassVar, Optional

import numpy as np

from ..model.network import STRUCTURES, Junction, Network, Reach
from ..model.sections import SUBSECTIONS, Trapezoid
from .cross_sections import TRAPEZOID_DIMENSIONS, manning_problem, with_dimension, with_manning
from .data import Formula, Limits, Numerics, ScenarioError, bed_argument
from .reader import Reader, check_name
from . import runner
from .runner import steady_line
from .scenario import read_sections_and_bed, read_toml, section_friction, tomllib, whole_discharges
from .sections import (CHANNEL_KEYS, STRUCTURE_KEYS, geometry_arguments, read_boundary, read_channel, read_friction,
                       read_initial, read_lateral, read_numerics, read_radius, read_structures, read_time,
                       given_start, widths_of)

__all__ = ["NetworkScenario", "is_network", "load_network", "parse_network",
           "network_parameter", "with_parameter", "split_parameter", "SECTION_PARAMETERS"]

_REACH_KEYS = ("name", "length", "cells", "origin", "nodes", "width", "section", "bed", "friction", "initial",
               "boundary")
_JUNCTION_KEYS = ("name", "ends", "storage", "level")
_GAUGE_KEYS = ("name", "reach", "x")
_STRUCTURE_KEYS = STRUCTURE_KEYS


@dataclass(frozen=True)
class NetworkScenario:
    """Everything a network run needs: the reaches' arguments, the
    junctions, the structures, the numerics and the times."""

    #: The kind of scenario (a channel's says "channel").
    kind: ClassVar[str] = "network"
    name: str
    reaches: tuple  # of dicts: Reach's arguments
    junctions: tuple  # of dicts: Junction's arguments
    structures: tuple  # of (kind, dict of arguments)
    end_time: float
    output_times: tuple
    numerics: Numerics = field(default_factory=Numerics)
    description: str = ""
    g: float = 9.81
    start: str = "1970-01-01 00:00:00"
    source: Optional[str] = None
    #: Gauge stations as (name, reach, x) and their interval (None: every step).
    gauges: tuple = ()
    gauge_interval: Optional[float] = None
    #: Lateral inflows as (reach name, PointInflow or ReachInflow), in the reach's own chainage.
    lateral: tuple = ()
    #: The tables read, with the units of their columns: (key, file, columns).
    inputs: tuple = field(default=(), compare=False)
    #: The limits the file was read within; a run's gauge records are held to them too.
    limits: Limits = field(default=Limits(), compare=False)
    #: The hydraulic radius of every reach's friction: "wide" (R = h) or "hydraulic" (R = A / P).
    radius: str = "wide"

    def build(self, threads=None) -> Network:
        """The `Network` (its flux sweep on ``threads``, as `Simulation`'s);
        what the model refuses becomes a ScenarioError."""
        n = self.numerics
        try:
            reaches = [Reach(**args, **self._lateral_of(args["name"])) for args in self.reaches]
            junctions = [Junction(**args) for args in self.junctions]
            structures = [STRUCTURES[kind](**args) for kind, args in self.structures]
            return Network(reaches, junctions, structures, order=n.order, cfl=n.cfl, scheme=n.scheme,
                           limiter=n.limiter, max_dt=n.max_dt, g=self.g, threads=threads, radius=self.radius)
        except ValueError as e:
            raise ScenarioError([str(e)], self.source) from None

    def gauge_arguments(self) -> dict:
        """``gauges`` and ``gauge_interval`` as the network's ``run`` takes them."""
        return {"gauges": {name: (reach, x) for name, reach, x in self.gauges} or None,
                "gauge_interval": self.gauge_interval}

    def _lateral_of(self, reach: str) -> dict:
        """Reach's ``lateral`` argument for the inflows on ``reach``."""
        inflows = [inflow for name, inflow in self.lateral if name == reach]
        return {"lateral": inflows} if inflows else {}

    def with_options(self, *, order=None, cfl=None, end_time=None, output_times=None, scheme=None,
                     limiter=None, max_steps=None, steady=None) -> "NetworkScenario":
        """A copy with the given settings replaced (None keeps the scenario's)."""
        if steady is not None and (isinstance(steady, bool) or not isinstance(steady, (int, float))
                                   or not (math.isfinite(steady) and steady > 0.0)):
            raise ScenarioError([f"steady: must be a positive tolerance, got {steady!r}"])
        numerics = dataclasses.replace(self.numerics, **{k: v for k, v in (
            ("order", order), ("cfl", cfl), ("scheme", scheme), ("limiter", limiter),
            ("max_steps", max_steps), ("steady", None if steady is None else float(steady))) if v is not None})
        end = self.end_time if end_time is None else float(end_time)
        outputs = self.output_times if output_times is None else tuple(output_times)
        if end_time is not None and output_times is None:
            outputs = tuple(t for t in outputs if t < end) + (end,)
        return dataclasses.replace(self, numerics=numerics, end_time=end, output_times=outputs)


def _prefixed(problems, where: str) -> list:
    """A reach's problems, read as a channel's, under the reach's key."""
    out = []
    for p in problems:
        if p.startswith("["):
            out.append(f"[{where}.{p[1:]}")
        elif p.startswith("channel."):
            out.append(f"{where}.{p[len('channel.'):]}")
        else:
            out.append(f"{where}.{p}")
    return out


def _named_table(r: Reader, data, where: str, keys, why: str = "") -> tuple:
    """(whether data is a table, its name or None), its unknown keys reported."""
    if not isinstance(data, dict):
        r.fail(where, "must be a table")
        return False, None
    r.known(data, where, keys)
    return True, r.name(data, where, why)


def _read_reach(r: Reader, data, where: str, channels: dict, radii: Optional[dict] = None) -> Optional[dict]:
    """Reach's arguments from a [[reach]] table, or None; its `Channel`
    (mesh and width) goes into ``channels`` by name, and its friction's
    ``radius`` into ``radii``."""
    table, name = _named_table(r, data, where, _REACH_KEYS, "; the junctions and structures name the reach")
    if not table:
        return None
    sub = r.sub()
    # ``section``: one table is the reach's shape, an array of tables
    # ([[reach.section]]) the surveyed sections along it
    shape = isinstance(data.get("section"), dict)
    channel = read_channel(sub, {"channel": {k: data[k] for k in CHANNEL_KEYS
                                              if k in data and (k != "section" or shape)}})
    sections, bed = read_sections_and_bed(sub, {k: v for k, v in data.items() if k != "section" or not shape},
                                          channel, "[[reach.section]]")
    manning, other = read_friction(sub, data, radius=True)
    radius = read_radius(sub, data)
    initial = read_initial(sub, data)
    ends = {}
    boundary = sub.table(data, "boundary", "")
    if boundary is not None:
        sub.known(boundary, "boundary", ("upstream", "downstream"))
        law = other if other is not None else ("manning", manning) if manning else None
        widths = widths_of(channel)
        faces = widths.ends() if widths is not None else (None, None)
        laws = section_friction(sub, data, channel, sections, law)
        for end, face, own in zip(("upstream", "downstream"), faces, laws):
            if end in boundary:
                ends[end] = read_boundary(sub, boundary[end], end, own, face)
    shaped = sections is not None or (channel is not None and channel.section is not None)
    if shaped:
        whole_discharges(sub, data, initial, (ends.get("upstream"), ends.get("downstream")))
    r.problems.extend(_prefixed(sub.problems, where))
    r.units.extend((f"{where}.{key}", source, columns) for key, source, columns in sub.units)
    if sub.problems or name is None:
        return None
    channels[name] = channel
    if radii is not None and not shaped:  # a reach of cross sections takes R = A / P
        radii[name] = radius
    args = _reach_arguments(name, channel, sections, bed, initial, ends.get("upstream"), ends.get("downstream"))
    if other is not None:
        args[other[0]] = other[1]
    elif manning:
        args["manning"] = manning
    return args


def _reach_arguments(name: str, channel, sections, bed, initial, upstream, downstream) -> dict:
    """`Reach`'s arguments of a channel's mesh, geometry, bed, initial water
    and boundaries: a reach of surveyed sections takes its bed from them,
    and a reach of cross sections its initial discharge as Q (m3/s)."""
    geometry = geometry_arguments(channel, sections)
    shaped = "width" not in geometry
    args = dict(name=name, nodes=channel.node_x(), **geometry, upstream=upstream, downstream=downstream,
                discharge=initial.discharge if shaped else _per_unit_width(initial, channel))
    if sections is None:
        args["bed"] = bed_argument(bed)
    args["depth" if initial.depth is not None else "stage"] = initial.depth or initial.stage
    return args


def _per_unit_width(initial, channel):
    """The initial discharge per unit width: q as given, or Q / b."""
    if not initial.total:
        return initial.discharge
    b = channel.width
    if isinstance(b, float):
        return Formula(lambda x: initial.discharge(x) / b, f"Q / {b:g}")
    widths = widths_of(channel)
    nodes = channel.node_x()

    def q(x):
        k = np.clip(np.searchsorted(nodes, x, side="right") - 1, 0, len(nodes) - 2)
        return initial.discharge(x) / widths.elements[k]
    return Formula(q, "Q / b of the element")


def _read_junction(r: Reader, data, where: str) -> Optional[dict]:
    table, name = _named_table(r, data, where, _JUNCTION_KEYS)
    if not table:
        return None
    ends = data.get("ends")
    if not isinstance(ends, list) or len(ends) < 2 or not all(isinstance(e, str) for e in ends):
        r.fail(f"{where}.ends", "must be an array of at least two reach ends, written \"reach:start\" or "
                                "\"reach:end\"")
        ends = None
    storage = r.number(data, "storage", where, default=0.0, minimum=0.0)
    level = r.number(data, "level", where)
    if None in (name, ends, storage) or ("level" in data and level is None):
        return None
    return dict(name=name, ends=ends, storage=storage, level=level)


def _read_network_gauges(r: Reader, data: dict, given: list, nodes: dict, known: set) -> tuple:
    """The ``[[gauge]]`` tables of a network as (name, reach, x)."""
    if r.limits.exceeded("gauges", len(given)):
        r.fail("gauge", r.limits.exceeded("gauges", len(given)))
        return ()
    out, seen = [], set()
    for i, t in enumerate(given):
        where = f"gauge[{i}]"
        table, name = _named_table(r, t, where, _GAUGE_KEYS)
        if not table:
            continue
        reach = r.reach(t, where, known)
        x = r.number(t, "x", where, required=True)
        if name is not None and name in seen:
            r.fail(f"{where}.name", f"{name!r} is the name of an earlier gauge")
            name = None
        seen.add(name)
        if reach in nodes and x is not None and not nodes[reach][0] <= x <= nodes[reach][-1]:
            r.fail(f"{where}.x", f"{x:g} m lies outside reach {reach!r} [{nodes[reach][0]:g}, {nodes[reach][-1]:g}] m")
            x = None
        if None not in (name, reach, x):
            out.append((name, reach, x))
    return tuple(out)


def is_network(data: dict) -> bool:
    """Whether parsed TOML tables describe a network (they have [[reach]])."""
    return "reach" in data


def parse_network(data: dict, *, name: str = "scenario", base: Path = Path("."), source: Optional[str] = None,
                  limits: Limits = Limits()) -> NetworkScenario:
    """A `NetworkScenario` from the parsed TOML tables; CSV paths are relative to base."""
    r = Reader(Path(base), limits, given_start(data))
    r.known(data, "", ("name", "description", "g", "reach", "junction", "structure", "gauge", "lateral",
                       "numerics", "time"))
    name = r.string(data, "name", "", default=name)
    if name is not None and check_name(name):
        r.fail("name", check_name(name))
    description = r.string(data, "description", "", default="")
    g = r.number(data, "g", "", default=9.81, exclusive_minimum=0.0)
    tables = {}
    for key in ("reach", "junction", "structure", "gauge"):
        value = data.get(key, [])
        if not isinstance(value, list):
            r.fail(key, f"must be an array of tables, written [[{key}]]")
            value = []
        tables[key] = value
    if not tables["reach"]:
        r.fail("[[reach]]", "a network needs at least one reach")
    channels, radii = {}, {}
    reaches = [_read_reach(r, t, f"reach[{i}]", channels, radii) for i, t in enumerate(tables["reach"])]
    if len(set(radii.values())) > 1:
        r.fail("[[reach]]", "every reach's friction must take the same radius, got "
                            + ", ".join(f"{name}: {value}" for name, value in radii.items()))
    junctions = [_read_junction(r, t, f"junction[{i}]") for i, t in enumerate(tables["junction"])]
    known = {t["name"] for t in tables["reach"] if isinstance(t, dict) and isinstance(t.get("name"), str)}
    structures = list(read_structures(r, {"structure": tables["structure"]}, known))
    cells = sum(len(a["nodes"]) - 1 for a in reaches if a is not None)
    if r.limits.exceeded("cells", cells):
        r.fail("[[reach]]", r.limits.exceeded("cells", cells))
    # the names and ends as written, also of tables with other problems, so
    # that one mistake is reported once
    joined = set()
    for i, t in enumerate(tables["junction"]):
        ends = t.get("ends") if isinstance(t, dict) else None
        for e in ends if isinstance(ends, list) else ():
            if isinstance(e, str):
                reach, _, word = e.rpartition(":")
                joined.add((reach, word))
                if reach not in known and junctions[i] is not None:
                    r.fail(f"junction[{i}].ends", f"unknown reach {reach!r} in {e!r}; the reaches are "
                                                  f"{', '.join(sorted(known))}")
    for i, a in enumerate(reaches):
        if a is None:
            continue
        for end, word in (("upstream", "start"), ("downstream", "end")):
            if a[end] is None and (a["name"], word) not in joined:
                r.fail(f"[reach[{i}].boundary.{end}]", f"missing: no junction joins reach {a['name']!r} at its "
                                                       f"{word}")
    lateral = read_lateral(r, data, None, reaches=channels)
    gauges = _read_network_gauges(r, data, tables["gauge"], {a["name"]: a["nodes"] for a in reaches if a is not None},
                                  known)
    time_table = data.get("time") if isinstance(data.get("time"), dict) else {}
    gauge_interval = r.number(time_table, "gauge_interval", "time", exclusive_minimum=0.0)
    numerics = read_numerics(r, data)
    time = read_time(r, data)
    if time is not None and r.limits.exceeded("snapshot_values", len(time[1]) * cells):
        r.fail("time.outputs", r.limits.exceeded("snapshot_values", len(time[1]) * cells))
    if r.problems:
        raise ScenarioError(r.problems, source)
    end, outputs, start = time
    scenario = NetworkScenario(name=name, reaches=tuple(reaches), junctions=tuple(junctions),
                               structures=tuple(structures), end_time=end, output_times=tuple(outputs),
                               numerics=numerics, description=description, g=g, start=start, source=source,
                               gauges=gauges, gauge_interval=gauge_interval, lateral=lateral,
                               inputs=tuple(r.units), radius=next(iter(radii.values()), "hydraulic"), limits=limits)
    scenario.build(threads=1)  # what the model refuses (a junction of an unknown end, ...) is found now
    return scenario


def load_network(path, limits: Limits = Limits()) -> NetworkScenario:
    """Read and check a network scenario file; ScenarioError names every problem."""
    path = Path(path)
    return parse_network(read_toml(path, limits), name=path.stem, base=path.parent, source=str(path), limits=limits)


#: Built-in network scenarios: name -> the TOML file shipped beside this module.
BUILTIN_NETWORKS = {"confluence": "confluence.toml"}


def builtin_network(name: str, limits: Limits = Limits()) -> NetworkScenario:
    """A built-in network scenario by name."""
    from importlib import resources

    text = resources.files(__package__).joinpath(BUILTIN_NETWORKS[name]).read_text(encoding="utf-8")
    return parse_network(tomllib.loads(text), name=name, source=name, limits=limits)


def resolve_network(name: str, limits: Limits = Limits()) -> Optional[NetworkScenario]:
    """The network scenario that ``name`` names (a built-in one, or a TOML
    file with [[reach]] tables), or None when it names no network."""
    if name in BUILTIN_NETWORKS:
        return builtin_network(name, limits)
    path = Path(name)
    if not path.is_file():
        return None
    try:
        data = read_toml(path, limits)
    except ScenarioError:
        return None  # the channel reader says what is wrong with it
    if not is_network(data):
        return None
    try:
        return parse_network(data, name=path.stem, base=path.parent, source=str(path), limits=limits)
    except RecursionError:
        raise ScenarioError(["is nested too deeply to be a scenario"], str(path)) from None


def as_network(scenario) -> NetworkScenario:
    """A channel scenario with weirs or culverts (``[[structure]]``) as a
    network of one reach, named after the scenario, that the structures cut."""
    reach = scenario.name
    args = _reach_arguments(reach, scenario.channel, scenario.sections, scenario.bed, scenario.initial,
                            scenario.upstream, scenario.downstream)
    if scenario.friction is not None:
        args[scenario.friction[0]] = scenario.friction[1]
    elif scenario.manning:
        args["manning"] = scenario.manning
    structures = tuple((kind, dict(a, reach=reach)) for kind, a in scenario.structures)
    gauges = tuple((n, reach, x) for n, x in scenario.gauges or ())
    return NetworkScenario(name=scenario.name, reaches=(args,), junctions=(), structures=structures,
                           end_time=scenario.end_time, output_times=scenario.output_times,
                           numerics=scenario.numerics, description=scenario.description, g=scenario.g,
                           start=scenario.start, source=scenario.source, gauges=gauges,
                           gauge_interval=scenario.gauge_interval if scenario.gauges is not None else None,
                           lateral=tuple((reach, inflow) for inflow in scenario.lateral), inputs=scenario.inputs,
                           radius=scenario.radius)


def build_model(scenario, threads=None):
    """The model that runs a scenario of either kind: a network's `Network`,
    a channel's `Simulation` (on ``threads``), or, for a channel that weirs
    or culverts cut, the `Network` of one reach. What the model refuses is a
    ScenarioError: nothing has run yet."""
    if scenario.kind == "network":
        return scenario.build(threads)
    if scenario.structures:
        return as_network(scenario).build(threads)
    return runner.build(scenario, threads)


#: What a network run writes: format -> file suffix.
NETWORK_FORMATS = {"netcdf": ".nc", "csv": ".csv", "png": ".png"}


def network_plan(scenario: NetworkScenario, folder: Optional[Path], formats):
    """The output folder and files of a network run (an `OutputPlan`),
    known before it runs; a ScenarioError for a format a network does not
    write, a bad name or an output folder that is a file."""
    from .runner import OutputPlan, gauge_problems

    unknown = [f for f in formats if f not in NETWORK_FORMATS]
    if unknown:
        raise ScenarioError([f"a network run writes {', '.join(NETWORK_FORMATS)}, not {', '.join(unknown)}"])
    problem = check_name(scenario.name)
    if problem:
        raise ScenarioError([f"name: {problem}"], scenario.source)
    too_many = gauge_problems(scenario, len(scenario.gauges)) if scenario.gauges else []
    if too_many:
        raise ScenarioError(too_many, scenario.source)
    folder = Path(folder) if folder is not None else Path("out") / scenario.name
    if folder.exists() and not folder.is_dir():
        raise ScenarioError([f"output folder {folder} exists and is not a folder"])
    files = {f: folder / f"{scenario.name}{NETWORK_FORMATS[f]}" for f in formats}
    if "csv" in formats:  # the envelope of every element, beside the profiles
        files["peaks_csv"] = folder / f"{scenario.name}.peaks.csv"
    if "png" in formats and any("section" in a or "sections" in a for a in scenario.reaches):
        files["sections"] = folder / f"{scenario.name}.sections.png"  # the cross sections at the gauges
    for path in files.values():
        if path.is_dir():
            raise ScenarioError([f"output file {path} is a folder"])
    return OutputPlan(folder, files)


def network_restart_state(scenario: NetworkScenario, path, at: Optional[float] = None) -> dict:
    """The state a network run's NetCDF file holds at its output time ``at``
    (default: the last), as `Network.set_state` takes it (with ``time``): the
    model's own A and Q per element, the junctions' levels and volumes and
    the last stage's step. A ScenarioError when the file cannot be read, has
    no such time or no model state, or is not before the scenario's end."""
    import importlib.util

    from .runner import MissingDependency, install_command

    if importlib.util.find_spec("xarray") is None or importlib.util.find_spec("netCDF4") is None:
        raise MissingDependency(f"--restart reads NetCDF: install it with {install_command('netcdf')}")
    import xarray as xr

    from ..model.restart import saved_reach_geometry
    from .runner import geometry_words, same_geometry

    path = Path(path)
    try:
        with xr.open_dataset(path, decode_times=False) as ds:
            times = np.asarray(ds["time"].values, dtype=np.float64)
            found = np.flatnonzero(times == float(at)) if at is not None else np.array([times.size - 1])
            if not found.size or times.size == 0:
                raise ScenarioError([f"--restart: at = {at!r} s is not an output time of {path}: "
                                     f"{times.tolist()}"])
            k = int(found[0])
            if "A" not in ds or "Q" not in ds:
                raise ScenarioError([f"--restart: {path} holds no model state (A and Q per element)"])
            state = {"time": float(times[k]),
                     "area": np.asarray(ds["A"].isel(time=k).values, dtype=np.float64),
                     "discharge": np.asarray(ds["Q"].isel(time=k).values, dtype=np.float64)}
            for key in ("junction_level", "junction_volume", "structure_discharge"):
                if key in ds:
                    state[key] = np.asarray(ds[key].isel(time=k).values, dtype=np.float64)
            if "last_dt" in ds:
                state["last_dt"] = float(ds["last_dt"].values[k])
            saved = saved_reach_geometry(ds)
    except (OSError, KeyError, ValueError) as e:
        if isinstance(e, ScenarioError):
            raise
        raise ScenarioError([f"--restart: cannot read a network run's state from {path}: {e}"]) from None
    for args in scenario.reaches:  # a run continues on its own cross sections
        given = {k: args[k] for k in ("section", "sections") if k in args}
        if not same_geometry(given, saved.get(args["name"], {})):
            raise ScenarioError([f"--restart: {path} holds {geometry_words(saved.get(args['name'], {}))}of "
                                 f"another run than the scenario's reach {args['name']!r} "
                                 f"({geometry_words(given).strip()}): a run continues on its own cross sections"])
    if not state["time"] < scenario.end_time:
        raise ScenarioError([f"--restart: the saved state at t = {state['time']:g} s is not before the end "
                             f"({scenario.end_time:g} s)"])
    return state


def run_network(scenario: NetworkScenario, folder: Optional[Path], formats, command: Optional[str] = None,
                threads=None, start: Optional[dict] = None):
    """Run a network scenario (on ``threads``, see `Network`) and write its
    files as one set; (result, files written). The output folder is checked
    first (a ScenarioError, or a WriteFailed when it cannot be written),
    before anything runs. A failed
    run raises SimulationError with the snapshots so far as its ``result``;
    a failed write WriteFailed, with no file changed. ``start``, from
    `network_restart_state`, continues a saved run from its state: the
    output times before it are left out."""
    from ..model.simulation import DEFAULT_MAX_STEPS
    from ..outputs.network import NETWORK_WRITERS, NetworkRun
    from .runner import check_writable, write_outputs

    plan = network_plan(scenario, folder, formats)
    check_writable(plan)
    net = scenario.build(threads)
    outputs = scenario.output_times
    if start is not None:
        state = dict(start)
        t0 = state.pop("time")
        try:
            net.set_state(time=t0, **state)
        except ValueError as e:
            raise ScenarioError([f"--restart: {e} (the file holds another network than the scenario)"]) from None
        outputs = tuple(t for t in outputs if t >= t0) or None
    gauges = {name: (reach, x) for name, reach, x in scenario.gauges} or None
    result = net.run(scenario.end_time, outputs,
                     max_steps=scenario.numerics.max_steps or DEFAULT_MAX_STEPS, gauges=gauges,
                     gauge_interval=scenario.gauge_interval if gauges else None,
                     steady=scenario.numerics.steady)
    return result, write_outputs(NetworkRun(result, scenario.name, command, scenario.start, scenario.gauges), plan,
                                 NETWORK_WRITERS)


def network_summary(scenario: NetworkScenario, result, wall: float, files) -> str:
    """The command's report of a network run."""
    n = scenario.numerics
    d = result.diagnostics
    mesh = result.mesh
    def count(k, word):
        return f"{k} {word}" + ("" if k == 1 else ("es" if word.endswith("h") else "s"))

    lines = [f"{scenario.name}: {count(len(mesh.reaches), 'reach')}, {count(mesh.size, 'cell')}, "
             f"{count(len(result.junctions), 'junction')}, {count(len(result.structures), 'structure')}, "
             f"order {n.order}, {n.scheme}, CFL {n.courant:g}, "
             f"t = 0 .. {result.times[-1]:g} s",
             f"  steps              {d.steps}",
             f"  continuity error   {d.total_continuity_error:.3g} m3 (volume {d.volume[-1] if d.steps else 0:.6g} m3)"]
    if n.steady is not None:
        lines.append(steady_line(n.steady, result.steady_time, result.times[-1]))
    for j, level in zip(result.junctions, result.junction_level[-1] if len(result.times) else []):
        lines.append(f"  junction {j.name:<10} level {level:.4g} m")
    for s, q in zip(result.structures, result.structure_discharge[-1] if len(result.times) else []):
        lines.append(f"  {s.kind} {s.name:<13} discharge {q:.4g} m3/s")
    if result.gauges is not None:
        for p in result.gauges.peaks():
            lines.append(f"  gauge {p.name:<12} peak stage {p.stage:.4g} m at t = {p.stage_time:g} s, "
                         f"discharge {p.discharge:.4g} m3/s at t = {p.discharge_time:g} s")
    lines.append(f"  wall time          {wall:.2f} s")
    if files:
        lines.append("  files written")
        lines.extend(f"    {p}" for p in files)
    return "\n".join(lines)


# ---------------------------------------------------------------- ensembles

#: The parameters of a reach of cross sections: a trapezoid's dimensions and
#: the surveyed sections' own Manning n (of the whole section, or of one
#: subsection on every section), reach.NAME.section.KEY.
SECTION_PARAMETERS = (*(f"section.{k}" for k in TRAPEZOID_DIMENSIONS), "section.manning",
                      *(f"section.manning.{part}" for part in SUBSECTIONS))


def split_parameter(name: str) -> tuple:
    """(kind, item, key) of a network parameter's name: ``reach.main.manning``
    is (reach, main, manning), ``reach.main.section.manning.left`` (reach,
    main, section.manning.left)."""
    kind, _, rest = name.partition(".")
    if kind == "reach" and ".section." in rest:
        item, _, key = rest.partition(".section.")
        return kind, item, f"section.{key}"
    item, _, key = rest.rpartition(".")
    return kind, item, key


def _reach_parameters(args: dict) -> tuple:
    """The keys a member may set on a reach: its width and friction law, or,
    on a reach of cross sections, the trapezoid's dimensions and the surveyed
    sections' own n where they carry one (else the friction law)."""
    if "section" not in args and "sections" not in args:
        return ("width", "manning", "chezy", "darcy")
    surveyed = [sec for _, sec in args["sections"]] if "sections" in args else [args["section"]]
    keys = tuple(f"section.{k}" for k in TRAPEZOID_DIMENSIONS) if isinstance(args.get("section"), Trapezoid) else ()
    if manning_problem(surveyed, None) is not None:
        return keys + ("manning", "chezy", "darcy")
    keys += ("section.manning",)
    if manning_problem(surveyed, "channel") is None:
        keys += tuple(f"section.manning.{part}" for part in SUBSECTIONS)
    return keys


def network_parameter(scenario: NetworkScenario, name: str) -> tuple:
    """(kind, index, key) of a network parameter name (see `with_parameter`);
    ScenarioError naming what is wrong when the scenario has no such
    parameter."""
    kind, item, key = split_parameter(name)
    numeric = {"junction": ("storage", "level")}
    tables = {"reach": scenario.reaches, "junction": scenario.junctions,
              "structure": tuple(args for _, args in scenario.structures)}
    if kind not in tables or not item or not key:
        raise ScenarioError([f"{name}: a network parameter is reach.NAME.KEY, junction.NAME.KEY or "
                             "structure.NAME.KEY"])
    names = [args["name"] for args in tables[kind]]
    if item not in names:
        raise ScenarioError([f"{name}: no {kind} {item!r}; the {kind}s are {', '.join(names) or 'none'}"])
    i = names.index(item)
    args = tables[kind][i]
    allowed = (_reach_parameters(args) if kind == "reach" else numeric.get(kind)
               or tuple(k for k, v in args.items() if isinstance(v, float) and k != "x"))
    if kind == "structure" and "coefficient" not in allowed:  # a weir's, left at its shape's
        allowed += ("coefficient",)
    if key not in allowed:
        raise ScenarioError([f"{name}: {kind} {item!r} has no parameter {key!r}; choose one of {', '.join(allowed)}"])
    return kind, i, key


def with_parameter(scenario: NetworkScenario, name: str, value) -> NetworkScenario:
    """A copy with one network parameter set. ``name`` is
    ``reach.<reach>.<key>`` (width, manning, chezy, darcy; on a reach of
    cross sections one of ``SECTION_PARAMETERS``: section.bottom_width,
    section.side_slope, section.left_slope, section.right_slope of its
    trapezoid, section.manning or section.manning.left|channel|right of its
    surveyed sections' own n),
    ``junction.<junction>.<key>`` (storage, level) or
    ``structure.<structure>.<key>`` (any number of the structure's table:
    crest, width, coefficient, invert, height, length, ...)."""
    kind, i, key = network_parameter(scenario, name)
    tables = {"reach": scenario.reaches, "junction": scenario.junctions,
              "structure": tuple(args for _, args in scenario.structures)}
    args = tables[kind][i]
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ScenarioError([f"{name}: must be a number, got {value!r}"])
    if key.startswith("section."):
        changed = _with_section(args, key[len("section."):], float(value), name)
    else:
        changed = dict(args, **{key: float(value)})
    if kind == "reach" and key in ("manning", "chezy", "darcy"):
        for law in ("manning", "chezy", "darcy"):
            if law != key:
                changed.pop(law, None)
    if kind == "structure":
        structures = list(scenario.structures)
        structures[i] = (structures[i][0], changed)
        return dataclasses.replace(scenario, structures=tuple(structures))
    items = list(tables[kind])
    items[i] = changed
    return dataclasses.replace(scenario, **{"reaches" if kind == "reach" else "junctions": tuple(items)})


def _with_section(args: dict, key: str, value: float, name: str) -> dict:
    """A reach's arguments with its trapezoid's dimension ``key`` or its
    surveyed sections' own n (``manning``, ``manning.<part>``) set."""
    try:
        if key in TRAPEZOID_DIMENSIONS:
            return dict(args, section=with_dimension(args["section"], key, value))
        part = key.partition(".")[2] or None
        if "section" in args:
            return dict(args, section=with_manning(args["section"], part, value))
        return dict(args, sections=[(x, with_manning(sec, part, value)) for x, sec in args["sections"]])
    except ValueError as e:
        raise ScenarioError([f"{name}: {e}"]) from None
