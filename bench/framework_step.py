"""Where a whole openchannel run spends its time: the wet dam break (the
dam-break-wet scenario, its own numerics) at several N, in ns per cell and
step, with the split between the flux module's sweep and the native engine's
passes around it.

    python bench/framework_step.py [--cells 100 1000 10000 100000] [--json bench/framework.json]
                                   [--scheme hancock --limiter mc]

For each N: the wall time of ``Simulation.run()`` to the scenario's end time
(6 s; above N = 1000 as many steps as at 1000, a shorter time; set-up and
outputs excluded), its steps, and how many sweeps of the flux
module the engine made and how long they took (timed inside the engine).
A channel of more than one block of the sweep (512 elements) runs its
stages' passes in those blocks, and the engine times each of them inside
the run (``Engine.pass_seconds``): those parts and the time outside the
engine's steps (the run loop, the envelope) add up to the measured run. On
a smaller mesh the step is composed of the native passes timed on their
own on the state the run ended in, which are reported for every N. Run
against an installation without the engine (an older openchannel), it
reports the run alone, which is how the NumPy framework's figures are taken
for comparison.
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
# A stage's evaluation runs the reconstruction fused with the interior face
# states, the boundaries, the boundary faces, the sweep, the face fluxes and
# the bed-slope source; the reconstruction of a later stage of a step (the
# adaptive limiter's front sensor and sharpened slopes) is timed apart from
# the first stage's.
PASSES = {
    "reconstruct (first stage)": ("reconstruct", ()),
    "reconstruct (later stage: front sensor, sharpened slopes)": ("reconstruct", ()),
    "boundaries": ("fill_boundaries", (0.0,)),
    "face states": ("face_states", ()),
    "flux sweep": ("flux", (1e300,)),
    "face fluxes": ("face_fluxes", ()),
    "bed slope": ("bed_slope_source", ()),
    "evaluate (first stage)": ("evaluate", (0.0, 1e300)),
    "evaluate (later stage)": ("evaluate", (0.0, 1e300)),
    "advance": ("advance", None),
    "save": ("save", ()),
    "combine": ("combine_with_saved", (0.25,)),
    "courant limit": ("courant_limit", ()),
    "boundary fluxes": ("boundary_fluxes", ()),
    "volume": ("volume", ()),
}
# Per step, besides the stages' evaluations and updates: how many
# combinations with the kept state each scheme makes.
COMBINES = {"euler": 0, "rk2": 1, "rk3": 2, "ssprk43": 1, "hancock": 0}

NUMERICS = {}  # --scheme / --limiter: other numerics than the scenario's


def dam_break(cells):
    """The scenario at N cells, run to its end time (6 s) up to N = 1000 and
    for the same number of steps (a shorter time) above."""
    sc = builtin.builtin("dam-break-wet")
    sc = dataclasses.replace(sc, channel=dataclasses.replace(sc.channel, cells=cells),
                             end_time=sc.end_time * min(1.0, 1000 / cells), output_times=())
    if NUMERICS:
        sc = sc.with_options(**NUMERICS)
    return sc, runner.build(sc, threads=1)  # the single-thread account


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
        passes = engine.pass_seconds() if engine is not None else {}
        start = time.perf_counter()
        result = sim.run(until=sc.end_time)
        wall = time.perf_counter() - start
        after = engine.sweeps() if engine is not None else (0, 0.0)
        spent = {k: v - passes[k] for k, v in engine.pass_seconds().items()} if engine is not None else {}
        runs.append((wall, after[0] - before[0], after[1] - before[1], spent))
    steps = result.diagnostics.steps
    wall, sweeps, sweep_seconds, spent = min(runs, key=lambda r: r[0])  # the quickest run, and its split
    row = {"cells": cells, "until": sc.end_time, "steps": steps, "run_seconds": wall,
           "ns_per_cell_step": wall / (steps * cells) * 1e9}
    if engine is None:
        return row
    row.update(sweeps_per_step=sweeps / steps, sweep_share=sweep_seconds / wall,
               outside_over_sweep=(wall - sweep_seconds) / sweep_seconds,
               ns_per_cell_sweep=sweep_seconds / (sweeps * cells) * 1e9)
    per_pass = {}
    budget = 0.2
    sim.save()
    for name, (method, args) in PASSES.items():
        f = getattr(engine, method)
        if method == "advance":  # from the kept state every time, dt 0
            def call():
                engine.restore()
                f(0.0, sim.time)
        else:
            def call():
                f(*args)
        # the first and the later stages of a step differ in the limiter only
        if "later stage" in name:
            engine.keep_rates()
        else:
            engine.first_stage()
        per_pass[name] = best_of(call, budget) / cells * 1e9
    engine.first_stage()
    engine.restore()
    row["pass_ns_per_cell"] = per_pass
    s = sweeps / steps
    sweep_ns = s * per_pass["flux sweep"]
    if spent and sum(spent.values()) > 0.0:  # (a scheme whose step times no pass: composed)
        # the run's own account: every pass of its steps, timed inside it,
        # and what lies outside the steps
        per_step = {name: seconds / (steps * cells) * 1e9 for name, seconds in spent.items()}
        per_step["outside the steps (run loop, envelope)"] = row["ns_per_cell_step"] - sum(per_step.values())
        row["step_parts_ns_per_cell"] = per_step
        row["parts_from"] = "the run"
        row["composed_over_measured"] = sum(per_step.values()) / row["ns_per_cell_step"]
        return row
    # A step, composed of its parts: one first-stage evaluation, the later
    # ones (retries included, as the run counted its sweeps), one update per
    # evaluation, the scheme's combinations and the step's diagnostics.
    parts = {
        "evaluations, first stage": per_pass["evaluate (first stage)"],
        "evaluations, later stages": (s - 1.0) * per_pass["evaluate (later stage)"],
        "updates": s * per_pass["advance"],
        "save and combinations": per_pass["save"] + COMBINES[sim.scheme] * per_pass["combine"],
        "diagnostics": (per_pass["courant limit"] + s * per_pass["boundary fluxes"]
                        + per_pass["volume"]),
    }
    composed = sum(parts.values())
    row["step_parts_ns_per_cell"] = parts
    row["parts_from"] = "the passes on their own"
    row["composed_over_measured"] = composed / row["ns_per_cell_step"]
    # the time outside the sweep, from the parts, against the sweep's own
    row["outside_over_sweep_from_parts"] = (composed - sweep_ns) / sweep_ns
    return row


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cells", type=int, nargs="+", default=[100, 1000, 10_000, 100_000])
    parser.add_argument("--json", default=str(HERE / "framework.json"))
    parser.add_argument("--scheme", default=None, help="the scheme (default: the scenario's)")
    parser.add_argument("--limiter", default=None, help="the limiter (default: the scenario's)")
    args = parser.parse_args(argv)
    NUMERICS.update({k: v for k, v in (("scheme", args.scheme), ("limiter", args.limiter)) if v})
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
            print(f"  a step's parts from {r['parts_from']} (ns per cell), against the measured "
                  f"{r['ns_per_cell_step']:.1f}:")
            for name, ns in r["step_parts_ns_per_cell"].items():
                print(f"    {ns:7.2f}  {name}")
            print(f"    sum / measured = {r['composed_over_measured']:.2f}"
                  + (f"; outside the sweep / sweep = {r['outside_over_sweep_from_parts']:.2f}"
                     if "outside_over_sweep_from_parts" in r else ""))
    Path(args.json).write_text(json.dumps(rows, indent=2) + "\n")
    print(f"wrote {args.json}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
