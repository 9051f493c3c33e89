// Channels of cross sections: the face pass, the source, the Courant
// factor, the derived values and friction that take the place of the width
// passes when the channel has sections (channel::sec.active).
//
// The conserved quantities are the wetted area A and the discharge Q of
// every element, with
//
//     dA/dt + dQ/dx = 0,
//     dQ/dt + d(Q^2/A + g I1)/dx = g I2 - g A dz/dx - g A S_f,
//
// I1(x, h) the pressure integral of the section at x and I2 = dI1/dx at
// constant depth. Element k has a table (its depth from its area), and so
// has every face f (the section at node f). The reconstruction is the
// rectangle's, in stage, depth and velocity (reconstruction.cpp). At every
// face, against zmax = max(z_L, z_R),
//
//     h* = max(z + h - zmax, 0),  A* = A_f(h*),  T* = T_f(h*),  Q* = A* u,
//     D = A* / T* (0 where A* = 0),  c = sqrt(g D),
//     s+ = max(u_L + c_L, u_R + c_R, 0),  s- = min(u_L - c_L, u_R - c_R, 0),
//
// c the celerity of the section's gravity waves. The module is given,
// at every end and slot, the bed 0, the height D, the discharge Q* and the
// width 1: its hydrostatic reconstruction then returns D itself, its
// correction term is 0, its speeds are the ones above and its HLL fluxes
// those of (A, Q) with the momentum flux u Q* + g D^2 / 2. The engine
// forms the mass flux M + J with J = s+ s- (A*_R - A*_L) / (s+ - s-), and
// replaces the module's pressure term by the section's: with the HLL means
//
//     P_f = (s+ g I1_L - s- g I1_R) / (s+ - s-),
//     P'_f = (s+ g D_L^2 / 2 - s- g D_R^2 / 2) / (s+ - s-),
//
// (0 on a degenerate face) the face's momentum flux is the module's plus
// P_f - P'_f. Element k then gets, beside the module's rate,
//
//     Q' += [(g I1_R(h*_{k,1}) - (P - P')_{k+1}) - (g I1_L(h*_{k,0}) - (P - P')_k)
//            - g A_k (w_1 - w_0)] / dx_k
//
// (w_1 - w_0 = 0 at first order), I1_L and I1_R the tables of its two faces;
// face_pressure holds the two brackets' terms of every face. The sum is
//
//     -(F_{k+1} - F_k) / dx + [g I1_{k+1}(h*_{k,1}) - g I1_k(h*_{k,0})] / dx - g A_k (w_1 - w_0) / dx,
//
// and [g I1_{k+1}(h_1) - g I1_k(h_0)] / dx = g A dh/dx + g I2 + O(dx^2), so the
// source is g I2 - g A dz/dx to second order, I2 included by the difference
// of the two faces' sections. Water at rest (w_1 = w_0 in every wet
// element, u = 0) has h* equal on both sides of every face, so that M = J = 0
// and F_f = P_f = g I1_f(h*) up to round-off, which the source cancels:
// still water stays still over any section and any bed, whatever part of
// the section is dry (the tables hold the dry banks), and across a
// shoreline, where h* = 0 on both sides.
//
// Positivity: with s- <= u <= s+ on both sides, a face's mass flux out of
// its left element is at most s+ A*_L and out of its right element at most
// -s- A*_R, so an element loses at most dt s_k (A*_{k,0} + A*_{k,1}) / dx_k.
// With rho_k = min(1, 2 A_k / (A*_{k,0} + A*_{k,1})) the step
// dt <= CFL dx_k rho_k / (2 s_k) (the module's limit lowered by rho_k)
// keeps A_k >= 0 for CFL <= 1, i.e. dt s / dx <= rho / 2. In a rectangle
// rho = 1; where the section widens with depth A(h) is convex and rho < 1
// (a triangle whose element ends are 0 and 2 h: rho = 1/2).
//
// Friction is dQ/dt = -g A |Q| Q / K^2 (-g A Q / K for the linear law),
// K(h) the element's conveyance, the sum of its subsections', taken in the
// friction stage's form (friction_update) with z = tau g A |Q_y| / K^2.
#include "passes_inline.hpp"

#include <cmath>

namespace engine {

section_flow offset_sections(const section_flow &s, std::ptrdiff_t e, std::ptrdiff_t f, std::ptrdiff_t sl)
{
    section_flow o = s;
    const std::ptrdiff_t v = 2 * e;
    o.element_table += e;
    o.face_table += f;
    o.coefficients += e * s.full.subsections;
    o.module_height += v;
    o.module_height_boundary += sl;
    o.zeros += v;
    o.zeros_boundary += sl;
    o.ones += v;
    o.ones_boundary += sl;
    o.face_area += 2 * f;
    o.factor += e;
    o.top += e;
    o.element_hint += e;
    o.face_hint += 2 * f;
    return o;
}

namespace {

// The piece of table j that holds depth h (section_piece's), the hint tried
// first and set to it.
inline int32_t depth_piece(const section_tables &t, int32_t j, double h, int32_t &io_hint)
{
    const int32_t first = t.first[j], end = t.first[j + 1], k = io_hint;
    if (end - first == 1) {
        return first;
    }
    if (k >= first && k < end && (k == first || t.depths[k] <= h) && (k + 1 == end || !(t.depths[k + 1] <= h))) {
        return k;
    }
    return io_hint = section_piece(t, j, h);
}

// The piece of table j whose areas reach a first (section_depth's), likewise.
inline int32_t area_piece(const section_tables &t, int32_t j, double a, int32_t &io_hint)
{
    const int32_t first = t.first[j], end = t.first[j + 1], k = io_hint;
    if (end - first == 1) {
        return first;
    }
    if (k >= first && k < end && (k == first || t.area[k] < a) && (k + 1 == end || !(t.area[k + 1] < a))) {
        return k;
    }
    int32_t lo = first, hi = end;
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (t.area[mid] < a) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return io_hint = lo - 1 < first ? first : lo - 1;
}

// A, T and I1 of table j (one subsection) at depth h, as section_at forms them.
inline void table_values(const section_tables &t, int32_t j, double h, double &o_area, double &o_top, double &o_i1,
                         int32_t &io_hint)
{
    const int32_t k = depth_piece(t, j, h, io_hint);
    const double d = h - t.depths[k];
    o_area = t.area[k] + t.top[k] * d + 0.5 * t.dtop[k] * d * d;
    o_top = t.top[k] + t.dtop[k] * d;
    o_i1 = t.i1[k] + t.area[k] * d + 0.5 * t.top[k] * d * d + t.dtop[k] * d * d * d / 6.0;
}

// The depth of table j (one subsection) that holds area a, as section_depth
// forms it, and the top width there.
inline double table_depth(const section_tables &t, int32_t j, double a, double &o_top, int32_t &io_hint)
{
    const int32_t k = area_piece(t, j, a, io_hint);
    const double extra = a - t.area[k];
    const double top = t.top[k], dtop = t.dtop[k];
    const double root = top + std::sqrt(top * top + 2.0 * dtop * extra);
    const double d = root > 0.0 ? 2.0 * extra / root : 0.0;
    o_top = top + dtop * d;
    return t.depths[k] + d;
}

// A, T and I1 of the sections of faces f .. f + 3 (or f alone) at depths h:
// where every table has one piece (trapezoids) the four lanes are evaluated
// at once, with the one formula of table_values.
// (side 0 or 1: the left or right side's hints)
template <class V>
ENGINE_INLINE void face_values(const channel &c, int32_t f, int side, V h, V &o_area, V &o_top, V &o_i1);

template <>
ENGINE_INLINE void face_values<double>(const channel &c, int32_t f, int side, double h, double &o_area,
                                       double &o_top, double &o_i1)
{
    table_values(c.sec.flux, c.sec.face_table[f], h, o_area, o_top, o_i1, c.sec.face_hint[2 * f + side]);
}

template <>
ENGINE_INLINE void face_values<lanes::vec4>(const channel &c, int32_t f, int side, lanes::vec4 h, lanes::vec4 &o_area,
                                            lanes::vec4 &o_top, lanes::vec4 &o_i1)
{
    using lanes::splat;
    using lanes::vec4;
    const section_tables &t = c.sec.flux;
    if (c.sec.single_piece) {
        vec4 d0, a0, t0, dt0, i0;
        for (int l = 0; l < lanes::width; ++l) {
            const int32_t k = t.first[c.sec.face_table[f + l]];
            d0[l] = t.depths[k], a0[l] = t.area[k], t0[l] = t.top[k], dt0[l] = t.dtop[k], i0[l] = t.i1[k];
        }
        const vec4 d = h - d0;
        const vec4 half = splat<vec4>(0.5);
        o_area = a0 + t0 * d + half * dt0 * d * d;
        o_top = t0 + dt0 * d;
        o_i1 = i0 + a0 * d + half * t0 * d * d + dt0 * d * d * d / splat<vec4>(6.0);
        return;
    }
    for (int l = 0; l < lanes::width; ++l) {
        double a, top, i1;
        table_values(t, c.sec.face_table[f + l], h[l], a, top, i1, c.sec.face_hint[2 * (f + l) + side]);
        o_area[l] = a;
        o_top[l] = top;
        o_i1[l] = i1;
    }
}

// Faces f .. f + 3 (or f alone) between the left states (zl, hl, ul) and the
// right ones: the discharges Q* and heights D of both sides for the module,
// and the faces' jump terms, mass fluxes, areas A* and pressure terms.
template <class V>
ENGINE_INLINE void section_faces(const channel &c, int32_t f, V zl, V hl, V ul, V zr, V hr, V ur, V &o_ql,
                                 V &o_qr, V &o_dl, V &o_dr, V &o_jump, V &o_flux, V &o_al, V &o_ar, V &o_pl,
                                 V &o_pr)
{
    using namespace lanes;
    const V zero = splat<V>(0.0), one = splat<V>(1.0), g = splat<V>(c.g), epsilon = splat<V>(c.epsilon);
    const V zmax = lanes::greater(zl, zr);
    V hsl = zl + hl - zmax;
    hsl = select(zero > hsl, zero, hsl);
    V hsr = zr + hr - zmax;
    hsr = select(zero > hsr, zero, hsr);
    V al, tl, il, ar, tr, ir;
    face_values<V>(c, f, 0, hsl, al, tl, il);
    face_values<V>(c, f, 1, hsr, ar, tr, ir);
    const auto wet_l = al > zero, wet_r = ar > zero;
    const V dl = select(wet_l, al / select(wet_l, tl, one), zero);
    const V dr = select(wet_r, ar / select(wet_r, tr, one), zero);
    const V ql = al * ul, qr = ar * ur;
    const V cl = root(g * dl), cr = root(g * dr);
    V sp, sm;
    hll_bounds(ul, cl, ur, cr, sp, sm);
    const V d = sp - sm;
    const auto dead = epsilon > d;
    const V safe = select(dead, one, d);
    const V mean = select(dead, zero, (sp * ql - sm * qr) / safe);
    const V jump = select(dead, zero, sp * sm * (ar - al) / safe);
    // P - P' in one quotient: the HLL mean of g I1 - g D^2 / 2 on both sides
    const V g2 = g * splat<V>(0.5);
    const V correction = select(dead, zero, (sp * (g * il - g2 * (dl * dl)) - sm * (g * ir - g2 * (dr * dr))) / safe);
    o_ql = ql;
    o_qr = qr;
    o_dl = dl;
    o_dr = dr;
    o_jump = jump;
    o_flux = mean + jump;
    o_al = al;
    o_ar = ar;
    o_pl = g * il - correction;
    o_pr = g * ir - correction;
}

} // namespace

namespace {

// Faces f .. f + 3 (or f alone) between elements: their vertex values in,
// the module's inputs and the faces' entries out.
template <class V> ENGINE_INLINE void interior_section_faces(channel &c, int32_t f)
{
    using namespace lanes;
    const std::ptrdiff_t l = 2 * static_cast<std::ptrdiff_t>(f) - 1;
    V zl, zr, hl, hr, ul, ur, ql, qr, dl, dr, jump, flux, al, ar, pl, pr;
    load_pairs(c.elevation.vertex + l, zl, zr);
    load_pairs(c.height.vertex + l, hl, hr);
    load_pairs(c.velocity.vertex + l, ul, ur);
    section_faces<V>(c, f, zl, hl, ul, zr, hr, ur, ql, qr, dl, dr, jump, flux, al, ar, pl, pr);
    store_pairs(c.discharge.vertex + l, ql, qr);
    store_pairs(c.sec.module_height + l, dl, dr);
    store(c.jump + f, jump);
    store(c.face_flux + f, flux);
    store_pairs(c.sec.face_area + 2 * static_cast<std::ptrdiff_t>(f), al, ar);
    store_pairs(c.face_pressure + 2 * static_cast<std::ptrdiff_t>(f), pl, pr);
}

} // namespace

ENGINE_VECTOR_CLONES void section_face_range(channel &c, int32_t from, int32_t to)
{
    int32_t f = from;
    for (; f + lanes::width <= to; f += lanes::width) {
        interior_section_faces<lanes::vec4>(c, f);
    }
    for (; f < to; ++f) {
        interior_section_faces<double>(c, f);
    }
}

void section_boundary_faces(channel &c)
{
    const int32_t n = c.n;
    const double *z = c.elevation.vertex, *h = c.height.vertex, *u = c.velocity.vertex;
    const double *zb = c.elevation.boundary, *hb = c.height.boundary, *ub = c.velocity.boundary;
    double *q = c.discharge.vertex, *qb = c.discharge.boundary;
    double *m = c.sec.module_height, *mb = c.sec.module_height_boundary;
    double *fa = c.sec.face_area, *p = c.face_pressure;
    const std::ptrdiff_t last = 2 * static_cast<std::ptrdiff_t>(n) - 1;
    section_faces<double>(c, 0, zb[0], hb[0], ub[0], z[0], h[0], u[0], qb[0], q[0], mb[0], m[0], c.jump[0],
                          c.face_flux[0], fa[0], fa[1], p[0], p[1]);
    section_faces<double>(c, n, z[last], h[last], u[last], zb[1], hb[1], ub[1], q[last], qb[1], m[last], mb[1],
                          c.jump[n], c.face_flux[n], fa[2 * n], fa[2 * n + 1], p[2 * n], p[2 * n + 1]);
}

void section_end_face(const channel &c, int side, const end_state &ghost, double &o_flux, double &o_speed)
{
    const std::ptrdiff_t v = side == 0 ? 0 : 2 * static_cast<std::ptrdiff_t>(c.n) - 1;
    const end_state in = {c.elevation.vertex[v], c.height.vertex[v], 0.0, c.velocity.vertex[v]};
    const end_state &l = side == 0 ? ghost : in, &r = side == 0 ? in : ghost;
    double ql, qr, dl, dr, jump, flux, al, ar, pl, pr;
    section_faces<double>(c, side == 0 ? 0 : c.n, l.z, l.h, l.u, r.z, r.h, r.u, ql, qr, dl, dr, jump, flux, al, ar,
                          pl, pr);
    o_flux = flux;
    // the face's largest bound, as the module forms it from these heights,
    const double cl = std::sqrt(c.g * dl), cr = std::sqrt(c.g * dr);
    double sp = l.u + cl > r.u + cr ? l.u + cl : r.u + cr;
    sp = sp > 0.0 ? sp : 0.0;
    double sm = r.u - cr > l.u - cl ? l.u - cl : r.u - cr;
    sm = sm > 0.0 ? 0.0 : sm;
    // times the face's top width (the rectangle's width b): what a junction's storage sees
    const double tl = dl > 0.0 ? al / dl : 0.0, tr = dr > 0.0 ? ar / dr : 0.0;
    o_speed = (sp > -sm ? sp : -sm) * (tl > tr ? tl : tr);
}

void section_source(channel &c)
{
    const double *p = c.face_pressure, *a = c.area.centroid;
    double *rate = c.discharge.update;
    for (int32_t k = 0; k < c.n; ++k) {
        double s = p[2 * k + 2] - p[2 * k + 1];
        if (c.order == 2) {
            s = s - c.g * a[k] * c.stage_jump[k];
        }
        rate[k] = rate[k] + s / c.lengths[k];
    }
}

double section_courant(const channel &c, double dt)
{
    const double *s = c.max_speed, *dx = c.lengths, *a = c.area.centroid, *fa = c.sec.face_area;
    double *rho = c.sec.factor;
    const double factor = c.cfl * 0.5;
    for (int32_t k = 0; k < c.n; ++k) {
        const double ends = fa[2 * k + 1] + fa[2 * k + 2];
        const double twice = 2.0 * a[k];
        rho[k] = ends > twice ? twice / ends : 1.0;
        if (s[k] > c.epsilon) {
            const double t = factor * dx[k] / s[k] * rho[k];
            if (!(t > dt)) {
                dt = t;
            }
        }
    }
    return dt;
}

namespace {

// Element k's depth h, top width and velocity from its A and Q.
inline void derived_values(channel &c, int32_t k, double a, double q, double h, double top)
{
    c.height.centroid[k] = h;
    c.sec.top[k] = top > 0.0 ? top : 1.0;
    c.velocity.centroid[k] = h >= c.epsilon ? q / a * (h * h) / (h * h + c.h0) : 0.0;
}

} // namespace

void section_derived(channel &c)
{
    const double *a = c.area.centroid, *q = c.discharge.centroid;
    for (int32_t k = 0; k < c.n; ++k) {
        double top;
        const double h = table_depth(c.sec.flux, c.sec.element_table[k], a[k], top, c.sec.element_hint[k]);
        derived_values(c, k, a[k], q[k], h, top);
    }
}

void section_friction(channel &c, double dt, bool derive)
{
    const section_flow &s = c.sec;
    const double *a = c.area.centroid, *kf = c.friction, *q_old = c.discharge_before;
    const double *h_old = c.height.centroid; // still the depths of the state the stage started from
    double *q = c.discharge.centroid;
    const int32_t parts = s.full.subsections;
    for (int32_t k = 0; k < c.n; ++k) {
        const int32_t j = s.element_table[k];
        double top;
        const double h = table_depth(s.flux, j, a[k], top, s.element_hint[k]);
        if (kf[k] > 0.0) {
            double qk = 0.0;
            if (h >= c.epsilon) {
                // the depth of the state the stage started from, or twice the
                // new depth where the stage drained the element below half of it
                const double hy = h_old[k], twice = 2.0 * h;
                const double hf = hy >= c.epsilon ? (twice < hy ? twice : hy) : h;
                double af, conveyance;
                const double *ck = s.coefficients + static_cast<std::ptrdiff_t>(k) * parts;
                // (the full tables' pieces are the flux tables')
                const int32_t p = depth_piece(s.flux, j, hf, s.element_hint[k]);
                if (parts == 1) {
                    // one subsection: its table is the flux table's
                    const double d = hf - s.flux.depths[p];
                    af = s.flux.area[p] + s.flux.top[p] * d + 0.5 * s.flux.dtop[p] * d * d;
                    conveyance = subsection_conveyance(af, s.flux.perimeter[p] + s.flux.dperimeter[p] * d, s.law,
                                                       ck[0], c.g);
                } else {
                    conveyance = section_conveyance_in(s.full, p, hf, s.law, ck, c.g, af);
                }
                const double z = s.law == CONVEY_LINEAR ? dt * c.g * af / conveyance
                                                        : dt * c.g * af * std::fabs(q_old[k]) / (conveyance * conveyance);
                qk = friction_update(q[k], q_old[k], z);
            }
            q[k] = qk;
        }
        if (derive) {
            derived_values(c, k, a[k], q[k], h, top);
        }
    }
}

double section_end_width(const channel &c, int slot, double h)
{
    const int32_t f = slot == 0 ? 0 : c.n;
    double area, top, i1;
    int32_t hint = -1;
    table_values(c.sec.flux, c.sec.face_table[f], h, area, top, i1, hint);
    if (h > 0.0 && area > 0.0) {
        return area / h;
    }
    return top > 0.0 ? top : 1.0;
}

} // namespace engine
