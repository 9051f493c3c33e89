// The junction of a river network (see network.hpp). Each formula is
// evaluated as written, left to right, as its NumPy statement in
// openchannel.model.network is.
#include "network.hpp"
#include "passes.hpp"

#include <cmath>
#include <limits>
#include <vector>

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

// The ghost (hb, ub) of a stage boundary at `level` seen from the end state
// (z, h, u) whose outward direction is `outward` (+-1): the Riemann
// invariant from inside, the inside state where the flow leaves
// supercritically, the level's depth at rest where it enters so.
void level_ghost(double g, double z, double h, double u, double outward, double level, double &hb, double &ub)
{
    const double c = std::sqrt(g * h);
    const bool out = (u * outward >= c) && (h > 0.0);
    hb = level - z;
    hb = 0.0 > hb ? 0.0 : hb;
    ub = (-u * outward >= c) ? u : u + 2.0 * outward * (c - std::sqrt(g * hb));
    ub = hb == 0.0 ? 0.0 : ub;
    if (out) {
        hb = h;
        ub = u;
    }
}

// sum_r sigma_r b_r F_r at level eta, summed in end order.
double total(int32_t ends, const double *z, const double *h, const double *u, const double *sign,
             const double *width, double g, double eps, double eta)
{
    double sum = 0.0;
    for (int32_t r = 0; r < ends; ++r) {
        const double outward = sign[r];
        double hb, ub;
        level_ghost(g, z[r], h[r], u[r], outward, eta, hb, ub);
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
        q_before[n + k] = a[k];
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
    const int law = manning ? engine::FRICTION_MANNING : engine::FRICTION_SQUARE;
    for (int64_t k = 0; k < n; ++k) {
        const double ak = a[k];
        if (friction[k] > 0.0) {
            q[k] = engine::friction_stage(q[k], q_before[k], q_before[n + k] / width[k], ak / width[k], dt,
                                          friction[k], law, epsilon);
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

namespace {

const double infinity = std::numeric_limits<double>::infinity();

// Python's min(a, b): a unless b is smaller.
inline double first_min(double a, double b)
{
    return b < a ? b : a;
}

// A weir's discharge from the side at stage up to the side at stage down
// (up >= down): C L H^{3/2}, drowned by Villemonte's rule. p: C, L, crest.
double weir_flow(const double *p, double up, double down)
{
    const double h1 = up - p[2];
    if (!(h1 > 0.0)) {
        return 0.0;
    }
    double q = p[0] * p[1] * std::pow(h1, 1.5);
    const double h2 = down - p[2];
    if (h2 > 0.0) {
        q = q * std::pow(1.0 - std::pow(h2 / h1, 1.5), 0.385);
    }
    return q;
}

// A box culvert's discharge: the smaller of inlet control (a critical-depth
// weir, an orifice once the inlet is submerged) and outlet control (the
// barrel's losses). p: invert, B, D, L_b, n, entrance, exit, orifice Cd.
double culvert_flow(const double *p, double g, double up, double down)
{
    const double invert = p[0], b = p[1], d = p[2];
    const double head = up - invert;
    if (!(head > 0.0)) {
        return 0.0;
    }
    double inlet = b * std::sqrt(g) * std::pow(2.0 * head / 3.0, 1.5);
    if (head > 0.5 * d) {
        inlet = first_min(inlet, p[7] * b * d * std::sqrt(2.0 * g * (head - 0.5 * d)));
    }
    double outlet = infinity;
    const double tail = down - invert;
    if (tail > 0.0) {
        const double depth = first_min(0.5 * ((up - invert) + tail), d);
        const double area = b * depth;
        const double radius = depth < d ? area / (b + 2.0 * depth) : area / (2.0 * (b + depth));
        const double k = p[5] + p[6] + 2.0 * g * std::pow(p[4], 2.0) * p[3] / std::pow(radius, 4.0 / 3.0);
        if (k > 0.0) {
            outlet = area * std::sqrt(2.0 * g * (up - down) / k);
        }
    }
    return first_min(inlet, outlet);
}

// The structure's discharge in the reach's direction from the stages on its
// two sides: positive from left to right.
double structure_law(int32_t kind, const double *p, double g, double left, double right)
{
    const bool forward = left >= right;
    const double up = forward ? left : right, down = forward ? right : left;
    const double q = kind == 0 ? weir_flow(p, up, down) : culvert_flow(p, g, up, down);
    return forward ? q : -q;
}

// The discharge qs held, over a stage of dt, to what would equalise the
// levels of elements kl and kl + 1 and to half of the upstream one's volume.
double capped(double qs, int64_t kl, double dt, const double *zc, const double *hc, const double *ac,
              const double *plan)
{
    if (qs == 0.0) {
        return 0.0;
    }
    const int64_t up = qs > 0.0 ? kl : kl + 1, down = qs > 0.0 ? kl + 1 : kl;
    const double wu = zc[up] + hc[up], wd = zc[down] + hc[down];
    const double pu = plan[up], pd = plan[down];
    const double cap = first_min(std::fabs(wu - wd) * pu * pd / (pu + pd), 0.5 * ac[up] * pu) / dt;
    return std::copysign(first_min(std::fabs(qs), cap), qs);
}

} // namespace

extern "C" double openchannel_structure_discharge(int32_t kind, const double *params, double g, double left,
                                                  double right)
{
    return structure_law(kind, params, g, left, right);
}

extern "C" int64_t openchannel_network_prepare(const network_stage *s, double last_dt, double bound, double *o_bound)
{
    const double g = s->g, eps = s->epsilon;
    double *z = s->z, *h = s->h, *a = s->a, *u = s->u, *q = s->q;
    // structures: each side sees the mirror of its own end state about the
    // structure's velocity
    for (int64_t i = 0; i < s->structures; ++i) {
        const int64_t kl = s->structure_left[i], kr = kl + 1;
        const double wl = s->zc[kl] + s->hc[kl], wr = s->zc[kr] + s->hc[kr];
        const double law = structure_law(static_cast<int32_t>(s->structure_kind[i]), s->structure_params + 8 * i, g, wl, wr);
        s->uncapped[i] = law;
        const double qs = capped(law, kl, last_dt, s->zc, s->hc, s->ac, s->plan) / s->structure_width[i];
        s->structure_discharge[i] = qs * s->structure_width[i];
        const int64_t slot = s->structure_slot[i];
        const int64_t vertex[2] = {2 * kl + 1, 2 * kr};
        for (int side = 0; side < 2; ++side) {
            const int64_t v = vertex[side], sl = slot + side;
            const double hv = h[v];
            const double us = hv >= eps ? qs / hv : 0.0;
            const double ug = 2.0 * us - u[v];
            z[sl] = z[v];
            h[sl] = hv;
            u[sl] = ug;
            q[sl] = hv * ug;
        }
    }
    // junctions: the level of those without storage, then every end's ghost
    std::vector<double> ez, eh, eu;
    for (int64_t jn = 0; jn < s->junctions; ++jn) {
        if (s->storage[jn] != 0.0) {
            continue;
        }
        const int64_t first = s->junction_start[jn], count = s->junction_start[jn + 1] - first;
        ez.resize(count);
        eh.resize(count);
        eu.resize(count);
        for (int64_t e = 0; e < count; ++e) {
            const int64_t v = s->end_vertex[first + e];
            ez[e] = z[v];
            eh[e] = h[v];
            eu[e] = u[v];
        }
        double level = 0.0;
        const int code = openchannel_balanced_level(static_cast<int32_t>(count), ez.data(), eh.data(), eu.data(),
                                                    s->end_sign + first, s->end_width + first, g, eps,
                                                    s->junction_level[jn], &level);
        if (code != 0) {
            s->junction_level[jn] = level;
            return jn + 1;
        }
        s->junction_level[jn] = level;
    }
    for (int64_t jn = 0; jn < s->junctions; ++jn) {
        for (int64_t e = s->junction_start[jn]; e < s->junction_start[jn + 1]; ++e) {
            const int64_t v = s->end_vertex[e], sl = s->end_slot[e];
            double hb, ub;
            level_ghost(g, z[v], h[v], u[v], s->end_sign[e], s->junction_level[jn], hb, ub);
            z[sl] = z[v];
            h[sl] = hb;
            a[sl] = hb;
            u[sl] = ub;
            q[sl] = hb * ub;
        }
    }
    openchannel_network_faces(s->faces, s->face_left, s->face_right, g, eps, z, h, u, q, s->face_jump,
                              s->face_flux, s->face_speed);
    // a junction with storage holds the step to its own Courant limit
    for (int64_t jn = 0; jn < s->junctions; ++jn) {
        if (!(s->storage[jn] > 0.0)) {
            continue;
        }
        double speed = 0.0;
        for (int64_t e = s->junction_start[jn]; e < s->junction_start[jn + 1]; ++e) {
            speed = speed + s->end_width[e] * s->face_speed[s->end_face[e]];
        }
        if (speed > eps) {
            bound = first_min(bound, 0.5 * s->cfl * s->storage[jn] / speed);
        }
    }
    *o_bound = bound;
    return 0;
}

extern "C" void openchannel_network_finish(const network_stage *s, double dt)
{
    openchannel_network_complete(s->n, s->order, s->g, s->end_faces, s->lengths, s->face_jump, s->h,
                                 s->stage_jump, s->area_rate, s->discharge_rate);
    double *imposed = s->imposed, *flux = s->face_flux;
    for (int64_t i = 0; i < s->structures; ++i) {
        const double qs = capped(s->uncapped[i], s->structure_left[i], dt, s->zc, s->hc, s->ac, s->plan);
        s->structure_discharge[i] = qs;
        imposed[s->structure_faces[2 * i]] = qs / s->structure_width[i];
        imposed[s->structure_faces[2 * i + 1]] = qs / s->structure_width[i];
    }
    // a junction without storage: the round-off left in its balance comes
    // off the end face with the largest flux
    for (int64_t jn = 0; jn < s->junctions; ++jn) {
        if (s->storage[jn] != 0.0) {
            continue;
        }
        double rest = 0.0, largest = -1.0;
        int64_t big = -1;
        for (int64_t e = s->junction_start[jn]; e < s->junction_start[jn + 1]; ++e) {
            const double into = s->end_sign[e] * s->end_width[e] * flux[s->end_face[e]];
            rest = rest + into;
            if (std::fabs(into) > largest) {
                largest = std::fabs(into);
                big = e;
            }
        }
        if (big >= 0) {
            const int64_t f = s->end_face[big];
            imposed[f] = flux[f] - s->end_sign[big] * rest / s->end_width[big];
        }
    }
    const int64_t n2 = 2 * s->n;
    for (int64_t f = 0; f < s->faces; ++f) {
        if (std::isnan(imposed[f])) {
            continue;
        }
        const double delta = imposed[f] - flux[f];
        const int64_t lv = s->face_left[f], rv = s->face_right[f];
        if (lv < n2) {
            s->area_rate[lv / 2] = s->area_rate[lv / 2] - delta / s->lengths[lv / 2];
        }
        if (rv < n2) {
            s->area_rate[rv / 2] = s->area_rate[rv / 2] + delta / s->lengths[rv / 2];
        }
        flux[f] = imposed[f];
    }
    for (int64_t jn = 0; jn < s->junctions; ++jn) {
        double rate = 0.0;
        for (int64_t e = s->junction_start[jn]; e < s->junction_start[jn + 1]; ++e) {
            const double into = s->end_sign[e] * s->end_width[e] * flux[s->end_face[e]];
            s->end_flux[e] = into;
            rate = rate + (s->storage[jn] > 0.0 ? into : 0.0);
        }
        s->junction_rate[jn] = rate;
    }
}

extern "C" void openchannel_network_levels(const network_stage *s)
{
    for (int64_t j = 0; j < s->junctions; ++j) {
        if (s->storage[j] > 0.0) {
            s->junction_level[j] = s->floor[j] + s->junction_volume[j] / s->storage[j];
        }
    }
}

extern "C" int openchannel_network_advance(const network_stage *s, double dt, double *o_scale)
{
    const int suspect = openchannel_network_update(s->n, dt, s->area, s->discharge, s->area_rate,
                                                   s->discharge_rate, s->q_before, o_scale);
    bool low = false;
    for (int64_t j = 0; j < s->junctions; ++j) {
        s->junction_volume[j] = s->junction_volume[j] + dt * s->junction_rate[j];
        low = low || s->junction_volume[j] < 0.0;
    }
    if (suspect) {
        return 1;
    }
    if (low) {
        return 2;
    }
    openchannel_network_friction_and_derived(s->n, dt, static_cast<int>(s->manning), s->epsilon, s->h0, s->friction,
                                             s->area, s->discharge, s->q_before, s->width, s->height,
                                             s->velocity);
    openchannel_network_levels(s);
    return 0;
}
