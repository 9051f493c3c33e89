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
#include "kernel/channel_flux.hpp"

#include <cmath>
#include <cstddef>

namespace {

// Reconstructed height of a state against its end's bed level; a negative
// result is clipped, a NaN or a negative zero passes unchanged.
inline double reconstructed_height(const double *q, double zmax)
{
    double h = (q[Q_ELEVATION] + q[Q_HEIGHT]) - zmax;
    if (0.0 > h) {
        h = 0.0;
    }
    return h;
}

// Start of the six values that face end `end` of element k from outside:
// a boundary slot for a negative neighbour entry, otherwise the neighbour's
// facing vertex. The caller supplies the six value arrays of each kind.
struct state_gather {
    const double *vertex[Q_COUNT];
    const double *boundary[Q_COUNT];

    void inside(std::ptrdiff_t slot, double *o_state) const
    {
        for (int q = 0; q < Q_COUNT; ++q) {
            o_state[q] = vertex[q][slot];
        }
    }

    void outside(int32_t neighbour, int32_t neighbour_vertex, double *o_state) const
    {
        if (neighbour < 0) {
            const std::ptrdiff_t slot = -static_cast<std::ptrdiff_t>(neighbour) - 1;
            for (int q = 0; q < Q_COUNT; ++q) {
                o_state[q] = boundary[q][slot];
            }
        } else {
            inside(2 * static_cast<std::ptrdiff_t>(neighbour) + neighbour_vertex, o_state);
        }
    }
};

} // namespace

extern "C" int _flux_function_channel(const double *q_outside0, const double *q_inside0,
                                      const double *q_inside1, const double *q_outside1,
                                      double g, double epsilon, double /*h0: not used*/,
                                      double *o_interface_flux, double *o_max_speed)
{
    const double half_g = g * 0.5;

    // Bed level of each end: the higher of the two sides.
    const double z_o0 = q_outside0[Q_ELEVATION], z_i0 = q_inside0[Q_ELEVATION];
    const double z_i1 = q_inside1[Q_ELEVATION], z_o1 = q_outside1[Q_ELEVATION];
    const double zmax0 = z_o0 > z_i0 ? z_o0 : z_i0;
    const double zmax1 = z_i1 > z_o1 ? z_i1 : z_o1;

    const double hr_o0 = reconstructed_height(q_outside0, zmax0);
    const double hr_i0 = reconstructed_height(q_inside0, zmax0);
    const double hr_i1 = reconstructed_height(q_inside1, zmax1);
    const double hr_o1 = reconstructed_height(q_outside1, zmax1);

    const double c_o0 = std::sqrt(g * hr_o0);
    const double c_i0 = std::sqrt(g * hr_i0);
    const double c_i1 = std::sqrt(g * hr_i1);
    const double c_o1 = std::sqrt(g * hr_o1);

    const double u_o0 = q_outside0[Q_VELOCITY], u_i0 = q_inside0[Q_VELOCITY];
    const double u_i1 = q_inside1[Q_VELOCITY], u_o1 = q_outside1[Q_VELOCITY];
    const double Q_o0 = q_outside0[Q_DISCHARGE], Q_i0 = q_inside0[Q_DISCHARGE];
    const double Q_i1 = q_inside1[Q_DISCHARGE], Q_o1 = q_outside1[Q_DISCHARGE];

    // Wave-speed bounds at end 0 (left outside0, right inside0).
    double splus0 = (u_o0 + c_o0) > (u_i0 + c_i0) ? (u_o0 + c_o0) : (u_i0 + c_i0);
    if (0.0 > splus0) {
        splus0 = 0.0;
    }
    double sminus0 = (u_i0 - c_i0) > (u_o0 - c_o0) ? (u_o0 - c_o0) : (u_i0 - c_i0);
    if (sminus0 > 0.0) {
        sminus0 = 0.0;
    }

    // Wave-speed bounds at end 1 (left inside1, right outside1).
    double splus1 = (u_i1 + c_i1) > (u_o1 + c_o1) ? (u_i1 + c_i1) : (u_o1 + c_o1);
    if (0.0 > splus1) {
        splus1 = 0.0;
    }
    double sminus1 = (u_o1 - c_o1) > (u_i1 - c_i1) ? (u_i1 - c_i1) : (u_o1 - c_o1);
    if (sminus1 > 0.0) {
        sminus1 = 0.0;
    }

    // Momentum fluxes u Q + g/2 h*^2, with the width on the end-0 pressure
    // terms only.
    const double F_o0 = u_o0 * Q_o0 + half_g * (hr_o0 * hr_o0) * q_outside0[Q_WIDTH];
    const double F_i0 = u_i0 * Q_i0 + half_g * (hr_i0 * hr_i0) * q_inside0[Q_WIDTH];
    const double F_i1 = u_i1 * Q_i1 + half_g * (hr_i1 * hr_i1);
    const double F_o1 = u_o1 * Q_o1 + half_g * (hr_o1 * hr_o1);

    // An end whose bounds nearly coincide carries no flux. A difference equal
    // to epsilon, or a NaN one, is not degenerate.
    const double d0 = splus0 - sminus0;
    double mass0 = 0.0, mom0 = 0.0;
    if (!(epsilon > d0)) {
        mass0 = (splus0 * Q_o0 - sminus0 * Q_i0) / d0;
        mom0 = (splus0 * F_o0 - sminus0 * F_i0 + splus0 * sminus0 * (Q_i0 - Q_o0)) / d0;
    }
    const double d1 = splus1 - sminus1;
    double mass1 = 0.0, mom1 = 0.0;
    if (!(epsilon > d1)) {
        mass1 = (splus1 * Q_i1 - sminus1 * Q_o1) / d1;
        mom1 = (splus1 * F_i1 - sminus1 * F_o1 + splus1 * sminus1 * (Q_o1 - Q_i1)) / d1;
    }

    // Difference between the pressure of the raw and the reconstructed
    // heights of the element's own ends. It is applied even when both ends are
    // degenerate: water held between dry, higher neighbours still pushes on
    // its own bed slope.
    const double h_i0 = q_inside0[Q_HEIGHT], h_i1 = q_inside1[Q_HEIGHT];
    const double corr = ((half_g * (hr_i1 * hr_i1) - half_g * (h_i1 * h_i1)) + half_g * (h_i0 * h_i0))
                        - half_g * (hr_i0 * hr_i0);

    o_interface_flux[0] = mass1 - mass0;
    o_interface_flux[1] = (mom1 - mom0) - corr;

    // The bounds of a degenerate end still count, because the other end may
    // be wet.
    if (epsilon > d0 && epsilon > d1) {
        *o_max_speed = 0.0;
    } else {
        const double a_splus0 = std::fabs(splus0), a_sminus0 = std::fabs(sminus0);
        const double a_splus1 = std::fabs(splus1), a_sminus1 = std::fabs(sminus1);
        double m = a_splus0 > a_sminus0 ? a_splus0 : a_sminus0;
        m = m > a_splus1 ? m : a_splus1;
        m = m > a_sminus1 ? m : a_sminus1;
        *o_max_speed = m;
    }
    return 0;
}

extern "C" double _compute_fluxes_channel_ext(
    double cfl, double timestep, double epsilon, double g, double h0,
    const int32_t *neighbours, const int32_t *neighbour_vertices, const double * /*normals*/,
    const double *areas,
    const double *area_vertex, const double *discharge_vertex, const double *elevation_vertex,
    const double *height_vertex, const double *velocity_vertex, const double *width_vertex,
    const double *area_boundary, const double *discharge_boundary,
    const double *elevation_boundary, const double *height_boundary,
    const double *velocity_boundary, const double *width_boundary,
    double *o_area_update, double *o_discharge_update, int32_t n, double *o_max_speed_array)
{
    const state_gather states = {
        {area_vertex, discharge_vertex, elevation_vertex, height_vertex, velocity_vertex,
         width_vertex},
        {area_boundary, discharge_boundary, elevation_boundary, height_boundary,
         velocity_boundary, width_boundary},
    };

    double dt = timestep;
    for (int32_t k = 0; k < n; ++k) {
        const std::ptrdiff_t end0 = 2 * static_cast<std::ptrdiff_t>(k);
        const std::ptrdiff_t end1 = end0 + 1;

        double q_outside0[Q_COUNT], q_inside0[Q_COUNT], q_inside1[Q_COUNT], q_outside1[Q_COUNT];
        states.outside(neighbours[end0], neighbour_vertices[end0], q_outside0);
        states.inside(end0, q_inside0);
        states.inside(end1, q_inside1);
        const int32_t nb1 = neighbours[end1];
        states.outside(nb1, neighbour_vertices[end1], q_outside1);

        double flux[2];
        double speed;
        _flux_function_channel(q_outside0, q_inside0, q_inside1, q_outside1, g, epsilon, h0, flux,
                               &speed);

        // Courant limit of the element and, through end 1 only, of its
        // downstream neighbour. A candidate replaces dt unless it is larger,
        // so an equal or a NaN candidate replaces it too.
        if (speed > epsilon) {
            double t = cfl * 0.5 * areas[k] / speed;
            if (!(t > dt)) {
                dt = t;
            }
            if (nb1 >= 0) {
                t = 0.5 * cfl * areas[nb1] / speed;
                if (!(t > dt)) {
                    dt = t;
                }
            }
        }

        o_area_update[k] = (0.0 - flux[0]) / areas[k];
        o_discharge_update[k] = (0.0 - flux[1]) / areas[k];
        o_max_speed_array[k] = speed;
    }
    return dt;
}
