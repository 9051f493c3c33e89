"""Domains and quantities for calls of the flux method, as plain objects."""

import ctypes
from types import SimpleNamespace

import numpy as np

QUANTITIES = ("area", "discharge", "elevation", "height", "velocity", "width")


def chain(n, rng=None, *, boundary_slots=2, settings=None):
    """A chain of n elements; element k's end 1 faces element k+1's end 0,
    with boundary slots 0 and 1 at the two ends. Random wet and dry states
    when `rng` is given, still water otherwise."""
    neighbours = np.empty((n, 2), dtype=np.int32)
    neighbour_vertices = np.zeros((n, 2), dtype=np.int32)
    neighbours[:, 0] = np.arange(n) - 1
    neighbours[:, 1] = np.arange(n) + 1
    neighbour_vertices[:, 0] = 1
    if n:
        neighbours[0, 0] = -1
        neighbours[-1, 1] = -2
        neighbour_vertices[0, 0] = 0
    domain = SimpleNamespace(
        epsilon=1.0e-10, g=9.81, h0=1.0e-6, CFL=0.9,
        neighbours=neighbours, neighbour_vertices=neighbour_vertices,
        normals=np.ones((n, 2)), areas=np.linspace(0.5, 1.5, n),
        max_speed_array=np.full(n, -7.0),
    )
    if settings:
        for key, value in settings.items():
            setattr(domain, key, value)

    b = boundary_slots
    if rng is None:
        z = np.zeros((n, 2))
        h = np.ones((n, 2))
        u = np.zeros((n, 2))
        zb, hb, ub = np.zeros(b), np.ones(b), np.zeros(b)
    else:
        z = rng.uniform(-0.5, 0.5, (n, 2))
        h = np.where(rng.random((n, 2)) < 0.2, 0.0, rng.uniform(0.0, 2.0, (n, 2)))
        u = rng.normal(0.0, 1.0, (n, 2))
        zb, hb, ub = rng.uniform(-0.5, 0.5, b), rng.uniform(0.0, 2.0, b), rng.normal(0.0, 1.0, b)
    values = {
        "area": (h, hb),
        "discharge": (h * u, hb * ub),
        "elevation": (z, zb),
        "height": (h, hb),
        "velocity": (u, ub),
        "width": (np.ones((n, 2)), np.ones(b)),
    }
    quantities = []
    for name in QUANTITIES:
        vertex, boundary = values[name]
        q = SimpleNamespace(vertex_values=np.array(vertex, dtype=np.float64),
                            boundary_values=np.array(boundary, dtype=np.float64))
        if name in ("area", "discharge"):
            q.explicit_update = np.full(n, -7.0)
        quantities.append(q)
    return domain, quantities


def outputs(domain, quantities):
    """Copies of the three output arrays."""
    return (quantities[0].explicit_update.copy(), quantities[1].explicit_update.copy(),
            domain.max_speed_array.copy())


_double_p = ctypes.POINTER(ctypes.c_double)
_int_p = ctypes.POINTER(ctypes.c_int32)


def sweep_signature(lib):
    f = lib._compute_fluxes_channel_ext
    f.restype = ctypes.c_double
    f.argtypes = ([ctypes.c_double] * 5 + [_int_p, _int_p] + [_double_p] * 16
                  + [ctypes.c_int32, _double_p])
    return f


def direct_sweep(lib, timestep, domain, quantities):
    """The sweep called through its C entry point on float64/int32 copies of
    the same data, into fresh output arrays."""
    def d(a):
        return np.ascontiguousarray(a, dtype=np.float64)

    def ptr(a, kind=_double_p):
        return a.ctypes.data_as(kind)

    n = np.asarray(quantities[0].vertex_values).shape[0]
    keep = [np.ascontiguousarray(domain.neighbours, dtype=np.int32),
            np.ascontiguousarray(domain.neighbour_vertices, dtype=np.int32),
            d(domain.normals), d(domain.areas)]
    keep += [d(q.vertex_values) for q in quantities]
    keep += [d(q.boundary_values) for q in quantities]
    out = [np.empty(n), np.empty(n), np.empty(n)]
    args = [domain.CFL, timestep, domain.epsilon, domain.g, domain.h0,
            ptr(keep[0], _int_p), ptr(keep[1], _int_p)] + [ptr(a) for a in keep[2:]]
    args += [ptr(out[0]), ptr(out[1]), n, ptr(out[2])]
    dt = sweep_signature(lib)(*args)
    return out[0], out[1], out[2], dt


def raising(owner, name, error):
    """A copy of `owner` whose attribute `name` is a property that raises
    `error` whenever it is read: that exception instance, or a new instance
    each time when `error` is an exception class."""
    def fail(self):
        raise error
    kind = error if isinstance(error, type) else type(error)
    cls = type(f"Raising{kind.__name__}", (type(owner),), {name: property(fail)})
    return cls(**{k: v for k, v in vars(owner).items() if k != name})
