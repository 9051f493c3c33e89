"""The cross-section figure: the water it fills at a stage is the section's wetted area there."""

import numpy as np
import pytest

from openchannel.model.sections import CrossSection, SectionSeries, Trapezoid
from openchannel.outputs.section_plot import outline, section_figure

pytest.importorskip("matplotlib")


def filled_area(collection):
    total = 0.0
    for path in collection.get_paths():
        x, y = path.vertices[:, 0], path.vertices[:, 1]
        total += abs(0.5 * np.sum(x * np.roll(y, -1) - np.roll(x, -1) * y))
    return total


@pytest.mark.parametrize("section, stages", [
    (CrossSection([0, 0, 4, 5, 8, 9, 10, 14], [5, 3, 2.5, 0, 0.4, 2.6, 1.8, 4], manning=(0.05, 0.03, 0.05),
                  banks=(4, 10)), [0.3, 2.55, 3.5, 6.0]),  # two pools, over the banks, above both ends
    (Trapezoid(3.0, left_slope=1.0, right_slope=2.0), [1.0, 2.5]),
])
def test_the_water_drawn_at_a_stage_is_the_wetted_area(section, stages):
    bottom = 1.5 if isinstance(section, Trapezoid) else 0.0
    fig = section_figure(section, {f"w{k}": w + bottom for k, w in enumerate(stages)}, bottom=bottom)
    ax = next(a for a in fig.axes if a.get_label() == "section")
    fills = sorted(ax.collections, key=filled_area)
    assert len(fills) == len(stages)
    low = section.bottom if isinstance(section, CrossSection) else 0.0
    for fill, w in zip(fills, sorted(stages)):
        assert filled_area(fill) == pytest.approx(float(section.area(w - low)), rel=1e-12)
    s, z = outline(section, top=7.0, bottom=bottom)
    assert z[0] == z[-1] == 7.0 and s[0] == s[1] and s[-1] == s[-2]  # the walls above the ends


def test_the_figure_refuses_a_stage_that_is_no_number():
    with pytest.raises(ValueError, match="must be a finite number"):
        section_figure(Trapezoid(2.0, 1.0), {"now": float("nan")})
    with pytest.raises(ValueError, match="not a cross section"):
        outline("wide", 2.0)


def test_a_section_known_by_its_table_alone_holds_the_tables_area():
    # a blend of two surveyed sections has no polyline of its own: it is drawn
    # symmetric, with the blended top width at every level
    a = CrossSection([0, 0, 4, 5, 8, 9, 10, 14], [5, 3, 2.5, 0, 0.4, 2.6, 1.8, 4])
    b = CrossSection([0, 3, 4, 10, 12], [3, 1, 0.5, 1, 3.5])
    table = SectionSeries([(0.0, a), (10.0, b)]).table(3.0)
    bottom = 2.0
    for w in (0.3, 1.0, 2.55, 6.0):  # in the lower pool, at a vertex's level, over everything
        fig = section_figure(table, {"now": bottom + w}, bottom=bottom)
        ax = next(a for a in fig.axes if a.get_label() == "section")
        assert filled_area(ax.collections[0]) == pytest.approx(float(table.area_at(w)), rel=1e-12)
    s, z = outline(table, top=bottom + 7.0, bottom=bottom)
    np.testing.assert_array_equal(s, -s[::-1])
    assert z.min() == bottom and z[0] == z[-1] == bottom + 7.0
    assert s[-1] - s[0] == pytest.approx(float(table.top_width_at(7.0)), rel=1e-15)
