"""Values that only Python can give, asked once per stage by the engine.

A boundary whose level or discharge is a Python function of time, a
boundary of a class of the user's own (filled from its ``condition``) and a
lateral inflow whose rate is a function of time have their values set by a
`StageValues`, which the engine calls with the time of every stage after
the reconstruction and before it fills the slots. The steps stay in the
engine's native loop.
"""

from __future__ import annotations

from .._numbers import plain
from .. import engine as _native

__all__ = ["StageValues"]


class StageValues:
    """The per-stage values of the boundaries ``boundaries`` ((slot, boundary
    as the engine takes it) for every slot that a boundary fills) and of the
    lateral inflows ``laterals``, for the engine on ``layout``."""

    def __init__(self, engine, layout, boundaries, laterals, g: float) -> None:
        self._engine = engine
        self._layout = layout
        self._g = g
        self.given = []
        self.external = []
        for slot, b in boundaries:
            kind, _, value, level = _native.boundary_form(b)[:4]
            if kind == _native.EXTERNAL:
                self.external.append((slot, b))
            for which, form in enumerate((value, level)):
                if form[0] == _native.GIVEN:
                    series = b.discharge if (kind == _native.DISCHARGE and which == 0) else b.level
                    self.given.append((slot, which, series))
        self.laterals = [(j, inflow.series) for j, inflow in enumerate(laterals)
                         if inflow.series.kind == "function"]

    def __bool__(self) -> bool:
        return bool(self.given or self.external or self.laterals)

    def __call__(self, t: float) -> None:
        e = self._engine
        for slot, which, series in self.given:
            e.set_value(slot, which, series(t))
        for j, series in self.laterals:
            rate = series(t)
            if rate < 0.0:
                raise ValueError(f"lateral inflow {j}: {series.name}({plain(t)}) = {plain(rate)} is negative")
            e.set_lateral_value(j, rate)
        if self.external:
            d = self._layout.domain
            values = (d.elevation, d.height, d.discharge, d.velocity)
            for slot, b in self.external:
                element, end = self._layout.end_element(slot)
                inside = tuple(float(q.vertex_values[element, end]) for q in values)
                (z, h, q, u), imposed = b.condition(inside, end, t, self._g)
                e.set_external(slot, z, h, q, u, imposed)
