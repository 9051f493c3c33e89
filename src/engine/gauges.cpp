// The gauge pass: see gauges.hpp.
#include "gauges.hpp"

namespace engine {

void record_gauges(const channel &c, const gauge_plan &p, double inflow, double outflow,
                   double *o_row)
{
    const int32_t s_count = p.stations;
    // Each quantity fills one run of this width: with 3 stations it is 5, so depth starts at
    // column 5 and discharge at 15.
    const int32_t width = s_count + 2;
    const double *z = c.elevation.centroid, *h = c.height.centroid;
    const double *u = c.velocity.centroid, *q = c.discharge.centroid;
    double *stage = o_row + GAUGE_STAGE * width, *depth = o_row + GAUGE_DEPTH * width;
    double *velocity = o_row + GAUGE_VELOCITY * width;
    double *discharge = o_row + GAUGE_DISCHARGE * width;
    for (int32_t s = 0; s < s_count; ++s) {
        const int32_t l = p.left[s], r = p.right[s];
        const double w = p.weight[s];
        // Stage is summed at the centroids first, then interpolated: stages 2.0 and 3.0 at weight
        // 0.25 give 2.25.
        const double stage_l = z[l] + h[l], stage_r = z[r] + h[r];
        stage[s] = stage_l + w * (stage_r - stage_l);
        depth[s] = h[l] + w * (h[r] - h[l]);
        velocity[s] = u[l] + w * (u[r] - u[l]);
        discharge[s] = q[l] + w * (q[r] - q[l]);
    }
    // In a channel of one element both ends are element 0, and the two boundary columns then
    // differ only in their discharge.
    const int32_t ends[2] = {0, c.n - 1};
    const double fluxes[2] = {inflow, outflow};
    for (int e = 0; e < 2; ++e) {
        const int32_t k = ends[e];
        stage[s_count + e] = z[k] + h[k];
        depth[s_count + e] = h[k];
        velocity[s_count + e] = u[k];
        discharge[s_count + e] = fluxes[e];
    }
}

} // namespace engine
