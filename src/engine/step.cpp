// Forward Euler and SSP-RK2 (Heun's form) over the passes:
//   euler: U <- U + dt L(U)
//   rk2:   U1 = U + dt L(U),  U <- (U + U1 + dt L(U1)) / 2
// with friction at the end of every stage. Both RK2 stages take the dt of
// the first, whose flux call lowered the bound to every Courant limit; when
// the second stage's own limit is below dt, the step is taken again from the
// kept state with that limit as its bound (at most max_retries times).
#include "step.hpp"

#include <cmath>

namespace engine {

namespace {

// The flux and what completes it, once the face states are formed.
int rates_of_faces(channel &c, flux_sweep sweep, double t, double bound, double &o_dt,
                   error &o_error)
{
    double dt = flux(c, sweep, bound);
    face_fluxes(c);
    if (c.lateral_count > 0) {
        lateral_sources(c, t);
    }
    if (c.wide) {
        width_source(c);
        dt = width_courant(c, dt);
    } else if (c.order == 2) {
        bed_slope_source(c);
    }
    o_dt = dt;
    if (!(dt > 0.0)) {
        int64_t bad = -1;
        for (int32_t k = 0; k < c.n; ++k) {
            if (!std::isfinite(c.max_speed[k])) {
                bad = k;
                break;
            }
        }
        o_error = {FLUX_STEP, bad, dt, t, dt};
        return FLUX_STEP;
    }
    return OK;
}

} // namespace

int rates(channel &c, flux_sweep sweep, double t, double bound, double &o_dt, error &o_error)
{
    face_states(c);
    return rates_of_faces(c, sweep, t, bound, o_dt, o_error);
}

int evaluate(channel &c, const boundary bounds[2], flux_sweep sweep, double t, double bound,
             double &o_dt, error &o_error)
{
    // the interior faces need only the elements' vertex values, and are
    // formed while they are still in cache; the boundary faces wait for the
    // slots
    reconstruct_with_faces(c);
    const int code = fill_boundaries(c, bounds, t, o_error);
    if (code != OK) {
        return code;
    }
    boundary_face_states(c);
    return rates_of_faces(c, sweep, t, bound, o_dt, o_error);
}

namespace {

void keep_rates(channel &c)
{
    copy_pair(c.n, c.area.update, c.discharge.update, c.first_area_rate, c.first_discharge_rate);
}

void reuse_rates(channel &c)
{
    copy_pair(c.n, c.first_area_rate, c.first_discharge_rate, c.area.update, c.discharge.update);
}

} // namespace

int step(channel &c, const boundary bounds[2], flux_sweep sweep, int scheme, int max_retries,
         double t, double limit, double v0, step_record &o_record, error &o_error)
{
    double dt = 0.0, courant_dt = 0.0, inflow = 0.0, outflow = 0.0;
    int64_t element = -1;
    int code;
    double in1 = 0.0, out1 = 0.0, in_rate = 0.0, out_rate = 0.0;
    if (scheme != SCHEME_RK2) {
        if ((code = evaluate(c, bounds, sweep, t, limit, dt, o_error)) != OK) {
            return code;
        }
        courant_limit(c, courant_dt, element);
        boundary_fluxes(c, in1, out1);
        if ((code = advance(c, dt, t + dt, o_error)) != OK) {
            return code;
        }
        inflow = dt * in1;
        outflow = dt * out1;
        in_rate = in1;
        out_rate = out1;
    } else {
        save(c);
        if ((code = evaluate(c, bounds, sweep, t, limit, dt, o_error)) != OK) {
            return code;
        }
        courant_limit(c, courant_dt, element);
        boundary_fluxes(c, in1, out1);
        keep_rates(c);
        bool kept = false;
        for (int attempt = 0; attempt < max_retries; ++attempt) {
            if (attempt > 0) {
                // Taken again from the kept state with the second stage's
                // limit as the bound: the first stage's rates, fluxes and
                // Courant limits do not depend on the bound, and its flux
                // would return exactly that bound (every limit of the first
                // stage is at least the dt that the second stage undercut),
                // so they are reused rather than evaluated again.
                restore(c);
                reuse_rates(c);
            }
            if ((code = advance(c, dt, t + dt, o_error)) != OK) {
                return code;
            }
            // The second stage must keep the positivity bound dt s / dx <= 1/2,
            // which is the module's step at CFL 1: it is asked for the step
            // dt * min(CFL, 1) and keeps it when its own limit allows it.
            const double second = dt * (c.cfl < 1.0 ? c.cfl : 1.0);
            double dt2;
            if ((code = evaluate(c, bounds, sweep, t + dt, second, dt2, o_error)) != OK) {
                return code;
            }
            if (dt2 >= second) {
                kept = true;
                break;
            }
            dt = dt2;
        }
        if (!kept) {
            o_error = {NO_STABLE_STEP, -1, dt, t, dt};
            return NO_STABLE_STEP;
        }
        double in2, out2;
        boundary_fluxes(c, in2, out2);
        // the average forms the derived values of the step's end
        if ((code = advance(c, dt, t + dt, o_error, false)) != OK) {
            return code;
        }
        average_with_saved(c);
        inflow = 0.5 * dt * (in1 + in2);
        outflow = 0.5 * dt * (out1 + out2);
        in_rate = 0.5 * (in1 + in2);
        out_rate = 0.5 * (out1 + out2);
    }
    const double v1 = volume(c);
    o_record = {t + dt, dt, courant_dt, element, !(dt >= limit), inflow, outflow, v1,
                (v1 - v0) - (inflow - outflow), in_rate, out_rate};
    return OK;
}

} // namespace engine
