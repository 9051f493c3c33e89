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

// The record of piece k (see piece_records).
inline const double *piece_record(const section_flow &s, int32_t k) { return s.pieces + PIECE_RECORD * static_cast<std::ptrdiff_t>(k); }

// The piece of table j that holds depth h (section_piece's), the hint tried
// first and set to it. (A hint is only tried: the piece found is always
// the search's. The record's next depth is +inf after the last piece,
// which sends only h = +inf there to the search.)
inline int32_t depth_piece(const section_flow &s, int32_t j, double h, int32_t &io_hint)
{
    const section_tables &t = s.flux;
    const int32_t first = t.first[j], end = t.first[j + 1], k = io_hint;
    if (end - first == 1) {
        return first;
    }
    if (k >= first && k < end) {
        const double *r = piece_record(s, k);
        if ((k == first || r[PIECE_DEPTH] <= h) && !(r[PIECE_NEXT_DEPTH] <= h)) {
            return k;
        }
    }
    return io_hint = section_piece(t, j, h);
}

// The piece of table j whose areas reach a first (section_depth's), likewise
// (the next area is +inf after the last piece: !(+inf < a) for every a).
inline int32_t area_piece(const section_flow &s, int32_t j, double a, int32_t &io_hint)
{
    const section_tables &t = s.flux;
    const int32_t first = t.first[j], end = t.first[j + 1], k = io_hint;
    if (end - first == 1) {
        return first;
    }
    if (k >= first && k < end) {
        const double *r = piece_record(s, k);
        if ((k == first || r[PIECE_AREA] < a) && !(r[PIECE_NEXT_AREA] < a)) {
            return k;
        }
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

// Lane l of one double or four, and field i of the records r[0], r[1], ...
// in their lanes (the vector is built in registers from its loads).
ENGINE_INLINE double lane(double v, int) { return v; }
ENGINE_INLINE double lane(lanes::vec4 v, int l) { return v[l]; }
template <class V> constexpr int lane_count = sizeof(V) / sizeof(double);
template <class V> ENGINE_INLINE V field(const double *const *r, int i);
template <> ENGINE_INLINE double field<double>(const double *const *r, int i) { return r[0][i]; }
template <> ENGINE_INLINE lanes::vec4 field<lanes::vec4>(const double *const *r, int i)
{
    return lanes::vec4{r[0][i], r[1][i], r[2][i], r[3][i]};
}

// True if any lane is, and if every lane is.
ENGINE_INLINE bool any(bool m) { return m; }
ENGINE_INLINE bool any(lanes::mask4 m) { return (m[0] | m[1] | m[2] | m[3]) != 0; }
ENGINE_INLINE bool all(bool m) { return m; }
ENGINE_INLINE bool all(lanes::mask4 m) { return (m[0] & m[1] & m[2] & m[3]) != 0; }

// A, T and I1 at depth h in pieces of bottom depth d0 whose values there are
// a0, t0, dt0 and i0 (section_at's formulas): one lane or four.
template <class V>
ENGINE_INLINE void piece_values(V d0, V a0, V t0, V dt0, V i0, V h, V &o_area, V &o_top, V &o_i1)
{
    using lanes::splat;
    const V d = h - d0;
    const V half = splat<V>(0.5);
    o_area = a0 + t0 * d + half * dt0 * d * d;
    o_top = t0 + dt0 * d;
    o_i1 = i0 + a0 * d + half * t0 * d * d + dt0 * d * d * d / splat<V>(6.0);
}

// The depth that holds the area a in such pieces (section_depth's root of
// dT/2 d^2 + T d - extra = 0, in the form without cancellation), and the
// top width there.
template <class V> ENGINE_INLINE V piece_depth(V d0, V a0, V t0, V dt0, V a, V &o_top)
{
    using namespace lanes;
    const V zero = splat<V>(0.0), two = splat<V>(2.0);
    const V extra = a - a0;
    const V r = t0 + root(t0 * t0 + two * dt0 * extra);
    const V d = select(r > zero, two * extra / r, zero);
    o_top = t0 + dt0 * d;
    return d0 + d;
}

// A, T and I1 of table j (one subsection) at depth h, as section_at forms them.
inline void table_values(const section_flow &s, int32_t j, double h, double &o_area, double &o_top, double &o_i1,
                         int32_t &io_hint)
{
    const double *r = piece_record(s, depth_piece(s, j, h, io_hint));
    piece_values(r[PIECE_DEPTH], r[PIECE_AREA], r[PIECE_TOP], r[PIECE_DTOP], r[PIECE_I1], h, o_area, o_top, o_i1);
}

// A, T and I1 of the sections of faces f .. f + 3 (or f alone) at depths h:
// each lane's piece is found on its own (at once where every table has one
// piece, as a trapezoid's), and the lanes are then evaluated together.
// (side 0 or 1: the left or right side's hints)
template <class V>
ENGINE_INLINE void face_values(const channel &c, int32_t f, int side, V h, V &o_area, V &o_top, V &o_i1)
{
    const section_flow &s = c.sec;
    const double *r[lanes::width];
    for (int l = 0; l < lane_count<V>; ++l) {
        const int32_t j = s.face_table[f + l];
        r[l] = piece_record(s, s.single_piece ? s.flux.first[j]
                                              : depth_piece(s, j, lane(h, l), s.face_hint[2 * (f + l) + side]));
    }
    piece_values(field<V>(r, PIECE_DEPTH), field<V>(r, PIECE_AREA), field<V>(r, PIECE_TOP), field<V>(r, PIECE_DTOP),
                 field<V>(r, PIECE_I1), h, o_area, o_top, o_i1);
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

// The depths and top widths of elements k .. k + 3 (or k alone) that hold
// the areas a (table_depth's, each lane's piece found on its own).
template <class V> ENGINE_INLINE V element_depths(channel &c, int32_t k, V a, V &o_top)
{
    const section_flow &s = c.sec;
    const double *r[lanes::width];
    for (int l = 0; l < lane_count<V>; ++l) {
        r[l] = piece_record(s, area_piece(s, s.element_table[k + l], lane(a, l), s.element_hint[k + l]));
    }
    return piece_depth(field<V>(r, PIECE_DEPTH), field<V>(r, PIECE_AREA), field<V>(r, PIECE_TOP),
                       field<V>(r, PIECE_DTOP), a, o_top);
}

// Elements k .. k + 3 (or k alone): their depths h, top widths and
// velocities from their A and Q.
template <class V> ENGINE_INLINE void derived_values(channel &c, int32_t k, V a, V q, V h, V top)
{
    using namespace lanes;
    const V zero = splat<V>(0.0), one = splat<V>(1.0);
    store(c.height.centroid + k, h);
    store(c.sec.top + k, select(top > zero, top, one));
    store(c.velocity.centroid + k,
          select(h >= splat<V>(c.epsilon), q / a * (h * h) / (h * h + splat<V>(c.h0)), zero));
}

template <class V> ENGINE_INLINE void derived_elements(channel &c, int32_t k)
{
    using lanes::load;
    const V a = load(c.area.centroid + k, V()), q = load(c.discharge.centroid + k, V());
    V top;
    const V h = element_depths(c, k, a, top);
    derived_values(c, k, a, q, h, top);
}

// The friction stage's update (friction_update's) of one lane or four: the
// form divided through by z is taken only where some lane has z > 1.
template <class V> ENGINE_INLINE V friction_lanes(V q_star, V q_y, V z)
{
    using namespace lanes;
    const V one = splat<V>(1.0);
    const auto stiff = z > one;
    V large = q_star, small = q_star;
    if (any(stiff)) {
        large = (q_star / z + (q_star - q_y)) / (one / z + one + z);
    }
    if (!all(stiff)) {
        small = (q_star + z * (q_star - q_y)) / (one + z + z * z);
    }
    return select(stiff, large, small);
}

// The conveyance of elements k .. k + 3 (or k alone) at depths hf and their
// wetted areas there (section_conveyance_in's, subsections left to right).
template <class V> ENGINE_INLINE V element_conveyance(channel &c, int32_t k, V hf, V &o_area)
{
    using namespace lanes;
    const section_flow &s = c.sec;
    const int32_t parts = s.full.subsections;
    // (the full tables' pieces are the flux tables')
    const double *r[lanes::width], *coefficients[lanes::width];
    for (int l = 0; l < lane_count<V>; ++l) {
        const int32_t piece = depth_piece(s, s.element_table[k + l], lane(hf, l), s.element_hint[k + l]);
        r[l] = s.subsection_pieces + static_cast<std::ptrdiff_t>(piece) * s.subsection_stride;
        coefficients[l] = s.coefficients + static_cast<std::ptrdiff_t>(k + l) * parts;
    }
    const V d = hf - field<V>(r, SUB_DEPTH), half = splat<V>(0.5);
    V sum = splat<V>(0.0), total = sum;
    for (int32_t p = 0; p < parts; ++p) {
        const int at = SUB_FIELDS * p;
        const V a0 = field<V>(r, at + SUB_AREA), t0 = field<V>(r, at + SUB_TOP), dt0 = field<V>(r, at + SUB_DTOP);
        const V a = a0 + t0 * d + half * dt0 * d * d;
        const V per = field<V>(r, at + SUB_PERIMETER) + field<V>(r, at + SUB_DPERIMETER) * d;
        const V conv = subsection_conveyance(a, per, s.law, field<V>(coefficients, p), c.g);
        sum = p == 0 ? conv : sum + conv;
        total = p == 0 ? a : total + a;
    }
    o_area = total;
    return sum;
}

// Friction in elements k .. k + 3 (or k alone), and their derived values
// where `derive`.
template <class V> ENGINE_INLINE void friction_elements(channel &c, int32_t k, double dt_, bool derive)
{
    using namespace lanes;
    const V zero = splat<V>(0.0), epsilon = splat<V>(c.epsilon), dt = splat<V>(dt_), g = splat<V>(c.g);
    const V a = load(c.area.centroid + k, V()), q_star = load(c.discharge.centroid + k, V());
    const V kf = load(c.friction + k, V()), q_y = load(c.discharge_before + k, V());
    const V hy = load(c.height.centroid + k, V()); // still the depths of the state the stage started from
    V top;
    const V h = element_depths(c, k, a, top);
    const auto rough = kf > zero, wet = h >= epsilon;
    V q = q_star;
    if (any(rough)) {
        // the depth of the state the stage started from, or twice the new
        // depth where the stage drained the element below half of it
        const V twice = splat<V>(2.0) * h;
        const V hf = select(hy >= epsilon, select(twice < hy, twice, hy), h);
        V af;
        const V conveyance = element_conveyance(c, k, hf, af);
        const V z = c.sec.law == CONVEY_LINEAR ? dt * g * af / conveyance
                                               : dt * g * af * magnitude(q_y) / (conveyance * conveyance);
        const V moved = friction_lanes(q_star, q_y, z);
        q = select(rough, select(wet, moved, zero), q_star);
        store(c.discharge.centroid + k, q);
    }
    if (derive) {
        derived_values(c, k, a, q, h, top);
    }
}

} // namespace

ENGINE_VECTOR_CLONES void section_derived(channel &c)
{
    int32_t k = 0;
    for (; k + lanes::width <= c.n; k += lanes::width) {
        derived_elements<lanes::vec4>(c, k);
    }
    for (; k < c.n; ++k) {
        derived_elements<double>(c, k);
    }
}

ENGINE_VECTOR_CLONES void section_friction(channel &c, double dt, bool derive)
{
    int32_t k = 0;
    for (; k + lanes::width <= c.n; k += lanes::width) {
        friction_elements<lanes::vec4>(c, k, dt, derive);
    }
    for (; k < c.n; ++k) {
        friction_elements<double>(c, k, dt, derive);
    }
}

double section_end_width(const channel &c, int slot, double h)
{
    const int32_t f = slot == 0 ? 0 : c.n;
    double area, top, i1;
    int32_t hint = -1;
    table_values(c.sec, c.sec.face_table[f], h, area, top, i1, hint);
    if (h > 0.0 && area > 0.0) {
        return area / h;
    }
    return top > 0.0 ? top : 1.0;
}

} // namespace engine
