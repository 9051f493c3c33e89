"""
A flood over the floodplains between surveyed cross sections
============================================================

A 3 km reach is known by three surveyed cross sections: a main channel
between its banks and floodplains on both sides, the overbanks rougher
(Manning n 0.06 and 0.07) than the main channel (0.035). Between the surveys
the sections are blended; the bed is their lowest point. A flood of
150 m³/s spills over the banks. The figure shows the hydrograph at the
middle survey and the section there, with the water at the peak and at the
end of the run; the water drawn is the wetted area the run holds.
"""

import matplotlib.pyplot as plt
import numpy as np

import openchannel as oc
from openchannel.outputs.section_plot import element_section, outline

N = (0.06, 0.035, 0.07)  # left overbank, main channel, right overbank
surveys = [
    (0.0, oc.CrossSection([0, 30, 50, 56, 62, 66, 72, 92, 130], [14.0, 12.6, 12.4, 10.4, 10.0, 10.2, 12.3, 12.5, 13.8],
                          manning=N, banks=(50.0, 72.0))),
    (1500.0, oc.CrossSection([0, 28, 48, 54, 60, 65, 71, 93, 125], [12.9, 11.5, 11.3, 9.4, 8.5, 8.7, 10.8, 11.1, 12.4],
                             manning=N, banks=(48.0, 71.0))),
    (3000.0, oc.CrossSection([0, 25, 45, 52, 58, 63, 70, 95, 120], [11.0, 9.6, 9.3, 7.5, 7.0, 7.1, 9.2, 9.5, 10.9],
                             manning=N, banks=(45.0, 70.0))),
]
inflow = oc.TimeSeries([[0.0, 8.0], [3600.0, 150.0], [10800.0, 30.0], [21600.0, 8.0]])
sim = oc.Simulation(oc.Mesh.uniform(3000.0, 150), sections=surveys, depth=1.0, Q=8.0,
                    upstream=oc.Discharge(Q=inflow), downstream=oc.NormalDepth(0.001, manning=0.035))
result = sim.run(until=21600.0, outputs=np.arange(0.0, 21601.0, 1800.0), gauges={"survey": 1500.0},
                 gauge_interval=60.0)

g = result.gauges
k = list(g.names).index("survey")
fig, (ax_q, ax_s) = plt.subplots(2, 1, figsize=(7, 7))
ax_q.plot(g.times / 3600.0, g.discharge[:, list(g.names).index("upstream")], "k:", label="inflow")
ax_q.plot(g.times / 3600.0, g.discharge[:, k], label="at the middle survey (x = 1500 m)")
ax_q.set_xlabel("time (h)")
ax_q.set_ylabel("discharge Q (m³/s)")
ax_q.legend()

# the section of the element at the middle survey, with the water at its
# highest stage and at the end
e, section, bottom = element_section(result, 1500.0)
peak = result.envelope.max_stage[e]
s, z = outline(section, peak + 1.0, bottom)
for stage, label, colour in ((peak, "highest stage", "#7fb2e5"), (result.stage[-1, e], "at 6 h", "#3b75af")):
    area = float(section.area_at(stage - bottom))  # the element's section is a Table (a blend)
    ax_s.fill_between(s, z, stage, where=z < stage, interpolate=True, color=colour, lw=0,
                      label=f"{label}: A = {area:.1f} m²")
ax_s.plot(s, z, "k", lw=1.2)
ax_s.set_xlabel("station (m)")
ax_s.set_ylabel("elevation (m)")
ax_s.set_title(f"element {e} at x = {result.x[e]:g} m, between the surveys: drawn symmetric, its top width "
               "at every level", fontsize="small")
ax_s.legend(loc="upper right")
fig.tight_layout()
plt.show()
