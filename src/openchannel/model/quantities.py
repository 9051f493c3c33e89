"""The six quantities of the channel model and the domain the flux module reads.

The framework simulates a rectangular channel of width b(x): ``area`` is the
wetted area A = b h (m^2) and ``discharge`` the discharge Q = b q (m^3/s),
with h the water height and q = h u the discharge per unit width. The
``width`` quantity holds b_k at the centroids and, at every element end and
boundary slot, the width of its face; the domain starts at width 1 (a channel
per unit width, A = h) and the simulation sets the channel's own. The flux
module multiplies the pressure term g/2 h^2 by the width at end 0 of an
element only; the engine completes the rest (see ``openchannel.engine``).
"""

from __future__ import annotations

import numpy as np

__all__ = ["QUANTITY_NAMES", "CONSERVED", "Quantity", "Domain"]

#: The module's quantity order.
QUANTITY_NAMES = ("area", "discharge", "elevation", "height", "velocity", "width")
#: The quantities the time stepping advances.
CONSERVED = ("area", "discharge")

_BOUNDARY_SLOTS = 2


class Quantity:
    """One quantity on the mesh.

    Attributes
    ----------
    name : str
    centroid_values : (N,) float64
        Element means.
    vertex_values : (N, 2) float64
        Values at ends 0 and 1 of each element, as the flux sees them.
    boundary_values : (2,) float64
        Values in boundary slots 0 (upstream) and 1 (downstream).
    explicit_update : (N,) float64 or None
        Rate of change of the centroid value; only ``area`` and ``discharge``
        have one, written by the flux module and completed by the sources.

    The arrays are allocated once and must only be written in place.
    """

    __slots__ = ("name", "centroid_values", "vertex_values", "boundary_values", "explicit_update")

    def __init__(self, name: str, n: int, conserved: bool = False) -> None:
        self.name = name
        self.centroid_values = np.zeros(n, dtype=np.float64)
        self.vertex_values = np.zeros((n, 2), dtype=np.float64)
        self.boundary_values = np.zeros(_BOUNDARY_SLOTS, dtype=np.float64)
        self.explicit_update = np.zeros(n, dtype=np.float64) if conserved else None

    def __repr__(self) -> str:
        return f"Quantity({self.name!r}, N={self.centroid_values.size})"


class Domain:
    """Everything ``channel_domain_ext.compute_fluxes_channel_ext`` reads and writes.

    ``epsilon``, ``g``, ``h0`` and ``CFL`` are the module's settings;
    ``neighbours``, ``neighbour_vertices``, ``normals`` and ``areas`` come from
    the mesh; ``max_speed_array`` receives each element's largest wave speed.
    The quantities are attributes named as in ``QUANTITY_NAMES`` and are
    listed, in the module's order, by ``quantities``.
    """

    def __init__(self, mesh, *, g: float, epsilon: float, h0: float, cfl: float) -> None:
        n = mesh.size
        self.mesh = mesh
        self.g = float(g)
        self.epsilon = float(epsilon)
        self.h0 = float(h0)
        self.CFL = float(cfl)
        self.neighbours = mesh.neighbours
        self.neighbour_vertices = mesh.neighbour_vertices
        self.normals = mesh.normals
        self.areas = mesh.lengths
        self.max_speed_array = np.zeros(n, dtype=np.float64)
        for name in QUANTITY_NAMES:
            setattr(self, name, Quantity(name, n, conserved=name in CONSERVED))
        self.width.centroid_values[:] = 1.0
        self.width.vertex_values[:] = 1.0
        self.width.boundary_values[:] = 1.0

    @property
    def size(self) -> int:
        """Number of elements N."""
        return self.areas.size

    @property
    def quantities(self) -> tuple:
        """The six quantities, in the module's argument order."""
        return tuple(getattr(self, name) for name in QUANTITY_NAMES)

    def arrays(self) -> dict:
        """Every array the module reads or writes, by a dotted name."""
        out = {
            name: getattr(self, name)
            for name in ("neighbours", "neighbour_vertices", "normals", "areas", "max_speed_array")
        }
        for q in self.quantities:
            out[f"{q.name}.vertex_values"] = q.vertex_values
            out[f"{q.name}.boundary_values"] = q.boundary_values
            if q.explicit_update is not None:
                out[f"{q.name}.explicit_update"] = q.explicit_update
        return out
