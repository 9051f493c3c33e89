"""Where a whole openchannel run spends its time: the wet dam break (the
dam-break-wet scenario, its own numerics) at several N, in ns per cell and
step, with the split between the flux module's sweep and the native engine's
passes around it.

    python bench/framework_step.py [--cells 100 1000 10000 100000] [--json bench/framework.json]

For each N: the wall time of ``Simulation.run()`` to the scenario's end time
(6 s; above N = 1000 as many steps as at 1000, a shorter time; set-up and
outputs excluded), its steps, and how many sweeps of the flux
module the engine made and how long they took (timed inside the engine);
then, on the state the run ended in, the time of each native pass on its
own. Run against an installation without the engine (an older openchannel),
it reports the run alone, which is how the NumPy framework's figures are
taken for comparison.
"""

import argparse
import dataclasses
import json
import sys
import time
from pathlib import Path

import numpy as np

from openchannel.scenarios import builtin, runner

HERE = Path(__file__).resolve().parent

# The engine's passes, each called on its own: name -> (method, arguments).
PASSES = {
    "reconstruct": ("reconstruct", ()),
    "boundaries": ("fill_boundaries", (0.0,)),
    "face states": ("face_states", ()),
    "flux sweep": ("flux", (1e300,)),
    "face fluxes": ("face_fluxes", ()),
    "bed slope": ("bed_slope_source", ()),
    "courant limit": ("courant_limit", ()),
    "volume": ("volume", ()),
    "save": ("save", ()),
    "average": ("average_with_saved", ()),
}


def dam_break(cells):
    """The scenario at N cells, run to its end time (6 s) up to N = 1000 and
    for the same number of steps (a shorter time) above."""
    sc = builtin.builtin("dam-break-wet")
    sc = dataclasses.replace(sc, channel=dataclasses.replace(sc.channel, cells=cells),
                             end_time=sc.end_time * min(1.0, 1000 / cells), output_times=())
    return sc, runner.build(sc)


def best_of(f, seconds):
    """Smallest time of one call of f over about `seconds`."""
    best, start = np.inf, time.perf_counter()
    while time.perf_counter() - start < seconds or best == np.inf:
        t0 = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - t0)
    return best


def measure(cells, seconds=2.0):
    runs = []  # (wall time, sweeps, seconds in sweeps) of each run
    while sum(r[0] for r in runs) < seconds or len(runs) < 3:
        sc, sim = dam_break(cells)
        engine = getattr(sim, "_engine", None)
        before = engine.sweeps() if engine is not None else (0, 0.0)
        start = time.perf_counter()
        result = sim.run(until=sc.end_time)
        wall = time.perf_counter() - start
        after = engine.sweeps() if engine is not None else (0, 0.0)
        runs.append((wall, after[0] - before[0], after[1] - before[1]))
    steps = result.diagnostics.steps
    wall, sweeps, sweep_seconds = min(runs)  # the quickest run, and its split
    row = {"cells": cells, "until": sc.end_time, "steps": steps, "run_seconds": wall,
           "ns_per_cell_step": wall / (steps * cells) * 1e9}
    if engine is None:
        return row
    row.update(sweeps_per_step=sweeps / steps, sweep_share=sweep_seconds / wall,
               outside_over_sweep=(wall - sweep_seconds) / sweep_seconds,
               ns_per_cell_sweep=sweep_seconds / (sweeps * cells) * 1e9)
    per_pass = {}
    budget = 0.2
    for name, (method, args) in PASSES.items():
        f = getattr(engine, method)
        per_pass[name] = best_of(lambda: f(*args), budget) / cells * 1e9
    sim.save()
    per_pass["advance"] = best_of(lambda: engine.advance(0.0, sim.time), budget) / cells * 1e9
    row["pass_ns_per_cell"] = per_pass
    return row


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cells", type=int, nargs="+", default=[100, 1000, 10_000, 100_000])
    parser.add_argument("--json", default=str(HERE / "framework.json"))
    args = parser.parse_args(argv)
    rows = [measure(n) for n in args.cells]
    print(f"{'N':>7} {'steps':>6} {'run (s)':>9} {'ns/cell/step':>13} {'sweeps/step':>12} "
          f"{'in sweeps':>10} {'outside/sweep':>14} {'sweep ns/cell':>14}")
    for r in rows:
        line = f"{r['cells']:>7} {r['steps']:>6} {r['run_seconds']:>9.4f} {r['ns_per_cell_step']:>13.1f}"
        if "sweeps_per_step" in r:
            line += (f" {r['sweeps_per_step']:>12.2f} {r['sweep_share']:>10.0%} "
                     f"{r['outside_over_sweep']:>14.2f} {r['ns_per_cell_sweep']:>14.1f}")
        print(line)
    for r in rows:
        if "pass_ns_per_cell" in r:
            print(f"N = {r['cells']}: ns per cell of each native pass on its own")
            for name, ns in r["pass_ns_per_cell"].items():
                print(f"    {ns:7.2f}  {name}")
    Path(args.json).write_text(json.dumps(rows, indent=2) + "\n")
    print(f"wrote {args.json}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
