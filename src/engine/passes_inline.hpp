// The inline pieces that the passes' files share: the vector clones, the
// state of one end, and the face pass's formula (the reconstruction forms the
// interior faces while their vertex values are still in cache).
#ifndef OPENCHANNEL_ENGINE_PASSES_INLINE_HPP
#define OPENCHANNEL_ENGINE_PASSES_INLINE_HPP

#include "passes.hpp"

#include "lanes.hpp"

#include <cmath>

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
// The module's HLL wave-speed bounds of a face, in its order:
// s+ = max(u_L + c_L, u_R + c_R, 0) and s- = min(u_L - c_L, u_R - c_R, 0).
template <class V>
ENGINE_INLINE void hll_bounds(V ul, V cl, V ur, V cr, V &o_sp, V &o_sm)
{
    using namespace lanes;
    const V zero = splat<V>(0.0);
    V sp = lanes::greater(ul + cl, ur + cr);
    sp = select(zero > sp, zero, sp);
    const V ml = ul - cl, mr = ur - cr;
    V sm = select(mr > ml, ml, mr);
    sm = select(sm > zero, zero, sm);
    o_sp = sp;
    o_sm = sm;
}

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
    V sp, sm;
    hll_bounds(ul, cl, ur, cr, sp, sm);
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
    if (c.sec.active) {
        section_face_range(c, from, to);
    } else if (c.wide) {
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
    if (c.sec.active) {
        section_boundary_faces(c);
        return;
    }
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

} // namespace

} // namespace engine

#endif
