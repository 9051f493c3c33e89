"""Cross sections of a channel: trapezoids and surveyed station-elevation lines.

A section is described over the depth h above its lowest point (m). What the
one-dimensional equations need of it are

* the wetted area A(h) (m^2) and the top width T(h) = dA/dh (m);
* the wetted perimeter P(h) (m), for the hydraulic radius R = A / P;
* the pressure integral I1(h) = integral from 0 to h of (h - eta) T(eta) deta
  (m^3), whose g-multiple is the hydrostatic thrust, dI1/dh = A;
* along a reach whose section changes, I2 = dI1/dx at constant depth (m^2),
  the thrust of the banks on the water (`SectionSeries.i2`).

For a polyline every one of these is a polynomial in h between the depths of
its vertices: T and P are linear there, A is quadratic and I1 cubic. A
`Table` stores them exactly, piece by piece (the values at the bottom of each
piece and the slopes of T and P over it), so nothing is interpolated and
A, T, P and I1 stay consistent with each other to round-off.

Surveyed sections
-----------------
``CrossSection(station, elevation)`` joins the surveyed points in order.
Stations run across the river from the left bank (looking downstream) and
may repeat (a vertical wall), never decrease. Above the lower of its two end
points the section is continued by vertical walls at the end stations, as
river models customarily do, so the tables exist at every depth. Water at a
stage w fills every part of the section below w (one level across the
section). ``banks=(left, right)`` split it into the left overbank, the main
channel and the right overbank at those stations; friction then sums the
subsections' conveyances, each with its own wetted perimeter (the vertical
lines between them carry no shear) and roughness: HEC-RAS's default method,
with each overbank taken as one subsection.

Conveyance
----------
With one friction coefficient per subsection i (R_i = A_i / P_i):

    Manning n:         K_i = A_i R_i^(2/3) / n_i,  Q = K sqrt(S)
    Chezy C:           K_i = C_i A_i R_i^(1/2),    Q = K sqrt(S)
    Darcy-Weisbach f:  K_i = A_i sqrt(8 g R_i / f_i), Q = K sqrt(S)
    linear k (m/s):    K_i = g A_i R_i / k_i,      Q = K S

and K the sum of the K_i; the friction slope is S_f = Q |Q| / K^2 (or Q / K
for the linear law). The normal depth carries Q at the bed slope; the
critical depth is where A^3 / T = Q^2 / g.
"""

from __future__ import annotations

import math
from typing import Optional

import numpy as np

from .. import _engine
from .._numbers import is_number, plain
from .widths import _column as widths_column

__all__ = ["Table", "Trapezoid", "CrossSection", "SectionSeries", "PackedSections", "section_from_dict",
           "CONVEYANCE_LAWS", "SUBSECTIONS"]

#: The subsections of a section with banks, left to right (looking downstream).
SUBSECTIONS = ("left", "channel", "right")

#: Friction laws of the conveyance, by name: the exponent of S in Q = K S^e.
CONVEYANCE_LAWS = {"manning": 0.5, "chezy": 0.5, "darcy": 0.5, "linear": 1.0}


class Table:
    """A section's properties over depth, exact piece by piece.

    ``depths`` (m + 1 values, from 0) are the bottoms of the pieces; the last
    piece runs to any depth. Per subsection s and piece k: ``area[s, k]``,
    ``top[s, k]`` and ``perimeter[s, k]`` at the piece's bottom (the limit
    from above), and ``dtop[s, k]``, ``dperimeter[s, k]`` their slopes over
    the piece; ``i1[k]`` the whole section's pressure integral there.
    ``roughness`` holds a Manning n per subsection (NaN where the section
    gives none). At a depth delta into piece k:

        A  = A_k + T_k delta + dT_k delta^2 / 2
        T  = T_k + dT_k delta
        P  = P_k + dP_k delta
        I1 = I1_k + A_k delta + T_k delta^2 / 2 + dT_k delta^3 / 6
    """

    __slots__ = ("depths", "area", "top", "dtop", "perimeter", "dperimeter", "i1", "roughness")

    def __init__(self, depths, top, dtop, perimeter, dperimeter, roughness=None) -> None:
        self.depths = np.array(depths, dtype=np.float64)
        self.top = np.array(top, dtype=np.float64, ndmin=2)
        self.dtop = np.array(dtop, dtype=np.float64, ndmin=2)
        self.perimeter = np.array(perimeter, dtype=np.float64, ndmin=2)
        self.dperimeter = np.array(dperimeter, dtype=np.float64, ndmin=2)
        subsections = self.top.shape[0]
        self.roughness = (np.full(subsections, np.nan) if roughness is None
                          else np.array(roughness, dtype=np.float64).reshape(subsections))
        steps = np.diff(self.depths)
        area = np.zeros_like(self.top)
        for k in range(steps.size):
            d = steps[k]
            area[:, k + 1] = area[:, k] + self.top[:, k] * d + 0.5 * self.dtop[:, k] * d * d
        self.area = area
        a, t, dt = _total(area), _total(self.top), _total(self.dtop)
        i1 = np.zeros(self.depths.size)
        for k in range(steps.size):
            d = steps[k]
            i1[k + 1] = i1[k] + a[k] * d + 0.5 * t[k] * d * d + dt[k] * d * d * d / 6.0
        self.i1 = i1
        for v in (self.depths, self.area, self.top, self.dtop, self.perimeter, self.dperimeter, self.i1,
                  self.roughness):
            v.flags.writeable = False

    @property
    def subsections(self) -> int:
        """The number of subsections (1, or 3 with banks)."""
        return self.top.shape[0]

    def _piece(self, h):
        h = np.asarray(h, dtype=np.float64)
        k = np.searchsorted(self.depths, h, side="right") - 1
        k = np.maximum(k, 0)
        return k, h - self.depths[k]

    def parts(self, h):
        """(A_s, P_s): the subsections' areas and wetted perimeters at depths h, shape (subsections, ...)."""
        k, d = self._piece(h)
        a = self.area[:, k] + self.top[:, k] * d + 0.5 * self.dtop[:, k] * d * d
        p = self.perimeter[:, k] + self.dperimeter[:, k] * d
        return a, p

    def area_at(self, h):
        """Wetted area A (m^2) at depths h."""
        k, d = self._piece(h)
        return _total(self.area[:, k] + self.top[:, k] * d + 0.5 * self.dtop[:, k] * d * d)

    def top_width_at(self, h):
        """Top width T (m) at depths h."""
        k, d = self._piece(h)
        return _total(self.top[:, k] + self.dtop[:, k] * d)

    def perimeter_at(self, h):
        """Wetted perimeter P (m) at depths h."""
        k, d = self._piece(h)
        return _total(self.perimeter[:, k] + self.dperimeter[:, k] * d)

    def i1_at(self, h):
        """Pressure integral I1 (m^3) at depths h."""
        k, d = self._piece(h)
        a, t, dt = _total(self.area[:, k]), _total(self.top[:, k]), _total(self.dtop[:, k])
        return self.i1[k] + a * d + 0.5 * t * d * d + dt * d * d * d / 6.0

    def depth_of(self, area):
        """The smallest depth at which the wetted area is ``area`` (the inverse of A(h))."""
        area = np.asarray(area, dtype=np.float64)
        a, t, dt = _total(self.area), _total(self.top), _total(self.dtop)
        # the piece whose areas reach ``area`` first: the smallest depth that holds it
        k = np.maximum(np.searchsorted(a, area, side="left") - 1, 0)
        extra = area - a[k]
        # the root of dT/2 d^2 + T d - extra = 0, in the form without cancellation
        root = t[k] + np.sqrt(t[k] * t[k] + 2.0 * dt[k] * extra)
        with np.errstate(divide="ignore", invalid="ignore"):
            d = np.where(root > 0.0, 2.0 * extra / root, 0.0)
        return self.depths[k] + d

    def blend(self, other: "Table", theta: float) -> "Table":
        """The section (1 - theta) self + theta other: at every depth its top
        width (and area, perimeter, I1) is that blend of the two tables'."""
        if self.subsections != other.subsections:
            raise ValueError("tables with different subsections cannot be blended")
        depths = np.union1d(self.depths, other.depths)
        values = []
        for table in (self, other):
            k, d = table._piece(depths)
            values.append((table.top[:, k] + table.dtop[:, k] * d, table.dtop[:, k],
                           table.perimeter[:, k] + table.dperimeter[:, k] * d, table.dperimeter[:, k]))
        w0, w1 = 1.0 - theta, theta
        mixed = [w0 * u + w1 * v for u, v in zip(*values)]
        n = np.where(np.isnan(self.roughness), other.roughness,
                     np.where(np.isnan(other.roughness), self.roughness,
                              w0 * self.roughness + w1 * other.roughness))
        return Table(depths, *mixed, roughness=n)


def _total(per_subsection):
    """The sum over subsections, left to right, in that order."""
    s = per_subsection[0]
    for row in per_subsection[1:]:
        s = s + row
    return s


class _Section:
    """What every section offers, from its `Table`."""

    table: Table
    #: The section's lowest point above the datum (m); 0 for a shape placed on the bed.
    bottom: float = 0.0

    def area(self, h):
        """Wetted area A (m^2) at depths h (m)."""
        return self.table.area_at(_depths(h))

    def top_width(self, h):
        """Top width T (m) at depths h."""
        return self.table.top_width_at(_depths(h))

    def wetted_perimeter(self, h):
        """Wetted perimeter P (m) at depths h."""
        return self.table.perimeter_at(_depths(h))

    def hydraulic_radius(self, h):
        """Hydraulic radius R = A / P (m) at depths h; 0 where dry."""
        h = _depths(h)
        a, p = self.table.area_at(h), self.table.perimeter_at(h)
        with np.errstate(divide="ignore", invalid="ignore"):
            return np.where(p > 0.0, a / p, 0.0)

    def i1(self, h):
        """Pressure integral I1 (m^3) at depths h: the hydrostatic thrust is g I1."""
        return self.table.i1_at(_depths(h))

    def depth(self, area):
        """Depth (m) at wetted areas ``area`` (m^2)."""
        a = np.asarray(area, dtype=np.float64)
        if not np.all(a >= 0.0):
            raise ValueError(f"a wetted area must be non-negative and finite, got {plain(a[~(a >= 0.0)].flat[0])}")
        return self.table.depth_of(a)

    def conveyance(self, h, law: str = "manning", coefficient=None, g: float = 9.81):
        """Conveyance K at depths h: the sum of the subsections' (see the module).

        ``coefficient`` is one value for every subsection, or (left, channel,
        right) on a section with banks; ``None`` takes the section's own
        Manning n. Where a coefficient is 0 (frictionless) K is infinite.
        """
        h = _depths(h)
        c = _coefficients(self, law, coefficient)
        a, p = self.table.parts(h)
        shape = (c.size,) + (1,) * np.ndim(h)
        c = c.reshape(shape)
        with np.errstate(divide="ignore", invalid="ignore"):
            r = np.where(p > 0.0, a / p, 0.0)
            if law == "manning":
                k = a * np.cbrt(r * r) / c
            elif law == "chezy":
                k = c * a * np.sqrt(r)
            elif law == "darcy":
                k = a * np.sqrt(8.0 * g * r / c)
            else:
                k = g * a * r / c
            k = np.where(a > 0.0, k, 0.0)
        return _total(k)

    def discharge(self, h, slope: float, law: str = "manning", coefficient=None, g: float = 9.81):
        """The uniform-flow discharge Q (m^3/s) at depths h on a friction slope ``slope``."""
        slope = _positive(slope, "slope")
        return self.conveyance(h, law, coefficient, g) * slope ** CONVEYANCE_LAWS[law]

    def friction_slope(self, h, Q, law: str = "manning", coefficient=None, g: float = 9.81):
        """S_f of discharge Q at depths h: Q |Q| / K^2, or Q / K for the linear law."""
        k = self.conveyance(h, law, coefficient, g)
        Q = np.asarray(Q, dtype=np.float64)
        with np.errstate(divide="ignore", invalid="ignore"):
            if law == "linear":
                return Q / k
            return Q * np.abs(Q) / (k * k)

    def normal_depth(self, Q: float, slope: float, law: str = "manning", coefficient=None,
                     g: float = 9.81) -> float:
        """The smallest depth (m) whose uniform flow on ``slope`` carries Q (m^3/s)."""
        Q = _positive(Q, "discharge")
        slope = _positive(slope, "slope")
        e = CONVEYANCE_LAWS[law]
        return _first_root(self.table, lambda h: self.conveyance(h, law, coefficient, g) * slope ** e - Q)

    def critical_depth(self, Q: float, g: float = 9.81) -> float:
        """The smallest depth (m) at which g A^3 = Q^2 T: Froude number 1 for Q (m^3/s)."""
        Q = _positive(Q, "discharge")
        g = _positive(g, "gravity")
        table = self.table
        return _first_root(table, lambda h: g * table.area_at(h) ** 3 - Q * Q * table.top_width_at(h))

    def froude(self, h, Q, g: float = 9.81):
        """Froude number |Q| / (A sqrt(g A / T)) at depths h."""
        h = _depths(h)
        a, t = self.table.area_at(h), self.table.top_width_at(h)
        return np.abs(np.asarray(Q, dtype=np.float64)) * np.sqrt(t / (g * a)) / a


def _depths(h):
    h = np.asarray(h, dtype=np.float64)
    if not np.all(h >= 0.0):
        raise ValueError(f"a depth must be non-negative and finite, got {plain(h[~(h >= 0.0)].flat[0])}")
    if not np.all(np.isfinite(h)):
        raise ValueError("a depth must be non-negative and finite, got inf")
    return h


def _positive(value, name: str) -> float:
    if not is_number(value) or not math.isfinite(float(value)) or not float(value) > 0.0:
        raise ValueError(f"{name} must be a positive finite number, got {plain(value)}")
    return float(value)


def _coefficients(section: _Section, law: str, coefficient) -> np.ndarray:
    if law not in CONVEYANCE_LAWS:
        raise ValueError(f"unknown friction law {law!r}; choose one of {', '.join(CONVEYANCE_LAWS)}")
    parts = section.table.subsections
    if coefficient is None:
        table = section.table
        empty = np.all(table.top == 0.0, axis=1) & np.all(table.dtop == 0.0, axis=1)
        n = np.where(empty & np.isnan(table.roughness), 1.0, table.roughness)  # carries no flow anyway
        if law != "manning" or np.any(np.isnan(n)):
            raise ValueError(f"the section has no roughness of its own: give the {law} coefficient")
        return n.copy()
    c = _roughness(coefficient, f"{law} coefficient", parts)
    if law == "chezy" and not np.all(c > 0.0):
        raise ValueError(f"a Chezy coefficient must be positive, got {plain(float(np.min(c)))}")
    return c


def _roughness(given, name: str, parts: int) -> np.ndarray:
    """One coefficient for every subsection, or one per subsection: non-negative and finite."""
    if is_number(given):
        c = np.full(parts, float(given))
    elif isinstance(given, (tuple, list, np.ndarray)) and len(given) == 3 and all(is_number(v) for v in given):
        if parts != 3:
            raise ValueError(f"a {name} per subsection (left, channel, right) needs banks")
        c = np.array(given, dtype=np.float64)
    else:
        raise ValueError(f"{name} must be a number or (left, channel, right), got {plain(given)}")
    if not np.all(np.isfinite(c) & (c >= 0.0)):
        bad = c[~(np.isfinite(c) & (c >= 0.0))][0]
        raise ValueError(f"{name} must be non-negative and finite, got {plain(float(bad))}")
    return c


def _first_root(table: Table, f) -> float:
    """The smallest depth where f, negative at depth 0, reaches 0: the first
    sign change over the pieces (each split in eight) and then doubling
    depths above them, bisected to adjacent doubles."""
    d = table.depths
    top = float(d[-1]) if d[-1] > 0.0 else 1.0
    grid = [0.0]
    for a, b in zip(d[:-1], d[1:]):
        grid.extend(a + (b - a) * np.arange(1, 9) / 8.0)
    lo = 0.0
    if f(np.float64(0.0)) > 0.0:
        return 0.0
    for x in grid[1:]:
        if f(np.float64(x)) >= 0.0:
            return _bisect(f, lo, float(x))
        lo = float(x)
    hi = max(lo, top)
    for _ in range(2100):
        hi = 2.0 * hi if hi > 0.0 else 1.0
        if not math.isfinite(hi):
            break
        if f(np.float64(hi)) >= 0.0:
            return _bisect(f, lo, hi)
        lo = hi
    raise ValueError("no depth of the section reaches the value asked for")


def _bisect(f, lo: float, hi: float) -> float:
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        if mid <= lo or mid >= hi:
            break
        if f(np.float64(mid)) < 0.0:
            lo = mid
        else:
            hi = mid
    return hi


class Trapezoid(_Section):
    """A trapezoidal section: bottom width b (m) and side slopes m (horizontal
    per 1 vertical), the same on both sides or ``left_slope`` and
    ``right_slope``. ``bottom_width=0`` is a triangle, slopes of 0 a
    rectangle. Its lowest point is the bed.

        T = b + (m_l + m_r) h,   A = b h + (m_l + m_r) h^2 / 2,
        P = b + (sqrt(1 + m_l^2) + sqrt(1 + m_r^2)) h,
        I1 = b h^2 / 2 + (m_l + m_r) h^3 / 6
    """

    __slots__ = ("bottom_width", "left_slope", "right_slope", "table")

    def __init__(self, bottom_width: float, side_slope: Optional[float] = None, *,
                 left_slope: Optional[float] = None, right_slope: Optional[float] = None) -> None:
        if side_slope is not None and (left_slope is not None or right_slope is not None):
            raise ValueError("a trapezoid takes side_slope or left_slope and right_slope, not both")
        if side_slope is not None:
            left_slope = right_slope = side_slope
        if left_slope is None or right_slope is None:
            raise ValueError("a trapezoid needs side_slope, or both left_slope and right_slope")
        b = _non_negative(bottom_width, "bottom_width")
        ml = _non_negative(left_slope, "left_slope")
        mr = _non_negative(right_slope, "right_slope")
        if not b + ml + mr > 0.0:
            raise ValueError("a trapezoid of bottom_width 0 and side slopes 0 never holds water")
        self.bottom_width, self.left_slope, self.right_slope = b, ml, mr
        wall = math.sqrt(1.0 + ml * ml) + math.sqrt(1.0 + mr * mr)
        self.table = Table([0.0], [[b]], [[ml + mr]], [[b]], [[wall]])

    def as_dict(self) -> dict:
        """The section as scenario keys."""
        return {"shape": "trapezoid", "bottom_width": self.bottom_width, "left_slope": self.left_slope,
                "right_slope": self.right_slope}

    def __eq__(self, other) -> bool:
        return isinstance(other, Trapezoid) and self.as_dict() == other.as_dict()

    __hash__ = None

    def __repr__(self) -> str:
        if self.left_slope == self.right_slope:
            return f"Trapezoid(bottom_width={self.bottom_width:g}, side_slope={self.left_slope:g})"
        return (f"Trapezoid(bottom_width={self.bottom_width:g}, left_slope={self.left_slope:g}, "
                f"right_slope={self.right_slope:g})")


def _non_negative(value, name: str) -> float:
    if not is_number(value) or not math.isfinite(float(value)) or not float(value) >= 0.0:
        raise ValueError(f"{name} must be a non-negative finite number, got {plain(value)}")
    return float(value)


def _column(given, name: str) -> np.ndarray:
    a = widths_column(given, f"cross section: {name}")
    bad = np.flatnonzero(~np.isfinite(a))
    if bad.size:
        raise ValueError(f"cross section: {name}[{int(bad[0])}] is {plain(float(a[bad[0]]))}, not a finite number")
    return a


class CrossSection(_Section):
    """A surveyed section: ``station`` across the river (m, never
    decreasing), ``elevation`` above the datum (m), at least 3 points.

    ``manning`` is None (the run's friction applies), one n, or (left,
    channel, right) for the subsections split at ``banks=(left_station,
    right_station)``. The ends must stand above the lowest point; above
    the lower end the section continues in vertical walls.
    """

    __slots__ = ("station", "elevation", "manning", "banks", "bottom", "table")

    def __init__(self, station, elevation, manning=None, banks=None) -> None:
        s = _column(station, "station")
        z = _column(elevation, "elevation")
        if s.size != z.size:
            raise ValueError(f"cross section: {s.size} stations but {z.size} elevations")
        if s.size < 3:
            raise ValueError(f"a cross section needs at least 3 points, got {s.size}")
        down = np.flatnonzero(np.diff(s) < 0.0)
        if down.size:
            k = int(down[0]) + 1
            raise ValueError(f"cross section: stations must not decrease, station[{k}] = {plain(float(s[k]))} "
                             f"after {plain(float(s[k - 1]))}")
        low = float(np.min(z))
        if not (min(z[0], z[-1]) > low and s[-1] > s[0]):
            raise ValueError(f"cross section: the ends (z = {plain(float(z[0]))} and {plain(float(z[-1]))}) "
                             f"do not stand above the lowest point (z = {plain(low)}): the section never "
                             f"holds water")
        if banks is not None:
            if (not isinstance(banks, (tuple, list, np.ndarray)) or len(banks) != 2
                    or not all(is_number(b) and math.isfinite(float(b)) for b in banks)):
                raise ValueError(f"cross section: banks must be (left_station, right_station), got {plain(banks)}")
            left, right = float(banks[0]), float(banks[1])
            for b in (left, right):
                if not s[0] <= b <= s[-1]:
                    raise ValueError(f"cross section: the bank station {plain(b)} is outside the stations "
                                     f"({plain(float(s[0]))} to {plain(float(s[-1]))})")
            if not left < right:
                raise ValueError(f"cross section: the left bank ({plain(left)}) must come before the right "
                                 f"bank ({plain(right)})")
            banks = (left, right)
        parts = 1 if banks is None else 3
        if manning is not None:
            n = _roughness(manning, "cross section manning", parts)
            manning = float(n[0]) if is_number(manning) else tuple(float(v) for v in n)
        else:
            n = None
        s.flags.writeable = False
        z.flags.writeable = False
        self.station, self.elevation, self.manning, self.banks = s, z, manning, banks
        self.bottom = low
        self.table = _polyline_table(s, z - low, banks, n)

    def as_dict(self) -> dict:
        """The section as scenario keys."""
        d = {"station": [float(v) for v in self.station], "elevation": [float(v) for v in self.elevation]}
        if self.manning is not None:
            d["manning"] = self.manning if is_number(self.manning) else list(self.manning)
        if self.banks is not None:
            d["banks"] = list(self.banks)
        return d

    def __eq__(self, other) -> bool:
        return isinstance(other, CrossSection) and self.as_dict() == other.as_dict()

    __hash__ = None

    def __repr__(self) -> str:
        return (f"CrossSection({self.station.size} points, stations {self.station[0]:g} to {self.station[-1]:g} m, "
                f"lowest z = {self.bottom:g} m)")


def _polyline_table(s: np.ndarray, e: np.ndarray, banks, roughness) -> Table:
    """The table of the polyline (s, e), e the heights above its lowest point,
    continued by vertical walls above both ends, split at the banks."""
    if banks is not None:
        for b in banks:
            if not np.any(s == b):  # a vertex at each bank, so that each segment lies on one side
                k = int(np.searchsorted(s, b))
                zb = e[k - 1] + (e[k] - e[k - 1]) * (b - s[k - 1]) / (s[k] - s[k - 1])
                s, e = np.insert(s, k, b), np.insert(e, k, zb)
    ds = np.diff(s)
    lo = np.minimum(e[:-1], e[1:])
    hi = np.maximum(e[:-1], e[1:])
    length = np.sqrt(ds * ds + (hi - lo) * (hi - lo))
    mid = 0.5 * (s[:-1] + s[1:])
    if banks is None:
        side = np.zeros(ds.size, dtype=np.intp)
    else:
        side = np.where(mid < banks[0], 0, np.where(mid > banks[1], 2, 1))
    parts = 1 if banks is None else 3
    depths = np.unique(e)
    k = depths[:, None]  # the bottom of each piece against each segment
    rise = hi - lo
    sloped = rise > 0.0
    with np.errstate(divide="ignore", invalid="ignore"):
        frac = np.where(sloped, np.clip((k - lo) / rise, 0.0, 1.0), np.where(k >= lo, 1.0, 0.0))
        rising = (k >= lo) & (k < hi) & sloped
        per_depth = np.where(sloped, 1.0 / rise, 0.0)
    top = np.zeros((parts, depths.size))
    dtop = np.zeros_like(top)
    perim = np.zeros_like(top)
    dperim = np.zeros_like(top)
    for p in range(parts):
        on = side == p
        top[p] = np.sum(np.where(on, ds * frac, 0.0), axis=1)
        dtop[p] = np.sum(np.where(on & rising, ds * per_depth, 0.0), axis=1)
        perim[p] = np.sum(np.where(on, length * frac, 0.0), axis=1)
        dperim[p] = np.sum(np.where(on & rising, length * per_depth, 0.0), axis=1)
    # the walls above the two ends: wetted perimeter only
    for p, end in ((0, e[0]), (parts - 1, e[-1])):
        above = depths >= end
        perim[p] += np.where(above, depths - end, 0.0)
        dperim[p] += np.where(above, 1.0, 0.0)
    return Table(depths, top, dtop, perim, dperim, roughness)


class SectionSeries:
    """Surveyed sections at chainages along a channel, ``[(x, section), ...]``
    with x increasing, blended linearly between them and held beyond the
    ends. Between x_j and x_j+1, at theta = (x - x_j) / (x_j+1 - x_j), the
    section's top width at a depth eta above its lowest point is
    (1 - theta) T_j(eta) + theta T_j+1(eta), and its lowest point is the
    same blend of the two lowest points."""

    __slots__ = ("x", "sections", "_tables")

    def __init__(self, sections) -> None:
        try:
            pairs = [(x, sec) for x, sec in sections]
        except (TypeError, ValueError):
            raise ValueError("sections must be a sequence of (x, section) pairs") from None
        if not pairs:
            raise ValueError("sections: give at least one (x, section) pair")
        x = []
        for at, sec in pairs:
            if not is_number(at) or not math.isfinite(float(at)):
                raise ValueError(f"sections: a chainage must be a finite number, got {plain(at)}")
            if not isinstance(sec, _Section):
                raise ValueError(f"sections: {plain(sec)} at x = {plain(at)} is not a cross section")
            x.append(float(at))
        x = np.array(x)
        if not np.all(np.diff(x) > 0.0):
            raise ValueError("sections: the chainages must increase strictly")
        if len({sec.table.subsections for _, sec in pairs}) > 1:
            tables = [_three(sec.table) for _, sec in pairs]
        else:
            tables = [sec.table for _, sec in pairs]
        named = [np.all(np.isnan(t.roughness)) for t in tables]
        if any(named) and not all(named):
            raise ValueError("sections: give manning on every section or on none")
        x.flags.writeable = False
        self.x = x
        self.sections = tuple(sec for _, sec in pairs)
        self._tables = tables

    def as_dicts(self) -> list:
        """The sections as a list of keys, each with its chainage ``x``
        (``section_from_dict`` reads each back)."""
        return [{"x": float(x), **sec.as_dict()} for x, sec in zip(self.x, self.sections)]

    @classmethod
    def from_dicts(cls, given) -> "SectionSeries":
        """The series that ``as_dicts`` wrote."""
        pairs = []
        for entry in given:
            if not isinstance(entry, dict) or "x" not in entry:
                raise ValueError(f"sections: each section needs its chainage x, got {plain(entry)}")
            keys = {k: v for k, v in entry.items() if k != "x"}
            pairs.append((entry["x"], section_from_dict(keys)))
        return cls(pairs)

    def _bracket(self, x: float):
        j = int(np.searchsorted(self.x, x, side="right")) - 1
        if j < 0:
            return 0, 0, 0.0
        if j >= self.x.size - 1:
            return self.x.size - 1, self.x.size - 1, 0.0
        return j, j + 1, (x - self.x[j]) / (self.x[j + 1] - self.x[j])

    def bottom(self, x):
        """The lowest point (m above the datum) of the section at chainages x."""
        z = np.array([sec.bottom for sec in self.sections])
        return np.interp(np.asarray(x, dtype=np.float64), self.x, z)

    def table(self, x: float) -> Table:
        """The blended section's table at chainage x."""
        i, j, theta = self._bracket(float(x))
        if theta == 0.0:
            return self._tables[i]
        return self._tables[i].blend(self._tables[j], theta)

    def i2(self, x: float, h):
        """I2 = dI1/dx at constant depth (m^2) at chainage x and depths h:
        (I1_j+1(h) - I1_j(h)) / (x_j+1 - x_j) between two sections, 0 beyond the ends."""
        h = _depths(h)
        j = int(np.searchsorted(self.x, float(x), side="right")) - 1
        if j < 0 or j >= self.x.size - 1:
            return np.zeros_like(h)
        return (self._tables[j + 1].i1_at(h) - self._tables[j].i1_at(h)) / (self.x[j + 1] - self.x[j])


def _three(table: Table) -> Table:
    """A table as three subsections: a section without banks is all channel."""
    if table.subsections == 3:
        return table
    zero = np.zeros_like(table.top)
    stack = lambda v: np.concatenate([zero, v, zero])  # noqa: E731
    return Table(table.depths, stack(table.top), stack(table.dtop), stack(table.perimeter),
                 stack(table.dperimeter), roughness=[np.nan, table.roughness[0], np.nan])


#: The conveyance laws' codes in the native evaluator.
_LAW_CODES = {"manning": 0, "chezy": 1, "darcy": 2, "linear": 3}
_WHAT = {"area": 0, "top_width": 1, "wetted_perimeter": 2, "i1": 3, "depth": 4}


class PackedSections:
    """The tables of many sections (one per element, say) in flat arrays,
    evaluated natively (``openchannel._engine``), bit for bit as `Table`
    evaluates them. Sections without banks among sections with banks are
    taken as all main channel. ``tables`` is the packed form: (first,
    depths, area, top, dtop, perimeter, dperimeter, i1), section j's pieces
    being first[j] .. first[j + 1] - 1."""

    __slots__ = ("tables", "subsections", "roughness")

    def __init__(self, tables) -> None:
        tables = list(tables)
        if not tables or not all(isinstance(t, Table) for t in tables):
            raise ValueError("PackedSections takes one or more section tables")
        if len({t.subsections for t in tables}) > 1:
            tables = [_three(t) for t in tables]
        first = np.zeros(len(tables) + 1, dtype=np.int32)
        first[1:] = np.cumsum([t.depths.size for t in tables])
        side = lambda name: np.ascontiguousarray(  # noqa: E731
            np.concatenate([getattr(t, name) for t in tables], axis=1).reshape(-1))
        self.tables = (first, np.concatenate([t.depths for t in tables]), side("area"), side("top"), side("dtop"),
                       side("perimeter"), side("dperimeter"), np.concatenate([t.i1 for t in tables]))
        for a in self.tables:
            a.flags.writeable = False
        self.subsections = tables[0].subsections
        self.roughness = np.stack([t.roughness for t in tables])

    def __len__(self) -> int:
        return self.tables[0].size - 1

    def _values(self, what: str, sections, values):
        s = np.ascontiguousarray(sections, dtype=np.int32)
        v = np.ascontiguousarray(values, dtype=np.float64)
        out = np.empty(v.shape)
        _engine.section_values(self.tables, s.reshape(-1), v.reshape(-1), _WHAT[what], out.reshape(-1))
        return out

    def area(self, sections, h):
        """Wetted areas of sections ``sections`` (indices) at depths h."""
        return self._values("area", sections, h)

    def top_width(self, sections, h):
        """Top widths of sections ``sections`` at depths h."""
        return self._values("top_width", sections, h)

    def wetted_perimeter(self, sections, h):
        """Wetted perimeters of sections ``sections`` at depths h."""
        return self._values("wetted_perimeter", sections, h)

    def i1(self, sections, h):
        """Pressure integrals I1 of sections ``sections`` at depths h."""
        return self._values("i1", sections, h)

    def depth(self, sections, area):
        """The smallest depths of sections ``sections`` that hold the areas ``area``."""
        return self._values("depth", sections, area)

    def conveyance(self, sections, h, law: str = "manning", coefficients=None, g: float = 9.81):
        """Conveyances of sections ``sections`` at depths h; ``coefficients``
        (sections x subsections) default to the sections' own Manning n."""
        if law not in _LAW_CODES:
            raise ValueError(f"unknown friction law {law!r}; choose one of {', '.join(CONVEYANCE_LAWS)}")
        c = self.roughness if coefficients is None else np.asarray(coefficients, dtype=np.float64)
        c = np.ascontiguousarray(np.broadcast_to(c, self.roughness.shape), dtype=np.float64)
        s = np.ascontiguousarray(sections, dtype=np.int32)
        v = np.ascontiguousarray(h, dtype=np.float64)
        out = np.empty(v.shape)
        _engine.section_conveyance(self.tables, s.reshape(-1), v.reshape(-1), c.reshape(-1), _LAW_CODES[law],
                                   float(g), out.reshape(-1))
        return out


_TRAPEZOID_KEYS = {"shape", "bottom_width", "side_slope", "left_slope", "right_slope"}
_SURVEY_KEYS = {"station", "elevation", "manning", "banks"}


def section_from_dict(given: dict):
    """A section from its keys, as ``as_dict`` gives them (and scenario
    files write them): ``{"shape": "trapezoid", "bottom_width": b,
    "side_slope": m}`` (or ``left_slope`` and ``right_slope``), or a
    surveyed ``{"station": [...], "elevation": [...], "manning": ...,
    "banks": [left, right]}``."""
    if not isinstance(given, dict):
        raise ValueError(f"a section is a table of keys, got {plain(given)}")
    if "shape" in given:
        if given["shape"] != "trapezoid":
            raise ValueError(f"unknown section shape {plain(given['shape'])}: the shape is \"trapezoid\", "
                             f"or give station and elevation")
        unknown = sorted(set(given) - _TRAPEZOID_KEYS)
        if unknown:
            raise ValueError(f"a trapezoid takes bottom_width and side_slope (or left_slope and right_slope), "
                             f"not {', '.join(unknown)}")
        if "bottom_width" not in given:
            raise ValueError("a trapezoid needs bottom_width")
        keys = {k: v for k, v in given.items() if k not in ("shape", "bottom_width")}
        return Trapezoid(given["bottom_width"], **keys)
    unknown = sorted(set(given) - _SURVEY_KEYS)
    if unknown or not {"station", "elevation"} <= set(given):
        raise ValueError(f"a surveyed section takes station, elevation and optionally manning and banks"
                         f"{', not ' + ', '.join(unknown) if unknown else ''}")
    manning = given.get("manning")
    banks = given.get("banks")
    return CrossSection(given["station"], given["elevation"],
                        manning=tuple(manning) if isinstance(manning, list) else manning,
                        banks=tuple(banks) if isinstance(banks, list) else banks)
