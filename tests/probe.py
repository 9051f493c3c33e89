"""One harness for holding single functions of the engine to references.

``check(name, reference, columns, params)`` runs the engine's function
``name`` (see ``_engine.PROBES``) on every row of ``columns`` through its
scalar path and, where it has one, its vector path, and requires each output
to have the bits of ``reference(**row, **params)`` (a tuple in the order of
the probe's outputs): the same value, the same sign of zero, NaN where NaN.
"""

from __future__ import annotations

import math

import numpy as np

from openchannel import _engine


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


def same(x: float, y: float) -> bool:
    """x and y have the same bits, or are both NaN."""
    return bits(x) == bits(y) or (math.isnan(x) and math.isnan(y))


def native(name: str, columns: dict, params: dict = None, tables=(), vector: bool = False) -> dict:
    """The engine's function ``name`` on the rows of ``columns``: its outputs by name."""
    layout = _engine.PROBES[name]
    params = params or {}
    cols = tuple(np.ascontiguousarray(columns[k], dtype=np.float64) for k in layout["inputs"])
    n = cols[0].size
    outs = tuple(np.full(n, np.nan) for _ in layout["outputs"])
    _engine.probe(name, cols, tuple(float(params[k]) for k in layout["params"]), outs, vector=vector,
                  tables=tuple(np.ascontiguousarray(t, dtype=np.float64) for t in tables))
    return dict(zip(layout["outputs"], outs))


def check(name: str, reference, columns: dict, params: dict = None, tables=()) -> dict:
    """Both paths of ``name`` against ``reference`` row by row; returns the
    native outputs (of the scalar path) for further checks."""
    layout = _engine.PROBES[name]
    params = params or {}
    n = np.asarray(columns[layout["inputs"][0]]).size
    rows = [{k: float(np.asarray(columns[k], dtype=np.float64)[i]) for k in layout["inputs"]} for i in range(n)]
    expected = [tuple(float(v) for v in reference(**row, **params)) for row in rows]
    first = None
    for vector in ((False, True) if layout["vector"] else (False,)):
        got = native(name, columns, params, tables, vector)
        for i, row in enumerate(rows):
            for k, out in enumerate(layout["outputs"]):
                assert same(float(got[out][i]), expected[i][k]), \
                    (f"{name} ({'vector' if vector else 'scalar'} path) row {i} {row} {params}: {out} = "
                     f"{float(got[out][i])!r}, the reference gives {expected[i][k]!r}")
        first = got if first is None else first
    return first


# ---- inputs ---------------------------------------------------------------------------

#: Values that the formulas treat apart: zeros of both signs, the smallest and
#: largest magnitudes that stay finite in them, and ordinary ones.
SPECIAL = (0.0, -0.0, 5e-324, -5e-324, 1e-300, -1e-300, 1e-12, 1.0, -1.0, 0.5, 2.0, 1e150, -1e150)


def pairs(rng, size: int, scale: float = 1.0):
    """(a, b): random pairs of both signs and of every size, with equal,
    opposite, zero and special values among them."""
    a = rng.normal(0.0, scale, size) * 10.0 ** rng.integers(-6, 4, size)
    b = rng.normal(0.0, scale, size) * 10.0 ** rng.integers(-6, 4, size)
    k = size // 8
    b[:k] = a[:k]                         # equal
    b[k:2 * k] = -a[k:2 * k]              # opposite
    b[2 * k:3 * k] = 2.0 * a[2 * k:3 * k]  # one twice the other
    s = np.array(SPECIAL)
    grid_a, grid_b = np.meshgrid(s, s)
    return np.r_[a, grid_a.ravel()], np.r_[b, grid_b.ravel()]


def depths(rng, size: int, dry: float = 0.25):
    """Depths, some dry (0), some below a dry threshold of 1e-12, some thin."""
    h = rng.uniform(0.0, 2.0, size) * 10.0 ** rng.integers(-4, 1, size)
    h[rng.random(size) < dry] = 0.0
    h[rng.random(size) < 0.05] = 1e-13
    return h
