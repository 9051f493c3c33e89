"""Whole runs of the dam breaks side by side with PyClaw's classic solver.

    python bench/peer.py [--cells 100 1000 10000] [--json bench/peer.json]
                         [--readme docs/guide.md] [--budget 2.0]

Both codes run the built-in scenarios `dam-break-wet` (Stoker) and
`dam-break-dry` (Ritter) from the scenario's own domain, initial state,
gravity and end time, each at its own defaults for a second-order run:

* openchannel: `Simulation(...)` with no numerical options, `run(until)`.
* PyClaw: `ClawSolver1D` (Fortran) with the Roe solver with entropy fix,
  the minmod wave limiter, desired Courant number 0.9 (at most 1.0), zero-order
  extrapolation at both ends.

The time is that of the run alone (openchannel's `run()`, PyClaw's
`Controller.run()`, each on a freshly set-up state; imports, set-up and
outputs excluded), the best of several repeats. L1(h) is the same norm for
both: the mean of |h - h_exact| over the channel, h_exact the exact solution
at the cell centres, weighted by cell length (the validation's L1 divided by
the channel's length; on these uniform meshes the plain mean over cells).
PyClaw's classic solvers divide by the depth, so on the dry bed they give NaN;
that is reported as it is.
"""

import argparse
import json
import logging
import math
import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import openchannel as oc
from openchannel.scenarios.builtin import builtin

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from report import machine, replace_between  # noqa: E402

BEGIN, END = "<!-- peer:begin -->", "<!-- peer:end -->"
SCENARIOS = ("dam-break-wet", "dam-break-dry")


def import_pyclaw():
    """clawpack.pyclaw, or None when the bench extra is not installed.

    On import PyClaw points a log file handler at ./pyclaw.log; it is made in
    a scratch folder and replaced by a null handler, so that nothing is left
    behind."""
    with tempfile.TemporaryDirectory() as scratch:
        here = os.getcwd()
        os.chdir(scratch)
        try:
            from clawpack import pyclaw, riemann
        except ImportError:
            return None
        finally:
            os.chdir(here)
        # Swapped in place: the Controller finds its console handler by
        # position.
        for name in [None, *logging.root.manager.loggerDict]:
            handlers = getattr(logging.getLogger(name), "handlers", [])
            for i, handler in enumerate(handlers):
                if isinstance(handler, logging.FileHandler):
                    handler.close()
                    handlers[i] = logging.NullHandler()
    return pyclaw, riemann


def scenario(name, cells):
    sc = builtin(name).with_options(cells=cells)
    nodes = sc.channel.node_x()
    if not np.allclose(np.diff(nodes), nodes[1] - nodes[0], rtol=1e-9, atol=0.0):
        raise ValueError(f"{name}: PyClaw needs a uniform mesh")
    if np.any(sc.bed(nodes) != 0.0):
        raise ValueError(f"{name}: PyClaw's shallow-water solver here has a flat bed only")
    if {sc.upstream.kind, sc.downstream.kind} != {"transmissive"}:
        raise ValueError(f"{name}: both ends must be transmissive (extrapolation in PyClaw)")
    return sc


def mean_abs_error(x, h, sc):
    """Length-weighted mean of |h - h_exact| at the cell centres x."""
    h_exact, _ = sc.analytic.h_u(x, sc.end_time)
    lengths = np.diff(sc.channel.node_x())
    return float(np.sum(np.abs(h - h_exact) * lengths) / np.sum(lengths))


# ---- the two codes: set-up (untimed), run (timed), final (h at centres) -----

def openchannel_setup(sc):
    return oc.Simulation(oc.Mesh(sc.channel.node_x()), sc.bed, depth=sc.initial.depth,
                         discharge=sc.initial.discharge, upstream=sc.upstream,
                         downstream=sc.downstream, g=sc.g)


def openchannel_run(sim, sc):
    result = sim.run(until=sc.end_time)
    return result.x, result.h[-1], result.diagnostics.steps


def pyclaw_setup(sc, pyclaw, riemann):
    solver = pyclaw.ClawSolver1D(riemann.shallow_roe_with_efix_1D)
    solver.limiters = pyclaw.limiters.tvd.minmod
    solver.cfl_desired = 0.9
    solver.cfl_max = 1.0
    solver.bc_lower[0] = pyclaw.BC.extrap
    solver.bc_upper[0] = pyclaw.BC.extrap

    nodes = sc.channel.node_x()
    x = pyclaw.Dimension(nodes[0], nodes[-1], nodes.size - 1, name="x")
    domain = pyclaw.Domain(x)
    state = pyclaw.State(domain, solver.num_eqn)
    state.problem_data["grav"] = sc.g
    state.problem_data["dry_tolerance"] = 1e-12
    state.problem_data["sea_level"] = 0.0
    centres = state.grid.x.centers
    state.q[0, :] = sc.initial.depth(centres)
    state.q[1, :] = sc.initial.discharge(centres)

    claw = pyclaw.Controller()
    claw.solution = pyclaw.Solution(state, domain)
    claw.solver = solver
    claw.tfinal = sc.end_time
    claw.num_output_times = 1
    claw.output_format = None
    claw.keep_copy = False
    claw.verbosity = 0
    # What Controller.run() would do first: build the solver's work arrays
    # and start from its initial step.
    solver.setup(claw.solution)
    solver.dt = solver.dt_initial
    return claw


def pyclaw_run(claw, sc):
    status = claw.run()
    state = claw.solution.state
    return state.grid.x.centers.copy(), state.q[0, :].copy(), int(status["numsteps"])


def measure(setup, run, sc, budget, min_repeats=3, max_repeats=20):
    """Best wall time of run() over fresh set-ups, with the steps taken and
    L1(h) of the last run; a failed run is reported by its message."""
    best, spent, count = math.inf, 0.0, 0
    with np.errstate(all="ignore"):  # PyClaw on a dry bed divides by zero
        while count < min_repeats or (spent < budget and count < max_repeats):
            obj = setup(sc)
            start = time.perf_counter()
            try:
                x, h, steps = run(obj, sc)
            except Exception as exc:  # noqa: BLE001 - report it and go on
                return {"error": f"{type(exc).__name__}: {exc}".splitlines()[0]}
            elapsed = time.perf_counter() - start
            best, spent, count = min(best, elapsed), spent + elapsed, count + 1
    n = h.size
    l1 = mean_abs_error(x, h, sc)
    return {"seconds": best, "steps": steps, "repeats": count,
            "ns_per_cell_step": best / (n * steps) * 1e9,
            "l1_h": l1 if math.isfinite(l1) else None,
            "nan": bool(np.isnan(h).any())}


def fmt_code(r):
    if "error" in r:
        return [r["error"] if r["error"] == "not run" else "failed", "-", "-", "-"]
    l1 = "NaN" if r["l1_h"] is None else f"{r['l1_h']:.3e}"
    return [f"{r['seconds']:#.3g} s", str(r["steps"]), f"{r['ns_per_cell_step']:.0f}", l1]


def ratio(a, b, key):
    """a / b, or "-" when either failed or gave NaN (a time to NaN is no
    time to compare)."""
    if any(r.get(key) is None or r.get("nan") or "error" in r for r in (a, b)) or b[key] == 0:
        return "-"
    return f"{a[key] / b[key]:.2f}"


def table(rows):
    lines = ["| case | N | openchannel | steps | ns/cell/step | L1(h) | PyClaw | steps | "
             "ns/cell/step | L1(h) | time ratio | L1 ratio |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for r in rows:
        oc_, pc = (r.get(code, {"error": "not run"}) for code in ("openchannel", "pyclaw"))
        lines.append("| " + " | ".join([r["scenario"], str(r["cells"]), *fmt_code(oc_),
                                        *fmt_code(pc), ratio(oc_, pc, "seconds"),
                                        ratio(oc_, pc, "l1_h")]) + " |")
    return "\n".join(lines)


# The whole-run targets on the wet dam break: openchannel's time at most this
# fraction of PyClaw's, at equal or better L1(h).
TIME_TARGETS = {100: 1.0, 1000: 0.5, 10_000: 0.5}


def targets(rows):
    """One line per wet-bed size with a target: met or missed, and by how much."""
    lines = []
    for r in rows:
        a, b = r.get("openchannel"), r.get("pyclaw")
        if r["scenario"] != "dam-break-wet" or r["cells"] not in TIME_TARGETS or not a or not b:
            continue
        if "error" in a or "error" in b or a["l1_h"] is None or b["l1_h"] is None:
            lines.append(f"N = {r['cells']}: no comparison (a run failed or gave NaN)")
            continue
        t, e = a["seconds"] / b["seconds"], a["l1_h"] / b["l1_h"]
        goal = TIME_TARGETS[r["cells"]]
        met = "met" if t <= goal and e <= 1.0 else "missed"
        lines.append(f"N = {r['cells']}: time {t:.2f}x PyClaw's (target <= {goal}x), "
                     f"L1(h) {e:.2f}x (target <= 1): {met}")
    return lines


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cells", type=int, nargs="+", default=[100, 1000, 10_000])
    parser.add_argument("--scenarios", nargs="+", default=list(SCENARIOS))
    parser.add_argument("--codes", nargs="+", default=["openchannel", "pyclaw"],
                        choices=["openchannel", "pyclaw"])
    parser.add_argument("--budget", type=float, default=2.0,
                        help="seconds of repeats per code and size (at least 3 runs)")
    parser.add_argument("--json", default=str(HERE / "peer.json"))
    parser.add_argument("--readme", default=None)
    args = parser.parse_args(argv)

    codes = {}
    if "openchannel" in args.codes:
        codes["openchannel"] = (openchannel_setup, openchannel_run)
    if "pyclaw" in args.codes:
        found = import_pyclaw()
        if found is None:
            print("PyClaw is not installed (pip install '.[bench]', which needs gfortran); "
                  "measuring openchannel alone")
        else:
            codes["pyclaw"] = (lambda sc: pyclaw_setup(sc, *found), pyclaw_run)

    rows = []
    for name in args.scenarios:
        for n in args.cells:
            sc = scenario(name, n)
            row = {"scenario": name, "cells": n, "end_time": sc.end_time}
            for code, (setup, run) in codes.items():
                row[code] = measure(setup, run, sc, args.budget)
                print(f"{name} N = {n} {code}: {row[code]}", flush=True)
            rows.append(row)

    text = table(rows)
    goals = targets(rows)
    print("\n" + text + "\n\n" + "\n".join(goals))
    meta = machine()
    Path(args.json).write_text(json.dumps({"machine": meta, "rows": rows}, indent=2) + "\n")
    print(f"wrote {args.json}")
    if args.readme and "openchannel" in codes and "pyclaw" in codes:
        block = (f"Whole runs side by side in one process ({meta}): the time of the run "
                 f"alone, best of several, and L1(h) = mean |h - h_exact| at the end time; "
                 f"ratios are openchannel / PyClaw.\n\n{text}\n\n"
                 + "".join(f"- {line}\n" for line in goals).rstrip("\n"))
        if replace_between(args.readme, BEGIN, END, block):
            print(f"updated the peer table in {args.readme}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
