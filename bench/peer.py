"""Whole runs of the dam breaks side by side with PyClaw's classic solver.

    python bench/peer.py [--cells 100 1000 10000] [--json bench/peer.json]
                         [--readme docs/guide.md] [--budget 2.0]
                         [--curve 100 200 400 800 1600 3200 6400 12800]
                         [--png docs/performance/time-to-accuracy.png]

Both codes run the built-in scenarios `dam-break-wet` (Stoker) and
`dam-break-dry` (Ritter) from the scenario's own domain, initial state,
gravity and end time, each at its own defaults for a second-order run:

* openchannel: `Simulation(...)` with no numerical options (one thread), `run(until)`.
* PyClaw: `ClawSolver1D` (Fortran) with the Roe solver with entropy fix,
  the minmod wave limiter, desired Courant number 0.9 (at most 1.0), zero-order
  extrapolation at both ends.

Each code is timed twice over, as a user calls it:

* with set-up: from the solver's construction to the end of the run
  (openchannel: `Simulation(...)` and `run()`; PyClaw: the solver, domain,
  state and controller built and `Controller.run()`, which sets the solver
  up itself);
* run alone: `run()` (openchannel) and `Controller.run()` (PyClaw) on a state
  set up beforehand, the solver's own `setup()` included in that set-up.

Imports and outputs are left out. The two codes alternate run by run (the
order flipped every round), so that a busy spell of the shared machine falls
on both; the report gives the minimum and the median of the repeats, and the
ratios of the minima. L1(h) is the same norm for both: the mean of
|h - h_exact| over the channel, h_exact the exact solution at the cell
centres, weighted by cell length (on these uniform meshes the plain mean over
cells). PyClaw's classic solvers divide by the depth, so on the dry bed they
give NaN; that is reported as it is.

The time-to-accuracy curve runs the wet dam break at every N of `--curve`
with both codes (run alone, the minimum of interleaved repeats) and draws
L1(h) against the wall time into a PNG; the ratio of the times the two codes
need to reach a given L1(h) is read off the two curves, each interpolated
linearly in log L1 against log time between its points.
"""

import argparse
import inspect
import json
import logging
import math
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import openchannel as oc
from openchannel.scenarios.builtin import builtin

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))

from report import machine, replace_between  # noqa: E402

BEGIN, END = "<!-- peer:begin -->", "<!-- peer:end -->"
SCENARIOS = ("dam-break-wet", "dam-break-dry")
CURVE_CELLS = (100, 200, 400, 800, 1600, 3200, 6400, 12800)
# The accuracies at which the two curves' times are compared.
CURVE_LEVELS = (1e-5, 5e-6, 2e-6, 1e-6, 5e-7, 2e-7)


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


# ---- the two codes: build (the set-up a user writes), prepare (what the
# ---- solver would do first on its own), run, and h at the centres ----------

class OpenChannel:
    name = "openchannel"

    def __init__(self, options, name="openchannel"):
        self.name = name
        self.options = dict(options)
        if "threads" in inspect.signature(oc.Simulation).parameters:
            self.options.setdefault("threads", 1)  # the single-thread comparison

    def build(self, sc):
        return oc.Simulation(oc.Mesh(sc.channel.node_x()), sc.bed, depth=sc.initial.depth,
                             discharge=sc.initial.discharge, upstream=sc.upstream,
                             downstream=sc.downstream, g=sc.g, **self.options)

    def prepare(self, sim):
        pass

    def run(self, sim, sc):
        result = sim.run(until=sc.end_time)
        return result.x, result.h[-1], result.diagnostics.steps


class PyClaw:
    name = "pyclaw"

    def __init__(self, pyclaw, riemann):
        self.pyclaw, self.riemann = pyclaw, riemann

    def build(self, sc):
        pyclaw = self.pyclaw
        solver = pyclaw.ClawSolver1D(self.riemann.shallow_roe_with_efix_1D)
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
        return claw

    def prepare(self, claw):
        # What Controller.run() does first when the solver is not set up:
        # build the solver's work arrays and start from its initial step.
        claw.solver.setup(claw.solution)
        claw.solver.dt = claw.solver.dt_initial

    def run(self, claw, sc):
        status = claw.run()
        state = claw.solution.state
        return state.grid.x.centers.copy(), state.q[0, :].copy(), int(status["numsteps"])


def timed(code, sc, setup_included):
    """(seconds, x, h, steps) of one run; with the set-up in the timer or not."""
    if setup_included:
        start = time.perf_counter()
        obj = code.build(sc)
        x, h, steps = code.run(obj, sc)
        return time.perf_counter() - start, x, h, steps
    obj = code.build(sc)
    code.prepare(obj)
    start = time.perf_counter()
    x, h, steps = code.run(obj, sc)
    return time.perf_counter() - start, x, h, steps


def interleaved(codes, sc, budget, modes=(False, True), min_repeats=3, max_repeats=20):
    """Every code in every timing mode, alternating run by run (the order
    reversed every round), for at least min_repeats rounds and until the
    budget is spent. Returns {code: result}; a failed code is reported by its
    message and left out of the later rounds."""
    times = {c.name: {m: [] for m in modes} for c in codes}
    last, failed = {}, {}
    spent, rounds = 0.0, 0
    with np.errstate(all="ignore"):  # PyClaw on a dry bed divides by zero
        while rounds < min_repeats or (spent < budget and rounds < max_repeats):
            order = [(c, m) for c in codes for m in modes]
            for code, mode in order if rounds % 2 == 0 else order[::-1]:
                if code.name in failed:
                    continue
                try:
                    seconds, x, h, steps = timed(code, sc, mode)
                except Exception as exc:  # noqa: BLE001 - report it and go on
                    failed[code.name] = f"{type(exc).__name__}: {exc}".splitlines()[0]
                    continue
                times[code.name][mode].append(seconds)
                last[code.name] = (x, h, steps)
                spent += seconds
            rounds += 1
    out = {}
    for code in codes:
        if code.name in failed:
            out[code.name] = {"error": failed[code.name]}
            continue
        x, h, steps = last[code.name]
        l1 = mean_abs_error(x, h, sc)
        alone = times[code.name][False]
        r = {"seconds": min(alone), "median_seconds": statistics.median(alone),
             "steps": steps, "repeats": len(alone),
             "ns_per_cell_step": min(alone) / (h.size * steps) * 1e9,
             "l1_h": l1 if math.isfinite(l1) else None, "nan": bool(np.isnan(h).any())}
        if True in modes:
            whole = times[code.name][True]
            r.update(setup_seconds=min(whole), setup_median_seconds=statistics.median(whole))
        out[code.name] = r
    return out


def fmt_code(r):
    if "error" in r:
        return [r["error"] if r["error"] == "not run" else "failed"] + ["-"] * 5
    l1 = "NaN" if r["l1_h"] is None else f"{r['l1_h']:.3e}"
    return [f"{r['seconds']:#.3g} s", f"{r['median_seconds']:#.3g} s",
            f"{r['setup_seconds']:#.3g} s", f"{r['setup_median_seconds']:#.3g} s",
            str(r["steps"]), l1]


def ratio(a, b, key):
    """a / b, or "-" when either failed or gave NaN (a time to NaN is no
    time to compare)."""
    if any(r.get(key) is None or r.get("nan") or "error" in r for r in (a, b)) or b[key] == 0:
        return "-"
    return f"{a[key] / b[key]:.2f}"


def table(rows, name="openchannel"):
    """The table of openchannel's code `name` against PyClaw."""
    head = ["run min", "run median", "with set-up min", "with set-up median", "steps", "L1(h)"]
    lines = ["| case | N | " + " | ".join(f"{name} {h}" for h in head) + " | "
             + " | ".join(f"PyClaw {h}" for h in head)
             + " | time ratio (run) | time ratio (with set-up) | L1 ratio |",
             "|---|---:|" + "---:|" * (2 * len(head) + 3)]
    for r in rows:
        oc_, pc = (r.get(code, {"error": "not run"}) for code in (name, "pyclaw"))
        lines.append("| " + " | ".join([r["scenario"], str(r["cells"]), *fmt_code(oc_),
                                        *fmt_code(pc), ratio(oc_, pc, "seconds"),
                                        ratio(oc_, pc, "setup_seconds"),
                                        ratio(oc_, pc, "l1_h")]) + " |")
    return "\n".join(lines)


# The whole-run targets on the wet dam break: openchannel's time at most this
# fraction of PyClaw's, at equal or better L1(h).
TIME_TARGETS = {100: 1.0, 1000: 0.5, 10_000: 0.5}
CURVE_TARGET = 0.5


def targets(rows, name="openchannel"):
    """One line per wet-bed size with a target: met or missed, and by how much."""
    lines = []
    for r in rows:
        a, b = r.get(name), r.get("pyclaw")
        if r["scenario"] != "dam-break-wet" or r["cells"] not in TIME_TARGETS or not a or not b:
            continue
        if "error" in a or "error" in b or a["l1_h"] is None or b["l1_h"] is None:
            lines.append(f"N = {r['cells']}: no comparison (a run failed or gave NaN)")
            continue
        t, e = a["seconds"] / b["seconds"], a["l1_h"] / b["l1_h"]
        ts = a["setup_seconds"] / b["setup_seconds"]
        goal = TIME_TARGETS[r["cells"]]
        met = "met" if t <= goal and e <= 1.0 else "missed"
        lines.append(f"{name}, N = {r['cells']}: time {t:.2f}x PyClaw's (with set-up {ts:.2f}x; "
                     f"target <= {goal}x), L1(h) {e:.2f}x (target <= 1): {met}")
    return lines


# ---- time to accuracy --------------------------------------------------------

def time_at(points, level):
    """The time a curve of (seconds, L1) points needs to reach L1 = level:
    linear in log L1 against log time between the two points around it (the
    points ordered by time); None outside the curve's range."""
    pts = sorted(points)
    for (t0, e0), (t1, e1) in zip(pts, pts[1:]):
        if (e0 - level) * (e1 - level) <= 0.0 and e0 != e1:
            s = (math.log(level) - math.log(e0)) / (math.log(e1) - math.log(e0))
            return math.exp(math.log(t0) + s * (math.log(t1) - math.log(t0)))
    return None


def curve(codes, cells, budget):
    """Per N, per code: the run's minimum time and L1(h) on the wet dam break."""
    points = []
    for n in cells:
        sc = scenario("dam-break-wet", n)
        row = {"cells": n, **interleaved(codes, sc, budget, modes=(False,))}
        points.append(row)
        print(f"curve N = {n}: " + ", ".join(
            f"{c.name} {row[c.name].get('seconds', float('nan')):.4g} s "
            f"L1 {row[c.name].get('l1_h') or float('nan'):.3e}" for c in codes), flush=True)
    return points


def curve_ratios(points, name="openchannel"):
    """{level: the time of openchannel's code `name` / PyClaw's} at each level both curves reach."""
    series = {code: [(p[code]["seconds"], p[code]["l1_h"]) for p in points
                     if "seconds" in p.get(code, {}) and p[code]["l1_h"]]
              for code in (name, "pyclaw")}
    out = {}
    for level in CURVE_LEVELS:
        a, b = time_at(series[name], level), time_at(series["pyclaw"], level)
        out[level] = None if a is None or b is None else a / b
    return out


def draw(points, ratios, path, labels):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(6.4, 4.4), layout="constrained")
    for (code, label), style in zip(labels.items(), ("o-", "s--", "^-.", "v:")):
        pts = [(p[code]["seconds"], p[code]["l1_h"], p["cells"]) for p in points
               if "seconds" in p.get(code, {}) and p[code]["l1_h"]]
        if not pts:
            continue
        t, e, n = zip(*pts)
        ax.loglog(t, e, style, label=label)
        for ti, ei, ni in zip(t, e, n):
            ax.annotate(str(ni), (ti, ei), fontsize=7, xytext=(3, 3), textcoords="offset points")
    for level in CURVE_LEVELS:
        ax.axhline(level, color="0.85", lw=0.6, zorder=0)
    ax.set_xlabel("wall time of the run (s)")
    ax.set_ylabel("L1(h) at t = 6 s (m)")
    lines = []
    for code, by_level in ratios.items():
        parts = [f"{lv:.0e}: {r:.2f}x" for lv, r in by_level.items() if r is not None]
        lines.append(f"{code}: " + ", ".join(parts))
    ax.set_title("Wet dam break: time to accuracy, time / PyClaw's at L1(h) =\n"
                 + "\n".join(lines), fontsize=7)
    ax.legend(fontsize=8)
    Path(path).parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=110)
    plt.close(fig)


def curve_lines(ratios, name="openchannel"):
    lines = []
    for level, r in ratios.items():
        if r is None:
            lines.append(f"{name}, L1(h) = {level:.0e}: outside one of the curves")
        else:
            met = "met" if r <= CURVE_TARGET else "missed"
            lines.append(f"{name}, L1(h) = {level:.0e}: takes {r:.2f}x PyClaw's time "
                         f"(target <= {CURVE_TARGET}x): {met}")
    return lines


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cells", type=int, nargs="+", default=[100, 1000, 10_000])
    parser.add_argument("--scenarios", nargs="+", default=list(SCENARIOS))
    parser.add_argument("--codes", nargs="+", default=["openchannel", "pyclaw"],
                        choices=["openchannel", "pyclaw"])
    parser.add_argument("--budget", type=float, default=2.0,
                        help="seconds of repeats per size, all codes together (at least 3 rounds)")
    parser.add_argument("--curve", type=int, nargs="*", default=list(CURVE_CELLS),
                        help="N of the time-to-accuracy curve (none: no curve)")
    parser.add_argument("--png", default=str(ROOT / "docs" / "performance" / "time-to-accuracy.png"))
    parser.add_argument("--scheme", default=None, help="openchannel's scheme (default: its own)")
    parser.add_argument("--limiter", default=None, help="openchannel's limiter (default: its own)")
    parser.add_argument("--also", nargs="*", default=[], metavar="NAME=SCHEME:LIMITER[:CFL]",
                        help="more openchannel settings to run alongside, e.g. hancock=hancock:mc")
    parser.add_argument("--json", default=str(HERE / "peer.json"))
    parser.add_argument("--curve-json", default=str(HERE / "curve.json"))
    parser.add_argument("--readme", default=None)
    args = parser.parse_args(argv)

    options = {k: v for k, v in (("scheme", args.scheme), ("limiter", args.limiter)) if v}
    codes = []
    if "openchannel" in args.codes:
        codes.append(OpenChannel(options))
        for extra in args.also:
            label, _, setting = extra.partition("=")
            scheme, limiter, *cfl = setting.split(":")
            more = {"scheme": scheme, "limiter": limiter, **({"cfl": float(cfl[0])} if cfl else {})}
            codes.append(OpenChannel(more, name=label))
    if "pyclaw" in args.codes:
        found = import_pyclaw()
        if found is None:
            print("PyClaw is not installed (pip install '.[bench]', which needs gfortran); "
                  "measuring openchannel alone")
        else:
            codes.append(PyClaw(*found))

    rows = []
    for name in args.scenarios:
        for n in args.cells:
            sc = scenario(name, n)
            row = {"scenario": name, "cells": n, "end_time": sc.end_time,
                   **interleaved(codes, sc, args.budget)}
            for code in codes:
                print(f"{name} N = {n} {code.name}: {row[code.name]}", flush=True)
            rows.append(row)

    names = [c.name for c in codes if c.name != "pyclaw"]
    both = "openchannel" in names and any(c.name == "pyclaw" for c in codes)
    points, ratios = [], {}
    if args.curve:
        points = curve(codes, args.curve, args.budget)
        if both:
            ratios = {name: curve_ratios(points, name) for name in names}
            labels = {c.name: "PyClaw classic (Roe, minmod)" if c.name == "pyclaw" else
                      f"openchannel {', '.join(f'{k} {v}' for k, v in c.options.items() if k != 'threads') or 'defaults'}"
                      f" (one thread)" for c in codes}
            draw(points, ratios, args.png, labels)
            print(f"wrote {args.png}")

    text = "\n\n".join(table(rows, name) for name in names)
    goals = [line for name in names for line in targets(rows, name) + curve_lines(ratios.get(name, {}), name)]
    print("\n" + text + "\n\n" + "\n".join(goals))
    meta = machine()
    settings = ", ".join(f"{k} {v}" for k, v in options.items()) or "defaults"
    settings += "".join(f"; also {extra}" for extra in args.also)
    Path(args.json).write_text(json.dumps(
        {"machine": meta, "openchannel": settings, "rows": rows}, indent=2) + "\n")
    print(f"wrote {args.json}")
    if points:
        ratio_text = "; ".join(f"{name} L1 {k:.0e}: {'-' if v is None else f'{v:.2f}x'}"
                               for name, by_level in ratios.items() for k, v in by_level.items())
        Path(args.curve_json).write_text(json.dumps(
            {"machine": meta, "openchannel": settings,
             "time ratios (openchannel / PyClaw)": ratio_text, "rows": points}, indent=2) + "\n")
        print(f"wrote {args.curve_json}")
    if args.readme and both and not options and not args.also:
        block = (f"Whole runs side by side in one process ({meta}), the two codes "
                 f"alternating run by run: the time of the run alone and with its set-up, "
                 f"minimum and median of the repeats, and L1(h) = mean |h - h_exact| at the "
                 f"end time; ratios are openchannel / PyClaw of the minima.\n\n{text}\n\n"
                 + "".join(f"- {line}\n" for line in goals).rstrip("\n"))
        if replace_between(args.readme, BEGIN, END, block):
            print(f"updated the peer table in {args.readme}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
