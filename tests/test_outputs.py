"""The files of a run: CF-1.8 NetCDF with every parameter readable back, the
plot drawn from the true bed, and outputs that appear as a set or not at all."""

import os
import resource
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import openchannel as oc
from openchannel.outputs import writers
from openchannel.scenarios import builtin, runner

xr = pytest.importorskip("xarray")
pytest.importorskip("matplotlib")
pytest.importorskip("compliance_checker")

from cf_check import cf_problems  # noqa: E402


def record_of(name, **options):
    return runner.simulate(builtin.builtin(name).with_options(**options))


@pytest.fixture(scope="module")
def flood(tmp_path_factory):
    """A short flood-wave run (hydrograph table, Manning n, width) as NetCDF."""
    rec = record_of("flood-wave", cells=30, end_time=400.0, output_times=[0.0, 200.0, 400.0])
    path = tmp_path_factory.mktemp("flood") / "flood-wave.nc"
    writers.write_netcdf(rec, path)
    return rec, path


def api_record(tmp_path):
    """A run built in Python with a stage table, a function of time and a
    discharge with a depth: every kind of boundary value."""
    sim = oc.Simulation(oc.Mesh.uniform(100.0, 20), bed=lambda x: -1e-3 * x, depth=0.5,
                        upstream=oc.Discharge(lambda t: 0.5 + 1e-3 * t, depth=0.6),
                        downstream=oc.Stage([[0.0, 0.4], [50.0, 0.45]]), manning=0.02)
    nodes = sim.mesh.nodes.copy()
    return writers.Record("api-run", sim.run(until=20.0, outputs=[10.0, 20.0]), nodes,
                         start="2024-05-01 06:00:00")


@pytest.mark.parametrize("case", ["dam-break-wet", "flood-wave", "api"])
def test_netcdf_passes_the_cf_checker_and_converts_to_classic(case, flood, tmp_path):
    if case == "flood-wave":
        path = flood[1]
    else:
        rec = api_record(tmp_path) if case == "api" else record_of(case, cells=30)
        path = writers.write_netcdf(rec, tmp_path / f"{case}.nc")
    assert cf_problems(path) == []
    import netCDF4

    with netCDF4.Dataset(path) as nc:
        assert nc.data_model == "NETCDF4_CLASSIC"  # no int64, no NC_STRING
        for name, var in nc.variables.items():
            assert var.dtype in (np.float64, np.int32, np.int8) or var.dtype.kind == "S", name
            assert "long_name" in var.ncattrs() or name.endswith("_bounds"), name
            if name in nc.dimensions:
                assert "_FillValue" not in var.ncattrs(), name
        assert nc.getncattr("source").startswith(f"openchannel {oc.__version__}")
        assert "openchannel" in nc.getncattr("history")


def test_every_parameter_of_the_run_reads_back(flood):
    rec, path = flood
    s = builtin.builtin("flood-wave")
    with xr.open_dataset(path, decode_times=False) as ds:
        assert ds["time"].attrs["units"] == "seconds since 1970-01-01 00:00:00"
        assert ds["stage"].attrs["standard_name"] == "water_surface_height_above_reference_datum"
        assert ds["discharge"].attrs["standard_name"] == "water_volume_transport_in_river_channel"
        a = ds.attrs
        assert (a["order"], a["scheme"], a["limiter"], a["cfl"], a["g"], a["cells"]) == \
            (2, "ssprk43", "adaptive", 0.9, 9.81, 30)
        assert (a["upstream"], a["downstream"], a["width"], a["end_time"]) == \
            ("discharge", "transmissive", 20.0, 400.0)
        # The hydrograph as data, the friction per element, the bed at the nodes.
        np.testing.assert_array_equal(ds["upstream_discharge_time"], s.upstream.series.times)
        np.testing.assert_array_equal(ds["upstream_discharge"], s.upstream.series.values)
        assert ds["upstream_discharge"].attrs["value_kind"] == "table"
        np.testing.assert_array_equal(ds["manning"], np.full(30, 0.03))
        np.testing.assert_array_equal(ds["z_nodes"], s.bed(rec.nodes))
        np.testing.assert_array_equal(ds["step"], np.arange(rec.result.diagnostics.steps))
        assert ds["step_element"].dtype == np.int32
        for name, value in a.items():  # no Python repr anywhere
            assert "(" not in str(value) or name in ("history", "description", "source"), name


def test_boundaries_given_as_constants_and_functions_read_back(tmp_path):
    rec = api_record(tmp_path)
    path = writers.write_netcdf(rec, tmp_path / "api.nc")
    with xr.open_dataset(path, decode_times=False) as ds:
        assert ds["time"].attrs["units"] == "seconds since 2024-05-01 06:00:00"
        assert ds["upstream_discharge"].attrs["value_kind"] == "function"
        np.testing.assert_allclose(ds["upstream_discharge"], [0.51, 0.52], rtol=1e-15)
        assert float(ds["upstream_depth"]) == 0.6
        np.testing.assert_array_equal(ds["downstream_stage"], [0.4, 0.45])
        np.testing.assert_array_equal(ds["downstream_stage_time"], [0.0, 50.0])


def axes_of(fig):
    return {ax.get_label(): ax for ax in fig.axes}


def test_the_exact_overlay_uses_the_true_bed_and_still_water_looks_still():
    fig = writers.figure(record_of("lake-at-rest", cells=40))
    axes = axes_of(fig)
    assert set(axes) == {"elevation", "surface", "u", "q"}
    exact = [line for line in axes["elevation"].get_lines() if line.get_linestyle() == "--"]
    # Over the bump as well as beside it, the analytic surface is level:
    # no spikes where a discrete bed would meet the true one.
    stage = np.concatenate([line.get_ydata() for line in exact])
    assert np.nanmax(np.abs(stage - 0.5)) <= 1e-15
    # Round-off velocities keep an axis scaled to the flow (c = sqrt(g H)).
    low, high = axes["u"].get_ylim()
    assert high - low >= 0.01 * np.sqrt(9.81 * 0.5)
    # The bed is the polygon through the node values.
    polygon = axes["elevation"].collections[0].get_paths()[0].vertices
    floor = polygon[:, 1].min()
    top = np.unique(polygon[polygon[:, 1] > floor], axis=0)  # sorted by x
    nodes = np.linspace(0.0, 25.0, 41)
    np.testing.assert_array_equal(top[:, 0], nodes)
    np.testing.assert_array_equal(top[:, 1], oc.analytic.bump_bed(nodes))


def test_plot_title_names_the_numerics_and_every_output_time_is_drawn():
    rec = record_of("flood-wave", cells=20)
    fig = writers.figure(rec)
    title = axes_of(fig)["elevation"].get_title()
    assert title.startswith("flood-wave: 20 cells, order 2, ssprk43, adaptive, CFL 0.9")
    assert "t = 0, 600, 1200, 1800, 2400, 3000, 3600 s" in title
    axes = axes_of(fig)
    assert "surface" not in axes  # the surface spans most of the elevation range
    # Seven times: a line for each, told apart by a colour bar (the
    # figure's extra axes) instead of a legend of seven entries.
    assert len(axes["q"].get_lines()) == len(rec.times) == 7
    assert [ax.get_ylabel() for ax in fig.axes if ax.get_label() == "<colorbar>"] == ["time (s)"]


def test_a_figure_saved_from_the_api_replaces_its_file_whole_or_not_at_all(tmp_path, monkeypatch):
    """Result.plot(path) and Network.plot(path) write through a temporary file:
    a save that fails half way keeps the earlier figure and leaves nothing else."""
    import matplotlib.figure

    result = oc.Simulation(oc.Mesh.uniform(10.0, 10), 0.0, depth=1.0).run(0.1)
    from openchannel.model.network import Network, Reach

    net = Network([Reach("a", length=10.0, cells=10, depth=1.0)])
    net = net.run(0.1)
    for plot in (result.plot, net.plot):
        path = tmp_path / "figure.png"
        plot(path)
        before = path.read_bytes()
        assert before.startswith(b"\x89PNG")
        save = matplotlib.figure.Figure.savefig

        def half_then_fail(self, fname, **kw):
            save(self, fname, **kw)
            with open(fname, "r+b") as f:
                f.truncate(100)
            raise OSError("disk full")

        monkeypatch.setattr(matplotlib.figure.Figure, "savefig", half_then_fail)
        with pytest.raises(OSError, match="disk full"):
            plot(path)
        monkeypatch.undo()
        assert path.read_bytes() == before and sorted(tmp_path.iterdir()) == [path]
        path.unlink()


# ---------------------------------------------------------------- output sets


def test_a_killed_runs_temporaries_are_removed_and_its_renames_finished(tmp_path):
    dead = subprocess.Popen([sys.executable, "-c", "pass"])
    dead.wait()
    pid = dead.pid
    folder = tmp_path / "out"
    folder.mkdir()
    # A run killed while renaming: its journal and one temporary still there.
    (folder / f".wet.nc.{pid}-0123abcd.tmp").write_text("new nc")
    (folder / f".wet.csv.{pid}-0123abcd.tmp").write_text("new csv")
    (folder / "wet.nc").write_text("old nc")
    (folder / f".wet.{pid}-0123abcd.set").write_text(
        f'[[".wet.nc.{pid}-0123abcd.tmp", "wet.nc"]]')
    # Leftovers of another killed run, of the older naming, and the
    # user's partial files, which stay.
    (folder / f".wet.png.{pid}-89abcdef.tmp").write_text("half a png")
    (folder / f".wet.nc.{pid}.partial").write_text("older leftover")
    (folder / "wet.partial.nc").write_text("kept for the user")
    live = folder / f".wet.png.{os.getpid()}-0000beef.tmp"
    live.write_text("a run still writing")
    writers.clean_stale(folder)
    assert sorted(p.name for p in folder.iterdir()) == sorted(
        ["wet.nc", "wet.partial.nc", live.name])
    assert (folder / "wet.nc").read_text() == "new nc"


def run_limited(args, cwd, file_size):
    """The command in a child whose files may not grow past file_size bytes:
    writes beyond it fail with EFBIG, as on a full disk."""
    def limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (file_size, file_size))

    return subprocess.run([sys.executable, "-m", "openchannel", *args], cwd=cwd,
                          capture_output=True, text=True, preexec_fn=limit, timeout=120)


# Limits that stop the NetCDF file early, stop it late (after the CSV was
# written whole; HDF5 itself crashed there when it wrote to the disk), and
# stop the CSV.
@pytest.mark.parametrize("formats, file_size", [("netcdf,csv,png", 20_000),
                                                ("csv,netcdf", 100_000), ("csv,netcdf", 9_000)])
def test_a_failed_write_is_one_line_and_leaves_the_earlier_set(tmp_path, formats, file_size):
    args = ["run", "dam-break-wet", "--cells", "60", "--out", "out", "--formats", formats, "-q"]
    first = subprocess.run([sys.executable, "-m", "openchannel", *args], cwd=tmp_path,
                           capture_output=True, text=True, timeout=120)
    assert first.returncode == 0, first.stderr
    folder = tmp_path / "out"
    before = {p.name: p.read_bytes() for p in folder.iterdir()}
    done = run_limited(args + ["--cells", "400"], tmp_path, file_size)
    assert done.returncode == 1, done.stderr
    lines = done.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("openchannel: error: cannot write the outputs")
    assert lines[0].endswith("no file was changed") and "Traceback" not in done.stderr
    assert {p.name: p.read_bytes() for p in folder.iterdir()} == before


def test_sigterm_keeps_the_completed_snapshots_as_partial(tmp_path):
    code = textwrap.dedent("""
        import os, signal, sys
        from openchannel.model import run
        from openchannel.cli import main
        steps = run._native
        def stepping(model, *args, **kwargs):
            if model.time >= 1.0:
                os.kill(os.getpid(), signal.SIGTERM)
            return steps(model, *args, **kwargs)
        run._native = stepping
        sys.exit(main(sys.argv[1:]))
    """)
    done = subprocess.run([sys.executable, "-c", code, "run", "dam-break-wet", "--cells", "20",
                           "--end", "2", "--output-times", "0.5,1,1.5,2", "--out", "out",
                           "--formats", "netcdf,csv"], cwd=tmp_path, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 143, done.stderr
    assert "openchannel: error: terminated" in done.stderr and "Traceback" not in done.stderr
    names = sorted(p.name for p in (tmp_path / "out").iterdir())
    assert names == ["dam-break-wet.partial.csv", "dam-break-wet.partial.nc", "dam-break-wet.peaks.partial.csv"]
    with xr.open_dataset(tmp_path / "out" / "dam-break-wet.partial.nc", decode_times=False) as ds:
        # the snapshots completed, and the state the signal stopped the run at
        times = list(ds["time"].values)
        assert times[:2] == [0.5, 1.0] and len(times) == 3 and 1.0 < times[2] <= 1.5
