// One evaluation of the rates, one time step and a run of steps, chained from
// the passes in passes.hpp in the order of the framework's reference.
#ifndef OPENCHANNEL_ENGINE_STEP_HPP
#define OPENCHANNEL_ENGINE_STEP_HPP

#include "network.hpp"

namespace engine {

// The codes of euler and the Runge-Kutta schemes are their flux evaluations
// per step; hancock's (hancock.hpp) takes one.
enum scheme_kind { SCHEME_EULER = 1, SCHEME_RK2 = 2, SCHEME_RK3 = 3, SCHEME_SSPRK43 = 4, SCHEME_HANCOCK = 5 };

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

// Reconstruct every part, fill every slot for time t (the host's values,
// the boundaries, the structures and junctions), form the faces, call the
// flux of every part with the step bound (lowered by each in turn and by
// the storage junctions), complete the mass fluxes and add the sources;
// o_dt is the step of them all.
int evaluate(model &m, flux_sweep sweep, double t, double bound, double &o_dt, error &o_error);

// The host's per-stage values, the boundaries' slots and those of the
// structures and junctions, for time t, once the vertex values are in place.
int fill_slots(model &m, double t, error &o_error);

// The step dt that the sweeps gave: o_dt = dt and the structures' step,
// or FLUX_STEP (with the first element whose speed is not finite) when it
// is not > 0.
int flux_step(model &m, double dt, double t, double &o_dt, error &o_error);

// The junctions' levels, then every part's faces at steps of the bed, the
// module's flux and the faces' corrections, and the Courant limits of widths
// and sections: the bound lowered by every limit of the sweep.
double sweep_parts(model &m, flux_sweep sweep, double bound);

// The flux of every part and what completes it (the structures, the imposed
// fluxes, the lateral inflows at time t, the sources and the junctions' rates),
// once every face is formed; o_dt is the bound lowered by every limit.
int rates_of_faces(model &m, flux_sweep sweep, double t, double bound, double &o_dt, error &o_error);

// The rates alone, once the vertex values and the slots are in place.
int rates(model &m, flux_sweep sweep, double t, double bound, double &o_dt, error &o_error);

// The whole model's passes of a step: inflow and outflow through the faces of
// the boundary slots (not those of junctions and structures; the lateral
// inflows in the inflow), the smallest Courant limit and its element, the
// stored volume (the elements', then the junctions'), the update of the
// elements and the junctions, and the kept states.
void boundary_fluxes(const model &m, double &o_inflow, double &o_outflow);
void courant_limit(const model &m, double &o_dt, int64_t &o_element);
double volume(const model &m);
int advance(model &m, double dt, double t_end, error &o_error, bool derive = true);
void save(model &m);
void restore(model &m);
void average_with_saved(model &m);
void combine_with_saved(model &m, double w);

// One step from time t of at most `limit` seconds; v0 is the stored volume
// at its start. An RK2, RK3 or SSPRK43 step is taken again at most max_retries times.
// max_dt (>= limit) is the run's own bound on its steps: limit is lower only
// where the step lands on an output time; hancock's predictor reads it.
// Fills o_record (time = t + dt) and returns OK or an error.
int step(model &m, flux_sweep sweep, int scheme, int max_retries, double t, double limit, double max_dt,
         double v0, step_record &o_record, error &o_error);

// hancock.cpp: one step of the one-stage scheme (see hancock.hpp).
int hancock_step(model &m, flux_sweep sweep, int max_retries, double t, double limit, double max_dt, double v0,
                 step_record &o_record, error &o_error);

} // namespace engine

#endif
