"""Ensembles on a Dask cluster: members equal lone runs bit for bit, failures
are reported beside the members that ran, and the command writes NetCDF."""

import contextlib
import io
import os
import subprocess
import sys

import numpy as np
import pytest

import openchannel
from cf_check import cf_problems

distributed = pytest.importorskip("distributed")
xr = pytest.importorskip("xarray")

from openchannel import ensemble  # noqa: E402
from openchannel.outputs import cf  # noqa: E402
from openchannel.scenarios import builtin, runner  # noqa: E402
from openchannel.cli import main  # noqa: E402
from openchannel.scenarios.scenario import Constant, ScenarioError  # noqa: E402

CELLS, END = 50, 600.0
SCENARIO = builtin.builtin("flood-wave").with_options(cells=CELLS, end_time=END)
# The last one sets a text parameter, and one whose name is also a diagnostic's.
GOOD = ensemble.product(manning=[0.02, 0.03, 0.05], **{"upstream.scale": [1.0, 2.0]}) \
    + [{"width": 5.0, "limiter": "vanleer"}]
# A manning n the framework refuses, and a depth whose squares overflow to a NaN.
BAD = [({"manning": -0.01}, "bad parameters: manning n is negative"),
       ({"initial.depth": 1e160}, "the run failed: ")]
MEMBERS = GOOD[:3] + [BAD[0][0]] + GOOD[3:] + [BAD[1][0]]
BAD_AT = [MEMBERS.index(params) for params, _ in BAD]


@pytest.fixture(scope="module")
def client():
    with ensemble.local_cluster(2) as cluster, distributed.Client(cluster) as c:
        yield c


@pytest.fixture(scope="module")
def result(client):
    """The ensemble on the two workers, with its progress bar: (Dataset, stderr)."""
    err = io.StringIO()
    with contextlib.redirect_stderr(err):
        ds = ensemble.run_ensemble(SCENARIO, MEMBERS, client=client, progress=True)
    return ds, err.getvalue()


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


def lone_run(params):
    """The member run in this process, its peaks taken from every step's
    full state, and the same member through `openchannel run`'s path."""
    member = ensemble.apply(SCENARIO, params)
    sim = runner.build(member)
    history = [(0.0, sim.state())]
    sim.run(until=member.end_time, outputs=list(member.output_times),
            callback=lambda info: history.append((info.time, sim.state())))
    times = np.array([t for t, _ in history])
    out = {}
    for name, key in (("stage", "stage"), ("discharge", "Q")):  # the whole width's Q, m3/s
        values = np.array([s[key] for _, s in history])
        first = np.argmax(values == values.max(axis=0), axis=0)
        out[f"peak_{name}"] = values.max(axis=0)
        out[f"time_of_peak_{name}"] = times[first]
    return out, runner.simulate(member)


def test_members_equal_lone_runs_bit_for_bit(result):
    ds, _ = result
    for i, params in enumerate(MEMBERS):
        if i in BAD_AT:
            continue
        assert ds["status"].values[i] == "ok" and ds["error"].values[i] == ""
        assert ds["attempts"].values[i] == 1
        for name, value in params.items():
            assert ds[ensemble.variable_name(name)].values[i] == value
        peaks, record = lone_run(params)
        for name, expected in peaks.items():
            np.testing.assert_array_equal(bits(ds[name].values[i]), bits(expected), err_msg=name)
        assert record.times[-1] == END == ds["final_time"].values[i]
        for name in ("h", "u", "q", "stage"):
            np.testing.assert_array_equal(bits(ds[f"final_{name}"].values[i]),
                                          bits(getattr(record, name)[-1]), err_msg=name)
        np.testing.assert_array_equal(bits(ds["z"].values[i]), bits(record.z))
        diagnostics = record.result.diagnostics.summary()
        for name in ensemble.DIAGNOSTICS:
            assert ds[name].values[i] == diagnostics[name], name
    np.testing.assert_array_equal(ds["x"].values, record.x)
    narrow = MEMBERS.index(GOOD[-1])
    assert [ds["channel_width"].values[i] for i, p in enumerate(MEMBERS) if i not in BAD_AT] \
        == [5.0 if i == narrow else 20.0 for i in range(len(MEMBERS)) if i not in BAD_AT]
    # Every parameter is a CF-safe coordinate that names its parameter.
    assert {c: ds[c].attrs["parameter"] for c in ds.coords if c not in ("member", "x")} == {
        "manning": "manning", "upstream_scale": "upstream.scale", "width": "width",
        "limiter": "limiter", "initial_depth": "initial.depth"}
    assert list(ds["limiter"].values) == ["vanleer" if i == narrow else ""
                                          for i in range(len(MEMBERS))]
    # The parameters did change the flow: more inflow, a higher peak.
    deeper = ds["peak_stage"].sel(member=[i for i, p in enumerate(MEMBERS)
                                          if p.get("upstream.scale") == 2.0])
    shallower = ds["peak_stage"].sel(member=[i for i, p in enumerate(MEMBERS)
                                             if p.get("upstream.scale") == 1.0])
    assert np.all(deeper.values[:, 0] > shallower.values[:, 0])


@pytest.mark.parametrize("params, error", BAD)
def test_a_failing_member_is_reported_and_the_others_kept(result, params, error):
    ds, _ = result
    i = MEMBERS.index(params)
    assert ds["status"].values[i] == "failed"
    assert ds["error"].values[i].startswith(error)
    assert np.all(np.isnan(ds["peak_stage"].values[i])) and ds["steps"].values[i] == -1
    (name, value), = params.items()
    assert ds[ensemble.variable_name(name)].values[i] == value
    assert ds[ensemble.variable_name(name)].attrs["parameter"] == name
    assert (i, params, ds["error"].values[i]) in ensemble.failures(ds)
    text = ensemble.summary(ds)
    assert f"{len(MEMBERS)} members, {len(GOOD)} succeeded, {len(BAD)} failed" in text
    assert f"member {i} ({name}={value}) failed: {error}" in text
    assert (ds.attrs["succeeded"], ds.attrs["failed"]) == (len(GOOD), len(BAD))


def test_progress_bar_counts_members(result):
    pytest.importorskip("tqdm")
    _, stderr = result
    assert f"{len(MEMBERS)}/{len(MEMBERS)}" in stderr and "member" in stderr


@pytest.mark.parametrize("name, params, check", [
    ("flood-wave", {"upstream.scale": 2.0},
     lambda s, o: np.array_equal(s.upstream.series.times, o.upstream.series.times)
     and np.array_equal(s.upstream.series.values, 2.0 * o.upstream.series.values)),
    ("flood-wave", {"friction.manning": 0.02, "boundary.upstream.value": 1.5},
     lambda s, o: s.manning == 0.02 and s.upstream.series.constant == 1.5
     and s.upstream.series.kind == "constant" and isinstance(s.upstream, type(o.upstream))),
    ("flood-wave", {"time.end": 1000.0},
     lambda s, o: s.end_time == 1000.0 and s.output_times == (0.0, 600.0, 1000.0)),
    ("flood-wave", {"initial.stage": 3.0},
     lambda s, o: s.initial.depth is None and s.initial.stage == Constant(3.0)
     and s.initial.discharge == o.initial.discharge),
    ("flood-wave", {"bed.slope": 0.002, "numerics.limiter": "vanleer"},
     lambda s, o: s.bed.slope == 0.002 and s.bed.elevation == o.bed.elevation
     and s.numerics.limiter == "vanleer"),
    ("bump-subcritical", {"downstream.scale": 1.1, "order": 1},
     lambda s, o: s.downstream.series.constant == 1.1 * o.downstream.series.constant
     and s.numerics.order == 1),
    ("bump-subcritical", {"timestepping": "euler"}, lambda s, o: s.numerics.scheme == "euler"),
    # whole-width discharges: a Q boundary, and a uniform initial Q
    ("flood-wave", {"upstream.Q": 40.0, "initial.Q": 10.0},
     lambda s, o: s.upstream.total and s.upstream.series.constant == 40.0
     and s.initial.total and s.initial.discharge == Constant(10.0)
     and np.array_equal(runner.build(s).state()["q"], np.full(CELLS, 0.5))),
])
def test_parameters_change_the_scenario(name, params, check):
    original = builtin.builtin(name)
    if name == "flood-wave":
        original = SCENARIO
    changed = ensemble.apply(original, params)
    assert check(changed, original)


@pytest.mark.parametrize("params, words", [
    ({"cfl": 1.5}, ["cfl: must be in (0, 1]"]),
    ({"order": 3, "manning": "rough"}, ["order: must be 1 or 2", "manning: must be a number"]),
    ({"limiter": "superbee"}, ["unknown limiter 'superbee'"]),
    ({"g": 0.0}, ["g must be positive"]),
    ({"upstream.scale": float("nan")}, ["upstream.scale: must be finite"]),
    ({"end": -5.0}, ["end time: must be a positive number"]),
    ({"initial.depth": -0.1}, ["initial depth is negative"]),
])
def test_bad_values_fail_the_member_with_every_problem_named(params, words):
    outcome = ensemble.run_member(SCENARIO, params)
    assert outcome["status"] == "failed" and outcome["error"].startswith("bad parameters: ")
    for w in words:
        assert w in outcome["error"]


class _NoCluster:
    def __getattr__(self, name):
        raise AssertionError("the cluster was used")


@pytest.mark.parametrize("name, members, words", [
    ("flood-wave", [{"manning": 0.02}, {"roughness": 0.03}], "member 1: unknown parameter 'roughness'"),
    ("flood-wave", [{"cells": 100}], "unknown parameter 'cells'"),
    ("flood-wave", [{"manning": 0.02, "friction.manning": 0.03}], "sets 'manning' a second time"),
    ("flood-wave", [0.02], "a member is a mapping"),
    ("flood-wave", [], "at least one member"),
    ("dam-break-wet", [{"upstream.value": 1.0}], "upstream boundary is a transmissive boundary"),
    ("lake-at-rest", [{"bed.slope": 0.01}], "the bed is not given by a slope"),
])
def test_parameters_that_cannot_be_varied_are_refused_before_anything_runs(name, members, words):
    with pytest.raises(ScenarioError) as info:
        ensemble.run_ensemble(name, members, client=_NoCluster())
    assert words in str(info.value)


@pytest.mark.parametrize("limits, words", [
    (dict(member_timeout=0), "member_timeout must be a positive number of seconds, got 0"),
    (dict(member_timeout=float("inf")), "member_timeout must be a positive number"),
    (dict(member_timeout="10"), "member_timeout must be a positive number"),
    (dict(retries=-1), "retries must be a whole number >= 0, got -1"),
    (dict(retries=1.5), "retries must be a whole number >= 0, got 1.5"),
])
def test_limits_are_checked_before_anything_runs(limits, words):
    with pytest.raises(ValueError, match=words):
        ensemble.run_ensemble(SCENARIO, [{"manning": 0.02}], client=_NoCluster(), **limits)


def test_product_varies_the_first_name_slowest():
    assert ensemble.product({"upstream.scale": [1, 2]}, manning=(0.02, 0.03), order=2) == [
        {"upstream.scale": 1, "manning": 0.02, "order": 2},
        {"upstream.scale": 1, "manning": 0.03, "order": 2},
        {"upstream.scale": 2, "manning": 0.02, "order": 2},
        {"upstream.scale": 2, "manning": 0.03, "order": 2},
    ]


@pytest.mark.parametrize("text, parsed", [
    ("manning=0.02,0.03", ("manning", [0.02, 0.03])),
    ("order=1, 2", ("order", [1, 2])),
    ("limiter=minmod,vanleer", ("limiter", ["minmod", "vanleer"])),
    ("upstream.scale=0.5:1.5:3", ("upstream.scale", [0.5, 1.0, 1.5])),
    ("g=-9.81:-9.81:1", ("g", [-9.81])),
])
def test_vary_values(text, parsed):
    assert ensemble.parse_vary(text) == parsed


@pytest.mark.parametrize("text", ["manning", "=0.02", "manning=", "manning=0.02,,0.03",
                                  "manning=0.01:0.02", "manning=0.01:0.02:0", "manning=a:b:2",
                                  "manning=0:1:2:3"])
def test_vary_refuses_malformed_values(text):
    with pytest.raises(ValueError):
        ensemble.parse_vary(text)


def run_cli(*args):
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        code = main(["ensemble", "flood-wave", "--cells", str(CELLS), "--end", str(END), *args])
    return code, out.getvalue(), err.getvalue()


def test_command_writes_a_netcdf_that_reads_back(client, tmp_path):
    netCDF4 = pytest.importorskip("netCDF4")
    path = tmp_path / "deep" / "flood.nc"
    vary = ["--vary", "limiter=minmod,vanleer", "--vary", "upstream.scale=1:2:2",
            "--vary", "order=2", "--vary", "manning=0.03,-1"]
    code, stdout, _ = run_cli(*vary, "--scheduler", client.scheduler.address, "--out", str(path))
    assert code == 1
    assert "8 members, 4 succeeded, 4 failed" in stdout and str(path) in stdout
    assert [p.name for p in path.parent.iterdir()] == ["flood.nc"]  # no partial file left
    expected = ensemble.run_ensemble(SCENARIO, ensemble.product(
        {"limiter": ["minmod", "vanleer"], "upstream.scale": [1.0, 2.0], "order": 2,
         "manning": [0.03, -1.0]}), client=client)
    with xr.open_dataset(path) as back:
        # The same but for the history line, which says when each was made.
        assert back.attrs.pop("history").endswith(f"(openchannel {openchannel.__version__})")
        expected.attrs.pop("history")
        xr.testing.assert_identical(back.load(), expected)
        assert back["peak_stage"].attrs["units"] == "m"
        assert back["peak_stage"].dims == ("member", "x")
        assert back["upstream_scale"].attrs["parameter"] == "upstream.scale"
    # The classic data model: 32-bit integers, texts as character arrays, so
    # that every NetCDF tool (nccopy -k classic) takes the file as it is.
    with netCDF4.Dataset(path) as nc:
        assert nc.data_model == "NETCDF4_CLASSIC"
        kinds = {name: v.dtype for name, v in nc.variables.items()}
        assert kinds["status"] == kinds["limiter"] == kinds["error"] == np.dtype("S1")
        assert kinds["steps"] == kinds["order"] == kinds["member"] == np.dtype("int32")
        assert nc.members == 8 and nc.members.dtype == np.int32
    assert cf_problems(path) == []


def test_command_on_its_own_local_cluster_reports_a_failed_member(tmp_path):
    path = tmp_path / "flood.nc"
    code, stdout, stderr = run_cli("--vary", "manning=0.03,-1", "--workers", "1",
                                   "--out", str(path), "--quiet")
    assert code == 1 and stdout == ""
    assert "member 1 (manning=-1.0) failed: bad parameters: manning n is negative" in stderr
    with xr.open_dataset(path) as back:
        assert list(back["status"].values) == ["ok", "failed"]
        assert np.all(np.isfinite(back["peak_stage"].values[0]))


@pytest.mark.parametrize("args, words", [
    (["--member-timeout", "0"], "--member-timeout: expected a positive number of seconds"),
    (["--member-timeout", "inf"], "--member-timeout: expected a positive number of seconds"),
    (["--retries", "-1"], "--retries: expected a whole number >= 0, got '-1'"),
    (["--retries", "two"], "--retries: expected a whole number >= 0, got 'two'"),
])
def test_command_refuses_bad_limits(tmp_path, capsys, args, words):
    with pytest.raises(SystemExit) as info:
        main(["ensemble", "flood-wave", "--vary", "manning=0.03", "--out", str(tmp_path / "x.nc"),
              *args])
    assert info.value.code == 2 and words in capsys.readouterr().err
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("args, words", [
    (["--workers", "2", "--scheduler", "tcp://127.0.0.1:9"], "cannot be used with --scheduler"),
    (["--vary", "manning=0.04"], "--vary given more than once for manning"),
    (["--vary", "roughness=0.03"], "unknown parameter 'roughness'"),
    (["--out", "{folder}"], "is a folder"),
])
def test_command_refuses_bad_usage_before_anything_runs(tmp_path, args, words):
    args = [a.replace("{folder}", str(tmp_path)) for a in args]
    code, _, stderr = run_cli("--vary", "manning=0.03", "--out", str(tmp_path / "x.nc"), *args)
    assert code == 2 and words in stderr
    assert list(tmp_path.iterdir()) == []


def test_command_checks_that_its_file_can_be_written_before_anything_runs(tmp_path):
    plain = tmp_path / "plain"
    plain.write_text("not a folder")
    code, _, stderr = run_cli("--vary", "manning=0.03", "--out", str(plain / "e.nc"))
    assert code == 2 and f"cannot write into {plain}" in stderr
    assert [p.name for p in tmp_path.iterdir()] == ["plain"]


def test_command_reports_an_unreachable_scheduler(tmp_path):
    import dask

    with dask.config.set({"distributed.comm.timeouts.connect": "1s"}):
        code, _, stderr = run_cli("--vary", "manning=0.03", "--scheduler", "tcp://127.0.0.1:9",
                                  "--out", str(tmp_path / "x.nc"))
    assert code == 1 and "cannot connect to the Dask scheduler at tcp://127.0.0.1:9" in stderr
    assert list(tmp_path.iterdir()) == []


def test_openchannel_and_its_command_line_import_without_dask():
    code = ("import sys, openchannel, openchannel.cli as cli; cli.build_parser(); "
            "openchannel.run_ensemble; "
            "assert not {'dask', 'distributed'} & set(sys.modules), sorted(sys.modules)")
    subprocess.run([sys.executable, "-c", code], check=True, env=os.environ.copy())


def test_lateral_inflows_and_a_normal_depth_outlet_are_parameters():
    import dataclasses

    base = dataclasses.replace(SCENARIO, downstream=openchannel.NormalDepth(0.001, manning=0.03),
                               lateral=(openchannel.PointInflow(100.0, [[0.0, 0.1], [600.0, 0.3]]),
                                        openchannel.ReachInflow(0.0, 500.0, 1e-4)))
    s = ensemble.apply(base, {"lateral.scale": 2.0, "lateral.1.value": 5e-4, "downstream.slope": 0.002})
    point, reach = s.lateral
    assert np.array_equal(point.q.values, [0.2, 0.6]) and (point.x, reach.start, reach.end) == (100.0, 0.0, 500.0)
    assert reach.rate.constant == 5e-4
    assert repr(s.downstream) == repr(openchannel.NormalDepth(0.002, manning=0.03))
    # the members run with them: twice the inflows bring twice the water
    brought = [np.sum(runner.build(ensemble.apply(base, {"lateral.scale": f})).run(until=60.0)
                      .diagnostics.inflow) for f in (0.0, 1.0, 2.0)]
    assert brought[2] - brought[0] == pytest.approx(2.0 * (brought[1] - brought[0]), rel=1e-3)
    for params, words in [({"lateral.0.value": -1.0}, "lateral.0.value: point inflow q: a lateral inflow is not negative"),
                          ({"lateral.scale": -1.0}, "not negative"),
                          ({"downstream.slope": 0.0}, "downstream.slope: normal depth slope must be a positive")]:
        with pytest.raises(ScenarioError, match=words):
            ensemble.apply(base, params)
    for scenario, members, words in [(base, [{"lateral.2.scale": 2.0}], "has 2 lateral inflows"),
                                     (SCENARIO, [{"lateral.scale": 2.0}], "has no lateral inflow"),
                                     (SCENARIO, [{"downstream.slope": 0.01}], "not a normal depth"),
                                     (base, [{"lateral.x.scale": 2.0}], "unknown parameter 'lateral.x.scale'")]:
        with pytest.raises(ScenarioError, match=words):
            ensemble.run_ensemble(scenario, members, client=_NoCluster())


# ---- a river network's ensemble ---------------------------------------------

def test_a_channel_cut_by_a_weir_is_a_member_like_any_channel(tmp_path):
    # the channel runs as the network of one reach its weir cuts; its
    # Dataset is a channel's (x, its width), its members their lone runs
    from openchannel.ensemble.dataset import assemble
    from openchannel.ensemble.member import run_member
    from openchannel.scenarios import scenario as sc
    from openchannel.scenarios.network import build_model
    from test_cli_check import WEIR

    path = tmp_path / "mill.toml"
    path.write_text(WEIR)
    mill = sc.load(path)
    members = [{"manning": 0.03}, {"manning": 0.05}]
    ds = assemble(mill, members, [run_member(mill, m) for m in members])
    assert list(ds["status"].values) == ["ok", "ok"] and ds["peak_stage"].dims == ("member", "x")
    np.testing.assert_array_equal(ds["channel_width"].values, [8.0, 8.0])
    assert "reach_index" not in ds and "peak_junction_level" not in ds
    member = ensemble.apply(mill, members[1])
    lone = build_model(member)
    lone.run(member.end_time, list(member.output_times))
    assert np.array_equal(bits(ds["final_stage"].values[1]), bits(lone.state()["stage"]))
    assert ds["steps"].values[1] == lone.steps


def test_a_network_ensemble_runs_on_dask_and_its_members_equal_lone_runs(client, tmp_path):
    from openchannel.scenarios.network import builtin_network

    confluence = builtin_network("confluence").with_options(end_time=600.0)
    members = ensemble.product(**{"structure.mill.crest": [2.3, 2.6, 2.9], "junction.pond.storage": 200.0})
    members.append({"structure.mill.crest": 2.5, "reach.main.width": -1.0})  # the model refuses it
    ds = ensemble.run_ensemble(confluence, members, client=client)
    assert list(ds["status"].values) == ["ok"] * 3 + ["failed"]
    assert "bad parameters: reach 'main': width must be positive" in str(ds["error"].values[3])
    assert ds["peak_stage"].dims == ("member", "element") and ds["peak_junction_level"].dims == ("member", "junction")
    np.testing.assert_array_equal(ds["structure_mill_crest"].values, [2.3, 2.6, 2.9, 2.5])
    # every member is the lone run of its scenario, bit for bit, its peaks
    # those of every step's state
    lone = ensemble.apply(confluence, members[1]).build()
    stages, levels, flows = [lone.state()["stage"]], [lone.junction_level.copy()], [lone.state()["Q"]]
    lone.run(600.0, callback=lambda info: (stages.append(lone.state()["stage"]), flows.append(lone.state()["Q"]),
                                           levels.append(lone.junction_level.copy())))
    assert np.array_equal(bits(ds["final_stage"].values[1]), bits(lone.state()["stage"]))
    assert np.array_equal(bits(ds["peak_stage"].values[1]), bits(np.max(stages, axis=0)))
    # the whole width's discharge Q, m3/s
    assert np.array_equal(bits(ds["peak_discharge"].values[1]), bits(np.max(flows, axis=0)))
    assert ds["peak_discharge"].attrs["units"] == "m3 s-1"
    assert np.array_equal(bits(ds["peak_junction_level"].values[1]), bits(np.max(levels, axis=0)))
    assert np.array_equal(bits(ds["final_structure_discharge"].values[1]), bits(lone.structure_discharge))
    assert ds["steps"].values[1] == lone.steps
    # a higher crest holds the south reach above the weir higher
    south = ds["reach_name"].values.tolist().index("south")
    above = int(np.flatnonzero((ds["reach_index"].values == south) & (ds["x"].values < 240.0))[-1])
    assert np.all(np.diff(ds["final_stage"].values[:3, above]) > 0.05)
    assert np.all(np.abs(ds["total_continuity_error"].values[:3]) < 1e-9)
    assert "highest peak stage" in ensemble.summary(ds) and "of reach" in ensemble.summary(ds)
    path = ensemble.write_netcdf(ds, tmp_path / "confluence.nc")
    with xr.open_dataset(path) as back:
        xr.testing.assert_identical(back.load(), ds)
    assert cf_problems(path) == []


def test_the_command_runs_a_network_ensemble_and_refuses_what_a_network_lacks(client, tmp_path):
    path = tmp_path / "pond.nc"
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        code = main(["ensemble", "confluence", "--end", "300", "--vary", "junction.pond.storage=100,400",
                     "--vary", "cfl=0.4", "--scheduler", client.scheduler.address, "--out", str(path)])
    assert code == 0, err.getvalue()
    assert "2 members, 2 succeeded, 0 failed" in out.getvalue()
    with xr.open_dataset(path) as back:
        np.testing.assert_array_equal(back["junction_pond_storage"].values, [100.0, 400.0])
        assert back["junction_pond_storage"].attrs["units"] == "m2"
        assert back["final_time"].values.tolist() == [300.0, 300.0]
    for vary, words in [("structure.weir.crest=1", "no structure 'weir'; the structures are road, mill"),
                        ("manning=0.03", "unknown network parameter 'manning'"),
                        ("junction.pond.colour=1", "junction 'pond' has no parameter 'colour'")]:
        err = io.StringIO()
        with contextlib.redirect_stderr(err):
            code = main(["ensemble", "confluence", "--vary", vary, "--scheduler", "tcp://127.0.0.1:1",
                         "--out", str(tmp_path / "no.nc")])
        assert code == 2 and words in err.getvalue()
    assert not (tmp_path / "no.nc").exists()
