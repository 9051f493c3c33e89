"""
Flow over a bump to a steady state
==================================

4.42 m²/s enters a 25 m channel over the bump z = max(0, 0.2 - 0.05 (x - 10)²)
and leaves 2 m deep. The run starts from a level surface carrying the inflow;
the waves that the bump sends out leave or die out, and the flow settles to
the subcritical steady state that Bernoulli's equation gives
(:py:class:`openchannel.analytic.SubcriticalBump`). The residual
``max(|dA/dt|, |dQ/dt|)`` measures how far the state is from steady.
"""

import matplotlib.pyplot as plt
import numpy as np

import openchannel as oc
from openchannel.analytic import SubcriticalBump, bump_bed

q_in, h_out = 4.42, 2.0
sim = oc.Simulation(
    oc.Mesh.uniform(length=25.0, cells=100),
    bed=bump_bed,
    stage=2.0,
    discharge=q_in,
    upstream=oc.Discharge(q_in),
    downstream=oc.Stage(h_out),
)

times, residuals = [], []
for t in np.arange(5.0, 300.0 + 1e-9, 5.0):
    sim.run(until=float(t))
    times.append(t)
    residuals.append(max(sim.residual()))
state = sim.state()

exact = SubcriticalBump(q_in, h_out, bump_bed, 0.0, 9.81)
x = np.linspace(0.0, 25.0, 1001)
h_ex, _ = exact.h_u(x, 0.0, z=bump_bed(x))

fig, (ax_w, ax_r) = plt.subplots(2, 1, figsize=(7, 6))
ax_w.fill_between(x, 0.0, bump_bed(x), color="0.8", label="bed")
ax_w.plot(x, bump_bed(x) + h_ex, "k--", lw=1, label="exact stage")
ax_w.plot(state["x"], state["stage"], ".", ms=3, label="computed stage, t = 300 s")
ax_w.set_ylim(1.7, 2.05)
ax_w.set_xlabel("x (m)")
ax_w.set_ylabel("stage (m)")
ax_w.legend(loc="lower left")
ax_r.semilogy(times, residuals)
ax_r.set_xlabel("t (s)")
ax_r.set_ylabel("max(|dA/dt|, |dQ/dt|)")
ax_r.set_title("distance from steady")
fig.tight_layout()

print(f"discharge inside: {state['q'].min():.12f} to {state['q'].max():.12f} m2/s (in: {q_in})")
print(f"residual at t = 300 s: {residuals[-1]:.2e}")
