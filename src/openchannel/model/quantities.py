"""The six quantities of the channel model and the domain the flux module reads.

The framework simulates a rectangular prismatic channel *per unit width*: the
``width`` quantity is 1 everywhere, so the wetted area A equals the water
height h and the discharge Q is the unit discharge q = h u (m^2/s). The flux
module multiplies the pressure term g/2 h^2 by the width at end 0 of an element
but not at end 1, which is consistent only when the width is 1; a channel width
b given to the simulation is therefore only used to report the total discharge
b q, never inside the flux.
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
