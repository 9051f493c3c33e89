"""The figure of a cross section: its outline and the water at given stages.

``Result.plot_section(x, time=...)`` draws a run's section at chainage x
(`result_section_figure`): the element's section, the water at an output
time and at the highest stage it reached.

``section_figure(section, {"t = 3600 s": 2.1, "maximum": 2.8})`` draws the
outline of a `~openchannel.model.sections.CrossSection` (or a
`~openchannel.model.sections.Trapezoid` on its bed at ``bottom``), continued
in vertical walls above its ends as the model continues it, and fills the
water below each stage, each in its colour, the lower stages drawn over the
higher; the wetted area and top width of each stage are in the legend. The
filled area is the section's wetted area at that stage. matplotlib is
needed.
"""

from __future__ import annotations

from typing import Mapping, Optional

import numpy as np

from ..model.sections import CrossSection, Table, Trapezoid

__all__ = ["draw_result_section", "draw_section", "element_section", "outline", "result_section_figure",
           "section_figure", "sections_figure", "stacked_sections", "symmetric_outline", "write_sections"]


def symmetric_outline(table: Table, top: float, bottom: float = 0.0) -> tuple[np.ndarray, np.ndarray]:
    """(station, elevation) of a section known by its `Table` alone (a blend
    of two surveyed sections, say), drawn symmetric about station 0: at every
    height its width is the table's top width, so the water it holds below a
    stage is the table's wetted area there. ``top`` is the elevation it is
    drawn up to, ``bottom`` that of its lowest point."""
    rise = max(float(top) - float(bottom), 0.0)
    depths = table.depths[table.depths <= rise]
    below, above = [], []  # the top width just below and just above each piece's bottom
    for k, d in enumerate(depths):
        below.append(float(table.top_width_at(d)) if k == 0 else
                     float(np.sum(table.top[:, k - 1] + table.dtop[:, k - 1] * (d - depths[k - 1]))))
        above.append(float(np.sum(table.top[:, k])))
    widths, levels = [], []
    for d, lo, hi in zip(depths, below, above):
        widths += [lo, hi]
        levels += [d, d]
    widths.append(float(table.top_width_at(rise)))
    levels.append(rise)
    half = 0.5 * np.array(widths)
    z = bottom + np.array(levels)
    return np.concatenate([-half[::-1], half]), np.concatenate([z[::-1], z])


def outline(section, top: float, bottom: float = 0.0) -> tuple[np.ndarray, np.ndarray]:
    """(station, elevation) of the section's outline, with its walls up to ``top``
    (m above the datum). A trapezoid stands with its bottom at ``bottom`` and
    its left toe at station 0."""
    if isinstance(section, CrossSection):
        s, z = section.station, section.elevation
    elif isinstance(section, Table):
        return symmetric_outline(section, top, bottom)
    elif isinstance(section, Trapezoid):
        b, ml, mr = section.bottom_width, section.left_slope, section.right_slope
        rise = max(top - bottom, 0.0)
        s = np.array([-ml * rise, 0.0, b, b + mr * rise])
        z = np.array([bottom + rise, bottom, bottom, bottom + rise])
    else:
        raise ValueError(f"not a cross section: {section!r}")
    high = max(float(top), float(z[0]), float(z[-1]))
    return np.concatenate([[s[0]], s, [s[-1]]]), np.concatenate([[high], z, [high]])


def section_figure(section, stages: Mapping[str, float], *, bottom: float = 0.0, title: Optional[str] = None):
    """A matplotlib Figure of ``section`` with the water at each of ``stages``
    (label -> stage in m above the datum). ``section`` is a `CrossSection`,
    a `Trapezoid` or a `Table` (drawn by `symmetric_outline`) whose lowest
    point is at ``bottom``. Its axes are labelled "section"."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    fig = Figure(figsize=(8.0, 4.0), layout="constrained")
    FigureCanvasAgg(fig)
    draw_section(fig.subplots(), section, stages, bottom=bottom, title=title)
    return fig


def draw_section(ax, section, stages: Mapping[str, float], *, bottom: float = 0.0, title: Optional[str] = None):
    """Draw ``section`` and the water at ``stages`` into the axes ``ax``, as `section_figure` does."""
    low = section.bottom if isinstance(section, CrossSection) else float(bottom)
    levels = {str(k): float(v) for k, v in stages.items()}
    for name, w in levels.items():
        if not np.isfinite(w):
            raise ValueError(f"the stage {name!r} must be a finite number, got {w}")
    top = max([low + 1e-9] + list(levels.values()))
    span = top - low
    s, z = outline(section, top + 0.1 * span, low)
    colours = ("#3b75af", "#7fb2e5", "#b6d7f2", "#d8e9f7")
    for k, (name, w) in enumerate(sorted(levels.items(), key=lambda item: -item[1])):
        depth = max(w - low, 0.0)
        table = section if isinstance(section, Table) else section.table
        label = (f"{name}: stage {w:.3f} m, A = {float(table.area_at(depth)):.4g} m², "
                 f"T = {float(table.top_width_at(depth)):.4g} m")
        ax.fill_between(s, z, w, where=z < w, interpolate=True, color=colours[min(k, len(colours) - 1)],
                        alpha=0.9, lw=0, label=label)
    ax.plot(s, z, color="k", lw=1.4)
    if isinstance(section, CrossSection) and section.banks is not None:
        for b in section.banks:
            ax.axvline(b, color="0.5", lw=0.8, ls=":")
    ax.set_xlabel("station (m)")
    ax.set_ylabel("elevation (m)")
    ax.set_title(title or "cross section", fontsize="medium")
    if levels:
        ax.legend(fontsize="small", loc="best")
    ax.grid(True, lw=0.4, alpha=0.5)
    ax.set_label("section")


def element_section(result, x: float) -> tuple:
    """(k, section, bottom) of a run's element k at chainage x: its
    `CrossSection` (placed with its lowest point at the element's),
    `Trapezoid` or `Table` (an element between surveyed sections), and the
    elevation of its lowest point; a rectangle is the trapezoid of its width
    with upright sides."""
    nodes = getattr(result, "nodes", None)
    if nodes is None:
        raise ValueError("this result has no node coordinates; it was not made by Simulation.run")
    x = float(x)
    if not nodes[0] <= x <= nodes[-1]:
        raise ValueError(f"x = {x:g} m lies outside the channel [{nodes[0]:g}, {nodes[-1]:g}] m")
    k = int(min(max(np.searchsorted(nodes, x, side="right") - 1, 0), nodes.size - 2))
    bottom = float(result.z[k])
    channel = getattr(result, "channel_sections", None)
    if channel is None:
        widths = getattr(result, "widths", None)
        b = widths.elements[k] if widths is not None else np.broadcast_to(result.width, result.x.shape)[k]
        return k, Trapezoid(float(b), side_slope=0.0), bottom
    shape = channel.section
    if isinstance(shape, CrossSection):
        lift = bottom - shape.bottom
        return k, CrossSection(shape.station, shape.elevation + lift, manning=shape.manning,
                               banks=shape.banks), bottom
    if shape is not None:
        return k, shape, bottom
    return k, channel.element_tables[k], bottom


def result_section_figure(result, x: float, time: Optional[float] = None, *, name: str = "openchannel"):
    """The figure of the cross section of a run's element at chainage x:
    its outline, the water at the output time nearest ``time`` (default:
    the last) and at the highest stage it reached (the envelope's, taken
    after every step; the highest output's without an envelope)."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    fig = Figure(figsize=(8.0, 4.0), layout="constrained")
    FigureCanvasAgg(fig)
    draw_result_section(fig.subplots(), result, x, time, name=name)
    return fig


def draw_result_section(ax, result, x: float, time: Optional[float] = None, *, name: str = "openchannel"):
    """Draw the figure of `result_section_figure` into the axes ``ax``."""
    k, section, bottom = element_section(result, x)
    times = np.asarray(result.times, dtype=np.float64)
    if times.size == 0:
        raise ValueError("the result holds no output time")
    i = times.size - 1 if time is None else int(np.argmin(np.abs(times - float(time))))
    envelope = getattr(result, "envelope", None)
    if envelope is not None:
        high, when = float(envelope.max_stage[k]), float(envelope.max_stage_time[k])
    else:
        j = int(np.argmax(result.stage[:, k]))
        high, when = float(result.stage[j, k]), float(times[j])
    stages = {f"t = {times[i]:g} s": float(result.stage[i, k]), f"maximum (t = {when:g} s)": high}
    title = (f"{name}: the section at x = {result.x[k]:g} m (element {k}), lowest point {bottom:.3f} m"
             + ("\n(between surveyed sections: drawn symmetric, its top width at every level)"
                if isinstance(section, Table) else ""))
    draw_section(ax, section, stages, bottom=bottom, title=title)


def sections_figure(record):
    """The figure of ``openchannel run`` for a channel of cross sections: the
    section at each gauge station (at the middle of the channel without
    gauges), with the water at the last output time and at its highest."""
    result = record.result
    table = getattr(result, "gauges", None)
    places = [(n, float(x)) for n, x in zip(table.names, table.x) if n not in ("upstream", "downstream")] \
        if table is not None else []
    if not places:
        nodes = np.asarray(record.nodes, dtype=np.float64)
        places = [("middle", 0.5 * (nodes[0] + nodes[-1]))]
    return stacked_sections([(result, x, f"{record.name}, {station}") for station, x in places])


def stacked_sections(items):
    """A Figure of the sections of ``items``, (result, chainage x, title),
    one above the other, each drawn as `draw_result_section` draws it (the
    result a channel's `Result` or one reach's of a network)."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    fig = Figure(figsize=(8.0, 3.6 * len(items)), layout="constrained")
    FigureCanvasAgg(fig)
    axes = np.atleast_1d(fig.subplots(len(items), 1))
    for ax, (result, x, title) in zip(axes, items):
        draw_result_section(ax, result, x, name=title)
    return fig


def write_sections(record, path):
    """The `sections_figure` of a run as a PNG file."""
    from pathlib import Path

    path = Path(path)
    sections_figure(record).savefig(path, format="png", dpi=110)
    return path
