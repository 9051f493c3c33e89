"""What a scenario would run, in words: ``openchannel check``.

`describe` lists the mesh, the width, the bed, friction and initial water,
each boundary with its units and the tables it was read from, the lateral
inflows, structures and gauges, the numerics, the times and the files a run
would write, for a channel or a network scenario, without running it.
"""

from __future__ import annotations

from typing import Optional, Sequence

import numpy as np

from .._numbers import plain

__all__ = ["describe", "describe_boundary", "describe_series"]


def _range(values, unit: str) -> str:
    lo, hi = float(np.min(values)), float(np.max(values))
    return f"{lo:.6g} {unit}" if lo == hi else f"{lo:.6g} .. {hi:.6g} {unit}"


def describe_series(series, unit: str) -> str:
    """A TimeSeries in a few words: its constant, or its table's extent."""
    if series.kind == "constant":
        return f"{series.constant:.6g} {unit}"
    if series.kind == "table":
        t = series.times
        return f"{t.size} points over t = {t[0]:g} .. {t[-1]:g} s, {_range(series.values, unit)}"
    return "a function of time"


def describe_boundary(b) -> str:
    """A boundary with its kind, its values and their units."""
    kind = b.kind
    if kind == "discharge":
        total = getattr(b, "total", False)
        text = f"discharge {describe_series(b.discharge, 'm3/s (Q, the whole width)' if total else 'm2/s (q, per unit width)')}"
        if b.level is not None:
            text += f", {'depth' if b.is_depth else 'stage'} {describe_series(b.level, 'm')}"
        return text
    if kind == "stage":
        return f"{'depth' if getattr(b, 'is_depth', False) else 'stage'} {describe_series(b.level, 'm')}"
    if kind == "normal_depth":
        return f"normal depth on slope {b.slope:g}, {b.law} {b.coefficient:g}"
    if kind == "rating":
        of = "depth" if b.is_depth else "stage"
        if b.form == "table":
            return (f"rating of the {of}: {b.levels.size} rows, {_range(b.levels, 'm')}, "
                    f"q {_range(b.discharges, 'm2/s')} per unit width")
        return f"rating of the {of}: q = {b.a:g} ({of} - {b.h0:g})^{b.b:g} m2/s per unit width"
    return kind.replace("_", " ")


def _tables(inputs, prefix: str) -> list:
    """The lines on the tables read under the key ``prefix``."""
    return [f"      {'inline' if source == 'inline' else 'from ' + source}: {columns}" for key, source, columns in inputs
            if key == prefix or key.startswith(prefix + ".")]


def _inflow(inflow) -> str:
    if inflow.kind == "point":
        return f"point inflow at x = {inflow.x:g} m, q {describe_series(inflow.series, 'm2/s')}"
    return (f"inflow along x = {inflow.start:g} .. {inflow.end:g} m, "
            f"{describe_series(inflow.series, 'm2/s per m')}")


def _width(width) -> str:
    from .data import Table

    if isinstance(width, Table):
        return f"b = {_range(width.value, 'm')} (linear in x through {len(width.x)} points)"
    if isinstance(width, (tuple, list)):
        return f"b = {_range(width, 'm')} (one per element)"
    if isinstance(width, dict):
        return f"b = {_range(width['b'], 'm')} (linear in x)"
    return f"b = {width:g} m"


def _friction(law) -> str:
    if not law:
        return "none"
    name, value = law
    zones = getattr(value, "zones", None)
    if zones is None:
        return f"{name} {value:g}"
    base = value.base
    text = f"{name} {base:g}" if not callable(base) else f"{name} (a function of x)"
    return text + "".join(f", {n:g} over {a:g} <= x < {b:g} m" for a, b, n in zones)


def _shapes(scenario) -> list:
    """The channel's cross sections (none for a rectangle)."""
    if getattr(scenario, "sections", None) is not None:
        return list(scenario.sections.sections)
    return [scenario.channel.section] if scenario.channel.section is not None else []


def _geometry(scenario) -> str:
    """The line of the channel's width, or of its cross sections."""
    sections = getattr(scenario, "sections", None)
    pairs = None if sections is None else list(zip(sections.x.tolist(), sections.sections))
    label, text = _geometry_of(scenario.channel.section, pairs, scenario.channel.width)
    return f"  {label:<18} {text}"


def _geometry_of(section, sections, width) -> tuple:
    """(label, text) of a channel's or a reach's geometry: its surveyed
    ``sections`` ((x, section) pairs), its one ``section``, or its ``width``."""
    if sections is not None:
        x = [at for at, _ in sections]
        where = ", ".join(f"{at:g}" for at in x[:6]) + (", ..." if len(x) > 6 else "")
        banks = sum(s.banks is not None for _, s in sections)
        return "sections", (f"{len(x)} surveyed, at x = {where} m" + (f" ({banks} with banks)" if banks else "")
                            + "; the bed is their lowest points")
    if section is not None:
        return "section", f"{section!r}, its lowest point on the bed"
    return "width", _width(width)


def _times(scenario) -> list:
    out = scenario.output_times
    return [f"  time               t = 0 .. {scenario.end_time:g} s from {scenario.start} UTC, "
            f"{len(out)} output times ({', '.join(plain(t) for t in out[:6])}{', ...' if len(out) > 6 else ''})"]


def _numerics(n) -> str:
    steady = f", steady below {n.steady:g}" if n.steady is not None else ""
    dt = f", max dt {n.max_dt:g} s" if n.max_dt is not None else ""
    return f"  numerics           order {n.order}, {n.scheme}, CFL {n.courant:g}, limiter {n.limiter}{dt}{steady}"


def _files(files: Optional[Sequence]) -> list:
    if not files:
        return []
    return ["  would write"] + [f"    {p}" for p in files]


def describe(scenario, files: Optional[Sequence] = None) -> str:
    """The lines of ``openchannel check``: what a run of ``scenario`` would
    do, and the ``files`` it would write."""
    if scenario.kind == "network":
        return _describe_network(scenario, files)
    ch = scenario.channel
    x = ch.node_x()
    lines = [f"{scenario.name}: a channel of {ch.n_cells} cells, x = {x[0]:g} .. {x[-1]:g} m"
             + (f" ({scenario.description})" if scenario.description else ""),
             _geometry(scenario)]
    for key, source, columns in scenario.inputs:
        if key.startswith(("channel", "bed", "initial")) or (key.startswith("section") and source != "inline"):
            lines.append(f"  table {key:<12} from {source}: {columns}")
    bed = scenario.bed(x)
    lines.append(f"  bed                z = {_range(bed, 'm')}")
    law = scenario.friction or (("manning", scenario.manning) if scenario.manning else None)
    own = [getattr(sec, "manning", None) for sec in _shapes(scenario)]
    lines.append(f"  friction           {_friction(law)}" if not own or None in own else
                 "  friction           the sections' own Manning n, R = A / P")
    init = scenario.initial
    water = ("depth", init.depth) if init.depth is not None else ("stage", init.stage)
    c = 0.5 * (x[:-1] + x[1:])
    lines.append(f"  initial            {water[0]} {_range(water[1](c), 'm')}, "
                 f"{'Q' if init.total else 'q'} {_range(init.discharge(c), 'm3/s' if init.total else 'm2/s')}")
    for end in ("upstream", "downstream"):
        lines.append(f"  {end:<18} {describe_boundary(getattr(scenario, end))}")
        lines.extend(_tables(scenario.inputs, f"boundary.{end}"))
    for i, inflow in enumerate(scenario.lateral):
        lines.append(f"  lateral {i:<10} {_inflow(inflow)}")
        lines.extend(_tables(scenario.inputs, f"lateral[{i}]") or _tables(scenario.inputs, "lateral"))
    for kind, args in getattr(scenario, "structures", ()):
        lines.append(f"  {kind + ' ' + args['name']:<18} at x = {args['x']:g} m")
    if scenario.gauges is not None:
        every = "every step" if scenario.gauge_interval is None else f"every {scenario.gauge_interval:g} s"
        names = ", ".join(f"{n} (x = {gx:g} m)" for n, gx in scenario.gauges)
        lines.append(f"  gauges             {names + ' and ' if names else ''}both boundaries, {every}")
    lines.append(_numerics(scenario.numerics))
    lines.extend(_times(scenario))
    lines.extend(_files(files))
    return "\n".join(lines)


def _count(k: int, word: str) -> str:
    return f"{k} {word}" + ("" if k == 1 else "es" if word.endswith("h") else "s")


def _describe_network(scenario, files) -> str:
    cells = sum(len(a["nodes"]) - 1 for a in scenario.reaches)
    lines = [f"{scenario.name}: a network of {_count(len(scenario.reaches), 'reach')}, {_count(cells, 'cell')}, "
             f"{_count(len(scenario.junctions), 'junction')}, {_count(len(scenario.structures), 'structure')}"
             + (f" ({scenario.description})" if scenario.description else "")]
    for i, a in enumerate(scenario.reaches):
        x = np.asarray(a["nodes"])
        label, text = _geometry_of(a.get("section"), a.get("sections"), a.get("width"))
        lines.append(f"  reach {a['name']:<12} {x.size - 1} cells, x = {x[0]:g} .. {x[-1]:g} m, "
                     + (text if label == "width" else f"{label} {text}"))
        lines.extend(f"    table {key[len(f'reach[{i}].'):]:<10} from {source}: {columns}"
                     for key, source, columns in scenario.inputs
                     if key.startswith(f"reach[{i}].section") and source != "inline")
        for end in ("upstream", "downstream"):
            if a.get(end) is not None:
                lines.append(f"    {end:<16} {describe_boundary(a[end])}")
                lines.extend("  " + t for t in _tables(scenario.inputs, f"reach[{i}].boundary.{end}"))
    for j in scenario.junctions:
        lines.append(f"  {'junction ' + j['name']:<18} joins {', '.join(j['ends'])}"
                     + (f", storage {j['storage']:g} m2" if j["storage"] else ""))
    for kind, args in scenario.structures:
        lines.append(f"  {kind + ' ' + args['name']:<18} on {args['reach']} at x = {args['x']:g} m")
    for reach, inflow in getattr(scenario, "lateral", ()):
        lines.append(f"  lateral on {reach:<7} {_inflow(inflow)}")
    if scenario.gauges:
        every = "every step" if scenario.gauge_interval is None else f"every {scenario.gauge_interval:g} s"
        lines.append("  gauges             " + ", ".join(f"{n} ({r} x = {gx:g} m)" for n, r, gx in scenario.gauges)
                     + f", {every}")
    lines.append(_numerics(scenario.numerics))
    lines.extend(_times(scenario))
    lines.extend(_files(files))
    return "\n".join(lines)
