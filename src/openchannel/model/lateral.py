"""Lateral inflows: water that enters the channel from the side.

Two kinds, each with a rate that is a constant, a function of time t (s) or a
table of (t, value) rows (see ``TimeSeries``), never negative:

* ``PointInflow(x, q)``: a tributary or outfall at x (m), bringing q (m^2/s
  per unit width of the channel, the unit of every discharge of the model)
  into the element that holds x;
* ``ReachInflow(start, end, rate)``: inflow spread evenly along the reach
  start <= x <= end (m), ``rate`` in m^2/s per metre of channel (per unit
  width: m/s), each element taking the part that overlaps it.

In a channel of cross sections (``section=`` or ``sections=``) there is no
width to share a discharge over: a point inflow's q is the whole discharge
it brings (m^3/s), a reach inflow's rate is in m^3/s per metre of channel.

Both enter the mass equation only, dA/dt = ... + (inflow per unit length),
as a source in every stage. The water enters with no velocity along the
channel, so it brings no momentum: dQ/dt has no lateral term (the inflow
slows the flow that must carry it on). The rates are never negative, so an
element's height cannot be driven below zero by them. The volume they bring
in counts as inflow in the step diagnostics, so that the continuity error
stays the change in stored volume less the net inflow.
"""

from __future__ import annotations

import math
from collections.abc import Mapping

import numpy as np

from .._numbers import is_number, plain
from .boundaries import TimeSeries

__all__ = ["PointInflow", "ReachInflow", "make_lateral", "make_laterals"]


def _place(value, what: str) -> float:
    if not is_number(value) or not math.isfinite(float(value)):
        raise ValueError(f"{what} must be a finite number (m), got {plain(value)}")
    return float(value)


def _rate(given, what: str) -> TimeSeries:
    series = TimeSeries(given, what)
    values = [series.constant] if series.kind == "constant" else (
        series.values if series.kind == "table" else [])
    if any(v < 0.0 for v in values):
        raise ValueError(f"{what}: a lateral inflow is not negative, got {plain(min(values))}")
    return series


class PointInflow:
    """Inflow ``q`` (m^2/s per unit width; a constant, function of time or
    table) at ``x`` (m), into the element that holds x (the downstream one
    at a node between two)."""

    kind = "point"

    def __init__(self, x, q) -> None:
        self.x = _place(x, "point inflow x")
        self.q = _rate(q, "point inflow q")

    @property
    def series(self) -> TimeSeries:
        """The inflow in time (m^2/s)."""
        return self.q

    def shares(self, nodes):
        """(first element, per-element shares (1/m), length): the engine's
        form; ValueError when x lies outside the channel."""
        nodes = np.asarray(nodes, dtype=np.float64)
        if not nodes[0] <= self.x <= nodes[-1]:
            raise ValueError(f"point inflow x = {plain(self.x)} m lies outside the channel "
                             f"[{plain(float(nodes[0]))}, {plain(float(nodes[-1]))}] m")
        k = int(min(np.searchsorted(nodes, self.x, side="right") - 1, nodes.size - 2))
        return k, np.array([1.0 / (nodes[k + 1] - nodes[k])]), 1.0

    def scaled(self, factor: float) -> "PointInflow":
        """The same inflow times ``factor``."""
        return PointInflow(self.x, self.q.scaled(factor))

    def replaced(self, value) -> "PointInflow":
        """The same place with the inflow ``value``."""
        return PointInflow(self.x, value)

    def __eq__(self, other):
        return type(other) is PointInflow and (self.x, self.q) == (other.x, other.q)

    __hash__ = None

    def __repr__(self) -> str:
        return f"PointInflow({self.x!r}, q={self.q!r})"


class ReachInflow:
    """Inflow spread along ``start`` <= x <= ``end`` (m) at ``rate`` (m^2/s per
    metre of channel, per unit width; a constant, function of time or
    table); the reach lies within the channel."""

    kind = "reach"

    def __init__(self, start, end, rate) -> None:
        self.start = _place(start, "reach inflow start")
        self.end = _place(end, "reach inflow end")
        if not self.end > self.start:
            raise ValueError(f"reach inflow: end ({plain(self.end)} m) must lie after start "
                             f"({plain(self.start)} m)")
        self.rate = _rate(rate, "reach inflow rate")

    @property
    def series(self) -> TimeSeries:
        """The inflow per metre in time (m^2/s per m)."""
        return self.rate

    def shares(self, nodes):
        """(first element, overlap / dx per element fed, length of the reach
        summed over them): the engine's form; ValueError when the reach does
        not lie within the channel."""
        nodes = np.asarray(nodes, dtype=np.float64)
        if self.start < nodes[0] or self.end > nodes[-1]:
            raise ValueError(f"reach inflow [{plain(self.start)}, {plain(self.end)}] m does not lie "
                             f"within the channel [{plain(float(nodes[0]))}, {plain(float(nodes[-1]))}] m")
        overlap = np.minimum(nodes[1:], self.end) - np.maximum(nodes[:-1], self.start)
        fed = np.flatnonzero(overlap > 0.0)
        first, last = int(fed[0]), int(fed[-1])
        part = np.maximum(overlap[first:last + 1], 0.0)
        length = 0.0
        for v in part.tolist():  # in element order, as the engine sums
            length += v
        return first, part / np.diff(nodes)[first:last + 1], length

    def scaled(self, factor: float) -> "ReachInflow":
        """The same inflow times ``factor``."""
        return ReachInflow(self.start, self.end, self.rate.scaled(factor))

    def replaced(self, value) -> "ReachInflow":
        """The same reach with the rate ``value``."""
        return ReachInflow(self.start, self.end, value)

    def __eq__(self, other):
        return type(other) is ReachInflow and (self.start, self.end, self.rate) == \
            (other.start, other.end, other.rate)

    __hash__ = None

    def __repr__(self) -> str:
        return f"ReachInflow({self.start!r}, {self.end!r}, rate={self.rate!r})"


def make_lateral(given):
    """A lateral inflow from a ``PointInflow``, a ``ReachInflow`` or a mapping:
    ``{"x": 300, "q": 0.2}`` or ``{"start": 100, "end": 400, "rate": 1e-3}``."""
    if isinstance(given, (PointInflow, ReachInflow)):
        return given
    if not isinstance(given, Mapping):
        raise ValueError(f"a lateral inflow is a PointInflow, a ReachInflow or a mapping, got {plain(given)}")
    keys = set(given)
    if keys == {"x", "q"}:
        return PointInflow(given["x"], given["q"])
    if keys == {"start", "end", "rate"}:
        return ReachInflow(given["start"], given["end"], given["rate"])
    raise ValueError("a lateral inflow mapping has the keys x and q (a point) or start, end and "
                     f"rate (a reach); got {', '.join(sorted(map(str, keys))) or 'none'}")


def make_laterals(given) -> tuple:
    """A tuple of lateral inflows from None, one inflow or a sequence of them."""
    if given is None:
        return ()
    if isinstance(given, (PointInflow, ReachInflow, Mapping)):
        given = [given]
    try:
        items = list(given)
    except TypeError:
        raise ValueError(f"lateral must be an inflow or a sequence of them, got {plain(given)}") from None
    return tuple(make_lateral(g) for g in items)
