"""Tables in scenario files are read by the exact names of their columns,
each name with its unit, and whole-width discharges Q are accepted wherever
per-unit-width q is."""

import datetime as dt

import numpy as np
import pytest

import openchannel as oc
from openchannel.scenarios import runner, scenario as sc
from openchannel.scenarios.tables import DISCHARGE, TIME, read_csv

WIDTH = 32.0


def reach(**changes):
    """A flat 1 km channel, 32 m wide and 5 m deep, closed downstream, fed
    by a discharge boundary upstream; ``changes`` replace its sections."""
    data = {
        "channel": {"length": 1000.0, "cells": 20, "width": WIDTH},
        "bed": {"slope": 0.0},
        "initial": {"depth": 5.0},
        "boundary": {"upstream": {"type": "discharge", "hydrograph": "inflow.csv"},
                     "downstream": {"type": "reflective"}},
        "time": {"end": 60.0},
    }
    for key, value in changes.items():
        *path, last = key.split("__")
        table = data
        for p in path:
            table = table.setdefault(p, {})
        table[last] = value
    return data


@pytest.mark.parametrize("text, volume", [
    # the whole width's Q: a ramp to 260 m3/s brings 130 m3/s on average
    ("t,Q\n0,0\n60,260\n", 130.0 * 60.0),
    # the same numbers per unit width bring b times as much
    ("t,q\n0,0\n60,260\n", WIDTH * 130.0 * 60.0),
    # minutes and hours are converted, whatever the column order
    ("Q,t_min\n0,0\n260,1\n", 130.0 * 60.0),
    ("# gauged at the weir\nt_h , Q\n0,0\n0.0166666666666666667,260\n", 130.0 * 60.0),
])
def test_an_inflow_file_brings_the_discharge_its_header_names(tmp_path, text, volume):
    # A linear inflow is integrated exactly by the Runge-Kutta stages, so the
    # volume that entered is the hydrograph's integral to round-off: a t,Q
    # file read as q would bring 32 times too much.
    (tmp_path / "inflow.csv").write_text(text)
    s = sc.parse(reach(), base=tmp_path)
    record = runner.simulate(s)
    entered = float(np.sum(record.result.diagnostics.inflow))
    assert entered == pytest.approx(volume, rel=1e-12)


def test_the_misread_flood_file_peaks_at_260_cubic_metres_a_second(tmp_path):
    (tmp_path / "inflow.csv").write_text("t,Q\n0,20\n1800,260\n3600,20\n")
    s = sc.parse(reach(time={"end": 3600.0}), base=tmp_path)
    assert isinstance(s.upstream, oc.Discharge) and s.upstream.total
    assert [s.upstream.discharge(t) for t in (0.0, 1800.0, 3600.0)] == [20.0, 260.0, 20.0]
    assert s.inputs == (("boundary.upstream.hydrograph", "inflow.csv", "t (s), Q (m3/s)"),)


@pytest.mark.parametrize("text, words", [
    ("time_h,flow\n0,20\n1,260\n",
     ["unknown column 'time_h'", "unknown column 'flow'", "t (s) or t_min (min) or t_h (h) or t_day (day) or "
      "time (ISO date)", "q (m2/s) or Q (m3/s)"]),
    ("T,Q\n0,20\n60,260\n", ["unknown column 'T' (names are case-sensitive: t?)"]),
    ("t,q,Q\n0,1,32\n60,2,64\n", ["column 'Q' gives the discharge again (after 'q')"]),
    ("t,t_h,Q\n0,0,1\n60,1,2\n", ["column 't_h' gives the time again"]),
    ("Q\n20\n260\n", ["no time column; name it t (s) or t_min"]),
    ("0,20\n60,260\n", ["the first row (0,20) holds numbers", "never by position"]),
    ("time,Q\n2024-05-01T06:00:00,20\n2024-05-01T07:00:00,260\n", ["needs the date of t = 0", "[time] start"]),
    ("t,Q\n0,20\n60\n", ["data row 2 (60) has 1 values where the header names 2"]),
    ("t,Q\n0,20\n60,lots\n", ["data row 2: Q = 'lots' is not a number"]),
    ("t,Q\n", ["needs at least 2 rows"]),
])
def test_a_table_that_could_be_misread_is_refused_naming_its_header(tmp_path, text, words):
    (tmp_path / "inflow.csv").write_text(text)
    with pytest.raises(sc.ScenarioError) as info:
        sc.parse(reach(), base=tmp_path)
    message = str(info.value)
    assert "boundary.upstream.hydrograph" in message and "inflow.csv" in message
    for w in words:
        assert w in message


START = "2024-05-01T06:00:00Z"


@pytest.mark.parametrize("hydrograph, files", [
    ("inflow.csv", {"inflow.csv": "t_h,q\n0,1\n1,2\n"}),
    ("inflow.csv", {"inflow.csv": "t_day,q\n0,1\n0.041666666666666667,2\n"}),
    ("inflow.csv", {"inflow.csv": "time,q\n2024-05-01T06:00:00Z,1\n2024-05-01 08:00:00+01:00,2\n"}),
    ({"t_h": [0, 1], "q": [1, 2]}, {}),
    ({"time": [dt.datetime(2024, 5, 1, 6), dt.datetime(2024, 5, 1, 7)], "q": [1, 2]}, {}),
])
def test_hours_days_and_dates_are_read_as_seconds_from_the_start(tmp_path, hydrograph, files):
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    s = sc.parse(reach(boundary__upstream__hydrograph=hydrograph, time={"end": 3600.0, "start": START}),
                 base=tmp_path)
    assert s.upstream.discharge(0.0) == 1.0 and s.upstream.discharge(3600.0) == 2.0
    assert s.upstream.discharge(1800.0) == pytest.approx(1.5, rel=1e-15)


@pytest.mark.parametrize("hydrograph, words", [
    # an inline table's keys follow the same rules; the message names both forms
    ({"t": [0, 60], "Q": [1, 2], "units": "m3/s"}, ["unknown key 'units'", "q (m2/s) or Q (m3/s)"]),
    ({"t": [0, 60], "flow": [1, 2]}, ["unknown key 'flow'", "no discharge key; name it q (m2/s) or Q (m3/s)"]),
    ({"t": [0, 60], "Q": [1, 2, 3]}, ["boundary.upstream.hydrograph.Q: has 3 values where 2 are needed"]),
])
def test_inline_tables_follow_the_same_rules(hydrograph, words):
    with pytest.raises(sc.ScenarioError) as info:
        sc.parse(reach(boundary__upstream__hydrograph=hydrograph))
    for w in words:
        assert w in str(info.value)


def test_the_public_reader_returns_each_column_with_its_unit(tmp_path):
    path = tmp_path / "observed.csv"
    path.write_text("Q,t_h\n1.5,0\n2.5,2\n")
    t, q = read_csv(path, (TIME, DISCHARGE))
    assert (t.header, t.unit, t.values.tolist()) == ("t_h", "h", [0.0, 7200.0])
    assert (q.header, q.unit, q.values.tolist()) == ("Q", "m3/s", [1.5, 2.5])
    path.write_text("t,stage\n0,1\n1,2\n")
    with pytest.raises(sc.ScenarioError, match=r"observed.csv: unknown column 'stage'"):
        read_csv(path, (TIME, DISCHARGE))


@pytest.mark.parametrize("table, of, rows", [
    ({"h": [0.0, 1.0, 2.0], "Q": [0.0, 32.0, 96.0]}, "depth", [[0, 0], [1, 1], [2, 3]]),
    ({"depth": [0.0, 1.0], "q": [0.0, 2.0]}, "depth", [[0, 0], [1, 2]]),
    ({"stage": [4.0, 6.0], "Q": [0.0, 64.0]}, "stage", [[4, 0], [6, 2]]),
])
def test_a_rating_takes_q_or_the_whole_widths_Q_of_the_depth_or_the_stage(table, of, rows):
    s = sc.parse(reach(boundary__downstream={"type": "rating", "table": table},
                       boundary__upstream={"type": "reflective"}))
    expected = oc.Rating(rows, of=of)
    assert (s.downstream.is_depth, s.downstream.levels.tolist(), s.downstream.discharges.tolist()) == \
        (expected.is_depth, expected.levels.tolist(), expected.discharges.tolist())


def test_a_rating_of_stage_values_cannot_say_it_is_of_the_depth():
    with pytest.raises(sc.ScenarioError, match="its column 'stage' is a stage, but of = 'depth'"):
        sc.parse(reach(boundary__downstream={"type": "rating", "of": "depth",
                                             "table": {"stage": [4.0, 6.0], "Q": [0.0, 64.0]}},
                       boundary__upstream={"type": "reflective"}))


def test_initial_and_lateral_whole_width_discharges_are_divided_by_the_width(tmp_path):
    (tmp_path / "q0.csv").write_text("x,Q\n0,64\n1000,128\n")
    data = reach(boundary__upstream={"type": "reflective"},
                 channel__width={"x": [0.0, 1000.0], "b": [32.0, 64.0]},
                 initial={"depth": 5.0, "Q": {"file": "q0.csv"}},
                 lateral=[{"x": 525.0, "Q": 12.0}])
    s = sc.parse(data, base=tmp_path)
    sim = runner.build(s)
    state = sim.state()
    # Q = 64 + 0.064 x over b = 32 + 0.032 x: q = 2 m2/s everywhere
    np.testing.assert_allclose(state["q"], 2.0, rtol=1e-14)
    b = sim.widths.elements[10]  # the element that holds x = 525 m
    assert s.lateral[0].q(0.0) == pytest.approx(12.0 / b, rel=1e-15)


@pytest.mark.parametrize("changes, words", [
    ({"initial": {"depth": 5.0, "q": 1.0, "Q": 32.0}}, "give the initial discharge once"),
    ({"lateral": [{"start": 0.0, "end": 100.0, "Q": 1.0}]}, "an inflow along a reach takes its rate"),
    ({"initial": {"depth": {"file": "d.csv"}}}, "unknown column 'h'; the columns are x (m); depth (m) or value"),
])
def test_discharges_and_profiles_given_the_wrong_way_are_refused(tmp_path, changes, words):
    (tmp_path / "d.csv").write_text("x,h\n0,1\n1000,2\n")
    with pytest.raises(sc.ScenarioError) as info:
        sc.parse(reach(boundary__upstream={"type": "reflective"}, **changes), base=tmp_path)
    assert words in str(info.value)


def test_the_units_read_are_kept_in_the_runs_file(tmp_path):
    pytest.importorskip("netCDF4")
    xr = pytest.importorskip("xarray")
    (tmp_path / "inflow.csv").write_text("t_min,Q\n0,0\n1,260\n")
    s = sc.parse(reach(), name="units", base=tmp_path)
    plan = runner.plan_outputs(s, tmp_path / "out", ("netcdf",))
    runner.write_outputs(runner.simulate(s), plan)
    with xr.open_dataset(plan.files["netcdf"]) as ds:
        assert ds.attrs["input_units"] == "boundary.upstream.hydrograph (inflow.csv): t_min (min), Q (m3/s)"
