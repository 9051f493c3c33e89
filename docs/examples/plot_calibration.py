"""
Calibration: recover the friction of a reach from noisy gauge records
=====================================================================

A synthetic truth: the built-in flood wave run with Manning's n = 0.035,
its stage read at two gauges every 5 minutes with 1 cm of Gaussian noise,
as a gauge would log it. :py:func:`openchannel.calibrate` then fits n
between 0.02 and 0.06: a Latin hypercube of members on a small local Dask
cluster, then a bounded least-squares search from the best of them, each
member a run of the scenario that returns its stages at the observation
times. The figure shows the observations, the best member and the spread
of the best 10% of the members. (A script that starts a local cluster must
guard its main code with ``if __name__ == "__main__":``, because the worker
processes import it.)
"""

import tempfile
from pathlib import Path

import matplotlib.pyplot as plt
import numpy as np

import openchannel as oc
from openchannel.ensemble import apply
from openchannel.scenarios.builtin import builtin
from openchannel.scenarios.runner import simulate

scenario = builtin("flood-wave").with_options(cells=40)
TRUE_N = 0.035


def observations(path: Path) -> Path:
    """The truth's stages at x500 and x1500 every 300 s, with 1 cm noise, as
    an observed CSV (gauge, time in minutes, stage)."""
    gauges = simulate(apply(scenario, {"manning": TRUE_N})).gauges
    rng = np.random.default_rng(7)
    times = np.arange(0.0, scenario.end_time + 1.0, 300.0)
    rows = ["gauge,t_min,stage"]
    for name in ("x500", "x1500"):
        stage = np.interp(times, gauges.times, gauges.stage[:, gauges.index(name)])
        noisy = stage + rng.normal(0.0, 0.01, times.size)
        rows += [f"{name},{t / 60:g},{v:.4f}" for t, v in zip(times, noisy)]
    path.write_text("\n".join(rows) + "\n")
    return path


if __name__ == "__main__":
    folder = Path(tempfile.mkdtemp())
    observed = observations(folder / "stages.csv")
    result = oc.calibrate(scenario, observed=observed, fit={"manning": (0.02, 0.06)},
                          metric="nse", max_runs=25, seed=0, workers=2)
    print(result.summary())
    n = result.best["manning"]
    print(f"recovered n = {n:.5f}, {100 * (n / TRUE_N - 1):+.2f}% from the truth")
    fig = result.plot()
    plt.show()
