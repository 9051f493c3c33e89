"""What a channel of cross sections costs against a rectangle of the same size.

    python bench/sections_speed.py [--cells 200 800 3200] [--repeats 5] [--json bench/sections.json]

The same flood wave (10 km, slope 1e-3, Manning 0.03, 5 -> 50 -> 5 m^3/s at
the inflow over 3 h, normal-depth outlet) down four channels of N elements:
a 10 m rectangle with the wide radius (R = h) and with R = A / P, a trapezoid
(b = 5 m, side slopes 1:2) and a surveyed section with floodplains and three
subsections, blended along the reach. Each run goes for 1 h of flow time;
the runs are interleaved (one of each kind in turn) and each kind's best of
``repeats`` is kept, so that a busy machine slows them alike. The figure is
the wall time per element and step, and the ratio of the section runs to the
rectangle with R = A / P.
"""

import argparse
import json
import math
import time

import numpy as np

import openchannel as oc

LENGTH, SLOPE, MANNING = 10000.0, 1e-3, 0.03


def inflow(t):
    return 5.0 + 45.0 * math.exp(-(((t - 3600.0) / 1800.0) ** 2))


SURVEY = oc.CrossSection([0, 0, 30, 38, 44, 52, 82, 82], [6.0, 3.0, 3.0, 0.0, 0.0, 3.0, 3.2, 6.0],
                         manning=(0.06, 0.03, 0.05), banks=(30, 52))
SURVEY_DOWN = oc.CrossSection([0, 0, 25, 36, 43, 53, 80, 80], [6.0, 3.2, 3.1, 0.0, 0.1, 3.0, 3.0, 6.0],
                              manning=(0.06, 0.03, 0.05), banks=(25, 53))


def make(kind: str, cells: int) -> oc.Simulation:
    mesh = oc.Mesh.uniform(LENGTH, cells)
    bed = lambda x: SLOPE * (LENGTH - np.asarray(x, dtype=float))  # noqa: E731
    common = dict(upstream=oc.Discharge(Q=inflow), downstream=oc.NormalDepth(SLOPE, manning=MANNING))
    if kind in ("rectangle R = h", "rectangle R = A/P"):
        return oc.Simulation(mesh, bed, depth=0.6, Q=5.0, width=10.0, manning=MANNING,
                             radius="wide" if kind == "rectangle R = h" else "hydraulic", **common)
    if kind == "trapezoid":
        return oc.Simulation(mesh, bed, depth=0.6, Q=5.0, section=oc.Trapezoid(bottom_width=5.0, side_slope=2.0),
                             manning=MANNING, **common)
    series = [(0.0, SURVEY), (LENGTH / 2, SURVEY_DOWN), (LENGTH, SURVEY)]
    bottoms = oc.SectionSeries(series).bottom(mesh.centroids)
    return oc.Simulation(mesh, stage=bottoms + 0.8, Q=5.0, sections=series, **common)


KINDS = ("rectangle R = h", "rectangle R = A/P", "trapezoid", "surveyed")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cells", type=int, nargs="+", default=[200, 800, 3200])
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--json", default=None)
    args = parser.parse_args()
    rows = []
    for n in args.cells:
        best = {k: math.inf for k in KINDS}
        steps = {}
        for _ in range(args.repeats):
            for kind in KINDS:
                sim = make(kind, n)
                start = time.perf_counter()
                result = sim.run(3600.0)
                seconds = time.perf_counter() - start
                best[kind] = min(best[kind], seconds)
                steps[kind] = result.diagnostics.steps
        base = best["rectangle R = A/P"]
        base_per = base / (steps["rectangle R = A/P"] * n) * 1e9
        print(f"N = {n}")
        for kind in KINDS:
            per = best[kind] / (steps[kind] * n) * 1e9
            print(f"  {kind:18s} {best[kind]:8.3f} s  {steps[kind]:6d} steps  {per:6.1f} ns per element-step  "
                  f"x{best[kind] / base:.2f} of the rectangle (R = A/P)  x{per / base_per:.2f} per step")
            rows.append({"N": n, "channel": kind, "seconds": round(best[kind], 4), "steps": steps[kind],
                         "ns per element-step": round(per, 1),
                         "x rectangle R = A/P": round(best[kind] / base, 3),
                         "x per step": round(per / base_per, 3)})
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"repeats": args.repeats, "rows": rows}, f, indent=1)
            f.write("\n")


if __name__ == "__main__":
    main()
