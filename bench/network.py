"""A network's cost against the channels it is made of.

    python bench/network.py [--repeats 7] [--before DIR] [--json bench/network.json]

1. One reach of 1000 cells as a `Network` and as the same `Simulation`
   (the same scheme, limiter and boundaries), run in turn, repeat after
   repeat: the ratio of their best wall times (the model is the same, so
   it should be 1 within the noise).
2. The built-in confluence (three reaches, a storage junction, a weir and a
   culvert; 95 cells), run for a fixed time: microseconds per step and per
   cell-step (the best of the repeats), against a single channel of the
   same cells and scheme run in turn with it (a network costs about the sum
   of its reaches, plus its junctions and structures).

``--before DIR`` also times the confluence, interleaved run by run, with an
older installation of openchannel in DIR (whose network stepped in Python;
`make bench` builds the one before the model was one, commit 31c7eb3, into
the virtual environment) run by this interpreter: the ratio before / now.
``--against PYTHON`` does the same with another installation's interpreter.
"""

import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent

CONFLUENCE = """
import sys, time
from openchannel.scenarios.network import builtin_network
net = builtin_network("confluence").build()
net.run(60.0)  # warm
t0 = time.perf_counter(); steps = net.steps
net.run(net.time + float(sys.argv[1]))
print(time.perf_counter() - t0, net.steps - steps)
"""


def one_reach(cells=1000, until=200.0):
    """(network seconds, simulation seconds) of one run each."""
    import openchannel as oc
    from openchannel.model.network import Network, Reach

    nodes = np.linspace(0.0, 1000.0, cells + 1)
    common = dict(bed=lambda x: 0.002 * (1000.0 - x), depth=1.0, discharge=0.5, manning=0.03,
                  upstream=oc.Discharge(q=lambda t: 0.5 + 0.5 * min(t, 10.0) / 10.0), downstream=oc.Stage(depth=1.0))
    out = []
    for make in (lambda: Network([Reach("a", nodes, **common)], scheme="ssprk43", limiter="adaptive"),
                 lambda: oc.Simulation(nodes, scheme="ssprk43", limiter="adaptive", **common)):
        model = make()
        t0 = time.perf_counter()
        model.run(until)
        out.append(time.perf_counter() - t0)
    return out


def confluence(python, seconds, path=None):
    """(wall seconds, steps) of the confluence run for `seconds` of model time
    (by `python`, with the installation in `path` first on its path)."""
    env = None if path is None else {**os.environ, "PYTHONPATH": str(path)}
    done = subprocess.run([python, "-c", CONFLUENCE, str(seconds)], capture_output=True, text=True, check=True,
                          env=env)
    wall, steps = done.stdout.split()
    return float(wall), int(steps)


def channel_like_confluence(seconds):
    """(wall seconds, steps) of one channel of the confluence's 95 cells, rk2."""
    import openchannel as oc

    sim = oc.Simulation(np.linspace(0.0, 1900.0, 96), bed=lambda x: 3.0 - 0.001 * x, depth=0.6, discharge=0.25,
                        manning=0.03, scheme="rk2", limiter="vanalbada", upstream=oc.Discharge(q=0.25),
                        downstream=oc.Stage(depth=0.6))
    sim.run(60.0)
    t0, steps = time.perf_counter(), sim.steps
    sim.run(sim.time + seconds)
    return time.perf_counter() - t0, sim.steps - steps


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--seconds", type=float, default=600.0, help="model time of each confluence run")
    parser.add_argument("--against", help="another installation's python, timed on the confluence in turn")
    parser.add_argument("--before", type=Path, help="an older installation's folder, run by this python in turn")
    parser.add_argument("--json", type=Path)
    args = parser.parse_args(argv)

    one_reach(until=5.0)  # warm: the first run of either pays for imports
    nets, sims = [], []
    for _ in range(args.repeats):
        net, sim = one_reach()
        nets.append(net)
        sims.append(sim)
    ratio = min(nets) / min(sims)
    print(f"one reach of 1000 cells, Network / Simulation: {ratio:.3f} (best of {args.repeats} each, "
          f"{min(nets):.3f} s / {min(sims):.3f} s, interleaved)")

    rows = {"new": [], "channel": [], "old": []}
    for _ in range(args.repeats):
        rows["new"].append(confluence(sys.executable, args.seconds))
        rows["channel"].append(channel_like_confluence(args.seconds))
        if args.against or args.before:
            rows["old"].append(confluence(args.against or sys.executable, args.seconds, args.before))
    per_step = {k: min(w / s for w, s in v) * 1e6 for k, v in rows.items() if v}
    print(f"confluence (95 cells): {per_step['new']:.1f} us per step, {per_step['new'] / 95 * 1e3:.0f} ns per "
          f"cell-step; one channel of 95 cells: {per_step['channel']:.1f} us per step "
          f"(network / channel {per_step['new'] / per_step['channel']:.2f}; best of {args.repeats}, interleaved)")
    if "old" in per_step:
        print(f"confluence before (the network stepped in Python): {per_step['old']:.1f} us per step; "
              f"before / now {per_step['old'] / per_step['new']:.1f}")
    if args.json:
        args.json.write_text(json.dumps({"one_reach_ratio": ratio,
                                         "us_per_step": per_step}, indent=2) + "\n")


if __name__ == "__main__":
    main()
