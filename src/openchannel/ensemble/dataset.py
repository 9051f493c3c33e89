"""The members' outcomes as one xarray Dataset, its summary and its file.

The Dataset keeps to the classic NetCDF data model, so that any NetCDF tool
reads the file (``nccopy -k classic`` converts it as it is): integers are
32-bit, texts are written as fixed-width character arrays, and every name is
a CF-safe one. A parameter whose name has a dot (``upstream.scale``) is the
coordinate ``upstream_scale``, with the parameter's own name in its
``parameter`` attribute.
"""

from __future__ import annotations

import re
from numbers import Integral, Real
from pathlib import Path
from typing import List, Optional, Sequence

import numpy as np

from ..outputs import cf
from ..scenarios.scenario import Scenario
from .parameters import PARAMETERS, Member

__all__ = ["MEMBER_VARIABLES", "NETWORK_VARIABLES", "VARIABLES", "assemble", "failures", "summary", "variable_name",
           "write_netcdf"]

# name: (units, long name); each is (member, x).
#: Per-member, per-element variables of the ensemble Dataset: name -> (units, long name).
VARIABLES = {
    "z": ("m", "bed elevation"),
    "peak_stage": ("m", "highest water surface elevation over the run"),
    "time_of_peak_stage": ("s", "first time the highest water surface was reached"),
    "peak_discharge": ("m3 s-1", "largest discharge of the whole width over the run "
                                 "(positive downstream)"),
    "time_of_peak_discharge": ("s", "first time the largest discharge was reached"),
    "final_h": ("m", "water depth at the end of the run"),
    "final_u": ("m s-1", "depth-averaged velocity at the end of the run"),
    "final_q": ("m2 s-1", "discharge per unit width at the end of the run"),
    "final_stage": ("m", "water surface elevation at the end of the run"),
}
# name: (units, long name, type); each is (member,). Integers are -1 for a
# failed member, numbers NaN.
#: Per-member diagnostics of the ensemble Dataset: name -> (units, long name).
MEMBER_VARIABLES = {
    "final_time": ("s", "time at the end of the run", float),
    "channel_width": ("m", "channel width", float),
    "steps": ("1", "number of time steps (-1: failed)", int),
    "dt_min": ("s", "smallest time step", float),
    "dt_min_element": ("1", "element whose Courant limit set the smallest step (-1: none)", int),
    "dt_max": ("s", "largest time step", float),
    "dt_max_element": ("1", "element whose Courant limit set the largest step (-1: none)", int),
    "total_continuity_error": ("m3", "change in volume minus net inflow", float),
    "relative_continuity_error": ("1", "continuity error over the largest volume", float),
}

def variable_name(parameter: str) -> str:
    """The CF-safe name of a parameter's coordinate: ``upstream.scale`` is
    ``upstream_scale``, ``manning@0:500`` ``manning_0_500``."""
    return re.sub(r"[^A-Za-z0-9_]", "_", parameter)


def _integers(values) -> np.ndarray:
    return np.array(values, dtype=np.int32)


def _texts(values) -> np.ndarray:
    return np.array([str(v) for v in values], dtype=object)


#: Per-member variables of a network's ensemble Dataset: name -> (dimension
#: after ``member``, units, long name): a channel's per element, and the
#: junctions' and structures'.
NETWORK_VARIABLES = {
    **{name: ("element", units, long_name) for name, (units, long_name) in VARIABLES.items()},
    "peak_junction_level": ("junction", "m", "highest junction water level over the run"),
    "final_structure_discharge": ("structure", "m3 s-1", "discharge through the structure at the end "
                                                         "(positive along its reach)"),
}


def _layout(scenario):
    """(sizes by dimension, coordinates, variables, the parameters' long
    names and units, the diagnostics) of the Dataset. A channel and a
    network take one path, over the model that runs the scenario (a
    channel is a network of one reach): the elements' dimension is a
    channel's ``x`` and a network's ``element``, which also has its reaches,
    junctions and structures."""
    from ..scenarios.network import build_model

    model = build_model(scenario, threads=1)  # only its layout is read
    mesh = model.mesh
    if scenario.kind != "network":
        sizes = {"x": mesh.size}
        coords = {"x": ("x", mesh.centroids.copy(),
                        {"units": "m", "long_name": "distance along the channel (element centroid)"})}
        variables = {name: ("x", units, long_name) for name, (units, long_name) in VARIABLES.items()}
        if scenario.sections is not None or scenario.channel.section is not None:
            # a channel of cross sections has no width: its discharge is the whole section's
            variables["final_q"] = ("x", "m3 s-1", "discharge at the end of the run")
        return (sizes, coords, variables, lambda name: PARAMETERS[name].help,
                lambda name: _parameter_units(scenario, name), MEMBER_VARIABLES)
    sizes = {"element": mesh.size, "junction": len(model.junctions), "structure": len(model.structures)}
    coords = {
        "x": ("element", mesh.centroids.copy(), {"units": "m", "long_name": "distance along the reach "
                                                                            "(element centroid)"}),
        "reach_index": ("element", _integers(mesh.reach_index),
                        {"units": "1", "long_name": "index of the element's reach in reach_name"}),
        "reach_name": ("reach", _texts(r.name for r in model.reaches), {"long_name": "reach name"}),
        "junction_name": ("junction", _texts(j.name for j in model.junctions), {"long_name": "junction name"}),
        "structure_name": ("structure", _texts(s.name for s in model.structures),
                           {"long_name": "structure name"}),
    }
    diagnostics = {k: v for k, v in MEMBER_VARIABLES.items() if k != "channel_width"}
    variables = dict(NETWORK_VARIABLES)
    if any(r.channel_sections is not None for r in model.reaches):
        # a network of cross sections has no width: its discharge is the whole section's
        variables["final_q"] = ("element", "m3 s-1", "discharge at the end of the run")
    return sizes, coords, variables, _network_parameter_help, _network_parameter_units, diagnostics


_UNITS = {"storage": "m2", "manning": None, "chezy": "m1/2 s-1", "darcy": "1", "coefficient": "1",
          "entrance_loss": "1", "exit_loss": "1"}


def _network_parameter_help(name: str) -> str:
    """The long name of a network parameter's coordinate."""
    from ..scenarios.network import split_parameter

    kind, item, key = split_parameter(name)
    return f"{key} of {kind} {item}"


def _network_parameter_units(name: str) -> Optional[str]:
    """UDUNITS units of a network parameter (m unless named otherwise)."""
    key = name.rpartition(".")[2]
    if ".section." in name:  # a trapezoid's slopes are ratios; a section's n has no UDUNITS form
        return None if ".section.manning" in name else "1" if key.endswith("slope") else "m"
    return _UNITS.get(key, "m")


def assemble(scenario: Scenario, members: List[Member], outcomes: Sequence[Optional[dict]]):
    """The Dataset of the members that have an outcome (a member without one
    did not finish: the Dataset is then partial, which its ``status``
    attribute says). A failed member has NaN results and -1 counts."""
    import xarray as xr

    rows = [i for i, o in enumerate(outcomes) if o is not None]
    done = [outcomes[i] for i in rows]
    ok = [o["status"] == "ok" for o in done]
    sizes, coords, variables, help_of, units_of, diagnostics = _layout(scenario)
    data = {}
    for name, (dim, units, long_name) in variables.items():
        values = np.full((len(rows), sizes[dim]), np.nan)
        for k, o in enumerate(done):
            if ok[k]:
                values[k] = o[name]
        data[name] = (("member", dim), values, {"units": units, "long_name": long_name})
    for name, (units, long_name, kind) in diagnostics.items():
        if kind is int:
            values = _integers([o[name] if ok[k] else -1 for k, o in enumerate(done)])
        else:
            values = np.array([o[name] if ok[k] else np.nan for k, o in enumerate(done)],
                              dtype=np.float64)
        data[name] = (("member",), values, {"units": units, "long_name": long_name})
    data["attempts"] = (("member",), _integers([o.get("attempts", 1) for o in done]),
                        {"units": "1", "long_name": "times the member was sent to the cluster "
                                                    "(more than once: its task was lost)"})
    data["status"] = (("member",), _texts(o["status"] for o in done),
                      {"long_name": "ok, or failed (see error)"})
    data["error"] = (("member",), _texts(o["error"] for o in done),
                     {"long_name": "why the member failed"})
    coords = {"member": ("member", _integers(rows), {"long_name": "ensemble member", "units": "1"}),
              **coords}
    varied = list(dict.fromkeys(k for p in members for k in p))
    for name in varied:
        attrs = {"long_name": help_of(name), "parameter": name}
        units = units_of(name)
        if units is not None:
            attrs["units"] = units
        coords[variable_name(name)] = ("member", _coordinate([members[i].get(name) for i in rows]), attrs)
    m = len(members)
    status = "complete" if len(rows) == m else \
        f"partial: interrupted with {len(rows)} of the {m} members finished"
    attrs = {
        "Conventions": "CF-1.8",
        "title": f"openchannel ensemble: {scenario.name}",
        "source": cf.source(),
        "history": cf.history(),
        "scenario": scenario.name,
        "status": status,
        "parameters": ", ".join(varied),
        "members": len(rows),
        "succeeded": sum(ok),
        "failed": len(rows) - sum(ok),
    }
    return xr.Dataset(data, coords=coords, attrs=attrs)


def _parameter_units(scenario: Scenario, name: str) -> Optional[str]:
    """The UDUNITS units of a parameter's values; None for text, and for
    Manning's n, whose s m^-1/3 UDUNITS cannot write."""
    if name.endswith(".value"):
        b = getattr(scenario, name.split(".")[0])
        return ("m3 s-1" if b.total else "m2 s-1") if b.kind == "discharge" else "m"
    return {"g": "m s-2", "end": "s", "cfl": "1", "order": "1", "max_dt": "s", "width": "m",
            "initial.depth": "m", "initial.stage": "m", "initial.discharge": "m2 s-1", "initial.Q": "m3 s-1",
            "upstream.Q": "m3 s-1", "downstream.Q": "m3 s-1",
            "upstream.scale": "1", "downstream.scale": "1", "bed.slope": "1",
            "bed.elevation": "m", "upstream.b": "1", "downstream.b": "1", "upstream.h0": "m",
            "downstream.h0": "m"}.get(name)


def _coordinate(values: list) -> np.ndarray:
    given = [v for v in values if v is not None]
    if all(isinstance(v, Integral) and not isinstance(v, bool) for v in given) \
            and len(given) == len(values):
        return _integers(values)
    if all(isinstance(v, Real) and not isinstance(v, bool) for v in given):
        return np.array([np.nan if v is None else float(v) for v in values])
    return _texts("" if v is None else v for v in values)


def _parameters(ds) -> dict:
    """Parameter name: coordinate name, in the order the members gave them."""
    by_name = {ds[c].attrs["parameter"]: c for c in ds.coords if "parameter" in ds[c].attrs}
    order = [n for n in ds.attrs.get("parameters", "").split(", ") if n in by_name]
    return {n: by_name[n] for n in order}


def _plain(value):
    return value.item() if isinstance(value, np.generic) else value


def failures(ds) -> List[tuple]:
    """(member, parameters it sets, error) of every failed member."""
    names = _parameters(ds)
    out = []
    for i in np.flatnonzero(ds["status"].values == "failed"):
        params = {n: _plain(ds[c].values[i]) for n, c in names.items()}
        params = {n: v for n, v in params.items() if v != "" and v == v}  # not NaN
        out.append((int(ds["member"].values[i]), params, str(ds["error"].values[i])))
    return out


def summary(ds) -> str:
    """Counts of the members that ran, failed and were run again, each
    failure with its parameters, and the highest peak stage over the
    ensemble."""
    lines = [f"{ds.attrs['scenario']} ensemble: {ds.attrs['members']} members, "
             f"{ds.attrs['succeeded']} succeeded, {ds.attrs['failed']} failed"]
    again = int(np.count_nonzero(ds["attempts"].values > 1))
    if again:
        lines.append(f"  {again} member(s) sent to the cluster again after their task was lost")
    for member, params, error in failures(ds):
        text = ", ".join(f"{k}={v}" for k, v in params.items())
        lines.append(f"  member {member} ({text}) failed: {error}")
    if ds.attrs["succeeded"]:
        peak = ds["peak_stage"]
        i, k = np.unravel_index(int(np.nanargmax(peak.values)), peak.shape)
        where = f" of reach {ds['reach_name'].values[int(ds['reach_index'].values[k])]}" \
            if "reach_index" in ds else ""
        lines.append(f"  highest peak stage {float(peak.values[i, k]):.4g} m at "
                     f"x = {float(ds['x'].values[k]):.4g} m{where} in member {int(ds['member'].values[i])}")
    return "\n".join(lines)


def write_netcdf(ds, path) -> Path:
    """The Dataset to a NetCDF file in the classic data model, written under
    a temporary name and renamed when complete."""
    from ..outputs.writers import atomic_path, netcdf_bytes

    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    # no fill values on coordinates, 32-bit integers, classic attributes
    ds = cf.encode(ds.copy())
    # made in memory and written by Python: a full disk is an OSError, not
    # a failure inside HDF5
    data = netcdf_bytes(ds)
    with atomic_path(path) as tmp, open(tmp, "wb") as f:
        f.write(data)
    return path
