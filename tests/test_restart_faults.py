"""A restart file is checked before it is trusted: every fault of a crafted or
damaged file is refused with exit 2 and one line naming the file and the
variable, before anything runs or any large array is allocated."""

import contextlib
import os
import resource
import subprocess
import sys

import numpy as np
import pytest

netCDF4 = pytest.importorskip("netCDF4")
pytest.importorskip("xarray")

from openchannel.cli import main  # noqa: E402

CELLS = 20
RUN = ["run", "flood-wave", "--cells", str(CELLS), "--formats", "csv"]


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    """The variables of a real run's file, as (dims, values), and its attributes."""
    folder = tmp_path_factory.mktemp("saved")
    assert main(["run", "flood-wave", "--cells", str(CELLS), "--end", "600", "--output-times", "300,600",
                 "--formats", "netcdf", "--out", str(folder), "-q"]) == 0
    with netCDF4.Dataset(folder / "flood-wave.nc") as nc:
        variables = {name: (v.dimensions, np.array(v[:])) for name, v in nc.variables.items()
                     if name in ("time", "x_nodes", "h", "q", "A", "Q")}
        attrs = {k: nc.getncattr(k) for k in nc.ncattrs()}
    return variables, attrs


def craft(path, variables, attrs, sizes=None):
    """A NetCDF file of the given variables; a variable given as (dims, None)
    is declared and never written (its size is in ``sizes``), so that the
    file is small whatever it declares."""
    sizes = dict(sizes or {})
    for dims, values in variables.values():
        if values is not None:
            sizes.update(zip(dims, np.shape(values)))
    with netCDF4.Dataset(path, "w", format="NETCDF4_CLASSIC") as nc:
        for d, n in sizes.items():
            nc.createDimension(d, n)
        for name, (dims, values) in variables.items():
            v = nc.createVariable(name, "f8", dims)
            if values is not None:
                v[:] = values
        nc.setncatts(attrs)
    return path


def changed(variables, name, how):
    out = dict(variables)
    dims, values = out[name]
    out[name] = how(dims, np.array(values, dtype=float))
    return out


def set_at(index, value):
    def how(dims, values):
        values[index] = value
        return dims, values
    return how


HUGE = 2**31 - 1
FAULTS = [
    # (case, change of the saved variables, sizes of undeclared data, words in the message)
    ("h NaN", lambda v: changed(v, "h", set_at((3, -1), np.nan)), None, ["h:", "nan", "element 3"]),
    ("q inf", lambda v: changed(v, "q", set_at((0, -1), np.inf)), None, ["q:", "inf"]),
    ("h negative", lambda v: changed(v, "h", set_at((5, -1), -0.25)), None, ["h: negative", "-0.25"]),
    ("A NaN, h fine", lambda v: changed(v, "A", set_at((2, -1), np.nan)), None, ["A:", "nan"]),
    ("A negative, h fine", lambda v: changed(v, "A", set_at((2, -1), -1.0)), None, ["A: negative"]),
    ("h of another length", lambda v: {**v, "h": (("x2", "time"), np.ones((CELLS - 1, 2)))}, None,
     ["h:", "x2 19", "x 20"]),
    ("h 3-D", lambda v: {**v, "h": (("x", "time", "extra"), np.ones((CELLS, 2, 2)))}, None, ["h:", "extra 2"]),
    ("A of another length", lambda v: {**v, "A": (("x3", "time"), np.ones((CELLS + 5, 2)))}, None,
     ["A:", "x3 25"]),
    ("time -1e300", lambda v: changed(v, "time", set_at(0, -1e300)), None, ["time:", "-1e+300"]),
    ("last time NaN", lambda v: changed(v, "time", set_at(-1, np.nan)), None, ["time:", "nan", "output 1"]),
    ("times that do not increase", lambda v: changed(v, "time", set_at(1, 300.0)), None,
     ["time: does not increase"]),
    ("an empty time axis", lambda v: {k: (d, val[..., :0] if d[-1] == "time" else val) for k, (d, val) in v.items()},
     None, ["time: empty"]),
    ("h missing", lambda v: {k: x for k, x in v.items() if k != "h"}, None, ["h: missing"]),
    # a crafted header: 2^31 - 1 nodes and cells, nothing written
    ("2^31 - 1 cells", lambda v: {**v, "x_nodes": (("node",), None), "h": (("x", "time"), None),
                                  "q": (("x", "time"), None), "A": (("x", "time"), None),
                                  "Q": (("x", "time"), None)},
     {"node": HUGE, "x": HUGE - 1}, ["x_nodes:", f"node {HUGE}", f"node {CELLS + 1}"]),
    ("2^31 - 1 output times", lambda v: {k: (d, None if "time" in d else x) for k, (d, x) in v.items()},
     {"time": HUGE, "x": CELLS}, ["time:", "output times exceed the limit"]),
]


@contextlib.contextmanager
def memory_bounded(spare=2 * 2**30):
    """The address space held to what the process has now and ``spare`` more
    bytes: an allocation of the sizes that a crafted header declares (16 GiB)
    fails at once instead of taking the machine's memory."""
    with open("/proc/self/status") as f:
        size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (size + spare, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


@pytest.mark.parametrize("case, change, sizes, words", FAULTS, ids=[f[0] for f in FAULTS])
def test_a_faulty_restart_file_is_refused_naming_the_file_and_the_variable(tmp_path, capsys, saved, case,
                                                                           change, sizes, words):
    variables, attrs = saved
    path = craft(tmp_path / "crafted.nc", change(variables), attrs, sizes)
    out = tmp_path / "out"
    with memory_bounded():
        code = main([*RUN, "--restart", str(path), "--out", str(out)])
    err = capsys.readouterr().err
    assert code == 2, err
    assert err.count("\n") == 1 and "Traceback" not in err, err
    assert str(path) in err and all(w in err for w in words), err
    assert not out.exists()


def test_the_crafted_file_without_a_fault_restarts(tmp_path, saved):
    # the faults above are each the only thing wrong with their file
    variables, attrs = saved
    path = craft(tmp_path / "crafted.nc", variables, attrs)
    assert main([*RUN, "--restart", str(path), "--at", "300", "--out", str(tmp_path / "out"), "-q"]) == 0
    assert (tmp_path / "out" / "flood-wave.csv").is_file()


@pytest.mark.parametrize("kind, words", [
    ("fifo", "not a regular file"),
    ("folder", "not a regular file"),
    ("too large", "is too large"),
    ("text", "is not a NetCDF file"),
])
def test_a_restart_from_what_is_not_a_run_file_is_refused_at_once(tmp_path, saved, kind, words):
    path = tmp_path / "state.nc"
    extra = []
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "folder":
        path.mkdir()
    elif kind == "too large":
        craft(path, *saved)
        extra = ["--limit", f"file-size={path.stat().st_size - 1}"]
    else:
        path.write_text("time = 0\n")
    # in a child: a FIFO that is opened for reading would block it (the
    # timeout only ends such a hang)
    done = subprocess.run([sys.executable, "-m", "openchannel", *RUN, "--restart", str(path),
                           "--out", str(tmp_path / "out"), *extra],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 2, done.stderr
    assert done.stderr.count("\n") == 1 and str(path) in done.stderr and words in done.stderr, done.stderr
    assert not (tmp_path / "out").exists()
