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
    # nodes = "nodes.csv"               # or a CSV with a column x, increasing
    width = 20.0                        # m; or { x = [...], b = [...] } (linear),
                                        # { file = "width.csv" } (columns x, b) or
                                        # { elements = [...] } (one per element)

    [bed]
    slope = 0.001                       # falling downstream, with
    elevation = 1.0                     # the bed level at the upstream end
    # file = "bed.csv"                  # or a CSV with columns x, z, linear in between
    # x = [0, 500, 1000], z = [...]     # or the same inline

    [friction]
    manning = 0.03                      # s m^(-1/3); 0 or absent: frictionless
    # chezy = 40.0                      # or Chezy's C (m^(1/2)/s), or
    # darcy = 0.05                      # the Darcy-Weisbach f, or
    # linear = 0.01                     # the linear law's k (m/s): one law at most
    # radius = "hydraulic"              # R = A / P of the rectangle; "wide" (R = h) by default
    # [[friction.zone]]                 # Manning's n over start <= x < end (element
    # start = 0.0, end = 500.0          # centroids) instead; any number of zones,
    # manning = 0.045                   # a later one over an earlier one (an outlet
                                        # takes the manning outside the zones)

    [initial]
    depth = 0.5                         # or stage = ...; a number, a table
    discharge = 0.0                     # { x = [...], depth = [...] } or
                                        # { file = "depth.csv" } (columns x, depth);
                                        # q = ... (m2/s) or Q = ... (m3/s) instead
    [boundary.upstream]
    type = "discharge"                  # reflective | transmissive | stage | discharge
    hydrograph = { t = [0, 600, 1800], q = [0.5, 3.0, 0.5] }
    # Q = 20.0                          # a constant (m3/s; q or value: m2/s) instead
    # hydrograph = "inflow.csv"         # or a CSV with a time column (t, t_min, t_h,
                                        # t_day or ISO dates in time) and q or Q

    [boundary.downstream]
    type = "transmissive"               # or an outlet: rating | normal_depth | critical_depth
    # type = "rating"                   # q = a (h - h0)^b of the depth h (of = "stage": of
    # a = 1.7, b = 1.5, h0 = 0.0        # the stage), or table = { h = [...], Q = [...] }
                                        # (h or depth, or stage; q or Q)
    # type = "normal_depth"             # uniform flow on slope, by [friction]'s law or
    # slope = 0.001                     # its own manning, chezy or darcy
    # type = "critical_depth"           # a free overfall

    [[lateral]]                         # any number: a point inflow at x ...
    x = 400.0
    Q = 4.0                             # m3/s (q or value: m2/s), or a hydrograph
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

    [[structure]]                       # optional: a weir or a culvert cutting the
    type = "weir"                       # channel at the interior node nearest x, with
    name = "mill"                       # the keys of a network's structures (no reach)
    x = 500.0
    crest = 1.2
    width = 8.0

With gauges (one ``[[gauge]]`` table or more, or ``time.gauge_interval``),
the run records stage, depth, velocity and discharge at each station and at
both boundaries (see ``openchannel.model.gauges``).

The model carries A = b h and Q = b q in a channel of width b. A discharge
named ``q`` (or given as ``value``, a hydrograph column ``q``, the initial
``discharge``) is per unit width (m2/s); one named ``Q`` is of the whole
width (m3/s). Tables, inline or in CSV files, are read by the exact names
of their columns (see `openchannel.scenarios.tables`). File paths are
relative to the scenario file. Older spellings are accepted as aliases: ``wall`` for
``reflective``, ``open`` for ``transmissive``, ``inflow`` for ``discharge``,
``timestepping`` for ``scheme``.

The scenario's data are in `openchannel.scenarios.data`, the reader of
single values in `openchannel.scenarios.reader` and the sections in
`openchannel.scenarios.sections`; this module puts them together. What a
file may ask for is bounded (`Limits`: cells, output times, table rows,
file sizes); a request beyond a limit is refused before anything is
allocated.
"""

from __future__ import annotations

import sys
from pathlib import Path
from typing import Optional

from .data import (DEFAULT_START, Channel, Constant, Formula, Initial, Limits, Numerics, Profile, Scenario,
                   ScenarioError, Slope, Table)
from .reader import Reader, check_name, describe
from .sections import (read_bed, read_boundary, read_channel, read_friction, read_gauges, read_initial,
                       read_lateral, read_numerics, read_radius, read_structures, read_time, given_start,
                       widths_of)
from .tables import read_file
from .cross_sections import read_section_series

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

#: The top-level keys of a channel scenario file.
KEYS = ("name", "description", "g", "channel", "section", "bed", "friction", "initial", "boundary", "lateral",
        "structure", "numerics", "time", "gauge")


def parse(data: dict, *, name: str = "scenario", base: Path = Path("."),
          source: Optional[str] = None, limits: Limits = Limits()) -> Scenario:
    """A `Scenario` from the parsed TOML tables; CSV paths are relative to base."""
    r = Reader(Path(base), limits, given_start(data))
    r.known(data, "", KEYS)
    name = r.string(data, "name", "", default=name)
    if name is not None and check_name(name):
        r.fail("name", check_name(name))
    description = r.string(data, "description", "", default="")
    g = r.number(data, "g", "", default=9.81, exclusive_minimum=0.0)
    channel = read_channel(r, data)
    sections, bed = read_sections_and_bed(r, data, channel)
    manning, other = read_friction(r, data, radius=True)
    radius = read_radius(r, data)
    initial = read_initial(r, data)
    boundary = r.table(data, "boundary", "", required=True)
    upstream = downstream = None
    if boundary is not None:
        r.known(boundary, "boundary", ("upstream", "downstream"))
        # an outlet in a channel of friction zones takes the n outside them
        outlet_n = getattr(manning, "base", manning)
        law = other if other is not None else ("manning", outlet_n) if outlet_n else None
        widths = widths_of(channel)
        ends = widths.ends() if widths is not None else (None, None)
        laws = section_friction(r, data, channel, sections, law)
        upstream = read_boundary(r, boundary.get("upstream"), "upstream", laws[0], ends[0])
        downstream = read_boundary(r, boundary.get("downstream"), "downstream", laws[1], ends[1])
    shaped = sections is not None or (channel is not None and channel.section is not None)
    if shaped:
        whole_discharges(r, data, initial, (upstream, downstream))
    lateral = read_lateral(r, data, channel)
    structures = read_structures(r, data)
    numerics = read_numerics(r, data)
    time = read_time(r, data)
    gauges, gauge_interval = read_gauges(r, data, channel)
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
                    gauges=gauges, gauge_interval=gauge_interval, lateral=lateral,
                    structures=structures, inputs=tuple(r.units), radius=radius, sections=sections)


def read_sections_and_bed(r: Reader, data: dict, channel, tables: str = "[[section]]"):
    """(SectionSeries or None, the bed profile) of a channel file, or of a
    network's reach (its ``tables`` are then ``[[reach.section]]``): the
    surveyed section tables give the bed, their lowest points; without
    them the bed table does."""
    if "section" not in data:
        return None, read_bed(r, data, channel)
    if tables != "[[section]]" and not isinstance(data["section"], list):
        r.fail("section", f"must be a table (the one shape along the reach) or {tables} tables, got "
                          f"{describe(data['section'])}")
        return None, None
    sections = read_section_series(r, data["section"])
    if "bed" in data:
        r.fail("[bed]", f"the bed is the lowest points of the {tables} tables; leave it out")
    if "width" in (data["channel"] if isinstance(data.get("channel"), dict) else data):  # a reach's own keys
        r.fail("channel.width", f"cannot be combined with {tables} tables: the sections set the width")
    if channel is not None and channel.section is not None:
        r.fail("section", "give one section for the whole channel (channel.section) or [[section]] tables "
                          "along it, not both")
        return None, None
    if sections is None:
        return None, None
    return sections, Formula(sections.bottom, "the lowest points of the sections")


def whole_discharges(r: Reader, data: dict, initial, ends) -> None:
    """A channel (or reach) of cross sections has no width to carry a
    discharge per unit width: its initial discharge and inflows are Q
    (m3/s), and friction takes R = A / P of its sections."""
    given = data.get("initial") if isinstance(data.get("initial"), dict) else {}
    for key in ("discharge", "q"):
        if key in given:
            r.fail(f"initial.{key}", "a channel of cross sections takes the discharge of the whole section: "
                                     "give Q (m3/s)")
    for end, boundary in zip(("upstream", "downstream"), ends):
        if getattr(boundary, "kind", None) == "discharge" and not boundary.total:
            r.fail(f"boundary.{end}", "a channel of cross sections takes the discharge of the whole section: "
                                      "give Q (m3/s), or a hydrograph with a Q column")
    friction = data.get("friction") if isinstance(data.get("friction"), dict) else {}
    if friction.get("radius") == "wide":
        r.fail("friction.radius", "a channel of cross sections takes R = A / P of its sections; leave radius out")


def section_friction(r: Reader, data: dict, channel, sections, law) -> tuple:
    """The friction law of the outlets at the two ends, (upstream,
    downstream): ``law``, the file's, or, where the sections carry their own
    Manning n, that of the end's main channel (a file that then gives a
    friction law too is refused: the sections' own n is what friction takes)."""
    ends = ((channel.section, channel.section) if channel is not None and channel.section is not None else
            (sections.sections[0], sections.sections[-1]) if sections is not None else (None, None))
    own = [getattr(s, "manning", None) for s in ends]
    if ends[0] is None or None in own:
        return law, law
    given = data.get("friction") if isinstance(data.get("friction"), dict) else {}
    for key in ("manning", "chezy", "darcy", "linear", "zone"):
        if key in given:
            r.fail(f"friction.{key}", "the sections carry their own Manning n, which friction takes; leave "
                                      f"{key} out (or the sections' manning)")
    return tuple(("manning", float(n if isinstance(n, float) else n[1])) for n in own)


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
