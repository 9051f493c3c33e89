"""The native evaluator of packed section tables is the NumPy `Table`, bit
for bit, on random surveyed sections, trapezoids and blended sections, at
random depths and at the pieces' own depths; its arguments are checked."""

import math

import numpy as np
import pytest

from openchannel import _engine
from openchannel.model.sections import CrossSection, PackedSections, SectionSeries, Trapezoid, _three


def random_section(rng, banks):
    points = int(rng.integers(3, 20))
    steps = rng.uniform(0.0, 3.0, points - 1)
    steps[rng.random(points - 1) < 0.2] = 0.0
    s = np.concatenate([[0.0], np.cumsum(steps)])
    s[-1] += 1.0
    z = rng.uniform(0.0, 4.0, points)
    z[0], z[-1] = 4.5, rng.uniform(4.1, 6.0)
    if not banks:
        return CrossSection(s, z, manning=float(rng.uniform(0.02, 0.06)))
    left, right = sorted(rng.uniform(s[0], s[-1], 2))
    return CrossSection(s, z, manning=tuple(rng.uniform(0.02, 0.08, 3)), banks=(left, right))


def sections(seed):
    rng = np.random.default_rng(seed)
    found = [random_section(rng, banks=bool(k % 2)) for k in range(6)]
    found += [Trapezoid(5.0, 2.0), Trapezoid(0.0, left_slope=1.0, right_slope=3.0), Trapezoid(3.0, 0.0)]
    series = SectionSeries([(0.0, found[0]), (50.0, found[1])])
    return [s.table for s in found] + [series.table(20.0)]


def reference_conveyance(table, h, c, law, g):
    """The conveyance of one table at one depth, in plain Python floats (the C library's cube root)."""
    return reference_conveyance_and_area(table, h, c, law, g)[0]


def reference_conveyance_and_area(table, h, c, law, g):
    """The same and the wetted area there (the subsections' sum, left to right)."""
    k = max(int(np.searchsorted(table.depths, h, side="right")) - 1, 0)
    d = h - table.depths[k]
    total = area = 0.0
    for p in range(table.subsections):
        a = table.area[p, k] + table.top[p, k] * d + 0.5 * table.dtop[p, k] * d * d
        per = table.perimeter[p, k] + table.dperimeter[p, k] * d
        r = a / per if per > 0.0 else 0.0
        if law == "manning":
            value = a * math.cbrt(r * r) / c[p]
        elif law == "chezy":
            value = c[p] * a * math.sqrt(r)
        elif law == "darcy":
            value = a * math.sqrt(8.0 * g * r / c[p])
        else:
            value = g * a * r / c[p]
        value = value if a > 0.0 else 0.0
        total = value if p == 0 else total + value
        area = a if p == 0 else area + a
    return total, area


@pytest.mark.parametrize("seed", range(3))
def test_the_native_tables_are_the_numpy_tables_bit_for_bit(seed):
    tables = sections(seed)
    packed = PackedSections(tables)
    assert len(packed) == len(tables) and packed.subsections == 3
    rng = np.random.default_rng(100 + seed)
    which = rng.integers(0, len(tables), 400).astype(np.int32)
    h = rng.uniform(0.0, 7.0, which.size)
    h[:30] = 0.0
    own = [t.depths[rng.integers(0, t.depths.size)] for t in (tables[j] for j in which[30:80])]
    h[30:80] = own  # exactly at the pieces' bottoms
    numpy_tables = [_three(t) for t in tables]
    for what, method in (("area", "area_at"), ("top_width", "top_width_at"),
                         ("wetted_perimeter", "perimeter_at"), ("i1", "i1_at")):
        want = np.array([getattr(numpy_tables[j], method)(x) for j, x in zip(which, h)])
        got = getattr(packed, what)(which, h)
        assert np.array_equal(got, want), what
    areas = np.array([numpy_tables[j].area_at(x) for j, x in zip(which, h)])
    want = np.array([numpy_tables[j].depth_of(a) for j, a in zip(which, areas)])
    assert np.array_equal(packed.depth(which, areas), want)
    for law, c in (("manning", None), ("chezy", 35.0), ("darcy", 0.04), ("linear", 0.01)):
        coefficients = packed.roughness if c is None else np.full(packed.roughness.shape, c)
        coefficients = np.where(np.isnan(coefficients), 1.0, coefficients)
        want = np.array([reference_conveyance(numpy_tables[j], x, coefficients[j], law, 9.81)
                         for j, x in zip(which, h)])
        assert np.array_equal(packed.conveyance(which, h, law, coefficients), want), law
    # and these are the sections' own values
    j = int(which[100])
    np.testing.assert_allclose(packed.area(np.full(5, j), np.linspace(0, 3, 5)),
                               tables[j].area_at(np.linspace(0, 3, 5)), rtol=0, atol=0)


def test_sections_of_one_subsection_pack_as_they_are():
    packed = PackedSections([Trapezoid(2.0, 1.0).table, CrossSection([0, 1, 3, 4], [2, 0, 0, 2]).table])
    assert packed.subsections == 1
    h = np.array([0.5, 1.0])
    np.testing.assert_array_equal(packed.area([0, 1], h), [2.0 * 0.5 + 0.25, (2.0 + 3.0) / 2])
    np.testing.assert_array_equal(packed.depth([0, 1], packed.area([0, 1], h)), h)


def good():
    return PackedSections([Trapezoid(2.0, 1.0).table, Trapezoid(1.0, 0.0).table]).tables


def replaced(i, value):
    t = list(good())
    t[i] = value
    return tuple(t)


BAD = [  # tables, sections, values, message
    (lambda: good()[:7], [0], [1.0], "a section table is"),
    (lambda: replaced(0, np.array([0, 2, 1], dtype=np.int32)), [0], [1.0], "first must run from 0"),
    (lambda: replaced(0, np.array([0, 1, 2], dtype=np.int64)), [0], [1.0], "first must hold int32"),
    (lambda: replaced(2, np.zeros(4)), [0], [1.0], "1 or 3 subsections"),
    (lambda: replaced(7, np.zeros(3)), [0], [1.0], "i1 must have 2 entries"),
    (good, [2], [1.0], "section 2 at entry 0 is not one of the 2 sections"),
    (good, [0, 1], [1.0, -0.5], r"not negative, got -0.5 at entry 1"),
    (good, [0], [float("nan")], "got nan at entry 0"),
    (good, [0], [float("inf")], "got inf"),
]


@pytest.mark.parametrize("tables, which, values, message", BAD)
def test_the_evaluator_refuses_bad_tables_and_values_and_writes_nothing(tables, which, values, message):
    out = np.full(len(values), 7.0)
    s = np.array(which, dtype=np.int32)
    v = np.array(values, dtype=np.float64)
    with pytest.raises(ValueError, match=message):
        _engine.section_values(tables(), s, v, 0, out)
    assert np.all(out == 7.0)
    with pytest.raises(ValueError, match=message):
        _engine.section_conveyance(tables(), s, v, np.ones(2), 0, 9.81, out)
    assert np.all(out == 7.0)


def test_the_evaluator_checks_its_choice_its_output_and_its_coefficients():
    s, v = np.zeros(1, dtype=np.int32), np.ones(1)
    with pytest.raises(ValueError, match="what is 0 to 4"):
        _engine.section_values(good(), s, v, 5, np.empty(1))
    with pytest.raises(ValueError, match="out must be a writeable"):
        _engine.section_values(good(), s, v, 0, b"12345678")
    with pytest.raises(ValueError, match="out must have 1 entries"):
        _engine.section_values(good(), s, v, 0, np.empty(2))
    with pytest.raises(ValueError, match="unknown law"):
        _engine.section_conveyance(good(), s, v, np.ones(2), 4, 9.81, np.empty(1))
    with pytest.raises(ValueError, match="coefficients must have 2 entries"):
        _engine.section_conveyance(good(), s, v, np.ones(3), 0, 9.81, np.empty(1))
