"""
A dam break against its exact solution
======================================

Stoker's problem: a 10 m flat channel, a dam at x = 5 m holding 5 mm of
water upstream of 1 mm, removed at t = 0. The exact solution is a
rarefaction travelling upstream, a constant middle state and a shock
travelling downstream (:py:class:`openchannel.analytic.Stoker`). Both orders
run at 200 elements; the second resolves the shock in a few elements and the
rarefaction's corners sharply.
"""

import matplotlib.pyplot as plt
import numpy as np

import openchannel as oc
from openchannel.analytic import Stoker

exact = Stoker(0.005, 0.001, 5.0, 9.81)


def dam_break(order, cells=200):
    sim = oc.Simulation(
        oc.Mesh.uniform(length=10.0, cells=cells),
        bed=0.0,
        depth=lambda x: np.where(x < 5.0, 0.005, 0.001),
        upstream="transmissive",
        downstream="transmissive",
        order=order,
    )
    return sim.run(until=6.0, outputs=[2.0, 4.0, 6.0])


results = {order: dam_break(order) for order in (1, 2)}

fig, (ax_h, ax_u) = plt.subplots(2, 1, sharex=True, figsize=(7, 6))
dense = np.linspace(0.0, 10.0, 2001)
for k, t in enumerate((2.0, 4.0, 6.0)):
    h_ex, u_ex = exact.h_u(dense, t)
    ax_h.plot(dense, 1e3 * h_ex, "k--", lw=1, label="exact" if k == 0 else None)
    ax_u.plot(dense, u_ex, "k--", lw=1)
    for order, style in ((1, ":"), (2, "-")):
        r = results[order]
        label = f"order {order}" if k == 0 else None
        ax_h.plot(r.x, 1e3 * r.h[k], style, color=f"C{k}", label=label)
        ax_u.plot(r.x, r.u[k], style, color=f"C{k}")
    ax_h.annotate(f"t = {t:g} s", (exact.x_dam + 0.6 * t, 1e3 * exact.h_u(np.array([5.0 + 0.6 * t]), t)[0][0]),
                  fontsize=8, color=f"C{k}")
ax_h.set_ylabel("depth h (mm)")
ax_u.set_ylabel("velocity u (m/s)")
ax_u.set_xlabel("x (m)")
ax_h.legend()
ax_h.set_title("Stoker dam break, 200 elements")
fig.tight_layout()

# %%
# The L1 error of the depth at the end, and how it falls with the number of
# elements (the shock limits both orders to about first order in L1):

for order in (1, 2):
    errors = []
    for cells in (100, 200, 400):
        r = dam_break(order, cells)
        h_ex, _ = exact.h_u(r.x, 6.0)
        errors.append(np.mean(np.abs(r.h[-1] - h_ex)))
    orders = np.log2(np.array(errors[:-1]) / np.array(errors[1:]))
    print(f"order {order}: mean |h - h_exact| = " + ", ".join(f"{e:.3e}" for e in errors)
          + f" m at N = 100, 200, 400; observed orders {', '.join(f'{p:.2f}' for p in orders)}")
