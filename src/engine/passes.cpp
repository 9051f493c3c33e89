// The per-stage passes of the channel model (see passes.hpp). Each loop
// evaluates its formula exactly as written in its comment, left to right.
#include "passes.hpp"

#include "lanes.hpp"
#include "threads.hpp"

#include <chrono>
#include <cmath>
#include <limits>

namespace engine {

// The hot loops are compiled twice, for AVX2 and for the baseline, and the
// loader picks one; both give the same bits (no contraction, the same IEEE
// operations in the same order).
#ifndef ENGINE_VECTOR_CLONES
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
#define ENGINE_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define ENGINE_VECTOR_CLONES
#endif
#endif

namespace {

using lanes::max_of;
using lanes::min_of;

inline end_state vertex_state(const channel &c, std::ptrdiff_t v)
{
    return {c.elevation.vertex[v], c.height.vertex[v], c.discharge.vertex[v], c.velocity.vertex[v]};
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

namespace {

// h = A / b;  u = (Q / b) h / (h^2 + h0) where h >= epsilon, else 0; for
// elements k .. k + 3 or k alone (Q / 1 is Q: a unit width gives u = q h / ...).
template <class V> ENGINE_INLINE void derived(channel &c, int32_t k)
{
    using namespace lanes;
    const V bk = load(c.width.centroid + k, V());
    const V hk = load(c.area.centroid + k, V()) / bk;
    const V uk = load(c.discharge.centroid + k, V()) / bk * hk / (hk * hk + splat<V>(c.h0));
    store(c.height.centroid + k, hk);
    store(c.velocity.centroid + k, select(hk >= splat<V>(c.epsilon), uk, splat<V>(0.0)));
}

} // namespace

ENGINE_VECTOR_CLONES void update_derived(channel &c)
{
    int32_t k = 0;
    for (; k + lanes::width <= c.n; k += lanes::width) {
        derived<lanes::vec4>(c, k);
    }
    for (; k < c.n; ++k) {
        derived<double>(c, k);
    }
}

namespace {

// Faces from their left and right states (z, h, u); V is a double or a
// vec4 of four faces. Against the face's bed zmax = max(z_L, z_R):
//   h* = max(z + h - zmax, 0),  Q* = h* u (what the module is given),
//   c = sqrt(g h*),  s+ = max(u_L + c_L, u_R + c_R, 0),
//   s- = min(u_L - c_L, u_R - c_R, 0),
//   M = (s+ Q*_L - s- Q*_R) / (s+ - s-),  J = s+ s- (h*_R - h*_L) / (s+ - s-),
// both 0 where s+ - s- < epsilon (the quotients are formed and then
// discarded); the face's mass flux is M + J.
// Wide: the face has width bf; the discharges and J are bf times those per
// unit width, and o_left, o_right are the face's width terms (bf - 1)(g/2
// h*_L^2 - P) and (bf - 1) g/2 h*_R^2 with P = (s+ g/2 h*_L^2 - s- g/2
// h*_R^2) / (s+ - s-) (0 where the face is degenerate).
template <bool Wide, class V>
ENGINE_INLINE void face_state(V zl, V hl, V ul, V zr, V hr, V ur, V bf, double g_, double epsilon_,
                       V &o_ql, V &o_qr, V &o_jump, V &o_flux, V &o_left, V &o_right)
{
    using namespace lanes;
    const V zero = splat<V>(0.0), one = splat<V>(1.0);
    const V g = splat<V>(g_), epsilon = splat<V>(epsilon_);
    const V zmax = lanes::greater(zl, zr);
    V hsl = zl + hl - zmax;
    hsl = select(zero > hsl, zero, hsl);
    V hsr = zr + hr - zmax;
    hsr = select(zero > hsr, zero, hsr);
    V ql = hsl * ul;
    V qr = hsr * ur;
    if (Wide) {
        ql = bf * ql;
        qr = bf * qr;
    }
    const V cl = root(g * hsl);
    const V cr = root(g * hsr);
    V sp = lanes::greater(ul + cl, ur + cr);
    sp = select(zero > sp, zero, sp);
    const V ml = ul - cl, mr = ur - cr;
    V sm = select(mr > ml, ml, mr);
    sm = select(sm > zero, zero, sm);
    const V d = sp - sm;
    const auto dead = epsilon > d;
    const V safe = select(dead, one, d);
    const V mean = select(dead, zero, (sp * ql - sm * qr) / safe);
    V jump = select(dead, zero, sp * sm * (hsr - hsl) / safe);
    if (Wide) {
        jump = bf * jump;
        const V g2 = g * splat<V>(0.5);
        const V pl = g2 * hsl * hsl, pr = g2 * hsr * hsr;
        const V pressure = select(dead, zero, (sp * pl - sm * pr) / safe);
        const V more = bf - one;
        o_left = more * (pl - pressure);
        o_right = more * pr;
    }
    o_ql = ql;
    o_qr = qr;
    o_jump = jump;
    o_flux = mean + jump;
}

} // namespace

void face_flux_and_speed(const end_state &left, const end_state &right, double g, double epsilon,
                         double &o_flux, double &o_speed)
{
    double ql, qr, jump, unused0 = 0.0, unused1 = 0.0;
    face_state<false, double>(left.z, left.h, left.u, right.z, right.h, right.u, 1.0, g, epsilon, ql, qr,
                              jump, o_flux, unused0, unused1);
    // the speeds of the face's reconstructed heights, as face_state forms them
    const double zmax = left.z > right.z ? left.z : right.z;
    const double hsl = at_least_zero(left.z + left.h - zmax), hsr = at_least_zero(right.z + right.h - zmax);
    const double cl = std::sqrt(g * hsl), cr = std::sqrt(g * hsr);
    double sp = left.u + cl > right.u + cr ? left.u + cl : right.u + cr;
    sp = at_least_zero(sp);
    double sm = right.u - cr > left.u - cl ? left.u - cl : right.u - cr;
    sm = sm > 0.0 ? 0.0 : sm;
    o_speed = sp > -sm ? sp : -sm;
}

namespace {

// Interior faces i + 1 .. i + 4 (or i + 1 alone): entries 2i and 2i + 1 of
// the vertex arrays from element 0's end 1 on face each other.
template <bool Wide, class V> ENGINE_INLINE void interior_faces(channel &c, int32_t i)
{
    using namespace lanes;
    const std::ptrdiff_t v = 1 + 2 * static_cast<std::ptrdiff_t>(i);
    V zl, zr, hl, hr, ul, ur, ql, qr, jump, flux, left, right;
    const V bf = Wide ? load(c.face_width + i + 1, V()) : splat<V>(1.0);
    load_pairs(c.elevation.vertex + v, zl, zr);
    load_pairs(c.height.vertex + v, hl, hr);
    load_pairs(c.velocity.vertex + v, ul, ur);
    face_state<Wide>(zl, hl, ul, zr, hr, ur, bf, c.g, c.epsilon, ql, qr, jump, flux, left, right);
    store_pairs(c.discharge.vertex + v, ql, qr);
    store(c.jump + i + 1, jump);
    store(c.face_flux + i + 1, flux);
    if (Wide) {
        store_pairs(c.face_pressure + 2 + 2 * static_cast<std::ptrdiff_t>(i), left, right);
    }
}

template <bool Wide> ENGINE_INLINE void face_range_of(channel &c, int32_t from, int32_t to)
{
    int32_t i = from - 1;
    for (; i + lanes::width <= to - 1; i += lanes::width) {
        interior_faces<Wide, lanes::vec4>(c, i);
    }
    for (; i < to - 1; ++i) {
        interior_faces<Wide, double>(c, i);
    }
}

// Faces from .. to - 1 (1 <= from, to <= N), between elements.
ENGINE_INLINE void face_range(channel &c, int32_t from, int32_t to)
{
    if (c.wide) {
        face_range_of<true>(c, from, to);
    } else {
        face_range_of<false>(c, from, to);
    }
}

// Faces 0 and N, between the boundary slots and the end elements.
ENGINE_INLINE void boundary_faces(channel &c)
{
    const int32_t n = c.n;
    const double *z = c.elevation.vertex, *h = c.height.vertex, *u = c.velocity.vertex;
    double *q = c.discharge.vertex;
    const double *zb = c.elevation.boundary, *hb = c.height.boundary, *ub = c.velocity.boundary;
    double *qb = c.discharge.boundary;
    const std::ptrdiff_t last = 2 * static_cast<std::ptrdiff_t>(n) - 1;
    if (c.wide) {
        double *p = c.face_pressure;
        face_state<true>(zb[0], hb[0], ub[0], z[0], h[0], u[0], c.face_width[0], c.g, c.epsilon,
                         qb[0], q[0], c.jump[0], c.face_flux[0], p[0], p[1]);
        face_state<true>(z[last], h[last], u[last], zb[1], hb[1], ub[1], c.face_width[n], c.g,
                         c.epsilon, q[last], qb[1], c.jump[n], c.face_flux[n], p[2 * n],
                         p[2 * n + 1]);
        return;
    }
    double unused0, unused1;
    face_state<false>(zb[0], hb[0], ub[0], z[0], h[0], u[0], 1.0, c.g, c.epsilon, qb[0], q[0],
                      c.jump[0], c.face_flux[0], unused0, unused1);
    face_state<false>(z[last], h[last], u[last], zb[1], hb[1], ub[1], 1.0, c.g, c.epsilon, q[last],
                      qb[1], c.jump[n], c.face_flux[n], unused0, unused1);
}

// The vertex values of elements from their (unhalved) slopes of stage,
// height and velocity:
//   w_v = w -+ s_w dx/2,  u_v = u -+ s_u dx/2 (0 where h_v < epsilon),
//   and where the element is wet at both nodes  h_v = w_v - z_node,
//   z_v = z_node;  elsewhere h_v = h -+ s_h dx/2 with |s_h dx/2| <= h (both
//   vertex heights are non-negative and average to h; a clip at 0 would
//   raise the mean) and z_v = w_v - h_v;  A_v = h_v.
// The discharges q_v are left to face_states, which gives every end the
// discharge of its face's reconstructed height. V is a double or a vec4 of
// elements k .. k + 3.
template <class V>
ENGINE_INLINE void linear_vertices(const channel &c, int32_t k, V w, V slope_w, V slope_h, V slope_u)
{
    using namespace lanes;
    const V h = load(c.height.centroid + k, V());
    const V u = load(c.velocity.centroid + k, V());
    const V half = load(c.half_lengths + k, V());
    const V epsilon = splat<V>(c.epsilon), zero = splat<V>(0.0);
    const V dw = slope_w * half;
    const V dh = lanes::max_of(lanes::min_of(slope_h * half, h), -h);
    const V du = slope_u * half;
    const V hr0 = h - dh;
    const V hr1 = h + dh;
    const V w0 = w - dw;
    const V w1 = w + dw;
    store(c.stage_jump + k, w1 - w0);
    // Where the stage lies above the bed at both nodes (a wet element away
    // from a shoreline), the ends take the bed at the nodes and the height
    // under the stage, so that both sides of a face between such elements
    // share its bed level; elsewhere the reconstructed height, and the bed
    // under the reconstructed water.
    const V zn0 = load(c.bed_nodes + k, V()), zn1 = load(c.bed_nodes + k + 1, V());
    const V hn0 = w0 - zn0, hn1 = w1 - zn1;
    const auto wet = (hn0 >= zero) & (hn1 >= zero) & (h >= epsilon);
    const V h0 = select(wet, hn0, hr0), h1 = select(wet, hn1, hr1);
    const std::ptrdiff_t v = 2 * static_cast<std::ptrdiff_t>(k);
    store_pairs(c.elevation.vertex + v, select(wet, zn0, w0 - hr0), select(wet, zn1, w1 - hr1));
    store_pairs(c.height.vertex + v, h0, h1);
    store_pairs(c.area.vertex + v, h0, h1);
    store_pairs(c.velocity.vertex + v, select(h0 < epsilon, zero, u - du),
                select(h1 < epsilon, zero, u + du));
}

// The centroid differences (v_{k+1} - v_k) / (x_{k+1} - x_k) of w = z + h,
// h and u between elements k and k + 1 (k .. k + 3, or k alone), into the
// three rows of `differences`.
template <class V> ENGINE_INLINE void centroid_differences(const channel &c, int32_t k)
{
    using lanes::load;
    const double *zc = c.elevation.centroid, *h = c.height.centroid, *u = c.velocity.centroid;
    const V hk = load(h + k, V()), hr = load(h + k + 1, V());
    const V wk = load(zc + k, V()) + hk, wr = load(zc + k + 1, V()) + hr;
    const V dx = load(c.centroids + k + 1, V()) - load(c.centroids + k, V());
    double *d = c.differences;
    lanes::store(d + k, (wr - wk) / dx);
    lanes::store(d + c.n + k, (hr - hk) / dx);
    lanes::store(d + 2 * c.n + k, (load(u + k + 1, V()) - load(u + k, V())) / dx);
}

// Interior elements k .. k + 3 (or k alone): each limits the differences to
// its two neighbours' centroids, for w, h and u.
template <class Limiter, class V> ENGINE_INLINE void interior_elements(const channel &c, int32_t k)
{
    using lanes::load;
    const double *d = c.differences, *dw = d, *dh = d + c.n, *du = d + 2 * c.n;
    const V w = load(c.elevation.centroid + k, V()) + load(c.height.centroid + k, V());
    const V sw = Limiter::limit(load(dw + k - 1, V()), load(dw + k, V()));
    const V sh = Limiter::limit(load(dh + k - 1, V()), load(dh + k, V()));
    const V su = Limiter::limit(load(du + k - 1, V()), load(du + k, V()));
    linear_vertices(c, k, w, sw, sh, su);
}

// The adaptive limiter in a later stage of a step: every slope is van
// Albada's moved towards superbee's by omega = omega_R theta, where
//   omega_R = R^2 / (R^2 + SHARPEN_SCALE (g h) (d_-^2 + d_+^2))  (0 where the
//   denominator is 0),
// R the element's rate of height (area rate over width) in the step's first
// stage and d_-, d_+ the centroid differences of the stage w to both
// neighbours, and theta the front sensor (front_window). A front that
// moves at speed S has R ~ S |grad w| (and d_-^2 + d_+^2 ~ 2 |grad w|^2), so
// omega_R ~ S^2 / (S^2 + c^2 / 8): moving water is sharpened, while near a
// steady state (R -> 0) omega vanishes quadratically and the scheme is van
// Albada's, whose steady states it reaches. theta is ~1 within two elements
// of a jump or kink of the stage and O(dx) on a smooth one, so that a smooth
// moving wave (a flood hydrograph) keeps van Albada's slopes and fronts take
// superbee's.
struct adaptive {};

// The front sensor of element k, the largest
//   theta_j = |d_+ - d_-| / (|d_-| + |d_+|)  (0 where both are 0, and at the
//   end elements)
// of the elements j = k - 2 .. k + 2 that exist, d_-, d_+ element j's
// centroid differences of the stage to both neighbours. A captured jump
// spreads over two or three elements, and the one in its middle has two
// large differences of one sign; the window gives it its neighbours'
// theta ~ 1. theta_j is kept at entry j + 2 of the fourth row of
// `differences` (N + 4 entries, two zeros at either end), so that the
// window of every element is five loads.
template <class V> ENGINE_INLINE void front_theta(const channel &c, double *s, int32_t k)
{
    using lanes::load;
    using lanes::splat;
    const double *zc = c.elevation.centroid, *h = c.height.centroid, *x = c.centroids;
    const V wm = load(zc + k - 1, V()) + load(h + k - 1, V());
    const V w0 = load(zc + k, V()) + load(h + k, V());
    const V wp = load(zc + k + 1, V()) + load(h + k + 1, V());
    const V xm = load(x + k - 1, V()), x0 = load(x + k, V()), xp = load(x + k + 1, V());
    const V a = (w0 - wm) / (x0 - xm);
    const V b = (wp - w0) / (xp - x0);
    const V den = lanes::magnitude(a) + lanes::magnitude(b);
    const auto live = den > splat<V>(0.0);
    lanes::store(s + k + 2, lanes::select(live, lanes::magnitude(b - a) / lanes::select(live, den, splat<V>(1.0)),
                                          splat<V>(0.0)));
}

void front_sensor(channel &c)
{
    const int32_t n = c.n;
    double *s = c.differences + 3 * static_cast<std::ptrdiff_t>(n);
    s[0] = s[1] = s[2] = 0.0;
    s[n + 1] = s[n + 2] = s[n + 3] = 0.0;
    int32_t k = 1;
    for (; k + lanes::width <= n - 1; k += lanes::width) {
        front_theta<lanes::vec4>(c, s, k);
    }
    for (; k < n - 1; ++k) {
        front_theta<double>(c, s, k);
    }
}

template <class V> ENGINE_INLINE V front_window(const channel &c, int32_t k)
{
    using lanes::load;
    using lanes::max_of;
    const double *s = c.differences + 3 * static_cast<std::ptrdiff_t>(c.n) + k;
    const V m = max_of(max_of(load(s, V()), load(s + 1, V())), max_of(load(s + 3, V()), load(s + 4, V())));
    return max_of(m, load(s + 2, V()));
}

template <class V> ENGINE_INLINE void sharpened_elements(const channel &c, int32_t k)
{
    using lanes::load;
    using lanes::splat;
    const double *d = c.differences, *dw = d, *dh = d + c.n, *du = d + 2 * c.n;
    const V h = load(c.height.centroid + k, V());
    const V w = load(c.elevation.centroid + k, V()) + h;
    const V wl = load(dw + k - 1, V()), wr = load(dw + k, V());
    // the rate of the height (the area's over the width; x / 1 is x)
    const V r = load(c.first_area_rate + k, V()) / load(c.width.centroid + k, V());
    const V r2 = r * r;
    const V den = r2 + splat<V>(SHARPEN_SCALE) * (splat<V>(c.g) * h) * (wl * wl + wr * wr);
    const auto live = den > splat<V>(0.0);
    const V rate_weight = lanes::select(live, r2 / lanes::select(live, den, splat<V>(1.0)), splat<V>(0.0));
    const V omega = rate_weight * front_window<V>(c, k);
    const V sw = lanes::sharpened(wl, wr, omega);
    const V sh = lanes::sharpened(load(dh + k - 1, V()), load(dh + k, V()), omega);
    const V su = lanes::sharpened(load(du + k - 1, V()), load(du + k, V()), omega);
    linear_vertices(c, k, w, sw, sh, su);
}

template <> ENGINE_INLINE void interior_elements<adaptive, double>(const channel &c, int32_t k)
{
    sharpened_elements<double>(c, k);
}
template <> ENGINE_INLINE void interior_elements<adaptive, lanes::vec4>(const channel &c, int32_t k)
{
    sharpened_elements<lanes::vec4>(c, k);
}

// One end element (k = 0 or N - 1, j its neighbour).
inline void end_element(channel &c, int32_t k, int32_t j)
{
    // An end element has one neighbour: while both are wet it takes the
    // one-sided slopes of stage and height, so that a uniform flow on a
    // sloping bed stays uniform up to the boundary; next to a dry element it
    // stays flat, which keeps a shoreline at rest. Its velocity stays flat.
    const double *zc = c.elevation.centroid, *h = c.height.centroid, *x = c.centroids;
    const double w = zc[k] + h[k];
    double sw = 0.0, sh = 0.0;
    if (c.n >= 2 && h[k] >= c.epsilon && h[j] >= c.epsilon) {
        const double dx = x[j] - x[k];
        sw = (zc[j] + h[j] - w) / dx;
        sh = (h[j] - h[k]) / dx;
    }
    linear_vertices(c, k, w, sw, sh, 0.0);
}

// Second order, a block of elements at a time so that what a block writes
// is still in cache for the next step: its centroid differences, its
// elements' vertex values and, with Faces, the states of the faces between
// elements that are then complete.
template <class Limiter, bool Faces> ENGINE_VECTOR_CLONES void reconstruct_linear(channel &c)
{
    const int32_t n = c.n;
    constexpr int32_t block = 512;
    for (int32_t b = 0; b < n; b += block) {
        const int32_t e = n - b < block ? n : b + block;
        int32_t k = b;
        const int32_t last_difference = e < n - 1 ? e : n - 1;
        for (; k + lanes::width <= last_difference; k += lanes::width) {
            centroid_differences<lanes::vec4>(c, k);
        }
        for (; k < last_difference; ++k) {
            centroid_differences<double>(c, k);
        }
        const int32_t first = b > 1 ? b : 1, last = e < n - 1 ? e : n - 1;
        for (k = first; k + lanes::width <= last; k += lanes::width) {
            interior_elements<Limiter, lanes::vec4>(c, k);
        }
        for (; k < last; ++k) {
            interior_elements<Limiter, double>(c, k);
        }
        if (b == 0) {
            end_element(c, 0, 1);
        }
        if (e == n && n >= 2) {
            end_element(c, n - 1, n - 2);
        }
        if (Faces) {
            face_range(c, b > 1 ? b : 1, e);
        }
    }
}

} // namespace

namespace {

// Every quantity constant in its element; the bed keeps its staircase.
ENGINE_VECTOR_CLONES void reconstruct_constant(channel &c, bool faces)
{
    double *av = c.area.vertex, *hv = c.height.vertex, *uv = c.velocity.vertex;
    const double *a = c.area.centroid, *h = c.height.centroid, *u = c.velocity.centroid;
    for (int32_t k = 0; k < c.n; ++k) {
        av[2 * k] = av[2 * k + 1] = a[k];
        hv[2 * k] = hv[2 * k + 1] = h[k];
        uv[2 * k] = uv[2 * k + 1] = u[k];
    }
    if (faces) {
        face_range(c, 1, c.n);
    }
}

template <bool Faces> void reconstruct_any(channel &c)
{
    if (c.order == 1) {
        reconstruct_constant(c, Faces);
        return;
    }
    switch (c.limiter) {
    case LIMITER_VANLEER:
        reconstruct_linear<lanes::van_leer, Faces>(c);
        break;
    case LIMITER_MC:
        reconstruct_linear<lanes::monotonized_central, Faces>(c);
        break;
    case LIMITER_VANALBADA:
        reconstruct_linear<lanes::van_albada, Faces>(c);
        break;
    case LIMITER_ADAPTIVE:
        if (c.sharpen) {
            front_sensor(c);
            reconstruct_linear<adaptive, Faces>(c);
        } else {
            reconstruct_linear<lanes::van_albada, Faces>(c);
        }
        break;
    default:
        reconstruct_linear<lanes::minmod, Faces>(c);
    }
}

} // namespace

void reconstruct(channel &c)
{
    reconstruct_any<false>(c);
}

void reconstruct_with_faces(channel &c)
{
    reconstruct_any<true>(c);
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
end_state rating_ghost(const boundary &b, const end_state &in, int slot, double g)
{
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
        const double qb = rating_at(b.curve, g, base + in.h, slope);
        const double vb = qb / in.h;
        return {in.z, in.h, in.h * (n * vb), n * vb};
    }
    const double invariant = v + 2.0 * c;
    double lo = invariant * invariant / (9.0 * g);
    double hi = invariant * invariant / (4.0 * g);
    const double v_lo = invariant - 2.0 * std::sqrt(g * lo);
    const double f_lo = lo * v_lo - rating_at(b.curve, g, base + lo, slope);
    double h = lo;
    if (f_lo > 0.0) {
        h = in.h < hi ? in.h : hi;
        h = h > lo ? h : lo;
        for (int k = 0; k < 100; ++k) {
            const double root = std::sqrt(g * h);
            const double q = rating_at(b.curve, g, base + h, slope);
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
        o_ghost = rating_ghost(b, in, slot, g);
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
        const int code = ghost_state(bounds[slot], vertex_state(c, v), slot, t, c.g, out,
                                     c.imposed[slot], c.has_imposed[slot], o_error);
        if (code != OK) {
            return code;
        }
        // the ghost is per unit width, the imposed flux the face's
        c.imposed[slot] = imposed_flux(c, slot, c.imposed[slot]);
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
    // The sweep's own time is kept, so that a profile can tell it from the
    // rest of the step (two clock reads per sweep, some 40 ns).
    const auto start = std::chrono::steady_clock::now();
    const double dt = c.blocks != nullptr ? blocked_flux(c, *c.blocks, sweep, bound)
                      : sweep(c.cfl, bound, c.epsilon, c.g, c.h0, c.neighbours, c.neighbour_vertices,
                 c.normals, c.lengths, c.area.vertex, c.discharge.vertex, c.elevation.vertex,
                 c.height.vertex, c.velocity.vertex, c.width.vertex, c.area.boundary,
                 c.discharge.boundary, c.elevation.boundary, c.height.boundary,
                 c.velocity.boundary, c.width.boundary, c.area.update, c.discharge.update, c.n,
                 c.max_speed);
    ++c.sweeps;
    c.sweep_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return dt;
}

namespace {

} // namespace

// Face f has element f - 1's end 1 (or slot 0) on its left and element f's
// end 0 (or slot 1) on its right.
ENGINE_VECTOR_CLONES void face_states(channel &c)
{
    face_range(c, 1, c.n);
    boundary_faces(c);
}

void boundary_face_states(channel &c)
{
    boundary_faces(c);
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

void width_source(channel &c)
{
    const double g2 = c.g * 0.5;
    const double *hv = c.height.vertex, *b = c.width.centroid, *p = c.face_pressure;
    double *rate = c.discharge.update;
    for (int32_t k = 0; k < c.n; ++k) {
        double s = p[2 * k + 2] - p[2 * k + 1];
        if (c.order == 2) {
            const double h0 = hv[2 * k], h1 = hv[2 * k + 1];
            s = s + (g2 * h1 * h1 - g2 * h0 * h0 - g2 * b[k] * (h0 + h1) * c.stage_jump[k]);
        }
        s = s / c.lengths[k];
        rate[k] = rate[k] + s;
    }
}

double width_courant(const channel &c, double dt)
{
    const double *s = c.max_speed, *dx = c.lengths, *rho = c.width_factor;
    const double factor = c.cfl * 0.5;
    for (int32_t k = 0; k < c.n; ++k) {
        if (s[k] > c.epsilon) {
            const double t = factor * dx[k] / s[k] * rho[k];
            if (!(t > dt)) {
                dt = t;
            }
        }
    }
    return dt;
}

void lateral_sources(channel &c, double t)
{
    double *rate = c.area.update;
    double total = 0.0;
    for (int32_t j = 0; j < c.lateral_count; ++j) {
        const lateral &l = c.laterals[j];
        const double v = series_at(l.rate, t);
        for (int32_t i = 0; i < l.count; ++i) {
            rate[l.first + i] = rate[l.first + i] + v * l.share[i];
        }
        total = total + v * l.length;
    }
    c.lateral_inflow = total;
}

void boundary_fluxes(const channel &c, double &o_inflow, double &o_outflow)
{
    o_inflow = c.lateral_count > 0 ? c.face_flux[0] + c.lateral_inflow : c.face_flux[0];
    o_outflow = c.face_flux[c.n];
}

ENGINE_VECTOR_CLONES void courant_limit(const channel &c, double &o_dt, int64_t &o_element)
{
    // The limits the flux applies: CFL 0.5 dx_k / s_k, and through end 1 also
    // 0.5 CFL dx_{k+1} / s_k; elements with s_k <= epsilon have none. They
    // go into `limits`, then the first smallest is found.
    const double inf = std::numeric_limits<double>::infinity();
    const int32_t n = c.n;
    const double *s = c.max_speed, *dx = c.lengths;
    const double own_factor = c.cfl * 0.5, next_factor = 0.5 * c.cfl;
    const double epsilon = c.epsilon;
    double *limits = c.limits;
    bool moving = false;
    double best = inf;
    auto limit = [&](int32_t k, int32_t next) {
        const bool live = s[k] > epsilon;
        double own = own_factor * dx[k] / s[k];
        if (c.wide) {
            own = own * c.width_factor[k]; // the step's own lowering, see width_courant
        }
        if (next >= 0) {
            own = min_of(own, next_factor * dx[next] / s[k]);
        }
        own = live ? own : inf;
        moving |= live;
        limits[k] = own;
        best = own < best ? own : best;
    };
    if (c.chain && !c.wide) {
        // element k's end 1 faces element k + 1, the last element's a slot;
        // the smallest is taken lane by lane, then over the lanes (a minimum
        // of values that are never NaN or -0 does not depend on the order)
        using lanes::vec4;
        int32_t k = 0;
        if (n - 1 >= lanes::width) {
            const vec4 eps = lanes::splat<vec4>(epsilon), infinity = lanes::splat<vec4>(inf);
            const vec4 fo = lanes::splat<vec4>(own_factor), fn = lanes::splat<vec4>(next_factor);
            vec4 bests = infinity;
            lanes::mask4 lives = {0, 0, 0, 0};
            for (; k + lanes::width <= n - 1; k += lanes::width) {
                const vec4 sk = lanes::load(s + k);
                const auto live = sk > eps;
                const vec4 own = lanes::min_of(fo * lanes::load(dx + k) / sk, fn * lanes::load(dx + k + 1) / sk);
                const vec4 lim = lanes::select(live, own, infinity);
                lives |= live;
                lanes::store(limits + k, lim);
                bests = lanes::select(lim < bests, lim, bests);
            }
            for (int l = 0; l < lanes::width; ++l) {
                moving |= lives[l] != 0;
                best = bests[l] < best ? bests[l] : best;
            }
        }
        for (; k < n - 1; ++k) {
            const bool live = s[k] > epsilon;
            const double own = min_of(own_factor * dx[k] / s[k], next_factor * dx[k + 1] / s[k]);
            const double lim = live ? own : inf;
            moving |= live;
            limits[k] = lim;
            best = lim < best ? lim : best;
        }
        limit(n - 1, -1);
    } else {
        for (int32_t k = 0; k < n; ++k) {
            limit(k, c.neighbours[2 * k + 1]);
        }
    }
    if (!moving) {
        o_dt = inf;
        o_element = -1;
        return;
    }
    // the first element with the smallest limit, or the first NaN
    for (int32_t k = 0; k < n; ++k) {
        if (limits[k] != limits[k]) {
            o_dt = limits[k];
            o_element = k;
            return;
        }
    }
    int64_t element = 0;
    while (limits[element] != best) {
        ++element;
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
    if (a[lowest] < -NEGATIVE_TOLERANCE * scale) {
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

namespace {

// The friction's power of the depth, h R^(p - 1): p = 7/3 (Manning) or 2, with
// R = h (h^p, as h h cbrt(h) or h h) or the rectangle's R = b h / (b + 2 h).
template <bool manning, bool radius>
ENGINE_INLINE double depth_power(double h, double b)
{
    const double r = radius ? b * h / (b + 2.0 * h) : h;
    return manning ? h * r * std::cbrt(r) : h * r;
}

// Semi-implicit friction, then the derived values, in one pass:
//   Q_new = Q* / (1 + dt k (|Q_old| / b) / (h R^(p - 1))), h = A / b, p = 7/3
//   (Manning) or 2, and 0 in a dry element with friction (the friction of
//   the unit discharge, times b);  u = (Q / b) h / (h^2 + h0).
template <bool manning, bool radius>
ENGINE_VECTOR_CLONES void friction_and_derived(channel &c, double dt)
{
    const double *a = c.area.centroid, *b = c.width.centroid;
    const double *kf = c.friction, *q_old = c.discharge_before;
    double *q = c.discharge.centroid, *h = c.height.centroid, *u = c.velocity.centroid;
    const double epsilon = c.epsilon, h0 = c.h0;
    for (int32_t k = 0; k < c.n; ++k) {
        const double hk = a[k] / b[k];
        double qk = q[k];
        if (kf[k] > 0.0) {
            const double hp = depth_power<manning, radius>(hk, b[k]);
            qk = hk >= epsilon ? qk / (1.0 + dt * kf[k] * (std::fabs(q_old[k]) / b[k]) / hp) : 0.0;
            q[k] = qk;
        }
        h[k] = hk;
        u[k] = hk >= epsilon ? qk / b[k] * hk / (hk * hk + h0) : 0.0;
    }
}

// U += dt U', with the largest area before the update; flags a value that
// is not finite and a negative height.
template <class V>
ENGINE_INLINE void update_elements(channel &c, int32_t k, double dt_, V &io_scale, V &io_suspect)
{
    using namespace lanes;
    const V dt = splat<V>(dt_), zero = splat<V>(0.0);
    const V ak = load(c.area.centroid + k, V()), qk = load(c.discharge.centroid + k, V());
    io_scale = lanes::max_of(io_scale, ak);
    store(c.discharge_before + k, qk);
    const V an = ak + dt * load(c.area.update + k, V());
    const V qn = qk + dt * load(c.discharge.update + k, V());
    store(c.area.centroid + k, an);
    store(c.discharge.centroid + k, qn);
    // x - x is 0 for every finite x and NaN otherwise
    io_suspect = select((an - an != zero) | (qn - qn != zero) | (an < zero), splat<V>(1.0), io_suspect);
}

ENGINE_VECTOR_CLONES void explicit_update(channel &c, double dt, double &o_scale, bool &o_suspect)
{
    // The largest area is taken lane by lane and the lanes then in order;
    // a maximum does not depend on the order in which it is formed, and
    // the NaN it may meet only goes to a failing check.
    double scale = c.area.centroid[0], suspect = 0.0;
    int32_t k = 0;
    if (c.n >= lanes::width) {
        lanes::vec4 scales = lanes::splat<lanes::vec4>(scale), flags = lanes::splat<lanes::vec4>(0.0);
        for (; k + lanes::width <= c.n; k += lanes::width) {
            update_elements(c, k, dt, scales, flags);
        }
        for (int l = 0; l < lanes::width; ++l) {
            scale = max_of(scale, scales[l]);
            suspect = flags[l] != 0.0 ? 1.0 : suspect;
        }
    }
    for (; k < c.n; ++k) {
        update_elements(c, k, dt, scale, suspect);
    }
    o_scale = scale;
    o_suspect = suspect != 0.0;
}

} // namespace

void friction(channel &c, double dt)
{
    if (!c.rough) {
        return;
    }
    const double *a = c.area.centroid, *b = c.width.centroid;
    const double *kf = c.friction;
    double *q = c.discharge.centroid;
    const double *q_old = c.discharge_before;
    const bool manning = c.friction_law == FRICTION_MANNING;
    for (int32_t k = 0; k < c.n; ++k) {
        if (!(kf[k] > 0.0)) {
            continue;
        }
        const double h = a[k] / b[k];
        if (h >= c.epsilon) {
            const double hp = c.hydraulic_radius ? (manning ? depth_power<true, true>(h, b[k])
                                                            : depth_power<false, true>(h, b[k]))
                                                 : (manning ? depth_power<true, false>(h, b[k])
                                                            : depth_power<false, false>(h, b[k]));
            q[k] = q[k] / (1.0 + dt * kf[k] * (std::fabs(q_old[k]) / b[k]) / hp);
        } else {
            q[k] = 0.0;
        }
    }
}

int advance(channel &c, double dt, double t_end, error &o_error, bool derive)
{
    double scale;
    bool suspect;
    explicit_update(c, dt, scale, suspect);
    if (suspect) {
        // a value that is not finite, or a negative height: the checks say
        // which, and set round-off negatives to 0
        const int code = check(c, dt, t_end, scale, o_error);
        if (code != OK) {
            return code;
        }
    }
    if (!derive) {
        friction(c, dt);
    } else if (!c.rough) {
        update_derived(c);
    } else if (c.friction_law == FRICTION_MANNING) {
        c.hydraulic_radius ? friction_and_derived<true, true>(c, dt) : friction_and_derived<true, false>(c, dt);
    } else {
        c.hydraulic_radius ? friction_and_derived<false, true>(c, dt) : friction_and_derived<false, false>(c, dt);
    }
    return OK;
}

void copy_pair(int32_t n, const double *a, const double *q, double *o_a, double *o_q)
{
    for (int32_t k = 0; k < n; ++k) {
        o_a[k] = a[k];
        o_q[k] = q[k];
    }
}

void save(channel &c)
{
    copy_pair(c.n, c.area.centroid, c.discharge.centroid, c.saved_area, c.saved_discharge);
}

void restore(channel &c)
{
    copy_pair(c.n, c.saved_area, c.saved_discharge, c.area.centroid, c.discharge.centroid);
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

void combine_with_saved(channel &c, double w)
{
    double *a = c.area.centroid;
    double *q = c.discharge.centroid;
    for (int32_t k = 0; k < c.n; ++k) {
        a[k] = c.saved_area[k] + w * (a[k] - c.saved_area[k]);
        q[k] = c.saved_discharge[k] + w * (q[k] - c.saved_discharge[k]);
    }
    update_derived(c);
}

} // namespace engine
