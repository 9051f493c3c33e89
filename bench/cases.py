"""A realistic channel state for benchmarks: mostly wet, with contiguous dry
stretches, over an undulating bed, in the framework's own mesh and domain."""

import numpy as np

from openchannel.model.mesh import Mesh
from openchannel.model.quantities import Domain


def wet_channel_with_dry_stretches(n, seed=0):
    """(domain, quantities in the module's order) of n elements over 1 km."""
    rng = np.random.default_rng(seed)
    mesh = Mesh(np.linspace(0.0, 1000.0, n + 1))
    xv = np.column_stack([mesh.nodes[:-1], mesh.nodes[1:]])
    z = 0.3 * np.sin(xv / 37.0) - 1.0e-3 * xv
    stage = 0.8 + 0.05 * np.sin(xv / 91.0)
    h = np.maximum(stage - z, 0.0)
    # Dry stretches of 10 to 60 elements covering about a tenth of the reach.
    dry = np.zeros(n, dtype=bool)
    for start in rng.integers(0, max(n, 1), size=max(n // 300, 1)):
        dry[start:start + rng.integers(10, 60)] = True
    h[dry] = 0.0
    u = np.where(h > 0.0, 0.5 + 0.1 * rng.standard_normal((n, 2)), 0.0)

    domain = Domain(mesh, g=9.81, epsilon=1.0e-12, h0=1.0e-6, cfl=0.9)
    for q, vertex in ((domain.area, h), (domain.discharge, h * u), (domain.elevation, z),
                      (domain.height, h), (domain.velocity, u)):
        q.vertex_values[:] = vertex
        q.boundary_values[:] = vertex[[0, -1], [0, 1]]
    return domain, domain.quantities
