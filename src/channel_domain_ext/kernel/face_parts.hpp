// The pieces of the channel flux that both sweeps share: the HLL flux through
// one face between a left and a right state, the net flux of an element from
// its two faces, and its rates and Courant candidates.
//
// An element's end 0 is a face whose right side is the element (its left
// side the state outside), its end 1 a face whose left side is the element.
// The wave-speed bounds, the reconstructed heights and the mass flux of a
// face are the same whichever element looks at it; the momentum flux is not:
// seen from end 0 its pressure terms carry the widths of the two sides, seen
// from end 1 they carry none. So a face gives both forms, and each element
// takes the one of its end.
//
// Every function is a template over a double or a vector of four doubles
// (kernel/lanes.hpp): the same IEEE operations in every lane, in the order
// written, so the vector and the scalar paths give the same bits. Internal
// to the kernel; plain C++.
#ifndef CHANNEL_FACE_PARTS_HPP
#define CHANNEL_FACE_PARTS_HPP

#include "kernel/lanes.hpp"

#include <cstring>

namespace channel_parts {

using namespace channel_lanes;

// Unaligned loads and stores of four doubles.
LANES_INLINE vec4 load4(const double *p)
{
    vec4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

LANES_INLINE void store4(double *p, vec4 v) { std::memcpy(p, &v, sizeof v); }

// Eight doubles from p split into the even and the odd entries: the end-0
// and end-1 values of four elements from p on (p at an end 0), or the two
// sides of four faces (p at an end 1).
LANES_INLINE void split8(const double *p, vec4 &o_even, vec4 &o_odd)
{
    const vec4 a = load4(p), b = load4(p + width);
#if defined(__clang__)
    o_even = __builtin_shufflevector(a, b, 0, 2, 4, 6);
    o_odd = __builtin_shufflevector(a, b, 1, 3, 5, 7);
#else
    o_even = __builtin_shuffle(a, b, mask4{0, 2, 4, 6});
    o_odd = __builtin_shuffle(a, b, mask4{1, 3, 5, 7});
#endif
}

// The values of one state that the flux reads.
template <class V> struct end_state {
    V Q, z, h, u;
};

// What a face gives the elements on its two sides.
template <class V> struct face_values {
    V splus, sminus;          // wave-speed bounds, s+ >= 0 >= s- unless NaN
    V spread;                 // s+ - s-: the face carries nothing when epsilon exceeds it
    V pressure_left;          // g/2 h*^2 of the left side's reconstructed height
    V pressure_right;         // and of the right side's
    V mass;                   // the mass flux
    V momentum;               // the momentum flux without widths (an element's end 1)
    V momentum_wide;          // with the widths of both sides (an element's end 0)
};

// Which momentum forms face_flux forms.
enum momentum_forms { PLAIN = 1, WIDE = 2, BOTH = 3 };

// The HLL flux through one face (or four) from its left and right states and
// their widths, with the height reconstructed hydrostatically against the
// higher bed. A quotient that a degenerate face discards is still formed,
// which changes no result.
template <int Forms, class V>
LANES_INLINE void face_flux(const end_state<V> &left, V b_left, const end_state<V> &right, V b_right,
                            double g_, double epsilon_, face_values<V> &o)
{
    const V zero = splat<V>(0.0);
    const V g = splat<V>(g_);
    const V epsilon = splat<V>(epsilon_);
    const V half_g = g * 0.5;

    // Bed level of the face: the higher of the two sides.
    const V zmax = select(left.z > right.z, left.z, right.z);

    // Reconstructed heights; a negative one is clipped, a NaN or a negative
    // zero passes unchanged.
    V hr_left = (left.z + left.h) - zmax;
    hr_left = select(zero > hr_left, zero, hr_left);
    V hr_right = (right.z + right.h) - zmax;
    hr_right = select(zero > hr_right, zero, hr_right);

    const V c_left = root(g * hr_left);
    const V c_right = root(g * hr_right);

    const V up_left = left.u + c_left, up_right = right.u + c_right;
    V splus = select(up_left > up_right, up_left, up_right);
    splus = select(zero > splus, zero, splus);
    const V um_left = left.u - c_left, um_right = right.u - c_right;
    V sminus = select(um_right > um_left, um_left, um_right);
    sminus = select(sminus > zero, zero, sminus);

    const V p_left = half_g * (hr_left * hr_left);
    const V p_right = half_g * (hr_right * hr_right);

    // A face whose bounds nearly coincide carries no flux. A difference equal
    // to epsilon, or a NaN one, is not degenerate.
    const V d = splus - sminus;
    const auto dead = epsilon > d;
    o.mass = select(dead, zero, (splus * left.Q - sminus * right.Q) / d);
    // Momentum fluxes u Q + g/2 h*^2 of the two sides, with the jump term
    // taken in the discharge.
    const V uq_left = left.u * left.Q, uq_right = right.u * right.Q;
    const V jump = splus * sminus * (right.Q - left.Q);
    if (Forms & PLAIN) {
        const V F_left = uq_left + p_left;
        const V F_right = uq_right + p_right;
        o.momentum = select(dead, zero, (splus * F_left - sminus * F_right + jump) / d);
    }
    if (Forms & WIDE) {
        const V F_left = uq_left + p_left * b_left;
        const V F_right = uq_right + p_right * b_right;
        o.momentum_wide = select(dead, zero, (splus * F_left - sminus * F_right + jump) / d);
    }
    o.splus = splus;
    o.sminus = sminus;
    o.spread = d;
    o.pressure_left = p_left;
    o.pressure_right = p_right;
}

// The net flux and the maximum speed of an element (or four) from the
// faces at its ends, given as the pieces each end needs: the mass flux, the
// momentum flux of that end's form, the element's own pressure g/2 h*^2 at
// that end, and the face's bounds; h0 and h1 are the element's raw heights
// at its two ends.
template <class V> struct end_values {
    V mass, momentum, pressure, splus, sminus, spread;
};

template <class V>
LANES_INLINE void element_net(const end_values<V> &end0, const end_values<V> &end1, V h0, V h1, double g_,
                              double epsilon_, V &o_mass, V &o_momentum, V &o_speed)
{
    const V zero = splat<V>(0.0);
    const V half_g = splat<V>(g_) * 0.5;
    const V epsilon = splat<V>(epsilon_);

    // Difference between the pressure of the raw and the reconstructed
    // heights of the element's own ends. It is applied even when both ends are
    // degenerate: water held between dry, higher neighbours still pushes on
    // its own bed slope.
    const V corr = ((end1.pressure - half_g * (h1 * h1)) + half_g * (h0 * h0)) - end0.pressure;

    o_mass = end1.mass - end0.mass;
    o_momentum = (end1.momentum - end0.momentum) - corr;

    // The bounds of a degenerate end still count, because the other end may
    // be wet.
    const V a_splus0 = magnitude(end0.splus), a_sminus0 = magnitude(end0.sminus);
    const V a_splus1 = magnitude(end1.splus), a_sminus1 = magnitude(end1.sminus);
    V m = select(a_splus0 > a_sminus0, a_splus0, a_sminus0);
    m = select(m > a_splus1, m, a_splus1);
    m = select(m > a_sminus1, m, a_sminus1);
    o_speed = select((epsilon > end0.spread) & (epsilon > end1.spread), zero, m);
}

// An end's pieces from the face there: end 0 takes the right side and the
// widths, end 1 the left side and none.
template <class V> LANES_INLINE end_values<V> end0_of(const face_values<V> &f)
{
    return {f.mass, f.momentum_wide, f.pressure_right, f.splus, f.sminus, f.spread};
}
template <class V> LANES_INLINE end_values<V> end1_of(const face_values<V> &f)
{
    return {f.mass, f.momentum, f.pressure_left, f.splus, f.sminus, f.spread};
}

// What the sweep writes for one element (or four): the two rates of change
// from its net flux, and the two Courant candidates, one from the element's
// own measure and one from its end-1 neighbour's.
template <class V>
LANES_INLINE void element_rates(V mass, V momentum, V speed, V area, V area_next, double cfl,
                                V &o_area_update, V &o_discharge_update, V &o_t_own, V &o_t_next)
{
    const V zero = splat<V>(0.0);
    o_area_update = (zero - mass) / area;
    o_discharge_update = (zero - momentum) / area;
    o_t_own = cfl * 0.5 * area / speed;
    o_t_next = 0.5 * cfl * area_next / speed;
}

// Four elements' rates and speeds into the outputs at j, and their speeds and
// candidates into the time-step pass's arrays at j; the lanes that may lower
// the step below dt4: a candidate not above it, NaN included, of an element
// whose speed exceeds epsilon (the end-1 candidate counted even at a
// boundary, which only makes the answer more often true).
LANES_INLINE mask4 store_rates(int j, vec4 area_update, vec4 discharge_update, vec4 speed, vec4 t_own, vec4 t_next,
                               vec4 dt4, vec4 epsilon4, double *o_area_update, double *o_discharge_update,
                               double *o_max_speed, double *o_speed, double *o_t_own, double *o_t_next)
{
    store4(o_area_update + j, area_update);
    store4(o_discharge_update + j, discharge_update);
    store4(o_max_speed + j, speed);
    store4(o_speed + j, speed);
    store4(o_t_own + j, t_own);
    store4(o_t_next + j, t_next);
    const mask4 not_above = ~(t_own > dt4) | ~(t_next > dt4);
    return (speed > epsilon4) & not_above;
}

// The Courant limit of each of `count` elements and, through end 1 where it
// faces an element (has_next), of that neighbour, in element order. A
// candidate replaces dt unless it is larger, so an equal or a NaN candidate
// replaces it too.
inline double lower_step(int count, const double *speed, const double *t_own, const double *t_next,
                         const bool *has_next, double epsilon, double dt)
{
    for (int j = 0; j < count; ++j) {
        if (speed[j] > epsilon) {
            if (!(t_own[j] > dt)) {
                dt = t_own[j];
            }
            if (has_next[j] && !(t_next[j] > dt)) {
                dt = t_next[j];
            }
        }
    }
    return dt;
}

} // namespace channel_parts

#endif
