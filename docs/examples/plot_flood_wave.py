"""
A flood wave down a sloping reach
=================================

A 2 km reach falling at 0.001 with Manning n = 0.03 carries a base flow of
0.5 m²/s at its normal depth. The upstream hydrograph rises to 3 m²/s at
15 minutes and falls back by 30; the downstream end lets everything out. The
hydrographs at five gauges are read from snapshots every 30 s: the peak
travels down the reach, and friction lowers and spreads it.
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
result = sim.run(until=3600.0, outputs=np.arange(0.0, 3600.0 + 1.0, 30.0))

gauges = [0.0, 500.0, 1000.0, 1500.0, 2000.0]
cells = [min(int(np.searchsorted(result.x, g)), result.x.size - 1) for g in gauges]

fig, (ax_q, ax_w) = plt.subplots(2, 1, sharex=True, figsize=(7, 6))
t_min = result.times / 60.0
ax_q.plot([t / 60 for t, _ in inflow], [20.0 * v for _, v in inflow], "k--", lw=1, label="inflow")
for g, i in zip(gauges, cells):
    ax_q.plot(t_min, result.discharge[:, i], label=f"x = {result.x[i]:.0f} m")
    ax_w.plot(t_min, result.h[:, i])
ax_q.set_ylabel("discharge (m³/s, 20 m wide)")
ax_w.set_ylabel("depth (m)")
ax_w.set_xlabel("t (min)")
ax_q.legend(fontsize=8)
ax_q.set_title("hydrographs at five gauges")
fig.tight_layout()

for g, i in zip(gauges, cells):
    k = int(np.argmax(result.q[:, i]))
    print(f"x = {result.x[i]:6.0f} m: peak {result.discharge[k, i]:5.1f} m3/s at t = {result.times[k]:5.0f} s")
print(result.diagnostics.summary())
