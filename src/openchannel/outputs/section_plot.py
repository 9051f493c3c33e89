"""The figure of a cross section: its outline and the water at given stages.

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

__all__ = ["outline", "section_figure", "symmetric_outline"]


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

    low = section.bottom if isinstance(section, CrossSection) else float(bottom)
    levels = {str(k): float(v) for k, v in stages.items()}
    for name, w in levels.items():
        if not np.isfinite(w):
            raise ValueError(f"the stage {name!r} must be a finite number, got {w}")
    top = max([low + 1e-9] + list(levels.values()))
    span = top - low
    s, z = outline(section, top + 0.1 * span, low)
    fig = Figure(figsize=(8.0, 4.0), layout="constrained")
    FigureCanvasAgg(fig)
    ax = fig.subplots()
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
    return fig
