"""Channels of cross sections in the solver: the balance of still water, the
positivity of the areas, the rectangle as a trapezoid without side slopes,
uniform flow at the conveyance's normal depth, the dam breaks' convergence,
conservation, and the errors a bad set-up raises."""

import numpy as np
import pytest

import openchannel as oc
from openchannel import analytic
from openchannel.model.channel_sections import section_rating

G = 9.81

FLOODPLAINS = oc.CrossSection([0, 10, 12, 18, 20, 30], [3.0, 2.0, 0.5, 0.5, 2.0, 3.0],
                              manning=(0.06, 0.03, 0.05), banks=(10, 20))
CREST = oc.CrossSection([0, 8, 11, 19, 22, 30], [3.2, 2.2, 1.4, 1.5, 2.1, 3.5],
                        manning=(0.06, 0.03, 0.05), banks=(8, 22))
ASYMMETRIC = oc.CrossSection([0, 0, 5, 11, 14, 14, 25, 30], [2.6, 1.9, 1.9, 0.1, 0.3, 0.8, 1.8, 2.6],
                             manning=(0.07, 0.035, 0.05), banks=(5, 25))
TRAPEZOID = oc.Trapezoid(bottom_width=5.0, side_slope=2.0)


def _bump(x):
    return 1.0 + 0.6 * np.exp(-((np.asarray(x, dtype=float) - 500.0) / 80.0) ** 2)


# each: the channel's sections, bed, the still water's stage
STILL_WATER = {
    "trapezoid over a bump with a dry crest": (dict(section=TRAPEZOID, bed=_bump), 1.4),
    "triangle over a bump": (dict(section=oc.Trapezoid(bottom_width=0.0, side_slope=1.5), bed=_bump), 1.3),
    "surveyed, dry floodplains and a dry crest": (
        dict(sections=[(0.0, FLOODPLAINS), (500.0, CREST), (1000.0, ASYMMETRIC)]), 1.2),
    "surveyed, water over the floodplains": (
        dict(sections=[(0.0, FLOODPLAINS), (400.0, ASYMMETRIC), (1000.0, FLOODPLAINS)]), 2.3),
    "surveyed prismatic on a bump": (dict(section=ASYMMETRIC, bed=_bump), 1.35),
}


@pytest.mark.parametrize("case", sorted(STILL_WATER))
@pytest.mark.parametrize("order, scheme", [(1, "euler"), (2, "rk2"), (2, "ssprk43")])
def test_still_water_stays_still_over_any_section(case, order, scheme):
    arguments, stage = STILL_WATER[case]
    mesh = np.linspace(0.0, 1000.0, 81)
    sim = oc.Simulation(mesh, stage=stage, order=order, scheme=scheme, manning=None if "sections" in arguments
                        else 0.03, **arguments)
    r = sim.run(300.0)
    wet = r.h[-1] > 0.0
    assert np.any(~wet) == ("dry crest" in case or "bump" in case)
    assert np.max(np.abs(r.stage[-1][wet] - stage)) < 1e-12
    assert np.max(np.abs(r.Q[-1])) < 1e-11
    assert np.all(r.h[-1][~wet] == 0.0)


def test_a_trapezoid_without_side_slopes_is_the_rectangle():
    # the same channel as a width-10 rectangle with R = A / P and as a
    # trapezoid of side slopes 0: every formula of the section's passes
    # reduces to the rectangle's, so the two runs agree to round-off
    x = np.linspace(0.0, 2000.0, 101)
    bed = lambda x: 1e-3 * (2000.0 - x) + 0.3 * np.exp(-((x - 900.0) / 100.0) ** 2)  # noqa: E731
    inflow = oc.Discharge(Q=lambda t: 5.0 + 20.0 * np.exp(-((t - 600.0) / 300.0) ** 2))
    common = dict(depth=0.6, Q=5.0, manning=0.03, upstream=inflow, downstream=oc.Stage(0.7))
    rect = oc.Simulation(x, bed, width=10.0, radius="hydraulic", **common).run(1800.0, outputs=[900.0, 1800.0])
    trap = oc.Simulation(x, bed, section=oc.Trapezoid(bottom_width=10.0, side_slope=0.0), **common).run(
        1800.0, outputs=[900.0, 1800.0])
    np.testing.assert_allclose(trap.h, rect.h, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(trap.Q, rect.Q, rtol=1e-9, atol=1e-9)
    assert trap.diagnostics.steps == rect.diagnostics.steps


@pytest.mark.parametrize("law, coefficient", [("manning", 0.03), ("chezy", 40.0), ("darcy", 0.05)])
def test_uniform_flow_holds_the_conveyance_normal_depth(law, coefficient):
    # a stage outlet at the normal depth: the trapezoid keeps it to round-off
    Q, slope = 20.0, 1e-3
    depth = TRAPEZOID.normal_depth(Q, slope, law, coefficient)
    bed = lambda x: slope * (2000.0 - x)  # noqa: E731
    sim = oc.Simulation(np.linspace(0.0, 2000.0, 101), bed, depth=depth, Q=Q, section=TRAPEZOID,
                        **{law: coefficient}, upstream=oc.Discharge(Q=Q), downstream=oc.Stage(depth))
    r = sim.run(2000.0)
    assert np.max(np.abs(r.h[-1] - depth)) < 1e-9
    assert np.max(np.abs(r.Q[-1] - Q)) < 1e-8
    assert max(sim.residual()) < 1e-10


def test_a_normal_depth_outlet_takes_the_section_conveyance():
    u = analytic.TrapezoidUniform(20.0, 5.0, 2.0, 1e-3, 0.03, length=2000.0, g=G)
    sim = oc.Simulation(np.linspace(0.0, 2000.0, 101), u.bed, depth=1.7, Q=20.0, section=TRAPEZOID, manning=0.03,
                        upstream=oc.Discharge(Q=20.0), downstream=oc.NormalDepth(1e-3, manning=0.03))
    r = sim.run(30000.0)  # from 1.7 m: the backwater settles
    assert np.max(np.abs(r.h[-1] - u.depth)) < 1e-6
    assert np.max(np.abs(r.Q[-1] - 20.0)) < 1e-6


def test_compound_channel_holds_the_conveyance_sum_depth():
    channel = analytic.CompoundChannel(4.0, 1.5, 2.0, 30.0, 5e-4, 0.03, 0.06)
    station, elevation, banks = channel.outline(6.0)
    shape = oc.CrossSection(station, elevation, manning=(0.06, 0.03, 0.06), banks=banks)
    for Q in (10.0, 80.0):  # in the main channel, then over both plains
        depth = channel.normal_depth(Q)
        bed = lambda x: 5e-4 * (4000.0 - x)  # noqa: E731
        sim = oc.Simulation(np.linspace(0.0, 4000.0, 81), bed, depth=depth, Q=Q, section=shape,
                            upstream=oc.Discharge(Q=Q), downstream=oc.Stage(depth))
        r = sim.run(3000.0)
        assert np.max(np.abs(r.h[-1] - depth)) < 1e-9
        assert (depth > channel.bank_height) == (Q > 50.0)


@pytest.mark.parametrize("h_right", [0.5, 0.0])
def test_trapezoid_dam_breaks_converge_to_the_exact_solution(h_right):
    exact = analytic.TrapezoidDamBreak(2.0, h_right, 5.0, 2.0, x_dam=500.0, g=G)
    errors = []
    for n in (100, 200, 400):
        mesh = oc.Mesh.uniform(1000.0, n)
        sim = oc.Simulation(mesh, 0.0, depth=np.where(mesh.centroids < 500.0, 2.0, h_right), section=TRAPEZOID,
                            upstream="transmissive", downstream="transmissive")
        r = sim.run(30.0)
        h, u = exact.h_u(r.x, 30.0)
        errors.append(np.sum(np.abs(r.h[-1] - h)) * 1000.0 / n)
        assert r.h[-1].min() >= 0.0
    orders = np.log2(np.array(errors[:-1]) / np.array(errors[1:]))
    assert errors[0] < 8.0 and np.all(orders > 0.85), (errors, orders)


def test_a_flood_over_dry_floodplains_stays_positive_and_conserves_mass():
    # a dam break in the main channel that spills over the dry plains of a
    # surveyed reach between walls: no area below 0 at any stage, and the
    # volume is kept
    sections = [(0.0, FLOODPLAINS), (600.0, ASYMMETRIC), (1000.0, FLOODPLAINS)]
    mesh = oc.Mesh.uniform(1000.0, 200)
    series = oc.SectionSeries(sections)
    stage = np.where(mesh.centroids < 300.0, 2.8, 0.0)
    sim = oc.Simulation(mesh, stage=np.maximum(stage, series.bottom(mesh.centroids)), sections=sections)
    lowest = []
    sim.run(200.0, callback=lambda info: lowest.append(float(sim.domain.area.centroid_values.min())))
    r = sim.run(400.0)
    assert min(lowest) >= 0.0
    d = r.diagnostics
    assert abs(d.volume[-1] - d.initial_volume) < 1e-11 * d.initial_volume
    assert np.max(r.stage[-1]) < 2.8


def test_rating_tables_of_an_outlet_follow_the_section():
    h, q = section_rating(TRAPEZOID.table, "manning", 0.03, 1e-3, G)
    np.testing.assert_allclose(q[1:], TRAPEZOID.discharge(h[1:], 1e-3, "manning", 0.03), rtol=1e-14)
    h, q = section_rating(TRAPEZOID.table, "critical", 0.0, 1.0, G)
    hc = TRAPEZOID.critical_depth(12.0)
    assert abs(np.interp(12.0, q, h) - hc) < 1e-4


def test_result_and_simulation_name_the_sections():
    sim = oc.Simulation(np.linspace(0.0, 100.0, 11), 0.0, depth=1.0, Q=2.0, section=TRAPEZOID)
    r = sim.run(1.0)
    assert sim.section is TRAPEZOID and sim.sections is None and r.section is TRAPEZOID
    np.testing.assert_allclose(r.A, TRAPEZOID.area(r.h), rtol=1e-14)
    np.testing.assert_allclose(r.top_width, TRAPEZOID.top_width(r.h), rtol=1e-14)
    np.testing.assert_allclose(r.hydraulic_radius, TRAPEZOID.hydraulic_radius(r.h), rtol=1e-14)
    series = [(0.0, FLOODPLAINS), (100.0, CREST)]
    sim = oc.Simulation(np.linspace(0.0, 100.0, 11), stage=2.5, sections=series)
    assert isinstance(sim.sections, oc.SectionSeries) and sim.section is None
    np.testing.assert_allclose(sim.state()["z"], oc.SectionSeries(series).bottom(sim.mesh.centroids), rtol=1e-14)
    rect = oc.Simulation(np.linspace(0.0, 100.0, 11), 0.0, depth=1.0, width=4.0).run(1.0)
    np.testing.assert_allclose(rect.hydraulic_radius, 4.0 * rect.h / (4.0 + 2.0 * rect.h), rtol=1e-14)
    assert rect.section is None and rect.channel_sections is None


@pytest.mark.parametrize("arguments, words", [
    (dict(section=TRAPEZOID, sections=[(0.0, FLOODPLAINS)]), "not both"),
    (dict(section="trapezoid"), "Trapezoid or a CrossSection"),
    (dict(sections=[(0.0, "wide")]), "is not a cross section"),
    (dict(sections=[(50.0, FLOODPLAINS), (10.0, CREST)]), "increase strictly"),
    (dict(sections=[(0.0, FLOODPLAINS)], bed=1.0), "leave out bed="),
    (dict(section=TRAPEZOID, width=3.0), "leave out width="),
    (dict(section=TRAPEZOID, radius="wide"), 'radius="wide"'),
    (dict(section=TRAPEZOID, q=1.0), "Q= (m^3/s) or velocity="),
    (dict(section=TRAPEZOID, upstream=oc.Discharge(q=1.0)), "Discharge(Q=...)"),
    (dict(sections=[(0.0, FLOODPLAINS)], chezy=30.0), "own Manning n"),
])
def test_bad_section_set_ups_are_refused(arguments, words):
    arguments = dict(arguments)
    with pytest.raises(ValueError) as info:
        oc.Simulation(np.linspace(0.0, 100.0, 11), arguments.pop("bed", None), depth=1.0, **arguments)
    assert words in str(info.value)
