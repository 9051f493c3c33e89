"""A channel's cross sections as the engine takes them.

``Simulation(..., section=shape)`` gives a prismatic channel: every element
and every node has the same section, its lowest point on the bed.
``Simulation(..., sections=[(x, CrossSection), ...])`` gives surveyed
sections at chainages, blended between them (`SectionSeries`); the bed is
their lowest point. `ChannelSections` holds what the scheme uses:

* one table per node (the face's section): the series' section at the node;
* one table per element: the blend at theta = 1/2 of its two nodes'
  tables, whose lowest point is the mean of theirs (the element's bed), so
  that A_k(h) is the mean of the two end sections' areas at equal depth;
* each element's friction coefficients per subsection (the sections' own
  Manning n, or the run's law and coefficient on every subsection).

The state is the wetted area A (m^2) and the discharge Q (m^3/s) of every
element; its depth is the element table's depth of A. See ``engine``
("Channels of cross sections") for the scheme.
"""

from __future__ import annotations

import numpy as np

from .._numbers import plain
from .sections import (CONVEYANCE_LAWS, PackedSections, SectionSeries, Table, _Section, _three,
                       _total, _LAW_CODES)

__all__ = ["ChannelSections", "channel_sections", "section_boundary", "section_rating"]


def _totals(table: Table) -> Table:
    """The table of one subsection holding the sums of ``table``'s."""
    if table.subsections == 1:
        return table
    return Table(table.depths, _total(table.top)[None], _total(table.dtop)[None], _total(table.perimeter)[None],
                 _total(table.dperimeter)[None])


class ChannelSections:
    """The sections of a chain of elements on ``nodes`` (see the module).

    Attributes: ``section`` (the one shape of a prismatic channel, or None),
    ``series`` (the `SectionSeries`, or None), ``bed_nodes`` (the lowest point
    at every node), ``element_tables`` and ``node_tables`` (`Table` per
    element and node), ``own_manning`` (whether the sections carry their own
    Manning n).
    """

    def __init__(self, nodes, *, section=None, series=None, bed_nodes=None) -> None:
        nodes = np.asarray(nodes, dtype=np.float64)
        n = nodes.size - 1
        self.section, self.series = section, series
        if section is not None:
            table = section.table
            self._unique = [table]
            self.node_index = np.zeros(n + 1, dtype=np.int32)
            self.element_index = np.zeros(n, dtype=np.int32)
            self.bed_nodes = np.asarray(bed_nodes, dtype=np.float64)
        else:
            node_tables = [series.table(float(x)) for x in nodes]
            if len({t.subsections for t in node_tables}) > 1:
                node_tables = [_three(t) for t in node_tables]
            element_tables = [a.blend(b, 0.5) for a, b in zip(node_tables[:-1], node_tables[1:])]
            self._unique = node_tables + element_tables
            self.node_index = np.arange(n + 1, dtype=np.int32)
            self.element_index = np.arange(n + 1, 2 * n + 1, dtype=np.int32)
            self.bed_nodes = np.asarray(series.bottom(nodes), dtype=np.float64)
        roughness = np.stack([self._unique[i].roughness for i in self.element_index])
        self.own_manning = bool(np.all(np.isfinite(roughness)))
        self._roughness = roughness
        self.packed = PackedSections(self._unique)
        self.flux = PackedSections([_totals(t) for t in self._unique])
        for a in (self.node_index, self.element_index, self.bed_nodes):
            a.flags.writeable = False

    @property
    def subsections(self) -> int:
        """Subsections of every table (1, or 3 with banks)."""
        return self.packed.subsections

    @property
    def node_tables(self) -> list:
        """The section `Table` of every node."""
        return [self._unique[i] for i in self.node_index]

    @property
    def element_tables(self) -> list:
        """The section `Table` of every element."""
        return [self._unique[i] for i in self.element_index]

    def coefficients(self, law: str, given) -> np.ndarray:
        """Each element's friction coefficient per subsection, (N, subsections):
        the sections' own Manning n, or the run's ``given`` (N values) on
        every subsection."""
        if self.own_manning:
            return np.ascontiguousarray(self._roughness, dtype=np.float64)
        c = np.asarray(given, dtype=np.float64)
        return np.ascontiguousarray(np.repeat(c[:, None], self.subsections, axis=1))

    # ---- the elements' hydraulics ------------------------------------------
    def area(self, h):
        """Wetted area (m^2) of every element at depths h (..., N)."""
        return self._at(self.packed.area, h)

    def depth(self, area):
        """Depth (m) of every element holding the areas ``area`` (..., N)."""
        return self._at(self.flux.depth, area)

    def top_width(self, h):
        """Top width (m) of every element at depths h (..., N)."""
        return self._at(self.packed.top_width, h)

    def wetted_perimeter(self, h):
        """Wetted perimeter (m) of every element at depths h (..., N)."""
        return self._at(self.packed.wetted_perimeter, h)

    def hydraulic_radius(self, h):
        """Hydraulic radius A / P (m) of every element at depths h (0 where dry)."""
        a, p = self.area(h), self.wetted_perimeter(h)
        with np.errstate(divide="ignore", invalid="ignore"):
            return np.where(p > 0.0, a / p, 0.0)

    def _at(self, what, values):
        v = np.asarray(values, dtype=np.float64)
        index = np.broadcast_to(self.element_index, v.shape)
        return what(index, v)

    def friction_rate(self, g: float, law: str, coefficients, area, Q, epsilon: float):
        """dQ/dt of friction at its explicit rate per element, -g A |Q| Q / K^2
        (-g A Q / K for the linear law), 0 where there is none or the element
        is dry."""
        area, Q = np.asarray(area, dtype=np.float64), np.asarray(Q, dtype=np.float64)
        c = np.asarray(coefficients, dtype=np.float64).reshape(area.size, -1)
        h = self.depth(area)
        rough = np.all(c > 0.0, axis=1) & (h >= epsilon)
        k = np.empty_like(area)
        rows, which = np.unique(c, axis=0, return_inverse=True)
        for i, row in enumerate(rows):  # the elements that share coefficients, at once
            at = np.flatnonzero(which.reshape(-1) == i)
            k[at] = self.packed.conveyance(self.element_index[at], h[at], law, row, g)
        rate = np.zeros_like(area)
        with np.errstate(divide="ignore", invalid="ignore"):
            r = -g * area * Q / k if law == "linear" else -g * area * np.abs(Q) * Q / (k * k)
        rate[rough] = r[rough]
        return rate

    def end_table(self, end: int) -> Table:
        """The section table of the upstream (0) or downstream (1) end node."""
        return self._unique[int(self.node_index[0 if end == 0 else -1])]

    def engine_arrays(self, law: str, given, ends=None) -> tuple:
        """The arguments of ``Engine.set_sections`` for this chain, cut into
        parts at the nodes ``ends`` (first 0, last N; None: one part)."""
        n = self.element_index.size
        ends = [0, n] if ends is None else list(ends)
        parts = len(ends) - 1
        faces = np.concatenate([self.node_index[a:b + 1] for a, b in zip(ends[:-1], ends[1:])])
        arrays = (np.ascontiguousarray(self.element_index), np.ascontiguousarray(faces, dtype=np.int32),
                  self.coefficients(law, given).reshape(-1), _LAW_CODES[law],
                  np.zeros(2 * n), np.zeros(2 * parts), np.zeros(2 * n), np.zeros(2 * parts),
                  np.ones(2 * n), np.ones(2 * parts), np.zeros(2 * (n + parts)), np.ones(n), np.ones(n))
        return (self.flux.tables, self.packed.tables) + arrays


def channel_sections(nodes, section, sections, bed_nodes):
    """The `ChannelSections` of ``section=`` / ``sections=`` on ``nodes``
    (None when neither is given), checked."""
    if section is not None and sections is not None:
        raise ValueError("give section= (one shape along the channel) or sections= (surveyed sections at "
                         "chainages), not both")
    if section is not None:
        if not isinstance(section, _Section):
            raise ValueError(f"section must be a Trapezoid or a CrossSection, got {plain(section)}")
        return ChannelSections(nodes, section=section, bed_nodes=bed_nodes)
    if sections is not None:
        series = sections if isinstance(sections, SectionSeries) else SectionSeries(sections)
        return ChannelSections(nodes, series=series)
    return None


#: Depths of an outlet's rating table in a channel of sections: this many
#: steps from 0 to RATING_DEPTH, and every depth where the section's pieces
#: start (the rating is linear in between and continued above).
RATING_STEPS = 16000
RATING_DEPTH = 40.0


def section_rating(table: Table, law: str, coefficient: float, slope: float, g: float):
    """(depths, Q): the rating table of an outlet at the end of a section
    whose table is ``table``: the normal depth's uniform flow
    Q = K(h) S^e (law "manning", "chezy", "darcy"), or with law "critical"
    the critical flow Q = sqrt(g A^3 / T)."""
    top = max(RATING_DEPTH, 4.0 * float(table.depths[-1]))
    h = np.union1d(np.linspace(0.0, top, RATING_STEPS + 1), table.depths)
    if law == "critical":
        a, t = table.area_at(h), table.top_width_at(h)
        with np.errstate(divide="ignore", invalid="ignore"):
            q = np.where(t > 0.0, np.sqrt(g * a * a * a / t), 0.0)
    else:
        from .sections import Trapezoid  # any section: the conveyance of this table
        holder = Trapezoid.__new__(Trapezoid)
        holder.table = table
        coefficients = coefficient if np.all(np.isnan(table.roughness)) else None
        q = holder.conveyance(h, law, coefficients, g) * slope ** CONVEYANCE_LAWS[law]
    q = np.maximum.accumulate(np.where(np.isfinite(q), q, 0.0))
    q[0] = 0.0
    return h, q


def section_boundary(boundary, table: Table, g: float):
    """A boundary as the engine takes it at a channel end of section
    ``table``: discharges are Q (m^3/s); a normal-depth or critical-depth
    outlet becomes the rating table of the section (``section_rating``); a
    rating's discharges are Q."""
    from .boundaries import CriticalDepth, Discharge, NormalDepth, Rating

    if isinstance(boundary, Discharge) and not boundary.total:
        raise ValueError("a channel of sections takes a discharge boundary as Discharge(Q=...) in m^3/s")
    if isinstance(boundary, (NormalDepth, CriticalDepth)):
        if isinstance(boundary, NormalDepth):
            h, q = section_rating(table, boundary.law, boundary.coefficient, boundary.slope, g)
        else:
            h, q = section_rating(table, "critical", 0.0, 1.0, g)
        return Rating(np.column_stack([h, q]))
    if isinstance(boundary, Discharge):
        return boundary.per_unit_width(1.0)
    return boundary
