// Gauges: the state at named stations along the channel and at its two
// boundaries, one row per recorded time.
//
// A station between the centroids of elements L and R = L + 1 at weight
// w = (x - x_L) / (x_R - x_L) takes v_L + w (v_R - v_L) of each of stage
// z + h, depth h, velocity u and discharge q (each interpolated on its own, so
// that a linear field is read exactly and a constant one bit for bit). A
// station at or beyond an end element's centroid takes that element's values
// (L = R, w = 0). After the stations come the two boundaries: the values of
// their end elements, except the discharge, which is the complete mass flux
// through the boundary face over the step (positive in +x), the flux that the
// mass balance counts.
//
// Plain C++ over the channel's arrays.
#ifndef OPENCHANNEL_ENGINE_GAUGES_HPP
#define OPENCHANNEL_ENGINE_GAUGES_HPP

#include <cstdint>

#include "passes.hpp"

namespace engine {

// Where the stations are: station s lies between elements left[s] and
// right[s] at weight[s]. The two boundaries are not in the plan.
struct gauge_plan {
    int32_t stations;
    const int32_t *left;
    const int32_t *right;
    const double *weight;
};

// Quantities of a row, in its order.
enum gauge_quantity { GAUGE_STAGE = 0, GAUGE_DEPTH = 1, GAUGE_VELOCITY = 2, GAUGE_DISCHARGE = 3 };
constexpr int gauge_quantities = 4;

// Columns of one row: every quantity at the stations and the two boundaries.
inline int64_t gauge_row_size(const gauge_plan &p)
{
    return static_cast<int64_t>(gauge_quantities) * (p.stations + 2);
}

// One row: quantity by quantity (stage, depth, velocity, discharge), each at
// the stations in order, then upstream and downstream; `inflow` and
// `outflow` are the mass fluxes through faces 0 and N.
void record_gauges(const channel &c, const gauge_plan &p, double inflow, double outflow,
                   double *o_row);

} // namespace engine

#endif
