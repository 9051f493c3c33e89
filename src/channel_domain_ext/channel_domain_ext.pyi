"""HLL-type fluxes with hydrostatic reconstruction for 1-D open-channel flow."""

from typing import Any

def compute_fluxes_channel_ext(
    timestep: float,
    domain: Any,
    area: Any,
    discharge: Any,
    elevation: Any,
    height: Any,
    velocity: Any,
    width: Any,
    /,
) -> float:
    """Compute one step's fluxes and the Courant-limited time step.

    ``domain`` carries ``epsilon``, ``g``, ``h0`` and ``CFL`` (numbers) and the
    arrays ``neighbours``, ``neighbour_vertices`` (integers, 2*N entries),
    ``normals``, ``areas`` (N) and ``max_speed_array`` (float64, N, written).
    Each quantity carries ``vertex_values`` (2*N) and ``boundary_values`` (B);
    ``area`` and ``discharge`` also ``explicit_update`` (float64, N, written).

    Writes the rates of change of area and discharge and each element's
    largest wave speed into those arrays, and returns ``timestep`` lowered by
    every element's Courant limit. Raises ``RuntimeError`` on malformed input,
    before anything is written; warns ``RuntimeWarning`` for a missing setting,
    which then reads as 0.0.
    """
