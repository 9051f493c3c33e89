"""The bed z of a channel: linear between nodes, or with steps at nodes.

A bed is given as

* a number: the same level everywhere;
* a function z(x), evaluated at the nodes, linear between them;
* N + 1 values, one per node, linear between nodes;
* N values, one per element: a flat element at each level, with a step at
  every node where two levels differ (a sill, a drop);
* an (N, 2) array, the bed at the two ends of every element, linear in
  between: steps where element k's end 1 and element k + 1's end 0 differ.

What the scheme takes (see ``engine``) is ``ends``, the bed at each
element's two ends, and ``elements``, their mean, the element's bed level.
At a face between two different levels the flux module reconstructs the
water over the higher one (the hydrostatic reconstruction), so still
water over steps stays still, with dry steps above it too.
"""

from __future__ import annotations

import numpy as np

from .arguments import field_values

__all__ = ["Bed"]


class Bed:
    """A bed on a mesh: ``ends`` (N, 2), element k's bed at its ends 0 and 1;
    ``elements`` (N,), their means; ``nodes`` (N + 1,), the bed at the
    nodes when it has no step, else None. Build it with ``Bed.on``."""

    __slots__ = ("ends", "elements", "nodes")

    def __init__(self, ends: np.ndarray) -> None:
        ends = np.ascontiguousarray(ends, dtype=np.float64)
        self.ends = ends
        self.elements = 0.5 * (ends[:, 0] + ends[:, 1])
        continuous = bool(np.all(ends[1:, 0] == ends[:-1, 1]))
        self.nodes = np.concatenate((ends[:, 0], ends[-1:, 1])) if continuous else None
        for a in (self.ends, self.elements, self.nodes):
            if a is not None:
                a.flags.writeable = False

    @classmethod
    def on(cls, nodes: np.ndarray, given, what: str = "bed") -> "Bed":
        """The bed ``given`` (see the module) over the node coordinates
        ``nodes``; ``what`` names it in the messages."""
        if isinstance(given, Bed):
            given = given.ends
        n = nodes.size - 1
        shape = np.shape(given) if not callable(given) else ()
        if shape == (n, 2):
            ends = field_values(np.asarray(given, dtype=np.float64).ravel(), np.repeat(nodes, 2)[1:-1], what)
            return cls(ends.reshape(n, 2))
        if shape == (n,):
            levels = field_values(given, 0.5 * (nodes[:-1] + nodes[1:]), what)
            return cls(np.column_stack((levels, levels)))
        if len(shape) > 1 or (len(shape) == 1 and shape[0] != n + 1):
            raise ValueError(f"{what} must be a number, a function of x, {n + 1} node values, {n} element "
                             f"values or {n} x 2 element end values, got shape {shape}")
        z = field_values(given, nodes, what)
        return cls(np.column_stack((z[:-1], z[1:])))

    @property
    def steps(self) -> bool:
        """Whether the bed has a step at some node."""
        return self.nodes is None

    def node_levels(self) -> np.ndarray:
        """The bed at the nodes, a step's two levels averaged (the ends of
        the channel: their element's)."""
        if self.nodes is not None:
            return self.nodes
        e = self.ends
        return np.concatenate((e[:1, 0], 0.5 * (e[:-1, 1] + e[1:, 0]), e[-1:, 1]))

    def profile(self, nodes: np.ndarray):
        """(x, z): the bed as a line through every element's ends, a step
        drawn upright at its node."""
        if self.nodes is not None:
            return nodes, self.nodes
        return np.repeat(nodes, 2)[1:-1], self.ends.ravel()

    def slice(self, a: int, b: int) -> "Bed":
        """Elements a .. b - 1."""
        return Bed(self.ends[a:b])

    def at(self, nodes: np.ndarray, x) -> np.ndarray:
        """The bed at the points x (m): linear within each element; at a
        step's node, the level of the element downstream of it."""
        x = np.asarray(x, dtype=np.float64)
        k = np.clip(np.searchsorted(nodes, x, side="right") - 1, 0, nodes.size - 2)
        t = (x - nodes[k]) / (nodes[k + 1] - nodes[k])
        return self.ends[k, 0] + t * (self.ends[k, 1] - self.ends[k, 0])

    def __repr__(self) -> str:
        if self.nodes is not None:
            return f"Bed({self.ends.shape[0]} elements, linear between nodes)"
        return f"Bed({self.ends.shape[0]} elements, {int(np.sum(self.ends[1:, 0] != self.ends[:-1, 1]))} steps)"
