"""The width b(x) of a rectangular channel.

The channel is rectangular with a width that may vary along it. The
conserved quantities are the wetted area A = b h (m^2) and the discharge
Q = b q (m^3/s); h is the water height and q = h u the discharge per unit
width. A width is given as

* a number: the same width everywhere;
* a function b(x), evaluated at the nodes, linear between them;
* N + 1 values, one per node, linear between nodes;
* N values, one per element, constant in each (a sudden change at a node);
* a table ``{"x": [...], "b": [...]}`` (or ``Width.table(x, b)``),
  interpolated linearly to the nodes and held constant beyond its ends.

What the scheme uses (see ``engine``, "Channels of varying width"):

* ``elements``: b_k, the element's mean width (the mean of its two nodes,
  or its own value), which gives A_k = b_k h_k;
* ``faces``: b_f at every node, the width that the face fluxes carry: the
  node's width, or for widths per element the narrower of the two elements
  (the two channel ends take their element's);
* ``courant_factor``: rho_k = min(1, b_k / max(b_f, b_f+1)), by which the
  step's Courant limit is lowered so that heights stay non-negative.
"""

from __future__ import annotations

import math

import numpy as np

from .._numbers import is_number, plain

__all__ = ["Width"]


class Width:
    """A channel width on a mesh: per node (linear) or per element.

    Build it with ``Width.on(mesh, given)``; ``given`` is any of the forms
    in the module's description. Every width must be positive and finite.
    """

    __slots__ = ("nodes", "elements", "faces", "courant_factor", "per_element", "given")

    def __init__(self, mesh, *, nodes=None, elements=None, given=None) -> None:
        if (nodes is None) == (elements is None):
            raise ValueError("a width is given per node or per element")
        self.given = given
        if nodes is not None:
            b = _positive_values(nodes, mesh.nodes, "width")
            self.nodes = b
            self.elements = 0.5 * (b[:-1] + b[1:])
            self.faces = b.copy()
            self.per_element = False
        else:
            b = _positive_values(elements, mesh.centroids, "width")
            self.nodes = None
            self.elements = b
            faces = np.empty(b.size + 1)
            faces[0], faces[-1] = b[0], b[-1]
            faces[1:-1] = np.minimum(b[:-1], b[1:])
            self.faces = faces
            self.per_element = True
        widest = np.maximum(self.faces[:-1], self.faces[1:])
        self.courant_factor = np.minimum(1.0, self.elements / widest)
        for a in (self.nodes, self.elements, self.faces, self.courant_factor):
            if a is not None:
                a.flags.writeable = False

    @classmethod
    def on(cls, mesh, given) -> "Width":
        """The width ``given`` (see the module) on ``mesh``."""
        if isinstance(given, Width):
            given = given.given
        if isinstance(given, dict):
            table = dict(given)
            if set(table) != {"x", "b"}:
                raise ValueError(f"a width table needs exactly the keys x and b, got {plain(sorted(table))}")
            x = _column(table["x"], "width table x")
            b = _column(table["b"], "width table b")
            if x.size != b.size or x.size < 1:
                raise ValueError(f"width table: {x.size} positions but {b.size} widths")
            if not np.all(np.diff(x) > 0.0):
                raise ValueError("width table: x must increase strictly")
            _positive_values(b, x, "width table b")
            return cls(mesh, nodes=np.interp(mesh.nodes, x, b), given=given)
        if callable(given):
            values = np.array([float(given(float(x))) for x in mesh.nodes])
            return cls(mesh, nodes=values, given=given)
        if is_number(given):
            return cls(mesh, nodes=np.full(mesh.size + 1, float(given)), given=float(given))
        a = _column(given, "width")
        if a.size == mesh.size + 1:
            return cls(mesh, nodes=a, given=given)
        if a.size == mesh.size:
            return cls(mesh, elements=a, given=given)
        raise ValueError(f"width: give a number, a function of x, {mesh.size + 1} node values or "
                         f"{mesh.size} element values, not {a.size} values")

    @classmethod
    def table(cls, x, b) -> dict:
        """A width table: b at positions x, linear between them."""
        return {"x": list(np.asarray(x, dtype=np.float64)), "b": list(np.asarray(b, dtype=np.float64))}

    @property
    def constant(self):
        """The width when it is the same everywhere, else None."""
        b = self.faces
        if np.all(b == b[0]) and np.all(self.elements == b[0]):
            return float(b[0])
        return None

    @property
    def unit(self) -> bool:
        """Whether the width is 1 everywhere (the model per unit width)."""
        return self.constant == 1.0

    def ends(self):
        """(b at x_0, b at x_N): the widths of the two boundary faces."""
        return float(self.faces[0]), float(self.faces[-1])

    def __repr__(self) -> str:
        b = self.constant
        if b is not None:
            return f"Width({b:g})"
        where = "per element" if self.per_element else "per node"
        return f"Width({where}, {float(np.min(self.faces)):g} to {float(np.max(self.elements)):g} m)"


def _column(given, name: str) -> np.ndarray:
    if isinstance(given, (str, bytes)):
        raise ValueError(f"{name} must be numbers, got {plain(given)}")
    try:
        a = np.array(given, dtype=np.float64)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be numbers, got {plain(given)}") from None
    if a.ndim != 1:
        raise ValueError(f"{name} must be a number or a 1-D sequence, got shape {a.shape}")
    return a


def _positive_values(values, where, name: str) -> np.ndarray:
    b = np.array(values, dtype=np.float64)
    bad = np.flatnonzero(~(np.isfinite(b) & (b > 0.0)))
    if bad.size:
        k = int(bad[0])
        raise ValueError(f"{name} must be positive and finite, got {plain(b[k])} at x = {float(where[k]):g}")
    return b


def positive_width(value, name: str = "width") -> float:
    """A single width: a positive finite number."""
    if not is_number(value) or not math.isfinite(float(value)) or not float(value) > 0.0:
        raise ValueError(f"{name} must be a positive finite number, got {plain(value)}")
    return float(value)
