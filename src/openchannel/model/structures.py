"""Weirs and culverts: structures at an interior node of a channel or of a
reach of a network, whose law replaces the face's flux (see ``network``
for the laws and how the engine applies them)."""

from __future__ import annotations

import math
from typing import Optional

import numpy as np

from .._names import require_name
from .._numbers import is_number, plain
from .. import engine as _native
from .arguments import _positive

__all__ = ["Weir", "Culvert", "STRUCTURES", "structure_form", "interior_node"]


def _finite(value, what: str) -> float:
    if not is_number(value) or not math.isfinite(value):
        raise ValueError(f"{what} must be a finite number, got {plain(value)}")
    return float(value)


def interior_node(nodes: np.ndarray, x: float, what: str, where: str) -> int:
    """The interior node of ``nodes`` at (or nearest to) chainage x; ``where``
    names the channel or reach in a message."""
    x = _finite(x, f"{what}: x")
    if not nodes[0] < x < nodes[-1]:
        raise ValueError(f"{what}: x = {plain(x)} lies outside the interior of {where} "
                         f"({nodes[0]:g} to {nodes[-1]:g})")
    i = int(np.argmin(np.abs(nodes - x)))
    if i == 0 or i == nodes.size - 1:
        raise ValueError(f"{what}: x = {plain(x)} is nearest an end of {where}; "
                         "a structure needs an element on either side")
    return i


class _Structure:
    """A structure at the interior node of a reach nearest chainage x."""

    kind = "structure"

    def __init__(self, name: str, reach: Optional[str], x: float) -> None:
        require_name(name, f"a {self.kind}'s name")
        if reach is not None and not isinstance(reach, str):
            raise ValueError(f"{self.kind} {name!r}: reach must be a reach name, got {plain(reach)}")
        self.name, self.reach = name, reach
        if x is None:
            raise ValueError(f"{self.kind} {name!r}: give its chainage x")
        self.x = _finite(x, f"{self.kind} {name!r}: x")

    def flow(self, up: float, down: float, g: float) -> float:
        """The discharge (m^3/s, >= 0) from the side at stage ``up`` to the
        side at stage ``down`` (up >= down)."""
        return self.discharge(up, down, g)

    def discharge(self, left: float, right: float, g: float) -> float:
        """The discharge in the reach's direction from the stages on its two
        sides: positive from left to right, negative back. It is the
        engine's law, the one the step applies."""
        kind, params = structure_form(self, g)
        return _native.structure_discharge(kind, params, g, float(left), float(right))


class Weir(_Structure):
    """A weir of crest level ``crest`` (m) and crest width ``width`` (m):
    ``shape`` "broad" (default, Cd 1) or "sharp" (Cd 0.62); ``coefficient``
    overrides Cd. Free flow C L H^{3/2}, submerged by Villemonte's rule."""

    kind = "weir"
    SHAPES = {"broad": 1.0, "sharp": 0.62}

    def __init__(self, name: str, reach: Optional[str] = None, x: Optional[float] = None, *, crest: float,
                 width: float,
                 shape: str = "broad", coefficient: Optional[float] = None) -> None:
        super().__init__(name, reach, x)
        what = f"weir {name!r}"
        if shape not in self.SHAPES:
            raise ValueError(f"{what}: unknown shape {shape!r}; choose one of {', '.join(self.SHAPES)}")
        self.shape = shape
        self.crest = _finite(crest, f"{what}: crest")
        self.width = _positive(width, f"{what}: width")
        self.coefficient = self.SHAPES[shape] if coefficient is None else _positive(coefficient, f"{what}: coefficient")

    def free_coefficient(self, g: float) -> float:
        """C of the free-flow law Q = C L H^{3/2}."""
        if self.shape == "broad":
            return self.coefficient * (2.0 / 3.0) ** 1.5 * math.sqrt(g)
        return self.coefficient * (2.0 / 3.0) * math.sqrt(2.0 * g)

    def __repr__(self) -> str:
        return f"Weir({self.name!r} on {self.reach!r} at x = {self.x:g}, crest {self.crest:g}, width {self.width:g})"


class Culvert(_Structure):
    """A box culvert of ``width`` B and ``height`` D (m), ``length`` L_b (m),
    invert level ``invert`` (m), Manning's ``manning`` n, ``entrance_loss``
    and ``exit_loss`` coefficients and the submerged inlet's orifice
    ``coefficient``: the smaller of inlet and outlet control."""

    kind = "culvert"

    def __init__(self, name: str, reach: Optional[str] = None, x: Optional[float] = None, *, invert: float,
                 width: float, height: float,
                 length: float, manning: float = 0.013, entrance_loss: float = 0.5, exit_loss: float = 1.0,
                 coefficient: float = 0.6) -> None:
        super().__init__(name, reach, x)
        what = f"culvert {name!r}"
        self.invert = _finite(invert, f"{what}: invert")
        self.width = _positive(width, f"{what}: width")
        self.height = _positive(height, f"{what}: height")
        self.length = _positive(length, f"{what}: length")
        self.manning = _positive(manning, f"{what}: manning", allow_zero=True)
        self.entrance_loss = _positive(entrance_loss, f"{what}: entrance_loss", allow_zero=True)
        self.exit_loss = _positive(exit_loss, f"{what}: exit_loss", allow_zero=True)
        self.coefficient = _positive(coefficient, f"{what}: coefficient")

    def __repr__(self) -> str:
        return (f"Culvert({self.name!r} on {self.reach!r} at x = {self.x:g}, invert {self.invert:g}, "
                f"{self.width:g} x {self.height:g} m)")


#: The structures by their scenario name.
STRUCTURES = {"weir": Weir, "culvert": Culvert}


def structure_form(structure: _Structure, g: float) -> tuple:
    """(kind, parameters) of a structure's law as the engine takes them."""
    if isinstance(structure, Weir):
        kind, params = _native.WEIR, (structure.free_coefficient(g), structure.width, structure.crest)
    else:
        s = structure
        kind, params = _native.CULVERT, (s.invert, s.width, s.height, s.length, s.manning, s.entrance_loss,
                                         s.exit_loss, s.coefficient)
    params = tuple(float(v) for v in params)
    return kind, params + (0.0,) * (_native.STRUCTURE_PARAMETERS - len(params))
