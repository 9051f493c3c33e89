"""Cross sections: exact tables against closed forms and a slow station-wise
reference, conveyance sums, normal and critical depths, blending along a
reach, and the errors for bad sections."""

import math

import numpy as np
import pytest

from openchannel import analytic
from openchannel.model.sections import CrossSection, SectionSeries, Trapezoid, section_from_dict

G = 9.81


def reference(station, elevation, level, lo=-math.inf, hi=math.inf):
    """A, T, P, I1 of the water below ``level`` over the stations in [lo, hi],
    segment by segment across the river: each segment is clipped where it
    crosses the surface, and the walls above the ends add to P. T is the
    limit from above (a flat stretch at the level is wet)."""
    s = np.asarray(station, float)
    z = np.asarray(elevation, float)
    area = top = perimeter = i1 = 0.0
    for a in range(s.size - 1):
        s0, s1, z0, z1 = s[a], s[a + 1], z[a], z[a + 1]
        if s0 == s1:  # a vertical wall belongs to the main channel when it stands on a bank
            if not (lo < s0 < hi or (s0 == lo and hi != math.inf) or (s0 == hi and lo != -math.inf)):
                continue
        else:  # the part of the segment between lo and hi
            c0, c1 = max(s0, lo), min(s1, hi)
            if not c1 > c0:
                continue
            z0, z1 = z0 + (z1 - z0) * (c0 - s0) / (s1 - s0), z0 + (z1 - z0) * (c1 - s0) / (s1 - s0)
            s0, s1 = c0, c1
        d0, d1 = level - z0, level - z1
        if d0 <= 0.0 and d1 <= 0.0 and not d0 == d1 == 0.0:  # a flat stretch at the level counts wet
            continue
        if d0 < 0.0 or d1 < 0.0:  # crosses the surface: keep the wet part
            c = d0 / (d0 - d1)
            if d0 < 0.0:
                s0, z0, d0 = s0 + c * (s1 - s0), level, 0.0
            else:
                s1, z1, d1 = s0 + c * (s1 - s0), level, 0.0
        w = s1 - s0
        area += w * (d0 + d1) / 2.0
        i1 += w * (d0 * d0 + d0 * d1 + d1 * d1) / 6.0
        top += w
        perimeter += math.hypot(w, z1 - z0)
    if lo == -math.inf or lo <= s[0]:
        perimeter += max(0.0, level - z[0])
    if hi == math.inf or hi >= s[-1]:
        perimeter += max(0.0, level - z[-1])
    return area, top, perimeter, i1


TRAPEZOIDS = [  # bottom width, left and right side slopes
    pytest.param(5.0, 2.0, 2.0, id="trapezoid"),
    pytest.param(0.0, 1.5, 1.5, id="triangle"),
    pytest.param(3.0, 0.0, 0.0, id="rectangle"),
    pytest.param(2.0, 0.5, 3.0, id="asymmetric"),
    pytest.param(0.0, 0.0, 2.0, id="right-triangle"),
]


@pytest.mark.parametrize("b, ml, mr", TRAPEZOIDS)
def test_a_trapezoid_has_its_closed_forms_and_is_the_polyline_of_its_outline(b, ml, mr):
    section = Trapezoid(b, left_slope=ml, right_slope=mr)
    h = np.array([0.0, 1e-9, 0.01, 0.37, 1.0, 2.5, 7.0])
    m = ml + mr
    exact = {
        "area": b * h + m * h * h / 2.0,
        "top_width": b + m * h,
        "wetted_perimeter": b + (math.sqrt(1 + ml * ml) + math.sqrt(1 + mr * mr)) * h,
        "i1": b * h * h / 2.0 + m * h ** 3 / 6.0,
    }
    top = 10.0
    outline = CrossSection([-ml * top, 0.0, b, b + mr * top], [top, 0.0, 0.0, top])
    for name, value in exact.items():
        np.testing.assert_allclose(getattr(section, name)(h), value, rtol=1e-14, atol=0.0, err_msg=name)
        np.testing.assert_allclose(getattr(outline, name)(h), value, rtol=1e-13, atol=1e-300, err_msg=name)
    np.testing.assert_allclose(section.depth(exact["area"]), h, rtol=1e-14, atol=0.0)
    wet = h > 0
    R = exact["area"][wet] / exact["wetted_perimeter"][wet]
    np.testing.assert_allclose(section.hydraulic_radius(h)[wet], R, rtol=1e-14)
    assert section.hydraulic_radius(0.0) == 0.0


def random_section(rng, points):
    steps = rng.uniform(0.0, 3.0, points - 1)
    steps[rng.random(points - 1) < 0.2] = 0.0  # vertical walls
    s = np.concatenate([[0.0], np.cumsum(steps)])
    s[-1] += 1.0
    z = rng.uniform(0.0, 4.0, points)
    z[rng.random(points) < 0.2] = 1.25  # repeated elevations, flat stretches
    z[0], z[-1] = 4.5, rng.uniform(4.1, 6.0)
    return s, z


@pytest.mark.parametrize("seed", range(6))
def test_surveyed_tables_match_the_station_wise_reference_at_any_level(seed):
    rng = np.random.default_rng(seed)
    s, z = random_section(rng, int(rng.integers(3, 25)))
    banks = (float(rng.uniform(s[0], s[-1] / 2)), float(rng.uniform(s[-1] / 2, s[-1]))) if seed % 2 else None
    section = CrossSection(s, z, banks=banks)
    levels = np.concatenate([np.unique(z), rng.uniform(z.min(), 8.0, 20), [z.min() + 1e-12, 9.5]])
    h = levels - z.min()
    got = np.array([section.area(h), section.top_width(h), section.wetted_perimeter(h), section.i1(h)]).T
    want = np.array([reference(s, z, w) for w in levels])
    scale = np.array([10.0 * s[-1], s[-1], 10.0 * s[-1], 100.0 * s[-1]])
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-12 * scale.max())
    if banks is not None:  # each subsection on its own stations
        a, p = section.table.parts(h)
        edges = [(-math.inf, banks[0]), banks, (banks[1], math.inf)]
        for i, (lo, hi) in enumerate(edges):
            want_i = np.array([reference(s, z, w, lo, hi) for w in levels])
            np.testing.assert_allclose(a[i], want_i[:, 0], rtol=1e-12, atol=1e-11)
            np.testing.assert_allclose(p[i], want_i[:, 2], rtol=1e-12, atol=1e-11)
    # the inverse of A(h) is the smallest depth holding the area (a slot of no width holds none)
    back = section.depth(got[:, 0])
    assert np.all(back <= h + 1e-12 * (1 + h))
    np.testing.assert_allclose(section.area(back), got[:, 0], rtol=1e-12, atol=1e-12)


PLAINS = analytic.CompoundChannel(bottom_width=6.0, side_slope=1.5, bank_height=2.0, plain_width=20.0,
                                  slope=4e-4, n_channel=0.03, n_plain=0.05)


def compound_section(manning=(0.05, 0.03, 0.05)):
    station, elevation, banks = PLAINS.outline(top=10.0)
    return CrossSection(station, elevation, manning=manning, banks=banks)


def test_a_compound_channels_conveyance_is_the_sum_of_its_subsections():
    section = compound_section()
    h = np.array([0.5, 1.9, 1.999999, 2.000001, 3.0, 5.0])
    parts = PLAINS.parts(h)
    K = PLAINS.discharge(h) / math.sqrt(PLAINS.slope)
    np.testing.assert_allclose(section.conveyance(h), K, rtol=1e-13)
    # one roughness over the whole section without banks is one conveyance with R = A / P
    whole = CrossSection(section.station, section.elevation, manning=0.03)
    A = sum(a for a, _, _ in parts)
    P = sum(p for _, p, _ in parts)
    np.testing.assert_allclose(whole.conveyance(h), A * np.cbrt((A / P) ** 2) / 0.03, rtol=1e-13)
    # above the banks the subdivided conveyance exceeds the lumped one, as it should with rough plains
    assert np.all(section.conveyance(h[h > 2.5], coefficient=0.03) > whole.conveyance(h[h > 2.5]))
    # the stage-discharge curve is the conveyance times sqrt(S)
    np.testing.assert_allclose(section.discharge(h, 4e-4), PLAINS.discharge(h), rtol=1e-13)


LAWS = [  # law, coefficient, closed form of K from A and R
    ("manning", 0.03, lambda A, R: A * R ** (2 / 3) / 0.03),
    ("chezy", 40.0, lambda A, R: 40.0 * A * np.sqrt(R)),
    ("darcy", 0.05, lambda A, R: A * np.sqrt(8 * G * R / 0.05)),
    ("linear", 0.02, lambda A, R: G * A * R / 0.02),
]


@pytest.mark.parametrize("law, c, K", LAWS, ids=[law[0] for law in LAWS])
def test_every_friction_law_takes_the_hydraulic_radius_and_finds_its_normal_depth(law, c, K):
    section = Trapezoid(4.0, 1.5)
    h = np.array([0.2, 1.0, 3.0])
    A = 4.0 * h + 1.5 * h * h
    R = A / (4.0 + 2 * math.sqrt(1 + 1.5 ** 2) * h)
    np.testing.assert_allclose(section.conveyance(h, law, c, g=G), K(A, R), rtol=1e-13)
    slope = 2e-3
    hn = section.normal_depth(25.0, slope, law, c, g=G)
    assert section.discharge(hn, slope, law, c, g=G) == pytest.approx(25.0, rel=1e-14)
    assert float(section.friction_slope(hn, 25.0, law, c, g=G)) == pytest.approx(slope, rel=1e-13)
    assert float(section.friction_slope(hn, -25.0, law, c, g=G)) == pytest.approx(-slope, rel=1e-13)


@pytest.mark.parametrize("section", [Trapezoid(3.0, 0.0), Trapezoid(5.0, 2.0), Trapezoid(0.0, 1.0),
                                     compound_section()], ids=["rectangle", "trapezoid", "triangle", "compound"])
@pytest.mark.parametrize("Q", [0.01, 12.0, 400.0])
def test_the_critical_depth_is_where_the_froude_number_is_one(section, Q):
    hc = section.critical_depth(Q, g=G)
    assert float(section.froude(hc, Q, g=G)) == pytest.approx(1.0, abs=1e-13)
    assert float(section.froude(0.999 * hc, Q, g=G)) > 1.0 > float(section.froude(1.001 * hc, Q, g=G))
    if isinstance(section, Trapezoid) and section.left_slope == 0.0:
        assert hc == pytest.approx((Q * Q / (G * 9.0)) ** (1 / 3), rel=1e-14)


def test_the_normal_depth_of_a_compound_channel_is_its_stage_discharge_curve_inverted():
    section = compound_section()
    for h in (0.8, 2.0, 2.4, 4.0):
        Q = float(section.discharge(h, 1e-3))
        assert section.normal_depth(Q, 1e-3) == pytest.approx(h, rel=1e-13)


def test_sections_blend_linearly_along_a_reach_with_i2_the_change_of_i1():
    a = compound_section()
    b = CrossSection([0.0, 3.0, 5.0, 9.0], [3.0, 0.4, 0.0, 2.5], manning=0.04)
    series = SectionSeries([(100.0, a), (300.0, b)])
    h = np.array([0.0, 0.3, 1.0, 2.2, 4.0])
    theta = 0.3
    mid = series.table(160.0)
    for what in ("area_at", "top_width_at", "perimeter_at", "i1_at"):
        blend = (1 - theta) * getattr(a.table, what)(h) + theta * getattr(b.table, what)(h)
        np.testing.assert_allclose(getattr(mid, what)(h), blend, rtol=1e-13, atol=1e-13, err_msg=what)
    # I2 is dI1/dx at constant depth: I1 is linear in x between sections
    dx = 1.0
    fd = (series.table(160.0 + dx).i1_at(h) - series.table(160.0 - dx).i1_at(h)) / (2 * dx)
    np.testing.assert_allclose(series.i2(160.0, h), fd, rtol=1e-10, atol=1e-12)
    assert np.all(series.i2(50.0, h) == 0.0) and np.all(series.i2(400.0, h) == 0.0)
    # held beyond the ends; the roughness of a section without banks blends into the main channel
    assert np.array_equal(series.table(0.0).area_at(h), a.table.area_at(h))
    assert mid.roughness[1] == pytest.approx(0.7 * 0.03 + 0.3 * 0.04)
    assert series.table(300.0).roughness[1] == 0.04
    np.testing.assert_allclose(SectionSeries([(0.0, b)]).table(7.0).area_at(h), b.area(h), rtol=0, atol=0)
    raised = SectionSeries([(0.0, b), (10.0, CrossSection([0, 1, 2], [5.0, 1.0, 5.0], manning=0.04))])
    assert float(raised.bottom(2.5)) == pytest.approx(0.25)


BAD = [  # station, elevation, keywords, message
    ([0, 1], [1, 0], {}, "at least 3 points"),
    ([0, 2, 1, 3], [2, 0, 0, 2], {}, r"stations must not decrease, station\[2\] = 1.0 after 2.0"),
    ([0, 1, float("nan")], [2, 0, 2], {}, r"station\[2\] is nan"),
    ([0, 1, 2], [2, float("inf"), 2], {}, r"elevation\[1\] is inf"),
    ([0, 1, 2], [0, 1, 2], {}, "never holds water"),
    ([0, 1, 2], [1, 1, 1], {}, "never holds water"),
    ([1, 1, 1], [2, 0, 2], {}, "never holds water"),
    ([0, 1, 2], [2, 0], {}, "3 stations but 2 elevations"),
    ([0, 5, 10], [2, 0, 2], {"banks": (-1.0, 5.0)}, "bank station -1.0 is outside the stations"),
    ([0, 5, 10], [2, 0, 2], {"banks": (6.0, 4.0)}, "must come before the right bank"),
    ([0, 5, 10], [2, 0, 2], {"banks": (1.0,)}, "banks must be"),
    ([0, 5, 10], [2, 0, 2], {"manning": (0.05, 0.03, 0.05)}, r"needs banks"),
    ([0, 5, 10], [2, 0, 2], {"manning": -0.03}, "non-negative"),
    ([0, 5, 10], [2, 0, 2], {"manning": "rough"}, "must be a number or"),
    ("abc", [2, 0, 2], {}, "station must be numbers"),
]


@pytest.mark.parametrize("station, elevation, keywords, message", BAD)
def test_a_bad_cross_section_is_refused_with_its_reason(station, elevation, keywords, message):
    with pytest.raises(ValueError, match=message):
        CrossSection(station, elevation, **keywords)


@pytest.mark.parametrize("call, message", [
    (lambda: Trapezoid(0.0, 0.0), "never holds water"),
    (lambda: Trapezoid(-1.0, 1.0), "bottom_width must be a non-negative"),
    (lambda: Trapezoid(2.0, 1.0, left_slope=1.0), "not both"),
    (lambda: Trapezoid(2.0, left_slope=1.0), "both left_slope and right_slope"),
    (lambda: Trapezoid(2.0, float("nan")), "left_slope must be"),
    (lambda: Trapezoid(2.0, 1.0).area(-0.1), "depth must be non-negative"),
    (lambda: Trapezoid(2.0, 1.0).depth(float("nan")), "area must be non-negative"),
    (lambda: Trapezoid(2.0, 1.0).conveyance(1.0), "no roughness of its own"),
    (lambda: Trapezoid(2.0, 1.0).conveyance(1.0, "colebrook", 0.1), "unknown friction law"),
    (lambda: Trapezoid(2.0, 1.0).conveyance(1.0, "chezy", 0.0), "Chezy coefficient must be positive"),
    (lambda: Trapezoid(2.0, 1.0).conveyance(1.0, "manning", (0.1, 0.2, 0.3)), "needs banks"),
    (lambda: Trapezoid(2.0, 1.0).normal_depth(1.0, 0.0, coefficient=0.03), "slope must be a positive"),
    (lambda: SectionSeries([(1.0, Trapezoid(2.0, 1.0)), (1.0, Trapezoid(2.0, 1.0))]), "increase strictly"),
    (lambda: SectionSeries([(0.0, "wide")]), "is not a cross section"),
    (lambda: SectionSeries([]), "at least one"),
    (lambda: SectionSeries([(0.0, CrossSection([0, 1, 2], [1, 0, 1], manning=0.03)),
                            (1.0, CrossSection([0, 1, 2], [1, 0, 1]))]), "on every section or on none"),
])
def test_bad_shapes_depths_laws_and_series_are_refused(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_sections_are_written_as_keys_and_read_back_the_same():
    import json

    series = SectionSeries([(0.0, compound_section()), (250.0, CrossSection([0, 2, 5], [3, 0, 3], manning=0.04)),
                            (400.0, CrossSection([0, 1, 4, 5], [2, 0.2, 0, 2.5], manning=0.035))])
    text = json.dumps(series.as_dicts())  # what a file stores
    back = SectionSeries.from_dicts(json.loads(text))
    assert back.sections == series.sections and np.array_equal(back.x, series.x)
    h = np.linspace(0.0, 4.0, 9)
    assert np.array_equal(back.table(300.0).area_at(h), series.table(300.0).area_at(h))
    assert section_from_dict({"shape": "trapezoid", "bottom_width": 2.0, "side_slope": 1.5}) == Trapezoid(2.0, 1.5)
    skewed = Trapezoid(3.0, left_slope=1.0, right_slope=2.5)
    assert section_from_dict(json.loads(json.dumps(skewed.as_dict()))) == skewed


@pytest.mark.parametrize("keys, message", [
    ({"shape": "circle", "diameter": 2.0}, "unknown section shape 'circle'"),
    ({"shape": "trapezoid", "side_slope": 2.0}, "needs bottom_width"),
    ({"shape": "trapezoid", "bottom_width": 2.0, "side_slope": 1.0, "depth": 3.0}, "not depth"),
    ({"station": [0, 1, 2]}, "takes station, elevation"),
    ({"station": [0, 1, 2], "elevation": [1, 0, 1], "levee": 3}, "not levee"),
    ([1, 2], "a table of keys"),
])
def test_bad_section_keys_are_refused(keys, message):
    with pytest.raises(ValueError, match=message):
        section_from_dict(keys)
