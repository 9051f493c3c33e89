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

#include <algorithm>
#include <cmath>
#include <memory>

#include "stages.hpp"

namespace engine {

int flux_step(model &m, double dt, double t, double &o_dt, error &o_error)
{
    o_dt = dt;
    if (!(dt > 0.0)) {
        int64_t bad = -1;
        for (int32_t k = 0; k < m.whole.n; ++k) {
            if (!std::isfinite(m.whole.max_speed[k])) {
                bad = k;
                break;
            }
        }
        o_error = {FLUX_STEP, bad, dt, t, dt};
        return FLUX_STEP;
    }
    *m.last_dt = dt;
    return OK;
}

double sweep_parts(model &m, flux_sweep sweep, double bound)
{
    double dt = balance_junctions(m, bound);
    for (channel &c : m.parts) {
        step_faces(c);
        dt = flux(c, sweep, dt);
        dt = step_corrections(c, dt);
        if (c.sec.active) {
            dt = section_courant(c, dt);
        } else if (c.wide) {
            dt = width_courant(c, dt);
        }
    }
    return dt;
}

int rates_of_faces(model &m, flux_sweep sweep, double t, double bound, double &o_dt, error &o_error)
{
    const double dt = sweep_parts(m, sweep, bound);
    if (flux_step(m, dt, t, o_dt, o_error) != OK) {
        return FLUX_STEP;
    }
    structure_fluxes(m, dt);
    for (channel &c : m.parts) {
        face_fluxes(c);
        if (c.lateral_count > 0) {
            lateral_sources(c, t);
        }
        if (c.sec.active) {
            section_source(c);
        } else if (c.wide) {
            width_source(c);
        } else if (c.order == 2) {
            bed_slope_source(c);
        }
    }
    structure_levels(m, dt);
    junction_rates(m);
    return OK;
}

int rates(model &m, flux_sweep sweep, double t, double bound, double &o_dt, error &o_error)
{
    for (channel &c : m.parts) {
        face_states(c);
    }
    return rates_of_faces(m, sweep, t, bound, o_dt, o_error);
}

int evaluate(model &m, flux_sweep sweep, double t, double bound, double &o_dt, error &o_error)
{
    // the interior faces need only the elements' vertex values, and are
    // formed while they are still in cache; the boundary faces wait for the
    // slots
    for (channel &c : m.parts) {
        c.sharpen = m.whole.sharpen;
        reconstruct_with_faces(c);
    }
    const int code = fill_slots(m, t, o_error);
    if (code != OK) {
        return code;
    }
    for (channel &c : m.parts) {
        boundary_face_states(c);
    }
    return rates_of_faces(m, sweep, t, bound, o_dt, o_error);
}

int fill_slots(model &m, double t, error &o_error)
{
    if (m.hook != nullptr && m.hook(m.hook_context, t) != OK) {
        o_error = {HOST_FAILED, -1, 0.0, t, 0.0};
        return HOST_FAILED;
    }
    for (std::size_t p = 0; p < m.parts.size(); ++p) {
        const int code = fill_boundaries(m.parts[p], &m.bounds[2 * p], t, o_error);
        if (code != OK) {
            return code;
        }
    }
    return fill_couplings(m, t, o_error);
}

void boundary_fluxes(const model &m, double &o_inflow, double &o_outflow)
{
    double in = 0.0, out = 0.0;
    bool any_in = false, any_out = false;
    auto add = [](double &sum, bool &any, double x) {
        sum = any ? sum + x : x;
        any = true;
    };
    for (std::size_t p = 0; p < m.parts.size(); ++p) {
        const channel &c = m.parts[p];
        if (!m.coupled[2 * p]) {
            add(in, any_in, c.face_flux[0]);
        }
        if (!m.coupled[2 * p + 1]) {
            add(out, any_out, c.face_flux[c.n]);
        }
    }
    for (const channel &c : m.parts) {
        if (c.lateral_count > 0) {
            add(in, any_in, c.lateral_inflow);
        }
    }
    o_inflow = in;
    o_outflow = out;
}

void courant_limit(const model &m, double &o_dt, int64_t &o_element)
{
    for (std::size_t p = 0; p < m.parts.size(); ++p) {
        double dt;
        int64_t element;
        courant_limit(m.parts[p], dt, element);
        if (p == 0 || dt < o_dt) {
            o_dt = dt;
            o_element = element < 0 ? -1 : m.first[p] + element;
        }
    }
}

double volume(const model &m)
{
    double v = volume(m.whole);
    for (std::size_t j = 0; j < m.junctions.size(); ++j) {
        v += m.volume[j];
    }
    return v;
}

int advance(model &m, double dt, double t_end, error &o_error, bool derive)
{
    // the films' head bounds from the state and slots before the update, part by part
    bool films = false;
    for (channel &c : m.parts) {
        films = film_heads(c, 0, c.n, c.stage_jump) || films;
    }
    const int code = advance(m.whole, dt, t_end, o_error, derive, films);
    if (code != OK) {
        return code;
    }
    for (std::size_t j = 0; j < m.junctions.size(); ++j) {
        const double before = m.volume[j], change = dt * m.rate[j];
        const double v = before + change;
        if (v < 0.0) {
            const double scale = std::fabs(before) > std::fabs(change) ? std::fabs(before) : std::fabs(change);
            if (v < -NEGATIVE_TOLERANCE * scale) {
                o_error = {EMPTIED_JUNCTION, static_cast<int64_t>(j), v, t_end, dt};
                return EMPTIED_JUNCTION;
            }
        }
        m.volume[j] = v < 0.0 ? 0.0 : v;
    }
    junction_levels(m);
    return OK;
}

void save(model &m)
{
    save(m.whole);
    for (std::size_t j = 0; j < m.junctions.size(); ++j) {
        m.saved_volume[j] = m.volume[j];
    }
}

void restore(model &m)
{
    restore(m.whole);
    for (std::size_t j = 0; j < m.junctions.size(); ++j) {
        m.volume[j] = m.saved_volume[j];
    }
    junction_levels(m);
}

void average_with_saved(model &m)
{
    average_with_saved(m.whole);
    for (std::size_t j = 0; j < m.junctions.size(); ++j) {
        m.volume[j] = (m.volume[j] + m.saved_volume[j]) * 0.5;
    }
    junction_levels(m);
}

void combine_with_saved(model &m, double w)
{
    combine_with_saved(m.whole, w);
    for (std::size_t j = 0; j < m.junctions.size(); ++j) {
        m.volume[j] = m.saved_volume[j] + w * (m.volume[j] - m.saved_volume[j]);
    }
    junction_levels(m);
}

namespace {

// The first stage's slots, which the films' heads read when the stage is reused.
void keep_slots(model &m)
{
    const channel &c = m.whole;
    const std::size_t slots = 2 * m.parts.size();
    const double *kept[3] = {c.elevation.boundary, c.height.boundary, c.velocity.boundary};
    m.first_slots.resize(3 * slots);
    for (std::size_t r = 0; r < 3; ++r) {
        std::copy(kept[r], kept[r] + slots, m.first_slots.begin() + static_cast<std::ptrdiff_t>(r * slots));
    }
}

void keep_rates(model &m)
{
    const channel &c = m.whole;
    copy_pair(c.n, c.area.update, c.discharge.update, c.first_area_rate, c.first_discharge_rate);
    m.first_rate.assign(m.rate, m.rate + m.junctions.size());
    keep_slots(m);
}

void reuse_rates(model &m)
{
    const channel &c = m.whole;
    copy_pair(c.n, c.first_area_rate, c.first_discharge_rate, c.area.update, c.discharge.update);
    for (std::size_t j = 0; j < m.junctions.size(); ++j) {
        m.rate[j] = m.first_rate[j];
    }
    const std::size_t slots = 2 * m.parts.size();
    double *kept[3] = {c.elevation.boundary, c.height.boundary, c.velocity.boundary};
    for (std::size_t r = 0; r < 3; ++r) {
        const auto from = m.first_slots.begin() + static_cast<std::ptrdiff_t>(r * slots);
        std::copy(from, from + static_cast<std::ptrdiff_t>(slots), kept[r]);
    }
}

} // namespace

namespace {

// A step's passes: over the model pass by pass, or for a single channel in
// the sweep's blocks (stages.hpp), the same bits either way.
struct stage_passes {
    model &m;
    flux_sweep sweep;
    std::unique_ptr<blocked_stages> blocks;

    stage_passes(model &m_, flux_sweep sweep_)
        : m(m_), sweep(sweep_), blocks(stages_in_blocks(m_) ? new blocked_stages(m_, sweep_) : nullptr)
    {
    }
    void save_state() { blocks ? blocks->save_next() : save(m); }
    void keep()
    {
        if (blocks) {
            blocks->keep_next();
            keep_slots(m);
        } else {
            keep_rates(m);
        }
    }
    int evaluate_at(double t, double bound, double &o_dt, error &o_error, bool courant = false)
    {
        return blocks ? blocks->evaluate(t, bound, courant, o_dt, o_error)
                      : evaluate(m, sweep, t, bound, o_dt, o_error);
    }
    void courant(double &o_dt, int64_t &o_element)
    {
        blocks ? blocks->courant(o_dt, o_element) : courant_limit(m, o_dt, o_element);
    }
    // U += dt U' (then: the next stage's rates follow)
    int advance_by(double dt, double t_end, error &o_error, bool then = true)
    {
        return blocks ? blocks->advance(dt, t_end, blocked_stages::DERIVED, 0.0, then, o_error)
                      : advance(m, dt, t_end, o_error);
    }
    // U += dt U', then U <- s + w (U - s) with the kept state s
    int advance_and_combine(double dt, double t_end, double w, error &o_error, bool then = true)
    {
        if (blocks) {
            return blocks->advance(dt, t_end, blocked_stages::COMBINED, w, then, o_error);
        }
        const int code = advance(m, dt, t_end, o_error, false);
        if (code == OK) {
            combine_with_saved(m, w);
        }
        return code;
    }
    // U += dt U', then U <- (U + s) / 2
    int advance_and_average(double dt, double t_end, error &o_error)
    {
        if (blocks) {
            return blocks->advance(dt, t_end, blocked_stages::AVERAGED, 0.0, false, o_error);
        }
        const int code = advance(m, dt, t_end, o_error, false);
        if (code == OK) {
            average_with_saved(m);
        }
        return code;
    }
    // The rates at time t with the step bound (their limit in o_limit) and,
    // unless the limit is below the bound (-1), the update of h they give,
    // U += h U' (combined with the kept state by w unless w is 0).
    int evaluate_and_advance(double t, double bound, double &o_limit, double h, double t_end, double w, bool then,
                             error &o_error)
    {
        if (blocks) {
            return blocks->evaluate_and_advance(t, bound, o_limit, h, t_end,
                                                w != 0.0 ? blocked_stages::COMBINED : blocked_stages::DERIVED, w,
                                                then, o_error);
        }
        const int code = evaluate(m, sweep, t, bound, o_limit, o_error);
        if (code != OK) {
            return code;
        }
        if (o_limit < bound) {
            return -1;
        }
        return w != 0.0 ? advance_and_combine(h, t_end, w, o_error) : advance_by(h, t_end, o_error);
    }
    double stored() const { return blocks ? blocks->volume() : volume(m); }
};

// A step's later stages read the first stage's rates (the adaptive
// limiter); whatever way the step ends, the next evaluation is a first stage.
struct first_stage_after {
    model &m;
    ~first_stage_after() { m.whole.sharpen = false; }
};

// The three later stages of an ssprk43 step of dt from time t, the first
// stage's rates in the updates: U1 = U + h L(U), U2 = U1 + h L(U1),
// U3 = U + (U2 + h L(U2) - U) / 3 and U <- U3 + h L(U3) with h = dt / 2.
// Each stage is a forward Euler step of h, and keeps
// the positivity bound h s / dx <= 1/2 (the module's step at CFL 1 is
// 0.5 dx / s, at the step's CFL c times that, for the whole dt): the module
// is asked for h * min(CFL, 2), which it keeps exactly when that bound
// holds at the stage's speeds (for CFL > 2, when the stage keeps its
// Courant number itself). Each stage's update follows its rates at once
// (its step is known before them). Returns OK, an error, or -1 with dt
// lowered to RK3_RETRY of the limit that a stage undercut.
int ssprk43_later_stages(stage_passes &p, double t,
                         double &dt, double &in2, double &out2, double &in3, double &out3,
                         double &in4, double &out4, error &o_error)
{
    model &c = p.m;
    const double h = 0.5 * dt;
    const double later = h * (c.whole.cfl < 2.0 ? c.whole.cfl : 2.0);
    const double stage_time[3] = {t + h, t + dt, t + h};
    double *in[3] = {&in2, &in3, &in4};
    double *out[3] = {&out2, &out3, &out4};
    int code;
    if ((code = p.advance_by(h, t + dt, o_error)) != OK) {
        return code;
    }
    for (int stage = 0; stage < 3; ++stage) {
        double limit;
        code = p.evaluate_and_advance(stage_time[stage], later, limit, h, t + dt, stage == 1 ? 1.0 / 3.0 : 0.0,
                                      stage < 2, o_error);
        if (code < 0) {
            dt = RK3_RETRY * limit;
            return -1;
        }
        if (code != OK) {
            return code;
        }
        boundary_fluxes(c, *in[stage], *out[stage]);
    }
    return OK;
}

} // namespace

int step(model &c, flux_sweep sweep, int scheme, int max_retries, double t, double limit, double max_dt,
         double v0, step_record &o_record, error &o_error)
{
    double dt = 0.0, courant_dt = 0.0, inflow = 0.0, outflow = 0.0;
    int64_t element = -1;
    int code;
    double in1 = 0.0, out1 = 0.0, in_rate = 0.0, out_rate = 0.0;
    c.whole.sharpen = false;
    first_stage_after guard{c};
    if (scheme == SCHEME_HANCOCK) {
        return hancock_step(c, sweep, max_retries, t, limit, max_dt, v0, o_record, o_error);
    }
    stage_passes p(c, sweep);
    if (scheme != SCHEME_RK2 && scheme != SCHEME_RK3 && scheme != SCHEME_SSPRK43) {
        if ((code = p.evaluate_at(t, limit, dt, o_error, true)) != OK) {
            return code;
        }
        p.courant(courant_dt, element);
        boundary_fluxes(c, in1, out1);
        if ((code = p.advance_by(dt, t + dt, o_error, false)) != OK) {
            return code;
        }
        inflow = dt * in1;
        outflow = dt * out1;
        in_rate = in1;
        out_rate = out1;
    } else {
        p.save_state();
        if ((code = p.evaluate_at(t, limit, dt, o_error, true)) != OK) {
            return code;
        }
        p.courant(courant_dt, element);
        boundary_fluxes(c, in1, out1);
        p.keep();
        c.whole.sharpen = true;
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
                if ((code = ssprk43_later_stages(p, t, dt, in2, out2, in3, out3,
                                                 in4, out4, o_error)) < 0) {
                    continue;
                }
                if (code != OK) {
                    return code;
                }
                kept = true;
                break;
            }
            if ((code = p.advance_by(dt, t + dt, o_error)) != OK) {
                return code;
            }
            // Every later stage must keep the positivity bound dt s / dx <= 1/2,
            // which is the module's step at CFL 1: it is asked for the step
            // dt * min(CFL, 1) and keeps it when its own limit allows it.
            const double later = dt * (c.whole.cfl < 1.0 ? c.whole.cfl : 1.0);
            double dt2;
            if ((code = p.evaluate_at(t + dt, later, dt2, o_error)) != OK) {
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
            if ((code = p.advance_and_combine(dt, t + dt, 0.25, o_error)) != OK) {
                return code;
            }
            double dt3;
            if ((code = p.evaluate_at(t + 0.5 * dt, later, dt3, o_error)) != OK) {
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
            inflow = dt * (in1 + in2 + in3 + 3.0 * in4) / 6.0;
            outflow = dt * (out1 + out2 + out3 + 3.0 * out4) / 6.0;
            in_rate = (in1 + in2 + in3 + 3.0 * in4) / 6.0;
            out_rate = (out1 + out2 + out3 + 3.0 * out4) / 6.0;
        } else if (scheme == SCHEME_RK2) {
            // the last combination forms the derived values of the step's end
            if ((code = p.advance_and_average(dt, t + dt, o_error)) != OK) {
                return code;
            }
            inflow = 0.5 * dt * (in1 + in2);
            outflow = 0.5 * dt * (out1 + out2);
            in_rate = 0.5 * (in1 + in2);
            out_rate = 0.5 * (out1 + out2);
        } else {
            // U <- U + 2 (U2 + dt L(U2) - U) / 3
            if ((code = p.advance_and_combine(dt, t + dt, 2.0 / 3.0, o_error, false)) != OK) {
                return code;
            }
            inflow = dt * (in1 + in2 + 4.0 * in3) / 6.0;
            outflow = dt * (out1 + out2 + 4.0 * out3) / 6.0;
            in_rate = (in1 + in2 + 4.0 * in3) / 6.0;
            out_rate = (out1 + out2 + 4.0 * out3) / 6.0;
        }
    }
    const double v1 = p.stored();
    o_record = {t + dt, dt, courant_dt, element, !(dt >= limit), inflow, outflow, v1,
                (v1 - v0) - (inflow - outflow), in_rate, out_rate};
    return OK;
}

} // namespace engine
