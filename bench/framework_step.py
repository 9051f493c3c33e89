"""Where one openchannel step spends its time: steps per second of the wet dam
break, the share spent inside the flux module, and the framework's most
expensive functions.

    python bench/framework_step.py [--cells 1000 100000] [--json bench/framework.json]
"""

import argparse
import cProfile
import json
import pstats
import sys
import time
from pathlib import Path

import numpy as np

import openchannel as oc
from openchannel import simulation

HERE = Path(__file__).resolve().parent


def dam_break(cells):
    return oc.Simulation(oc.Mesh.uniform(10.0, cells), bed=0.0,
                         depth=lambda x: np.where(x < 5.0, 0.005, 0.001))


def measure(cells, seconds=3.0):
    sim = dam_break(cells)
    sim.step()
    flux = simulation.channel_domain_ext.compute_fluxes_channel_ext
    inside = [0.0]

    def timed(*args):
        start = time.perf_counter()
        try:
            return flux(*args)
        finally:
            inside[0] += time.perf_counter() - start

    steps, start = 0, time.perf_counter()
    simulation.channel_domain_ext.compute_fluxes_channel_ext = timed
    try:
        while time.perf_counter() - start < seconds:
            sim.step()
            steps += 1
    finally:
        simulation.channel_domain_ext.compute_fluxes_channel_ext = flux
    total = time.perf_counter() - start

    profile = cProfile.Profile()
    profile.runcall(lambda: [sim.step() for _ in range(max(steps // 5, 3))])
    stats = pstats.Stats(profile)
    top = sorted(((v[2], f"{Path(k[0]).name}:{k[2]}") for k, v in stats.stats.items()),
                 reverse=True)[:8]
    spent = sum(t for t, _ in top) or 1.0
    return {"cells": cells, "steps_per_second": steps / total,
            "module_share": inside[0] / total,
            "top": [(name, t / spent) for t, name in top]}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cells", type=int, nargs="+", default=[1000, 100_000])
    parser.add_argument("--json", default=str(HERE / "framework.json"))
    args = parser.parse_args(argv)
    rows = [measure(n) for n in args.cells]
    for r in rows:
        print(f"N = {r['cells']}: {r['steps_per_second']:.1f} steps/s (SSP-RK2, two flux calls "
              f"a step), {r['module_share']:.0%} of the time inside the flux module")
        for name, share in r["top"]:
            print(f"    {share:6.1%}  {name}")
    Path(args.json).write_text(json.dumps(rows, indent=2) + "\n")
    print(f"wrote {args.json}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
