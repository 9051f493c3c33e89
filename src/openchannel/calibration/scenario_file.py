"""The calibrated scenario as a scenario file (TOML) that `load` reads back.

Every part of a channel scenario is written in the file's own keys: the
channel, the bed (a slope or a table; a Python formula is written as its
values at the nodes, linear in between), the initial water, the
boundaries, the friction (friction zones as ``[[friction.zone]]`` tables),
lateral inflows, numerics, times and gauges. Tables are written inline, so
the file stands on its own, without the CSV files of the original.
"""

from __future__ import annotations

import math
from typing import Mapping, Optional

import numpy as np

from ..scenarios.zones import FrictionZones
from ..model.boundaries import CriticalDepth, Discharge, NormalDepth, Rating, Reflective, Stage, TimeSeries, \
    Transmissive
from ..scenarios.data import Steps
from ..scenarios.scenario import Constant, Slope, Table

__all__ = ["CannotWrite", "scenario_toml"]


class CannotWrite(ValueError):
    """A part of the scenario that a scenario file cannot hold."""


def _floats(values) -> list:
    return [float(v) for v in np.asarray(values, dtype=float)]


def _profile(p, nodes, key: str = "value"):
    if isinstance(p, Constant):
        return float(p.value)
    if isinstance(p, Table):
        return {"x": _floats(p.x), key: _floats(p.value)}
    if callable(p):  # a Slope or a formula: its values at the nodes, linear between
        return {"x": _floats(nodes), key: _floats(p(nodes))}
    raise CannotWrite(f"a profile {p!r}")


def _series(series: TimeSeries, column: str, what: str):
    if series.kind == "constant":
        return {"value": float(series.constant)}
    if series.kind == "table":
        return {"hydrograph": {"t": _floats(series.times), column: _floats(series.values)}}
    raise CannotWrite(f"{what}: a Python function of time")


def _boundary(b, what: str) -> dict:
    if isinstance(b, Reflective):
        return {"type": "reflective"}
    if isinstance(b, Transmissive):
        return {"type": "transmissive"}
    if isinstance(b, Discharge) and b.level is None:
        column = "Q" if b.total else "q"
        out = {"type": "discharge", **_series(b.discharge, column, what)}
        if b.total and "value" in out:
            out = {"type": "discharge", "Q": out["value"]}
        return out
    if isinstance(b, Stage):
        if b.is_depth:
            raise CannotWrite(f"{what}: a depth boundary")
        return {"type": "stage", **_series(b.level, "stage", what)}
    if isinstance(b, CriticalDepth):
        return {"type": "critical_depth"}
    if isinstance(b, NormalDepth):
        return {"type": "normal_depth", "slope": float(b.slope), b.law: float(b.coefficient)}
    if isinstance(b, Rating):
        of = {"of": "depth" if b.is_depth else "stage"}
        if b.form == "table":
            return {"type": "rating", "table": {"h": _floats(b.levels), "q": _floats(b.discharges)}, **of}
        return {"type": "rating", "a": float(b.a), "b": float(b.b), "h0": float(b.h0), **of}
    raise CannotWrite(f"{what}: a {getattr(b, 'kind', type(b).__name__)} boundary")


def _friction(scenario) -> dict:
    if scenario.friction is not None:
        return {scenario.friction[0]: float(scenario.friction[1])}
    n = scenario.manning
    if isinstance(n, FrictionZones):
        if not isinstance(n.base, (int, float)):
            raise CannotWrite("friction zones over a varying Manning's n")
        return {"manning": float(n.base),
                "zone": [{"start": float(a), "end": float(b), "manning": float(v)} for a, b, v in n.zones]}
    if np.ndim(n) != 0:
        raise CannotWrite("a Manning's n per element")
    return {"manning": float(n)}


def _lateral(item, k: int) -> dict:
    if item.kind == "point":
        return {"x": float(item.x), **_series(item.series, "q", f"lateral[{k}]")}
    return {"start": float(item.start), "end": float(item.end), **_series(item.series, "rate", f"lateral[{k}]")}


def scenario_data(scenario) -> dict:
    """The scenario's TOML tables; CannotWrite names a part no file holds."""
    if scenario.kind == "network":
        raise CannotWrite("a network scenario")
    if getattr(scenario, "structures", ()):
        raise CannotWrite("structures in a channel")
    c = scenario.channel
    nodes = c.node_x()
    channel = {"nodes": _floats(nodes)} if c.nodes is not None else \
        {"length": float(c.length), "cells": int(c.cells), "origin": float(c.origin)}
    if isinstance(c.width, Table):
        channel["width"] = {"x": _floats(c.width.x), "b": _floats(c.width.value)}
    elif np.ndim(c.width) == 0:
        channel["width"] = float(c.width)
    else:
        channel["width"] = {"elements": _floats(c.width)}
    bed = scenario.bed
    if isinstance(bed, Slope) and bed.origin == float(nodes[0]):
        bed_table = {"slope": float(bed.slope), "elevation": float(bed.elevation)}
    elif isinstance(bed, Steps):
        bed_table = {"elements": _floats(bed.levels)}
    else:
        bed_table = _profile(bed, nodes, "z")
        bed_table = {"x": bed_table["x"], "z": bed_table["z"]} if isinstance(bed_table, dict) else \
            {"x": [float(nodes[0]), float(nodes[-1])], "z": [bed_table, bed_table]}
    init = scenario.initial
    initial = {"stage": _profile(init.stage, nodes)} if init.stage is not None else \
        {"depth": _profile(init.depth, nodes)}
    initial["discharge"] = _profile(init.discharge, nodes)
    n = scenario.numerics
    numerics = {"order": n.order, "scheme": n.scheme, "limiter": n.limiter}
    for key in ("cfl", "max_dt", "max_steps", "steady"):
        if getattr(n, key) is not None:
            numerics[key] = getattr(n, key)
    time = {"end": float(scenario.end_time), "outputs": _floats(scenario.output_times),
            "start": scenario.start.replace(" ", "T") + "Z"}
    if scenario.gauge_interval is not None:
        time["gauge_interval"] = float(scenario.gauge_interval)
    data = {"name": scenario.name, "description": scenario.description, "g": float(scenario.g),
            "channel": channel, "bed": bed_table, "initial": initial}
    friction = _friction(scenario)
    if friction != {"manning": 0.0}:
        data["friction"] = friction
    data["boundary"] = {"upstream": _boundary(scenario.upstream, "boundary.upstream"),
                        "downstream": _boundary(scenario.downstream, "boundary.downstream")}
    if scenario.lateral:
        data["lateral"] = [_lateral(item, k) for k, item in enumerate(scenario.lateral)]
    data["numerics"] = numerics
    data["time"] = time
    if scenario.gauges:
        data["gauge"] = [{"name": name, "x": float(x)} for name, x in scenario.gauges]
    return data


def scenario_toml(scenario, best: Mapping[str, float], header: Optional[str] = None) -> str:
    """The calibrated scenario's file: a comment naming the fitted values,
    then the tables."""
    import tomli_w

    lines = [f"# {scenario.name}, calibrated by openchannel calibrate:"]
    lines.extend(f"#   {name} = {value!r}" for name, value in best.items())
    if header:
        lines.extend(f"# {line}" for line in header.splitlines())
    data = scenario_data(scenario)
    if not all(math.isfinite(v) for v in best.values()):
        raise CannotWrite("a fitted value that is not finite")
    return "\n".join(lines) + "\n\n" + tomli_w.dumps(data)
