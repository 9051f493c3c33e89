"""The engine's functions one at a time against their formulas (tests/formulas.py),
bit for bit, on random and special inputs, through the engine's probes
(tests/probe.py): both the scalar and the vector path of every function that
has one."""

import math

import numpy as np
import pytest

import formulas as f
from openchannel import _engine
from probe import SPECIAL, check, depths, native, pairs

G = 9.81
EPS = 1e-12


@pytest.mark.parametrize("name", list(f.LIMITERS))
def test_each_limiter_is_its_formula(name):
    a, b = pairs(np.random.default_rng(1), 600)
    out = check(name, lambda a, b: (f.LIMITERS[name](a, b),), {"a": a, "b": b})["slope"]
    # a limited slope lies between 0 and the one-sided slopes' reach, and
    # vanishes where they disagree in sign
    assert np.all(out[a * b <= 0.0] == 0.0)


def test_the_adaptive_limiter_moves_van_albada_towards_superbee():
    rng = np.random.default_rng(2)
    a, b = pairs(rng, 400)
    omega = rng.choice([0.0, 1.0, 0.5, 1e-300, rng.uniform()], a.size)
    out = check("sharpened", lambda a, b, omega: (f.sharpened(a, b, omega),), {"a": a, "b": b, "omega": omega})
    zero, one = omega == 0.0, omega == 1.0
    np.testing.assert_array_equal(out["slope"][zero], native("vanalbada", {"a": a, "b": b})["slope"][zero])
    finite = one & np.isfinite(out["slope"])  # superbee's slope to the rounding of va + (sb - va)
    np.testing.assert_allclose(out["slope"][finite], native("superbee", {"a": a, "b": b})["slope"][finite],
                               rtol=1e-15, atol=1e-300)


def face_states(rng, size):
    """Left and right end states: wet and dry, level and stepped beds, still
    water, flows of both directions and both regimes, and a column of zeros."""
    zl = rng.choice([0.0, -0.0, 0.3, 1.0], size) + rng.uniform(-0.5, 0.5, size) * (rng.random(size) < 0.5)
    zr = np.where(rng.random(size) < 0.3, zl, zl + rng.uniform(-1.0, 1.0, size))
    hl, hr = depths(rng, size), depths(rng, size)
    # the same stage 1.5 on both sides, at rest, over beds of eighths (every
    # sum exact), with a dry side where its bed is above it
    still = rng.random(size) < 0.15
    zl[still], zr[still] = (rng.integers(0, 16, (2, int(still.sum()))) / 8.0)
    hl[still], hr[still] = np.maximum(1.5 - zl[still], 0.0), np.maximum(1.5 - zr[still], 0.0)
    ul = np.where(hl > 0, rng.normal(0.0, 3.0, size), 0.0)
    ur = np.where(hr > 0, rng.normal(0.0, 3.0, size), 0.0)
    ul[still] = ur[still] = 0.0
    cols = {"zl": zl, "hl": hl, "ul": ul, "zr": zr, "hr": hr, "ur": ur}
    cols = {k: np.r_[v, 0.0, -0.0, 0.0] for k, v in cols.items()}
    return cols, still


def test_a_face_is_its_hydrostatic_reconstruction_and_hll_flux():
    cols, still = face_states(np.random.default_rng(3), 800)
    out = check("face", lambda g, epsilon, **s: f.face(**s, g=g, epsilon=epsilon), cols, {"g": G, "epsilon": EPS})
    # still water passes no mass through a face, whatever the beds
    assert np.all(out["flux"][:still.size][still] == 0.0)


def test_a_face_of_any_width_is_its_formula_with_its_width_terms():
    rng = np.random.default_rng(4)
    cols, _ = face_states(rng, 800)
    cols["bf"] = rng.choice([1.0, 0.5, 3.0, 1e-300, rng.uniform(0.1, 10.0)], cols["zl"].size)
    out = check("face_wide", lambda g, epsilon, bf, **s: f.face(**s, g=g, epsilon=epsilon, bf=bf), cols,
                {"g": G, "epsilon": EPS})
    unit = native("face", cols, {"g": G, "epsilon": EPS})
    one = cols["bf"] == 1.0
    for k in ("ql", "qr", "jump", "flux"):  # a face of width 1 is the face per unit width
        np.testing.assert_array_equal(out[k][one], unit[k][one])
    assert np.all(out["left"][one] == 0.0) and np.all(out["right"][one] == 0.0)


def test_a_faces_speed_is_the_larger_of_its_wave_speeds():
    cols, _ = face_states(np.random.default_rng(5), 500)
    check("face_speed", lambda g, epsilon, **s: f.face_speed(**s, g=g, epsilon=epsilon), cols,
          {"g": G, "epsilon": EPS})


LAWS = [(f.MANNING, 0), (f.MANNING, 1), (f.SQUARE, 0), (f.SQUARE, 1), (f.LINEAR, 0)]


@pytest.mark.parametrize("law, radius", LAWS, ids=["manning", "manning-radius", "square", "square-radius",
                                                   "linear"])
def test_the_friction_stage_is_its_formula(law, radius):
    rng = np.random.default_rng(6 + law)
    n = 700
    h_y, h = depths(rng, n), depths(rng, n)
    q_y = rng.normal(0.0, 2.0, n) * (h_y > 0) * (rng.random(n) < 0.9)  # some still
    q_star = np.where(rng.random(n) < 0.2, q_y, q_y + rng.normal(0.0, 1.0, n))  # some steady (q* = q_y)
    b = rng.choice([1.0, 1e-300, 0.3, 50.0], n)
    k = rng.choice([0.0, 1e-6, 0.01, 1e6, 1e300], n) * rng.uniform(0.5, 2.0, n)
    cols = {"q_star": q_star, "q_y": q_y, "h_y": h_y, "h": h, "b": b, "k": k}
    params = {"tau": 0.05, "law": law, "epsilon": EPS, "radius": radius}
    q = check("friction", lambda **r: f.friction(**r), cols, params)["q"]
    # without other forces (q* = q_y) friction slows the flow and never
    # turns it, in hair-thin channels too
    alone = (q_star == q_y) & (h >= EPS) & (k > 0.0)
    assert np.all(q[alone] * q_y[alone] >= 0.0) and np.all(np.abs(q[alone]) <= np.abs(q_y[alone]))
    assert np.all(np.isfinite(q))


def test_derived_values_are_the_regularised_velocity():
    rng = np.random.default_rng(7)
    A = np.r_[depths(rng, 500), SPECIAL[:8]] * 1.0
    A = np.abs(A)
    Q = rng.normal(0.0, 1.0, A.size) * (A > 0)
    b = rng.choice([1.0, 2.5, 0.1], A.size)
    check("derived", lambda **r: f.derived(**r), {"A": A, "Q": Q, "b": b}, {"epsilon": EPS, "h0": 1e-12})


@pytest.mark.parametrize("law, radius", LAWS, ids=["manning", "manning-radius", "square", "square-radius",
                                                   "linear"])
def test_an_update_with_friction_is_its_formula(law, radius):
    rng = np.random.default_rng(8 + law)
    n = 400
    A = np.r_[depths(rng, n), 1.0, 1.0]
    Q = rng.normal(0.0, 1.0, A.size) * (A > 0)
    rate_A = rng.normal(0.0, 1.0, A.size)
    rate_A = np.where(A + 0.1 * rate_A < 0.0, -A / 0.1 * rng.uniform(0.0, 1.0, A.size), rate_A)  # stays >= 0
    rate_A[-2:] = -10.0 - 1e-13  # a round-off negative: 0, with its discharge
    rate_Q = rng.normal(0.0, 2.0, A.size)
    b = rng.choice([1.0, 2.0, 0.4], A.size)
    k = np.where(rng.random(A.size) < 0.7, rng.uniform(0.0, 0.5, A.size), 0.0)
    cols = {"A": A, "Q": Q, "rate_A": rate_A, "rate_Q": rate_Q, "b": b, "k": k}
    out = check("advance", lambda **r: f.advance(**r),
                cols, {"dt": 0.1, "epsilon": EPS, "h0": 1e-12, "law": law, "radius": radius})
    assert np.all(out["A"][-2:] == 0.0) and np.all(out["Q"][-2:] == 0.0) and np.all(out["code"] == 0)


@pytest.mark.parametrize("rate_A, code", [(-11.0, "NEGATIVE_HEIGHT"), (math.inf, "NONFINITE_HEIGHT"),
                                          (0.0, "NONFINITE_DISCHARGE")])
def test_an_update_that_fails_says_why(rate_A, code):
    cols = {"A": [1.0], "Q": [0.0], "rate_A": [rate_A], "rate_Q": [math.nan if code == "NONFINITE_DISCHARGE" else 0.0],
            "b": [1.0], "k": [0.0]}
    params = {"dt": 0.1, "epsilon": EPS, "h0": 1e-12, "law": 0, "radius": 0}
    assert native("advance", cols, params)["code"][0] == _engine.CODES[code]
    assert f.advance(*(c[0] for c in cols.values()), **params)[4] == _engine.CODES[code]


TABLE = (np.array([0.0, 0.2, 0.6, 1.0]), np.array([0.0, 0.05, 0.6, 1.0]))
RATINGS = [  # form, a, b, x0, root_g, width, tables
    (0, 2.0, 1.5, 0.1, 0, 0.0, ()), (0, 1.3, 5.0 / 3.0, -0.2, 0, 0.0, ()), (0, 1.0, 1.5, 0.0, 1, 0.0, ()),
    (0, 0.7, 5.0 / 3.0, 0.0, 0, 4.0, ()), (1, 0.0, 0.0, 0.0, 0, 0.0, TABLE),
    (1, 0.0, 0.0, 0.0, 0, 0.0, (TABLE[0] - 0.3, TABLE[1])),
]
RATING_IDS = ["power", "power-below", "critical", "power-radius", "table", "table-of-stage"]


def rating_params(form, a, b, x0, root_g, width):
    return {"form": form, "a": a, "b": b, "x0": x0, "root_g": root_g, "width": width}


@pytest.mark.parametrize("form, a, b, x0, root_g, width, tables", RATINGS, ids=RATING_IDS)
def test_a_rating_is_its_law_and_its_slope(form, a, b, x0, root_g, width, tables):
    rng = np.random.default_rng(9)
    x = np.r_[rng.uniform(-0.5, 2.0, 300), x0, np.nextafter(x0, 1.0), 0.0, -0.0, *(tables[0] if tables else ())]
    params = {"g": G, **rating_params(form, a, b, x0, root_g, width)}
    check("rating", lambda x, g, **p: f.rating(x, g, **p, levels=tables and tables[0],
                                                discharges=tables and tables[1]),
          {"x": x}, params, tables)


def inside_states(rng, size):
    """Inside end states: dry, thin, deep, at rest, sub- and supercritical both ways."""
    h = depths(rng, size)
    u = rng.normal(0.0, 1.0, size) * np.sqrt(G * h) * rng.choice([0.0, 0.5, 1.0, 3.0], size)
    z = rng.uniform(-0.5, 0.5, size)
    return {"z": z, "h": h, "q": h * u, "u": u}


NONE = {"is_depth": 0, "value": 0.0, "level_kind": 0, "level": 0.0, **rating_params(0, 0.0, 0.0, 0.0, 0, 0.0)}
BOUNDARIES = [  # kind, its params, tables
    ("reflective", {}, ()), ("transmissive", {}, ()),
    ("stage", {"value": 0.6}, ()), ("stage", {"value": -1.0}, ()), ("depth", {"value": 0.4, "is_depth": 1}, ()),
    ("depth", {"value": 0.0, "is_depth": 1}, ()), ("depth", {"value": -0.1, "is_depth": 1}, ()),
    ("discharge", {"value": 0.7}, ()), ("discharge", {"value": -0.7}, ()), ("discharge", {"value": 0.0}, ()),
    ("discharge", {"value": 0.4, "level_kind": 1, "level": 0.3}, ()),
    ("discharge", {"value": -0.4, "level_kind": 1, "level": 0.3, "is_depth": 1}, ()),
    *(("rating", {**rating_params(*r[:6]), "is_depth": int(r[3] >= 0.0)}, r[6]) for r in RATINGS),
]


@pytest.mark.parametrize("slot", [0, 1], ids=["upstream", "downstream"])
@pytest.mark.parametrize("name, params, tables", BOUNDARIES, ids=lambda v: str(v)[:24] if isinstance(v, str) else "")
def test_every_boundary_kinds_ghost_state_is_its_condition(name, params, tables, slot):
    kind = {"depth": f.STAGE, "stage": f.STAGE}.get(name, getattr(f, name.upper(), None))
    cols = inside_states(np.random.default_rng(10 + slot), 400)
    every = {**NONE, **params, "kind": kind, "slot": slot, "t": 0.0, "g": G}
    out = check("ghost", lambda **r: f.ghost(**r, levels=tables and tables[0], discharges=tables and tables[1]),
                cols, every, tables)
    # a negative depth is refused, except where a supercritical outflow takes no level
    refused = out["code"] == _engine.CODES["NEGATIVE_DEPTH"]
    assert np.any(refused) == (name == "depth" and params["value"] < 0.0)


WEIRS = [(1.7, 3.0, 0.9), (1.1, 1.5, 0.9)]  # C, L, crest
CULVERTS = [(0.9, 1.0, 0.8, 10.0, 0.013, 0.5, 1.0, 0.6), (0.9, 2.0, 0.5, 30.0, 0.0, 0.0, 0.0, 0.6),
            (-0.2, 1.5, 1.2, 25.0, 0.02, 0.3, 0.8, 0.7)]


@pytest.mark.parametrize("kind, params", [(f.WEIR, w + (0.0,) * 5) for w in WEIRS] +
                         [(f.CULVERT, c) for c in CULVERTS], ids=["broad", "sharp", "box", "smooth", "deep"])
def test_each_structure_law_is_its_formula(kind, params):
    rng = np.random.default_rng(11)
    left = rng.uniform(0.0, 3.0, 500)
    right = np.where(rng.random(500) < 0.1, left, rng.uniform(0.0, 3.0, 500))  # some level
    left = np.r_[left, params[2], params[0], 1.3, 1.3]
    right = np.r_[right, params[2], params[0], 1.3, np.nextafter(1.3, 0.0)]
    named = {"kind": kind, "g": G, **{f"p{i}": v for i, v in enumerate(params)}}
    q = check("structure", lambda **r: f.structure(**r), {"left": left, "right": right}, named)["q"]
    # no flow between equal levels (a culvert without losses too), none
    # against the levels
    moving = left != right
    assert np.all((np.sign(q[moving]) == np.sign(left - right)[moving]) | (q[moving] == 0.0))
    assert np.all(q[left == right] == 0.0)
    # the law the structures' own method and the engine's step both use
    assert q[0] == _engine.structure_discharge(kind, tuple(params), G, left[0], right[0])
