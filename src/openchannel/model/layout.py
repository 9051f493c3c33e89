"""The flat arrays of a model of parts, as the engine takes them.

A part is a chain of elements between two slots: a single channel is one
part; a network has one part per reach, and a reach that a structure cuts
has one part on either side of each structure. The parts are numbered reach
after reach, and their elements, faces and slots lie one after the other in
one set of arrays:

* per element (N in all): part p's elements ``first[p]`` to
  ``first[p + 1] - 1``, each with its own chain of neighbours (its two
  slots at the part's ends: -1 at its start, -2 at its end);
* per face and per node (N + P, P the number of parts): part p's faces
  from entry ``first[p] + p``;
* per slot (2 P): part p's slots 2 p (start) and 2 p + 1 (end).

`Layout` builds them once; the domain's quantities, the engine's scratch
arrays and its topology all point into them, and they never move.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Sequence

import numpy as np

from .. import engine as _native
from .bed import Bed
from .mesh import Mesh
from .quantities import Domain
from .widths import Width

__all__ = ["Part", "Layout", "WidthSlice"]


@dataclass
class Part:
    """One chain of elements: its mesh, its bed (a `Bed`), its width and
    the friction factor k of dq/dt = -k |q| q / h^p of each element."""

    mesh: Mesh
    bed: Bed
    widths: Width
    friction: np.ndarray

    @property
    def size(self) -> int:
        """The number of elements of the chain."""
        return self.mesh.size


class WidthSlice:
    """Elements a .. b - 1 of a width (and their faces): the width of a part."""

    def __init__(self, widths: Width, a: int, b: int) -> None:
        self.elements = widths.elements[a:b]
        self.faces = widths.faces[a:b + 1]
        self.courant_factor = widths.courant_factor[a:b]

    def ends(self):
        """(b at the part's start, b at its end): its two end faces' widths."""
        return float(self.faces[0]), float(self.faces[-1])


class _FlatMesh:
    """The parts' meshes one after the other: what the domain reads."""

    def __init__(self, parts: Sequence[Part]) -> None:
        def join(name):
            out = np.concatenate([getattr(p.mesh, name) for p in parts])
            out.flags.writeable = False
            return out

        self.centroids = join("centroids")
        self.lengths = join("lengths")
        self.neighbours = join("neighbours")
        self.neighbour_vertices = join("neighbour_vertices")
        self.normals = join("normals")

    @property
    def size(self) -> int:
        return self.lengths.size


#: The engine's working arrays: the reconstructed stage jump w_1 - w_0 per
#: element, the jump term and complete mass flux per face, the Courant limit
#: per element, the centroid differences of stage, height and velocity and
#: the adaptive limiter's front sensor, squared rates and gradient terms
#: (6 per element and 12 per part), the
#: first stage's rates and the kept state, and the discharges and areas
#: before the update (2 per element, for friction).
SCRATCH = ("stage_jump", "jump", "face_flux", "limits", "differences", "first_area_rate",
           "first_discharge_rate", "saved_area", "saved_discharge", "discharge_before")

#: A wide channel's arrays: the width of every face, the factor rho_k <= 1 of
#: every element's Courant limit, and the width terms of the face pressures
#: (2 per face).
WIDTH_ARRAYS = ("face_width", "width_factor", "face_pressure")


class Layout:
    """The flat arrays of `parts` (see the module): ``domain`` (the module's
    quantities and connectivity), ``scratch`` (the engine's working arrays,
    the half lengths, the friction factors and the bed at the element ends) and
    ``first``, the first element of every part and N."""

    def __init__(self, parts: Sequence[Part], *, g: float, epsilon: float, h0: float, cfl: float) -> None:
        parts = list(parts)
        self.parts = parts
        sizes = [p.size for p in parts]
        self.first = np.concatenate(([0], np.cumsum(sizes))).astype(np.int32)
        self.first.flags.writeable = False
        count = len(parts)
        self.mesh = mesh = _FlatMesh(parts)
        n = mesh.size
        d = Domain(mesh, g=g, epsilon=epsilon, h0=h0, cfl=cfl)
        for q in d.quantities:
            q.boundary_values = np.full(2 * count, 1.0 if q.name == "width" else 0.0)
        self.domain = d
        # per part its faces (and nodes): one more than its elements
        faces = lambda name: np.concatenate([getattr(p.widths, name) for p in parts])  # noqa: E731
        d.width.centroid_values[:] = faces("elements")
        d.width.vertex_values[:, 0] = np.concatenate([p.widths.faces[:-1] for p in parts])
        d.width.vertex_values[:, 1] = np.concatenate([p.widths.faces[1:] for p in parts])
        d.width.boundary_values[:] = np.concatenate([p.widths.ends() for p in parts])
        sizes = {"jump": n + count, "face_flux": n + count, "differences": 6 * n + 12 * count,
                 "discharge_before": 2 * n}
        scratch = {k: np.zeros(sizes.get(k, n)) for k in SCRATCH}
        scratch["half_lengths"] = 0.5 * mesh.lengths
        scratch["friction"] = np.ascontiguousarray(np.concatenate([p.friction for p in parts]), dtype=np.float64)
        scratch["bed_ends"] = np.concatenate([p.bed.ends.ravel() for p in parts])
        scratch["face_width"] = faces("faces").astype(np.float64)
        scratch["width_factor"] = faces("courant_factor").astype(np.float64)
        scratch["face_pressure"] = np.zeros(2 * (n + count))
        for k in ("bed_ends", "face_width", "width_factor"):
            scratch[k].flags.writeable = False
        self.scratch = scratch

    def arrays(self) -> dict:
        """The engine's arrays by the names it states (``engine.ARRAYS``): a
        quantity's as "area.centroid_values", the mesh's, the domain's and
        the scratch arrays by their own names."""
        d, m, s = self.domain, self.mesh, self.scratch
        out = {}
        for name, *_ in _native.ARRAYS:
            quantity, _, what = name.partition(".")
            if what:
                out[name] = getattr(getattr(d, quantity), what)
            elif name in s:
                out[name] = s[name]
            elif name in ("centroids", "lengths"):
                out[name] = getattr(m, name)
            else:
                out[name] = getattr(d, name)
        return out

    def end_element(self, slot: int) -> tuple:
        """(element, end) inside slot ``slot`` (2 p + side)."""
        p, side = divmod(slot, 2)
        return (int(self.first[p]), 0) if side == 0 else (int(self.first[p + 1]) - 1, 1)
