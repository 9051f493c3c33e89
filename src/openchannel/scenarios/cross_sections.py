"""Cross sections in scenario files: the ``section`` of a channel or reach
and the surveyed ``[[section]]`` tables along it, read into the model's
`Trapezoid`, `CrossSection` and `SectionSeries`.

A prismatic channel takes one shape, its lowest point on the bed::

    [channel]
    section = { shape = "trapezoid", bottom_width = 5.0, side_slope = 2.0 }
    # section = { shape = "trapezoid", bottom_width = 5.0, left_slope = 1.5, right_slope = 3.0 }
    # section = { station = [0, 4, 6, 10], elevation = [3, 0, 0, 3] }   # surveyed, placed on the bed
    # section = { file = "section.csv", manning = [0.06, 0.03, 0.06], banks = [4.0, 6.0] }

Surveyed sections at chainages give the channel its geometry and its bed (the
sections' lowest points, blended linearly between them)::

    [[section]]
    x = 0.0
    station = [0, 10, 20, 26, 34, 40, 50, 60]
    elevation = [4, 3, 2.8, 0.4, 0.0, 2.6, 3.0, 4.2]
    manning = [0.06, 0.035, 0.06]       # or one n for the whole section
    banks = [20.0, 40.0]                # left and right bank stations
    [[section]]
    x = 1000.0
    file = "xs-1000.csv"                # columns station and elevation (m)

A network's reach takes the same keys: ``section = {...}`` in its
``[[reach]]`` table, or ``[[reach.section]]`` tables after it for surveyed
sections along it (x in the reach's own chainage).

Every problem names its key, and the file for a CSV; what the geometry
refuses (fewer than three points, stations that decrease, a section that
never holds water, banks outside the stations) is reported in its words.
"""

from __future__ import annotations

from typing import Optional

from ..model.sections import SUBSECTIONS, CrossSection, SectionSeries, Trapezoid, section_from_dict
from .reader import Reader, describe, key_of
from .tables import Column

__all__ = ["SECTION_KEYS", "SHAPE_KEYS", "SURVEY_KEYS", "STATION", "ELEVATION", "read_section",
           "read_section_series", "TRAPEZOID_DIMENSIONS", "with_dimension", "with_manning", "manning_problem"]

#: The keys of a trapezoid.
SHAPE_KEYS = ("shape", "bottom_width", "side_slope", "left_slope", "right_slope")
#: The keys of a surveyed section (its points inline or in a CSV ``file``).
SURVEY_KEYS = ("station", "elevation", "file", "manning", "banks")
#: The keys of a ``[[section]]`` table: a surveyed section at chainage x.
SECTION_KEYS = ("x",) + SURVEY_KEYS

#: A station column: distance across the river from the left (m).
STATION = Column("station", {"station": ("m", 1.0)})
#: An elevation column: the ground above the datum (m).
ELEVATION = Column("elevation", {"elevation": ("m", 1.0)})


def read_section(r: Reader, value, where: str):
    """A `Trapezoid` or `CrossSection` from the table ``value`` (at key
    ``where``), or None with its problems in ``r``."""
    if not isinstance(value, dict):
        r.fail(where, f"must be a table: {{ shape = \"trapezoid\", bottom_width = ..., side_slope = ... }} "
                      f"or a surveyed section {{ station = [...], elevation = [...] }}; got {describe(value)}")
        return None
    if "shape" in value:
        return _trapezoid(r, value, where)
    r.known(value, where, SURVEY_KEYS)
    return _surveyed(r, value, where)


def _trapezoid(r: Reader, value: dict, where: str):
    r.known(value, where, SHAPE_KEYS)
    if r.choice(value, "shape", where, ("trapezoid",)) is None:
        return None
    width = r.number(value, "bottom_width", where, required=True, minimum=0.0)
    slopes = {k: r.number(value, k, where, minimum=0.0) for k in ("side_slope", "left_slope", "right_slope")
              if k in value}
    if None in slopes.values() or width is None:
        return None
    if set(slopes) not in ({"side_slope"}, {"left_slope", "right_slope"}):
        r.fail(where, "a trapezoid takes side_slope (both sides), or left_slope and right_slope; got "
                      f"{', '.join(sorted(slopes)) or 'neither'}")
        return None
    return _made(r, where, lambda: Trapezoid(width, **slopes))


def _surveyed(r: Reader, value: dict, where: str, own: str = ""):
    """A surveyed section: station and elevation inline, or a CSV ``file``."""
    inline = [k for k in ("station", "elevation") if k in value]
    if "file" in value:
        for k in inline:
            r.fail(key_of(where, k), "cannot be combined with file (a CSV of station and elevation)")
        if inline:
            return None
        found = r.columns(value["file"], key_of(where, "file"), (STATION, ELEVATION), rows=3)
    elif len(inline) == 2:
        found = r.columns({k: value[k] for k in inline}, where, (STATION, ELEVATION), rows=3)
    else:
        r.fail(where, f"a section needs station and elevation (inline arrays, m) or file (a CSV with those "
                      f"columns){own}; got {', '.join(sorted(value)) or 'no keys'}")
        return None
    if found is None:
        return None
    label, (station, elevation) = found
    manning = _manning(r, value, where)
    banks = _banks(r, value, where)
    if manning is False or banks is False:
        return None
    keys = {word: key_of(where, word) for word in ("manning", "banks")}
    if label == where:  # inline points: a problem of the stations or elevations names its array
        keys.update({word: key_of(where, word) for word in ("station", "elevation")})
    return _made(r, label, lambda: CrossSection(station.values, elevation.values, manning=manning, banks=banks),
                 keys)


def _manning(r: Reader, value: dict, where: str):
    """The section's Manning n: None, one number, or (left, channel, right); False on a problem."""
    if "manning" not in value:
        return None
    given = value["manning"]
    name = key_of(where, "manning")
    if isinstance(given, list):
        n = r.numbers(given, name, minimum=0.0, length=3)
        return False if n is None else n
    n = r.number(value, "manning", where, minimum=0.0)
    return False if n is None else n


def _banks(r: Reader, value: dict, where: str):
    """(left, right) bank stations, None, or False on a problem."""
    if "banks" not in value:
        return None
    banks = r.numbers(value["banks"], key_of(where, "banks"), length=2)
    return False if banks is None else banks


def _made(r: Reader, where: str, make, keys: Optional[dict] = None):
    """The section ``make()`` builds, or None with the geometry's reason
    under ``where``, or under ``keys[word]`` for the first of its words
    (manning, banks, station, elevation) that the reason names."""
    try:
        return make()
    except ValueError as e:
        message = str(e)
        for prefix in ("cross section: ", "sections: "):
            if message.startswith(prefix):
                message = message[len(prefix):]
        named = [key for word, key in (keys or {}).items() if word.rstrip("s") in message]
        r.fail(named[0] if named else where, message)
        return None


def read_section_series(r: Reader, given, where: str = "section") -> Optional[SectionSeries]:
    """The surveyed sections of the ``[[section]]`` tables ``given`` (each
    with its chainage ``x``), or None with the problems in ``r``."""
    if not isinstance(given, list) or not given or not all(isinstance(t, dict) for t in given):
        r.fail(where, f"must be tables [[{where}]], each with x and a surveyed section, got {describe(given)}")
        return None
    if r.limits.exceeded("rows", len(given)):
        r.fail(where, r.limits.exceeded("rows", len(given)))
        return None
    pairs, failed = [], False
    for i, table in enumerate(given):
        at = f"{where}[{i}]"
        r.known(table, at, SECTION_KEYS)
        x = r.number(table, "x", at, required=True)
        section = _surveyed(r, {k: v for k, v in table.items() if k != "x"}, at, own=" beside x")
        if x is None or section is None:
            failed = True
            continue
        if pairs and not x > pairs[-1][0]:
            r.fail(f"{at}.x", f"{x:g} m does not follow the previous section's x = {pairs[-1][0]:g} m: "
                              "the sections are given in increasing x")
            failed = True
            continue
        pairs.append((x, section))
    if failed:
        return None
    return _made(r, where, lambda: SectionSeries(pairs))


# ------------------------------------------------ sections changed by a value
# (an ensemble member's: a trapezoid's dimension, a surveyed section's own n)

#: A trapezoid's dimensions that a value may set, with what each is.
TRAPEZOID_DIMENSIONS = {"bottom_width": "bottom width (m)",
                        "side_slope": "side slope (horizontal per vertical) on both sides",
                        "left_slope": "left side slope", "right_slope": "right side slope"}


def with_dimension(section: Trapezoid, key: str, value: float) -> Trapezoid:
    """The trapezoid with one of ``TRAPEZOID_DIMENSIONS`` set (``side_slope``
    both sides; one side of a symmetric trapezoid leaves the other's slope);
    ValueError from the geometry when it is no trapezoid."""
    given = section.as_dict()
    if key == "side_slope":
        given = {k: given[k] for k in ("shape", "bottom_width")}
    elif "side_slope" in given:
        slope = given.pop("side_slope")
        given.update(left_slope=slope, right_slope=slope)
    given[key] = value
    return section_from_dict(given)


def with_manning(section: CrossSection, part: Optional[str], value: float) -> CrossSection:
    """The surveyed section with its own Manning n set: of the whole section
    (``part`` None), or of one subsection (left, channel, right)."""
    given = section.as_dict()
    if part is None:
        given["manning"] = value
    else:
        parts = list(given["manning"])
        parts[SUBSECTIONS.index(part)] = value
        given["manning"] = parts
    return section_from_dict(given)


def manning_problem(surveyed: list, part: Optional[str], where: str = "the channel") -> Optional[str]:
    """Why the surveyed sections ``surveyed`` (of ``where``) take no own n
    of ``part`` (see `with_manning`), or None."""
    if not surveyed or not all(isinstance(sec, CrossSection) for sec in surveyed):
        return f"{where} has no surveyed cross section"
    if any(sec.manning is None for sec in surveyed):
        return "the sections carry no Manning n of their own (the friction is [friction]'s)"
    if part is not None and any(isinstance(sec.manning, float) for sec in surveyed):
        return "the sections' Manning n is one for the whole section, not one per subsection"
    return None
