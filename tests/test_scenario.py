"""Scenario files: what a well-formed file becomes, and how a malformed one is refused."""

import copy
from pathlib import Path

import numpy as np
import pytest

import openchannel as oc
from openchannel.scenarios import runner, scenario as sc

EXAMPLE = Path(__file__).resolve().parents[1] / "examples" / "scenarios" / "sloping-reach.toml"

BASE = {
    "channel": {"length": 10.0, "cells": 20},
    "bed": {"slope": 0.01, "elevation": 1.0},
    "initial": {"depth": {"x": [0.0, 5.0, 5.0, 10.0], "value": [2.0, 2.0, 1.0, 1.0]}},
    "boundary": {
        "upstream": {"type": "discharge", "hydrograph": {"t": [0.0, 10.0], "q": [0.0, 2.0]}},
        "downstream": {"type": "stage", "value": 1.5},
    },
    "time": {"end": 4.0, "outputs": [0.0, 2.0, 4.0]},
}


def variant(**changes):
    """BASE with dotted keys set (a value of None deletes the key)."""
    data = copy.deepcopy(BASE)
    for dotted, value in changes.items():
        *parents, last = dotted.split("__")
        node = data
        for p in parents:
            node = node.setdefault(p, {})
        if value is None:
            node.pop(last, None)
        else:
            node[last] = value
    return data


def test_well_formed_tables_become_plain_data():
    s = sc.parse(BASE, name="base")
    x = s.channel.node_x()
    np.testing.assert_allclose(x, np.linspace(0.0, 10.0, 21))
    np.testing.assert_allclose(s.bed(np.array([0.0, 10.0])), [1.0, 0.9])
    # A repeated x in a table is a jump.
    np.testing.assert_allclose(s.initial.depth(np.array([4.9, 5.1, 12.0])), [2.0, 1.0, 1.0])
    # The boundaries are the framework's own objects; a two-point
    # hydrograph is linear between its points.
    assert isinstance(s.upstream, oc.Discharge) and isinstance(s.downstream, oc.Stage)
    assert s.upstream.discharge(5.0) == 1.0
    assert s.upstream.discharge(50.0) == 2.0
    assert s.downstream.level(3.0) == 1.5
    assert (s.numerics.order, s.numerics.scheme, s.manning, s.g) == (2, "ssprk43", 0.0, 9.81)
    assert s.output_times == (0.0, 2.0, 4.0)


@pytest.mark.parametrize("scheme, cfl", [("rk3", 0.49), ("ssprk43", 0.9), ("rk2", 0.49), ("euler", 0.49)])
def test_the_default_courant_number_is_the_schemes_own_in_the_api_files_and_command(scheme, cfl):
    # below the bound that keeps every stage positive: dt s / dx <= 1/2 (2 %
    # below), and <= 1 for ssprk43's stages of dt / 2 (10 % below)
    assert oc.Simulation(oc.Mesh.uniform(1.0, 4), depth=1.0, scheme=scheme).cfl == cfl
    s = sc.parse(variant(numerics__scheme=scheme))
    assert s.numerics.cfl is None and runner.build(s).cfl == cfl
    assert runner.build(s.with_options(cfl=0.3)).cfl == 0.3
    assert runner.build(sc.parse(variant(numerics__scheme=scheme, numerics__cfl=0.7))).cfl == 0.7
    with pytest.raises(sc.ScenarioError, match="cfl"):
        sc.parse(variant(numerics__scheme=scheme, numerics__cfl="fast"))


def test_example_file_reads_its_csv_files():
    s = sc.load(EXAMPLE)
    assert s.name == "sloping-reach" and s.manning == 0.03 and s.channel.width == 20.0
    np.testing.assert_allclose(s.bed(np.array([0.0, 1000.0, 2000.0])), [2.0, 0.9, 0.0])
    assert s.upstream.kind == "discharge" and s.upstream.discharge(900.0) == 3.0
    assert s.output_times == (0.0, 900.0, 1800.0, 2700.0, 3600.0)


@pytest.mark.parametrize(
    "changes, key, words",
    [
        ({"channel__cells": 0}, "channel.cells", "at least 1"),
        ({"channel__cells": 2.5}, "channel.cells", "integer"),
        ({"channel__length": "ten"}, "channel.length", "must be a number"),
        ({"channel__cell": 3}, "channel.cell", "unknown key"),
        ({"channel": None}, "[channel]", "missing"),
        ({"bed__file": "bed.csv"}, "[bed]", "exactly one"),
        ({"friction": {"manning": -0.01}}, "friction.manning", "at least 0"),
        ({"friction": {"chezy": 0.0}}, "friction.chezy", "greater than 0"),
        ({"friction": {"manning": 0.03, "darcy": 0.05}}, "friction", "give one friction law"),
        ({"initial__stage": 1.0}, "[initial]", "exactly one of stage and depth"),
        ({"initial__depth": -1.0}, "initial.depth", "at least 0"),
        ({"initial__depth": {"x": [0.0, 1.0], "value": [1.0, -1.0]}}, "initial.depth.value", "at least 0"),
        ({"initial__depth": {"x": [0.0, 1.0], "value": [1.0]}}, "initial.depth.value", "2 are needed"),
        ({"initial__depth": {"x": [3.0, 1.0], "value": [1.0, 1.0]}}, "initial.depth.x", "not decrease"),
        ({"boundary__upstream__type": "weir"}, "boundary.upstream.type", "unknown value 'weir'"),
        ({"boundary__downstream": None}, "[boundary.downstream]", "missing"),
        ({"boundary__downstream__value": None}, "boundary.downstream", "exactly one of value and hydrograph"),
        ({"boundary__upstream__hydrograph": {"t": [0.0, 0.0], "q": [1.0, 1.0]}},
         "boundary.upstream.hydrograph.t", "strictly increasing"),
        ({"boundary__upstream__hydrograph": {"t": [0.0], "stage": [1.0]}},
         "boundary.upstream.hydrograph", "name it q (m2/s) or Q (m3/s)"),
        ({"boundary__downstream": {"type": "wall", "value": 1.0}}, "boundary.downstream.value", "takes no value"),
        ({"numerics": {"order": 3}}, "numerics.order", "1, 2"),
        ({"numerics": {"cfl": 1.5}}, "numerics.cfl", "at most 1"),
        ({"numerics": {"timestepping": "rk4"}}, "numerics.timestepping", "euler, rk2"),
        ({"numerics": {"scheme": "rk4"}}, "numerics.scheme", "euler, rk2"),
        ({"numerics": {"scheme": "rk2", "timestepping": "rk2"}}, "numerics.scheme", "given twice"),
        ({"time__end": 0.0}, "time.end", "greater than 0"),
        ({"time__outputs": [0.0, 5.0]}, "time.outputs", "after time.end"),
        ({"time__output_interval": 1.0}, "[time]", "not both"),
        ({"boundary__downstream": {"type": "rating", "a": 1.0}}, "boundary.downstream.b", "missing"),
        ({"boundary__downstream": {"type": "rating", "a": 1.0, "b": 0.5}}, "boundary.downstream.b", "at least 1"),
        ({"boundary__downstream": {"type": "rating", "table": {"h": [0, 1], "q": [0, 1]}, "a": 1.0}},
         "boundary.downstream", "a table, or the power law's a and b"),
        ({"boundary__downstream": {"type": "rating", "table": {"h": [0, 1], "q": [0.5, 1]}}},
         "boundary.downstream", "must start at 0"),
        ({"boundary__downstream": {"type": "rating", "table": {"h": [0, 1]}}},
         "boundary.downstream.table", "name it q (m2/s) or Q (m3/s)"),
        ({"boundary__downstream": {"type": "rating", "a": 1.0, "b": 1.5, "of": "level"}},
         "boundary.downstream.of", "expected one of depth, stage"),
        ({"boundary__downstream": {"type": "rating", "a": 1.0, "b": 1.5, "slope": 0.01}},
         "boundary.downstream.slope", "a rating boundary takes no slope"),
        ({"boundary__downstream": {"type": "normal_depth"}}, "boundary.downstream.slope", "missing"),
        ({"boundary__downstream": {"type": "normal_depth", "slope": 0.01}}, "boundary.downstream",
         "needs a friction law"),
        ({"boundary__downstream": {"type": "normal_depth", "slope": 0.01, "manning": 0.03, "darcy": 0.1}},
         "boundary.downstream", "give one friction law"),
        ({"boundary__downstream": {"type": "critical_depth", "value": 1.0}}, "boundary.downstream.value",
         "takes no value"),
        ({"boundary__downstream__a": 1.0}, "boundary.downstream.a", "a stage boundary takes no a"),
        ({"lateral": [{"x": 5.0}]}, "lateral[0]", "exactly one of value or q (m2/s, per unit width), Q (m3/s)"),
        ({"lateral": [{"x": 5.0, "start": 1.0, "value": 1.0}]}, "lateral[0]", "give x (a point inflow) or"),
        ({"lateral": [{"x": 50.0, "value": 1.0}]}, "lateral[0]", "lies outside the channel"),
        ({"lateral": [{"start": 5.0, "end": 2.0, "value": 1.0}]}, "lateral[0]", "must lie after start"),
        ({"lateral": [{"x": 5.0, "value": -1.0}]}, "lateral[0].value", "at least 0"),
        ({"lateral": [{"x": 5.0, "hydrograph": {"t": [0, 1], "q": [0, -1]}}]}, "lateral[0]", "not negative"),
        ({"lateral": [{"start": 1.0, "end": 2.0, "hydrograph": {"t": [0, 1], "q": [0, 1]}}]},
         "lateral[0].hydrograph", "no rate key; name it rate"),
        ({"lateral": {"x": 5.0, "value": 1.0, "flow": 2.0}}, "lateral.flow", "unknown key"),
        ({"lateral": 3}, "lateral", "must be tables [[lateral]]"),
    ],
)
def test_malformed_tables_name_the_key(changes, key, words):
    with pytest.raises(sc.ScenarioError) as info:
        sc.parse(variant(**changes))
    message = str(info.value)
    assert key in message and words in message


@pytest.mark.parametrize("law, value", [("chezy", 40.0), ("darcy", 0.05), ("manning", 0.03)])
def test_a_friction_law_reaches_the_simulation(law, value):
    from openchannel.scenarios.runner import build

    s = sc.parse(variant(friction={law: value}))
    sim = build(s)
    assert sim.friction.law == law and np.all(sim.friction.coefficient == value)


def test_every_problem_is_reported_at_once():
    data = variant(channel__cells=-1, numerics={"cfl": 0.0}, boundary__upstream__type="pump")
    with pytest.raises(sc.ScenarioError) as info:
        sc.parse(data)
    assert len(info.value.problems) == 3
    assert "3 problems" in str(info.value)


@pytest.mark.parametrize(
    "csv_text, words",
    [
        (None, "cannot be read"),
        ("x,z\n0,1\n", "at least 2 rows"),
        ("x,z\n0,1\n5,abc\n", "data row 2"),
        ("x,z\n0,1\n0,2\n", "strictly increasing"),
    ],
)
def test_bed_csv_problems_name_the_file(tmp_path, csv_text, words):
    if csv_text is not None:
        (tmp_path / "bed.csv").write_text(csv_text)
    with pytest.raises(sc.ScenarioError, match=words) as info:
        sc.parse(variant(bed={"file": "bed.csv"}), base=tmp_path)
    assert "bed.file" in str(info.value) and "bed.csv" in str(info.value)


def test_csv_columns_found_by_header_name(tmp_path):
    (tmp_path / "bed.csv").write_text("# surveyed\nz, x\n0.5,0\n0.3,10\n")
    s = sc.parse(variant(bed={"file": "bed.csv"}), base=tmp_path)
    np.testing.assert_allclose(s.bed(np.array([0.0, 5.0, 10.0])), [0.5, 0.4, 0.3])


def test_nodes_from_csv_fix_the_cell_count(tmp_path):
    (tmp_path / "nodes.csv").write_text("x\n0\n1\n3\n6\n")
    s = sc.parse(variant(channel={"nodes": "nodes.csv"}), base=tmp_path)
    np.testing.assert_array_equal(s.channel.node_x(), [0.0, 1.0, 3.0, 6.0])
    with pytest.raises(sc.ScenarioError, match="node coordinates"):
        s.with_options(cells=10)


def test_toml_syntax_error_names_the_file_and_line(tmp_path):
    path = tmp_path / "broken.toml"
    path.write_text("[channel]\nlength = 10\ncells = \n")
    with pytest.raises(sc.ScenarioError) as info:
        sc.load(path)
    assert "broken.toml" in str(info.value) and "not valid TOML" in str(info.value)
    assert "line 3" in str(info.value)


@pytest.mark.parametrize(
    "options, expected_outputs",
    [
        ({"end_time": 3.0}, (0.0, 2.0, 3.0)),
        ({"end_time": 3.0, "output_times": [1.0, 0.5]}, (0.5, 1.0)),
        ({"cells": 7, "order": 1, "cfl": 0.5}, (0.0, 2.0, 4.0)),
    ],
)
def test_command_line_options_replace_the_file_values(options, expected_outputs):
    s = sc.parse(BASE).with_options(**options)
    assert s.output_times == expected_outputs
    assert s.channel.n_cells == options.get("cells", 20)
    assert s.numerics.order == options.get("order", 2)


@pytest.mark.parametrize(
    "options, words",
    [
        ({"cells": 0}, "cells"),
        ({"order": 3}, "order"),
        ({"cfl": 2.0}, "cfl"),
        ({"end_time": -1.0}, "end time"),
        ({"output_times": [5.0]}, "outside the run"),
    ],
)
def test_bad_command_line_options_are_refused(options, words):
    with pytest.raises(sc.ScenarioError, match=words):
        sc.parse(BASE).with_options(**options)


def test_two_point_hydrographs_inline_and_in_csv_are_read_as_columns(tmp_path):
    # Two points make a 2 x 2 table: it must still be (t, q) columns.
    (tmp_path / "q.csv").write_text("t,q\n0,0.5\n1200,2.0\n")
    (tmp_path / "stage.csv").write_text("t,stage\n0,1.5\n1200,1.0\n")
    for upstream, downstream in (
            ({"t": [0.0, 1200.0], "q": [0.5, 2.0]}, {"t": [0.0, 1200.0], "stage": [1.5, 1.0]}),
            ("q.csv", "stage.csv")):
        s = sc.parse(variant(boundary__upstream__hydrograph=upstream,
                             boundary__downstream={"type": "stage", "hydrograph": downstream}),
                     base=tmp_path)
        assert [s.upstream.discharge(t) for t in (0.0, 600.0, 1200.0)] == [0.5, 1.25, 2.0]
        assert [s.downstream.level(t) for t in (0.0, 600.0, 5000.0)] == [1.5, 1.25, 1.0]


@pytest.mark.parametrize("section, key, value, expected", [
    ("boundary__downstream", "type", "wall", oc.Reflective),
    ("boundary__downstream", "type", "reflective", oc.Reflective),
    ("boundary__downstream", "type", "open", oc.Transmissive),
    ("boundary__upstream", "type", "inflow", oc.Discharge),
])
def test_boundary_words_and_their_aliases_give_the_frameworks_classes(section, key, value,
                                                                      expected):
    data = variant(**{section: {"type": value, **({"value": 1.0} if expected is oc.Discharge
                                                  else {})}})
    boundary = getattr(sc.parse(data), section.split("__")[1])
    assert type(boundary) is expected


@pytest.mark.parametrize("given, expected", [
    (None, "1970-01-01 00:00:00"),
    ("2024-05-01T06:30:00Z", "2024-05-01 06:30:00"),
    ("2024-05-01T08:30:00+02:00", "2024-05-01 06:30:00"),
    ("2024-05-01", "2024-05-01 00:00:00"),
])
def test_start_date(given, expected):
    import datetime

    data = variant(time__start=given)
    assert sc.parse(data).start == expected
    if given and "T" in given:  # a TOML date-time, as tomllib gives it
        value = datetime.datetime.fromisoformat(given.replace("Z", "+00:00"))
        assert sc.parse(variant(time__start=value)).start == expected


@pytest.mark.parametrize("changes, key, words", [
    ({"name": "../../escaped"}, "name", "without a path separator"),
    ({"name": "/tmp/abs"}, "name", "without a path separator"),
    ({"name": ""}, "name", "non-empty"),
    ({"name": "a\x00b"}, "name", "control characters"),
    ({"name": "line\nbreak"}, "name", "control characters"),
    ({"name": ".hidden"}, "name", "must not start with a dot"),
    ({"time__start": "yesterday"}, "time.start", "not an ISO date"),
    ({"channel__cells": 10**9}, "channel.cells", "exceed the limit of 1000000; raise it with "
                                                 "--limit cells=N"),
    ({"time__outputs": None, "time__end": 1000.0, "time__output_interval": 1e-6},
     "time.output_interval", "1000000001 output times"),
    ({"time__outputs": None, "time__end": 1e308, "time__output_interval": 1e-300},
     "time.output_interval", "inf output times exceed"),
    ({"time__outputs": list(np.linspace(0, 4, 10_001))}, "time.outputs", "10001 output times exceed"),
    ({"initial__depth": {"x": list(range(1_000_001)), "value": [1.0] * 1_000_001}},
     "initial.depth.x", "1000001 rows exceed the limit of 1000000"),
])
def test_hostile_values_are_refused_before_anything_is_made(changes, key, words):
    with pytest.raises(sc.ScenarioError) as info:
        sc.parse(variant(**changes))
    message = str(info.value)
    assert key in message and words in message
    assert len(message) < 400  # the offending value is not echoed at length


def test_limits_are_raised_explicitly():
    big = variant(channel__cells=2_000_000)
    with pytest.raises(sc.ScenarioError, match="limit"):
        sc.parse(big)
    s = sc.parse(big, limits=sc.Limits(cells=2_000_000, snapshot_values=10**7))
    assert s.channel.n_cells == 2_000_000
    with pytest.raises(sc.ScenarioError, match="cells: 3000000 cells exceed"):
        s.with_options(cells=3_000_000)
    with pytest.raises(sc.ScenarioError, match=r"12000000 snapshot values \(cells x output times\) exceed"):
        s.with_options(output_times=[0.0, 1.0, 2.0, 3.0, 4.0, 3.5])


@pytest.mark.parametrize("kind", ["fifo", "device", "folder", "large", "rows"])
def test_only_regular_files_of_bounded_size_are_read(tmp_path, kind):
    import os

    path = tmp_path / "bed.csv"
    limits = sc.Limits(file_size=1000, rows=5)
    if kind == "fifo":
        os.mkfifo(path)  # reading it would wait for a writer for ever
    elif kind == "device":
        path = "/dev/zero"
    elif kind == "folder":
        path.mkdir()
    elif kind == "large":
        path.write_text("x,z\n" + "0,1\n" * 400)
    else:
        path.write_text("x,z\n" + "".join(f"{i},1\n" for i in range(6)))
    with pytest.raises(sc.ScenarioError) as info:
        sc.parse(variant(bed={"file": str(path)}), base=tmp_path, limits=limits)
    words = {"fifo": "not a regular file", "device": "not a regular file",
             "folder": "not a regular file", "large": "1604 bytes exceed the limit of 1000",
             "rows": "6 rows exceed the limit of 5"}[kind]
    assert words in str(info.value) and "bed.file" in str(info.value)


def test_a_scenario_file_nested_too_deeply_is_a_message(tmp_path):
    path = tmp_path / "deep.toml"
    path.write_text("x = " + "[" * 5000 + "]" * 5000 + "\n")
    with pytest.raises(sc.ScenarioError, match="nested too deeply"):
        sc.load(path)


def test_the_steady_key_reaches_the_run():
    s = sc.parse(variant(numerics={"steady": 1e-9}))
    assert s.numerics.steady == 1e-9
    with pytest.raises(sc.ScenarioError, match="numerics.steady"):
        sc.parse(variant(numerics={"steady": -1.0}))


def test_outlets_and_lateral_inflows_reach_the_simulation(tmp_path):
    from openchannel.scenarios.runner import build

    (tmp_path / "rating.csv").write_text("h,q\n0,0\n0.5,0.3\n2,4\n")
    cases = [
        ({"type": "rating", "a": 1.7, "b": 1.5, "h0": 0.2, "of": "stage"},
         oc.Rating(a=1.7, b=1.5, h0=0.2, of="stage")),
        ({"type": "rating", "table": {"h": [0, 0.5, 2], "q": [0, 0.3, 4]}}, oc.Rating([[0, 0], [0.5, 0.3], [2, 4]])),
        ({"type": "rating", "table": "rating.csv"}, oc.Rating([[0, 0], [0.5, 0.3], [2, 4]])),
        ({"type": "normal_depth", "slope": 0.01}, oc.NormalDepth(0.01, chezy=40.0)),  # [friction]'s law
        ({"type": "normal", "slope": 0.01, "darcy": 0.1}, oc.NormalDepth(0.01, darcy=0.1)),
        ({"type": "critical_depth"}, oc.CriticalDepth()),
        ({"type": "overfall"}, oc.CriticalDepth()),
    ]
    lateral = [{"x": 2.5, "value": 0.3}, {"start": 1.0, "end": 4.0, "hydrograph": {"t": [0, 4], "rate": [0, 0.1]}}]
    for section, expected in cases:
        s = sc.parse(variant(boundary__downstream=section, friction={"chezy": 40.0}, lateral=lateral),
                     base=tmp_path)
        assert repr(s.downstream) == repr(expected)
        sim = build(s)
        ghost = sim.boundaries[1].condition((0.0, 1.0, 0.5, 0.5), 1, 0.0, 9.81)
        assert ghost == expected.condition((0.0, 1.0, 0.5, 0.5), 1, 0.0, 9.81)
        assert sim.lateral == (oc.PointInflow(2.5, 0.3),
                               oc.ReachInflow(1.0, 4.0, oc.TimeSeries([[0, 0], [4, 0.1]])))
    # at t = 2 the point brings 0.3 m2/s, the reach 0.05 m2/s per metre over 3 m
    sim = build(s)
    sim.evaluate(2.0, np.inf)
    assert sim._engine.lateral_inflow() == pytest.approx(0.3 + 0.05 * 3.0, rel=1e-14)
