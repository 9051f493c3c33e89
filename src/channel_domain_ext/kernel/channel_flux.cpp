// One-dimensional open-channel flow, finite volumes on line elements.
//
// Conserved variables per element: the wetted area A and the discharge Q.
// At each end of an element the state just outside (a neighbour's vertex
// values or a boundary slot) meets the element's own vertex values:
//
//     end 0:  left = outside0, right = inside0
//     end 1:  left = inside1,  right = outside1
//
// Fluxes are counted positive from end 0 towards end 1. The water height is
// reconstructed hydrostatically against the higher of the two bed levels at
// each end, h* = max(0, z + h - zmax), and an HLL flux with the wave-speed
// bounds
//
//     s+ = max(u_L + c_L, u_R + c_R, 0),  s- = min(u_L - c_L, u_R - c_R, 0),
//     c  = sqrt(g h*)
//
//     F = (s+ F_L - s- F_R + s+ s- (U_R - U_L)) / (s+ - s-)
//
// is formed for the momentum equation (flux u Q + g/2 h*^2, with the width b
// on the end-0 pressure terms) and, without the jump term, for mass (flux Q).
// A correction from the raw and reconstructed heights of the element's own two
// ends keeps a lake at rest over a varying bed in balance.
//
// The expressions below are written in the order in which they are meant to
// round; the build disables contraction into fused multiply-adds. Every
// choice is an ordered comparison, so a NaN operand takes the second value.
//
// The sweep works in blocks of elements: the four states of every element of
// a block are gathered into local arrays, the fluxes of the whole block are
// computed by one branch-free loop that the compiler turns into vector code
// (a variant per instruction set, chosen at load time), and a short
// sequential pass applies the time-step rule in element order. Vector and
// scalar IEEE arithmetic round alike, so every result is the one the plain
// per-element code gives, bit for bit.
#include "kernel/channel_flux.hpp"

#include <cmath>
#include <cstddef>

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
// One copy of the block loop per instruction set, picked once by the loader.
#define CHANNEL_VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define CHANNEL_VECTOR_CLONES
#endif

namespace {

// The values of one state that the flux reads.
struct end_state {
    double Q, z, h, u;
};

inline end_state read_state(const double *q)
{
    return {q[Q_DISCHARGE], q[Q_ELEVATION], q[Q_HEIGHT], q[Q_VELOCITY]};
}

// Net flux and maximum speed of one element from its four states (left and
// right of end 0, left and right of end 1) and the end-0 widths. Written
// without branches (every choice is a select between computed values), so
// that a loop over elements vectorises; a quotient that a degenerate end
// discards is still formed, which changes no result.
inline void element_flux(const end_state &o0, double b_o0, const end_state &i0, double b_i0,
                         const end_state &i1, const end_state &o1, double g, double epsilon,
                         double &o_mass, double &o_momentum, double &o_speed)
{
    const double half_g = g * 0.5;

    // Bed level of each end: the higher of the two sides.
    const double zmax0 = o0.z > i0.z ? o0.z : i0.z;
    const double zmax1 = i1.z > o1.z ? i1.z : o1.z;

    // Reconstructed heights; a negative one is clipped, a NaN or a negative
    // zero passes unchanged.
    double hr_o0 = (o0.z + o0.h) - zmax0;
    hr_o0 = 0.0 > hr_o0 ? 0.0 : hr_o0;
    double hr_i0 = (i0.z + i0.h) - zmax0;
    hr_i0 = 0.0 > hr_i0 ? 0.0 : hr_i0;
    double hr_i1 = (i1.z + i1.h) - zmax1;
    hr_i1 = 0.0 > hr_i1 ? 0.0 : hr_i1;
    double hr_o1 = (o1.z + o1.h) - zmax1;
    hr_o1 = 0.0 > hr_o1 ? 0.0 : hr_o1;

    const double c_o0 = std::sqrt(g * hr_o0);
    const double c_i0 = std::sqrt(g * hr_i0);
    const double c_i1 = std::sqrt(g * hr_i1);
    const double c_o1 = std::sqrt(g * hr_o1);

    // Wave-speed bounds at end 0 (left o0, right i0) and end 1 (left i1,
    // right o1).
    const double up_o0 = o0.u + c_o0, up_i0 = i0.u + c_i0;
    double splus0 = up_o0 > up_i0 ? up_o0 : up_i0;
    splus0 = 0.0 > splus0 ? 0.0 : splus0;
    const double um_o0 = o0.u - c_o0, um_i0 = i0.u - c_i0;
    double sminus0 = um_i0 > um_o0 ? um_o0 : um_i0;
    sminus0 = sminus0 > 0.0 ? 0.0 : sminus0;

    const double up_i1 = i1.u + c_i1, up_o1 = o1.u + c_o1;
    double splus1 = up_i1 > up_o1 ? up_i1 : up_o1;
    splus1 = 0.0 > splus1 ? 0.0 : splus1;
    const double um_i1 = i1.u - c_i1, um_o1 = o1.u - c_o1;
    double sminus1 = um_o1 > um_i1 ? um_i1 : um_o1;
    sminus1 = sminus1 > 0.0 ? 0.0 : sminus1;

    // Momentum fluxes u Q + g/2 h*^2, with the width on the end-0 pressure
    // terms only.
    const double F_o0 = o0.u * o0.Q + half_g * (hr_o0 * hr_o0) * b_o0;
    const double F_i0 = i0.u * i0.Q + half_g * (hr_i0 * hr_i0) * b_i0;
    const double F_i1 = i1.u * i1.Q + half_g * (hr_i1 * hr_i1);
    const double F_o1 = o1.u * o1.Q + half_g * (hr_o1 * hr_o1);

    // An end whose bounds nearly coincide carries no flux. A difference equal
    // to epsilon, or a NaN one, is not degenerate.
    const double d0 = splus0 - sminus0;
    const bool dead0 = epsilon > d0;
    const double q_mass0 = (splus0 * o0.Q - sminus0 * i0.Q) / d0;
    const double q_mom0 = (splus0 * F_o0 - sminus0 * F_i0 + splus0 * sminus0 * (i0.Q - o0.Q)) / d0;
    const double mass0 = dead0 ? 0.0 : q_mass0;
    const double mom0 = dead0 ? 0.0 : q_mom0;

    const double d1 = splus1 - sminus1;
    const bool dead1 = epsilon > d1;
    const double q_mass1 = (splus1 * i1.Q - sminus1 * o1.Q) / d1;
    const double q_mom1 = (splus1 * F_i1 - sminus1 * F_o1 + splus1 * sminus1 * (o1.Q - i1.Q)) / d1;
    const double mass1 = dead1 ? 0.0 : q_mass1;
    const double mom1 = dead1 ? 0.0 : q_mom1;

    // Difference between the pressure of the raw and the reconstructed
    // heights of the element's own ends. It is applied even when both ends are
    // degenerate: water held between dry, higher neighbours still pushes on
    // its own bed slope.
    const double corr = ((half_g * (hr_i1 * hr_i1) - half_g * (i1.h * i1.h)) + half_g * (i0.h * i0.h))
                        - half_g * (hr_i0 * hr_i0);

    o_mass = mass1 - mass0;
    o_momentum = (mom1 - mom0) - corr;

    // The bounds of a degenerate end still count, because the other end may
    // be wet.
    const double a_splus0 = std::fabs(splus0), a_sminus0 = std::fabs(sminus0);
    const double a_splus1 = std::fabs(splus1), a_sminus1 = std::fabs(sminus1);
    double m = a_splus0 > a_sminus0 ? a_splus0 : a_sminus0;
    m = m > a_splus1 ? m : a_splus1;
    m = m > a_sminus1 ? m : a_sminus1;
    o_speed = (dead0 && dead1) ? 0.0 : m;
}

// Elements per block: the gathered states of a block stay in L1.
constexpr int block_size = 128;

// The gathered inputs of one block, one array per value (structure of
// arrays), so that the flux loop reads them with unit stride.
struct block_states {
    double Q[block_size], z[block_size], h[block_size], u[block_size];

    void set(int j, const end_state &s)
    {
        Q[j] = s.Q;
        z[j] = s.z;
        h[j] = s.h;
        u[j] = s.u;
    }
    end_state get(int j) const { return {Q[j], z[j], h[j], u[j]}; }
};

struct block_inputs {
    block_states o0, i0, i1, o1;
    double b_o0[block_size], b_i0[block_size];
    double area[block_size];      // the element's own measure
    double area_next[block_size]; // the end-1 neighbour's measure, 0 at a boundary
};

struct block_outputs {
    double speed[block_size];
    double t_own[block_size];  // Courant candidate from the element's measure
    double t_next[block_size]; // ... and from its end-1 neighbour's
};

// Where the values facing one end from outside are: a boundary slot for a
// negative neighbour entry, otherwise the neighbour's facing vertex.
struct state_source {
    const double *const *arrays;
    std::ptrdiff_t index;
};

struct mesh_values {
    const double *vertex[Q_COUNT];
    const double *boundary[Q_COUNT];

    state_source outside(int32_t neighbour, const int32_t *neighbour_vertex) const
    {
        if (neighbour < 0) {
            return {boundary, -static_cast<std::ptrdiff_t>(neighbour) - 1};
        }
        return {vertex, 2 * static_cast<std::ptrdiff_t>(neighbour) + *neighbour_vertex};
    }
};

inline end_state read_state(const state_source &s)
{
    return {s.arrays[Q_DISCHARGE][s.index], s.arrays[Q_ELEVATION][s.index],
            s.arrays[Q_HEIGHT][s.index], s.arrays[Q_VELOCITY][s.index]};
}

// Fluxes, updates and Courant candidates of the elements of one block.
CHANNEL_VECTOR_CLONES
void block_fluxes(int count, const block_inputs &in, double g, double epsilon, double cfl,
                  double *__restrict o_area_update, double *__restrict o_discharge_update,
                  block_outputs &out)
{
    for (int j = 0; j < count; ++j) {
        double mass, momentum, speed;
        element_flux(in.o0.get(j), in.b_o0[j], in.i0.get(j), in.b_i0[j], in.i1.get(j),
                     in.o1.get(j), g, epsilon, mass, momentum, speed);
        o_area_update[j] = (0.0 - mass) / in.area[j];
        o_discharge_update[j] = (0.0 - momentum) / in.area[j];
        out.speed[j] = speed;
        out.t_own[j] = cfl * 0.5 * in.area[j] / speed;
        out.t_next[j] = 0.5 * cfl * in.area_next[j] / speed;
    }
}

} // namespace

extern "C" int _flux_function_channel(const double *q_outside0, const double *q_inside0,
                                      const double *q_inside1, const double *q_outside1,
                                      double g, double epsilon, double /*h0: not used*/,
                                      double *o_interface_flux, double *o_max_speed)
{
    element_flux(read_state(q_outside0), q_outside0[Q_WIDTH], read_state(q_inside0),
                 q_inside0[Q_WIDTH], read_state(q_inside1), read_state(q_outside1), g, epsilon,
                 o_interface_flux[0], o_interface_flux[1], *o_max_speed);
    return 0;
}

extern "C" double _compute_fluxes_channel_ext(
    double cfl, double timestep, double epsilon, double g, double /*h0: not used by the flux*/,
    const int32_t *neighbours, const int32_t *neighbour_vertices, const double * /*normals*/,
    const double *areas,
    const double *area_vertex, const double *discharge_vertex, const double *elevation_vertex,
    const double *height_vertex, const double *velocity_vertex, const double *width_vertex,
    const double *area_boundary, const double *discharge_boundary,
    const double *elevation_boundary, const double *height_boundary,
    const double *velocity_boundary, const double *width_boundary,
    double *o_area_update, double *o_discharge_update, int32_t n, double *o_max_speed_array)
{
    const mesh_values mesh = {
        {area_vertex, discharge_vertex, elevation_vertex, height_vertex, velocity_vertex,
         width_vertex},
        {area_boundary, discharge_boundary, elevation_boundary, height_boundary,
         velocity_boundary, width_boundary},
    };

    block_inputs in;
    block_outputs out;
    bool has_next[block_size];
    double dt = timestep;
    for (int32_t base = 0; base < n; base += block_size) {
        const int count = n - base < block_size ? static_cast<int>(n - base) : block_size;

        for (int j = 0; j < count; ++j) {
            const std::ptrdiff_t end0 = 2 * static_cast<std::ptrdiff_t>(base + j);
            const std::ptrdiff_t end1 = end0 + 1;
            const state_source o0 = mesh.outside(neighbours[end0], neighbour_vertices + end0);
            const int32_t nb1 = neighbours[end1];
            const state_source o1 = mesh.outside(nb1, neighbour_vertices + end1);
            in.o0.set(j, read_state(o0));
            in.b_o0[j] = o0.arrays[Q_WIDTH][o0.index];
            in.i0.set(j, {discharge_vertex[end0], elevation_vertex[end0], height_vertex[end0],
                          velocity_vertex[end0]});
            in.b_i0[j] = width_vertex[end0];
            in.i1.set(j, {discharge_vertex[end1], elevation_vertex[end1], height_vertex[end1],
                          velocity_vertex[end1]});
            in.o1.set(j, read_state(o1));
            in.area[j] = areas[base + j];
            has_next[j] = nb1 >= 0;
            in.area_next[j] = nb1 >= 0 ? areas[nb1] : 0.0;
        }

        block_fluxes(count, in, g, epsilon, cfl, o_area_update + base, o_discharge_update + base,
                     out);

        // Courant limit of each element and, through end 1 only, of its
        // downstream neighbour, in element order. A candidate replaces dt
        // unless it is larger, so an equal or a NaN candidate replaces it too.
        for (int j = 0; j < count; ++j) {
            const double speed = out.speed[j];
            o_max_speed_array[base + j] = speed;
            if (speed > epsilon) {
                if (!(out.t_own[j] > dt)) {
                    dt = out.t_own[j];
                }
                if (has_next[j] && !(out.t_next[j] > dt)) {
                    dt = out.t_next[j];
                }
            }
        }
    }
    return dt;
}
