"""Files of a network run: a CF-1.8 NetCDF file and a figure per reach.

The file keeps to the classic data model (no groups, no variable-length
strings), so it can also be written as a NetCDF-3 file. All reaches share one
``element`` dimension, reach after reach: a contiguous ragged array in the
CF sense, whose ``element_count(reach)`` (attribute ``sample_dimension``)
says how many elements each reach has; ``reach_index(element)`` names each
element's reach (an index along the ``reach`` coordinate) and ``x`` is its
centroid's distance along its own reach. Junctions and structures have
dimensions of their own, with their names as character arrays.
"""

from __future__ import annotations

from pathlib import Path

import numpy as np

from ..model.sections import Trapezoid
from .cf import (_GAUGE_COORDINATES, DEFAULT_START, FORMAT, STEP_VARIABLES, _meta, bed_meta, encode,
                 envelope_variables, gauge_variables, geometry_json, history, netcdf_name, section_snapshots, source,
                 step_variables, time_units)

__all__ = ["NETWORK_WRITERS", "NetworkRun", "network_dataset", "write_network", "network_figure",
           "network_sections_figure", "write_network_peaks_csv"]

#: The step diagnostics of a network: volumes in m3, over the whole network.
NETWORK_STEP_VARIABLES = {
    **STEP_VARIABLES,
    "inflow": ("m3", "volume entering the network through its boundaries"),
    "outflow": ("m3", "volume leaving the network through its boundaries"),
    "volume": ("m3", "stored volume, reaches and junctions"),
    "continuity_error": ("m3", "change in volume minus net inflow"),
}

#: Formats a network file can be written in: the classic data model only.
CLASSIC_FORMATS = (FORMAT, "NETCDF3_64BIT", "NETCDF3_CLASSIC")


def network_dataset(result, start: str = DEFAULT_START, *, name: str = "openchannel", command=None):
    """A `NetworkResult` as a CF-1.8 xarray Dataset (see the module's text)."""
    import xarray as xr

    mesh = result.mesh
    reaches = mesh.reaches
    dims = ("element", "time")
    data = {}
    shaped = getattr(result, "channel_sections", None) is not None
    if shaped:  # a network of cross sections: their own quantities (A and Q among them), no width
        data.update(section_snapshots(result, dims))
    else:
        for key in ("h", "u", "q", "stage"):
            data[netcdf_name(key)] = (dims, np.asarray(getattr(result, key)).T, _meta(key))
        data["discharge"] = (dims, (np.asarray(result.q) * mesh.widths).T, _meta("discharge"))
        # the model's own state, which a restart takes back bit for bit
        for key in ("A", "Q"):
            if getattr(result, key, None) is not None:
                data[key] = (dims, np.asarray(getattr(result, key)).T, _meta(key))
    # (a restart's datum of each output time, kept beside the time axis: a
    # data variable over time alone would be a point feature in this file)
    time_data = {}
    if getattr(result, "last_dt", None) is not None:
        time_data["last_dt"] = (("time",), np.asarray(result.last_dt, dtype=np.float64),
                           {"long_name": "the last stage's time step before the output time, which holds "
                                         "the structures' discharges (inf before any)", "units": "s"})
    data["z"] = (("element",), result.z, bed_meta(shaped))
    if shaped:  # each reach's sections, from which a continued run is checked (and a model rebuilt)
        data["reach_section"] = (("reach",), np.array([geometry_json(r.channel_sections.section,
                                                                     r.channel_sections.series)
                                                       for r in reaches], dtype=str), {
            "long_name": "cross sections of the reach, as JSON text",
            "comment": "an object (the one shape along the reach, its lowest point on the bed) or an array "
                       "of the surveyed sections along it, each with its chainage x"})
    else:
        data["width"] = (("element",), mesh.widths, {"long_name": "channel width", "units": "m"})
    data["element_count"] = (("reach",), np.diff(mesh.offsets).astype(np.int32),
                             {"long_name": "number of elements of each reach", "sample_dimension": "element"})
    data["reach_name"] = (("reach",), np.array([r.name for r in reaches], dtype=str),
                          {"long_name": "reach name"})
    data["reach_length"] = (("reach",), np.array([r.nodes[-1] - r.nodes[0] for r in reaches]),
                            {"long_name": "reach length", "units": "m"})
    if result.junctions:
        data["junction_name"] = (("junction",), np.array([j.name for j in result.junctions], dtype=str),
                                 {"long_name": "junction name"})
        data["junction_storage"] = (("junction",), np.array([j.storage for j in result.junctions]),
                                    {"long_name": "junction storage area", "units": "m2"})
        data["junction_ends"] = (("junction",), np.array([" ".join(
            f"{r}:{'end' if e else 'start'}" for r, e in j.ends) for j in result.junctions], dtype=str),
            {"long_name": "reach ends joined at the junction"})
        data["junction_level"] = (("junction", "time"), np.asarray(result.junction_level).T,
                                  {"long_name": "water level at the junction", "units": "m",
                                   "standard_name": "water_surface_height_above_reference_datum"})
        if getattr(result, "junction_volume", None) is not None:
            data["junction_volume"] = (("junction", "time"), np.asarray(result.junction_volume).T,
                                       {"long_name": "water volume stored at the junction", "units": "m3"})
    if result.structures:
        names = [r.name for r in reaches]
        s = result.structures
        data["structure_name"] = (("structure",), np.array([x.name for x in s], dtype=str),
                                  {"long_name": "structure name"})
        data["structure_kind"] = (("structure",), np.array([x.kind for x in s], dtype=str),
                                  {"long_name": "kind of structure (weir or culvert)"})
        data["structure_reach"] = (("structure",), np.array([r for r, _ in mesh.structure_nodes], dtype=np.int32),
                                   {"long_name": "reach of the structure (index along reach)"})
        data["structure_x"] = (("structure",), np.array(
            [reaches[r].nodes[i] for r, i in mesh.structure_nodes]),
            {"long_name": "distance of the structure along its reach", "units": "m"})
        data["structure_discharge"] = (("structure", "time"), np.asarray(result.structure_discharge).T,
                                       {"long_name": "discharge through the structure, positive "
                                                     "along its reach", "units": "m3 s-1"})
    d = result.diagnostics
    data.update(step_variables(d, NETWORK_STEP_VARIABLES))
    if getattr(result, "envelope", None) is not None:
        data.update(envelope_variables(result.envelope, "element", start))
    coords = {
        "time": ("time", np.asarray(result.times, dtype=np.float64),
                 {"standard_name": "time", "long_name": "time", "units": time_units(start),
                  "calendar": "standard", "axis": "T"}),
        "reach": ("reach", np.arange(len(reaches), dtype=np.int32),
                  {"long_name": "reach number (from 0; its name in reach_name)", "units": "1"}),
        "x": ("element", mesh.centroids, {"long_name": "distance along the reach (element centroid)",
                                          "units": "m"}),
        "reach_index": ("element", mesh.reach_index.astype(np.int32),
                        {"long_name": "reach of the element (index along reach)", "units": "1"}),
        "step": ("step", np.arange(d.steps, dtype=np.int32),
                 {"long_name": "time step number (from 0)", "units": "1"}),
    }
    coords.update(time_data)
    if result.junctions:
        coords["junction"] = ("junction", np.arange(len(result.junctions), dtype=np.int32),
                              {"long_name": "junction number (from 0)", "units": "1"})
    if result.structures:
        coords["structure"] = ("structure", np.arange(len(result.structures), dtype=np.int32),
                               {"long_name": "structure number (from 0)", "units": "1"})
    gauges = getattr(result, "gauges", None)
    gauge_data = {} if gauges is None else gauge_variables(gauges, start, sections=shaped)
    if gauges is not None:
        coords.update({k: v for k, v in gauge_data.items() if k in _GAUGE_COORDINATES})
        data.update({k: v for k, v in gauge_data.items() if k not in _GAUGE_COORDINATES})
    # The elements' and the gauges' records are time series at fixed places
    # (CF H.2.1's orthogonal layout); the reaches group the elements as a
    # contiguous ragged array (element_count), which CF allows only in a
    # file that names its feature type.
    attrs = {"Conventions": "CF-1.8", "featureType": "timeSeries",
             "title": f"openchannel network run: {name}", "source": source(),
             "history": history(command), "initial_volume": d.initial_volume, "initial_volume_units": "m3",
             "total_continuity_error": float(np.sum(d.continuity_error)),
             "total_continuity_error_units": "m3", "start": start}
    attrs.update({k: v for k, v in result.settings.items() if isinstance(v, (int, float, str, np.number))})
    return encode(xr.Dataset(data, coords=coords, attrs=attrs))


def write_network(result, path, *, name: str = "openchannel", format: str = FORMAT, command=None) -> Path:
    """The run as a NetCDF file in one of the classic formats, written under a
    temporary name and renamed when complete. The default format is made in
    memory and written by Python, as in a run's set, so that a full disk
    says so."""
    from .writers import atomic_path

    if format not in CLASSIC_FORMATS:
        raise ValueError(f"unknown NetCDF format {format!r}; choose one of {', '.join(CLASSIC_FORMATS)}")
    path = Path(path)
    with atomic_path(path) as tmp:
        if format == FORMAT:
            _netcdf(NetworkRun(result, name, command), tmp)
        else:
            network_dataset(result, name=name, command=command).to_netcdf(tmp, format=format, engine="netcdf4")
    return path


def write_network_peaks_csv(result, path, start: str = DEFAULT_START) -> Path:
    """A network run's envelope, one row per element, reach after reach:
    ``reach``, ``x_m`` (along its reach), ``z_m`` and the peaks CSV's
    columns of a channel (see ``writers.write_peaks_csv``)."""
    from .writers import PEAK_COLUMNS, _peak_table, _write_rows

    env = result.envelope
    if env is None:
        raise ValueError("the network run has no envelope")
    mesh = result.mesh
    names = [r.name for r in mesh.reaches]
    header, columns = _peak_table(["reach", "x", "z"], {"x": "m", "z": "m"},
                                  {k: getattr(env, k) for k in PEAK_COLUMNS},
                                  {k: getattr(env, f"{k}_time") for k in PEAK_COLUMNS}, start)
    path = Path(path)
    _write_rows(path, header, [[names[r] for r in mesh.reach_index.tolist()], mesh.centroids, result.z, *columns])
    return path


class NetworkRun:
    """A network run as the writers of its set take it (see
    `writers.write_set`): the `NetworkResult`, the run's name, the command
    that made it and its gauge stations, (name, reach, x)."""

    def __init__(self, result, name: str, command=None, start: str = DEFAULT_START, gauges=()):
        self.result, self.name, self.command, self.start = result, name, command, start
        self.gauges = tuple(gauges)


def network_sections_figure(result, gauges=(), *, name: str = "openchannel"):
    """The figure of ``openchannel run`` for a network of cross sections: the
    section at each gauge station, (name, reach, x), or at the middle of
    every reach without gauges, with the water at the last output time and
    at its highest there (see `section_plot.draw_result_section`)."""
    from .section_plot import stacked_sections

    places = list(gauges) or [("middle", r.name, 0.5 * (r.nodes[0] + r.nodes[-1])) for r in result.mesh.reaches]
    return stacked_sections([(result.reach(reach), x, f"{name}, {station} on {reach}")
                             for station, reach, x in places])


def _netcdf(run: NetworkRun, path) -> None:
    # made in memory and written by Python, as a channel's file: a full disk
    # is then an OSError that says so
    from .writers import netcdf_bytes

    data = netcdf_bytes(network_dataset(run.result, name=run.name, command=run.command))
    with open(path, "wb") as f:
        f.write(data)


def _png(run: NetworkRun, path) -> None:
    network_figure(run.result, name=run.name).savefig(path, format="png", dpi=100)


def _csv(run: NetworkRun, path) -> None:
    from .network_csv import write_network_csv

    write_network_csv(run.result, path)


def _peaks_csv(run: NetworkRun, path) -> None:
    write_network_peaks_csv(run.result, path, run.start)


def _sections_png(run: NetworkRun, path) -> None:
    network_sections_figure(run.result, run.gauges, name=run.name).savefig(path, format="png", dpi=110)


#: Writer of each format of a network run's set: writer(NetworkRun, path);
#: the peaks CSV goes with csv, and the cross sections' figure of a network
#: of sections with png.
NETWORK_WRITERS = {"netcdf": _netcdf, "csv": _csv, "png": _png, "peaks_csv": _peaks_csv, "sections": _sections_png}


def network_figure(result, *, name: str = "openchannel"):
    """A matplotlib Figure with two panels per reach: bed and water surface,
    and discharge, at every output time; junction and structure positions
    marked."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    from .plots import show_times, time_colors, time_label

    reaches = result.mesh.reaches
    fig = Figure(figsize=(11.0, 2.6 * len(reaches) + 0.6), layout="constrained")
    FigureCanvasAgg(fig)
    axes = fig.subplots(len(reaches), 2, squeeze=False)
    start = result.settings.get("start", DEFAULT_START)
    colors, mappable, bar_label = time_colors(result.times, start)
    many = len(result.times) > 6
    for r, reach in enumerate(reaches):
        one = result.reach(reach.name)
        ax_s, ax_q = axes[r]
        bed_x, bed_z = reach.bed_profile.profile(reach.nodes)  # a step drawn upright at its node
        bottom = float(np.min(bed_z))
        top = float(np.nanmax(one.stage)) if one.stage.size else bottom + 1.0
        ax_s.fill_between(bed_x, bottom - 0.05 * (top - bottom + 1e-9), bed_z, color="0.75", label="bed")
        if one.envelope is not None:
            ax_s.plot(one.x, one.envelope.max_stage, color="C3", lw=1.0, ls="--", label="maximum water surface")
        for k, t in enumerate(result.times):
            label = None if many else time_label(float(t), result.times, start)
            ax_s.plot(one.x, one.stage[k], color=colors[k], lw=1.3, label=label)
            ax_q.plot(one.x, one.discharge[k], color=colors[k], lw=1.3, label=label)
        for s, (sr, i) in zip(result.structures, result.mesh.structure_nodes):
            if sr == r:
                for ax in (ax_s, ax_q):
                    ax.axvline(reach.nodes[i], color="C3", lw=0.8, ls=":")
                ax_s.annotate(f"{s.kind} {s.name}", (reach.nodes[i], top), fontsize="x-small", color="C3")
        ax_s.set_ylabel("elevation (m)")
        ax_q.set_ylabel("discharge (m³/s)")
        cs = reach.channel_sections
        shape = (f"width {reach.width:g} m" if cs is None else _shape_words(cs.section) if cs.section is not None
                 else f"{cs.series.x.size} surveyed cross sections")
        ax_s.set_title(f"{name}: reach {reach.name} ({shape})", fontsize="medium")
        for ax in (ax_s, ax_q):
            ax.grid(True, lw=0.4, alpha=0.5)
            ax.ticklabel_format(axis="y", useOffset=False)
            ax.set_xlim(reach.nodes[0], reach.nodes[-1])
            ax.set_label(f"{reach.name}:{'surface' if ax is ax_s else 'discharge'}")
        ax_q.set_xlabel(f"distance along {reach.name} (m)")
    show_times(fig, list(axes.ravel()), result.times, start, mappable, bar_label, outside=False)
    return fig


def _shape_words(section) -> str:
    """A reach's one cross section, in a few words for a title."""
    if isinstance(section, Trapezoid):
        slopes = (f"{section.left_slope:g}" if section.left_slope == section.right_slope
                  else f"{section.left_slope:g} and {section.right_slope:g}")
        return f"trapezoid {section.bottom_width:g} m at the bottom, side slopes {slopes}"
    return "a surveyed cross section"
