// Values in time, ratings and the ghost states of the boundaries (see
// passes.hpp).
#include "passes_inline.hpp"

namespace engine {


namespace {

// The j with x[j] <= t < x[j + 1], for x[0] <= t < x[n - 1] (x increasing).
int64_t segment(const double *x, int64_t n, double t)
{
    int64_t lo = 0, hi = n - 1;
    while (hi - lo > 1) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (x[mid] <= t) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return lo;
}

} // namespace

double series_at(const series &s, double t)
{
    if (s.kind != series::TABLE) {
        return s.value;
    }
    const double *x = s.times;
    const double *v = s.values;
    const int64_t n = s.size;
    if (t != t) {
        return t;
    }
    if (t < x[0]) {
        return v[0];
    }
    if (t > x[n - 1]) {
        return v[n - 1];
    }
    if (t >= x[n - 1]) {
        return v[n - 1];
    }
    const int64_t j = segment(x, n, t);
    if (x[j] == t) {
        return v[j];
    }
    const double slope = (v[j + 1] - v[j]) / (x[j + 1] - x[j]);
    double r = slope * (t - x[j]) + v[j];
    if (r != r) {
        // an infinite slope: take the value from the other end of the interval
        r = slope * (t - x[j + 1]) + v[j + 1];
        if (r != r && v[j] == v[j + 1]) {
            r = v[j];
        }
    }
    return r;
}

double rating_at(const rating &r, double g, double x, double &o_slope)
{
    if (r.form == rating::POWER) {
        if (!(x > r.x0)) {
            o_slope = 0.0;
            return 0.0;
        }
        const double a = r.root_g ? r.a * std::sqrt(g) : r.a;
        const double d = x - r.x0;
        if (r.width > 0.0) {
            // a d^b f, f = (w / (w + 2 d))^(b - 1); its slope a d^(b-1) f (b - 2 (b - 1) d / (w + 2 d))
            const double wet = r.width + 2.0 * d;
            const double f = std::pow(r.width / wet, r.b - 1.0);
            o_slope = a * std::pow(d, r.b - 1.0) * f * (r.b - 2.0 * (r.b - 1.0) * d / wet);
            return a * std::pow(d, r.b) * f;
        }
        o_slope = a * r.b * std::pow(d, r.b - 1.0);
        return a * std::pow(d, r.b);
    }
    const double *xs = r.levels, *qs = r.discharges;
    const int64_t n = r.size;
    if (!(x > xs[0])) {
        o_slope = 0.0;
        return 0.0;
    }
    // the last segment at and above the last point
    const int64_t lo = x >= xs[n - 1] ? n - 2 : segment(xs, n, x);
    const double slope = (qs[lo + 1] - qs[lo]) / (xs[lo + 1] - xs[lo]);
    o_slope = slope;
    return slope * (x - xs[lo]) + qs[lo];
}

namespace {

// The ghost of a rating outlet. In the outward frame (v = n u, n the
// outward direction) the inside state sends the invariant J = v + 2c out
// through the end; the ghost is the state on it, v_b = J - 2 sqrt(g h_b),
// whose outflow h_b v_b is the rating's R(h_b). Along the invariant the
// outflow h (J - 2 sqrt(g h)) is largest at the critical depth
// h* = J^2 / (9 g) (there v = c = J / 3) and falls from it on the
// subcritical branch h > h*, to 0 at J^2 / (4 g), while R does not fall:
// f(h) = h (J - 2 sqrt(g h)) - R(h) decreases on [h*, J^2 / (4 g)] and has
// one root there when f(h*) > 0, found by Newton's method kept inside the
// bracket (a step that leaves it is a bisection). When f(h*) <= 0 the
// rating asks for more than the critical outflow: the outlet is a control
// and the ghost is the critical state. A supercritical outflow imposes
// nothing (the ghost is the inside); water entering supercritically gets
// the rating's outflow at the inside depth; a dry end passes nothing.
end_state rating_ghost(const boundary &b, const end_state &in, int slot, double g, double width)
{
    // the rating per unit width of `width` (x / 1 is x)
    auto rating_of = [&](double x, double &o_slope) {
        const double q = rating_at(b.curve, g, x, o_slope);
        o_slope = o_slope / width;
        return q / width;
    };
    if (!(in.h > 0.0)) {
        return {in.z, 0.0, 0.0, 0.0};
    }
    if (supercritical_outflow(in, slot, g)) {
        return in;
    }
    const double n = outward(slot);
    const double c = std::sqrt(g * in.h);
    const double v = in.u * n;
    const double base = b.is_depth ? 0.0 : in.z; // x = base + h
    double slope;
    if (v <= -c) {
        const double qb = rating_of(base + in.h, slope);
        const double vb = qb / in.h;
        return {in.z, in.h, in.h * (n * vb), n * vb};
    }
    const double invariant = v + 2.0 * c;
    double lo = invariant * invariant / (9.0 * g);
    double hi = invariant * invariant / (4.0 * g);
    const double v_lo = invariant - 2.0 * std::sqrt(g * lo);
    const double f_lo = lo * v_lo - rating_of(base + lo, slope);
    double h = lo;
    if (f_lo > 0.0) {
        h = in.h < hi ? in.h : hi;
        h = h > lo ? h : lo;
        for (int k = 0; k < 100; ++k) {
            const double root = std::sqrt(g * h);
            const double q = rating_of(base + h, slope);
            const double f = h * (invariant - 2.0 * root) - q;
            if (f == 0.0) {
                break;
            }
            if (f > 0.0) {
                lo = h;
            } else {
                hi = h;
            }
            const double df = invariant - 3.0 * root - slope;
            double next = h - f / df;
            if (!(next > lo && next < hi)) {
                next = 0.5 * (lo + hi);
            }
            const double change = next - h;
            h = next;
            if (std::fabs(change) <= 1e-14 * h || !(hi > lo)) {
                break;
            }
        }
    }
    const double vb = invariant - 2.0 * std::sqrt(g * h);
    const double ub = n * vb;
    return {in.z, h, h * ub, ub};
}

} // namespace

int ghost_state(const boundary &b, const end_state &in, int slot, double t, double g,
                end_state &o_ghost, double &o_imposed, bool &o_has_imposed, error &o_error, double width)
{
    o_ghost = in;
    o_imposed = 0.0;
    o_has_imposed = false;
    switch (b.kind) {
    case BOUNDARY_REFLECTIVE:
        o_ghost = {in.z, in.h, -in.q, -in.u};
        break;
    case BOUNDARY_STAGE: {
        // The level, with the velocity that keeps the outgoing Riemann
        // invariant u -+ 2c; a supercritical outflow takes no level.
        if (supercritical_outflow(in, slot, g)) {
            break;
        }
        const double level = series_at(b.value, t);
        if (b.is_depth && level < 0.0) {
            o_error = {NEGATIVE_DEPTH, slot, level, t, 0.0};
            return NEGATIVE_DEPTH;
        }
        const double hb = at_least_zero(b.is_depth ? level : level - in.z);
        const double n = outward(slot);
        double ub;
        if (-in.u * n >= std::sqrt(g * in.h)) { // supercritical inflow keeps its velocity
            ub = in.u;
        } else {
            ub = in.u + 2.0 * n * (std::sqrt(g * in.h) - std::sqrt(g * hb));
        }
        if (hb == 0.0) {
            ub = 0.0;
        }
        o_ghost = {in.z, hb, hb * ub, ub};
        break;
    }
    case BOUNDARY_DISCHARGE: {
        // The discharge, with the inside height or the given level; water
        // entering a shallow end enters at least at the critical depth.
        const double qb = series_at(b.value, t) / width;
        if (supercritical_outflow(in, slot, g) && qb * outward(slot) >= 0.0) {
            break;
        }
        double hb;
        if (b.level.kind != series::NONE) {
            const double level = series_at(b.level, t);
            hb = at_least_zero(b.is_depth ? level : level - in.z);
        } else {
            hb = in.h;
            if (qb * outward(slot) < 0.0) {
                const double critical = std::pow(qb * qb / g, 1.0 / 3.0);
                hb = critical > hb ? critical : hb;
            }
        }
        // An inflow (or no flow) is the face's whole mass flux (0 at a dry
        // end with no inflow); an outflow acts only through the ghost, so
        // that the face takes no more than the element holds.
        o_has_imposed = !(qb * outward(slot) > 0.0);
        if (!(hb > 0.0)) {
            o_ghost = {in.z, 0.0, 0.0, 0.0};
            o_imposed = 0.0;
        } else {
            o_ghost = {in.z, hb, qb, qb / hb};
            o_imposed = qb;
        }
        break;
    }
    case BOUNDARY_RATING:
        o_ghost = rating_ghost(b, in, slot, g, width);
        break;
    default: // transmissive: the inside state
        break;
    }
    return OK;
}

double imposed_flux(const channel &c, int slot, double q)
{
    return c.wide ? c.face_width[slot == 0 ? 0 : c.n] * q : q;
}

int fill_boundaries(channel &c, const boundary bounds[2], double t, error &o_error)
{
    for (int slot = 0; slot < 2; ++slot) {
        if (bounds[slot].kind == BOUNDARY_EXTERNAL) {
            continue;
        }
        const std::ptrdiff_t v = slot == 0 ? 0 : 2 * static_cast<std::ptrdiff_t>(c.n) - 1;
        end_state out;
        const end_state in = vertex_state(c, v);
        // a channel of sections takes its discharges per unit width of the
        // end face's A(h) / h
        const double w = c.sec.active ? section_end_width(c, slot, in.h) : 1.0;
        const int code = ghost_state(bounds[slot], in, slot, t, c.g, out,
                                     c.imposed[slot], c.has_imposed[slot], o_error, w);
        if (code != OK) {
            return code;
        }
        // the ghost is per unit width, the imposed flux the face's
        c.imposed[slot] = c.sec.active ? w * c.imposed[slot] : imposed_flux(c, slot, c.imposed[slot]);
        c.elevation.boundary[slot] = out.z;
        c.height.boundary[slot] = out.h;
        c.area.boundary[slot] = out.h;
        c.discharge.boundary[slot] = out.q;
        c.velocity.boundary[slot] = out.u;
    }
    return OK;
}

} // namespace engine
