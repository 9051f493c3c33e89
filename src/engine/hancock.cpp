// The one-stage scheme's passes and its step (see hancock.hpp).
#include "hancock.hpp"

#include "passes_inline.hpp"

#include <cmath>

namespace engine {

double centroid_step(const channel &c, double bound)
{
    const double courant = 0.5 * c.cfl;
    const double *h = c.height.centroid, *u = c.velocity.centroid, *dx = c.lengths;
    double dt = bound;
    for (int32_t k = 0; k < c.n; ++k) {
        const double s = std::fabs(u[k]) + std::sqrt(c.g * h[k]);
        if (!(s > c.epsilon)) {
            continue;
        }
        double limit = courant * dx[k] / s;
        if (c.wide) {
            limit = limit * c.width_factor[k];
        }
        dt = limit < dt ? limit : dt;
    }
    return dt;
}

void friction_exact(channel &c, double tau)
{
    if (!c.rough) {
        return;
    }
    const double *a = c.area.centroid, *b = c.width.centroid, *kf = c.friction;
    double *q = c.discharge.centroid;
    for (int32_t k = 0; k < c.n; ++k) {
        if (!(kf[k] > 0.0)) {
            continue;
        }
        const double h = a[k] / b[k];
        if (!(h >= c.epsilon)) {
            q[k] = 0.0;
            continue;
        }
        const double z = friction_z(tau, kf[k], q[k] / b[k], h, c.friction_law, c.hydraulic_radius, b[k]);
        q[k] = c.friction_law == FRICTION_LINEAR ? q[k] * std::exp(-z) : q[k] / (1.0 + z);
    }
}

void predict(channel &c, double dt0, const double *lateral_half)
{
    if (c.order != 2) {
        return;
    }
    const double courant = 0.5 * c.cfl, g2 = 0.5 * c.g, epsilon = c.epsilon;
    const double *hc = c.height.centroid, *dx = c.lengths, *jump = c.stage_jump;
    double *hv = c.height.vertex, *av = c.area.vertex, *uv = c.velocity.vertex;
    for (int32_t k = 0; k < c.n; ++k) {
        const std::ptrdiff_t v = 2 * static_cast<std::ptrdiff_t>(k);
        const double h0 = hv[v], h1 = hv[v + 1];
        if (!(h0 >= epsilon) || !(h1 >= epsilon)) {
            continue;
        }
        const double u0 = uv[v], u1 = uv[v + 1];
        const double q0 = h0 * u0, q1 = h1 * u1;
        double mass, momentum;
        if (c.wide) {
            const double b0 = c.face_width[k], b1 = c.face_width[k + 1], b = c.width.centroid[k];
            mass = (b1 * q1 - b0 * q0) / b;
            momentum = (b1 * q1 * u1 - b0 * q0 * u0) / b;
        } else {
            mass = q1 - q0;
            momentum = q1 * u1 - q0 * u0;
        }
        momentum = momentum + g2 * (h0 + h1) * jump[k];
        const double half = 0.5 * dt0 / dx[k];
        double dh = -(half * mass);
        if (lateral_half != nullptr) {
            dh = dh + lateral_half[k];
        }
        const double dq = -(half * momentum);
        double theta = 1.0;
        if (dh < 0.0) {
            const double low = h0 < h1 ? h0 : h1;
            if (low + dh < 0.0) {
                theta = low / -dh;
            }
        } else if (dh > 0.0) {
            const double room = hc[k] - courant * (h0 + h1);
            const double rise = 2.0 * courant * dh;
            if (!(room > 0.0)) {
                theta = 0.0;
            } else if (rise > room) {
                theta = room / rise;
            }
        }
        const double p0 = at_least_zero(h0 + theta * dh), p1 = at_least_zero(h1 + theta * dh);
        const double m0 = q0 + theta * dq, m1 = q1 + theta * dq;
        hv[v] = p0;
        hv[v + 1] = p1;
        av[v] = p0;
        av[v + 1] = p1;
        uv[v] = p0 >= epsilon ? m0 * p0 / (p0 * p0 + c.h0) : 0.0;
        uv[v + 1] = p1 >= epsilon ? m1 * p1 / (p1 * p1 + c.h0) : 0.0;
    }
}

namespace {

// Each part's lateral inflows at time t over tau, as an increase of height
// per element, into the part's first_area_rate (which the one-stage scheme
// does not otherwise use); null where the part has none.
const double *lateral_heights(channel &c, double t, double tau)
{
    if (c.lateral_count == 0) {
        return nullptr;
    }
    double *r = c.first_area_rate;
    for (int32_t k = 0; k < c.n; ++k) {
        r[k] = 0.0;
    }
    for (int32_t j = 0; j < c.lateral_count; ++j) {
        const lateral &l = c.laterals[j];
        const double value = series_at(l.rate, t);
        for (int32_t i = 0; i < l.count; ++i) {
            const int32_t k = l.first + i;
            r[k] = r[k] + tau * (value * l.share[i]) / c.width.centroid[k];
        }
    }
    return r;
}

void friction_half(model &m, double tau)
{
    if (m.whole.rough) {
        friction_exact(m.whole, tau);
        update_derived(m.whole);
    }
}

// The update U <- U + dt U' without the stage friction of the other schemes
// (hancock splits it off); the flag is the model's again on every return.
struct without_stage_friction {
    channel &c;
    const bool rough;
    explicit without_stage_friction(channel &whole) : c(whole), rough(whole.rough) { c.rough = false; }
    ~without_stage_friction() { c.rough = rough; }
};

} // namespace

int hancock_step(model &m, flux_sweep sweep, int max_retries, double t, double limit, double v0,
                 step_record &o_record, error &o_error)
{
    m.whole.sharpen = false;
    // only friction changes the state before the update
    const bool keep = m.whole.rough;
    if (keep) {
        save(m);
    }
    double bound = limit;
    for (int attempt = 0; attempt < max_retries; ++attempt) {
        if (attempt > 0 && keep) {
            restore(m);
        }
        double dt0 = bound;
        for (const channel &c : m.parts) {
            dt0 = centroid_step(c, dt0);
        }
        friction_half(m, 0.5 * dt0);
        for (channel &c : m.parts) {
            c.sharpen = false;
            reconstruct(c);
            predict(c, dt0, lateral_heights(c, t, 0.5 * dt0));
        }
        const double middle = t + 0.5 * dt0;
        int code = fill_slots(m, middle, o_error);
        if (code != OK) {
            return code;
        }
        for (channel &c : m.parts) {
            face_states(c);
        }
        double dt;
        if ((code = rates_of_faces(m, sweep, middle, dt0, dt, o_error)) != OK) {
            return code;
        }
        if (dt < HANCOCK_RETRY * dt0) {
            bound = dt;
            continue;
        }
        double courant_dt, in, out;
        int64_t element;
        courant_limit(m, courant_dt, element);
        boundary_fluxes(m, in, out);
        {
            const without_stage_friction smooth{m.whole};
            if ((code = advance(m, dt, t + dt, o_error, !smooth.rough)) != OK) {
                return code;
            }
        }
        friction_half(m, dt - 0.5 * dt0);
        const double v1 = volume(m);
        o_record = {t + dt, dt, courant_dt, element, !(dt >= limit), dt * in, dt * out, v1,
                    (v1 - v0) - (dt * in - dt * out), in, out};
        return OK;
    }
    o_error = {NO_STABLE_STEP, -1, bound, t, bound};
    return NO_STABLE_STEP;
}

} // namespace engine
