"""The CF-1.8 conventions of openchannel's NetCDF files, in one place.

What every variable is called and measured in (``VARIABLES``,
``STEP_VARIABLES``, and the CF standard names where the standard-name table
has one that means the same thing), the time units (``seconds since`` the
date of t = 0), the rules that keep a file CF- and classic-compatible (no
64-bit integers, no variable-length strings, no fill value on coordinates,
names of letters, digits and underscores), and the run's parameters written
as data that a program can read back.

Nothing here imports the model; xarray is imported only by the functions
that build Datasets.
"""

from __future__ import annotations

import datetime as _dt
import re
import sys
from typing import Optional

import numpy as np

from .._version import __version__

__all__ = ["DEFAULT_START", "FORMAT", "SNAPSHOT_DIMS", "STANDARD_NAMES", "STEP_VARIABLES", "VARIABLES",
           "attribute", "boundary_variables", "outlet_attributes", "encode", "history", "result_dataset",
           "safe_name", "source", "step_variables", "time_units", "BOUNDARY_STATIONS", "GAUGE_DIMS",
           "GAUGE_VARIABLES", "gauge_variables", "ENVELOPE_VARIABLES", "NETCDF_NAMES", "envelope_variables",
           "netcdf_name", "saved_variable", "SECTION_VARIABLES", "SECTION_SOURCES", "SECTION_STANDARD_NAMES",
           "section_attributes", "section_snapshots", "bed_meta", "geometry_json"]

#: The date of t = 0 when none is given, UTC.
DEFAULT_START = "1970-01-01 00:00:00"
#: Dimensions of the snapshot variables (h, u, q, stage, discharge, ...).
SNAPSHOT_DIMS = ("x", "time")
#: The on-disk format: NetCDF-4 files that keep to the classic data model, so
#: that every classic tool (and ``nccopy -k classic``) reads them.
FORMAT = "NETCDF4_CLASSIC"

#: Snapshot variables: name -> (units, long name), with CF unit strings.
VARIABLES = {
    "h": ("m", "water depth"),
    "u": ("m s-1", "depth-averaged velocity along the channel"),
    "q": ("m2 s-1", "discharge per unit width"),
    "stage": ("m", "water surface elevation"),
    "z": ("m", "bed elevation"),
    "discharge": ("m3 s-1", "discharge of the whole channel width"),
    "A": ("m2", "wetted cross-section area b h"),
    "Q": ("m3 s-1", "discharge Q = b q of the whole channel width, as the model carries it"),
    "width": ("m", "channel width (element mean)"),
}

#: Snapshot variables of a channel of cross sections, in place of the
#: rectangle's h, u, q, stage, discharge and width: name -> (units, long
#: name); each is the Result's attribute of ``SECTION_SOURCES``.
SECTION_VARIABLES = {
    "h": ("m", "water depth above the lowest point of the section"),
    "stage": VARIABLES["stage"],
    "A": ("m2", "wetted cross-section area"),
    "Q": ("m3 s-1", "discharge through the cross section"),
    "top_width": ("m", "width of the water surface across the section"),
    "hydraulic_radius": ("m", "hydraulic radius A / P, the wetted area over the wetted perimeter"),
    "velocity": ("m s-1", "mean velocity Q / A over the wetted section (regularised where nearly dry)"),
}
#: The Result's attribute that each of ``SECTION_VARIABLES`` holds.
SECTION_SOURCES = {"h": "h", "stage": "stage", "A": "A", "Q": "Q", "top_width": "top_width",
                   "hydraulic_radius": "hydraulic_radius", "velocity": "velocity"}
#: The NetCDF names of the snapshot variables whose own name would clash: q
#: per unit width beside Q of the whole width differ only by case, which CF
#: (2.3) advises against. Files written before the rename hold ``q``; the
#: readers take either.
NETCDF_NAMES = {"q": "unit_discharge"}


def netcdf_name(name: str) -> str:
    """The NetCDF name of snapshot variable ``name``."""
    return NETCDF_NAMES.get(name, name)


def saved_variable(ds, name: str):
    """Snapshot variable ``name`` of a run's Dataset under its NetCDF name,
    or its own (files written before the rename); KeyError if neither."""
    for key in (netcdf_name(name), name):
        if key in ds.variables:
            return ds[key]
    raise KeyError(f"the file has no variable {netcdf_name(name)!r}")


#: Envelope variables: name -> (units, long name, cell method over time);
#: the time each extreme was first reached is ``<name>_time``.
ENVELOPE_VARIABLES = {
    "max_stage": ("m", "highest water surface elevation over the run", "maximum"),
    "min_stage": ("m", "lowest water surface elevation over the run", "minimum"),
    "max_discharge": ("m3 s-1", "largest magnitude of the discharge of the whole width over the run",
                      "maximum"),
    "max_velocity": ("m s-1", "largest magnitude of the depth-averaged velocity over the run", "maximum"),
}


def envelope_variables(envelope, dim: str, start: str = DEFAULT_START) -> dict:
    """A run's `Envelope` as variables along ``dim`` (the elements): each
    extreme along (``dim``, ``envelope_time``), a time axis of one cell
    whose bounds are the interval it was taken over, with CF's
    ``cell_methods = "envelope_time: maximum"`` (or minimum), and the time
    it was first reached, in seconds since the start of the run
    (``<name>_time``, along ``dim``). ``ds.max_stage.squeeze()`` is the
    profile along the elements."""
    import xarray as xr

    # The interval the extremes are taken over, which the cell methods name
    # (CF 7.3): a time axis of one cell, [start, end] its bounds.
    out = {"envelope_time": xr.Variable(("envelope_time",), np.array([envelope.end], dtype=np.float64), {
        "standard_name": "time", "long_name": "end of the interval the envelope is taken over",
        "units": time_units(start), "calendar": "standard", "bounds": "envelope_time_bounds"}),
        "envelope_time_bounds": xr.Variable(("envelope_time", "nv"),
                                            np.array([[envelope.start, envelope.end]], dtype=np.float64))}
    for name, (units, long_name, method) in ENVELOPE_VARIABLES.items():
        attrs = {"long_name": long_name, "units": units, "cell_methods": f"envelope_time: {method}",
                 "comment": "taken after every step, not only at the output times"}
        if name.endswith("stage"):
            attrs["standard_name"] = STANDARD_NAMES["stage"]
        values = np.asarray(getattr(envelope, name), dtype=np.float64)[:, None]
        out[name] = xr.Variable((dim, "envelope_time"), values, attrs)
        out[f"{name}_time"] = xr.Variable(
            (dim,), np.asarray(getattr(envelope, f"{name}_time"), dtype=np.float64),
            {"long_name": f"time the {long_name.split(' over ')[0]} was first reached, since the start "
                          "of the run", "units": "s"})
    return out


#: CF standard names of the variables that have one. The table (version 93)
#: has none for a channel's depth, velocity, unit discharge or bed level
#: above an arbitrary datum (its "flood_water_*" and "sea_floor_*" names mean
#: water over normally dry land and the ocean floor); the water surface above
#: the model's datum and the channel's total discharge fit theirs exactly.
STANDARD_NAMES = {
    "stage": "water_surface_height_above_reference_datum",
    "discharge": "water_volume_transport_in_river_channel",
}

#: CF standard names of the section variables that have one: the discharge
#: through the section is the channel's total (a rectangle's ``discharge``).
SECTION_STANDARD_NAMES = {"stage": STANDARD_NAMES["stage"], "Q": STANDARD_NAMES["discharge"]}

#: Step diagnostics (``Diagnostics`` fields): name -> (units, long name).
STEP_VARIABLES = {
    "time": ("s", "time at the end of the step since the start of the run"),
    "dt": ("s", "time step"),
    "courant_dt": ("s", "smallest Courant limit"),
    "element": ("1", "element with the smallest Courant limit (-1: none)"),
    "courant_limited": ("1", "step set by the Courant limit"),
    "inflow": ("m3", "volume entering upstream and from lateral inflows (per metre of width when the width is 1)"),
    "outflow": ("m3", "volume leaving downstream (per metre of width when the width is 1)"),
    "volume": ("m3", "stored volume (per metre of width when the width is 1)"),
    "continuity_error": ("m3", "change in volume minus net inflow"),
}

# What a boundary's series imposes: attribute -> (variable word, units, what).
_SERIES = {
    "discharge": ("discharge", "m2 s-1", "discharge per unit width (positive downstream)"),
    "Q": ("Q", "m3 s-1", "discharge of the whole width (positive downstream)"),
    "stage": ("stage", "m", "water surface elevation"),
    "depth": ("depth", "m", "water depth"),
}


#: The names of the gauge stations at the two boundaries, upstream first.
BOUNDARY_STATIONS = ("upstream", "downstream")
#: Gauge variables (the time series at the stations and the boundaries):
#: name -> (units, long name), in the engine's order of a gauge row, and the
#: total discharge, ``width`` times q; the snapshot variables' own.
GAUGE_VARIABLES = {gauge: VARIABLES[snapshot] for gauge, snapshot in (
    ("stage", "stage"), ("depth", "h"), ("velocity", "u"), ("q", "q"), ("discharge", "discharge"))}
#: Dimensions of the gauge variables: CF's orthogonal multidimensional
#: representation of time series, one per station.
GAUGE_DIMS = ("station", "gauge_time")
# The gauges' coordinates: their time axis, the stations' x and names.
_GAUGE_COORDINATES = ("gauge_time", "station_x", "station")


def time_units(start: str = DEFAULT_START) -> str:
    """CF units of the time axis: seconds since ``start``."""
    return f"seconds since {start}"


def safe_name(name: str) -> str:
    """``name`` as a CF variable name: letters, digits and underscores,
    starting with a letter (``upstream.scale`` -> ``upstream_scale``)."""
    out = re.sub(r"[^A-Za-z0-9_]", "_", name)
    return out if out[:1].isalpha() else f"v_{out}"


def attribute(value):
    """A value as a classic-model attribute: ints as int32, bools as int8,
    floats as float64, the rest as text."""
    if isinstance(value, (bool, np.bool_)):
        return np.int8(value)
    if isinstance(value, (int, np.integer)):
        if not -2**31 <= int(value) < 2**31:
            return float(value)
        return np.int32(value)
    if isinstance(value, (float, np.floating)):
        return float(value)
    return str(value)


def source() -> str:
    """The ``source`` attribute of every file: the software and its version."""
    return (f"openchannel {__version__}: 1-D shallow-water equations of a rectangular channel, "
            "HLL fluxes with hydrostatic reconstruction")


def history(command: Optional[str] = None) -> str:
    """One line for the ``history`` attribute: when and by what the file was made."""
    when = _dt.datetime.now(_dt.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    if command is None:
        program = sys.argv[0] if sys.argv else ""
        by_command = program.endswith("openchannel") or program.endswith(
            ("openchannel/__main__.py", "openchannel\\__main__.py"))
        command = (" ".join(["openchannel", *sys.argv[1:]]) if by_command
                   else "openchannel (Python API)")
    return f"{when}: {command} (openchannel {__version__})"


def encode(ds):
    """Encodings that keep ``ds`` CF-1.8 and classic-compatible when it is
    written: no fill value on coordinates and bounds, 32-bit integers."""
    bounds = {ds[v].attrs.get("bounds") for v in ds.variables} - {None}
    for name, var in ds.variables.items():
        if name in ds.coords or name in bounds or name in ds.dims:
            var.encoding["_FillValue"] = None
        if var.dtype.kind in "iu" and var.dtype.itemsize > 4:
            var.encoding["dtype"] = "int32"
        if var.dtype.kind == "b":
            var.encoding["dtype"] = "int8"
    ds.attrs.update({k: attribute(v) for k, v in ds.attrs.items()})
    for var in ds.variables.values():
        var.attrs.update({k: attribute(v) if not isinstance(v, np.ndarray) else v
                          for k, v in var.attrs.items()})
    return ds


def _meta(name: str, table=VARIABLES, **more) -> dict:
    units, long_name = table[name]
    attrs = {"long_name": long_name, "units": units}
    standard = {id(VARIABLES): STANDARD_NAMES, id(SECTION_VARIABLES): SECTION_STANDARD_NAMES}.get(id(table), {})
    if name in standard:
        attrs["standard_name"] = standard[name]
    attrs.update(more)
    return attrs


def step_variables(d, table=STEP_VARIABLES) -> dict:
    """The step diagnostics ``d`` as ``step_<field>`` variables along
    ``step``, with the units and long names of ``table``."""
    data = {}
    for f, (units, long_name) in table.items():
        values = getattr(d, f)
        attrs = {"long_name": long_name, "units": units}
        if f == "courant_limited":
            values = np.asarray(values, dtype=np.int8)
            attrs = {"long_name": long_name, "flag_values": np.array([0, 1], dtype=np.int8),
                     "flag_meanings": "bound_or_output_time courant_limit"}
        elif f == "element":
            values = np.asarray(values, dtype=np.int32)
        data[f"step_{f}"] = (("step",), values, attrs)
    return data


def result_dataset(result, start: str = DEFAULT_START):
    """A framework `Result` as a CF-1.8 xarray Dataset: dimensions time, x
    and step (each with its coordinate), units, long names and standard
    names, Manning's n per element, the step diagnostics, and the run's
    settings and boundaries as attributes and data."""
    import xarray as xr

    data = {}
    shaped = getattr(result, "channel_sections", None) is not None
    # Along (x, time): CF places a dimension that is neither time nor a
    # geographic axis (distance along a channel is neither) before time.
    if shaped:  # a channel of cross sections: its own quantities, no width
        data.update(section_snapshots(result, SNAPSHOT_DIMS))
    else:
        for name in ("h", "u", "q", "stage", "discharge"):
            data[netcdf_name(name)] = (SNAPSHOT_DIMS, np.asarray(getattr(result, name)).T, _meta(name))
        for name in ("A", "Q"):
            if getattr(result, name, None) is not None:
                data[name] = (SNAPSHOT_DIMS, np.asarray(getattr(result, name)).T, _meta(name))
    data["z"] = (("x",), result.z, bed_meta(shaped))
    if not shaped:
        data["width"] = (("x",), np.broadcast_to(np.asarray(result.width, dtype=np.float64),
                                                 result.z.shape).copy(), _meta("width"))
    if shaped and result.channel_sections.own_manning:
        cs = result.channel_sections
        data["section_manning"] = (("x", "subsection"), cs.coefficients("manning", np.zeros(result.z.size)), {
            "long_name": "Manning roughness coefficient n of each subsection of the element's section (left "
                         "overbank, main channel, right overbank; one for a section without banks), in s m-1/3",
            "comment": "the conveyance of each subsection A_i R_i^(2/3) / n_i is summed"})
    elif getattr(result, "manning", None) is not None:
        data["manning"] = (("x",), result.manning,
                           {"long_name": "Manning roughness coefficient n, in s m-1/3",
                            "comment": ("friction slope S_f = Q |Q| / K^2, K = A R^(2/3) / n the section's "
                                        "conveyance" if shaped else "friction slope S_f = n^2 u |u| / h^(4/3)")
                                       + ". No units attribute: UDUNITS has no power -1/3 (it reads "
                                         "s m-1/3 as (s/m)/3)"})
    law = getattr(result, "friction_law", "manning")
    if law != "manning" and getattr(result, "friction_coefficient", None) is not None:
        from ..model.sources import FRICTION_LAWS

        units, long_name, _ = FRICTION_LAWS[law]
        data[law] = (("x",), result.friction_coefficient, {"long_name": long_name, "units": units})
    d = result.diagnostics
    data.update(step_variables(d))
    if getattr(result, "envelope", None) is not None:
        data.update(envelope_variables(result.envelope, "x", start))
    coords = {
        "time": ("time", np.asarray(result.times, dtype=np.float64),
                 {"standard_name": "time", "long_name": "time", "units": time_units(start),
                  "calendar": "standard", "axis": "T"}),
        "x": ("x", result.x, {"long_name": "distance along the channel (element centroid)",
                              "units": "m"}),
        "step": ("step", np.arange(d.steps, dtype=np.int32),
                 {"long_name": "time step number (from 0)", "units": "1"}),
    }
    attrs = {"Conventions": "CF-1.8", "source": source(), "initial_volume": d.initial_volume,
             "initial_volume_units": "m3", "start": start}
    if shaped:  # the sections themselves, from which a continued run rebuilds them
        attrs.update(section_attributes(result))
    elif np.ndim(result.width) == 0:  # a width that varies is the variable width (and width_nodes)
        attrs.update({"width": float(result.width), "width_units": "m"})
    settings = dict(getattr(result, "settings", {}) or {})
    attrs.update({k: v for k, v in settings.items()
                  if isinstance(v, (int, float, str, np.integer, np.floating))})
    ds = xr.Dataset(data, coords=coords, attrs=attrs)
    gauges = getattr(result, "gauges", None)
    if gauges is not None:
        for name, var in gauge_variables(gauges, start, sections=shaped).items():
            if name in _GAUGE_COORDINATES:
                ds.coords[name] = var
            else:
                ds[name] = var
    boundaries = getattr(result, "boundaries", ()) or ()
    for end, boundary in zip(("upstream", "downstream"), boundaries):
        ds.attrs[end] = boundary.kind  # its values: the variables named <end>_*
        for name, var in boundary_variables(end, boundary, result.times).items():
            ds[name] = var
        ds.attrs.update(outlet_attributes(end, boundary))
        if boundary.kind == "rating" and boundary.form == "table":
            dim = f"{end}_rating_points"
            ds[f"{end}_rating_h"] = xr.Variable((dim,), np.asarray(boundary.levels), {
                "long_name": f"{end} rating's {ds.attrs[f'{end}_rating_of']}", "units": "m"})
            ds[f"{end}_rating_q"] = xr.Variable((dim,), np.asarray(boundary.discharges), {
                "long_name": f"{end} rating's outflow per unit width", "units": "m2 s-1",
                "coordinates": f"{end}_rating_h"})
    lateral = getattr(result, "lateral", ()) or ()
    if lateral:  # how many; a continued run is given them again
        ds.attrs["lateral_inflows"] = len(lateral)
    return encode(ds)


def section_snapshots(result, dims) -> dict:
    """The snapshot variables of a run of cross sections (a channel's or a
    network's), along ``dims`` (the elements, then time): each of
    ``SECTION_VARIABLES``, the result's attribute of ``SECTION_SOURCES``."""
    return {name: (dims, np.asarray(getattr(result, attr)).T, _meta(name, SECTION_VARIABLES))
            for name, attr in SECTION_SOURCES.items()}


def bed_meta(sections: bool) -> dict:
    """The attributes of ``z``: the bed, or the lowest point of each element's cross section."""
    return _meta("z", **({"long_name": "elevation of the lowest point of the element's cross section"}
                         if sections else {}))


def geometry_json(section=None, sections=None) -> str:
    """A channel's or a reach's cross sections as JSON text: the one shape's
    ``as_dict``, or the surveyed sections' ``SectionSeries.as_dicts``;
    `openchannel.model.restart.geometry_from_json` reads it back."""
    import json

    return json.dumps(sections.as_dicts() if sections is not None else section.as_dict())


def section_attributes(result) -> dict:
    """A channel of sections' geometry as text attributes: ``section``, the
    JSON of the prismatic channel's shape (``as_dict``), or ``sections``,
    the JSON of the surveyed sections along it (``SectionSeries.as_dicts``);
    `openchannel.model.restart.saved_geometry` reads them back."""
    if getattr(result, "sections", None) is not None:
        return {"sections": geometry_json(sections=result.sections)}
    return {"section": geometry_json(result.section)}


def outlet_attributes(end: str, boundary) -> dict:
    """An outlet's relation as attributes ``<end>_<what>``: a normal depth's
    slope, friction law and coefficient; a rating's power law (a, b, h0)
    and what h is (a table goes into the variables ``<end>_rating_h`` and
    ``<end>_rating_q``); nothing for a critical depth or another boundary."""
    if boundary.kind == "normal_depth":
        return {f"{end}_slope": boundary.slope, f"{end}_friction_law": boundary.law,
                f"{end}_friction_coefficient": boundary.coefficient}
    if boundary.kind != "rating":
        return {}
    out = {f"{end}_rating_of": "depth" if boundary.is_depth else "stage"}
    if boundary.form == "power":
        out.update({f"{end}_rating_a": boundary.a, f"{end}_rating_b": boundary.b, f"{end}_rating_h0": boundary.h0})
    return out


def boundary_variables(end: str, boundary, times) -> dict:
    """The values a boundary imposes, as variables named ``<end>_<what>``:
    a scalar for a constant, a table along ``<end>_<what>_points`` with its
    times in ``<end>_<what>_time``, or, for a Python function of time, its
    values at the output times."""
    import xarray as xr

    out = {}
    series = []
    if boundary.kind == "discharge":
        series.append(("Q" if getattr(boundary, "total", False) else "discharge", boundary.discharge))
    level = getattr(boundary, "level", None)
    if level is not None:
        series.append(("depth" if boundary.is_depth else "stage", level))
    for what, ts in series:
        word, units, long_name = _SERIES[what]
        name = f"{end}_{word}"
        attrs = {"long_name": f"{end} boundary {long_name}", "units": units, "boundary": end,
                 "value_kind": ts.kind}
        if ts.kind == "constant":
            out[name] = xr.Variable((), np.float64(ts.constant), attrs)
        elif ts.kind == "table":
            dim = f"{name}_points"
            attrs["coordinates"] = f"{name}_time"
            out[f"{name}_time"] = xr.Variable(
                (dim,), ts.times, {"long_name": f"times of the {end} {word} table, since the "
                                                "start of the run", "units": "s"})
            out[name] = xr.Variable((dim,), ts.values, attrs)
        else:
            attrs["comment"] = "given as a function of time: its values at the output times"
            out[name] = xr.Variable(("time",), np.array([ts(float(t)) for t in times]), attrs)
    return out


def gauge_variables(table, start: str = DEFAULT_START, *, sections: bool = False) -> dict:
    """A `GaugeTable` as variables along ``station`` and ``gauge_time``:
    ``gauge_<quantity>`` (station, gauge_time) for each of
    ``GAUGE_VARIABLES``, with the stations' names as the coordinate
    ``station`` (the time series' ids in CF's sense, so that
    ``ds.gauge_stage.T.to_pandas()`` has a column per station, by name) and
    their positions ``station_x``. The time series keep CF's layout (H.2.1,
    one time axis for all stations). A run of cross sections has no q per
    unit width: its discharge is ``gauge_discharge`` alone (``sections``)."""
    import xarray as xr

    names = np.array(table.names, dtype=str)
    out = {
        "gauge_time": xr.Variable(("gauge_time",), np.asarray(table.times, dtype=np.float64),
                                  {"standard_name": "time", "long_name": "time of the gauge records",
                                   "units": time_units(start), "calendar": "standard"}),
        "station_x": xr.Variable(("station",), np.asarray(table.x, dtype=np.float64),
                                 {"long_name": "distance along the channel of the station", "units": "m"}),
        "station": xr.Variable(("station",), names,
                               {"long_name": "station name (upstream and downstream: the boundaries)",
                                "cf_role": "timeseries_id"}),
    }
    out["station"].encoding.update({"dtype": "S1", "char_dim_name": "station_name_length"})
    interval = getattr(table, "interval", None)
    when = ("every step" if interval is None else
            f"every {interval:g} s, linear in time between the steps around each")
    for name, (units, long_name) in GAUGE_VARIABLES.items():
        if sections and name == "q":
            continue
        attrs = {"long_name": f"{long_name} at the gauges", "units": units, "comment": f"recorded {when}"}
        if name in STANDARD_NAMES:
            attrs["standard_name"] = STANDARD_NAMES[name]
        out[f"gauge_{name}"] = xr.Variable(GAUGE_DIMS, np.asarray(getattr(table, name)).T, attrs)
    return out
