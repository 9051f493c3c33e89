"""Files written from a finished run: NetCDF, CSV and a PNG plot.

The writers work on a `Record`: the framework's `Result` of one run with
what the files add to it (the node coordinates, the exact solution, the
scenario's description). Each file is written under a temporary name in its
folder and renamed when complete: a run that fails, or a writer that fails,
never leaves a file that looks whole.

xarray (with a NetCDF engine) and matplotlib are optional: they are needed
only by the writers that use them, and imported there.
"""

from __future__ import annotations

import contextlib
import os
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Iterator, Optional

import numpy as np

from .simulation import VARIABLES, Result

__all__ = ["Record", "atomic_path", "to_dataset", "write_csv", "write_netcdf", "write_plot"]


@dataclass
class Record:
    """One run: the framework's `Result`, the N + 1 node coordinates, and
    ``exact(x, t) -> (h, u)``, the analytic solution, when there is one."""

    name: str
    result: Result
    nodes: np.ndarray
    exact: Optional[Callable] = None
    attrs: dict = field(default_factory=dict)

    # The snapshots: times (T,), x and z (N,), h, u, q, stage (T, N).
    times = property(lambda self: self.result.times)
    x = property(lambda self: self.result.x)
    z = property(lambda self: self.result.z)
    h = property(lambda self: self.result.h)
    u = property(lambda self: self.result.u)
    q = property(lambda self: self.result.q)
    stage = property(lambda self: self.result.stage)

    @property
    def continuity_error(self) -> float:
        return self.result.diagnostics.total_continuity_error


@contextlib.contextmanager
def atomic_path(path) -> Iterator[Path]:
    """A temporary path beside ``path``; renamed to it when the block
    completes, removed when it raises."""
    path = Path(path)
    # Created by the writer itself, so it gets the usual permissions.
    tmp = path.with_name(f".{path.name}.{os.getpid()}.partial")
    try:
        yield tmp
        os.replace(tmp, path)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            tmp.unlink()
        raise


def to_dataset(record: Record):
    """The framework's Dataset (dimensions time and x, CF units and long
    names, step diagnostics along ``step``), with the cell bounds, the exact
    solution when there is one, and a description of the run."""
    import xarray as xr

    ds = record.result.to_xarray()
    ds["x_bounds"] = (("x", "nv"), np.column_stack([record.nodes[:-1], record.nodes[1:]]),
                      {"units": "m", "long_name": "element ends"})
    ds["x"].attrs["bounds"] = "x_bounds"
    ds["time"].attrs["long_name"] = "time since the start of the run"
    if record.exact is not None:
        exact = [record.exact(record.x, t) for t in record.times]
        for k, name in enumerate(("h", "u")):
            units, long_name = VARIABLES[name]
            ds[f"{name}_exact"] = xr.Variable(("time", "x"), np.array([e[k] for e in exact]),
                                              {"units": units,
                                               "long_name": f"{long_name}, analytic solution"})
    ds.attrs.update({
        "title": f"openchannel run: {record.name}",
        "source": "openchannel: 1-D shallow-water equations per unit width, HLL fluxes",
        "total_continuity_error_m2": float(record.continuity_error),
    })
    ds.attrs.update({k: v for k, v in record.attrs.items() if isinstance(v, (str, int, float))})
    return ds


def write_netcdf(record: Record, path) -> Path:
    path = Path(path)
    ds = to_dataset(record)
    with atomic_path(path) as tmp:
        ds.to_netcdf(tmp)
    return path


def write_csv(record: Record, path) -> Path:
    """The last snapshot, one row per element: x, z, h, u, q, stage."""
    path = Path(path)
    columns = ["x", "z", "h", "u", "q", "stage"]
    table = np.column_stack([record.x, record.z, record.h[-1], record.u[-1], record.q[-1],
                             record.stage[-1]])
    units = ["m"] + [VARIABLES[c][0] for c in columns[1:]]
    header = (f"# {record.name} at t = {record.times[-1]:.10g} s; units: "
              + ", ".join(f"{c} [{u}]" for c, u in zip(columns, units)) + "\n"
              + ",".join(columns))
    with atomic_path(path) as tmp:
        np.savetxt(tmp, table, delimiter=",", header=header, comments="", fmt="%.10g")
    return path


def write_plot(record: Record, path) -> Path:
    """Bed, water surface and velocity at each output time, with the
    analytic solution dashed where there is one."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    path = Path(path)
    fig = Figure(figsize=(8.0, 6.0), layout="constrained")
    FigureCanvasAgg(fig)
    ax_s, ax_u = fig.subplots(2, 1, sharex=True)
    x = record.x
    ax_s.fill_between(x, np.min(record.z) - 0.05 * _span(record), record.z,
                      color="0.75", label="bed", step="mid")
    colors = _colors(len(record.times))
    dense = np.linspace(record.nodes[0], record.nodes[-1], 2000)
    for k, t in enumerate(record.times):
        label = f"t = {t:g} s"
        ax_s.plot(x, record.stage[k], color=colors[k], lw=1.4, label=label)
        ax_u.plot(x, record.u[k], color=colors[k], lw=1.4, label=label)
        if record.exact is not None:
            h, u = record.exact(dense, t)
            z = np.interp(dense, x, record.z)
            exact_label = "analytic" if k == len(record.times) - 1 else None
            wet = h > 0
            ax_s.plot(dense, np.where(wet, z + h, np.nan), color="k", ls="--", lw=0.9,
                      label=exact_label)
            ax_u.plot(dense, np.where(wet, u, np.nan), color="k", ls="--", lw=0.9,
                      label=exact_label)
    ax_s.set_ylabel("elevation (m)")
    ax_s.set_title(record.name)
    ax_s.legend(fontsize="small", loc="best")
    ax_u.set_ylabel("velocity (m/s)")
    ax_u.set_xlabel("x (m)")
    ax_u.set_xlim(record.nodes[0], record.nodes[-1])
    for ax in (ax_s, ax_u):
        ax.grid(True, lw=0.4, alpha=0.5)
    with atomic_path(path) as tmp:
        fig.savefig(tmp, format="png", dpi=120)
    return path


def _span(record: Record) -> float:
    top = np.nanmax(record.stage)
    bottom = np.nanmin(record.z)
    return max(top - bottom, 1e-9)


def _colors(n: int):
    from matplotlib import colormaps

    cmap = colormaps["viridis"]
    return [cmap(v) for v in np.linspace(0.0, 0.9, max(n, 1))]
