"""Network scenario files, their NetCDF file and figure, and `openchannel run` of a network."""

import copy
import tomllib
from pathlib import Path

import numpy as np
import pytest

from cf_check import cf_problems
from openchannel.cli import main
from openchannel.scenarios import network as ns
from openchannel.scenarios.scenario import ScenarioError

DOCS = Path(__file__).resolve().parent.parent / "docs"

BASE = {
    "name": "tiny",
    "reach": [
        {"name": "a", "length": 100.0, "cells": 10, "width": 2.0, "bed": {"slope": 0.001, "elevation": 1.0},
         "initial": {"depth": 0.5}, "boundary": {"upstream": {"type": "discharge", "value": 0.2}}},
        {"name": "b", "length": 100.0, "cells": 10, "width": 2.0, "bed": {"slope": 0.001, "elevation": 1.0},
         "initial": {"depth": 0.5}, "friction": {"manning": 0.03},
         "boundary": {"upstream": {"type": "wall"}}},
        {"name": "c", "length": 150.0, "cells": 15, "width": 4.0, "bed": {"slope": 0.001, "elevation": 0.9},
         "initial": {"stage": 1.4}, "boundary": {"downstream": {"type": "stage", "value": 1.3}}},
    ],
    "junction": [{"name": "j", "ends": ["a:end", "b:end", "c:start"], "storage": 20.0}],
    "structure": [
        {"type": "weir", "name": "w", "reach": "c", "x": 75.0, "crest": 1.0, "width": 4.0},
        {"type": "culvert", "name": "k", "reach": "a", "x": 50.0, "invert": 0.95, "width": 1.0, "height": 0.5,
         "length": 8.0},
    ],
    "gauge": [{"name": "pool", "reach": "c", "x": 60.0}],
    "time": {"end": 20.0, "outputs": [0.0, 10.0, 20.0], "gauge_interval": 5.0},
}


def with_(path, value):
    """BASE with the value at a dotted path (reach.1.bed.slope) set, or dropped when None."""
    data = copy.deepcopy(BASE)
    *parents, last = path.split(".")
    node = data
    for p in parents:
        node = node[int(p)] if isinstance(node, list) else node[p]
    if value is None:
        del node[last]
    else:
        node[last] = value
    return data


def test_a_network_file_builds_its_network():
    s = ns.parse_network(copy.deepcopy(BASE))
    net = s.build()
    assert [r.name for r in net.reaches] == ["a", "b", "c"]
    assert net.reaches[1].friction_law == "manning" and net.reaches[0].friction_law is None
    np.testing.assert_allclose(net.reaches[0].bed_nodes[[0, -1]], [1.0, 0.9])  # slope from the reach's start
    assert net.junctions[0].storage == 20.0
    assert [type(x).__name__ for x in net.structures] == ["Weir", "Culvert"]
    assert s.end_time == 20.0 and s.output_times == (0.0, 10.0, 20.0)
    assert s.gauges == (("pool", "c", 60.0),) and s.gauge_interval == 5.0


BAD = [
    (with_("reach.0.bed.slope", "steep"), "reach[0].bed.slope: must be a number"),
    (with_("reach.1.cells", 0), "reach[1].cells: must be at least 1"),
    (with_("reach.2.initial", None), "[reach[2].initial]: missing section"),
    (with_("reach.0.name", None), "reach[0].name: missing"),
    (with_("reach.0.colour", "blue"), "reach[0].colour: unknown key"),
    (with_("reach.0.boundary", None), "[reach[0].boundary.upstream]: missing: no junction joins reach 'a' at its start"),
    (with_("junction.0.ends", ["a:end"]), "junction[0].ends: must be an array of at least two reach ends"),
    (with_("junction.0.ends", ["a:end", "b:end", "c:start", "x:start"]), "junction[0].ends: unknown reach 'x' in 'x:start'; the reaches are a, b, c"),
    (with_("junction.0.storage", -1.0), "junction[0].storage: must be at least 0"),
    (with_("structure.0.type", "gate"), "structure[0].type: unknown value 'gate'; expected one of weir, culvert"),
    (with_("structure.0.crest", None), "structure[0].crest: missing"),
    (with_("structure.1.height", 0.0), "structure[1].height: must be greater than 0"),
    (with_("structure.1.crest", 1.0), "structure[1].crest: unknown key"),
    (with_("structure.0.reach", "z"), "structure[0].reach: unknown reach 'z'; the reaches are a, b, c"),
    (with_("structure.0.x", 500.0), "weir 'w': x = 500.0 lies outside the interior of reach 'c'"),
    (with_("reach", {"name": "a"}), "reach: must be an array of tables, written [[reach]]"),
    (with_("gauge.0.reach", "z"), "gauge[0].reach: unknown reach 'z'; the reaches are a, b, c"),
    (with_("gauge.0.x", 500.0), "gauge[0].x: 500 m lies outside reach 'c' [0, 150] m"),
    (with_("time.gauge_interval", 0.0), "time.gauge_interval: must be greater than 0"),
    # lateral inflows name their reach and lie in its own chainage
    (with_("lateral", [{"x": 5.0, "value": 0.1}]), "lateral[0].reach: missing; a network's inflow names its reach"),
    (with_("lateral", [{"reach": "z", "x": 5.0, "value": 0.1}]), "lateral[0].reach: unknown reach 'z'"),
    (with_("lateral", [{"reach": "c", "x": 120.0, "Q": 4.0}, {"reach": "a", "x": 120.0, "value": 0.1}]),
     "lateral[1]: point inflow x = 120.0 m lies outside the channel [0.0, 100.0] m"),
    # a reach's whole-width discharge and tables follow the channel's rules
    (with_("reach.0.boundary.upstream", {"type": "discharge", "hydrograph": {"t": [0, 10], "flow": [1, 2]}}),
     "reach[0].boundary.upstream.hydrograph: unknown key 'flow'"),
]


@pytest.mark.parametrize("data, message", BAD, ids=[m for _, m in BAD])
def test_bad_network_files_are_refused_with_the_key(data, message):
    with pytest.raises(ScenarioError) as info:
        ns.parse_network(data)
    assert any(p.startswith(message) for p in info.value.problems), info.value.problems


def test_every_problem_is_reported_at_once():
    data = with_("reach.0.bed.slope", "steep")
    data["junction"][0]["storage"] = -1.0
    data["structure"][0]["width"] = 0.0
    with pytest.raises(ScenarioError) as info:
        ns.parse_network(data)
    assert len(info.value.problems) == 3


def test_every_accepted_key_is_documented_and_every_bad_example_refused():
    reference = tomllib.loads((DOCS / "scenario_keys.toml").read_text())
    accepted = {"reach": set(ns._REACH_KEYS), "junction": set(ns._JUNCTION_KEYS), "gauge": set(ns._GAUGE_KEYS),
                **{f"structure.{k}": set(v) for k, v in ns._STRUCTURE_KEYS.items()}}
    described = {"reach": reference["reach"], "junction": reference["junction"],
                 "gauge": reference["network"]["gauge"],
                 **{f"structure.{k}": reference["structure"][k] for k in ns._STRUCTURE_KEYS}}
    for section, keys in accepted.items():
        assert set(described[section]) == keys, section
        index = {"reach": 0, "junction": 0, "gauge": 0, "structure.weir": 0, "structure.culvert": 1}[section]
        table = section.split(".")[0]
        for key, info in described[section].items():
            data = copy.deepcopy(BASE)
            data[table][index][key] = info["bad"]
            if key == "nodes":
                for k in ("length", "cells"):
                    del data[table][index][k]
            with pytest.raises(ScenarioError):
                ns.parse_network(data)


def test_builtin_confluence_runs_and_writes_netcdf_and_plot(tmp_path, capsys):
    assert main(["run", "confluence", "--end", "600", "--out", str(tmp_path)]) == 0
    out = capsys.readouterr().out
    assert "confluence: 3 reaches, 95 cells, 1 junction, 2 structures" in out
    assert "gauge bridge" in out and "gauge mill-pool" in out
    nc, png = tmp_path / "confluence.nc", tmp_path / "confluence.png"
    assert png.stat().st_size > 10_000
    assert cf_problems(nc) == []
    import xarray as xr

    with xr.open_dataset(nc) as ds:
        assert list(ds["reach_name"].values) == ["north", "south", "main"]
        assert ds["element_count"].attrs["sample_dimension"] == "element"
        np.testing.assert_array_equal(ds["element_count"].values, [30, 25, 40])
        np.testing.assert_array_equal(np.bincount(ds["reach_index"].values), [30, 25, 40])
        assert ds["h"].dims == ("element", "time") and ds.sizes["time"] == 2
        assert list(ds["structure_kind"].values) == ["culvert", "weir"]
        assert list(ds["station"].values) == ["bridge", "mill-pool"]
        assert ds.attrs["featureType"] == "timeSeries"
        seconds = (ds["gauge_time"].values[:3] - ds["time"].values[0]) / np.timedelta64(1, "s")
        np.testing.assert_array_equal(seconds, [0.0, 60.0, 120.0])
        assert abs(float(ds.attrs["total_continuity_error"])) < 1e-9 * float(ds.attrs["initial_volume"])


def test_network_file_in_classic_netcdf3(tmp_path):
    import netCDF4

    result = ns.parse_network(copy.deepcopy(BASE)).build().run(5.0)
    path = result.to_netcdf(tmp_path / "tiny.nc", format="NETCDF3_64BIT")
    with netCDF4.Dataset(path) as nc:
        assert nc.file_format == "NETCDF3_64BIT_OFFSET" and not nc.groups
        assert nc["reach_name"].dtype == "S1"
    with pytest.raises(ValueError, match="unknown NetCDF format 'NETCDF4'"):
        result.to_netcdf(tmp_path / "x.nc", format="NETCDF4")


def test_network_file_runs_from_the_command_line_and_refuses_channel_options(tmp_path, capsys):
    from importlib import resources

    text = resources.files("openchannel.scenarios").joinpath("confluence.toml").read_text()
    path = tmp_path / "river.toml"
    path.write_text(text.replace('name = "confluence"\n', ""))
    assert main(["run", str(path), "--end", "60", "--formats", "netcdf", "--out", str(tmp_path), "-q"]) == 0
    assert (tmp_path / "river.nc").exists() and not (tmp_path / "river.png").exists()
    assert capsys.readouterr().out == ""
    assert main(["run", str(path), "--cells", "5"]) == 2
    assert "--cells is not for a network scenario" in capsys.readouterr().err


def test_a_network_run_writes_every_reach_and_output_time_to_one_csv(tmp_path):
    import csv

    from importlib import resources

    path = tmp_path / "net.toml"
    path.write_text(resources.files("openchannel.scenarios").joinpath("confluence.toml").read_text())
    assert main(["run", str(path), "--end", "30", "--output-times", "0,10,30", "--formats", "csv",
                 "--out", str(tmp_path), "-q"]) == 0
    with open(tmp_path / "confluence.csv", newline="") as f:
        rows = list(csv.reader(f))
    assert rows[0][:4] == ["reach", "time_s", "x_m", "z_m"] and rows[0][-1] == "Q_m3_s-1"
    result = ns.load_network(path).with_options(end_time=30.0, output_times=[0.0, 10.0, 30.0]).build() \
        .run(30.0, [0.0, 10.0, 30.0])
    expected = []
    for name in result.reach_names:
        one = result.reach(name)
        for k, t in enumerate(one.times):
            for e in range(one.x.size):
                expected.append([name, t, one.x[e], one.z[e], one.h[k, e], one.u[k, e], one.q[k, e],
                                 one.stage[k, e], one.width, one.width * one.q[k, e]])
    assert [[r[0], *map(float, r[1:])] for r in rows[1:]] == expected


def test_plot_has_two_panels_per_reach():
    result = ns.parse_network(copy.deepcopy(BASE)).build().run(10.0, outputs=[0.0, 10.0])
    fig = result.plot()
    labels = [ax.get_label() for ax in fig.axes]
    assert labels == ["a:surface", "a:discharge", "b:surface", "b:discharge", "c:surface", "c:discharge"]


@pytest.mark.parametrize("name, message", [
    ("structure.nope.crest", "structure.nope.crest: no structure 'nope'; the structures are w, k"),
    ("structure.w.colour", "structure.w.colour: structure 'w' has no parameter 'colour'"),
    ("reach.a.slope", "reach.a.slope: reach 'a' has no parameter 'slope'"),
    ("crest", "crest: a network parameter is reach.NAME.KEY"),
])
def test_bad_network_parameters_are_refused(name, message):
    with pytest.raises(ScenarioError, match=message.replace(".", r"\.")):
        ns.with_parameter(ns.parse_network(copy.deepcopy(BASE)), name, 1.0)


def test_gauges_on_reaches_read_their_reach():
    net = ns.parse_network(copy.deepcopy(BASE)).build()
    result = net.run(10.0, gauges={"centre": "c:65.0", "between": ("a", 50.0)}, gauge_interval=2.5)
    g = result.gauges
    np.testing.assert_array_equal(g.times, [0.0, 2.5, 5.0, 7.5, 10.0])
    # a station at a centroid reads that element; one between two centroids their mean
    c, a = result.reach("c"), result.reach("a")
    assert g.stage[-1, 0] == c.stage[-1, 6]
    np.testing.assert_allclose(g.q[-1, 1], a.q[-1, 4] + 0.5 * (a.q[-1, 5] - a.q[-1, 4]), rtol=1e-15)
    np.testing.assert_allclose(g.discharge[-1], g.q[-1] * [4.0, 2.0], rtol=1e-15)  # each reach's width
    with pytest.raises(ValueError, match="gauge 'g': unknown reach 'z'"):
        net.run(12.0, gauges={"g": "z:1"})


def test_a_network_run_stops_once_steady_and_the_check_leaves_its_course_alone(tmp_path, capsys):
    scenario = ns.parse_network(copy.deepcopy(BASE))
    net = scenario.build()
    result = net.run(20000.0, outputs=[100.0, 20000.0], steady=1e-7)
    t = result.steady_time
    assert t is not None and 100.0 < t < 20000.0
    np.testing.assert_array_equal(result.times, [100.0, t])
    # steady: what comes in (0.2 m2/s over the 2 m of reach a, m3/s) goes out over the weir and at the end
    inflow, outflow = net.boundary_fluxes()
    assert abs(result.structure_discharge[-1, 0] - 0.4) < 1e-4 and abs(outflow - 0.4) < 1e-4 and abs(inflow - 0.4) < 1e-12
    # the same run without the check, to the steady time, gives the same bits
    plain = scenario.build().run(t, outputs=[100.0, t])
    np.testing.assert_array_equal(plain.stage, result.stage)
    np.testing.assert_array_equal(plain.junction_level, result.junction_level)
    def toml(v):
        if isinstance(v, dict):
            return "{ " + ", ".join(f"{k} = {toml(x)}" for k, x in v.items()) + " }"
        if isinstance(v, list):
            return "[" + ", ".join(toml(x) for x in v) + "]"
        return f'"{v}"' if isinstance(v, str) else repr(v)

    path = tmp_path / "tiny.toml"
    path.write_text("".join(f"{k} = {toml(v)}\n" for k, v in BASE.items()))
    assert main(["run", str(path), "--end", "20000", "--steady", "1e-5", "--out", str(tmp_path), "--formats",
                 "netcdf"]) == 0
    out = capsys.readouterr().out
    assert "steady             at t = " in out and "(change per step <= 1e-05)" in out


def test_a_network_file_with_a_varying_width_and_lateral_inflows_keeps_its_mass(tmp_path):
    # Closed ends: only the inflows change the volume, so the continuity
    # error (the change in volume less the inflow) is round-off.
    data = copy.deepcopy(BASE)
    data["reach"][0]["boundary"]["upstream"] = {"type": "wall"}
    data["reach"][2]["boundary"]["downstream"] = {"type": "wall"}
    data["reach"][0]["width"] = {"file": "a-width.csv"}
    (tmp_path / "a-width.csv").write_text("x,b\n0,1.5\n100,3.0\n")
    data["lateral"] = [{"reach": "a", "x": 30.0, "Q": 0.3},
                       {"reach": "c", "start": 20.0, "end": 60.0, "hydrograph": {"t_min": [0, 1], "rate": [0, 1e-3]}}]
    s = ns.parse_network(data, base=tmp_path)
    assert [name for name, _ in s.lateral] == ["a", "c"]
    net = s.build()
    result = net.run(20.0, [0.0, 20.0])
    d = result.diagnostics
    assert np.sum(d.inflow) > 0.0
    assert abs(d.total_continuity_error) <= 1e-12 * d.volume[-1]
