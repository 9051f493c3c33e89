"""The command line end to end: runs, files, refusals and validation."""

import contextlib
import io
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

from openchannel import validate
from openchannel.cli import main
from openchannel.outputs.writers import atomic_path

xr = pytest.importorskip("xarray")
pytest.importorskip("matplotlib")

EXAMPLE = Path(__file__).resolve().parents[1] / "examples" / "scenarios" / "sloping-reach.toml"
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
CELLS = 40


@pytest.fixture(scope="module")
def wet_run(tmp_path_factory):
    """`openchannel run dam-break-wet` at a tiny resolution: (exit, stdout, folder)."""
    out = tmp_path_factory.mktemp("run") / "wet"
    buffer = io.StringIO()
    with contextlib.redirect_stdout(buffer):
        code = main(["run", "dam-break-wet", "--cells", str(CELLS), "--out", str(out)])
    return code, buffer.getvalue(), out


def test_run_writes_every_output_and_a_summary(wet_run):
    code, stdout, out = wet_run
    assert code == 0
    names = sorted(p.name for p in out.iterdir())
    assert names == ["dam-break-wet.csv", "dam-break-wet.nc", "dam-break-wet.peaks.csv", "dam-break-wet.png",
                     "dam-break-wet.profile.png"]
    for words in ("steps", "dt min", "limited by element", "continuity error", "error vs analytic",
                  "wall time", str(out / "dam-break-wet.nc")):
        assert words in stdout


def test_netcdf_reads_back_with_shapes_units_and_the_run(wet_run):
    _, _, out = wet_run
    with xr.open_dataset(out / "dam-break-wet.nc", decode_times=False) as ds:
        assert dict(ds.sizes)["time"] == 4 and dict(ds.sizes)["x"] == CELLS
        np.testing.assert_array_equal(ds["time"], [0.0, 2.0, 4.0, 6.0])
        units = {name: ds[name].attrs["units"] for name in ("h", "u", "unit_discharge", "stage", "z", "x", "time")}
        assert units == {"h": "m", "u": "m s-1", "unit_discharge": "m2 s-1", "stage": "m", "z": "m", "x": "m",
                         "time": "seconds since 1970-01-01 00:00:00"}
        for name in ("h", "u", "unit_discharge", "stage"):
            assert ds[name].dims == ("x", "time") and ds[name].attrs["long_name"]
        # Cell bounds tile the channel; the stage is bed plus depth.
        bounds = ds["x_bounds"].values
        assert bounds[0, 0] == 0.0 and bounds[-1, 1] == 10.0
        np.testing.assert_array_equal(bounds[1:, 0], bounds[:-1, 1])
        np.testing.assert_allclose(ds["stage"], ds["z"] + ds["h"], rtol=0, atol=1e-15)
        # The initial snapshot is the dam, and the run moved the water.
        h0 = ds["h"].isel(time=0).values
        assert set(np.unique(h0)) == {0.001, 0.005}
        assert float(np.abs(ds["u"].isel(time=-1)).max()) > 0.05
        assert ds["h_exact"].shape == ds["h"].shape
        # Decoded, the times are dates from the default start.
    with xr.open_dataset(out / "dam-break-wet.nc") as ds:
        assert str(ds["time"].values[-1]).startswith("1970-01-01T00:00:06")


def test_csv_reads_with_pandas_defaults_and_matches_the_netcdf(wet_run):
    pandas = pytest.importorskip("pandas")
    _, _, out = wet_run
    table = pandas.read_csv(out / "dam-break-wet.csv")
    assert list(table.columns) == ["time_s", "x_m", "z_m", "h_m", "u_m_s-1", "q_m2_s-1", "stage_m", "width_m",
                                   "Q_m3_s-1"]
    assert table.dtypes.map(lambda d: d.kind).tolist() == ["f"] * 9
    with xr.open_dataset(out / "dam-break-wet.nc", decode_times=False) as ds:
        # Every output time, in long form; seventeen digits: the CSV holds
        # the very same numbers.
        long = ds[["h", "unit_discharge", "Q", "width", "z"]].to_dataframe(dim_order=["time", "x"]).reset_index()
        np.testing.assert_array_equal(table["time_s"], long["time"])
        np.testing.assert_array_equal(table["x_m"], long["x"])
        np.testing.assert_array_equal(table["h_m"], long["h"])
        np.testing.assert_array_equal(table["q_m2_s-1"], long["unit_discharge"])
        np.testing.assert_array_equal(table["Q_m3_s-1"], long["Q"])
        np.testing.assert_array_equal(table["width_m"], long["width"])
        np.testing.assert_array_equal(table["z_m"], long["z"])


def test_png_is_a_png(wet_run):
    _, _, out = wet_run
    data = (out / "dam-break-wet.png").read_bytes()
    assert data.startswith(PNG_SIGNATURE) and len(data) > 10_000


def test_scenario_file_with_csv_bed_hydrograph_and_friction_runs(tmp_path, capsys):
    out = tmp_path / "reach"
    code = main(["run", str(EXAMPLE), "--cells", "20", "--end", "120", "--out", str(out),
                 "--formats", "netcdf"])
    assert code == 0
    with xr.open_dataset(out / "sloping-reach.nc", decode_times=False) as ds:
        np.testing.assert_allclose(ds["time"], [0.0, 120.0])
        assert ds.attrs["width"] == 20.0
        q_in = ds["unit_discharge"].isel(time=-1, x=0).item()
        assert 0.5 < q_in < 3.0  # the hydrograph has started to rise
    assert "error vs analytic" not in capsys.readouterr().out


BAD_FILES = [
    pytest.param("[channel]\nlength = 10\ncells = \n", "not valid TOML", id="toml-syntax"),
    pytest.param(EXAMPLE.read_text().replace("cells = 200", "cells = -5"), "channel.cells",
                 id="bad-value"),
    pytest.param(EXAMPLE.read_text().replace('type = "transmissive"', 'type = "weir"'),
                 "boundary.downstream.type", id="unknown-boundary"),
    pytest.param(EXAMPLE.read_text().replace('"inflow.csv"', '"missing.csv"'),
                 "missing.csv", id="missing-csv"),
]


@pytest.mark.parametrize("text, words", BAD_FILES)
def test_malformed_scenario_is_refused_before_anything_is_written(tmp_path, capsys, text, words):
    folder = tmp_path / "scenario"
    folder.mkdir()
    for csv in EXAMPLE.parent.glob("*.csv"):
        (folder / csv.name).write_bytes(csv.read_bytes())
    path = folder / "broken.toml"
    path.write_text(text)
    out = tmp_path / "out"
    code = main(["run", str(path), "--out", str(out)])
    err = capsys.readouterr().err
    assert code == 2
    assert words in err and "broken.toml" in err
    assert not out.exists()


@pytest.mark.parametrize(
    "argv, words",
    [
        (["run", "no-such-scenario"], "not a built-in scenario"),
        (["run", "dam-break-wet", "--output-times", "7"], "outside the run"),
        (["run", "dam-break-wet", "--cfl", "1.5"], "cfl"),
    ],
)
def test_bad_choices_are_refused_with_exit_2(tmp_path, capsys, argv, words):
    out = tmp_path / "out"
    assert main(argv + ["--out", str(out)]) == 2
    assert words in capsys.readouterr().err
    assert not out.exists()


def test_a_failing_writer_leaves_no_file(tmp_path):
    target = tmp_path / "result.nc"
    with pytest.raises(RuntimeError):
        with atomic_path(target) as tmp:
            tmp.write_bytes(b"half a file")
            raise RuntimeError("disk full")
    assert list(tmp_path.iterdir()) == []


def test_validate_quick_passes_and_prints_the_table(capsys):
    assert main(["validate", "--quick"]) == 0
    out = capsys.readouterr().out
    for case in validate.CASES:
        assert out.count(case.name) == 2 * len(case.quick_cells)
    assert "validation passed" in out


def test_validate_fails_when_a_case_misses_its_bound(monkeypatch, capsys):
    strict = validate.Case("stoker", validate.CASES[0].make, cells=(), quick_cells=(20, 40),
                           bound_h={1: 1e-9, 2: 1e-9}, bound_q={1: 1.0, 2: 1.0},
                           min_order={1: 0.5, 2: 0.5})
    monkeypatch.setattr(validate, "CASES", (strict,))
    assert main(["validate", "--quick", "--orders", "1"]) == 1
    out = capsys.readouterr().out
    assert "FAIL: E_h" in out and "validation FAILED: stoker" in out


def test_validate_fails_a_steady_case_that_has_not_settled():
    bump = validate.case_named("bump-subcritical")

    def stopped_early(cells, order, end=None):
        return bump.make(cells, order, 5.0)

    case = validate.Case("bump-subcritical", stopped_early, cells=(20, 40), quick_cells=(),
                         bound_h={2: 10.0}, bound_q={2: 10.0}, min_order={2: 0.0}, steady=True)
    result = validate.run_case(case, orders=(2,))
    assert not result.ok
    assert all(any(p.startswith("not steady: residual") for p in row.problems) for row in result.rows)


@pytest.mark.parametrize("argv", [["--help"], ["run", "--help"], ["validate", "--help"],
                                  ["list", "--help"]])
def test_every_command_has_help(argv, capsys):
    with pytest.raises(SystemExit) as info:
        main(argv)
    assert info.value.code == 0
    assert "usage: openchannel" in capsys.readouterr().out


def test_python_dash_m_runs_the_command():
    done = subprocess.run([sys.executable, "-m", "openchannel", "list"], capture_output=True,
                          text=True, check=True)
    assert "dam-break-wet" in done.stdout and "flood-wave" in done.stdout


def test_a_failed_run_exits_1_and_writes_nothing(tmp_path, monkeypatch, capsys):
    from openchannel.model.simulation import Simulation, SimulationError

    def fail(self, until, outputs=None, callback=None, **options):
        raise SimulationError("the height of element 3 is nan", time=1.5, element=3,
                              quantity="height", value=float("nan"))

    monkeypatch.setattr(Simulation, "run", fail)
    out = tmp_path / "out"
    assert main(["run", "dam-break-wet", "--cells", "20", "--out", str(out)]) == 1
    assert "the run failed: the height of element 3 is nan" in capsys.readouterr().err
    assert not out.exists()


def run_command(*args, cwd=None, timeout=120, **kw):
    return subprocess.run([sys.executable, "-m", "openchannel", *args], capture_output=True,
                          text=True, cwd=cwd, timeout=timeout, **kw)


def test_version(capsys):
    import openchannel

    with pytest.raises(SystemExit) as info:
        main(["--version"])
    assert info.value.code == 0
    assert capsys.readouterr().out.strip() == f"openchannel {openchannel.__version__}"


HOSTILE = [
    pytest.param('name = "../../escaped"', "name: must be a plain file name", id="parent-path"),
    pytest.param('name = "/tmp/escaped"', "name: must be a plain file name", id="absolute"),
    pytest.param('name = ""', "name: must be a non-empty file name", id="empty"),
    pytest.param('name = "a\\u0000b"', "name: must not contain control characters", id="nul"),
    pytest.param("[channel]\nlength = 10\ncells = 1000000000\n", "channel.cells: 1000000000 cells "
                 "exceed the limit of 1000000", id="cells"),
    pytest.param("[time]\nend = 1000.0\noutput_interval = 1e-6\n", "time.output_interval: "
                 "1000000001 output times exceed", id="outputs"),
    pytest.param('[bed]\nfile = "/dev/zero"\n', "bed.file (/dev/zero): cannot be read: not a "
                 "regular file", id="device"),
    pytest.param('[bed]\nfile = "fifo.csv"\n', "cannot be read: not a regular file", id="fifo"),
    pytest.param("x = " + "[" * 5000 + "]" * 5000, "nested too deeply", id="deep"),
]


@pytest.mark.parametrize("text, words", HOSTILE)
def test_hostile_scenario_files_are_refused_with_exit_2(tmp_path, text, words):
    """Each section replaces the example's; a key before any section goes on top."""
    import os
    import tomllib

    os.mkfifo(tmp_path / "fifo.csv")
    for csv in EXAMPLE.parent.glob("*.csv"):
        (tmp_path / csv.name).write_bytes(csv.read_bytes())
    base = EXAMPLE.read_text()
    if text.startswith("["):
        section = text.split("]")[0] + "]"
        head, _, rest = base.partition(section)
        rest = rest.split("\n[", 1)[1] if "\n[" in rest else ""
        base = head + text + "\n[" + rest if rest else head + text
        tomllib.loads(base)
    else:
        base = text + "\n" + base.replace('name = "sloping-reach"\n', "")
    path = tmp_path / "hostile.toml"
    path.write_text(base)
    done = run_command("run", str(path), "--out", "out", cwd=tmp_path, timeout=60)
    assert done.returncode == 2, done.stderr
    assert words in done.stderr and "Traceback" not in done.stderr
    assert not (tmp_path / "out").exists() and not (tmp_path.parent / "escaped.nc").exists()


def test_a_raised_limit_lets_the_run_go(tmp_path, capsys):
    out = tmp_path / "out"
    argv = ["run", "dam-break-wet", "--cells", "30", "--output-times", "0,1,2", "--end", "2",
            "--formats", "csv", "--out", str(out), "-q"]
    assert main(argv + ["--limit", "outputs=2"]) == 2
    assert "3 output times exceed the limit of 2" in capsys.readouterr().err
    assert main(argv + ["--limit", "outputs=3"]) == 0
    with pytest.raises(SystemExit) as info:
        main(argv + ["--limit", "speed=3"])
    assert info.value.code == 2 and "NAME one of cells, outputs" in capsys.readouterr().err


def test_the_step_limit_stops_a_run_with_its_snapshots_kept(tmp_path, capsys):
    out = tmp_path / "out"
    code = main(["run", "dam-break-wet", "--cells", "40", "--max-steps", "5", "--formats",
                 "netcdf", "--out", str(out), "-q"])
    err = capsys.readouterr().err
    assert code == 1
    assert "the run failed: the run reached its step limit (max_steps = 5)" in err
    assert "--max-steps" in err and str(out / "dam-break-wet.partial.nc") in err
    with xr.open_dataset(out / "dam-break-wet.partial.nc", decode_times=False) as ds:
        assert ds.attrs["status"].startswith("partial") and ds.sizes["step"] == 5


def test_an_unwritable_output_folder_is_refused_before_the_run(tmp_path, capsys):
    blocker = tmp_path / "file"
    blocker.write_text("not a folder")
    for out in ("/proc/openchannel-test/out", str(blocker / "out")):
        started = time.perf_counter()
        assert main(["run", "flood-wave", "--out", out, "-q"]) == 2
        assert time.perf_counter() - started < 1.0  # the 200-cell hour never started
        assert "cannot write into " + out in capsys.readouterr().err


def test_ctrl_c_in_validate_exits_130_without_a_traceback():
    proc = subprocess.Popen([sys.executable, "-m", "openchannel", "validate"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert proc.stdout.readline().startswith("case")  # the header: it is running
    proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=60)
    assert proc.returncode == 130
    assert err.strip() == "openchannel: error: interrupted"


def test_a_closed_pipe_ends_quietly():
    read_end, write_end = os.pipe()
    os.close(read_end)  # the reader is gone before anything is written
    try:
        done = subprocess.run([sys.executable, "-m", "openchannel", "list"], stdout=write_end,
                              stderr=subprocess.PIPE, text=True, timeout=60)
    finally:
        os.close(write_end)
    assert done.returncode == 141 and done.stderr == ""


@pytest.mark.parametrize("formats, absent", [
    ("csv", {"xarray", "matplotlib", "netCDF4", "tqdm"}),
    ("netcdf", {"matplotlib"}),
    ("png", {"xarray", "netCDF4"}),
])
def test_output_libraries_are_imported_only_for_their_formats(tmp_path, formats, absent):
    code = (f"import sys; from openchannel.cli import main; "
            f"code = main(['run', 'dam-break-wet', '--cells', '20', '--formats', '{formats}', "
            f"'--out', 'out', '-q']); "
            f"print(sorted(set({sorted(absent)!r}) & set(sys.modules))); sys.exit(code)")
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[]"


@pytest.mark.parametrize("tolerance, words", [
    ("1e-9", "steady             at t = "),
    ("1e-300", "steady             not by t = 600 s (tolerance 1e-300)"),
])
def test_a_run_told_to_stop_when_steady_says_whether_it_did(tmp_path, capsys, tolerance, words):
    out = tmp_path / "out"
    code = main(["run", "bump-subcritical", "--cells", "40", "--end", "600", "--steady", tolerance,
                 "--formats", "csv", "--out", str(out)])
    assert code == 0
    assert words in capsys.readouterr().out


@pytest.mark.parametrize("name, at, first_line, names", [
    ("flood-wave", "1200", "CFL 0.9, t = 1200 .. 3600 s", ("h", "unit_discharge")),
    ("confluence", "900", "confluence", ("h", "unit_discharge", "A", "Q", "junction_level", "structure_discharge")),
])
def test_a_restarted_run_ends_where_the_whole_run_ends(tmp_path, capsys, name, at, first_line, names):
    whole, first, second = tmp_path / "whole", tmp_path / "first", tmp_path / "second"
    assert main(["run", name, "--formats", "netcdf", "--out", str(whole), "-q"]) == 0
    assert main(["run", name, "--end", "1800", "--formats", "netcdf", "--out", str(first), "-q"]) == 0
    assert main(["run", name, "--restart", str(first / f"{name}.nc"), "--at", at,
                 "--formats", "netcdf", "--out", str(second)]) == 0
    assert first_line in capsys.readouterr().out.splitlines()[0]
    with xr.open_dataset(whole / f"{name}.nc", decode_times=False) as a, \
            xr.open_dataset(second / f"{name}.nc", decode_times=False) as b:
        assert b["time"].values.tolist() == [t for t in a["time"].values.tolist() if t >= float(at)]
        for key in names:
            np.testing.assert_array_equal(b[key].values, a[key].sel(time=b["time"]).values)


@pytest.mark.parametrize("extra, words", [
    (["--at", "5"], "--at goes with --restart"),
    (["--restart", "{missing}"], "cannot read a run's state"),
])
def test_a_restart_that_cannot_be_made_is_refused_before_anything_runs(tmp_path, capsys, extra, words):
    extra = [a.replace("{missing}", str(tmp_path / "none.nc")) for a in extra]
    code = main(["run", "flood-wave", "--formats", "csv", "--out", str(tmp_path / "out"), *extra])
    assert code == 2 and words in capsys.readouterr().err
    assert not (tmp_path / "out").exists()


def test_the_common_settings_can_be_given_on_the_command_line(tmp_path, capsys):
    out = tmp_path / "out"
    assert main(["run", "flood-wave", "--cells", "20", "--limiter", "minmod", "--scheme", "euler",
                 "--chezy", "40", "--formats", "netcdf", "--out", str(out), "-q"]) == 0
    with xr.open_dataset(out / "flood-wave.nc", decode_times=False) as ds:
        assert (ds.attrs["limiter"], ds.attrs["scheme"]) == ("minmod", "euler")
        assert np.all(ds["chezy"].values == 40.0) and "manning" not in ds
    assert main(["run", "flood-wave", "--limiter", "superbee", "--out", str(tmp_path / "x")]) == 2
    assert "limiter: unknown value 'superbee'" in capsys.readouterr().err
