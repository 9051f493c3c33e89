"""Still water over a sloping bed, through one call of the flux method.

A channel of eight unit-width elements, 1 m long each, with the bed falling
0.1 m per element and the water surface level at 1 m. Walls at both ends are
modelled by boundary slots that mirror the end states with the discharge and
velocity negated.
"""

from types import SimpleNamespace

import numpy as np

import channel_domain_ext

n = 8
x = np.linspace(0.0, 8.0, n + 1)
bed = 0.5 - 0.1 * x  # falls towards x = 8
stage = 1.0

# Element k spans nodes k and k+1; end 0 faces element k-1's end 1.
neighbours = np.empty((n, 2), dtype=np.int32)
neighbour_vertices = np.empty((n, 2), dtype=np.int32)
neighbours[:, 0] = np.arange(n) - 1
neighbours[:, 1] = np.arange(n) + 1
neighbour_vertices[:, 0] = 1
neighbour_vertices[:, 1] = 0
neighbours[0, 0] = -1  # boundary slot 0, upstream
neighbours[-1, 1] = -2  # boundary slot 1, downstream
neighbour_vertices[0, 0] = neighbour_vertices[-1, 1] = 0

domain = SimpleNamespace(
    epsilon=1.0e-12,
    g=9.81,
    h0=1.0e-6,
    CFL=1.0,
    neighbours=neighbours,
    neighbour_vertices=neighbour_vertices,
    normals=np.ones((n, 2)),
    areas=np.diff(x),
    max_speed_array=np.zeros(n),
)

z = np.column_stack([bed[:-1], bed[1:]])
h = stage - z
zeros = np.zeros((n, 2))


def quantity(vertex, boundary, update=False):
    q = SimpleNamespace(vertex_values=np.ascontiguousarray(vertex, dtype=float),
                        boundary_values=np.asarray(boundary, dtype=float))
    if update:
        q.explicit_update = np.full(n, np.nan)  # overwritten by the call
    return q


area = quantity(h, [h[0, 0], h[-1, 1]], update=True)
discharge = quantity(zeros, [0.0, 0.0], update=True)
elevation = quantity(z, [z[0, 0], z[-1, 1]])
height = quantity(h, [h[0, 0], h[-1, 1]])
velocity = quantity(zeros, [0.0, 0.0])
width = quantity(np.ones((n, 2)), [1.0, 1.0])

dt = channel_domain_ext.compute_fluxes_channel_ext(
    10.0, domain, area, discharge, elevation, height, velocity, width
)

np.set_printoptions(precision=6, suppress=False)
print(f"time step: {dt:.6g} s (bound 10 s, CFL {domain.CFL})")
print("d(area)/dt:     ", area.explicit_update)
print("d(discharge)/dt:", discharge.explicit_update)
print("max speed:      ", domain.max_speed_array)
print("The surface is level, so no mass moves. The discharge rate is the bed-slope")
print("force g*h*dz/dx, which the framework's bed-slope source term cancels.")
