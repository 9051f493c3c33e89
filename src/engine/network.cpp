// The junction of a river network (see network.hpp). Each formula is
// evaluated as written, left to right, as its NumPy statement in
// openchannel.model.network is.
#include "network.hpp"

#include <cmath>

namespace {

// The complete HLL mass flux M + J of one face with hydrostatic
// reconstruction (the engine's face pass).
double face_flux(double g, double eps, double zl, double hl, double ul, double zr, double hr, double ur)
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
    if (eps > d) {
        return 0.0 + 0.0;
    }
    const double mean = (sp * ql - sm * qr) / d;
    const double jump = (sp * sm * (hsr - hsl)) / d;
    return mean + jump;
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
