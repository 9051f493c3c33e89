// The parts of the model and what joins them (see network.hpp). Each formula
// is evaluated as written, left to right.
#include "network.hpp"

#include <cmath>
#include <limits>

namespace engine {

namespace {

const double infinity = std::numeric_limits<double>::infinity();

// min(a, b): a unless b is smaller.
inline double first_min(double a, double b) { return b < a ? b : a; }

// max(a, b): a unless b is larger.
inline double first_max(double a, double b) { return b > a ? b : a; }

// The view of elements first .. first + m - 1 of `flat`, part p of the model:
// its faces from entry first + p, its slots from entry 2 p.
channel part_view(const channel &flat, int32_t p, int32_t first, int32_t m)
{
    channel c = flat;
    const std::ptrdiff_t e = first, v = 2 * e, f = e + p, s = 2 * static_cast<std::ptrdiff_t>(p);
    c.n = m;
    c.centroids += e;
    c.lengths += e;
    c.half_lengths += e;
    c.neighbours += v;
    c.neighbour_vertices += v;
    c.normals += v;
    c.friction += e;
    c.bed_ends += v;
    quantity *qs[6] = {&c.area, &c.discharge, &c.elevation, &c.height, &c.velocity, &c.width};
    for (quantity *q : qs) {
        q->centroid += e;
        q->vertex += v;
        q->boundary += s;
        if (q->update != nullptr) {
            q->update += e;
        }
    }
    c.max_speed += e;
    c.stage_jump += e;
    c.jump += f;
    c.face_flux += f;
    c.limits += e;
    c.differences += 6 * (e + 2 * static_cast<std::ptrdiff_t>(p));
    c.first_area_rate += e;
    c.first_discharge_rate += e;
    c.saved_area += e;
    c.saved_discharge += e;
    c.discharge_before += e;
    c.area_before += e;
    c.face_width += f;
    c.width_factor += e;
    c.face_pressure += 2 * f;
    c.step_keep += 5 * f;
    if (c.sec.active) {
        c.sec = offset_sections(flat.sec, e, f, s);
    }
    c.imposed[0] = c.imposed[1] = 0.0;
    c.has_imposed[0] = c.has_imposed[1] = false;
    c.laterals = nullptr;
    c.lateral_count = 0;
    c.lateral_inflow = 0.0;
    c.wide = false;
    for (int32_t k = 0; k < m; ++k) {
        c.wide = c.wide || c.width.centroid[k] != 1.0 || c.width.vertex[2 * k] != 1.0 ||
                 c.width.vertex[2 * k + 1] != 1.0;
    }
    for (int32_t i = 0; i <= m; ++i) {
        c.wide = c.wide || c.face_width[i] != 1.0;
    }
    c.wide = c.wide || c.width.boundary[0] != 1.0 || c.width.boundary[1] != 1.0;
    c.chain = true;
    for (int32_t k = 0; k < m; ++k) {
        c.chain = c.chain && (k + 1 < m ? c.neighbours[2 * k + 1] == k + 1 : c.neighbours[2 * k + 1] < 0);
    }
    find_faces(c);
    c.rough = false;
    for (int32_t k = 0; k < m; ++k) {
        c.rough = c.rough || c.friction[k] > 0.0;
    }
    return c;
}

// The state inside the slot `side` of part c: its end vertex.
inline end_state end_vertex(const channel &c, int side)
{
    const std::ptrdiff_t v = side == 0 ? 0 : 2 * static_cast<std::ptrdiff_t>(c.n) - 1;
    return {c.elevation.vertex[v], c.height.vertex[v], c.discharge.vertex[v], c.velocity.vertex[v]};
}

inline void set_slot(channel &c, int side, const end_state &s)
{
    c.elevation.boundary[side] = s.z;
    c.height.boundary[side] = s.h;
    c.area.boundary[side] = s.h;
    c.discharge.boundary[side] = s.q;
    c.velocity.boundary[side] = s.u;
}

// The width of the face of slot `side`: b_f in a wide part, else 1.
inline double end_width(const channel &c, int side)
{
    return c.wide ? c.face_width[side == 0 ? 0 : c.n] : 1.0;
}

// The ghost of a stage boundary at `level` for the slot `side` of part c.
end_state level_ghost(const channel &c, int side, double level, double t)
{
    boundary b{};
    b.kind = BOUNDARY_STAGE;
    b.value.kind = series::CONSTANT;
    b.value.value = level;
    end_state ghost;
    double imposed;
    bool has_imposed;
    error unused;
    ghost_state(b, end_vertex(c, side), side, t, c.g, ghost, imposed, has_imposed, unused);
    return ghost;
}

// The complete mass flux (m^3/s) and the wave speed of the face of slot
// `side` of part c with the slot holding `ghost`; positive in +x.
void end_face(const channel &c, int side, const end_state &ghost, double &o_flux, double &o_speed)
{
    if (c.sec.active) {
        section_end_face(c, side, ghost, o_flux, o_speed);
        return;
    }
    const end_state in = end_vertex(c, side);
    if (side == 0) {
        face_flux_and_speed(ghost, in, c.g, c.epsilon, o_flux, o_speed);
    } else {
        face_flux_and_speed(in, ghost, c.g, c.epsilon, o_flux, o_speed);
    }
    const double b = end_width(c, side);
    o_flux = b * o_flux;
    o_speed = b * o_speed;
}

// sum_r sigma_r b_r F_r of junction j at level eta, in end order.
double balance_at(const model &m, const junction &j, double eta, double t)
{
    double sum = 0.0;
    for (int32_t r = j.first; r < j.first + j.count; ++r) {
        const channel &c = m.parts[m.ends[r].part];
        const int side = m.ends[r].side;
        double f, speed;
        end_face(c, side, level_ghost(c, side, eta, t), f, speed);
        sum += m.end_sign[r] * f;
    }
    return sum;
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
    // no head, or no difference of levels to drive water through the barrel
    // (a culvert without losses would otherwise pass its inlet's flow
    // between equal levels)
    if (!(head > 0.0) || !(up > down)) {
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

// The elements on either side of structure s.
inline void structure_elements(const model &m, const structure &s, int32_t &o_left, int32_t &o_right)
{
    o_right = m.first[s.left + 1];
    o_left = o_right - 1;
}

// The discharge qs of structure s held, over a stage of dt, to what would
// bring its two elements (plan areas P = b dx) to one level while the
// upstream one's own discharge feeds it and the downstream one's drains it,
//   |qs| <= |w_up - w_down| P_up P_down / ((P_up + P_down) dt)
//           + P_up P_down / (P_up + P_down) (Q_up^+ / P_up + Q_down^+ / P_down),
// Q^+ the part of an element's discharge in the structure's direction, and
// to half of the upstream element's volume. In a steady flow through the
// structure (Q_up = Q_down = qs) the first hold is above qs whatever dt; at
// rest it is the levels' difference alone.
double capped(const model &m, const structure &s, double qs, double dt)
{
    if (qs == 0.0) {
        return 0.0;
    }
    const channel &c = m.whole;
    int32_t kl, kr;
    structure_elements(m, s, kl, kr);
    const int32_t up = qs > 0.0 ? kl : kr, down = qs > 0.0 ? kr : kl;
    const double wu = c.elevation.centroid[up] + c.height.centroid[up];
    const double wd = c.elevation.centroid[down] + c.height.centroid[down];
    // the plan areas of the two elements (a section's: its top width at its depth)
    const double *top = c.sec.active ? c.sec.top : c.width.centroid;
    const double pu = top[up] * c.lengths[up], pd = top[down] * c.lengths[down];
    const double sign = qs > 0.0 ? 1.0 : -1.0;
    const double feed = first_max(0.0, sign * c.discharge.centroid[up]);
    const double drain = first_max(0.0, sign * c.discharge.centroid[down]);
    const double shared = pu * pd / (pu + pd);
    const double level = std::fabs(wu - wd) * shared / dt + shared * (feed / pu + drain / pd);
    const double cap = first_min(level, 0.5 * c.area.centroid[up] * c.lengths[up] / dt);
    return std::copysign(first_min(std::fabs(qs), cap), qs);
}

} // namespace

void split_parts(model &m, const channel &flat)
{
    m.whole = flat;
    m.parts.clear();
    const int32_t count = static_cast<int32_t>(m.first.size()) - 1;
    for (int32_t p = 0; p < count; ++p) {
        m.parts.push_back(part_view(flat, p, m.first[p], m.first[p + 1] - m.first[p]));
    }
    m.whole.rough = false;
    for (const channel &c : m.parts) {
        m.whole.rough = m.whole.rough || c.rough;
    }
}

double structure_law(int kind, const double *p, double g, double left, double right)
{
    const bool forward = left >= right;
    const double up = forward ? left : right, down = forward ? right : left;
    const double q = kind == STRUCTURE_WEIR ? weir_flow(p, up, down) : culvert_flow(p, g, up, down);
    return forward ? q : -q;
}

int balanced_level(const model &m, int32_t jn, double &o_level)
{
    const junction &j = m.junctions[jn];
    const double t = 0.0; // a constant level does not depend on the time
    auto at = [&](double eta) { return balance_at(m, j, eta, t); };
    double low = infinity, top = -infinity;
    for (int32_t r = j.first; r < j.first + j.count; ++r) {
        const end_state s = end_vertex(m.parts[m.ends[r].part], m.ends[r].side);
        low = s.z < low ? s.z : low;
        top = s.z + s.h > top ? s.z + s.h : top;
    }
    const double scale = (top - low) + 1e-3;
    double eta = m.level[jn];
    double f = at(eta);
    o_level = eta;
    if (f == 0.0) {
        return OK;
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
            o_level = hi;
            return OK;
        }
        if ((fhi > 0.0) != (flo > 0.0)) {
            bracketed = true;
            break;
        }
        if (flo < 0.0 && hi == low) {
            // every end is dry at the lowest bed and water still leaves
            o_level = low;
            return OK;
        }
        lo = hi;
        flo = fhi;
        step *= 2.0;
    }
    if (!bracketed) {
        return UNBALANCED_JUNCTION;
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
    o_level = eta;
    return OK;
}

int fill_couplings(model &m, double t, error &o_error)
{
    for (std::size_t i = 0; i < m.structures.size(); ++i) {
        const structure &s = m.structures[i];
        const channel &w = m.whole;
        int32_t kl, kr;
        structure_elements(m, s, kl, kr);
        const double wl = w.elevation.centroid[kl] + w.height.centroid[kl];
        const double wr = w.elevation.centroid[kr] + w.height.centroid[kr];
        const double law = structure_law(s.kind, s.params, w.g, wl, wr);
        m.uncapped[i] = law;
        const double qs = capped(m, s, law, *m.last_dt);
        m.structure_discharge[i] = qs;
        // each side sees the mirror of its own end state about the
        // structure's velocity (per unit width of its face)
        for (int side = 0; side < 2; ++side) {
            channel &c = m.parts[s.left + side];
            const int slot = 1 - side;
            const end_state in = end_vertex(c, slot);
            // (a channel of sections: per unit width of its end's A(h) / h)
            const double b = c.sec.active ? section_end_width(c, slot, in.h) : end_width(c, slot);
            const double us = in.h >= c.epsilon ? qs / b / in.h : 0.0;
            const double ug = 2.0 * us - in.u;
            set_slot(c, slot, {in.z, in.h, in.h * ug, ug});
            c.has_imposed[slot] = false;
        }
    }
    for (int32_t jn = 0; jn < static_cast<int32_t>(m.junctions.size()); ++jn) {
        const junction &j = m.junctions[jn];
        if (j.storage == 0.0) {
            double level;
            if (balanced_level(m, jn, level) != OK) {
                o_error = {UNBALANCED_JUNCTION, jn, m.level[jn], t, 0.0};
                return UNBALANCED_JUNCTION;
            }
            m.level[jn] = level;
        }
        for (int32_t r = j.first; r < j.first + j.count; ++r) {
            channel &c = m.parts[m.ends[r].part];
            const int side = m.ends[r].side;
            set_slot(c, side, level_ghost(c, side, m.level[jn], t));
            c.has_imposed[side] = false;
        }
    }
    return OK;
}

double balance_junctions(model &m, double bound)
{
    for (const junction &j : m.junctions) {
        if (j.storage == 0.0) {
            // what is left of the balance comes off the end with the largest
            // flux, so that the others' sum and its flux cancel exactly
            int32_t big = -1;
            double largest = -1.0;
            for (int32_t r = j.first; r < j.first + j.count; ++r) {
                const channel &c = m.parts[m.ends[r].part];
                const double into = m.end_sign[r] * c.face_flux[m.ends[r].side == 0 ? 0 : c.n];
                if (std::fabs(into) > largest) {
                    largest = std::fabs(into);
                    big = r;
                }
            }
            double others = 0.0;
            for (int32_t r = j.first; r < j.first + j.count; ++r) {
                if (r != big) {
                    const channel &c = m.parts[m.ends[r].part];
                    others = others + m.end_sign[r] * c.face_flux[m.ends[r].side == 0 ? 0 : c.n];
                }
            }
            channel &c = m.parts[m.ends[big].part];
            const int side = m.ends[big].side;
            c.has_imposed[side] = true;
            c.imposed[side] = -m.end_sign[big] * others;
            continue;
        }
        // a junction with storage holds the step to its own Courant limit
        double speed = 0.0;
        for (int32_t r = j.first; r < j.first + j.count; ++r) {
            const channel &c = m.parts[m.ends[r].part];
            const int side = m.ends[r].side;
            const end_state ghost = {c.elevation.boundary[side], c.height.boundary[side],
                                     c.discharge.boundary[side], c.velocity.boundary[side]};
            double f, s;
            end_face(c, side, ghost, f, s);
            speed = speed + s;
        }
        if (speed > m.whole.epsilon) {
            bound = first_min(bound, 0.25 * m.whole.cfl * j.storage / speed);
        }
    }
    return bound;
}

void structure_fluxes(model &m, double dt)
{
    for (std::size_t i = 0; i < m.structures.size(); ++i) {
        const structure &s = m.structures[i];
        const double qs = capped(m, s, m.uncapped[i], dt);
        m.structure_discharge[i] = qs;
        channel &l = m.parts[s.left], &r = m.parts[s.left + 1];
        l.has_imposed[1] = r.has_imposed[0] = true;
        l.imposed[1] = r.imposed[0] = qs;
    }
}

void structure_levels(model &m, double dt)
{
    channel &c = m.whole;
    const double *top = c.sec.active ? c.sec.top : c.width.centroid;
    for (std::size_t i = 0; i < m.structures.size(); ++i) {
        const structure &s = m.structures[i];
        const double qs = m.structure_discharge[i];
        if (qs == 0.0) {
            continue;
        }
        int32_t kl, kr;
        structure_elements(m, s, kl, kr);
        // the two levels at the end of the stage, every flux of the two
        // elements (this one included) taken over dt
        const double pl = top[kl] * c.lengths[kl], pr = top[kr] * c.lengths[kr];
        const double el = c.elevation.centroid[kl] + c.height.centroid[kl] + dt * c.area.update[kl] / top[kl];
        const double er = c.elevation.centroid[kr] + c.height.centroid[kr] + dt * c.area.update[kr] / top[kr];
        // the structure's share of the overshoot: what it passes beyond
        // the equal levels, (e_down - e_up) P_l P_r / ((P_l + P_r) dt)
        const double over = qs > 0.0 ? er - el : el - er;
        if (!(over > 0.0)) {
            continue;
        }
        const double excess = over * pl * pr / (pl + pr) / dt;
        const double kept = qs > 0.0 ? qs - first_min(excess, qs) : qs + first_min(excess, -qs);
        const double change = qs - kept;
        c.area.update[kl] = c.area.update[kl] + change / c.lengths[kl];
        c.area.update[kr] = c.area.update[kr] - change / c.lengths[kr];
        channel &l = m.parts[s.left], &r = m.parts[s.left + 1];
        l.face_flux[l.n] = r.face_flux[0] = kept;
        l.imposed[1] = r.imposed[0] = kept;
        m.structure_discharge[i] = kept;
    }
}

void junction_rates(model &m)
{
    for (std::size_t jn = 0; jn < m.junctions.size(); ++jn) {
        const junction &j = m.junctions[jn];
        double rate = 0.0;
        for (int32_t r = j.first; r < j.first + j.count; ++r) {
            const channel &c = m.parts[m.ends[r].part];
            const double into = m.end_sign[r] * c.face_flux[m.ends[r].side == 0 ? 0 : c.n];
            m.end_flux[r] = into;
            rate = rate + into;
        }
        m.rate[jn] = j.storage > 0.0 ? rate : 0.0;
    }
}

void junction_levels(model &m)
{
    for (std::size_t jn = 0; jn < m.junctions.size(); ++jn) {
        const junction &j = m.junctions[jn];
        if (j.storage > 0.0) {
            m.level[jn] = j.floor + m.volume[jn] / j.storage;
        }
    }
}

} // namespace engine
