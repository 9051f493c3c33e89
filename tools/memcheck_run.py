"""A short simulation and a few refused calls, for valgrind's memcheck.

    make memcheck
"""

import sys
import warnings
from pathlib import Path

import numpy as np

import channel_domain_ext
import openchannel as oc

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from channel_case import chain  # noqa: E402

x = oc.Mesh.uniform(10.0, 60)
sim = oc.Simulation(x, bed=lambda s: 0.05 * np.exp(-((s - 5.0) ** 2)),
                    depth=lambda s: np.where(s < 5.0, 0.5, 0.1))
result = sim.run(until=0.5, gauges={"dam": 5.0, "end": 9.99})
print("simulated", len(result.diagnostics.dt) if hasattr(result, "diagnostics") else "", "steps,",
      result.gauges.times.size, "gauge rows")

domain, qs = chain(7, np.random.default_rng(3))
for change in ("neighbours", "areas", "CFL"):
    d, q = chain(7, np.random.default_rng(4))
    setattr(d, change, "broken")
    try:
        channel_domain_ext.compute_fluxes_channel_ext(1.0, d, *q)
    except RuntimeError as error:
        print("refused:", error)
del domain.h0
with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    print("dt without h0:", channel_domain_ext.compute_fluxes_channel_ext(1.0, domain, *qs))
