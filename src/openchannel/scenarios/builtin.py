"""The scenarios that ship with openchannel, by name.

All use g = 9.81 m/s2 and are frictionless unless stated. Those with an
exact solution carry it as ``scenario.analytic``.
"""

from __future__ import annotations

import dataclasses
from pathlib import Path
from typing import Callable, Dict

import numpy as np

from .. import analytic
from ..model.boundaries import Discharge, Reflective, Stage, TimeSeries, Transmissive
from .scenario import Channel, Constant, Formula, Initial, Limits, Numerics, Scenario, ScenarioError, \
    Slope, Table, load

__all__ = ["BUILTIN", "all_names", "builtin", "names", "resolve", "resolve_any"]

G = 9.81
_WET = dict(h_left=0.005, h_right=0.001, x_dam=5.0)


def _dam_break(name: str, h_right: float, solution, description: str) -> Scenario:
    return Scenario(
        name=name,
        description=description,
        channel=Channel(length=10.0, cells=200),
        bed=Constant(0.0),
        initial=Initial(
            depth=Table((0.0, _WET["x_dam"], _WET["x_dam"], 10.0),
                        (_WET["h_left"], _WET["h_left"], h_right, h_right)),
        ),
        upstream=Transmissive(),
        downstream=Transmissive(),
        end_time=6.0,
        output_times=(0.0, 2.0, 4.0, 6.0),
        g=G,
        analytic=solution,
    )


def dam_break_wet() -> Scenario:
    return _dam_break(
        "dam-break-wet", _WET["h_right"],
        analytic.Stoker(_WET["h_left"], _WET["h_right"], _WET["x_dam"], G),
        "Stoker: dam at x = 5 m of a 10 m flat channel, 5 mm of water upstream, 1 mm downstream",
    )


def dam_break_dry() -> Scenario:
    return _dam_break(
        "dam-break-dry", 0.0, analytic.Ritter(_WET["h_left"], _WET["x_dam"], G),
        "Ritter: dam at x = 5 m of a 10 m flat channel, 5 mm of water upstream, dry downstream",
    )


_BUMP = Formula(analytic.bump_bed, "max(0, 0.2 - 0.05 (x - 10)^2)")


def lake_at_rest() -> Scenario:
    return Scenario(
        name="lake-at-rest",
        description="Still water, stage 0.5 m, over a 0.2 m bump in a 25 m channel between walls",
        channel=Channel(length=25.0, cells=100),
        bed=_BUMP,
        initial=Initial(stage=Constant(0.5)),
        upstream=Reflective(),
        downstream=Reflective(),
        end_time=10.0,
        output_times=(0.0, 10.0),
        g=G,
        analytic=analytic.LakeAtRest(0.5, analytic.bump_bed),
    )


def bump_subcritical() -> Scenario:
    # Starts from a level surface at the downstream stage carrying the inflow
    # discharge. The bump disturbs it; the waves that this sends out are
    # partly reflected at both ends and die out slowly, and by t = 150 s the
    # flow is steady to well below the discretisation error at the
    # validation resolutions.
    return Scenario(
        name="bump-subcritical",
        description="Subcritical flow over a 0.2 m bump: 4.42 m2/s in, 2 m deep at the outlet",
        channel=Channel(length=25.0, cells=100),
        bed=_BUMP,
        initial=Initial(stage=Constant(2.0), discharge=Constant(4.42)),
        upstream=Discharge(4.42),
        downstream=Stage(2.0),
        end_time=150.0,
        output_times=(0.0, 2.0, 5.0, 150.0),
        g=G,
        analytic=analytic.SubcriticalBump(4.42, 2.0, analytic.bump_bed, 0.0, G),
    )


def normal_depth(q: float, manning: float, slope: float) -> float:
    """Depth of steady uniform flow per unit width in a wide channel:
    q = h^(5/3) sqrt(S) / n."""
    return float((manning * q / np.sqrt(slope)) ** 0.6)


def flood_wave() -> Scenario:
    slope, n, base = 0.001, 0.03, 0.5
    return Scenario(
        name="flood-wave",
        description="A flood hydrograph (0.5 -> 3 -> 0.5 m2/s) down a 2 km reach at slope 0.001, "
                    "Manning n = 0.03",
        channel=Channel(length=2000.0, cells=200, width=20.0),
        bed=Slope(slope, elevation=2.0),
        initial=Initial(depth=Constant(normal_depth(base, n, slope)), discharge=Constant(base)),
        upstream=Discharge(TimeSeries.from_columns((0.0, 300.0, 900.0, 1800.0, 3600.0),
                                                   (base, base, 3.0, base, base), "discharge")),
        downstream=Transmissive(),
        end_time=3600.0,
        output_times=(0.0, 600.0, 1200.0, 1800.0, 2400.0, 3000.0, 3600.0),
        numerics=Numerics(),
        manning=n,
        g=G,
        # stations a quarter, half and three quarters down the reach, and
        # the boundaries, every 10 s
        gauges=(("x500", 500.0), ("x1000", 1000.0), ("x1500", 1500.0)),
        gauge_interval=10.0,
    )


#: The built-in scenarios: name -> function that makes a new copy.
BUILTIN: Dict[str, Callable[[], Scenario]] = {
    "dam-break-wet": dam_break_wet,
    "dam-break-dry": dam_break_dry,
    "lake-at-rest": lake_at_rest,
    "bump-subcritical": bump_subcritical,
    "flood-wave": flood_wave,
}


def names():
    """The names of the built-in scenarios."""
    return tuple(BUILTIN)


def builtin(name: str) -> Scenario:
    """A new copy of the built-in scenario ``name``; KeyError names the choices."""
    try:
        return BUILTIN[name]()
    except KeyError:
        raise KeyError(f"no built-in scenario {name!r}; the built-in scenarios are "
                       f"{', '.join(BUILTIN)}") from None


def all_names():
    """The names of every built-in scenario, channels and networks."""
    from .network import BUILTIN_NETWORKS

    return (*BUILTIN, *BUILTIN_NETWORKS)


def _not_found(name: str) -> ScenarioError:
    return ScenarioError([f"not a built-in scenario ({', '.join(all_names())}) nor a scenario file"], name)


def resolve(name: str, limits: Limits = Limits()) -> Scenario:
    """A built-in channel scenario by name, or a channel scenario file by
    path, read within ``limits``."""
    if name in BUILTIN:
        return dataclasses.replace(builtin(name), limits=limits)
    path = Path(name)
    if path.suffix.lower() == ".toml" or path.exists():
        return load(path, limits)
    raise _not_found(name)


def resolve_any(name: str, limits: Limits = Limits()):
    """The scenario that ``name`` names, a channel (`Scenario`) or a network
    (`NetworkScenario`): a built-in one, or a file (a network file has
    ``[[reach]]`` tables). Both kinds have a ``name``, ``source``,
    ``numerics``, ``end_time``, ``output_times``, ``start``, ``inputs`` and
    ``with_options``."""
    from .network import BUILTIN_NETWORKS, builtin_network, is_network, parse_network
    from .scenario import parse, read_toml

    if name in BUILTIN:
        return dataclasses.replace(builtin(name), limits=limits)
    if name in BUILTIN_NETWORKS:
        return builtin_network(name, limits)
    path = Path(name)
    if not (path.suffix.lower() == ".toml" or path.exists()):
        raise _not_found(name)
    data = read_toml(path, limits)
    read = parse_network if is_network(data) else parse
    try:
        return read(data, name=path.stem, base=path.parent, source=str(path), limits=limits)
    except RecursionError:
        raise ScenarioError(["is nested too deeply to be a scenario"], str(path)) from None
