"""The sections of a scenario file, each read with a `Reader` into the
scenario's data: the channel and its width, the bed, friction, the initial
water, the boundaries (inflows, stages and outlets), lateral inflows,
structures, numerics, times and gauges.

The channel reader and the network reader share these: a network's
``[[reach]]`` tables hold the keys of a channel's sections.

Discharges are per unit width when named ``q`` (or ``value``, or the
initial ``discharge``; m2/s) and of the whole width when named ``Q``
(m3/s). A ``Q`` is turned into the model's q = Q / b with the width that
the model itself takes at that place: the end's face for a boundary, the
element for a point inflow.
"""

from __future__ import annotations

import datetime as _dt
import math
from typing import Optional

import numpy as np

from ..engine import LIMITERS
from ..model.boundaries import (BOUNDARY_TYPES, Boundary, CriticalDepth, Discharge, NormalDepth, Rating, Stage,
                                TimeSeries)
from ..model.lateral import PointInflow, ReachInflow
from ..model.network import STRUCTURES
from ..model.stepping import SCHEMES
from .cross_sections import read_section
from .data import DEFAULT_START, Channel, Constant, Initial, Numerics, Profile, Slope, Steps, Table
from .reader import Reader, describe, short
from .tables import DEPTH, DISCHARGE, LEVEL, STAGE, TIME, X, Column
from .zones import FrictionZones

__all__ = ["BED", "CHANNEL_KEYS", "geometry_arguments", "RATE", "WIDTH", "read_bed", "read_boundary", "read_channel", "read_friction", "read_radius",
           "read_gauges",
           "read_initial", "read_lateral", "read_numerics", "read_start", "read_structures", "read_time",
           "widths_of", "SCHEME_KEYS", "STRUCTURE_KEYS"]

#: The keys of [channel] (and of a network's [[reach]] tables, with theirs).
CHANNEL_KEYS = ("length", "cells", "origin", "nodes", "width", "section")

#: Older words accepted in files for the framework's names.
SCHEME_KEYS = ("scheme", "timestepping")

#: A width column, b in metres.
WIDTH = Column("width", {"b": ("m", 1.0)})
#: A bed-level column, z in metres above the datum.
BED = Column("bed level", {"z": ("m", 1.0)})
#: The rate of an inflow along a reach, per metre of channel and per unit width.
RATE = Column("rate", {"rate": ("m2/s per m", 1.0)})

#: The keys of each kind of structure (``reach`` only in network files).
STRUCTURE_KEYS = {
    "weir": ("type", "name", "reach", "x", "crest", "width", "shape", "coefficient"),
    "culvert": ("type", "name", "reach", "x", "invert", "width", "height", "length", "manning",
                "entrance_loss", "exit_loss", "coefficient"),
}


def geometry_arguments(channel: Channel, sections=None) -> dict:
    """The channel's cross sections as `Simulation` and `Reach` take them:
    ``sections`` (the pairs of a `SectionSeries`), ``section`` (one shape)
    or the rectangle's ``width``."""
    if sections is not None:
        return {"sections": list(zip(sections.x.tolist(), sections.sections))}
    if channel.section is not None:
        return {"section": channel.section}
    return {"width": channel.width_argument()}


def widths_of(channel: Optional[Channel]):
    """The model's `Width` of a channel, or None (a channel with problems)."""
    if channel is None:
        return None
    from ..model.mesh import Mesh
    from ..model.widths import Width

    try:
        return Width.on(Mesh(channel.node_x()), channel.width_argument())
    except ValueError:
        return None


# ---------------------------------------------------------------- channel, bed


def read_channel(r: Reader, data: dict) -> Optional[Channel]:
    """The ``[channel]`` table: length, cells and width; problems go to ``r``."""
    sec = r.table(data, "channel", "", required=True)
    if sec is None:
        return None
    r.known(sec, "channel", CHANNEL_KEYS)
    width = _read_width(r, sec)
    section = None
    if "section" in sec:
        section = read_section(r, sec["section"], "channel.section")
        if "width" in sec:
            r.fail("channel.width", "cannot be combined with a section (the section sets the width)")
        if section is None or "width" in sec:
            return None
    if "nodes" in sec:
        for k in ("length", "cells", "origin"):
            if k in sec:
                r.fail(f"channel.{k}", "cannot be combined with channel.nodes")
        found = r.columns(sec["nodes"], "channel.nodes", (X,))
        if found is None:
            return None
        where, (x,) = found
        nodes = r.check_array(x.values, x.label, increasing=True)
        if nodes is not None and isinstance(width, tuple) and len(width) != len(nodes) - 1:
            r.fail("channel.width.elements", f"has {len(width)} values where {len(nodes) - 1} "
                                             "(one per element) are needed")
            return None
        return None if nodes is None or width is None else Channel(nodes=nodes, width=width, section=section)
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
    return Channel(length=length, cells=cells, origin=origin, width=width, section=section)


def _read_width(r: Reader, sec: dict):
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
        found = r.columns(value["file"], "channel.width.file", (X, WIDTH), rows=1)
    elif keys != {"x", "b"}:
        r.fail("channel.width", "a width table must have keys x and b, file, or elements; "
                                f"got {', '.join(sorted(keys)) or 'none'}")
        return None
    else:
        found = r.columns(value, "channel.width", (X, WIDTH), rows=1)
    if found is None:
        return None
    where, (x, b) = found
    xs = r.check_array(x.values, x.label, increasing=True)
    bs = r.check_array(b.values, b.label)
    if xs is None or bs is None:
        return None
    if min(bs) <= 0.0:
        r.fail(b.label, f"must be greater than 0; found {min(bs):g}")
        return None
    return Table(xs, bs)


def read_bed(r: Reader, data: dict, channel: Optional[Channel]) -> Optional[Profile]:
    """The ``[bed]`` table as a profile of the bed level; problems go to ``r``."""
    sec = r.table(data, "bed", "", required=True)
    if sec is None:
        return None
    r.known(sec, "bed", ("slope", "elevation", "file", "x", "z", "elements"))
    forms = [k for k in ("slope", "file", "x", "elements") if k in sec]
    if len(forms) != 1:
        r.fail("[bed]", "give exactly one of slope (with elevation), file, x and z, or elements; "
                        f"got {', '.join(forms) or 'none'}")
        return None
    if "elements" in sec:
        for k in ("z", "elevation"):
            if k in sec:
                r.fail(f"bed.{k}", "cannot be combined with bed.elements")
        levels = r.numbers(sec["elements"], "bed.elements")
        if levels is None or channel is None:
            return None
        if len(levels) != channel.n_cells:
            r.fail("bed.elements", f"has {len(levels)} values where {channel.n_cells} (one per element) are needed")
            return None
        return Steps(tuple(float(v) for v in channel.node_x()), tuple(float(v) for v in levels))
    if "slope" in sec:
        if "z" in sec:
            r.fail("bed.z", "cannot be combined with bed.slope")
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
        found = r.columns(sec["file"], "bed.file", (X, BED))
        if found is None:
            return None
        where, (x, z) = found
        xs = r.check_array(x.values, x.label, increasing=True)
        return None if xs is None else Table(xs, tuple(float(v) for v in z.values))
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


def read_friction(r: Reader, data: dict, radius: bool = False) -> tuple:
    """(Manning's n, None) or (0.0, (law, coefficient)) of the [friction] table;
    with ``radius``, its key ``radius`` is allowed too (see `read_radius`)."""
    friction = r.table(data, "friction", "")
    manning, other = 0.0, None
    if friction is not None:
        r.known(friction, "friction", ("manning", "chezy", "darcy", "linear", "zone") + (("radius",) if radius else ()))
        laws = [k for k in ("manning", "chezy", "darcy", "linear") if k in friction]
        if len(laws) > 1:
            r.fail("friction", f"give one friction law, got {', '.join(laws)}")
        elif laws == ["chezy"]:
            c = r.number(friction, "chezy", "friction", exclusive_minimum=0.0)
            other = None if c is None else ("chezy", c)
        elif laws in (["darcy"], ["linear"]):
            f = r.number(friction, laws[0], "friction", minimum=0.0)
            other = None if f is None else (laws[0], f)
        else:
            manning = r.number(friction, "manning", "friction", default=0.0, minimum=0.0)
        if "zone" in friction:
            if other is not None:
                r.fail("friction.zone", f"zones set Manning's n; the friction law here is {other[0]}'s")
            else:
                manning = read_zones(r, friction["zone"], manning)
    return manning, other


def read_radius(r: Reader, data: dict) -> str:
    """The [friction] table's ``radius``: "wide" (R = h, the default) or
    "hydraulic" (R = A / P of the rectangle), as `Simulation` takes it."""
    friction = r.table(data, "friction", "")
    if friction is None:
        return "wide"
    value = r.choice(friction, "radius", "friction", ("wide", "hydraulic"), default="wide")
    return "wide" if value is None else value.lower()


def read_zones(r: Reader, given, manning):
    """Manning's n over zones of chainage: [[friction.zone]] tables of
    start, end (m) and manning, over the element centroids start <= x < end."""
    if not isinstance(given, list) or not all(isinstance(z, dict) for z in given):
        r.fail("friction.zone", f"must be tables [[friction.zone]], got {describe(given)}")
        return manning
    zones = []
    for i, sec in enumerate(given):
        where = f"friction.zone[{i}]"
        r.known(sec, where, ("start", "end", "manning"))
        a = r.number(sec, "start", where, required=True)
        b = r.number(sec, "end", where, required=True)
        n = r.number(sec, "manning", where, required=True, minimum=0.0)
        if a is not None and b is not None and not a < b:
            r.fail(where, f"start ({a:g} m) must be below end ({b:g} m)")
        elif None not in (a, b, n):
            zones.append((a, b, n))
    return FrictionZones(manning, tuple(zones)) if zones else manning


# ---------------------------------------------------------------- initial water

_INITIAL_COLUMNS = {
    "depth": Column("depth", {"depth": ("m", 1.0), "value": ("m", 1.0)}),
    "stage": Column("stage", {"stage": ("m", 1.0), "value": ("m", 1.0)}),
    "discharge": Column("discharge", {"q": ("m2/s", 1.0), "Q": ("m3/s", 1.0), "value": ("m2/s", 1.0)}),
    "q": Column("discharge", {"q": ("m2/s", 1.0), "value": ("m2/s", 1.0)}),
    "Q": Column("discharge", {"Q": ("m3/s", 1.0), "value": ("m3/s", 1.0)}),
}


def read_initial(r: Reader, data: dict) -> Optional[Initial]:
    """[initial]: exactly one of stage and depth; at most one of discharge
    and q (per unit width, m2/s) and Q (the whole width, m3/s)."""
    sec = r.table(data, "initial", "", required=True)
    if sec is None:
        return None
    r.known(sec, "initial", ("stage", "depth", "discharge", "q", "Q"))
    given = [k for k in ("stage", "depth") if k in sec]
    if len(given) != 1:
        r.fail("[initial]", f"give exactly one of stage and depth; got {', '.join(given) or 'none'}")
        return None
    flows = [k for k in ("discharge", "q", "Q") if k in sec]
    if len(flows) > 1:
        r.fail("[initial]", "give the initial discharge once: as discharge or q (m2/s, per unit width) or "
                            f"as Q (m3/s, the whole width); got {', '.join(flows)}")
        return None
    water = r.profile(sec, given[0], "initial", _INITIAL_COLUMNS[given[0]],
                      minimum=0.0 if given[0] == "depth" else None)
    flow = r.profile(sec, flows[0], "initial", _INITIAL_COLUMNS[flows[0]]) if flows else (Constant(0.0), "q")
    if water is None or flow is None:
        return None
    total = flows[:1] == ["Q"] or flow[1] == "Q"
    return Initial(**{given[0]: water[0]}, discharge=flow[0], total=total)


# ---------------------------------------------------------------- boundaries


def read_hydrograph(r: Reader, value, name: str, column: Column):
    """(TimeSeries, header of the values) of a hydrograph: inline or a CSV
    file with a time column and one of ``column``'s; None on a problem."""
    found = r.columns(value, name, (TIME, column))
    if found is None:
        return None
    where, (t, v) = found
    times = r.check_array(t.values, t.label, increasing=True)
    if times is None:
        return None
    return TimeSeries.from_columns(times, v.values, "stage" if column is STAGE else "discharge"), v.header


#: The keys of the three outlets in a boundary section, by class.
_OUTLET_KEYS = {Rating: ("table", "a", "b", "h0", "of"), NormalDepth: ("slope", "manning", "chezy", "darcy", "linear"),
                CriticalDepth: ()}


def _read_rating_table(r: Reader, value, name: str, of: Optional[str], width: Optional[float]):
    """(rows (h, q) per unit width, of) of a rating table: inline or a CSV,
    of the depth (``h``, ``depth``) or the ``stage`` and of q or Q."""
    found = r.columns(value, name, (LEVEL, DISCHARGE))
    if found is None:
        return None
    where, (h, q) = found
    level = "stage" if h.header == "stage" else "depth"
    if of is not None and of != level:
        r.fail(name, f"its column {h.header!r} is a {level}, but of = {of!r}; name the column "
                     f"{'stage' if of == 'stage' else 'h or depth'}, or leave out of")
        return None
    values = q.values
    if q.header == "Q":
        if width is None:
            return None  # the width has its own problem
        values = values / width
    return np.column_stack((h.values, values)), level


def _read_outlet(r: Reader, sec: dict, where: str, cls, friction: Optional[tuple],
                 width: Optional[float]) -> Optional[Boundary]:
    """A rating, normal-depth or critical-depth outlet from its section."""
    kind = cls.kind
    for k in ("value", "hydrograph", "q", "Q",
              *(k for c, keys in _OUTLET_KEYS.items() if c is not cls for k in keys)):
        if k in sec and k not in _OUTLET_KEYS[cls]:
            r.fail(f"{where}.{k}", f"a {kind} boundary takes no {k}")
    try:
        if cls is CriticalDepth:
            return CriticalDepth()
        if cls is NormalDepth:
            slope = r.number(sec, "slope", where, required=True, exclusive_minimum=0.0)
            laws = [k for k in ("manning", "chezy", "darcy", "linear") if k in sec]
            if len(laws) > 1:
                r.fail(where, f"give one friction law, got {', '.join(laws)}")
                return None
            if laws:
                law = laws[0]
                value = r.number(sec, law, where, exclusive_minimum=0.0)
            elif friction is not None and friction[1] > 0.0:
                law, value = friction
            else:
                r.fail(where, "a normal_depth boundary needs a friction law: give manning, chezy, "
                              "darcy or linear here, or a friction in [friction]")
                return None
            if slope is None or value is None:
                return None
            return NormalDepth(slope, **{law: value})
        of = r.choice(sec, "of", where, ("depth", "stage"))
        if "of" in sec and of is None:
            return None
        if ("table" in sec) == ("a" in sec or "b" in sec):
            r.fail(where, "a rating boundary needs a table, or the power law's a and b")
            return None
        if "table" in sec:
            if "h0" in sec:
                r.fail(f"{where}.h0", "is used only with the power law's a and b")
            found = _read_rating_table(r, sec["table"], f"{where}.table", of, width)
            return None if found is None else Rating(found[0], of=found[1])
        a = r.number(sec, "a", where, required=True, exclusive_minimum=0.0)
        b = r.number(sec, "b", where, required=True, minimum=1.0)
        h0 = r.number(sec, "h0", where, default=0.0)
        if None in (a, b, h0):
            return None
        return Rating(a=a, b=b, h0=h0, of=of or "depth")
    except ValueError as e:
        r.fail(where, str(e))
        return None


def read_boundary(r: Reader, sec: Optional[dict], end: str, friction: Optional[tuple] = None,
                  width: Optional[float] = None) -> Optional[Boundary]:
    """The boundary at ``end`` (upstream or downstream) from its section;
    ``width`` is the width of the end's face (m), for a Q of a rating."""
    where = f"boundary.{end}"
    if sec is None:
        r.fail(f"[{where}]", "missing section")
        return None
    if not isinstance(sec, dict):
        r.fail(where, f"must be a table, got {describe(sec)}")
        return None
    r.known(sec, where, ("type", "value", "hydrograph", "q", "Q",
                         *dict.fromkeys(k for keys in _OUTLET_KEYS.values() for k in keys)))
    kind = r.choice(sec, "type", where, tuple(BOUNDARY_TYPES), required=True)
    if kind is None:
        return None
    cls = BOUNDARY_TYPES[kind]
    kind = cls.kind
    if cls in _OUTLET_KEYS:
        return _read_outlet(r, sec, where, cls, friction, width)
    for k in (k for keys in _OUTLET_KEYS.values() for k in keys):
        if k in sec:
            r.fail(f"{where}.{k}", f"a {kind} boundary takes no {k}")
    if cls not in (Stage, Discharge):
        for k in ("value", "hydrograph", "q", "Q"):
            if k in sec:
                r.fail(f"{where}.{k}", f"a {kind} boundary takes no {k}")
        return cls()
    named = ("value", "q", "Q", "hydrograph") if cls is Discharge else ("value", "hydrograph")
    if cls is not Discharge:
        for k in ("q", "Q"):
            if k in sec:
                r.fail(f"{where}.{k}", f"a {kind} boundary takes no {k}")
    given = [k for k in named if k in sec]
    if len(given) != 1:
        if cls is Discharge:
            r.fail(where, "a discharge boundary needs exactly one of value or q (m2/s, per unit width), "
                          "Q (m3/s, the whole width) and hydrograph")
        else:
            r.fail(where, f"a {kind} boundary needs exactly one of value and hydrograph")
        return None
    if given[0] != "hydrograph":
        series = r.number(sec, given[0], where)
        header = given[0]
    else:
        found = read_hydrograph(r, sec["hydrograph"], f"{where}.hydrograph",
                                DISCHARGE if cls is Discharge else STAGE)
        if found is None:
            return None
        series, header = found
    if series is None:
        return None
    return Discharge(Q=series) if header == "Q" else cls(series)


# ---------------------------------------------------------------- lateral inflows

_POINT = Column("inflow", {"q": ("m2/s", 1.0), "Q": ("m3/s", 1.0)})


def read_lateral(r: Reader, data: dict, channel: Optional[Channel], *, reaches: Optional[dict] = None):
    """The [[lateral]] tables (one [lateral] table is one inflow): a point
    inflow at x (q in m2/s per unit width, or Q in m3/s) or one along
    start..end (rate in m2/s per metre, per unit width), each with a value
    or a hydrograph. In a network (``reaches``: name -> Channel) each names
    its ``reach``; the result is then a tuple of (reach, inflow)."""
    if "lateral" not in data:
        return ()
    given = data["lateral"]
    tables = [given] if isinstance(given, dict) else given
    if not isinstance(tables, list) or not tables:
        r.fail("lateral", f"must be tables [[lateral]], got {describe(given)}")
        return None
    if r.limits.exceeded("rows", len(tables)):
        r.fail("lateral", r.limits.exceeded("rows", len(tables)))
        return None
    keys = ("x", "start", "end", "value", "q", "Q", "hydrograph") + (("reach",) if reaches is not None else ())
    out = []
    for i, sec in enumerate(tables):
        where = "lateral" if isinstance(given, dict) else f"lateral[{i}]"
        if not isinstance(sec, dict):
            r.fail(where, f"must be a table, got {describe(sec)}")
            continue
        r.known(sec, where, keys)
        here = channel
        reach = None
        if reaches is not None:
            reach = r.reach(sec, where, reaches, "; a network's inflow names its reach")
            if reach is None:
                continue
            here = reaches[reach]
        inflow = _read_inflow(r, sec, where, here)
        if inflow is not None:
            out.append(inflow if reaches is None else (reach, inflow))
    return tuple(out)


def _read_inflow(r: Reader, sec: dict, where: str, channel: Optional[Channel]):
    point = "x" in sec
    if point == ("start" in sec or "end" in sec):
        r.fail(where, "give x (a point inflow) or start and end (an inflow along a reach)")
        return None
    values = ("value", "q", "Q", "hydrograph") if point else ("value", "hydrograph")
    if not point:
        for k in ("q", "Q"):
            if k in sec:
                r.fail(f"{where}.{k}", "an inflow along a reach takes its rate (m2/s per metre, per unit "
                                       "width) as value or a hydrograph of rate")
    given = [k for k in values if k in sec]
    if len(given) != 1:
        r.fail(where, "a point inflow needs exactly one of value or q (m2/s, per unit width), Q (m3/s) and "
                      "hydrograph" if point else "an inflow along a reach needs exactly one of value and hydrograph")
        return None
    if given[0] != "hydrograph":
        series, header = r.number(sec, given[0], where, minimum=0.0), given[0]
    else:
        found = read_hydrograph(r, sec["hydrograph"], f"{where}.hydrograph", _POINT if point else RATE)
        series, header = found if found is not None else (None, None)
    places = [r.number(sec, k, where, required=True) for k in (("x",) if point else ("start", "end"))]
    if series is None or None in places:
        return None
    try:
        inflow = PointInflow(*places, series) if point else ReachInflow(*places, series)
        if channel is not None:
            first, _, _ = inflow.shares(channel.node_x())
            if header == "Q":  # the element's width turns Q into the model's q
                widths = widths_of(channel)
                if widths is None:
                    return None
                b = float(widths.elements[first])
                inflow = inflow.replaced(inflow.series.scaled(1.0 / b))
    except ValueError as e:
        r.fail(where, str(e))
        return None
    return inflow


# ---------------------------------------------------------------- structures


def read_structures(r: Reader, data: dict, reaches: Optional[set] = None) -> tuple:
    """The [[structure]] tables as (kind, arguments). In a network
    (``reaches``: the reach names) each names its ``reach``; in a channel
    file none does, and the arguments' reach is None."""
    given = data.get("structure", [])
    if not isinstance(given, list):
        r.fail("structure", "must be an array of tables, written [[structure]]")
        return ()
    return tuple(s for s in (_read_structure(r, t, f"structure[{i}]", reaches) for i, t in enumerate(given))
                 if s is not None)


def _read_structure(r: Reader, data, where: str, reaches: Optional[set]) -> Optional[tuple]:
    if not isinstance(data, dict):
        r.fail(where, "must be a table")
        return None
    kind = r.choice(data, "type", where, tuple(STRUCTURES), required=True)
    if kind is None:
        return None
    keys = STRUCTURE_KEYS[kind] if reaches is not None else tuple(k for k in STRUCTURE_KEYS[kind] if k != "reach")
    r.known(data, where, keys)
    name = r.name(data, where)
    reach = r.reach(data, where, reaches) if reaches is not None else None
    args = dict(name=name, reach=reach, x=r.number(data, "x", where, required=True))
    positive = dict(exclusive_minimum=0.0)
    if kind == "weir":
        args.update(crest=r.number(data, "crest", where, required=True),
                    width=r.number(data, "width", where, required=True, **positive),
                    shape=r.choice(data, "shape", where, ("broad", "sharp"), default="broad"),
                    coefficient=r.number(data, "coefficient", where, **positive))
        optional = ("coefficient",)
    else:
        args.update(invert=r.number(data, "invert", where, required=True),
                    width=r.number(data, "width", where, required=True, **positive),
                    height=r.number(data, "height", where, required=True, **positive),
                    length=r.number(data, "length", where, required=True, **positive),
                    manning=r.number(data, "manning", where, default=0.013, minimum=0.0),
                    entrance_loss=r.number(data, "entrance_loss", where, default=0.5, minimum=0.0),
                    exit_loss=r.number(data, "exit_loss", where, default=1.0, minimum=0.0),
                    coefficient=r.number(data, "coefficient", where, default=0.6, **positive))
        optional = ()
    if any(v is None and not (k in optional and k not in data) and not (k == "reach" and reaches is None)
           for k, v in args.items()):
        return None
    if kind == "weir" and args["coefficient"] is None:
        del args["coefficient"]
    return kind, args


# ---------------------------------------------------------------- numerics, time, gauges


def read_numerics(r: Reader, data: dict) -> Optional[Numerics]:
    """The ``[numerics]`` table (order, limiter, scheme, Courant number, ...); problems go to ``r``."""
    sec = r.table(data, "numerics", "")
    if sec is None:
        return Numerics() if "numerics" not in data else None
    r.known(sec, "numerics", ("order", "cfl", *SCHEME_KEYS, "limiter", "max_dt", "max_steps", "steady"))
    d = Numerics()
    order = r.integer(sec, "order", "numerics", default=d.order, choices=(1, 2))
    cfl = r.number(sec, "cfl", "numerics", default=d.cfl, exclusive_minimum=0.0, maximum=1.0)
    given = [k for k in SCHEME_KEYS if k in sec]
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


def read_time(r: Reader, data: dict):
    """(end, output times, start) of [time], or None."""
    sec = r.table(data, "time", "", required=True)
    if sec is None:
        return None
    r.known(sec, "time", ("end", "outputs", "output_interval", "start", "gauge_interval"))
    end = r.number(sec, "end", "time", required=True, exclusive_minimum=0.0)
    start = read_start(r, sec)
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


def read_start(r: Reader, sec: dict) -> Optional[str]:
    """The date of t = 0 as ``YYYY-MM-DD hh:mm:ss`` in UTC: a TOML date-time
    (a local one is taken as UTC), a date, or the same as an ISO string."""
    if "start" not in sec:
        return DEFAULT_START
    value = sec["start"]
    if isinstance(value, str):
        try:
            value = _dt.datetime.fromisoformat(value.strip().replace("Z", "+00:00"))
        except ValueError:
            r.fail("time.start", f"is not an ISO date or date-time: {short(value)}")
            return None
    if isinstance(value, _dt.time) or not isinstance(value, _dt.date):
        r.fail("time.start", f"must be a date or date-time, got {describe(value)}")
        return None
    if not isinstance(value, _dt.datetime):
        value = _dt.datetime(value.year, value.month, value.day)
    if value.tzinfo is not None:
        value = value.astimezone(_dt.timezone.utc).replace(tzinfo=None)
    return value.strftime("%Y-%m-%d %H:%M:%S")


def given_start(data: dict) -> Optional[str]:
    """The [time] start that a file sets, quietly (None when it sets none or
    a bad one, which `read_time` reports): the date that dates in tables are
    counted from."""
    sec = data.get("time")
    if not isinstance(sec, dict) or "start" not in sec:
        return None
    return read_start(Reader(".", None), sec)


def read_gauges(r: Reader, data: dict, channel: Optional[Channel]):
    """(stations, interval): the ``[[gauge]]`` tables as (name, x) pairs, ()
    with only ``time.gauge_interval``, None with neither; the interval (s)
    or None (every step)."""
    time = data.get("time") if isinstance(data.get("time"), dict) else {}
    interval = r.number(time, "gauge_interval", "time", exclusive_minimum=0.0)
    if "gauge" not in data:
        return (() if interval is not None else None), interval
    given = data["gauge"]
    if not isinstance(given, list) or not all(isinstance(g, dict) for g in given):
        r.fail("gauge", f"must be an array of tables ([[gauge]] with name and x), got {describe(given)}")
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
        name = r.name(table, where)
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
