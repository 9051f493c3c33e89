// The per-stage passes of the channel model (see passes.hpp). Each loop
// evaluates its formula exactly as written in its comment, left to right.
#include "passes.hpp"

#include <cmath>
#include <limits>

namespace engine {

namespace {

// Maximum and minimum as the array library forms them: a NaN on either side
// gives a NaN, and of two equal values (0 and -0) the second is taken.
inline double max_of(double a, double b) { return (a > b || a != a) ? a : b; }
inline double min_of(double a, double b) { return (a < b || a != a) ? a : b; }

// minmod(a, b): the smaller in magnitude when a and b have the same sign, else 0.
inline double minmod(double a, double b)
{
    double out = std::fabs(a) < std::fabs(b) ? a : b;
    if (!(a * b > 0.0)) {
        out = 0.0;
    }
    return out;
}

// Van Leer: the harmonic mean 2 a b / (a + b) when a and b have the same sign, else 0.
inline double van_leer(double a, double b)
{
    return a * b > 0.0 ? 2.0 * a * b / (a + b) : 0.0;
}

// Limited slope of `v` in every element from the centroid differences to both
// neighbours; the two end elements get 0 (they have one neighbour).
template <double (*limit)(double, double)>
void limited_slopes(int32_t n, const double *v, const double *x, double *o_slope)
{
    o_slope[0] = 0.0;
    o_slope[n - 1] = 0.0;
    if (n < 3) {
        return;
    }
    double left = (v[1] - v[0]) / (x[1] - x[0]);
    for (int32_t k = 1; k < n - 1; ++k) {
        const double right = (v[k + 1] - v[k]) / (x[k + 1] - x[k]);
        o_slope[k] = limit(left, right);
        left = right;
    }
}

void slopes(const channel &c, const double *v, double *o_slope)
{
    if (c.limiter == LIMITER_VANLEER) {
        limited_slopes<van_leer>(c.n, v, c.centroids, o_slope);
    } else {
        limited_slopes<minmod>(c.n, v, c.centroids, o_slope);
    }
}

// a if a > b, else b: the flux module's ordered choice (a NaN gives b).
inline double greater(double a, double b) { return a > b ? a : b; }

inline end_state vertex_state(const channel &c, std::ptrdiff_t v)
{
    return {c.elevation.vertex[v], c.height.vertex[v], c.discharge.vertex[v], c.velocity.vertex[v]};
}

inline end_state slot_state(const channel &c, int slot)
{
    return {c.elevation.boundary[slot], c.height.boundary[slot], c.discharge.boundary[slot],
            c.velocity.boundary[slot]};
}

// Outward direction of a slot along x: -1 upstream, +1 downstream.
inline double outward(int slot) { return slot == 0 ? -1.0 : 1.0; }

inline bool supercritical_outflow(const end_state &s, int slot, double g)
{
    return s.u * outward(slot) >= std::sqrt(g * s.h) && s.h > 0.0;
}

// max(x, 0) with the first argument kept unless 0 is larger (a NaN stays).
inline double at_least_zero(double x) { return 0.0 > x ? 0.0 : x; }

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
    // x[j] <= t < x[j + 1], or j = n - 1 when t is the last time
    int64_t lo = 0, hi = n - 1;
    if (t >= x[hi]) {
        return v[hi];
    }
    while (hi - lo > 1) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (x[mid] <= t) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    const int64_t j = lo;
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

void update_derived(channel &c)
{
    const double *a = c.area.centroid;
    const double *q = c.discharge.centroid;
    const double *b = c.width.centroid;
    double *h = c.height.centroid;
    double *u = c.velocity.centroid;
    const double epsilon = c.epsilon, h0 = c.h0;
    for (int32_t k = 0; k < c.n; ++k) {
        const double hk = a[k] / b[k];
        h[k] = hk;
        u[k] = hk >= epsilon ? q[k] * hk / (hk * hk + h0) : 0.0;
    }
}

void reconstruct(channel &c)
{
    const int32_t n = c.n;
    const double *h = c.height.centroid;
    const double *u = c.velocity.centroid;
    double *av = c.area.vertex, *qv = c.discharge.vertex, *hv = c.height.vertex;
    double *uv = c.velocity.vertex, *zv = c.elevation.vertex;
    if (c.order == 1) {
        // every quantity constant in its element; the bed keeps its staircase
        const double *a = c.area.centroid, *q = c.discharge.centroid;
        for (int32_t k = 0; k < n; ++k) {
            av[2 * k] = av[2 * k + 1] = a[k];
            qv[2 * k] = qv[2 * k + 1] = q[k];
            hv[2 * k] = hv[2 * k + 1] = h[k];
            uv[2 * k] = uv[2 * k + 1] = u[k];
        }
        return;
    }

    const double *zc = c.elevation.centroid;
    const double *x = c.centroids;
    double *w = c.w, *sw = c.sw, *sh = c.sh, *su = c.su;
    for (int32_t k = 0; k < n; ++k) {
        w[k] = zc[k] + h[k];
    }
    slopes(c, w, sw);
    slopes(c, h, sh);
    slopes(c, u, su);
    // An end element has one neighbour: while both are wet it takes the
    // one-sided slopes of stage and height, so that a uniform flow on a
    // sloping bed stays uniform up to the boundary; next to a dry element it
    // stays flat, which keeps a shoreline at rest.
    if (n >= 2) {
        const int32_t ends[2][2] = {{0, 1}, {n - 1, n - 2}};
        for (const auto &e : ends) {
            const int32_t k = e[0], j = e[1];
            if (h[k] >= c.epsilon && h[j] >= c.epsilon) {
                const double dx = x[j] - x[k];
                sw[k] = (w[j] - w[k]) / dx;
                sh[k] = (h[j] - h[k]) / dx;
            }
        }
    }
    // h_v = h -+ s_h dx/2,  w_v = w -+ s_w dx/2,  z_v = w_v - h_v,
    // u_v = u -+ s_u dx/2 (0 where h_v < epsilon),  A_v = h_v,  q_v = h_v u_v.
    const double *half = c.half_lengths;
    const double epsilon = c.epsilon;
    for (int32_t k = 0; k < n; ++k) {
        const double dw = sw[k] * half[k];
        // |dh| <= h: both vertex heights are non-negative and average to
        // the element's height (a clip at 0 would raise the mean)
        const double dh = max_of(min_of(sh[k] * half[k], h[k]), -h[k]);
        const double du = su[k] * half[k];
        sw[k] = dw;
        sh[k] = dh;
        su[k] = du;
        const double h0 = h[k] - dh;
        const double h1 = h[k] + dh;
        const double w0 = w[k] - dw;
        const double w1 = w[k] + dw;
        c.stage_jump[k] = w1 - w0;
        zv[2 * k] = w0 - h0;
        zv[2 * k + 1] = w1 - h1;
        hv[2 * k] = h0;
        hv[2 * k + 1] = h1;
        const double u0 = h0 < epsilon ? 0.0 : u[k] - du;
        const double u1 = h1 < epsilon ? 0.0 : u[k] + du;
        uv[2 * k] = u0;
        uv[2 * k + 1] = u1;
        av[2 * k] = h0;
        av[2 * k + 1] = h1;
        qv[2 * k] = h0 * u0;
        qv[2 * k + 1] = h1 * u1;
    }
}

int ghost_state(const boundary &b, const end_state &in, int slot, double t, double g,
                end_state &o_ghost, double &o_imposed, bool &o_has_imposed, error &o_error)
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
        const double qb = series_at(b.value, t);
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
        // the face's mass flux is the discharge (0 at a dry end with no inflow)
        o_has_imposed = true;
        if (!(hb > 0.0)) {
            o_ghost = {in.z, 0.0, 0.0, 0.0};
            o_imposed = 0.0;
        } else {
            o_ghost = {in.z, hb, qb, qb / hb};
            o_imposed = qb;
        }
        break;
    }
    default: // transmissive: the inside state
        break;
    }
    return OK;
}

int fill_boundaries(channel &c, const boundary bounds[2], double t, error &o_error)
{
    for (int slot = 0; slot < 2; ++slot) {
        if (bounds[slot].kind == BOUNDARY_EXTERNAL) {
            continue;
        }
        const std::ptrdiff_t v = slot == 0 ? 0 : 2 * static_cast<std::ptrdiff_t>(c.n) - 1;
        end_state out;
        const int code = ghost_state(bounds[slot], vertex_state(c, v), slot, t, c.g, out,
                                     c.imposed[slot], c.has_imposed[slot], o_error);
        if (code != OK) {
            return code;
        }
        c.elevation.boundary[slot] = out.z;
        c.height.boundary[slot] = out.h;
        c.area.boundary[slot] = out.h;
        c.discharge.boundary[slot] = out.q;
        c.velocity.boundary[slot] = out.u;
    }
    return OK;
}

double flux(channel &c, flux_sweep sweep, double bound)
{
    return sweep(c.cfl, bound, c.epsilon, c.g, c.h0, c.neighbours, c.neighbour_vertices,
                 c.normals, c.lengths, c.area.vertex, c.discharge.vertex, c.elevation.vertex,
                 c.height.vertex, c.velocity.vertex, c.width.vertex, c.area.boundary,
                 c.discharge.boundary, c.elevation.boundary, c.height.boundary,
                 c.velocity.boundary, c.width.boundary, c.area.update, c.discharge.update, c.n,
                 c.max_speed);
}

void face_states(channel &c)
{
    // Face f has element f - 1's end 1 (or slot 0) on its left and element
    // f's end 0 (or slot 1) on its right. Against the face's bed
    // zmax = max(z_L, z_R):
    //   h* = max(z + h - zmax, 0),  Q* = h* u (what the module is given),
    //   c = sqrt(g h*),  s+ = max(u_L + c_L, u_R + c_R, 0),
    //   s- = min(u_L - c_L, u_R - c_R, 0),
    //   M = (s+ Q*_L - s- Q*_R) / (s+ - s-),  J = s+ s- (h*_R - h*_L) / (s+ - s-),
    // both 0 where s+ - s- < epsilon; the face's mass flux is M + J.
    const int32_t n = c.n;
    const double g = c.g, epsilon = c.epsilon;
    const double *z = c.elevation.vertex, *h = c.height.vertex, *u = c.velocity.vertex;
    double *q = c.discharge.vertex;
    for (int32_t f = 0; f <= n; ++f) {
        const std::ptrdiff_t lv = 2 * static_cast<std::ptrdiff_t>(f) - 1;
        const std::ptrdiff_t rv = 2 * static_cast<std::ptrdiff_t>(f);
        const bool first = f == 0, last = f == n;
        const double zl = first ? c.elevation.boundary[0] : z[lv];
        const double hl = first ? c.height.boundary[0] : h[lv];
        const double ul = first ? c.velocity.boundary[0] : u[lv];
        const double zr = last ? c.elevation.boundary[1] : z[rv];
        const double hr = last ? c.height.boundary[1] : h[rv];
        const double ur = last ? c.velocity.boundary[1] : u[rv];
        const double zmax = greater(zl, zr);
        double hsl = zl + hl - zmax;
        hsl = 0.0 > hsl ? 0.0 : hsl;
        double hsr = zr + hr - zmax;
        hsr = 0.0 > hsr ? 0.0 : hsr;
        const double ql = hsl * ul;
        const double qr = hsr * ur;
        (first ? c.discharge.boundary[0] : q[lv]) = ql;
        (last ? c.discharge.boundary[1] : q[rv]) = qr;
        const double cl = std::sqrt(g * hsl);
        const double cr = std::sqrt(g * hsr);
        double sp = greater(ul + cl, ur + cr);
        sp = 0.0 > sp ? 0.0 : sp;
        double sm = (ur - cr) > (ul - cl) ? ul - cl : ur - cr;
        sm = sm > 0.0 ? 0.0 : sm;
        const double d = sp - sm;
        const bool live = !(epsilon > d);
        const double safe = live ? d : 1.0;
        const double mean = live ? (sp * ql - sm * qr) / safe : 0.0;
        const double jump = live ? sp * sm * (hsr - hsl) / safe : 0.0;
        c.jump[f] = jump;
        c.face_flux[f] = mean + jump;
    }
}

void face_fluxes(channel &c)
{
    const int32_t n = c.n;
    const double *jump = c.jump;
    double *rate = c.area.update;
    for (int32_t k = 0; k < n; ++k) {
        rate[k] = rate[k] - (jump[k + 1] - jump[k]) / c.lengths[k];
    }
    // a boundary that imposes its discharge sets its face's whole mass flux
    if (c.has_imposed[0]) {
        rate[0] = rate[0] + (c.imposed[0] - c.face_flux[0]) / c.lengths[0];
        c.face_flux[0] = c.imposed[0];
    }
    if (c.has_imposed[1]) {
        rate[n - 1] = rate[n - 1] - (c.imposed[1] - c.face_flux[n]) / c.lengths[n - 1];
        c.face_flux[n] = c.imposed[1];
    }
}

void bed_slope_source(channel &c)
{
    const double g2 = c.g * 0.5;
    const double *hv = c.height.vertex;
    double *rate = c.discharge.update;
    for (int32_t k = 0; k < c.n; ++k) {
        const double h0 = hv[2 * k], h1 = hv[2 * k + 1];
        double s = g2 * h1 * h1 - g2 * h0 * h0 - g2 * (h0 + h1) * c.stage_jump[k];
        s = s / c.lengths[k];
        rate[k] = rate[k] + s;
    }
}

void boundary_fluxes(const channel &c, double &o_inflow, double &o_outflow)
{
    o_inflow = c.face_flux[0];
    o_outflow = c.face_flux[c.n];
}

void courant_limit(const channel &c, double &o_dt, int64_t &o_element)
{
    // The limits the flux applies: CFL 0.5 dx_k / s_k, and through end 1 also
    // 0.5 CFL dx_{k+1} / s_k; elements with s_k <= epsilon have none.
    const double inf = std::numeric_limits<double>::infinity();
    double best = inf;
    int64_t element = -1;
    bool moving = false;
    for (int32_t k = 0; k < c.n; ++k) {
        const double s = c.max_speed[k];
        double own = inf;
        if (s > c.epsilon) {
            moving = true;
            own = c.cfl * 0.5 * c.lengths[k] / s;
            const int32_t nb1 = c.neighbours[2 * k + 1];
            if (nb1 >= 0) {
                own = min_of(own, 0.5 * c.cfl * c.lengths[nb1] / s);
            }
        }
        // the first smallest, or the first NaN
        if (k == 0) {
            best = own;
            element = 0;
        } else if (best == best && (own < best || own != own)) {
            best = own;
            element = k;
        }
    }
    if (!moving) {
        o_dt = inf;
        o_element = -1;
        return;
    }
    o_dt = best;
    o_element = element;
}

double volume(const channel &c)
{
    double v = 0.0;
    for (int32_t k = 0; k < c.n; ++k) {
        v += c.area.centroid[k] * c.lengths[k];
    }
    return v;
}

int check(channel &c, double dt, double t_end, double scale, error &o_error)
{
    double *a = c.area.centroid;
    double *q = c.discharge.centroid;
    const int32_t n = c.n;
    const int codes[2] = {NONFINITE_HEIGHT, NONFINITE_DISCHARGE};
    const double *values[2] = {a, q};
    for (int i = 0; i < 2; ++i) {
        for (int32_t k = 0; k < n; ++k) {
            if (!std::isfinite(values[i][k])) {
                o_error = {codes[i], k, values[i][k], t_end, dt};
                return codes[i];
            }
        }
    }
    // the most negative height fails the step unless it is round-off
    int32_t lowest = -1;
    for (int32_t k = 0; k < n; ++k) {
        if (a[k] < 0.0 && (lowest < 0 || a[k] < a[lowest])) {
            lowest = k;
        }
    }
    if (lowest < 0) {
        return OK;
    }
    if (a[lowest] < -1e-12 * scale) {
        o_error = {NEGATIVE_HEIGHT, lowest, a[lowest], t_end, dt};
        return NEGATIVE_HEIGHT;
    }
    for (int32_t k = 0; k < n; ++k) {
        if (a[k] < 0.0) {
            a[k] = 0.0;
            q[k] = 0.0;
        }
    }
    return OK;
}

void friction(channel &c, double dt)
{
    // q_new = q* / (1 + dt k |q_old| / h^p), p = 7/3 (Manning) or 2; a dry
    // element with friction stops.
    const double *a = c.area.centroid;
    const double *kf = c.friction;
    double *q = c.discharge.centroid;
    const double *q_old = c.discharge_before;
    const bool manning = c.friction_law == FRICTION_MANNING;
    for (int32_t k = 0; k < c.n; ++k) {
        if (!(kf[k] > 0.0)) {
            continue;
        }
        const double h = a[k];
        if (h >= c.epsilon) {
            const double hp = manning ? h * h * std::cbrt(h) : h * h;
            q[k] = q[k] / (1.0 + dt * kf[k] * std::fabs(q_old[k]) / hp);
        } else {
            q[k] = 0.0;
        }
    }
}

int advance(channel &c, double dt, double t_end, error &o_error)
{
    double *a = c.area.centroid;
    double *q = c.discharge.centroid;
    const double *da = c.area.update;
    const double *dq = c.discharge.update;
    double scale = a[0];
    for (int32_t k = 1; k < c.n; ++k) {
        scale = max_of(scale, a[k]);
    }
    for (int32_t k = 0; k < c.n; ++k) {
        c.discharge_before[k] = q[k];
        a[k] = a[k] + dt * da[k];
        q[k] = q[k] + dt * dq[k];
    }
    const int code = check(c, dt, t_end, scale, o_error);
    if (code != OK) {
        return code;
    }
    friction(c, dt);
    update_derived(c);
    return OK;
}

void save(channel &c)
{
    for (int32_t k = 0; k < c.n; ++k) {
        c.saved_area[k] = c.area.centroid[k];
        c.saved_discharge[k] = c.discharge.centroid[k];
    }
}

void restore(channel &c)
{
    for (int32_t k = 0; k < c.n; ++k) {
        c.area.centroid[k] = c.saved_area[k];
        c.discharge.centroid[k] = c.saved_discharge[k];
    }
    update_derived(c);
}

void average_with_saved(channel &c)
{
    double *a = c.area.centroid;
    double *q = c.discharge.centroid;
    for (int32_t k = 0; k < c.n; ++k) {
        a[k] = (a[k] + c.saved_area[k]) * 0.5;
        q[k] = (q[k] + c.saved_discharge[k]) * 0.5;
    }
    update_derived(c);
}

} // namespace engine
