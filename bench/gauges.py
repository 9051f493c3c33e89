"""What gauges cost: the flood-wave scenario run with no gauges, with three
stations every step, three every 10 s and a hundred every step, best of
several runs each (set-up and outputs excluded).

    python bench/gauges.py [--cells 200 2000] [--repeat 7]

The engine records a gauge row in its own loop after every step, so the
cost is that pass (a few operations per station) and keeping the rows.
"""

import argparse
import time

from openchannel.scenarios import builtin, runner

CASES = {
    "none": {},
    "3 stations, every step": {"gauges": {"a": 500.0, "b": 1000.0, "c": 1500.0}},
    "3 stations, every 10 s": {"gauges": {"a": 500.0, "b": 1000.0, "c": 1500.0}, "gauge_interval": 10.0},
    "100 stations, every step": {"gauges": {f"s{k}": 10.0 * k + 5.0 for k in range(100)}},
}


def seconds(scenario, repeat: int, **options) -> float:
    best = float("inf")
    for _ in range(repeat):
        sim = runner.build(scenario)
        started = time.perf_counter()
        sim.run(until=scenario.end_time, outputs=scenario.output_times, **options)
        best = min(best, time.perf_counter() - started)
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cells", type=int, nargs="+", default=[200, 2000])
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()
    for cells in args.cells:
        scenario = builtin.builtin("flood-wave").with_options(cells=cells)
        steps = runner.build(scenario).run(until=scenario.end_time).diagnostics.steps
        base = None
        print(f"flood-wave, {cells} cells, {steps} steps")
        for label, options in CASES.items():
            t = seconds(scenario, args.repeat, **options)
            base = t if base is None else base
            print(f"  {label:<26} {t * 1e3:9.1f} ms  {100.0 * (t / base - 1.0):+6.1f} %"
                  f"  {1e9 * (t - base) / steps:8.0f} ns per step")


if __name__ == "__main__":
    main()
