// One evaluation of the rates, one time step and a run of steps, chained from
// the passes in passes.hpp in the order of the framework's reference.
#ifndef OPENCHANNEL_ENGINE_STEP_HPP
#define OPENCHANNEL_ENGINE_STEP_HPP

#include "passes.hpp"

namespace engine {

enum scheme_kind { SCHEME_EULER = 1, SCHEME_RK2 = 2, SCHEME_RK3 = 3, SCHEME_SSPRK43 = 4 };

// What one step did (the framework's StepInfo).
struct step_record {
    double time, dt, courant_dt;
    int64_t element;
    bool courant_limited;
    double inflow, outflow, volume, continuity_error;
    // the mean mass fluxes through faces 0 and N over the step (its stages'
    // weights), so that inflow = dt * inflow_rate up to round-off
    double inflow_rate, outflow_rate;
};

// Reconstruct, fill the boundary slots for time t, call the flux with the
// step bound, complete the mass flux and add the bed-slope source; o_dt is
// the flux's step.
int evaluate(channel &c, const boundary bounds[2], flux_sweep sweep, double t, double bound,
             double &o_dt, error &o_error);

// The rates alone, once the vertex and boundary values are in place.
int rates(channel &c, flux_sweep sweep, double t, double bound, double &o_dt, error &o_error);

// One step from time t of at most `limit` seconds; v0 is the stored volume
// at its start. An RK2, RK3 or SSPRK43 step is taken again at most max_retries times.
// Fills o_record (time = t + dt) and returns OK or an error.
int step(channel &c, const boundary bounds[2], flux_sweep sweep, int scheme, int max_retries,
         double t, double limit, double v0, step_record &o_record, error &o_error);

} // namespace engine

#endif
