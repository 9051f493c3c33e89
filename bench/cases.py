"""A realistic channel state for benchmarks: mostly wet, with contiguous dry
stretches, over an undulating bed."""

from types import SimpleNamespace

import numpy as np

QUANTITIES = ("area", "discharge", "elevation", "height", "velocity", "width")


def wet_channel_with_dry_stretches(n, seed=0):
    rng = np.random.default_rng(seed)
    x = np.linspace(0.0, 1000.0, n + 1)
    xv = np.column_stack([x[:-1], x[1:]])
    z = 0.3 * np.sin(xv / 37.0) - 1.0e-3 * xv
    stage = 0.8 + 0.05 * np.sin(xv / 91.0)
    h = np.maximum(stage - z, 0.0)
    # Dry stretches of 10 to 60 elements covering about a tenth of the reach.
    dry = np.zeros(n, dtype=bool)
    for start in rng.integers(0, max(n, 1), size=max(n // 300, 1)):
        dry[start:start + rng.integers(10, 60)] = True
    h[dry] = 0.0
    u = np.where(h > 0.0, 0.5 + 0.1 * rng.standard_normal((n, 2)), 0.0)

    neighbours = np.empty((n, 2), dtype=np.int32)
    neighbour_vertices = np.zeros((n, 2), dtype=np.int32)
    neighbours[:, 0] = np.arange(n) - 1
    neighbours[:, 1] = np.arange(n) + 1
    neighbour_vertices[:, 0] = 1
    neighbours[0, 0], neighbours[-1, 1] = -1, -2
    neighbour_vertices[0, 0] = 0

    domain = SimpleNamespace(
        epsilon=1.0e-12, g=9.81, h0=1.0e-6, CFL=0.9,
        neighbours=neighbours, neighbour_vertices=neighbour_vertices,
        normals=np.ones((n, 2)), areas=np.diff(x), max_speed_array=np.zeros(n),
    )
    values = {
        "area": (h, h[[0, -1], [0, 1]]),
        "discharge": (h * u, (h * u)[[0, -1], [0, 1]]),
        "elevation": (z, z[[0, -1], [0, 1]]),
        "height": (h, h[[0, -1], [0, 1]]),
        "velocity": (u, u[[0, -1], [0, 1]]),
        "width": (np.ones((n, 2)), np.ones(2)),
    }
    quantities = []
    for name in QUANTITIES:
        vertex, boundary = values[name]
        q = SimpleNamespace(vertex_values=np.array(vertex, dtype=np.float64),
                            boundary_values=np.array(boundary, dtype=np.float64))
        if name in ("area", "discharge"):
            q.explicit_update = np.zeros(n)
        quantities.append(q)
    return domain, quantities
