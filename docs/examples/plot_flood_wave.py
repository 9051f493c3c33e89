"""
A flood wave down a sloping reach
=================================

A 2 km reach falling at 0.001 with Manning n = 0.03 carries a base flow of
0.5 m²/s at its normal depth. The upstream hydrograph rises to 3 m²/s at
15 minutes and falls back by 30; the downstream end lets everything out.
Gauges at three stations and at both ends record the hydrographs every 30 s:
the peak travels down the reach, and friction lowers and spreads it.
"""

import matplotlib.pyplot as plt
import numpy as np

import openchannel as oc
from openchannel.scenarios.builtin import normal_depth

slope, n, base = 0.001, 0.03, 0.5
inflow = [(0.0, base), (300.0, base), (900.0, 3.0), (1800.0, base), (3600.0, base)]
sim = oc.Simulation(
    oc.Mesh.uniform(length=2000.0, cells=200),
    bed=lambda x: 2.0 - slope * x,
    depth=normal_depth(base, n, slope),
    discharge=base,
    upstream=oc.Discharge(inflow),
    downstream=oc.Transmissive(),
    manning=n,
    width=20.0,
)
result = sim.run(until=3600.0, gauges={"x500": 500.0, "x1000": 1000.0, "x1500": 1500.0},
                 gauge_interval=30.0)
g = result.gauges  # the three stations, then "upstream" and "downstream"

fig, (ax_q, ax_w) = plt.subplots(2, 1, sharex=True, figsize=(7, 6))
t_min = g.times / 60.0
ax_q.plot([t / 60 for t, _ in inflow], [20.0 * v for _, v in inflow], "k:", lw=1, label="hydrograph given")
for k, name in enumerate(g.names):
    ax_q.plot(t_min, g.discharge[:, k], label=f"{name} (x = {g.x[k]:.0f} m)")
    ax_w.plot(t_min, g.depth[:, k])
ax_q.set_ylabel("discharge (m³/s, 20 m wide)")
ax_w.set_ylabel("depth (m)")
ax_w.set_xlabel("t (min)")
ax_q.legend(fontsize=8)
ax_q.set_title("hydrographs at three stations and both ends")
fig.tight_layout()

for p in g.peaks():
    print(f"{p.name:>10} at x = {p.x:6.0f} m: peak {p.discharge:5.1f} m3/s at t = {p.discharge_time:5.0f} s")
print(result.diagnostics.summary())
