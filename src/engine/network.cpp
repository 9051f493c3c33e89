// The junction of a river network (see network.hpp). Each formula is
// evaluated as written, left to right, as its NumPy statement in
// openchannel.model.network is.
#include "network.hpp"

#include <cmath>

namespace {

// One face with hydrostatic reconstruction (the engine's face pass): the
// reconstructed discharges h* u of both sides, the HLL jump term J, the
// complete mass flux M + J and the largest wave speed.
struct face_state {
    double ql, qr, jump, flux, speed;
};

face_state hll_face(double g, double eps, double zl, double hl, double ul, double zr, double hr, double ur)
{
    const double zmax = zl > zr ? zl : zr;
    double hsl = (zl + hl) - zmax;
    hsl = 0.0 > hsl ? 0.0 : hsl;
    double hsr = (zr + hr) - zmax;
    hsr = 0.0 > hsr ? 0.0 : hsr;
    const double ql = hsl * ul;
    const double qr = hsr * ur;
    const double cl = std::sqrt(g * hsl);
    const double cr = std::sqrt(g * hsr);
    double sp = (ul + cl) > (ur + cr) ? ul + cl : ur + cr;
    sp = 0.0 > sp ? 0.0 : sp;
    double sm = (ur - cr) > (ul - cl) ? ul - cl : ur - cr;
    sm = sm > 0.0 ? 0.0 : sm;
    const double d = sp - sm;
    double mean = 0.0, jump = 0.0;
    if (!(eps > d)) {
        mean = (sp * ql - sm * qr) / d;
        jump = (sp * sm * (hsr - hsl)) / d;
    }
    return {ql, qr, jump, mean + jump, sp > -sm ? sp : -sm};
}

double face_flux(double g, double eps, double zl, double hl, double ul, double zr, double hr, double ur)
{
    return hll_face(g, eps, zl, hl, ul, zr, hr, ur).flux;
}

// sum_r sigma_r b_r F_r at level eta, summed in end order.
double total(int32_t ends, const double *z, const double *h, const double *u, const double *sign,
             const double *width, double g, double eps, double eta)
{
    double sum = 0.0;
    for (int32_t r = 0; r < ends; ++r) {
        const double outward = sign[r];
        const double c = std::sqrt(g * h[r]);
        const bool out = (u[r] * outward >= c) && (h[r] > 0.0);
        double hb = eta - z[r];
        hb = 0.0 > hb ? 0.0 : hb;
        double ub = (-u[r] * outward >= c) ? u[r] : u[r] + 2.0 * outward * (c - std::sqrt(g * hb));
        ub = hb == 0.0 ? 0.0 : ub;
        if (out) {
            hb = h[r];
            ub = u[r];
        }
        const bool down = outward > 0.0;
        const double f = down ? face_flux(g, eps, z[r], h[r], u[r], z[r], hb, ub)
                              : face_flux(g, eps, z[r], hb, ub, z[r], h[r], u[r]);
        sum += sign[r] * width[r] * f;
    }
    return sum;
}

} // namespace

extern "C" int openchannel_balanced_level(int32_t ends, const double *z, const double *h, const double *u,
                                          const double *sign, const double *width, double g, double epsilon,
                                          double start, double *o_level)
{
    auto at = [&](double eta) { return total(ends, z, h, u, sign, width, g, epsilon, eta); };
    double low = z[0], top = z[0] + h[0];
    for (int32_t r = 1; r < ends; ++r) {
        low = z[r] < low ? z[r] : low;
        top = z[r] + h[r] > top ? z[r] + h[r] : top;
    }
    const double scale = (top - low) + 1e-3;
    double eta = start;
    double f = at(eta);
    *o_level = eta;
    if (f == 0.0) {
        return 0;
    }
    double step = 1e-3 * scale;
    double lo = eta, flo = f, hi = eta, fhi = f;
    bool bracketed = false;
    for (int i = 0; i < 80; ++i) {
        hi = flo > 0.0 ? lo + step : lo - step;
        if (flo < 0.0 && hi < low) {
            hi = low;
        }
        fhi = at(hi);
        if (fhi == 0.0) {
            *o_level = hi;
            return 0;
        }
        if ((fhi > 0.0) != (flo > 0.0)) {
            bracketed = true;
            break;
        }
        if (flo < 0.0 && hi == low) {
            *o_level = low;
            return 0;
        }
        lo = hi;
        flo = fhi;
        step *= 2.0;
    }
    if (!bracketed) {
        *o_level = eta;
        return 1;
    }
    int side = 0;
    for (int i = 0; i < 100; ++i) {
        eta = (lo * fhi - hi * flo) / (fhi - flo);
        const double a = lo < hi ? lo : hi, b = lo < hi ? hi : lo;
        if (!(a < eta && eta < b)) {
            eta = 0.5 * (lo + hi);
        }
        f = at(eta);
        if (f == 0.0 || std::fabs(hi - lo) <= 4e-16 * (std::fabs(lo) + std::fabs(hi))) {
            break;
        }
        if ((f > 0.0) == (fhi > 0.0)) {
            hi = eta;
            fhi = f;
            if (side == 1) {
                flo *= 0.5;
            }
            side = 1;
        } else {
            lo = eta;
            flo = f;
            if (side == -1) {
                fhi *= 0.5;
            }
            side = -1;
        }
    }
    *o_level = eta;
    return 0;
}

namespace {

// The slope limiters as the framework's reference states them (codes as
// the engine's: 0 minmod, 1 van Leer, 2 monotonized central, 3 van Albada).
double limited(int limiter, double a, double b)
{
    if (!(a * b > 0.0)) {
        return 0.0;
    }
    switch (limiter) {
    case 1:
        return 2.0 * a * b / (a + b);
    case 2: {
        double m = std::fabs(0.5 * (a + b));
        m = m < 2.0 * std::fabs(a) ? m : 2.0 * std::fabs(a);
        m = m < 2.0 * std::fabs(b) ? m : 2.0 * std::fabs(b);
        return (a > 0.0 ? 1.0 : -1.0) * m;
    }
    case 3: {
        const double e = 1e-300;
        return (a * (b * b + e) + b * (a * a + e)) / (a * a + b * b + 2.0 * e);
    }
    default:
        return std::fabs(a) < std::fabs(b) ? a : b;
    }
}

// The slope of v at element k from its neighbours l and r (-1: none).
double slope(int limiter, double eps, const double *x, const double *h, const double *v, int64_t k, int64_t l,
             int64_t r, bool one_sided)
{
    const bool has_l = l >= 0, has_r = r >= 0;
    if (has_l && has_r) {
        const double dl = (v[k] - v[l]) / (x[k] - x[l]);
        const double dr = (v[r] - v[k]) / (x[r] - x[k]);
        return limited(limiter, dl, dr);
    }
    if (one_sided && h[k] >= eps) {
        if (has_l && h[l] >= eps) {
            return (v[k] - v[l]) / (x[k] - x[l]);
        }
        if (has_r && h[r] >= eps) {
            return (v[r] - v[k]) / (x[r] - x[k]);
        }
    }
    return 0.0;
}

} // namespace

extern "C" void openchannel_network_reconstruct(int64_t n, int limiter, double epsilon, const double *x,
                                                const double *half, const int64_t *left, const int64_t *right,
                                                const double *bed_ends, const double *zc, const double *h,
                                                const double *u, double *w, double *zv, double *hv, double *av,
                                                double *uv, double *stage_jump)
{
    // the stage w = z + h of every element first: the slopes read the neighbours'
    for (int64_t k = 0; k < n; ++k) {
        w[k] = zc[k] + h[k];
    }
    for (int64_t k = 0; k < n; ++k) {
        const int64_t l = left[k], r = right[k];
        const double sw = slope(limiter, epsilon, x, h, w, k, l, r, true) * half[k];
        double sh = slope(limiter, epsilon, x, h, h, k, l, r, true) * half[k];
        const double su = slope(limiter, epsilon, x, h, u, k, l, r, false) * half[k];
        sh = sh < h[k] ? sh : h[k];
        sh = sh > -h[k] ? sh : -h[k];
        const double hr0 = h[k] - sh, hr1 = h[k] + sh;
        const double w0 = w[k] - sw, w1 = w[k] + sw;
        stage_jump[k] = w1 - w0;
        const double z0 = bed_ends[2 * k], z1 = bed_ends[2 * k + 1];
        const double hn0 = w0 - z0, hn1 = w1 - z1;
        const bool wet = hn0 >= 0.0 && hn1 >= 0.0 && h[k] >= epsilon;
        const double h0 = wet ? hn0 : hr0, h1 = wet ? hn1 : hr1;
        zv[2 * k] = wet ? z0 : w0 - hr0;
        zv[2 * k + 1] = wet ? z1 : w1 - hr1;
        hv[2 * k] = av[2 * k] = h0;
        hv[2 * k + 1] = av[2 * k + 1] = h1;
        uv[2 * k] = h0 < epsilon ? 0.0 : u[k] - su;
        uv[2 * k + 1] = h1 < epsilon ? 0.0 : u[k] + su;
    }
}

extern "C" void openchannel_network_faces(int64_t faces, const int64_t *left, const int64_t *right, double g,
                                          double epsilon, const double *z, const double *h, const double *u,
                                          double *q, double *jump, double *flux, double *speed)
{
    for (int64_t f = 0; f < faces; ++f) {
        const int64_t l = left[f], r = right[f];
        const face_state s = hll_face(g, epsilon, z[l], h[l], u[l], z[r], h[r], u[r]);
        q[l] = s.ql;
        q[r] = s.qr;
        jump[f] = s.jump;
        flux[f] = s.flux;
        speed[f] = s.speed;
    }
}

extern "C" void openchannel_network_complete(int64_t n, int order, double g, const int64_t *end_faces,
                                             const double *lengths, const double *jump, const double *hv,
                                             const double *stage_jump, double *area_rate, double *discharge_rate)
{
    for (int64_t k = 0; k < n; ++k) {
        area_rate[k] = area_rate[k] - (jump[end_faces[2 * k + 1]] - jump[end_faces[2 * k]]) / lengths[k];
    }
    if (order != 2) {
        return;
    }
    const double g2 = g * 0.5;
    for (int64_t k = 0; k < n; ++k) {
        const double h0 = hv[2 * k], h1 = hv[2 * k + 1];
        const double s = g2 * h1 * h1 - g2 * h0 * h0 - g2 * (h0 + h1) * stage_jump[k];
        discharge_rate[k] = discharge_rate[k] + s / lengths[k];
    }
}

extern "C" int openchannel_network_update(int64_t n, double dt, double *a, double *q, const double *area_rate,
                                          const double *discharge_rate, double *q_before, double *o_scale)
{
    double scale = n > 0 ? a[0] : 0.0;
    int suspect = 0;
    for (int64_t k = 0; k < n; ++k) {
        scale = a[k] > scale ? a[k] : scale;
        q_before[k] = q[k];
        a[k] = a[k] + dt * area_rate[k];
        q[k] = q[k] + dt * discharge_rate[k];
        if (!std::isfinite(a[k]) || !std::isfinite(q[k]) || a[k] < 0.0) {
            suspect = 1;
        }
    }
    *o_scale = scale;
    return suspect;
}

extern "C" void openchannel_network_friction_and_derived(int64_t n, double dt, int manning, double epsilon,
                                                         double h0, const double *friction, const double *a,
                                                         double *q, const double *q_before, const double *width,
                                                         double *h, double *u)
{
    for (int64_t k = 0; k < n; ++k) {
        const double ak = a[k];
        if (friction[k] > 0.0) {
            if (ak >= epsilon) {
                const double hp = manning ? ak * ak * std::cbrt(ak) : ak * ak;
                q[k] = q[k] / (1.0 + dt * friction[k] * std::fabs(q_before[k]) / hp);
            } else {
                q[k] = 0.0;
            }
        }
        const double hk = ak / width[k];
        h[k] = hk;
        u[k] = hk >= epsilon ? q[k] * hk / (hk * hk + h0) : 0.0;
    }
}

extern "C" double openchannel_network_volume(int64_t n, const double *a, const double *plan, int64_t stores,
                                             const double *stored)
{
    double v = 0.0;
    for (int64_t k = 0; k < n; ++k) {
        v += a[k] * plan[k];
    }
    for (int64_t j = 0; j < stores; ++j) {
        v += stored[j];
    }
    return v;
}
