"""The flux module's sweep and whole runs on several threads, against one.

    python bench/threads.py [--threads 1 2 4 8] [--sweep-cells 10000 100000 1000000]
                            [--run-cells 10000 100000] [--json bench/threads.json]
                            [--scheme hancock --limiter mc]

The sweep: the engine's ``flux`` pass (the module's sweep in fixed blocks on
the engine's pool) on the wet dam break's state after a few steps, timed per
call. Whole runs: the wet dam break (the scenario's numerics) for as many
steps as N = 1000 takes to its end, on each thread count; every pass of a
step runs in the sweep's blocks on the pool, and the time outside the
module's sweep is set against the sweep's on one thread. The thread counts
alternate repeat by repeat, the order reversed every round, so that a busy
spell of the shared machine falls on all of them; the figures are the
minima, every thread count's results are checked against one thread's, bit
for bit, and each row keeps the machine's load (1-minute average) before and
after it: on a shared machine the scaling is only as good as the cores that
are free.
"""

import argparse
import dataclasses
import json
import os
import sys
import time
from pathlib import Path

import numpy as np

from openchannel.scenarios import builtin, runner

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from report import machine  # noqa: E402

# 8 threads against one: the targets at these sizes.
TARGETS = {10_000: 4.0, 100_000: 5.0}


NUMERICS = {}  # --scheme / --limiter: other numerics than the scenario's


def dam_break(cells, threads):
    sc = builtin.builtin("dam-break-wet")
    sc = dataclasses.replace(sc, channel=dataclasses.replace(sc.channel, cells=cells),
                             end_time=sc.end_time * min(1.0, 1000 / cells), output_times=())
    if NUMERICS:
        sc = sc.with_options(**NUMERICS)
    return sc, runner.build(sc, threads=threads)


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


def alternate(counts, rounds, once):
    """{threads: [seconds, ...]} of `once(threads)` in alternating order."""
    times = {t: [] for t in counts}
    for r in range(rounds):
        for t in (counts if r % 2 == 0 else counts[::-1]):
            times[t].append(once(t))
    return times


def sweep_row(cells, counts, budget):
    sims = {}
    for t in counts:
        sc, sim = dam_break(cells, t)
        sim.run(until=sc.end_time * 0.2)
        sims[t] = sim
    outputs = {}
    for t, sim in sims.items():
        d = sim.domain
        dt = sim._engine.flux(1e300)
        outputs[t] = [bits(a).copy() for a in (d.area.explicit_update, d.discharge.explicit_update,
                                               d.max_speed_array)] + [bits(dt)]
    same = all(all(np.array_equal(a, b) for a, b in zip(outputs[t], outputs[counts[0]]))
               for t in counts)
    calls = max(1, int(2e6 // cells))

    def once(t):
        f = sims[t]._engine.flux
        start = time.perf_counter()
        for _ in range(calls):
            f(1e300)
        return (time.perf_counter() - start) / calls

    rounds = max(3, int(budget / (len(counts) * calls * cells * 20e-9)))
    load = [os.getloadavg()[0]]
    times = alternate(counts, min(rounds, 30), once)
    load.append(os.getloadavg()[0])
    best = {t: min(v) for t, v in times.items()}
    return {"cells": cells, "same_bits": same, "load": load,
            **{f"ns_per_cell_{t}": best[t] / cells * 1e9 for t in counts},
            **{f"speedup_{t}": best[counts[0]] / best[t] for t in counts[1:]}}


def run_row(cells, counts, rounds):
    results = {}

    def once(t):
        sc, sim = dam_break(cells, t)
        start = time.perf_counter()
        r = sim.run(until=sc.end_time)
        seconds = time.perf_counter() - start
        results[t] = (bits(r.h[-1]).copy(), sim._engine.sweeps())
        sweep_share.setdefault(t, []).append((seconds, results[t][1][1]))
        return seconds

    sweep_share = {}
    load = [os.getloadavg()[0]]
    times = alternate(counts, rounds, once)
    load.append(os.getloadavg()[0])
    best = {t: min(v) for t, v in times.items()}
    same = all(np.array_equal(results[t][0], results[counts[0]][0]) for t in counts)
    # one thread's fastest run: the time outside the module's sweep over the sweep's
    whole, inside = min(sweep_share[counts[0]])
    return {"cells": cells, "same_bits": same, "load": load, "outside_over_sweep_1": (whole - inside) / inside,
            **{f"seconds_{t}": best[t] for t in counts},
            **{f"speedup_{t}": best[counts[0]] / best[t] for t in counts[1:]}}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2, 4, 8])
    parser.add_argument("--sweep-cells", type=int, nargs="+", default=[10_000, 100_000, 1_000_000])
    parser.add_argument("--run-cells", type=int, nargs="+", default=[10_000, 100_000])
    parser.add_argument("--budget", type=float, default=3.0, help="seconds per sweep size")
    parser.add_argument("--rounds", type=int, default=3, help="repeats of each whole run")
    parser.add_argument("--json", default=str(HERE / "threads.json"))
    parser.add_argument("--scheme", default=None, help="the scheme (default: the scenario's)")
    parser.add_argument("--limiter", default=None, help="the limiter (default: the scenario's)")
    args = parser.parse_args(argv)
    NUMERICS.update({k: v for k, v in (("scheme", args.scheme), ("limiter", args.limiter)) if v})
    counts = sorted(set(args.threads))
    if counts[0] != 1:
        counts = [1, *counts]

    sweeps = [sweep_row(n, counts, args.budget) for n in args.sweep_cells]
    runs = [run_row(n, counts, args.rounds) for n in args.run_cells]
    top = counts[-1]
    print(f"{'':>14} {'N':>8} " + " ".join(f"{t:>3} thr" for t in counts[1:]) + "  same bits")
    for kind, rows in (("sweep", sweeps), ("whole run", runs)):
        for r in rows:
            print(f"{kind:>14} {r['cells']:>8} "
                  + " ".join(f"{r[f'speedup_{t}']:6.2f}x" for t in counts[1:])
                  + f"  {'yes' if r['same_bits'] else 'NO'}  load {r['load'][0]:.1f}-{r['load'][1]:.1f}"
                  + (f"  outside the sweep / sweep on one thread {r['outside_over_sweep_1']:.2f}"
                     if "outside_over_sweep_1" in r else ""))
    lines = []
    for kind, rows in (("sweep", sweeps), ("whole run", runs)):
        for r in rows:
            goal = TARGETS.get(r["cells"])
            if goal is not None and top == 8:
                s = r[f"speedup_{top}"]
                lines.append(f"{kind} at N = {r['cells']}: {s:.2f}x on 8 threads against one "
                             f"(target >= {goal}x): {'met' if s >= goal else 'missed'}")
    print("\n".join(lines))
    rows = [{"kind": "sweep", **r} for r in sweeps] + [{"kind": "whole run", **r} for r in runs]
    Path(args.json).write_text(json.dumps({"machine": machine(), "numerics": NUMERICS or "the scenario's",
                                           "targets": "; ".join(lines),
                                           "rows": rows}, indent=2) + "\n")
    print(f"wrote {args.json}")
    bad = [r for r in rows if not r["same_bits"]]
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
