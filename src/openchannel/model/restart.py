"""What a run's NetCDF file holds to continue it: the state at an output
time and the boundaries as the file records them."""

from __future__ import annotations

from typing import Optional

import numpy as np

from .._numbers import plain
from ..outputs.cf import saved_variable

__all__ = ["saved_state", "saved_model_state", "saved_geometry", "saved_reach_geometry", "geometry_from_json",
           "boundary_from"]


def saved_geometry(ds) -> dict:
    """The cross sections a run's NetCDF file holds, as `Simulation` takes
    them: ``{"section": shape}``, ``{"sections": SectionSeries}``, or ``{}``
    for a rectangular channel. ValueError when the attribute is not one that
    a run writes."""
    for key in ("section", "sections"):
        if key in ds.attrs:
            return geometry_from_json(str(ds.attrs[key]), f"the file's {key} attribute")
    return {}


def saved_reach_geometry(ds) -> dict:
    """The cross sections of every reach a network run's NetCDF file holds
    (its ``reach_section``), as `Reach` takes them: reach name ->
    ``{"section": shape}`` or ``{"sections": SectionSeries}``; ``{}`` for a
    network of rectangles. ValueError when a text is not one a run writes."""
    if "reach_section" not in ds:
        return {}
    names = [str(n) for n in np.asarray(ds["reach_name"].values).tolist()]
    texts = [str(t) for t in np.asarray(ds["reach_section"].values).tolist()]
    return {name: geometry_from_json(text, f"reach {name!r}'s reach_section") for name, text in zip(names, texts)}


def geometry_from_json(text: str, what: str) -> dict:
    """``{"section": shape}`` from the JSON object of one shape, or
    ``{"sections": SectionSeries}`` from the JSON array of surveyed sections
    (see ``outputs.cf.geometry_json``); ValueError naming ``what`` otherwise."""
    import json

    from .sections import SectionSeries, section_from_dict

    try:
        given = json.loads(text)
        if isinstance(given, list):
            return {"sections": SectionSeries.from_dicts(given)}
        return {"section": section_from_dict(given)}
    except (ValueError, TypeError, KeyError, AttributeError) as e:
        raise ValueError(f"{what} is not the JSON text of a run's cross sections: {e}") from None


def saved_state(ds, at: Optional[float] = None):
    """(time, node coordinates, depth, discharge per unit width, or Q of a
    channel of cross sections) that a run's NetCDF file
    (an open Dataset, times not decoded) holds at its output time ``at``
    (default: the last). ValueError when ``at`` is not one of them."""
    times = np.asarray(ds["time"].values, dtype=np.float64)
    if at is None:
        k = times.size - 1
    else:
        found = np.flatnonzero(times == float(at))
        if not found.size:
            raise ValueError(f"at = {plain(at)} s is not an output time of the file: {plain(times.tolist())}")
        k = int(found[0])
    # a channel of sections carries Q of the whole section, which it writes alone
    flow = ds["Q"] if "section" in ds.attrs or "sections" in ds.attrs else saved_variable(ds, "q")
    return (float(times[k]), np.asarray(ds["x_nodes"].values, dtype=np.float64),
            np.asarray(ds["h"].isel(time=k).values, dtype=np.float64),
            np.asarray(flow.isel(time=k).values, dtype=np.float64))


def saved_model_state(ds, t: float):
    """(A, Q) that a run's NetCDF file holds at its output time t, or None
    (a file without them, from a run per unit width)."""
    if "A" not in ds or "Q" not in ds:
        return None
    k = int(np.flatnonzero(np.asarray(ds["time"].values, dtype=np.float64) == t)[0])
    return tuple(np.asarray(ds[name].isel(time=k).values, dtype=np.float64) for name in ("A", "Q"))


def boundary_from(ds, end: str):
    """The boundary of ``end`` as a run's NetCDF file records it."""
    from .boundaries import Discharge, NormalDepth, Rating, Stage, TimeSeries, make_boundary

    kind = str(ds.attrs.get(end, ""))

    def series(word: str):
        name = f"{end}_{word}"
        if name not in ds:
            return None
        var = ds[name]
        how = var.attrs.get("value_kind")
        if how == "constant":
            return float(var.values)
        if how == "table":
            return TimeSeries.from_columns(np.asarray(ds[f"{name}_time"].values, dtype=np.float64),
                                          np.asarray(var.values, dtype=np.float64))
        raise ValueError(f"the {end} boundary's {word} was a function of time, which the file holds "
                         f"only at its output times; give {end}= to continue the run")

    if kind in ("reflective", "transmissive", "critical_depth"):
        return make_boundary(kind)
    a = ds.attrs
    if kind == "normal_depth":
        return NormalDepth(float(a[f"{end}_slope"]),
                           **{str(a[f"{end}_friction_law"]): float(a[f"{end}_friction_coefficient"])})
    if kind == "rating":
        of = str(a[f"{end}_rating_of"])
        if f"{end}_rating_h" in ds:
            return Rating(np.column_stack([np.asarray(ds[f"{end}_rating_h"].values, dtype=np.float64),
                                           np.asarray(ds[f"{end}_rating_q"].values, dtype=np.float64)]), of=of)
        return Rating(a=float(a[f"{end}_rating_a"]), b=float(a[f"{end}_rating_b"]),
                      h0=float(a[f"{end}_rating_h0"]), of=of)
    level = {w: series(w) for w in ("stage", "depth")}
    level = {w: v for w, v in level.items() if v is not None}
    if kind == "stage":
        return Stage(**level)
    if kind == "discharge":
        total = series("Q")
        return Discharge(Q=total, **level) if total is not None else Discharge(q=series("discharge"), **level)
    raise ValueError(f"the file does not say what the {end} boundary was; give {end}=")
