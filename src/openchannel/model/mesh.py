"""The channel mesh: N line elements between N + 1 nodes.

Element i runs from node i (its end 0) to node i + 1 (its end 1). End 1 of
element i faces end 0 of element i + 1. The two ends of the channel face
boundary slots: slot 0 at the upstream end (node 0, the end 0 of element 0)
and slot 1 at the downstream end (node N, the end 1 of element N - 1). In the
connectivity arrays a boundary slot s is written as -s - 1.
"""

from __future__ import annotations

import numpy as np

from .._numbers import is_number, plain

__all__ = ["Mesh", "UPSTREAM", "DOWNSTREAM"]

#: Boundary slot at the upstream end (x = x_0).
UPSTREAM = 0
#: Boundary slot at the downstream end (x = x_N).
DOWNSTREAM = 1


class Mesh:
    """A one-dimensional channel from node coordinates x_0 < x_1 < ... < x_N.

    Spacing may be non-uniform. Every array is allocated here once, as
    float64 or int32 and C-contiguous, and is read-only afterwards: the mesh
    does not change during a run.

    Attributes
    ----------
    nodes : (N + 1,) float64
        Node coordinates.
    centroids : (N,) float64
        Element midpoints.
    lengths : (N,) float64
        Element lengths x_{i+1} - x_i (the module's ``areas``).
    neighbours, neighbour_vertices : (N, 2) int32
        Entry [i, k]: the element facing end k of element i (or -s - 1 for
        boundary slot s), and which end of that element faces it.
    normals : (N, 2) float64
        Outward unit normals of the two ends, -1 and +1. The flux never reads
        them; they are carried because the domain must have them.
    """

    def __init__(self, nodes) -> None:
        if isinstance(nodes, (str, bytes)) or np.asarray(nodes).dtype.kind not in "iuf":
            raise ValueError(f"mesh nodes must be numbers, got {plain(nodes)}")
        x = np.array(nodes, dtype=np.float64)
        if x.ndim != 1 or x.size < 2:
            raise ValueError(
                f"mesh nodes must be a 1-D sequence of at least 2 coordinates, got shape {x.shape}"
            )
        if not np.all(np.isfinite(x)):
            bad = int(np.flatnonzero(~np.isfinite(x))[0])
            raise ValueError(f"mesh node {bad} is not finite ({plain(x[bad])})")
        steps = np.diff(x)
        if not np.all(steps > 0.0):
            bad = int(np.flatnonzero(~(steps > 0.0))[0])
            raise ValueError(
                "mesh nodes must be strictly increasing: "
                f"x[{bad + 1}] = {plain(x[bad + 1])} does not exceed x[{bad}] = {plain(x[bad])}"
            )
        n = x.size - 1
        self.nodes = x
        self.lengths = np.ascontiguousarray(steps)
        self.centroids = 0.5 * (x[:-1] + x[1:])

        idx = np.arange(n, dtype=np.int32)
        neighbours = np.empty((n, 2), dtype=np.int32)
        neighbours[:, 0] = idx - 1
        neighbours[:, 1] = idx + 1
        neighbours[0, 0] = -UPSTREAM - 1
        neighbours[n - 1, 1] = -DOWNSTREAM - 1
        vertices = np.empty((n, 2), dtype=np.int32)
        vertices[:, 0] = 1  # end 0 of element i faces end 1 of element i - 1
        vertices[:, 1] = 0
        self.neighbours = neighbours
        self.neighbour_vertices = vertices
        normals = np.empty((n, 2), dtype=np.float64)
        normals[:, 0] = -1.0
        normals[:, 1] = 1.0
        self.normals = normals
        for a in (self.nodes, self.lengths, self.centroids, neighbours, vertices, normals):
            a.flags.writeable = False

    @classmethod
    def uniform(cls, length: float, cells: int, start: float = 0.0) -> "Mesh":
        """``cells`` equal elements covering [start, start + length]."""
        if isinstance(cells, bool) or not isinstance(cells, (int, np.integer)) or cells < 1:
            raise ValueError(f"cells must be a positive integer, got {plain(cells)}")
        if not is_number(length) or not np.isfinite(length) or not length > 0.0:
            raise ValueError(f"length must be a positive finite number, got {plain(length)}")
        if not is_number(start) or not np.isfinite(start):
            raise ValueError(f"start must be finite, got {plain(start)}")
        return cls(start + np.linspace(0.0, float(length), int(cells) + 1))

    @property
    def size(self) -> int:
        """Number of elements N."""
        return self.lengths.size

    @property
    def length(self) -> float:
        """Channel length x_N - x_0."""
        return float(self.nodes[-1] - self.nodes[0])

    def __len__(self) -> int:
        return self.size

    def __repr__(self) -> str:
        return f"Mesh({self.size} elements on [{self.nodes[0]:g}, {self.nodes[-1]:g}])"
