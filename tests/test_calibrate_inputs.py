"""The calibration's inputs without a cluster: the metrics against their
definitions, the objective's residuals against the metrics, the observed
files (good ones read to the values written, bad ones refused with the
header or row named), the bounds, and friction zones as scenario keys and
ensemble parameters."""

import math

import numpy as np
import pytest

pytest.importorskip("scipy")

from openchannel.calibration import metrics as m  # noqa: E402
from openchannel.calibration.observed import ObservedError, Sampler, read_observed  # noqa: E402
from openchannel.calibration.search import Fit, parse_fit  # noqa: E402
from openchannel.ensemble import apply  # noqa: E402
from openchannel.scenarios import builtin, runner  # noqa: E402
from openchannel.scenarios.scenario import ScenarioError, load  # noqa: E402

T = np.arange(0.0, 1100.0, 100.0)
OBS = 1.0 + np.sin(T / 300.0) ** 2  # positive, with one clear peak


@pytest.mark.parametrize("sim, expected", [
    (OBS, {"nse": 1.0, "kge": 1.0, "rmse": 0.0, "peak_error": 0.0, "peak_time_error": 0.0}),
    (np.full_like(OBS, OBS.mean()), {"nse": 0.0, "rmse": OBS.std()}),
    # twice the observations: r = 1, alpha = beta = 2
    (2.0 * OBS, {"kge": 1.0 - math.sqrt(2.0), "peak_error": OBS.max()}),
    # shifted by one record: the peak 100 s late
    (np.concatenate([[OBS[0]], OBS[:-1]]), {"peak_time_error": 100.0, "peak_error": 0.0}),
], ids=["perfect", "the-mean", "doubled", "late"])
def test_the_metrics_meet_their_definitions(sim, expected):
    got = m.fit_metrics(T, sim, OBS, "stage")
    for name, value in expected.items():
        assert got[name] == pytest.approx(value, abs=1e-12), name
    assert math.isnan(got["volume_error"])  # a level passes no volume


def test_the_volume_error_of_a_discharge_is_that_of_the_trapezoidal_integrals():
    sim = 1.1 * OBS
    assert m.fit_metrics(T, sim, OBS, "Q")["volume_error"] == pytest.approx(0.1, rel=1e-12)
    # a run that ended before the last observation has no metrics
    assert all(math.isnan(v) for v in m.fit_metrics(T, np.where(T < 900, OBS, np.nan), OBS, "Q").values())


@pytest.mark.parametrize("objective, from_metrics", [
    ("nse", lambda s, o: 1.0 - m.nse(s, o)),
    ("kge", lambda s, o: (1.0 - m.kge(s, o)) ** 2),
    ("rmse", lambda s, o: m.rmse(s, o) ** 2),
])
def test_the_residuals_sum_of_squares_is_the_objective(objective, from_metrics):
    rng = np.random.default_rng(3)
    sim = OBS + rng.normal(0.0, 0.05, OBS.size)
    r = m.residuals(objective, sim, OBS, weight=2.5)
    assert np.sum(r * r) == pytest.approx(2.5 * from_metrics(sim, OBS), rel=1e-12)
    with pytest.raises(ValueError, match="unknown objective"):
        m.residuals("mae", sim, OBS)


def write(path, text):
    path.write_text(text)
    return path


GOOD = [
    ("gauge,t,stage,Q\na,0,1.0,5\na,60,1.5,\nb,0,2.0,7\nb,30,,8\n", None,
     {"a:stage": ([0, 60], [1.0, 1.5], 0), "a:Q": ([0], [5.0], 1), "b:stage": ([0], [2.0], 1),
      "b:Q": ([0, 30], [7.0, 8.0], 0)}),
    ("t_h,depth\n0,0.5\n0.5,NA\n1.5,0.7\n", "x500", {"x500:depth": ([0, 5400], [0.5, 0.7], 1)}),
    ("# a comment first\ntime,gauge,q\n2024-05-01T06:00:00Z,up,1.0\n2024-05-01T06:10:00,up,2.0\n", None,
     {"up:q": ([600, 1200], [1.0, 2.0], 0)}),
]


@pytest.mark.parametrize("text, gauge, expected", GOOD, ids=["long-with-gaps", "one-gauge-hours", "dates"])
def test_an_observed_csv_reads_its_series_with_their_gaps_stated(tmp_path, text, gauge, expected):
    path = write(tmp_path / "obs.csv", text)
    given = {gauge: path} if gauge else path
    series = read_observed(given, start="2024-05-01 05:50:00")
    assert {s.key: (list(s.times), list(s.values), s.missing) for s in series} == expected


BAD = [
    ("t,Q\n0,1\n", None, "no gauge column"),
    ("gauge,time_h,flow\na,0,1\n", None, "unknown header 'time_h'"),
    ("gauge,t,flow\na,0,1\n", None, "unknown header 'flow'"),
    ("gauge,t,STAGE\na,0,1\n", None, "case matters"),
    ("gauge,t,stage,stage_m\na,0,1,1\n", None, "gives stage a second time"),
    ("gauge,t,t_min,stage\na,0,0,1\n", None, "two time columns"),
    ("gauge,t,stage\na,0,1\na,0,2\n", None, "the times must increase"),
    ("gauge,t,stage\na,0,high\n", None, "row 2: stage 'high' is not a number"),
    ("gauge,t,stage\na,0\n", None, "row 2 has 2 cells"),
    ("gauge,stage\na,1\n", None, "no time column"),
    ("gauge,t,stage\na,0,1\n", "a", "has its own gauge column"),
]


@pytest.mark.parametrize("text, gauge, message", BAD, ids=[b[2] for b in BAD])
def test_a_bad_observed_file_is_refused_naming_what_is_wrong(tmp_path, text, gauge, message):
    path = write(tmp_path / "obs.csv", text)
    with pytest.raises(ObservedError, match=message) as e:
        read_observed({gauge: path} if gauge else path)
    assert str(path) in str(e.value)


@pytest.fixture(scope="module")
def run_record(tmp_path_factory):
    """A short run of the flood wave with its gauges, and its files."""
    pytest.importorskip("xarray")
    scenario = builtin.builtin("flood-wave").with_options(cells=20, end_time=600.0)
    record = runner.simulate(scenario)
    folder = tmp_path_factory.mktemp("run")
    plan = runner.plan_outputs(scenario, folder, ("netcdf", "csv"))
    runner.write_outputs(record, plan)
    return record, plan


@pytest.mark.parametrize("kind", ["gauges_csv", "netcdf"])
def test_a_runs_own_gauge_file_is_an_observed_file_of_its_records(run_record, kind):
    record, plan = run_record
    table = record.gauges
    series = {s.key: s for s in read_observed(plan.files[kind])}
    assert len(series) == 5 * len(table.names)
    for name in table.names:
        k = table.index(name)
        for variable, column in (("stage", table.stage), ("velocity", table.velocity), ("Q", table.discharge)):
            s = series[f"{name}:{variable}"]
            np.testing.assert_array_equal(s.times, table.times)
            np.testing.assert_array_equal(s.values, column[:, k])
    # and the sampler gives the records back at their own times
    sampled = Sampler((("x500", "stage", table.times), ("x500", "Q", table.times[1:3])))(table)
    np.testing.assert_array_equal(sampled[0], table.stage[:, table.index("x500")])
    np.testing.assert_array_equal(sampled[1], table.discharge[1:3, table.index("x500")])


@pytest.mark.parametrize("text, fit", [
    ("manning=0.02:0.06", Fit("manning", 0.02, 0.06)),
    ("upstream.scale=0.5:2:log", Fit("upstream.scale", 0.5, 2.0, True)),
    ("manning@0:1000=0.02:0.06", Fit("manning@0:1000", 0.02, 0.06)),
])
def test_a_fit_is_read_and_maps_the_unit_interval_onto_its_bounds(text, fit):
    got = parse_fit(text)
    assert got == fit
    assert (got.value(0.0), got.value(1.0)) == pytest.approx((fit.lower, fit.upper), rel=1e-15)
    assert got.unit(got.value(0.3)) == pytest.approx(0.3, abs=1e-12)


@pytest.mark.parametrize("text, message", [
    ("manning", "expected NAME=LO:HI"),
    ("manning=a:b", "must be numbers"),
    ("manning=0.06:0.02", "must be below"),
    ("upstream.scale=0:2:log", "positive lower bound"),
])
def test_a_bad_fit_is_refused(text, message):
    with pytest.raises(ValueError, match=message):
        parse_fit(text)


def test_friction_zones_set_n_over_their_chainage_in_a_member_and_in_a_file(tmp_path):
    scenario = builtin.builtin("flood-wave").with_options(cells=20)
    member = apply(scenario, {"manning": 0.02, "manning@0:1000": 0.03, "manning@500:700": 0.05})
    sim = runner.build(member)
    x = sim.mesh.centroids
    expected = np.where(x < 1000.0, 0.03, 0.02)
    expected[(x >= 500.0) & (x < 700.0)] = 0.05
    np.testing.assert_array_equal(sim.manning, expected)
    # set again, a zone keeps its place under the later one
    again = apply(member, {"manning@0:1000": 0.04})
    np.testing.assert_array_equal(runner.build(again).manning, np.where(expected == 0.03, 0.04, expected))
    path = write(tmp_path / "zones.toml", """
        [channel]
        length = 2000.0
        cells = 20
        [bed]
        slope = 0.001
        [friction]
        manning = 0.02
        [[friction.zone]]
        start = 0.0
        end = 1000.0
        manning = 0.03
        [[friction.zone]]
        start = 500.0
        end = 700.0
        manning = 0.05
        [initial]
        depth = 1.0
        [boundary.upstream]
        type = "reflective"
        [boundary.downstream]
        type = "reflective"
        [time]
        end = 10.0
    """.replace("\n        ", "\n"))
    np.testing.assert_array_equal(runner.build(load(path)).manning, expected)


@pytest.mark.parametrize("params, message", [
    ({"manning@1000:1000": 0.03}, "unknown parameter"),
    ({"manning@2100:2200": 0.03}, "no element centroid lies in the zone"),
    ({"manning@0:1000": -0.01}, "must not be negative"),
])
def test_a_bad_friction_zone_is_refused(params, message):
    from openchannel.ensemble import check

    scenario = builtin.builtin("flood-wave").with_options(cells=20)
    with pytest.raises(ScenarioError, match=message):
        apply(scenario, check(scenario, [params])[0])


@pytest.mark.parametrize("params, expected", [
    ({"downstream.a": 2.5}, (2.5, 1.5, 0.1)),
    ({"downstream.b": 1.8, "boundary.downstream.h0": 0.0}, (1.7, 1.8, 0.0)),
])
def test_a_power_law_ratings_coefficients_are_parameters(params, expected):
    import dataclasses

    from openchannel.model.boundaries import Rating

    scenario = dataclasses.replace(builtin.builtin("flood-wave").with_options(cells=20),
                                   downstream=Rating(a=1.7, b=1.5, h0=0.1, of="stage"))
    from openchannel.ensemble import check

    outlet = apply(scenario, check(scenario, [params])[0]).downstream
    assert type(outlet) is Rating and (outlet.a, outlet.b, outlet.h0) == expected and not outlet.is_depth
    with pytest.raises(ScenarioError, match="downstream.a: .*positive"):
        apply(scenario, {"downstream.a": -1.0})
    with pytest.raises(ScenarioError, match="the downstream boundary is a transmissive boundary, not a rating"):
        check(builtin.builtin("flood-wave"), [{"downstream.a": 2.0}])
