// Forward Euler, SSP-RK2 (Heun's form), SSP-RK3 (Shu and Osher's) and the
// four-stage SSP-RK3 (Kraaijevanger's; Spiteri and Ruuth's) over the passes:
//   euler:   U <- U + dt L(U)
//   rk2:     U1 = U + dt L(U),  U <- (U + U1 + dt L(U1)) / 2
//   rk3:     U1 = U + dt L(U),  U2 = U + (U1 + dt L(U1) - U) / 4,
//            U <- U + 2 (U2 + dt L(U2) - U) / 3
//   ssprk43: with h = dt / 2, U1 = U + h L(U),  U2 = U1 + h L(U1),
//            U3 = U + (U2 + h L(U2) - U) / 3,  U <- U3 + h L(U3)
// with friction at the end of every stage: every stage is a forward Euler
// step and every combination a convex one, so each keeps the positivity of
// one Euler step (of dt, or of dt / 2 for ssprk43, whose Courant number may
// therefore be twice as large). All stages take the dt of the first, whose
// flux call lowered the bound to every Courant limit; when a later stage's
// own limit is below dt, the step is taken again from the kept state with
// that limit as its bound (at most max_retries times).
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

namespace {

// An RK3 step taken again takes this fraction of the limit its later stage
// undercut: that stage's state, and so its limit, moves with dt, and a retry
// at the limit itself can creep towards the limit for ever.
constexpr double RK3_RETRY = 0.9;

// A step's later stages read the first stage's rates (the adaptive
// limiter); whatever way the step ends, the next evaluation is a first stage.
struct first_stage_after {
    channel &c;
    ~first_stage_after() { c.sharpen = false; }
};

// The three later stages of an ssprk43 step of dt from time t, the first
// stage's rates in the updates: U1 = U + h L(U), U2 = U1 + h L(U1),
// U3 = U + (U2 + h L(U2) - U) / 3 with h = dt / 2, leaving U3 and its rates
// for the last stage. Each stage is a forward Euler step of h, and keeps
// the positivity bound h s / dx <= 1/2 (the module's step at CFL 1 is
// 0.5 dx / s, at the step's CFL c times that, for the whole dt): the module
// is asked for h * min(CFL, 2), which it keeps exactly when that bound
// holds at the stage's speeds (for CFL > 2, when the stage keeps its
// Courant number itself). Returns OK, an error, or -1 with dt lowered to
// RK3_RETRY of the limit that a stage undercut.
int ssprk43_later_stages(channel &c, const boundary bounds[2], flux_sweep sweep, double t,
                         double &dt, double &in2, double &out2, double &in3, double &out3,
                         double &in4, double &out4, error &o_error)
{
    const double h = 0.5 * dt;
    const double later = h * (c.cfl < 2.0 ? c.cfl : 2.0);
    const double stage_time[3] = {t + h, t + dt, t + h};
    double *in[3] = {&in2, &in3, &in4};
    double *out[3] = {&out2, &out3, &out4};
    int code;
    for (int stage = 0; stage < 3; ++stage) {
        if (stage < 2) {
            if ((code = advance(c, h, t + dt, o_error)) != OK) {
                return code;
            }
        } else {
            if ((code = advance(c, h, t + dt, o_error, false)) != OK) {
                return code;
            }
            combine_with_saved(c, 1.0 / 3.0);
        }
        double limit;
        if ((code = evaluate(c, bounds, sweep, stage_time[stage], later, limit, o_error)) != OK) {
            return code;
        }
        if (limit < later) {
            dt = RK3_RETRY * limit;
            return -1;
        }
        boundary_fluxes(c, *in[stage], *out[stage]);
    }
    return OK;
}

} // namespace

int step(channel &c, const boundary bounds[2], flux_sweep sweep, int scheme, int max_retries,
         double t, double limit, double v0, step_record &o_record, error &o_error)
{
    double dt = 0.0, courant_dt = 0.0, inflow = 0.0, outflow = 0.0;
    int64_t element = -1;
    int code;
    double in1 = 0.0, out1 = 0.0, in_rate = 0.0, out_rate = 0.0;
    c.sharpen = false;
    first_stage_after guard{c};
    if (scheme != SCHEME_RK2 && scheme != SCHEME_RK3 && scheme != SCHEME_SSPRK43) {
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
        c.sharpen = true;
        bool kept = false;
        double in2 = 0.0, out2 = 0.0, in3 = 0.0, out3 = 0.0, in4 = 0.0, out4 = 0.0;
        for (int attempt = 0; attempt < max_retries; ++attempt) {
            if (attempt > 0) {
                // Taken again from the kept state with the later stage's
                // limit as the bound: the first stage's rates, fluxes and
                // Courant limits do not depend on the bound, and its flux
                // would return exactly that bound (every limit of the first
                // stage is at least the dt that the later stage undercut),
                // so they are reused rather than evaluated again.
                restore(c);
                reuse_rates(c);
            }
            if (scheme == SCHEME_SSPRK43) {
                if ((code = ssprk43_later_stages(c, bounds, sweep, t, dt, in2, out2, in3, out3,
                                                 in4, out4, o_error)) < 0) {
                    continue;
                }
                if (code != OK) {
                    return code;
                }
                kept = true;
                break;
            }
            if ((code = advance(c, dt, t + dt, o_error)) != OK) {
                return code;
            }
            // Every later stage must keep the positivity bound dt s / dx <= 1/2,
            // which is the module's step at CFL 1: it is asked for the step
            // dt * min(CFL, 1) and keeps it when its own limit allows it.
            const double later = dt * (c.cfl < 1.0 ? c.cfl : 1.0);
            double dt2;
            if ((code = evaluate(c, bounds, sweep, t + dt, later, dt2, o_error)) != OK) {
                return code;
            }
            if (dt2 < later) {
                dt = scheme == SCHEME_RK3 ? RK3_RETRY * dt2 : dt2;
                continue;
            }
            boundary_fluxes(c, in2, out2);
            if (scheme == SCHEME_RK2) {
                kept = true;
                break;
            }
            // SSP-RK3's second stage: U2 = U + (U1 + dt L(U1) - U) / 4
            if ((code = advance(c, dt, t + dt, o_error, false)) != OK) {
                return code;
            }
            combine_with_saved(c, 0.25);
            double dt3;
            if ((code = evaluate(c, bounds, sweep, t + 0.5 * dt, later, dt3, o_error)) != OK) {
                return code;
            }
            if (dt3 < later) {
                dt = RK3_RETRY * dt3;
                continue;
            }
            boundary_fluxes(c, in3, out3);
            kept = true;
            break;
        }
        if (!kept) {
            o_error = {NO_STABLE_STEP, -1, dt, t, dt};
            return NO_STABLE_STEP;
        }
        if (scheme == SCHEME_SSPRK43) {
            // U <- U3 + h L(U3)
            if ((code = advance(c, 0.5 * dt, t + dt, o_error)) != OK) {
                return code;
            }
            inflow = dt * (in1 + in2 + in3 + 3.0 * in4) / 6.0;
            outflow = dt * (out1 + out2 + out3 + 3.0 * out4) / 6.0;
            in_rate = (in1 + in2 + in3 + 3.0 * in4) / 6.0;
            out_rate = (out1 + out2 + out3 + 3.0 * out4) / 6.0;
        } else if ((code = advance(c, dt, t + dt, o_error, false)) != OK) {
            // the last combination forms the derived values of the step's end
            return code;
        } else if (scheme == SCHEME_RK2) {
            average_with_saved(c);
            inflow = 0.5 * dt * (in1 + in2);
            outflow = 0.5 * dt * (out1 + out2);
            in_rate = 0.5 * (in1 + in2);
            out_rate = 0.5 * (out1 + out2);
        } else {
            // U <- U + 2 (U2 + dt L(U2) - U) / 3
            combine_with_saved(c, 2.0 / 3.0);
            inflow = dt * (in1 + in2 + 4.0 * in3) / 6.0;
            outflow = dt * (out1 + out2 + 4.0 * out3) / 6.0;
            in_rate = (in1 + in2 + 4.0 * in3) / 6.0;
            out_rate = (out1 + out2 + 4.0 * out3) / 6.0;
        }
    }
    const double v1 = volume(c);
    o_record = {t + dt, dt, courant_dt, element, !(dt >= limit), inflow, outflow, v1,
                (v1 - v0) - (inflow - outflow), in_rate, out_rate};
    return OK;
}

} // namespace engine
