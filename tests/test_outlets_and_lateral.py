"""Outlets (rating curves, normal depth, critical depth) and lateral inflows:
what each imposes at steady state, what it does in supercritical flow, the
volumes that lateral inflows bring in, and the errors for bad input."""

import math

import numpy as np
import pytest

import openchannel as oc
from cf_check import cf_problems

G = 9.81
S, N_MANNING, Q0, LENGTH = 1e-3, 0.03, 1.0, 1000.0


def bed(x):
    return S * (LENGTH - x)


def steady_run(downstream, cells=50, *, lateral=(), until=40000.0, **kw):
    sim = oc.Simulation(oc.Mesh.uniform(LENGTH, cells), bed, depth=1.0, upstream=oc.Discharge(Q0),
                        downstream=downstream, manning=N_MANNING, lateral=lateral, **kw)
    result = sim.run(until=until, steady=1e-13)
    assert result.steady_time is not None
    return sim, result


def ghost(sim, slot=1):
    d = sim.domain
    return d.height.boundary_values[slot], d.discharge.boundary_values[slot], d.velocity.boundary_values[slot]


TABLE = [[0.0, 0.0], [0.5, 0.3], [1.0, 1.2], [2.0, 4.0]]
# (outlet, the depth at which it passes Q0, from the rating itself, and the
# order of convergence to it: the drawdown to a free overfall ends in a
# square-root singularity, h - h_c ~ sqrt(distance), and converges at 1/2)
RATINGS = {
    "table of depth": (oc.Rating(TABLE), 0.5 + (Q0 - 0.3) / 0.9 * 0.5, 1.8),
    "power law of stage": (oc.Rating(a=1.7, b=1.5, h0=0.2, of="stage"), 0.2 + (Q0 / 1.7) ** (1 / 1.5), 1.8),
    "critical depth": (oc.CriticalDepth(), (Q0 * Q0 / G) ** (1 / 3), 0.5),
}


@pytest.mark.parametrize("name", RATINGS)
def test_a_steady_run_ends_on_its_rating_and_converges_to_its_depth(name):
    outlet, exact, order = RATINGS[name]
    errors = []
    for cells in (40, 80, 160):
        sim, _ = steady_run(outlet, cells)
        h, q, u = ghost(sim)
        level = h if outlet.is_depth else h + sim.domain.elevation.boundary_values[1]
        # the end state is on the rating, and carries what came in
        assert q == pytest.approx(float(outlet.outflow(level)), rel=1e-12, abs=0)
        assert sim.faces.flux[-1] == pytest.approx(Q0, rel=1e-9)
        errors.append(abs(level - exact))
    orders = np.log2(np.array(errors[:-1]) / np.array(errors[1:]))
    assert np.all(orders > order), (errors, orders)
    if isinstance(outlet, oc.CriticalDepth):
        assert u / math.sqrt(G * h) == pytest.approx(1.0, abs=1e-12)  # Froude 1 at the end


@pytest.mark.parametrize("law, value", [("manning", N_MANNING), ("chezy", 35.0), ("darcy", 0.05)])
def test_a_normal_depth_outlet_on_a_uniform_channel_gives_uniform_flow_at_normal_depth(law, value):
    k, p = oc.model.sources.Friction(law, [value]).factor(G)
    normal = (Q0 * Q0 * k[0] / (G * S)) ** (1.0 / (p + 1.0))  # g h S = k q^2 / h^p
    sim = oc.Simulation(oc.Mesh.uniform(LENGTH, 50), bed, depth=0.5, upstream=oc.Discharge(Q0),
                        downstream=oc.NormalDepth(S, **{law: value}), **{law: value})
    result = sim.run(until=40000.0, steady=1e-13)
    assert result.steady_time is not None
    np.testing.assert_allclose(result.h[-1], normal, rtol=1e-9)
    np.testing.assert_allclose(result.q[-1], Q0, rtol=1e-9)
    assert ghost(sim)[0] == pytest.approx(normal, rel=1e-9)


def test_the_outlets_impose_nothing_on_a_supercritical_outflow():
    # a steep channel fed supercritically: every outlet leaves the flow as an
    # open end does, bit for bit
    steep = 0.02

    def run(downstream):
        sim = oc.Simulation(oc.Mesh.uniform(200.0, 40), lambda x: steep * (200.0 - x), depth=0.3,
                            discharge=Q0, upstream=oc.Discharge(Q0, depth=0.3), downstream=downstream,
                            manning=0.02)
        return sim.run(until=300.0, outputs=[100.0, 300.0])

    free = run("transmissive")
    assert np.all(free.u[-1] / np.sqrt(G * free.h[-1]) > 1.2)
    for outlet in (oc.Rating(TABLE), oc.NormalDepth(0.001, manning=0.05), oc.CriticalDepth()):
        r = run(outlet)
        assert np.array_equal(r.h, free.h) and np.array_equal(r.q, free.q), outlet


INSIDE_STATES = [
    # (inside (z, h, q, u), slot, a of q = a h^1.5, what the ghost must be)
    ((0.0, 1.0, 0.5, 0.5), 1, 3.0, "on the rating"),
    ((0.0, 1.0, -0.5, -0.5), 0, 3.0, "on the rating"),
    ((2.0, 0.8, -0.3, -0.375), 1, 3.0, "on the rating"),  # water moving inward, subcritical
    ((0.0, 0.05, 0.01, 0.2), 1, 5.0, "critical"),  # a > sqrt(g): more than the critical outflow
    ((0.0, 0.05, -0.01, -0.2), 0, 5.0, "critical"),
    ((0.0, 0.5, 2.0, 4.0), 1, 3.0, "inside"),  # supercritical outflow
    ((0.0, 0.5, -2.0, -4.0), 0, 3.0, "inside"),
    ((0.0, 0.0, 0.0, 0.0), 1, 3.0, "dry"),
]


@pytest.mark.parametrize("inside, slot, a, expected", INSIDE_STATES)
def test_the_ghost_keeps_the_outgoing_invariant_and_carries_the_rating(inside, slot, a, expected):
    rating = oc.Rating(a=a, b=1.5, h0=0.0)
    (z, h, q, u), imposed = rating.condition(inside, slot, 0.0, G)
    assert imposed is None and z == inside[0]
    n = -1.0 if slot == 0 else 1.0
    invariant = inside[3] * n + 2.0 * math.sqrt(G * inside[1])
    if expected == "inside":
        assert (z, h, q, u) == inside
    elif expected == "dry":
        assert (h, q, u) == (0.0, 0.0, 0.0)
    else:
        assert u * n + 2.0 * math.sqrt(G * h) == pytest.approx(invariant, rel=1e-14)
        if expected == "critical":
            assert h == pytest.approx(invariant ** 2 / (9 * G), rel=1e-14)
            assert u * n == pytest.approx(math.sqrt(G * h), rel=1e-14)
        else:
            assert q * n == pytest.approx(float(rating.outflow(h)), rel=1e-13)
            assert u * n < math.sqrt(G * h)  # the subcritical state of the two


def test_an_upstream_outlet_is_the_mirror_of_a_downstream_one():
    def run(mirror, outlet):
        x = np.linspace(0.0, LENGTH, 41)
        slope = (lambda x: S * x) if mirror else bed
        ends = {"upstream": outlet, "downstream": oc.Discharge(-Q0)} if mirror else \
            {"upstream": oc.Discharge(Q0), "downstream": outlet}
        sim = oc.Simulation(x, slope, depth=1.0, manning=N_MANNING, **ends)
        return sim.run(until=3000.0, outputs=[1000.0, 3000.0])

    for outlet in (oc.Rating(TABLE), oc.CriticalDepth(), oc.NormalDepth(S, manning=N_MANNING)):
        down, up = run(False, outlet), run(True, outlet)
        np.testing.assert_allclose(up.h[:, ::-1], down.h, rtol=1e-9, atol=1e-12)
        np.testing.assert_allclose(-up.q[:, ::-1], down.q, rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("make, message", [
    (lambda: oc.Rating(), "give a table"),
    (lambda: oc.Rating(TABLE, a=1.0), "give a table"),
    (lambda: oc.Rating(a=1.0), "needs both a and b"),
    (lambda: oc.Rating(a=1.0, b=0.5), "at least 1"),
    (lambda: oc.Rating(a=-1.0, b=1.5), "positive"),
    (lambda: oc.Rating([[0.0, 0.1], [1.0, 1.0]]), "start at 0"),
    (lambda: oc.Rating([[0.0, 0.0], [1.0, 1.0], [2.0, 0.5]]), "not decrease"),
    (lambda: oc.Rating([[0.0, 0.0], [0.0, 1.0]]), "increase strictly"),
    (lambda: oc.Rating([[0.0, 0.0]]), "at least two"),
    (lambda: oc.Rating(TABLE, of="level"), "'depth' or the 'stage'"),
    (lambda: oc.NormalDepth(0.001), "exactly one of"),
    (lambda: oc.NormalDepth(0.001, manning=0.03, chezy=30.0), "exactly one of"),
    (lambda: oc.NormalDepth(0.0, manning=0.03), "slope must be a positive"),
    (lambda: oc.NormalDepth(0.001, manning=0.0), "manning must be a positive"),
])
def test_bad_outlets_are_refused(make, message):
    with pytest.raises(ValueError, match=message):
        make()


# ---- lateral inflows ---------------------------------------------------------------


def closed_channel(lateral, depth=0.3, **kw):
    return oc.Simulation(oc.Mesh(np.cumsum(np.r_[0.0, np.linspace(4.0, 16.0, 30)])),
                         lambda x: 0.001 * x * np.sin(x / 40.0), depth=depth, lateral=lateral, **kw)


@pytest.mark.parametrize("depth", [0.3, 0.0], ids=["wet", "dry at the start"])
def test_the_volume_gained_is_the_integral_of_the_inflows_to_round_off(depth):
    length = float(closed_channel(()).mesh.nodes[-1])
    times = [0.0, 20.0, 50.0, 80.0]
    hydrograph = [[0.0, 0.0], [20.0, 0.4], [50.0, 0.1], [80.0, 0.0]]  # m2/s at a point
    lateral = [oc.PointInflow(37.0, hydrograph), oc.PointInflow(length, 0.05),
               oc.ReachInflow(60.0, 250.0, 2e-3), oc.ReachInflow(100.0, 110.0, lambda t: 1e-3 * t)]
    sim = closed_channel(lateral, depth)
    v0 = sim.volume()
    result = sim.run(until=80.0, outputs=times)  # steps land on the table's corners
    d = result.diagnostics
    # trapezoids of the piecewise linear table, a constant, and a linear function
    brought = 0.5 * (20 * 0.4 + 30 * 0.5 + 30 * 0.1) + 0.05 * 80 + 2e-3 * 190 * 80 + 1e-3 * 10 * 80 ** 2 / 2
    assert sim.volume() - v0 == pytest.approx(brought, rel=1e-12)
    assert np.sum(d.inflow) == pytest.approx(brought, rel=1e-12)
    assert abs(d.total_continuity_error) < 1e-12 * sim.volume()
    assert np.all(result.h >= 0.0) and np.all(result.h[-1] > 0.0)


def test_a_steady_distributed_inflow_adds_its_integral_to_the_discharge():
    rate, start, end = 5e-4, 200.0, 700.0
    inflow = oc.ReachInflow(start, end, rate)
    sim, result = steady_run(oc.NormalDepth(S, manning=N_MANNING), 100, lateral=[inflow, oc.PointInflow(850.0, 0.1)])
    nodes = sim.mesh.nodes
    added = rate * np.clip(nodes - start, 0.0, end - start) + np.where(nodes > 850.0, 0.1, 0.0)
    # every face carries q0 and what entered above it, to the steady tolerance
    np.testing.assert_allclose(sim.faces.flux, Q0 + added, rtol=1e-9)
    # and the elements' discharges follow, but for the jump at the point
    x = sim.mesh.centroids
    centroid = Q0 + rate * np.clip(x - start, 0.0, end - start) + np.where(x > 850.0, 0.1, 0.0)
    away = np.abs(x - 850.0) > 20.0
    np.testing.assert_allclose(result.q[-1][away], centroid[away], rtol=2e-3)
    assert sim.faces.flux[-1] == pytest.approx(Q0 + rate * (end - start) + 0.1, rel=1e-10)


@pytest.mark.parametrize("lateral, message", [
    (oc.PointInflow(-1.0, 0.1), "lies outside the channel"),
    (oc.ReachInflow(10.0, 2000.0, 0.1), "does not lie within"),
    ({"x": 5.0}, "has the keys x and q"),
    ({"x": 5.0, "q": 1.0, "rate": 2.0}, "has the keys x and q"),
    ("upstream", "a PointInflow, a ReachInflow or a mapping"),
])
def test_bad_lateral_inflows_are_refused_before_anything_runs(lateral, message):
    with pytest.raises(ValueError, match=message):
        closed_channel(lateral)


@pytest.mark.parametrize("make, message", [
    (lambda: oc.PointInflow(5.0, -0.1), "not negative"),
    (lambda: oc.PointInflow(5.0, [[0.0, 0.1], [10.0, -0.1]]), "not negative"),
    (lambda: oc.PointInflow(math.nan, 0.1), "finite number"),
    (lambda: oc.ReachInflow(10.0, 10.0, 0.1), "must lie after start"),
    (lambda: oc.ReachInflow(10.0, 20.0, "wet"), "must be a number"),
])
def test_bad_inflow_values_are_refused(make, message):
    with pytest.raises(ValueError, match=message):
        make()


def test_a_function_of_time_that_turns_negative_stops_the_run():
    sim = closed_channel(oc.PointInflow(30.0, lambda t: 0.1 - t))
    with pytest.raises(ValueError, match="lateral inflow 0: .* is negative"):
        sim.run(until=5.0)


def test_a_split_run_with_an_outlet_and_inflows_equals_one_run_once_they_are_given_again(tmp_path):
    pytest.importorskip("xarray")
    outlet = oc.Rating(a=1.7, b=1.5, h0=0.2, of="stage")
    lateral = [oc.PointInflow(30.0, [[0.0, 0.0], [30.0, 0.3], [60.0, 0.0]]), oc.ReachInflow(50.0, 90.0, 2e-3)]

    def make():
        return oc.Simulation(oc.Mesh.uniform(100.0, 40), bed=lambda x: 0.001 * (100.0 - x), depth=0.5,
                             discharge=0.2, manning=0.03, upstream=oc.Discharge(0.2), downstream=outlet,
                             lateral=lateral)

    whole = make().run(80.0, outputs=[40.0, 80.0])
    make().run(40.0).to_netcdf(tmp_path / "first.nc")
    with pytest.raises(ValueError, match="the run had 2 lateral inflows, .* give lateral="):
        oc.Simulation.from_dataset(tmp_path / "first.nc")
    second = oc.Simulation.from_dataset(tmp_path / "first.nc", lateral=lateral)
    assert repr(second.boundaries[1]) == repr(outlet)  # the file holds the outlet
    second = second.run(80.0)
    for name in ("h", "q"):
        np.testing.assert_array_equal(getattr(second, name)[-1], getattr(whole, name)[-1], err_msg=name)


@pytest.mark.parametrize("outlet", [oc.Rating(TABLE), oc.Rating(a=1.7, b=1.5, h0=0.2, of="stage"),
                                    oc.NormalDepth(0.002, darcy=0.05), oc.CriticalDepth()], ids=repr)
def test_a_runs_file_holds_its_outlet(tmp_path, outlet):
    pytest.importorskip("xarray")
    sim = oc.Simulation(oc.Mesh.uniform(100.0, 10), depth=0.5, upstream="reflective", downstream=outlet)
    sim.run(1.0).to_netcdf(tmp_path / "run.nc")
    assert cf_problems(tmp_path / "run.nc") == []
    again = oc.Simulation.from_dataset(tmp_path / "run.nc").boundaries[1]
    assert type(again) is type(outlet) and repr(again) == repr(outlet)
    inside = (0.0, 0.5, 0.3, 0.6)
    assert again.condition(inside, 1, 0.0, G) == outlet.condition(inside, 1, 0.0, G)


SCENARIO_FILE = """
name = "outlet-reach"
[channel]
length = 1000.0
cells = 50
[bed]
slope = 0.001
[friction]
manning = 0.03
[initial]
depth = 1.0
[boundary.upstream]
type = "discharge"
value = 1.0
[boundary.downstream]
type = "normal_depth"
slope = 0.001
[[lateral]]
x = 400.0
hydrograph = { t = [0, 1800, 3600], q = [0.0, 0.5, 0.1] }
[[lateral]]
start = 100.0
end = 600.0
value = 1e-4
[time]
end = 3600.0
outputs = [0, 1800, 3600]
"""


def test_openchannel_run_takes_an_outlet_and_inflows_from_the_file(tmp_path, capsys):
    xr = pytest.importorskip("xarray")
    from openchannel.cli import main

    path = tmp_path / "outlet-reach.toml"
    path.write_text(SCENARIO_FILE)
    assert main(["run", str(path), "--out", str(tmp_path / "out"), "--formats", "netcdf"]) == 0
    assert "continuity error" in capsys.readouterr().out
    with xr.open_dataset(tmp_path / "out" / "outlet-reach.nc", decode_times=False) as ds:
        assert ds.attrs["downstream"] == "normal_depth" and ds.attrs["lateral_inflows"] == 2
        # the water that came in: upstream 1 m2/s, the point's hydrograph, the reach's 0.05 m2/s
        brought = float(ds["step_inflow"].sum())
        assert brought == pytest.approx(3600.0 + 0.5 * 0.5 * 3600.0 + 0.5 * 0.1 * 1800.0 + 0.05 * 3600.0,
                                        rel=1e-3)
        assert abs(float(ds["step_continuity_error"].sum())) < 1e-10
