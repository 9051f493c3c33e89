"""Channels of cross sections in the solver: the balance of still water, the
positivity of the areas, the rectangle as a trapezoid without side slopes,
uniform flow at the conveyance's normal depth, the dam breaks' convergence,
conservation, and the errors a bad set-up raises."""

import math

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


@pytest.mark.parametrize("lateral, rate", [
    (oc.PointInflow(x=400.0, q=2.5), 2.5),  # m^3/s into the element at x
    (oc.ReachInflow(start=200.0, end=600.0, rate=0.01), 4.0),  # m^3/s per metre of channel
])
def test_lateral_inflows_into_a_channel_of_sections_bring_whole_discharges(lateral, rate):
    # A section has no width: a point inflow's q is the whole Q (m^3/s) it
    # brings, a reach inflow's rate is m^3/s per metre; the volume between
    # walls grows by the rate times the time, to round-off.
    mesh = oc.Mesh.uniform(1000.0, 100)
    sim = oc.Simulation(mesh, stage=1.4, section=TRAPEZOID, bed=_bump, lateral=[lateral])
    v0 = sim.volume()
    r = sim.run(50.0)
    assert abs(sim.volume() - v0 - rate * 50.0) < 1e-9 * v0
    assert abs(r.diagnostics.total_continuity_error) < 1e-9 * v0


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
    (dict(section=TRAPEZOID, scheme="hancock"), 'scheme="hancock" is for rectangles'),
])
def test_bad_section_set_ups_are_refused(arguments, words):
    arguments = dict(arguments)
    with pytest.raises(ValueError) as info:
        oc.Simulation(np.linspace(0.0, 100.0, 11), arguments.pop("bed", None), depth=1.0, **arguments)
    assert words in str(info.value)


@pytest.mark.parametrize("structure", [
    dict(kind="weir", crest=1.5, width=4.0),
    dict(kind="culvert", invert=0.5, width=2.0, height=1.0, length=10.0),
])
def test_weirs_and_culverts_pass_water_between_sections(structure):
    from openchannel.model.structures import Culvert, Weir

    arguments = dict(structure)
    kind = arguments.pop("kind")
    made = (Weir if kind == "weir" else Culvert)("s", x=500.0, **arguments)
    x = np.linspace(0.0, 1000.0, 101)
    sim = oc.Simulation(x, 0.0, stage=np.where(x[:-1] < 500.0, 2.0, 1.0), section=TRAPEZOID, structures=[made])
    v0 = sim.volume()
    r = sim.run(300.0)
    assert sim.structure_discharge[0] > 0.0
    assert abs(sim.volume() - v0) < 1e-12 * v0
    left, right = r.stage[-1][49], r.stage[-1][50]
    assert 1.0 < right < left < 2.0
    assert r.h[-1].min() > 0.0


def _confluence(**flow):
    from openchannel.model.network import Junction, Network, Reach

    narrow = oc.Trapezoid(bottom_width=3.0, side_slope=1.0)
    still = not flow
    a = Reach("a", length=1000, cells=50, bed=lambda x: 2.0 + 1e-3 * (1000 - x), section=TRAPEZOID,
              **(dict(stage=3.0) if still else dict(depth=1.0, discharge=5.0, manning=0.03,
                                                      upstream=oc.Discharge(Q=5.0))))
    b = Reach("b", length=800, cells=40, bed=lambda x: 2.0 + 1e-3 * (800 - x), section=narrow,
              **(dict(stage=3.0) if still else dict(depth=1.0, discharge=3.0, manning=0.03,
                                                      upstream=oc.Discharge(Q=3.0))))
    c = Reach("c", length=1500, cells=60, sections=[(0.0, FLOODPLAINS), (1500.0, ASYMMETRIC)],
              **(dict(stage=3.0) if still else dict(depth=1.2, discharge=8.0,
                                                      downstream=oc.NormalDepth(1e-3, manning=0.03))))
    j = Junction("j", ends=[("a", "end"), ("b", "end"), ("c", "start")])
    return Network([a, b, c], [j])


def test_a_network_of_sections_keeps_still_water_and_carries_the_inflows():
    net = _confluence()
    net.run(until=200.0)
    state = net.state()
    wet = state["h"] > 0.0
    assert np.max(np.abs(state["stage"][wet] - 3.0)) < 1e-12 and np.max(np.abs(state["Q"])) < 1e-11
    net = _confluence(flow=True)
    net.run(until=20000.0)
    state = net.state()
    assert net.steady_residual(1.0) < 1e-8
    # the outflow carries both inflows (the mass flux through the last face)
    assert abs(net.scratch["face_flux"][-1] - 8.0) < 1e-4
    assert abs(state["Q"][120] - 8.0) < 1e-3 
    # the junction's level lies between the stages of the reach ends it joins
    ends = state["stage"][[49, 89, 90]]
    assert ends.min() - 0.05 < state["junction_level"][0] < ends.max() + 0.05


def test_a_network_takes_sections_on_every_reach_or_none():
    from openchannel.model.network import Junction, Network, Reach

    a = Reach("a", length=100, cells=5, depth=1.0, section=TRAPEZOID)
    b = Reach("b", length=100, cells=5, depth=1.0, width=4.0)
    with pytest.raises(ValueError, match="every reach of a network cross sections, or none: b"):
        Network([a, b], [Junction("j", ends=[("a", "end"), ("b", "start")])])
    with pytest.raises(ValueError, match="reach 'c': a reach of sections takes its widths"):
        Reach("c", length=100, cells=5, depth=1.0, section=TRAPEZOID, width=3.0)


def _face_reference(sim):
    """The section face pass in NumPy, from the vertex and slot values the
    engine reconstructed: every face's h*, A*, T*, I1* (the flux tables),
    D, the module's bounds, the mass flux, the jump term and the pressure
    terms, in the engine's order of operations."""
    d, g = sim.domain, sim.g
    cs = sim.channel_sections
    z = np.concatenate([d.elevation.boundary_values[:1], d.elevation.vertex_values.ravel(),
                        d.elevation.boundary_values[1:]])
    h = np.concatenate([d.height.boundary_values[:1], d.height.vertex_values.ravel(), d.height.boundary_values[1:]])
    u = np.concatenate([d.velocity.boundary_values[:1], d.velocity.vertex_values.ravel(),
                        d.velocity.boundary_values[1:]])
    zl, zr, hl, hr, ul, ur = z[0::2], z[1::2], h[0::2], h[1::2], u[0::2], u[1::2]
    zmax = np.where(zl > zr, zl, zr)
    hsl, hsr = np.maximum(zl + hl - zmax, 0.0), np.maximum(zr + hr - zmax, 0.0)
    from openchannel.model.channel_sections import _totals

    out = {k: np.empty(zl.size) for k in ("al", "ar", "il", "ir", "tl", "tr")}
    for f, j in enumerate(cs.node_index):
        t = _totals(cs._unique[j])
        for side, hs in (("l", hsl[f]), ("r", hsr[f])):
            out["a" + side][f] = t.area_at(hs)
            out["t" + side][f] = t.top_width_at(hs)
            out["i" + side][f] = t.i1_at(hs)
    al, ar, tl, tr, il, ir = (out[k] for k in ("al", "ar", "tl", "tr", "il", "ir"))
    with np.errstate(divide="ignore", invalid="ignore"):
        dl = np.where(al > 0.0, al / np.where(al > 0.0, tl, 1.0), 0.0)
        dr = np.where(ar > 0.0, ar / np.where(ar > 0.0, tr, 1.0), 0.0)
        ql, qr = al * ul, ar * ur
        cl, cr = np.sqrt(g * dl), np.sqrt(g * dr)
        sp = np.where(ul + cl > ur + cr, ul + cl, ur + cr)
        sp = np.where(0.0 > sp, 0.0, sp)
        sm = np.where(ur - cr > ul - cl, ul - cl, ur - cr)
        sm = np.where(sm > 0.0, 0.0, sm)
        dd = sp - sm
        dead = sim.domain.epsilon > dd
        safe = np.where(dead, 1.0, dd)
        mean = np.where(dead, 0.0, (sp * ql - sm * qr) / safe)
        jump = np.where(dead, 0.0, sp * sm * (ar - al) / safe)
        g2 = g * 0.5
        corr = np.where(dead, 0.0, (sp * (g * il - g2 * (dl * dl)) - sm * (g * ir - g2 * (dr * dr))) / safe)
    pressure = np.column_stack([g * il - corr, g * ir - corr]).ravel()
    return {"flux": mean + jump, "jump": jump, "pressure": pressure, "area": np.column_stack([al, ar]).ravel(),
            "height": np.column_stack([dl, dr]).ravel()}


@pytest.mark.parametrize("case", ["trapezoid", "surveyed"])
def test_the_section_face_pass_is_its_numpy_reference_bit_for_bit(case):
    rng = np.random.default_rng(7 if case == "trapezoid" else 11)
    n = 37
    x = np.linspace(0.0, 1000.0, n + 1)
    if case == "trapezoid":
        arguments = dict(section=TRAPEZOID, bed=lambda x: 1.0 + 0.4 * np.sin(x / 70.0))
    else:
        arguments = dict(sections=[(0.0, FLOODPLAINS), (400.0, CREST), (1000.0, ASYMMETRIC)])
    # random depths with dry elements and shorelines, random flows
    depth = np.where(rng.random(n) < 0.2, 0.0, rng.uniform(0.0, 2.5, n))
    sim = oc.Simulation(x, depth=depth, velocity=rng.normal(0.0, 1.5, n), upstream="transmissive",
                        downstream=oc.Stage(2.0), **arguments)
    for t in (0.0, 3.0):
        if t:
            sim.run(t)
        sim.evaluate(sim.time, np.inf)
        ref = _face_reference(sim)
        s = sim.scratch
        np.testing.assert_array_equal(s["face_flux"], ref["flux"])
        np.testing.assert_array_equal(s["jump"], ref["jump"])
        np.testing.assert_array_equal(s["face_pressure"], ref["pressure"])
        np.testing.assert_array_equal(sim._section_arrays[12], ref["area"])
        heights = np.concatenate([sim._section_arrays[7][:1], sim._section_arrays[6], sim._section_arrays[7][1:]])
        np.testing.assert_array_equal(heights, ref["height"])


def _element_depth(table, a):
    """Depth and top width of a table's totals that hold the area a, as the
    engine forms them: the piece whose areas reach a first, and the root
    without cancellation."""
    from openchannel.model.channel_sections import _totals

    t = _totals(table)
    areas = t.area[0]
    k = max(int(np.searchsorted(areas, a, side="left")) - 1, 0)
    extra = a - areas[k]
    top, dtop = t.top[0, k], t.dtop[0, k]
    root = top + math.sqrt(top * top + 2.0 * dtop * extra)
    d = 2.0 * extra / root if root > 0.0 else 0.0
    return t.depths[k] + d, top + dtop * d


# each: the channel's sections and the friction law the run names (None: the sections' own n)
BARE = [(x, oc.CrossSection(s.station, s.elevation, banks=s.banks)) for x, s in
        [(0.0, FLOODPLAINS), (400.0, CREST), (1000.0, ASYMMETRIC)]]
FRICTION_CASES = {
    "surveyed, own n": (dict(sections=[(0.0, FLOODPLAINS), (400.0, CREST), (1000.0, ASYMMETRIC)]), {}),
    "surveyed, darcy": (dict(sections=BARE), dict(darcy=0.05)),
    "trapezoid, chezy": (dict(section=TRAPEZOID, bed=lambda x: 1.0 + 0.4 * np.sin(x / 70.0)), dict(chezy=40.0)),
    "trapezoid, linear": (dict(section=TRAPEZOID, bed=lambda x: 1.0 + 0.4 * np.sin(x / 70.0)), dict(linear=0.02)),
}


@pytest.mark.parametrize("case", sorted(FRICTION_CASES))
def test_the_section_friction_stage_is_its_numpy_reference_bit_for_bit(case):
    # One forward Euler stage from random states with dry elements, thin
    # films and stiff friction: the new areas, the discharges after friction
    # (conveyance at the start depth, or twice the new depth where the stage
    # drained an element) and the derived depths, top widths and velocities,
    # against plain floats in the engine's order of operations (the vector
    # lanes and the remainder alike: 37 elements).
    from test_sections_native import reference_conveyance_and_area

    from openchannel.model.channel_sections import _LAW_CODES

    arguments, friction = FRICTION_CASES[case]
    rng = np.random.default_rng(sorted(FRICTION_CASES).index(case))
    n = 37
    x = np.linspace(0.0, 1000.0, n + 1)
    depth = np.where(rng.random(n) < 0.2, 0.0, rng.uniform(0.0, 2.5, n))
    depth[::9] = 1e-4  # films: stiff friction, z > 1
    depth[14:20] = 0.0  # dry inside: stays dry
    sim = oc.Simulation(x, depth=depth, velocity=rng.normal(0.0, 1.5, n), upstream="transmissive",
                        downstream=oc.Stage(2.0), **arguments, **friction)
    d, g = sim.domain, sim.g
    cs = sim.channel_sections
    law = {code: name for name, code in _LAW_CODES.items()}[sim._section_arrays[5]]
    coefficients = np.asarray(sim._section_arrays[4]).reshape(n, -1)
    sim.evaluate(sim.time, np.inf)
    a0, q0 = d.area.centroid_values.copy(), d.discharge.centroid_values.copy()
    # the step that leaves the fastest draining element a tenth of its area
    losing = d.area.explicit_update < 0.0
    dt = 0.9 * np.min(-a0[losing] / d.area.explicit_update[losing])
    hy = d.height.centroid_values.copy()
    a1 = a0 + dt * d.area.explicit_update
    q_star = q0 + dt * d.discharge.explicit_update
    assert np.all(a1 >= 0.0)
    want = {k: np.empty(n) for k in ("Q", "h", "top", "u")}
    stiff = drained = 0
    for k in range(n):
        table = cs.element_tables[k]
        h, top = _element_depth(table, a1[k])
        q = q_star[k]
        if h >= d.epsilon:
            twice = 2.0 * h
            drained += twice < hy[k]
            hf = (twice if twice < hy[k] else hy[k]) if hy[k] >= d.epsilon else h
            conveyance, af = reference_conveyance_and_area(table, hf, coefficients[k], law, g)
            z = (dt * g * af / conveyance if law == "linear"
                 else dt * g * af * abs(q0[k]) / (conveyance * conveyance))
            stiff += z > 1.0
            if z > 1.0:
                q = (q / z + (q - q0[k])) / (1.0 / z + 1.0 + z)
            else:
                q = (q + z * (q - q0[k])) / (1.0 + z + z * z)
        else:
            q = 0.0
        want["Q"][k], want["h"][k], want["top"][k] = q, h, top if top > 0.0 else 1.0
        want["u"][k] = q / a1[k] * (h * h) / (h * h + d.h0) if h >= d.epsilon else 0.0
    assert stiff > 0 and drained > 0 and np.any(want["h"] < d.epsilon), (stiff, drained)
    sim._engine.advance(dt, sim.time + dt)
    np.testing.assert_array_equal(d.area.centroid_values, a1)
    np.testing.assert_array_equal(d.discharge.centroid_values, want["Q"])
    np.testing.assert_array_equal(d.height.centroid_values, want["h"])
    np.testing.assert_array_equal(sim._section_arrays[14], want["top"])
    np.testing.assert_array_equal(d.velocity.centroid_values, want["u"])
