"""The parameters that members of an ensemble may set, and the members themselves.

``PARAMETERS`` names each parameter with its aliases (the scenario file's
own keys); ``check`` gives a list of members their canonical names and
refuses names that are unknown or that do not apply to the scenario;
``apply`` sets one member's values on the scenario; ``product`` and
``parse_vary`` build the members from value lists.
"""

from __future__ import annotations

import dataclasses
import itertools
import math
import re
from dataclasses import dataclass
from numbers import Integral, Real
from typing import Any, Callable, Dict, Iterable, List, Mapping, Optional, Sequence

import numpy as np

from ..model.boundaries import Discharge, NormalDepth, Rating
from ..model.sections import CrossSection, SectionSeries, Trapezoid
from ..scenarios.cross_sections import TRAPEZOID_DIMENSIONS, manning_problem, with_dimension, with_manning
from ..scenarios.network import network_parameter, split_parameter, with_parameter
from ..scenarios.scenario import Constant, Scenario, ScenarioError, Slope
from ..scenarios.zones import FrictionZones

__all__ = ["Evenly", "FrictionZones", "Member", "PARAMETERS", "Parameter", "apply", "check", "parse_vary", "product",
           "size"]

#: One member: parameter name -> value.
Member = Dict[str, Any]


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


def _friction(law: str):
    """A friction law's coefficient, in place of the scenario's law (checked
    as Scenario.with_options checks it)."""
    return lambda s, name, v: s.with_options(friction=(law, _number(name, v)))


def _numerics(field: str, convert):
    return lambda s, name, v: dataclasses.replace(
        s, numerics=dataclasses.replace(s.numerics, **{field: convert(name, v)}))


def _initial(field: str):
    def set_(s, name, v):
        water = {}
        if field in ("stage", "depth"):  # the other one goes: exactly one is given
            water = {"stage": None, "depth": None}
        if field in ("discharge", "Q"):  # q per unit width, or Q of the whole width
            water = {"discharge": Constant(_number(name, v)), "total": field == "Q"}
        else:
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


def _boundary_total(end: str):
    def set_(s, name, v):
        b = getattr(s, end)
        level = {} if b.level is None else {"depth" if b.is_depth else "stage": b.level}
        return dataclasses.replace(s, **{end: Discharge(Q=_number(name, v), **level)})
    return set_


def _needs_discharge(end: str):
    def check(s):
        kind = getattr(s, end).kind
        return None if kind == "discharge" else f"the {end} boundary is a {kind} boundary, not a discharge"
    return check


def _needs_value(end: str):
    def check(s):
        kind = getattr(s, end).kind
        if kind not in ("stage", "discharge"):
            return f"the {end} boundary is a {kind} boundary, which has no value"
        return None
    return check


def _normal_slope(end: str):
    def set_(s, name, v):
        b = getattr(s, end)
        try:
            outlet = NormalDepth(_number(name, v), **{b.law: b.coefficient})
        except ValueError as e:
            raise ScenarioError([f"{name}: {e}"]) from None
        return dataclasses.replace(s, **{end: outlet})
    return set_


def _needs_normal_depth(end: str):
    def check(s):
        b = getattr(s, end)
        return None if isinstance(b, NormalDepth) else f"the {end} boundary is a {b.kind} boundary, not a normal depth"
    return check


def _rating_coefficient(end: str, key: str):
    """Sets one coefficient of a power-law rating q = a (h - h0)^b at ``end``."""
    def set_(s, name, v):
        r = getattr(s, end)
        given = {"a": r.a, "b": r.b, "h0": r.h0, key: _number(name, v)}
        try:
            outlet = Rating(**given, of="depth" if r.is_depth else "stage")
        except ValueError as e:
            raise ScenarioError([f"{name}: {e}"]) from None
        return dataclasses.replace(s, **{end: outlet})
    return set_


def _needs_power_rating(end: str):
    def check(s):
        b = getattr(s, end)
        if type(b) is not Rating:
            return f"the {end} boundary is a {b.kind} boundary, not a rating"
        return None if b.form == "power" else f"the {end} rating is a table, not a power law a (h - h0)^b"
    return check


def _lateral(index: Optional[int], how: str):
    """Sets one lateral inflow's (or, index None, every one's) constant value
    or factor."""
    def set_(s, name, v):
        number = _number(name, v)
        items = list(s.lateral)
        try:
            for k in range(len(items)) if index is None else [index]:
                items[k] = items[k].replaced(number) if how == "value" else items[k].scaled(number)
        except ValueError as e:
            raise ScenarioError([f"{name}: {e}"]) from None
        return dataclasses.replace(s, lateral=tuple(items))
    return set_


def _has_lateral(index: Optional[int]):
    def check(s):
        count = len(s.lateral)
        if index is None:
            return None if count else "the scenario has no lateral inflow"
        return None if index < count else f"the scenario has {count} lateral inflows, numbered from 0"
    return check


_LATERAL_NAME = re.compile(r"(?:lateral\.)(\d+)\.(value|scale)$")


def _indexed_lateral(name: str) -> Optional["Parameter"]:
    """The parameter lateral.K.value or lateral.K.scale of inflow K, or None."""
    m = _LATERAL_NAME.match(name)
    if m is None:
        return None
    index, how = int(m.group(1)), m.group(2)
    help = (f"a constant rate for lateral inflow {index} (m2/s at a point, m2/s per m along a reach)"
            if how == "value" else f"factor on lateral inflow {index}'s rate")
    return Parameter(name, (), help, _lateral(index, how), _has_lateral(index))


def _network_item(name: str) -> Optional["Parameter"]:
    """A network's own parameter reach.NAME.KEY, junction.NAME.KEY or
    structure.NAME.KEY (see `with_parameter`), or None."""
    if name.split(".")[0] not in ("reach", "junction", "structure"):
        return None

    def applies(s):
        try:
            network_parameter(s, name)
        except ScenarioError as e:
            return "; ".join(p[len(name) + 2:] if p.startswith(name + ": ") else p for p in e.problems)
        return None
    kind, item, key = split_parameter(name)
    return Parameter(name, (), f"{key} of {kind} {item}", lambda s, n, v: with_parameter(s, n, v), applies,
                     ("network",))


_ZONE_NAME = re.compile(r"manning@([^:]+):([^:]+)$")


def _zone_bounds(name: str) -> Optional[tuple]:
    m = _ZONE_NAME.match(name)
    if m is None:
        return None
    try:
        start, end = float(m.group(1)), float(m.group(2))
    except ValueError:
        return None
    return (start, end) if math.isfinite(start) and math.isfinite(end) and start < end else None


def _zone(start: float, end: float):
    def set_(s, name, v):
        n = _number(name, v)
        if n < 0.0:
            raise ScenarioError([f"{name}: Manning's n must not be negative, got {n:g}"])
        zones = s.manning if isinstance(s.manning, FrictionZones) else FrictionZones(s.manning)
        return dataclasses.replace(s, manning=zones.with_zone(start, end, n))
    return set_


def _has_zone(start: float, end: float):
    def check(s):
        if s.friction is not None:
            return f"the friction law is {s.friction[0]}'s, not Manning's"
        centroids = 0.5 * (s.channel.node_x()[1:] + s.channel.node_x()[:-1])
        if not np.any((centroids >= start) & (centroids < end)):
            return f"no element centroid lies in the zone {start:g} <= x < {end:g} m"
        return None
    return check


def _friction_zone(name: str) -> Optional["Parameter"]:
    """The parameter manning@START:END, Manning's n of the elements whose
    centroids lie in START <= x < END (m), or None."""
    bounds = _zone_bounds(name)
    if bounds is None:
        return None
    return Parameter(name, (), f"Manning's n (s m^-1/3) over {bounds[0]:g} <= x < {bounds[1]:g} m",
                     _zone(*bounds), _has_zone(*bounds))


def _manning(s, name, v):
    """Manning's n everywhere outside the friction zones."""
    n = _number(name, v)
    if isinstance(s.manning, FrictionZones):
        return dataclasses.replace(s, manning=dataclasses.replace(s.manning, base=n))
    return dataclasses.replace(s, manning=n)


def _made(name: str) -> Optional["Parameter"]:
    """A parameter made from its name: one lateral inflow's, a friction zone's, or a network's own."""
    return _indexed_lateral(name) or _friction_zone(name) or _network_item(name)


class _Parameters(dict):
    """The parameters by name; ``lateral.K.value`` and ``lateral.K.scale``,
    one pair per lateral inflow K of a scenario, and ``manning@START:END``,
    a friction zone, are made when asked for."""

    def __missing__(self, name):
        found = _made(name) if isinstance(name, str) else None
        if found is None:
            raise KeyError(name)
        return found


def _trapezoid(key: str):
    """Sets one dimension of the channel's trapezoid (``side_slope``: both sides)."""
    def set_(s, name, v):
        try:
            section = with_dimension(s.channel.section, key, _number(name, v))
        except ValueError as e:
            raise ScenarioError([f"{name}: {e}"]) from None
        return dataclasses.replace(s, channel=dataclasses.replace(s.channel, section=section))
    return set_


def _has_trapezoid(s):
    return None if isinstance(s.channel.section, Trapezoid) else "the channel's section is not a trapezoid"


def _surveyed(s) -> list:
    """The channel's surveyed sections: its one `CrossSection`, or those of its [[section]] tables."""
    if getattr(s, "sections", None) is not None:
        return list(s.sections.sections)
    return [s.channel.section] if isinstance(s.channel.section, CrossSection) else []


def _section_manning(part: Optional[str]):
    """Sets the surveyed sections' own Manning n: of the whole section
    (``part`` None), or of one subsection (left, channel, right) on every one."""
    def set_(s, name, v):
        n = _number(name, v)
        try:
            changed = [with_manning(section, part, n) for section in _surveyed(s)]
        except ValueError as e:
            raise ScenarioError([f"{name}: {e}"]) from None
        if getattr(s, "sections", None) is not None:
            return dataclasses.replace(s, sections=SectionSeries(list(zip(s.sections.x.tolist(), changed))))
        return dataclasses.replace(s, channel=dataclasses.replace(s.channel, section=changed[0]))
    return set_


def _has_section_manning(part: Optional[str]):
    return lambda s: manning_problem(_surveyed(s), part)


def _not_own_manning(s):
    surveyed = _surveyed(s)
    if surveyed and all(sec.manning is not None for sec in surveyed):
        return "the sections carry their own Manning n, which friction takes: vary section.manning"
    return None


def _rectangle(s):
    if s.channel.section is not None or getattr(s, "sections", None) is not None:
        return "the channel has a cross section, which sets its width"
    return None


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
    #: The kinds of scenario (their ``kind``: "channel", "network") it applies to.
    kinds: tuple = ("channel",)


def _param(name, aliases, help, set_, applies=None, kinds=("channel",)):
    return Parameter(name, tuple(aliases), help, set_, applies or (lambda s: None), tuple(kinds))


_EVERY = ("channel", "network")


#: The parameters an ensemble can vary, by name.
PARAMETERS: Dict[str, Parameter] = _Parameters({p.name: p for p in (
    _param("manning", ["friction.manning"], "Manning's n (s m^-1/3) (manning@START:END: over "
           "START <= x < END m alone)", _manning, _not_own_manning),
    *(_param(law, [f"friction.{law}"], text, _friction(law)) for law, text in (
        ("chezy", "Chezy's C (m^1/2 s^-1), in place of the scenario's friction"),
        ("darcy", "the Darcy-Weisbach f, in place of the scenario's friction"),
        ("linear", "the linear friction law's k (m/s, S_f = k u / (g h)), in place of the scenario's friction"))),
    _param("g", [], "gravity (m/s2)",
           lambda s, name, v: dataclasses.replace(s, g=_number(name, v)), kinds=_EVERY),
    _param("end", ["time.end"], "end time (s); output times after it are dropped",
           _options(end_time=_number), kinds=_EVERY),
    _param("cfl", ["numerics.cfl"], "Courant number", _options(cfl=_number), kinds=_EVERY),
    _param("order", ["numerics.order"], "spatial order, 1 or 2", _options(order=_order), kinds=_EVERY),
    _param("limiter", ["numerics.limiter"], "minmod or vanleer", _numerics("limiter", _text), kinds=_EVERY),
    _param("scheme", ["numerics.scheme", "timestepping", "numerics.timestepping"], "rk2 or euler",
           _numerics("scheme", _text), kinds=_EVERY),
    _param("max_dt", ["numerics.max_dt"], "largest time step (s)", _numerics("max_dt", _number), kinds=_EVERY),
    _param("width", ["channel.width"], "channel width (m), the same everywhere",
           lambda s, name, v: dataclasses.replace(
               s, channel=dataclasses.replace(s.channel, width=_number(name, v))), _rectangle),
    *(_param(f"section.{key}", [f"channel.section.{key}"], f"the {text} of the channel's trapezoid",
             _trapezoid(key), _has_trapezoid) for key, text in TRAPEZOID_DIMENSIONS.items()),
    _param("section.manning", [], "the surveyed sections' own Manning n, one for the whole of each "
           "(section.manning.left, .channel, .right: of that subsection on every section)",
           _section_manning(None), _has_section_manning(None)),
    *(_param(f"section.manning.{part}", [], f"the surveyed sections' Manning n of the {text}",
             _section_manning(part), _has_section_manning(part))
      for part, text in (("left", "left overbank"), ("channel", "main channel"), ("right", "right overbank"))),
    _param("initial.depth", [], "a uniform initial depth (m)", _initial("depth")),
    _param("initial.stage", [], "a level initial water surface (m)", _initial("stage")),
    _param("initial.discharge", [], "a uniform initial discharge per unit width (m2/s)", _initial("discharge")),
    _param("initial.Q", [], "a uniform initial discharge of the whole width (m3/s)", _initial("Q")),
    *(p for end in ("upstream", "downstream") for p in (
        _param(f"{end}.value", [f"boundary.{end}.value"],
               f"a constant {end} stage (m) or discharge (m2/s), replacing the scenario's",
               _boundary_value(end), _needs_value(end)),
        _param(f"{end}.scale", [f"boundary.{end}.scale"],
               f"factor on the {end} value or hydrograph values",
               _boundary_scale(end), _needs_value(end)),
        _param(f"{end}.Q", [f"boundary.{end}.Q"],
               f"a constant {end} discharge of the whole width (m3/s), replacing the scenario's",
               _boundary_total(end), _needs_discharge(end)),
    )),
    *(_param(f"{end}.slope", [f"boundary.{end}.slope"], f"the bed slope of a normal-depth {end} outlet",
             _normal_slope(end), _needs_normal_depth(end)) for end in ("upstream", "downstream")),
    *(_param(f"{end}.{key}", [f"boundary.{end}.{key}"], f"{meaning} of a power-law rating at the {end} end",
             _rating_coefficient(end, key), _needs_power_rating(end))
      for end in ("upstream", "downstream")
      for key, meaning in (("a", "the factor a"), ("b", "the exponent b"), ("h0", "the level h0 (m)"))),
    _param("lateral.scale", [], "factor on every lateral inflow's rate (lateral.K.scale: inflow K's; "
           "lateral.K.value: a constant rate for it)", _lateral(None, "scale"), _has_lateral(None)),
    _param("bed.slope", [], "bed slope, falling downstream", _slope("slope"), _sloping_bed),
    _param("bed.elevation", [], "bed level at the upstream end (m)", _slope("elevation"),
           _sloping_bed),
)})

_NAMES = {alias: p.name for p in PARAMETERS.values() for alias in (p.name, *p.aliases)}


#: The parameters of every scenario that a network member may also set;
#: its own are reach.NAME.KEY, junction.NAME.KEY and structure.NAME.KEY (see
#: openchannel.scenarios.network.with_parameter).
NETWORK_GENERAL = tuple(p.name for p in PARAMETERS.values() if "network" in p.kinds)


def _parameter(key, kind: str) -> Optional[Parameter]:
    """The parameter that a member's key names in a scenario of ``kind``, or None."""
    if not isinstance(key, str):
        return None
    try:
        p = PARAMETERS[_NAMES.get(key, key)]
    except KeyError:
        return None
    return p if kind in p.kinds else None


def _unknown(key, kind: str) -> str:
    if kind == "network":
        return (f"unknown network parameter {key!r}; a network's parameters are reach.NAME.KEY, "
                f"junction.NAME.KEY, structure.NAME.KEY and {', '.join(NETWORK_GENERAL)}")
    return f"unknown parameter {key!r}; the parameters are " + ", ".join(
        p.name for p in PARAMETERS.values() if kind in p.kinds)


def _canonical(member: Mapping, where: str, kind: str = "channel") -> Member:
    if not isinstance(member, Mapping):
        raise ScenarioError([f"{where}: a member is a mapping of parameter names to values, "
                             f"got {member!r}"])
    out: Member = {}
    for key, value in member.items():
        p = _parameter(key, kind)
        if p is None:
            raise ScenarioError([f"{where}: {_unknown(key, kind)}"])
        if p.name in out:
            raise ScenarioError([f"{where}: {key!r} sets {p.name!r} a second time"])
        out[p.name] = value.item() if isinstance(value, np.generic) else value
    return out


def _why_not(scenario: Scenario, name: str) -> Optional[str]:
    """Why the parameter cannot be varied in the scenario, or None."""
    why = PARAMETERS[name].applies(scenario)
    return None if why is None else f"{name}: cannot be varied: {why}"


def check(scenario: Scenario, members: Iterable[Mapping]) -> List[Member]:
    """The members with canonical parameter names; ScenarioError when a name
    is unknown or does not apply to the scenario (the values are checked
    when each member runs). Each parameter says which kinds of scenario it
    applies to: a network takes its own (reach.NAME.KEY, ...) and those in
    ``NETWORK_GENERAL``."""
    out = [_canonical(m, f"member {i}", scenario.kind) for i, m in enumerate(members)]
    if not out:
        raise ScenarioError(["an ensemble needs at least one member"], scenario.name)
    problems = [why for why in (_why_not(scenario, name) for name in dict.fromkeys(k for m in out for k in m))
                if why is not None]
    if problems:
        raise ScenarioError(problems, scenario.name)
    return out


def apply(scenario: Scenario, params: Mapping) -> Scenario:
    """The scenario with a member's parameters set, in their order; every bad
    value is named in one ScenarioError."""
    problems = []
    for name, value in _canonical(params, "member", scenario.kind).items():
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
    values = [list(v) if isinstance(v, (list, tuple, range, np.ndarray, Evenly)) else [v]
              for v in ranges.values()]
    return [dict(zip(names, combo)) for combo in itertools.product(*values)]


class Evenly(Sequence):
    """COUNT values evenly from LO to HI, as ``numpy.linspace`` gives them,
    made only when they are read: its length is known without them, so that
    an ensemble's size is checked before a range of 10^12 values is made."""

    def __init__(self, lo: float, hi: float, count: int) -> None:
        self.lo, self.hi, self.count = lo, hi, count

    def __len__(self) -> int:
        return self.count

    def __getitem__(self, k):
        return [float(v) for v in np.linspace(self.lo, self.hi, self.count)][k]

    def __iter__(self):
        return iter([float(v) for v in np.linspace(self.lo, self.hi, self.count)])

    def __eq__(self, other) -> bool:
        return list(self) == list(other) if isinstance(other, (list, tuple, Sequence)) else NotImplemented

    def __repr__(self) -> str:
        return f"Evenly({self.lo!r}, {self.hi!r}, {self.count})"


def size(ranges: Mapping[str, Any]) -> int:
    """The number of members that ``product(ranges)`` gives, found without
    making them."""
    return math.prod(len(v) if isinstance(v, (list, tuple, range, np.ndarray, Evenly)) else 1
                     for v in ranges.values())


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
        return key, Evenly(lo, hi, count)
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
