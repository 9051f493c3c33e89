"""Fluxes of one explicit finite-volume step of one-dimensional open-channel flow."""

from typing import Any

#: The element sweep ``_compute_fluxes_channel_ext`` for native callers: a
#: capsule named ``"channel_domain_ext._sweep.v1"``.
_sweep: Any
#: The sweep over the faces of a chain of elements for native callers (each
#: face's flux formed once, the element sweep's outputs and step bit for bit,
#: over a range [from, to) of the chain's elements; its C declaration is
#: ``_compute_fluxes_channel_faces`` in ``kernel/channel_flux.hpp``): a
#: capsule named ``"channel_domain_ext._faces.v1"``.
_faces: Any
#: Which copy of the sweeps' vector loops runs: ``"avx2"`` or ``"baseline"``.
_kernel_path: str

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
    """Compute the fluxes of one explicit step and the Courant-limited time step.

    ``domain`` carries the settings ``epsilon``, ``g``, ``h0`` and ``CFL``
    (real numbers) and the arrays ``neighbours``, ``neighbour_vertices``
    (integers, shape (N, 2) or (2*N,)), ``normals`` (never read), ``areas``
    (N,) and ``max_speed_array`` (float64, (N,), written). Each quantity
    carries ``vertex_values`` ((N, 2) or (2*N,); ``area``'s is (N, 2) and gives
    N) and ``boundary_values`` ((B,)); ``area`` and ``discharge`` also
    ``explicit_update`` (float64, (N,), written). Inputs of another integer or
    real type are converted when no value changes.

    Writes the rates of change of area and discharge and each element's
    largest wave speed into those arrays, which must be the caller's own
    writeable, C-contiguous float64 arrays, and returns ``timestep`` lowered by
    every element's Courant limit. Raises ``RuntimeError`` on malformed input,
    before anything is written, with any error raised while reading an
    attribute as its cause; ``KeyboardInterrupt``, ``SystemExit`` and
    ``MemoryError`` pass through unchanged. A missing setting warns
    ``RuntimeWarning`` and reads as 0.0.
    """
