"""
An ensemble: how the flood peak depends on friction and inflow
==============================================================

The built-in flood wave, run for three Manning coefficients and three scales
of the inflow hydrograph: nine members, each on a worker of a small local Dask
cluster that :py:func:`openchannel.run_ensemble` starts and closes. The
members' peak stages along the reach show the spread. (A script that starts a
local cluster must guard its main code with ``if __name__ == "__main__":``,
because the worker processes import it.)
"""

import matplotlib.pyplot as plt

import openchannel as oc
from openchannel.scenarios.builtin import builtin
from openchannel.ensemble import product

scenario = builtin("flood-wave").with_options(cells=100)
members = product(manning=[0.02, 0.03, 0.04], **{"upstream.scale": [1.0, 1.5, 2.0]})

if __name__ == "__main__":
    ds = oc.run_ensemble(scenario, members, workers=3)
    print(ds.attrs["succeeded"], "succeeded,", ds.attrs["failed"], "failed")

    fig, (ax, ax_z) = plt.subplots(2, 1, sharex=True, figsize=(9, 6), height_ratios=(3, 1),
                                   layout="constrained")
    for m in range(ds.sizes["member"]):
        member = ds.isel(member=m)
        # the member's own bed: z varies along member too, so ds.z would
        # draw every member's depth again in each
        depth = member.peak_stage - member.z
        ax.plot(ds.x, depth, color=f"C{m // 3}", lw=0.8 + 0.7 * (m % 3),
                label=f"n = {float(member.manning):.2f}, inflow x {float(member.upstream_scale):.1f}")
    ax.set_ylabel("peak depth (m)")
    ax.legend(fontsize=7, loc="upper left", bbox_to_anchor=(1.01, 1.0))  # nine entries, beside the axes
    spread = ds.peak_stage.max("member") - ds.peak_stage.min("member")
    ax_z.plot(ds.x, spread, "k")
    ax_z.set_ylabel("spread of\npeak stage (m)")
    ax_z.set_xlabel("x (m)")
    ax.set_title("peak depth of nine members")
    print(f"peak stages differ by up to {float(spread.max()):.2f} m")
