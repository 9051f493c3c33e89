// The faces at steps of the bed (see "Steps of the bed" in passes.hpp).
#include "passes_inline.hpp"

#include <cmath>

namespace engine {

// The state (h', u') on a level `rise` (> 0) above the end (h, u): the
// discharge q = h u and the specific energy e = h + u^2 / (2 g) - rise
// kept, on the subcritical branch (above h_c = (q^2 / g)^(1/3)) when the end
// is subcritical, else on the supercritical one. Without energy to reach the
// level (e <= 0) it is dry; with too little to pass q (e <= 3/2 h_c) it is
// the critical flow of the energy e, h' = 2 e / 3 and |u'| = sqrt(g h').
// Still water gives h' = h - rise. The root of f(y) = y + a / y^2 - e
// (a = q^2 / (2 g)), which is convex, is found by Newton's iteration from
// the side where it converges monotonically: from y = e down to the
// subcritical root, from y = sqrt(a / e) (the depth of all the energy as
// speed, below the root) up to the supercritical one, until the iterate stops
// moving on.
void carried_state(double h, double u, double rise, double g, double &o_h, double &o_u)
{
    const double q = h * u;
    const double e = h + u * u / (2.0 * g) - rise;
    if (!(e > 0.0)) {
        o_h = 0.0;
        o_u = 0.0;
        return;
    }
    const double a = q * q / (2.0 * g);
    if (a == 0.0) {
        o_h = e;
        o_u = 0.0;
        return;
    }
    const double hc = std::cbrt(q * q / g);
    if (!(e > 1.5 * hc)) {
        o_h = e * 2.0 / 3.0;
        const double c = std::sqrt(g * o_h);
        o_u = u > 0.0 ? c : 0.0 - c;
        return;
    }
    const bool sub = u * u < g * h;
    double y = sub ? e : std::sqrt(a / e);
    for (int i = 0; i < 200; ++i) {
        const double y2 = y * y;
        const double f = y + a / y2 - e;
        const double slope = 1.0 - (a + a) / (y2 * y);
        const double next = y - f / slope;
        if (sub ? !(next < y) : !(next > y)) {
            break;
        }
        y = next;
    }
    o_h = y;
    o_u = q / o_h;
}

void step_faces(channel &c)
{
    if (!c.stepped) {
        return;
    }
    const double *zb = c.bed_ends;
    double *z = c.elevation.vertex, *h = c.height.vertex, *u = c.velocity.vertex;
    const double g2 = c.g * 0.5;
    for (int32_t f = 1; f < c.n; ++f) {
        double *keep = c.step_keep + 5 * static_cast<std::ptrdiff_t>(f);
        keep[0] = -1.0;
        const std::ptrdiff_t l = 2 * static_cast<std::ptrdiff_t>(f) - 1, r = l + 1;
        if (zb[l] == zb[r]) {
            continue;
        }
        const bool left_low = z[l] < z[r];
        const std::ptrdiff_t v = left_low ? l : r;
        const double top = left_low ? z[r] : z[l];
        const double hv = h[v], uv = u[v];
        if (!(z[v] < top) || !(hv >= c.epsilon)) {
            continue; // one level at the face, or a dry end: the plain reconstruction
        }
        double hs, us;
        carried_state(hv, uv, top - z[v], c.g, hs, us);
        const double bf = c.wide ? c.face_width[f] : 1.0;
        keep[0] = static_cast<double>(v);
        keep[1] = z[v];
        keep[2] = hv;
        keep[3] = uv;
        keep[4] = bf * (hv * uv) * (uv - us) + (g2 * hv * hv - g2 * hs * hs);
        z[v] = top;
        h[v] = hs;
        u[v] = hs < c.epsilon ? 0.0 : us;
        if (c.wide) {
            interior_faces<true, double>(c, f - 1);
        } else {
            interior_faces<false, double>(c, f - 1);
        }
    }
}

double step_corrections(channel &c, double dt)
{
    if (!c.stepped) {
        return dt;
    }
    double *z = c.elevation.vertex, *h = c.height.vertex, *u = c.velocity.vertex;
    double *rate = c.discharge.update;
    for (int32_t f = 1; f < c.n; ++f) {
        const double *keep = c.step_keep + 5 * static_cast<std::ptrdiff_t>(f);
        if (keep[0] < 0.0) {
            continue;
        }
        const std::ptrdiff_t v = static_cast<std::ptrdiff_t>(keep[0]);
        if (h[v] > keep[2]) {
            // A supercritical end carried onto a step up stands deeper than
            // its own end: the element's loss through the face is then held
            // to its Courant limit as the speed S = outflow / (b_f h_end), so that
            // dt S / dx <= 1/2 bounds it by S h_end as for any other end.
            const int32_t k = static_cast<int32_t>(v / 2), across = v % 2 == 1 ? k + 1 : k - 1;
            const double out = v % 2 == 1 ? c.face_flux[f] : 0.0 - c.face_flux[f];
            const double speed = out / ((c.wide ? c.face_width[f] : 1.0) * keep[2]);
            if (speed > c.max_speed[k]) {
                c.max_speed[k] = speed;
                const double dx = c.lengths[k] < c.lengths[across] ? c.lengths[k] : c.lengths[across];
                const double limit = c.cfl * 0.5 * dx / speed;
                dt = limit < dt ? limit : dt;
            }
        }
        z[v] = keep[1];
        h[v] = keep[2];
        u[v] = keep[3];
        const int32_t k = static_cast<int32_t>(v / 2);
        const double s = keep[4] / c.lengths[k];
        rate[k] = v % 2 == 1 ? rate[k] - s : rate[k] + s;
    }
    return dt;
}

} // namespace engine
