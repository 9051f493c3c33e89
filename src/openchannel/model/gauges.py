"""Gauges: time series of the flow at named stations and at both boundaries.

A run asked for gauges (``Simulation.run(..., gauges=...)``) records, at
each station and at the two boundaries, the stage w = z + h, the depth h,
the velocity u and the discharge per unit width q, and returns them as the
result's ``gauges``, a `GaugeTable`.

Where
-----
A station at x between the centroids x_L < x_R of two neighbouring elements
takes v_L + w (v_R - v_L), w = (x - x_L) / (x_R - x_L), of each quantity's
element values, each interpolated on its own (so a linear field is read
exactly and a constant one bit for bit; u is the elements' velocity, not
q / h of the interpolated values). A station at a centroid takes that
element's values; one between an end node and its element's centroid takes
the end element's values. A station outside [x_0, x_N] is an error.

The boundaries are two more stations, named ``upstream`` (at x_0) and
``downstream`` (at x_N): the values of their end elements, except the
discharge, which is the complete mass flux through the boundary face over the
step that ends at the recorded time (the mean over its stages, positive in
+x). The mass balance counts exactly this flux, so the volume that entered is
the sum of q dt; at a discharge boundary that brings water in it is the
imposed discharge. At the start of the run, before any step, it is the
boundary face's flux of the initial state.

When
----
Every step by default: the state at the start of the run and at the end of
every step. With ``gauge_interval`` = dt_g: at the start of the run, at every
whole multiple k dt_g of the interval after it and at the end of the run,
each interpolated linearly in time between the ends of the two steps around
it (exact when a step ends on it). The multiples are counted from t = 0, so
a run continued from a saved state samples at the times the whole run does.
The steps themselves are never shortened for a gauge, so a run gives the same
flow with and without gauges, bit for bit.

The native engine records each step's gauge row in its loop (a plain pass
over the arrays, see ``src/engine/gauges.cpp``), so gauges cost a few
operations per station and step and do not bring the steps back to Python.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Mapping, Optional, Sequence

import numpy as np

from .._names import require_name
from .._numbers import is_number, plain
from ..outputs.cf import BOUNDARY_STATIONS, GAUGE_VARIABLES

__all__ = ["BOUNDARY_STATIONS", "GAUGE_QUANTITIES", "GaugePlan", "GaugeRecorder", "GaugeTable", "Peak",
           "plan_gauges", "station_widths"]

#: The recorded quantities, in the engine's row order (the total discharge
#: is width * q).
GAUGE_QUANTITIES = tuple(GAUGE_VARIABLES)[:4]


@dataclass(frozen=True)
class GaugePlan:
    """Where the stations lie: names (the user's, then the boundaries), x,
    and for the user's stations the elements left and right of each and the
    weight of the right one."""

    names: tuple
    x: np.ndarray
    left: np.ndarray
    right: np.ndarray
    weight: np.ndarray

    @property
    def width(self) -> int:
        """Values of one row: every quantity at every station."""
        return len(GAUGE_QUANTITIES) * len(self.names)

    def engine_form(self, rows: np.ndarray) -> tuple:
        """The plan and the rows to fill, as the engine takes them."""
        return (self.left, self.right, self.weight, rows)


def _stations(given) -> list:
    """(name, x) pairs from a mapping name -> x or a sequence of pairs."""
    if isinstance(given, Mapping):
        return list(given.items())
    if isinstance(given, (str, bytes)) or not isinstance(given, Sequence):
        raise ValueError(f"gauges must be a mapping of name to x or a sequence of (name, x) pairs, "
                         f"got {plain(given)}")
    pairs = []
    for item in given:
        if isinstance(item, (str, bytes)) or not isinstance(item, Sequence) or len(item) != 2:
            raise ValueError(f"a gauge is a (name, x) pair, got {plain(item)}")
        pairs.append(tuple(item))
    return pairs


def station_widths(plan: GaugePlan, elements: np.ndarray, ends) -> np.ndarray:
    """The width at each station of ``plan`` in a channel of element widths
    ``elements``: interpolated between the two elements as the recorded
    values are, and at the boundaries the face widths ``ends``."""
    b = np.asarray(elements, dtype=np.float64)
    inner = b[plan.left] + plan.weight * (b[plan.right] - b[plan.left])
    return np.concatenate([inner, np.asarray(ends, dtype=np.float64)])


def plan_gauges(given, centroids: np.ndarray, nodes: np.ndarray) -> GaugePlan:
    """The `GaugePlan` of stations given as a mapping name -> x (m) or a
    sequence of (name, x) pairs; ValueError for a bad name or position."""
    pairs = _stations(given)
    names, xs = [], []
    for name, x in pairs:
        require_name(name, "a gauge's name")
        if name in BOUNDARY_STATIONS:
            raise ValueError(f"gauge {name!r}: the boundaries are recorded as the stations "
                             f"{' and '.join(BOUNDARY_STATIONS)}; give this one another name")
        if name in names:
            raise ValueError(f"gauge {name!r} is given twice")
        if not (is_number(x) and math.isfinite(x)):
            raise ValueError(f"gauge {name!r}: x must be a finite number (m), got {plain(x)}")
        x = float(x)
        if not nodes[0] <= x <= nodes[-1]:
            raise ValueError(f"gauge {name!r}: x = {x:g} m lies outside the channel "
                             f"[{nodes[0]:g}, {nodes[-1]:g}] m")
        names.append(name)
        xs.append(x)
    x = np.array(xs, dtype=np.float64)
    c = np.asarray(centroids, dtype=np.float64)
    # the element at or left of x; beyond the end centroids the end elements
    left = np.clip(np.searchsorted(c, x, side="right") - 1, 0, c.size - 1)
    right = np.minimum(left + 1, c.size - 1)
    inside = (x > c[left]) & (right > left)
    weight = np.zeros_like(x)
    weight[inside] = (x[inside] - c[left[inside]]) / (c[right[inside]] - c[left[inside]])
    right = np.where(inside, right, left)
    return GaugePlan(tuple(names) + BOUNDARY_STATIONS, np.concatenate([x, [nodes[0], nodes[-1]]]),
                     left.astype(np.int32), right.astype(np.int32), weight)


@dataclass(frozen=True)
class Peak:
    """A station's largest stage and discharge (the value of largest
    magnitude, with its sign) and the first times they were reached."""

    name: str
    x: float
    stage: float
    stage_time: float
    discharge: float
    discharge_time: float


@dataclass
class GaugeTable:
    """The gauge records of a run: ``names`` and ``x`` (m) of the S stations
    (the boundaries ``upstream`` and ``downstream`` last), the times (s),
    and ``stage``, ``depth``, ``velocity`` and ``q`` (per unit width) of
    shape (times, S). ``discharge`` is ``width * q`` (m^3/s), with ``width``
    the channel's, or the S widths of the stations in a channel whose width
    varies (interpolated as the values are; a boundary's face width). See
    the module for where and when the values are taken."""

    names: tuple
    x: np.ndarray
    times: np.ndarray
    stage: np.ndarray
    depth: np.ndarray
    velocity: np.ndarray
    q: np.ndarray
    width: object = 1.0
    #: The sampling interval (s), or None when every step was recorded.
    interval: Optional[float] = None

    @property
    def discharge(self) -> np.ndarray:
        """Total discharge ``width * q`` (m^3/s), (times, stations)."""
        return self.width * self.q

    def index(self, name: str) -> int:
        """The column of station ``name``; KeyError names the stations."""
        try:
            return self.names.index(name)
        except ValueError:
            raise KeyError(f"no gauge {name!r}; the stations are {', '.join(self.names)}") from None

    def station(self, name: str) -> dict:
        """One station's series: time, stage, depth, velocity, q and discharge."""
        k = self.index(name)
        return {"time": self.times, "stage": self.stage[:, k], "depth": self.depth[:, k],
                "velocity": self.velocity[:, k], "q": self.q[:, k], "discharge": self.discharge[:, k]}

    def peaks(self) -> list:
        """A `Peak` per station, in order (an empty table has none)."""
        if self.times.size == 0:
            return []
        out = []
        discharge = self.discharge
        for k, name in enumerate(self.names):
            i = int(np.argmax(self.stage[:, k]))
            j = int(np.argmax(np.abs(discharge[:, k])))
            out.append(Peak(name, float(self.x[k]), float(self.stage[i, k]), float(self.times[i]),
                            float(discharge[j, k]), float(self.times[j])))
        return out


class GaugeRecorder:
    """Collects the gauge rows of a run, every step or sampled at an
    interval (see the module), and makes the `GaugeTable`."""

    def __init__(self, plan: GaugePlan, start: float, until: float, interval: Optional[float] = None) -> None:
        self.plan = plan
        self.interval = interval
        self.start = start
        self.until = until
        self._times: list = []
        self._rows: list = []
        self._last: Optional[tuple] = None  # (time, row) of the last step seen
        self._next = 0  # k of the next sample time k interval

    def buffer(self, rows: int) -> np.ndarray:
        """A (rows, width) array for the engine to fill."""
        return np.empty((rows, self.plan.width))

    def _sample_time(self, k: int) -> float:
        return min(k * self.interval, self.until)

    def add(self, times: np.ndarray, rows: np.ndarray) -> None:
        """Rows recorded at ``times`` (increasing, after those seen so far)."""
        times = np.asarray(times, dtype=np.float64)
        if times.size == 0:
            return
        if self.interval is None:
            self._times.append(times.copy())
            self._rows.append(np.array(rows[: times.size]))
        else:
            self._sample(times, rows[: times.size])
        self._last = (float(times[-1]), np.array(rows[times.size - 1]))

    def _sample(self, times: np.ndarray, rows: np.ndarray) -> None:
        if self._last is None:  # the start of the run: the first sample
            self._times.append(times[:1].copy())
            self._rows.append(np.array(rows[:1]))
            # the first multiple of the interval after the start
            k = math.floor(self.start / self.interval)
            while k > 0 and (k - 1) * self.interval > self.start:
                k -= 1
            while k * self.interval <= self.start:
                k += 1
            self._next = k
            self._last = (float(times[0]), np.array(rows[0]))
            times, rows = times[1:], rows[1:]
            if times.size == 0:
                return
        t_before, row_before = self._last
        wanted = []
        while True:
            t = self._sample_time(self._next)
            if t > times[-1]:
                break
            wanted.append(t)
            if t >= self.until:
                break
            self._next += 1
        if not wanted:
            return
        ts = np.array(wanted)
        all_times = np.concatenate([[t_before], times])
        all_rows = np.vstack([row_before[None, :], rows])
        i = np.searchsorted(all_times, ts, side="left")  # all_times[i - 1] < t <= all_times[i]
        a, b = all_rows[i - 1], all_rows[i]
        w = ((ts - all_times[i - 1]) / (all_times[i] - all_times[i - 1]))[:, None]
        values = np.where((ts == all_times[i])[:, None], b, a + w * (b - a))
        self._times.append(ts)
        self._rows.append(values)
        if wanted[-1] >= self.until:
            self._next = math.inf

    def table(self, width=1.0) -> GaugeTable:
        """The records so far; a sampled run that stopped early (steady, or
        a failure) ends with the state of its last step. ``width``: the
        channel's width, or the width at each station (see
        ``station_widths``)."""
        times = list(self._times)
        rows = list(self._rows)
        if self.interval is not None and self._last is not None:
            if not times or times[-1][-1] < self._last[0]:
                times.append(np.array([self._last[0]]))
                rows.append(self._last[1][None, :])
        s = len(self.plan.names)
        t = np.concatenate(times) if times else np.empty(0)
        r = np.vstack(rows) if rows else np.empty((0, self.plan.width))
        parts = r.reshape(t.size, len(GAUGE_QUANTITIES), s)
        columns = {name: np.ascontiguousarray(parts[:, k, :]) for k, name in enumerate(GAUGE_QUANTITIES)}
        if np.ndim(width) != 0 or width != 1.0:
            # the engine records the model's Q = b q (the faces' whole mass
            # fluxes at the ends): q is Q over the station's width
            columns["q"] = columns["q"] / np.asarray(width, dtype=np.float64)
        return GaugeTable(self.plan.names, self.plan.x.copy(), t, width=width, interval=self.interval,
                          **columns)
