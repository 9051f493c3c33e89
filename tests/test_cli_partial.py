"""A run that fails or is interrupted keeps the snapshots it had completed,
under names that say so, and leaves the files of earlier runs alone."""

import pytest

from openchannel.cli import main
from openchannel.model.simulation import SimulationError

xr = pytest.importorskip("xarray")

RUN = ["run", "dam-break-wet", "--cells", "20", "--end", "2", "--output-times", "0.5,1,1.5,2",
       "--formats", "netcdf,csv", "-q"]


def stop_after(monkeypatch, t_stop, error):
    from openchannel.model import run

    steps = run._native

    def stepping(model, *args, **kwargs):
        if model.time > t_stop:
            raise error
        return steps(model, *args, **kwargs)

    monkeypatch.setattr(run, "_native", stepping)


@pytest.mark.parametrize("error, code, message", [
    (SimulationError("the height of element 3 is nan", time=1.2, element=3, quantity="height",
                     value=float("nan")), 1, "the run failed: the height of element 3 is nan"),
    (KeyboardInterrupt(), 130, "interrupted"),
])
def test_a_stopped_run_keeps_its_completed_snapshots(tmp_path, monkeypatch, capsys, error, code,
                                                     message):
    out = tmp_path / "out"
    assert main(RUN + ["--out", str(out)]) == 0
    whole = (out / "dam-break-wet.nc").read_bytes()

    stop_after(monkeypatch, 1.1, error)
    assert main(RUN + ["--out", str(out)]) == code
    err = capsys.readouterr().err
    assert message in err
    partial = out / "dam-break-wet.partial.nc"
    assert str(partial) in err
    with xr.open_dataset(partial, decode_times=False) as ds:
        times = list(ds["time"].values)
        assert 1 <= len(times) < 4 and times == [0.5, 1.0, 1.5][:len(times)]
        assert 1.0 in times  # every snapshot up to the stop at t > 1.1
        assert ds.attrs["status"].startswith("partial: the run stopped before t = 2 s")
        assert ds["h"].shape == (20, len(times))
    assert (out / "dam-break-wet.partial.csv").exists()
    # The earlier, complete run's file is untouched.
    assert (out / "dam-break-wet.nc").read_bytes() == whole
    assert not list(out.glob(".*"))  # no temporary file is left behind
