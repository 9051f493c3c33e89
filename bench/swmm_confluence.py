"""A flood through a three-reach confluence, side by side with EPA SWMM's dynamic wave.

    python bench/swmm_confluence.py [--cells 25 50 100 200 400] [--json bench/swmm_confluence.json]

The network: two tributaries, north and south (3 km each), meet the main
river (5 km) at a confluence; every bed falls at 1e-3, Manning n = 0.03. A
flood comes down the north tributary (3 to 30 m3/s in the first hour, back to
3 m3/s at 3 h), the south one carries 2 m3/s; the main river's outlet is at
normal depth; 6 h are run, from the normal depths of the base flows. The
peak discharge at the outlet with its time, and the highest depth half way
down the main river, are compared, for three geometries:

* rectangles 6, 5 and 10 m wide with the wide channel's friction, R = h
  (openchannel ``radius="wide"``; SWMM made wide: 100 times the widths and
  the discharges, its peak divided by 100), as the issue compared them;
* the same rectangles with R = A / P (openchannel ``radius="hydraulic"``, SWMM
  as it is);
* trapezoids 4, 3 and 6 m at the bottom with side slopes 2 to 1
  (openchannel ``section=oc.Trapezoid(...)`` on every reach, SWMM
  TRAPEZOIDAL).

* openchannel: a `Network` of three reaches of N elements each, its defaults
  (second order, the four-stage SSP-RK3), a `Junction` without storage, the
  outlet `NormalDepth`; gauges at the main river's end and middle every 10 s.
* SWMM (swmm-toolkit, the engine of EPA SWMM 5.2): N conduits per reach
  between junctions, the confluence one junction node, DYNWAVE with no
  inertial damping, a fixed routing step of 1 s, a NORMAL outfall, the
  normal-flow limit by the Froude number only (as in bench/swmm_reach.py);
  the flow of the main river's last conduit and the depth of its middle node
  after every routing step.

Each code runs at doubling resolutions, for its own convergence; the time is
the wall time of the run alone. The figures go to the JSON file and are
printed.
"""

import json
import math
import sys
import time
from pathlib import Path

import numpy as np

import openchannel as oc
from openchannel.model.network import Junction, Network, Reach

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from report import machine  # noqa: E402
from swmm_reach import step_swmm, swmm_arguments  # noqa: E402

SLOPE, MANNING, END = 1e-3, 0.03, 21600.0
FLOOD = [(0.0, 3.0), (3600.0, 30.0), (10800.0, 3.0), (21600.0, 3.0)]  # (s, m3/s) down the north tributary
SOUTH = 2.0  # m3/s
#: name: (length m, elevation of its start m, rectangle width m, trapezoid bottom width m)
REACHES = {"north": (3000.0, 8.0, 6.0, 4.0), "south": (3000.0, 8.0, 5.0, 3.0), "main": (5000.0, 5.0, 10.0, 6.0)}
SIDE_SLOPE = 2.0
BASE = {"north": FLOOD[0][1], "south": SOUTH, "main": FLOOD[0][1] + SOUTH}


def shape_of(name, geometry, scale=1.0):
    """The reach's cross section: a rectangle (a trapezoid with upright
    sides, ``scale`` times as wide) or the trapezoid."""
    _, _, width, bottom = REACHES[name]
    if geometry == "trapezoid":
        return oc.Trapezoid(bottom, side_slope=SIDE_SLOPE)
    return oc.Trapezoid(width * scale, side_slope=0.0)


def normal_depth(name, geometry, scale=1.0):
    """The reach's normal depth (m) of its base flow, R = h for "wide"."""
    q = BASE[name] * scale
    if geometry == "wide":
        return (q * MANNING / (REACHES[name][2] * scale * math.sqrt(SLOPE))) ** 0.6
    return shape_of(name, geometry, scale).normal_depth(q, SLOPE, "manning", MANNING)


def run_openchannel(cells, geometry):
    """openchannel's run of the network: ``geometry`` "wide" or "hydraulic"
    (rectangles) or "trapezoid"; each reach of ``cells`` elements."""
    reaches = []
    for name, (length, top, width, _) in REACHES.items():
        given = ({"section": shape_of(name, geometry)} if geometry == "trapezoid" else {"width": width})
        ends = {}
        if name == "north":
            ends["upstream"] = oc.Discharge(Q=oc.TimeSeries([list(p) for p in FLOOD]))
        elif name == "south":
            ends["upstream"] = oc.Discharge(Q=SOUTH)
        else:
            ends["downstream"] = oc.NormalDepth(SLOPE, manning=MANNING)
        q0 = BASE[name] if geometry == "trapezoid" else BASE[name] / width  # Q of a section, q of a rectangle
        reaches.append(Reach(name, length=length, cells=cells, bed=lambda x, t=top: t - SLOPE * x,
                                              depth=normal_depth(name, geometry), discharge=q0, manning=MANNING,
                                              **given, **ends))
    junction = Junction("confluence", ["north:end", "south:end", "main:start"])
    net = Network(reaches, [junction],
                                   radius="hydraulic" if geometry != "wide" else "wide")
    length = REACHES["main"][0]
    start = time.perf_counter()
    result = net.run(END, gauges={"outlet": f"main:{length}", "middle": f"main:{length / 2}"}, gauge_interval=10.0)
    seconds = time.perf_counter() - start
    g = result.gauges
    q = np.asarray(g.discharge)[:, list(g.names).index("outlet")]
    k = int(np.argmax(q))
    depth = float(np.max(np.asarray(g.depth)[:, list(g.names).index("middle")]))
    return {"peak": float(q[k]), "time_min": float(g.times[k]) / 60.0, "middle_depth": depth,
            "seconds": seconds}


def swmm_input(conduits, geometry, scale):
    """The network as a SWMM input file: junctions along each reach, the
    confluence node C, the outfall OUT; every reach in ``conduits`` conduits."""
    lines = ["[TITLE]", "openchannel bench: a flood through a three-reach confluence", "",
             "[OPTIONS]", "FLOW_UNITS CMS", "INFILTRATION HORTON", "FLOW_ROUTING DYNWAVE",
             "START_DATE 01/01/2020", "START_TIME 00:00:00", "REPORT_START_DATE 01/01/2020",
             "REPORT_START_TIME 00:00:00", "END_DATE 01/01/2020", "END_TIME 06:00:00",
             "REPORT_STEP 00:10:00", "WET_STEP 00:05:00", "DRY_STEP 01:00:00",
             "ROUTING_STEP 1", "ALLOW_PONDING NO", "INERTIAL_DAMPING NONE",
             "VARIABLE_STEP 0", "LENGTHENING_STEP 0", "MIN_SURFAREA 0", "NORMAL_FLOW_LIMITED FROUDE",
             "SKIP_STEADY_STATE NO", "LINK_OFFSETS DEPTH", "MIN_SLOPE 0", "MAX_TRIALS 8",
             "HEAD_TOLERANCE 0.0001", "THREADS 1", "",
             "[JUNCTIONS]", ";name elevation max_depth init_depth sur_depth aponded"]
    conduit_lines, sections = [], []
    confluence_depth = normal_depth("main", geometry, scale)
    for name, (length, top, _, _) in REACHES.items():
        dx = length / conduits
        h0 = normal_depth(name, geometry, scale)
        nodes = [f"{name}{i}" for i in range(conduits + 1)]
        if name == "main":
            nodes[0], nodes[-1] = "C", "OUT"
        else:
            nodes[-1] = "C"
        for i, node in enumerate(nodes):
            if node not in ("C", "OUT"):
                lines.append(f"{node} {top - SLOPE * i * dx:.6f} 30 {h0:.6f} 0 0")
        for i in range(conduits):
            conduit_lines.append(f"{name}_{i} {nodes[i]} {nodes[i + 1]} {dx:.6f} {MANNING} 0 0 "
                                 f"{BASE[name] * scale:g} 0")
            s = shape_of(name, geometry, scale)
            sections.append(f"{name}_{i} TRAPEZOIDAL 30 {s.bottom_width:g} {s.left_slope:g} {s.right_slope:g} 1"
                            if geometry == "trapezoid" else f"{name}_{i} RECT_OPEN 30 {s.bottom_width:g} 0 0 1")
    lines.append(f"C {REACHES['main'][1]:.6f} 30 {confluence_depth:.6f} 0 0")
    lines += ["", "[OUTFALLS]", ";name elevation type gated",
              f"OUT {REACHES['main'][1] - SLOPE * REACHES['main'][0]:.6f} NORMAL NO", "",
              "[CONDUITS]", ";name from to length roughness in_offset out_offset init_flow max_flow",
              *conduit_lines, "", "[XSECTIONS]", ";link shape depth width g3 g4 barrels", *sections, "",
              "[INFLOWS]", ";node constituent series type mfactor sfactor baseline pattern",
              "north0 FLOW FLOOD FLOW 1.0 1.0", f"south0 FLOW \"\" FLOW 1.0 1.0 {SOUTH * scale:g}", "",
              "[TIMESERIES]"]
    lines += [f"FLOOD {t / 3600.0:.6f} {q * scale:g}" for t, q in FLOOD]
    return "\n".join(lines) + "\n"


def run_swmm(conduits, geometry):
    from swmm.toolkit import shared_enum, solver

    scale = 100.0 if geometry == "wide" else 1.0
    found = {"peak": -math.inf, "when": 0.0, "depth": 0.0}

    def where():  # the main river's last conduit and its middle node
        return (solver.project_get_index(shared_enum.ObjectType.LINK, f"main_{conduits - 1}"),
                solver.project_get_index(shared_enum.ObjectType.NODE, f"main{conduits // 2}"))

    def watch(days, place):
        q = solver.link_get_result(place[0], shared_enum.LinkResult.FLOW)
        if q > found["peak"]:
            found.update(peak=q, when=days * 86400.0)
        found["depth"] = max(found["depth"], solver.node_get_result(place[1], shared_enum.NodeResult.DEPTH))

    seconds = step_swmm(swmm_input(conduits, geometry, scale), watch, where)
    return {"peak": found["peak"] / scale, "time_min": found["when"] / 60.0, "middle_depth": found["depth"],
            "seconds": seconds}


GEOMETRIES = {"wide": "rectangles, R = h", "hydraulic": "rectangles, R = A/P", "trapezoid": "trapezoids"}


def main(argv=None):
    args = swmm_arguments("swmm_confluence.py", __doc__, [25, 50, 100, 200, 400], "swmm_confluence.json", argv)
    if args is None:
        return 1
    rows = []
    for n in args.cells:
        row = {"cells": n}
        for geometry in GEOMETRIES:
            row[f"openchannel_{geometry}"] = run_openchannel(n, geometry)
            row[f"swmm_{geometry}"] = run_swmm(n, geometry)
        rows.append(row)
        line = f"N = {n:4d} per reach"
        for geometry, words in GEOMETRIES.items():
            o, s = row[f"openchannel_{geometry}"], row[f"swmm_{geometry}"]
            line += (f" | {words}: openchannel {o['peak']:7.3f} m3/s at {o['time_min']:6.1f} min, depth "
                     f"{o['middle_depth']:.3f} m, {o['seconds']:6.2f} s; SWMM {s['peak']:7.3f} at "
                     f"{s['time_min']:6.1f} min, {s['middle_depth']:.3f} m, {s['seconds']:6.2f} s")
        print(line, flush=True)
    top = rows[-1]
    print("finest: openchannel against SWMM, " + "; ".join(
        f"{words}: peak {100 * (top[f'openchannel_{g}']['peak'] / top[f'swmm_{g}']['peak'] - 1):+.2f} %, "
        f"middle depth {100 * (top[f'openchannel_{g}']['middle_depth'] / top[f'swmm_{g}']['middle_depth'] - 1):+.2f} %"
        for g, words in GEOMETRIES.items()))
    args.json.write_text(json.dumps({"machine": machine(), "rows": rows}, indent=1) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
