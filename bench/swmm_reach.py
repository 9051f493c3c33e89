"""A flood wave down a 10 km reach, side by side with EPA SWMM's dynamic wave.

    python bench/swmm_reach.py [--cells 50 100 200 400] [--json bench/swmm.json]

The reach: 10 km long, rectangular and 10 m wide (and again trapezoidal, 5 m
at the bottom with side slopes 2 to 1), bed slope 1e-3, Manning n = 0.03, at normal depth for 5 m3/s at the start; the inflow rises linearly
from 5 to 50 m3/s in the first hour, falls back to 5 m3/s at 3 h and stays
there; the outlet is at normal depth; 6 h are run. The peak discharge at the
outlet and its time are compared.

* openchannel: `Simulation` on N uniform elements at its defaults (second
  order, the four-stage SSP-RK3), the outlet `NormalDepth`, the discharge of
  the downstream boundary's face recorded every 10 s; run with the hydraulic
  radius R = A / P (``radius="hydraulic"``, friction and outlet) and with the
  wide channel's R = h (``radius="wide"``, the default); the trapezoid as
  ``section=oc.Trapezoid(5, side_slope=2)`` (R = A / P of the section, its
  outlet the section's normal-depth rating).
* SWMM (swmm-toolkit, the engine of EPA SWMM 5.2, `pip install
  swmm-toolkit`): N conduits of RECT_OPEN section between junctions,
  DYNWAVE routing with no inertial damping, a fixed routing step of 1 s
  (at most half the Courant limit of u + c of the shortest conduit), a NORMAL
  outfall, and the normal-flow limit by the Froude number only (with SWMM's
  default, which also limits by the water-surface slope, its peak grows
  under refinement: 38.09, 38.47, 40.87 m3/s at N = 50, 200, 800); the flow of the last conduit after every routing step. SWMM's
  friction takes R = A / P, so it is run twice: as the channel is ("R = A/P"),
  and made wide ("R = h": 1000 m wide with 100 times the discharges, the peak
  divided by 100), to compare with each of openchannel's two.

Each code is run at doubling resolutions, for its own convergence; the time is
the wall time of the run alone (SWMM's, from its start to its end, without
writing the input file). The figures go to the JSON file and are printed.
"""

import argparse
import json
import math
import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import openchannel as oc

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from report import machine  # noqa: E402

LENGTH, WIDTH, SLOPE, MANNING = 10000.0, 10.0, 1e-3, 0.03
HYDROGRAPH = [(0.0, 5.0), (3600.0, 50.0), (10800.0, 5.0), (21600.0, 5.0)]  # (s, m3/s)
END = 21600.0


def normal_depth(Q, width):
    """Normal depth (m) of Q in the rectangle with R = A / P (a bisection)."""
    lo, hi = 0.0, 50.0
    for _ in range(200):
        h = 0.5 * (lo + hi)
        a = width * h
        if a * (a / (width + 2 * h)) ** (2 / 3) * math.sqrt(SLOPE) / MANNING < Q:
            lo = h
        else:
            hi = h
    return 0.5 * (lo + hi)


#: The trapezoidal reach: 5 m at the bottom, side slopes 2 (horizontal) to 1.
TRAPEZOID = oc.Trapezoid(bottom_width=5.0, side_slope=2.0)


def run_openchannel(cells, radius, trapezoid=None):
    """openchannel's run: the rectangle with friction's ``radius``, or the
    ``trapezoid`` (an `oc.Trapezoid`, R = A / P)."""
    if trapezoid is not None:
        h0 = trapezoid.normal_depth(HYDROGRAPH[0][1], SLOPE, "manning", MANNING)
        geometry = {"section": trapezoid}
    elif radius == "wide":
        h0 = (HYDROGRAPH[0][1] * MANNING / (WIDTH * math.sqrt(SLOPE))) ** 0.6  # R = h
        geometry = {"width": WIDTH, "radius": radius}
    else:
        h0 = normal_depth(HYDROGRAPH[0][1], WIDTH)
        geometry = {"width": WIDTH, "radius": radius}
    sim = oc.Simulation(oc.Mesh.uniform(LENGTH, cells), bed=lambda x: SLOPE * (LENGTH - x), depth=h0,
                        Q=HYDROGRAPH[0][1], manning=MANNING, **geometry,
                        upstream=oc.Discharge(Q=oc.TimeSeries([list(p) for p in HYDROGRAPH])),
                        downstream=oc.NormalDepth(SLOPE, manning=MANNING))
    start = time.perf_counter()
    result = sim.run(until=END, gauges={}, gauge_interval=10.0)
    seconds = time.perf_counter() - start
    g = result.gauges
    q = np.asarray(g.discharge)[:, list(g.names).index("downstream")]
    k = int(np.argmax(q))
    return {"peak": float(q[k]), "time_min": float(g.times[k]) / 60.0, "seconds": seconds,
            "steps": int(result.diagnostics.steps) if hasattr(result.diagnostics, "steps") else None}


def swmm_input(conduits, width, scale, routing_step, trapezoid=None):
    """The reach as a SWMM input file: junctions J0..JN-1, outfall OUT; its
    conduits RECT_OPEN of ``width``, or TRAPEZOIDAL of ``trapezoid`` (an
    `oc.Trapezoid`)."""
    dx = LENGTH / conduits
    if trapezoid is None:
        h0 = normal_depth(HYDROGRAPH[0][1] * scale, width)
        shape = f"RECT_OPEN 20 {width:g} 0 0 1"
    else:
        h0 = trapezoid.normal_depth(HYDROGRAPH[0][1] * scale, SLOPE, "manning", MANNING)
        shape = f"TRAPEZOIDAL 20 {trapezoid.bottom_width:g} {trapezoid.left_slope:g} {trapezoid.right_slope:g} 1"
    lines = ["[TITLE]", "openchannel bench: flood wave down a 10 km reach", "",
             "[OPTIONS]", "FLOW_UNITS CMS", "INFILTRATION HORTON", "FLOW_ROUTING DYNWAVE",
             "START_DATE 01/01/2020", "START_TIME 00:00:00", "REPORT_START_DATE 01/01/2020",
             "REPORT_START_TIME 00:00:00", "END_DATE 01/01/2020", "END_TIME 06:00:00",
             "REPORT_STEP 00:10:00", "WET_STEP 00:05:00", "DRY_STEP 01:00:00",
             f"ROUTING_STEP {routing_step:g}", "ALLOW_PONDING NO", "INERTIAL_DAMPING NONE",
             "VARIABLE_STEP 0", "LENGTHENING_STEP 0", "MIN_SURFAREA 0", "NORMAL_FLOW_LIMITED FROUDE",
             "SKIP_STEADY_STATE NO", "LINK_OFFSETS DEPTH", "MIN_SLOPE 0", "MAX_TRIALS 8",
             "HEAD_TOLERANCE 0.0001", "THREADS 1", "",
             "[JUNCTIONS]", ";name elevation max_depth init_depth sur_depth aponded"]
    for i in range(conduits):
        lines.append(f"J{i} {SLOPE * (LENGTH - i * dx):.6f} 20 {h0:.6f} 0 0")
    lines += ["", "[OUTFALLS]", ";name elevation type gated", "OUT 0 NORMAL NO", "",
              "[CONDUITS]", ";name from to length roughness in_offset out_offset init_flow max_flow"]
    for i in range(conduits):
        to = f"J{i + 1}" if i + 1 < conduits else "OUT"
        lines.append(f"C{i} J{i} {to} {dx:.6f} {MANNING} 0 0 {HYDROGRAPH[0][1] * scale:g} 0")
    lines += ["", "[XSECTIONS]", ";link shape depth width g3 g4 barrels"]
    lines += [f"C{i} {shape}" for i in range(conduits)]
    lines += ["", "[INFLOWS]", ";node constituent series type mfactor sfactor baseline pattern",
              "J0 FLOW HYDROGRAPH FLOW 1.0 1.0", "", "[TIMESERIES]"]
    lines += [f"HYDROGRAPH {t / 3600.0:.6f} {q * scale:g}" for t, q in HYDROGRAPH]
    return "\n".join(lines) + "\n"


def run_swmm(conduits, wide, trapezoid=None):
    from swmm.toolkit import shared_enum, solver

    width, scale = (1000.0, 100.0) if wide else (WIDTH, 1.0)
    routing_step = min(1.0, 0.5 * LENGTH / conduits / 6.0)  # 1 s, within half the Courant limit of u + c
    found = {"peak": -math.inf, "when": 0.0}

    def watch(days, last):
        q = solver.link_get_result(last, shared_enum.LinkResult.FLOW)
        if q > found["peak"]:
            found.update(peak=q, when=days * 86400.0)

    seconds = step_swmm(swmm_input(conduits, width, scale, routing_step, trapezoid), watch,
                        lambda: solver.project_get_index(shared_enum.ObjectType.LINK, f"C{conduits - 1}"))
    return {"peak": found["peak"] / scale, "time_min": found["when"] / 60.0, "seconds": seconds,
            "routing_step": routing_step}


def step_swmm(text, watch, where):
    """Run the SWMM input ``text``, calling ``watch(days, place)`` after every
    routing step (``place`` is what ``where()`` finds once the project is
    open: an object's index); the wall time (s) from the start to the end of
    the run, without writing the input file."""
    from swmm.toolkit import solver

    with tempfile.TemporaryDirectory() as tmp:
        inp, rpt, out = (os.path.join(tmp, f"run.{e}") for e in ("inp", "rpt", "out"))
        Path(inp).write_text(text)
        solver.swmm_open(inp, rpt, out)
        place = where()
        start = time.perf_counter()
        solver.swmm_start(0)
        while True:
            days = solver.swmm_step()
            if days <= 0.0:
                break
            watch(days, place)
        solver.swmm_end()
        seconds = time.perf_counter() - start
        solver.swmm_close()
    return seconds


def swmm_arguments(script, doc, cells, json_name, argv):
    """A SWMM comparison's command line (``--cells``, ``--json``), or None
    (said on stderr) when swmm-toolkit is not installed."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--cells", type=int, nargs="+", default=cells)
    parser.add_argument("--json", type=Path, default=HERE / json_name)
    args = parser.parse_args(argv)
    try:
        import swmm.toolkit  # noqa: F401
    except ImportError:
        print(f"bench/{script} needs swmm-toolkit (pip install swmm-toolkit, or the bench extra)", file=sys.stderr)
        return None
    return args


def main(argv=None):
    args = swmm_arguments("swmm_reach.py", __doc__, [50, 100, 200, 400], "swmm.json", argv)
    if args is None:
        return 1
    rows = []
    for n in args.cells:
        row = {"cells": n, "openchannel_hydraulic": run_openchannel(n, "hydraulic"),
               "swmm_hydraulic": run_swmm(n, wide=False), "openchannel_wide": run_openchannel(n, "wide"),
               "swmm_wide": run_swmm(n, wide=True),
               "openchannel_trapezoid": run_openchannel(n, "hydraulic", TRAPEZOID),
               "swmm_trapezoid": run_swmm(n, wide=False, trapezoid=TRAPEZOID)}
        rows.append(row)
        line = f"N = {n:4d}"
        for key, name in (("openchannel_hydraulic", "openchannel R = A/P"), ("swmm_hydraulic", "SWMM R = A/P"),
                          ("openchannel_wide", "openchannel R = h"), ("swmm_wide", "SWMM R = h"),
                          ("openchannel_trapezoid", "openchannel trapezoid"), ("swmm_trapezoid", "SWMM trapezoid")):
            r = row[key]
            line += f" | {name} {r['peak']:7.3f} m3/s at {r['time_min']:6.1f} min {r['seconds']:6.3f} s"
        print(line, flush=True)
    top = rows[-1]
    oh, sh, ow, sw, ot, st = (top[k]["peak"] for k in (
        "openchannel_hydraulic", "swmm_hydraulic", "openchannel_wide", "swmm_wide", "openchannel_trapezoid",
        "swmm_trapezoid"))
    print(f"finest: rectangle, both with R = A/P, openchannel against SWMM {100 * (oh / sh - 1):+.2f} %; "
          f"both with R = h {100 * (ow / sw - 1):+.2f} %; trapezoid (R = A/P) {100 * (ot / st - 1):+.2f} %")
    args.json.write_text(json.dumps({"machine": machine(), "rows": rows}, indent=1) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
