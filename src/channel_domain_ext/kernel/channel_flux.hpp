// Channel flux kernel: the HLL-type interface flux of one line element and the
// sweep over all elements with the Courant time-step limit.
//
// Plain C++ over raw arrays of doubles and 32-bit integers; nothing here knows
// about the interpreter. Both entry points are exported from the extension
// under these undecorated names.
#ifndef CHANNEL_FLUX_HPP
#define CHANNEL_FLUX_HPP

#include <cstdint>

#define CHANNEL_EXPORT __attribute__((visibility("default")))

extern "C" {

// Values of the six quantities at one element end or one boundary slot,
// always in this order.
enum vertex_state_index {
    Q_AREA = 0,      // A: carried along, never read by the flux
    Q_DISCHARGE = 1, // Q
    Q_ELEVATION = 2, // z, bed level
    Q_HEIGHT = 3,    // h, water height above the bed
    Q_VELOCITY = 4,  // u
    Q_WIDTH = 5,     // b, enters the end-0 pressure terms only
    Q_COUNT = 6
};

// Net flux of one element, ends 0 and 1, with hydrostatic reconstruction.
//   q_outside0, q_inside0: the states left and right of end 0
//   q_inside1, q_outside1: the states left and right of end 1
//   o_interface_flux[0]: mass flux out through end 1 minus in through end 0
//   o_interface_flux[1]: the same for momentum, less the reconstruction's
//                        correction term
//   o_max_speed:         the largest wave-speed bound seen at the element
// h0 is accepted and not used. Always returns 0.
CHANNEL_EXPORT int _flux_function_channel(const double *q_outside0, const double *q_inside0,
                                          const double *q_inside1, const double *q_outside1,
                                          double g, double epsilon, double h0,
                                          double *o_interface_flux, double *o_max_speed);

// One flux evaluation per element k = 0 .. n-1: writes the rates of change of
// area and discharge and the element's maximum speed, and returns the time
// step `timestep` lowered by every element's Courant limit.
// Connectivity entry 2k+e describes end e of element k: a neighbour index
// (>= 0, with the facing end in neighbour_vertices) or boundary slot -n-1.
// normals is passed through and never read.
CHANNEL_EXPORT double _compute_fluxes_channel_ext(
    double cfl, double timestep, double epsilon, double g, double h0,
    const int32_t *neighbours, const int32_t *neighbour_vertices, const double *normals,
    const double *areas,
    const double *area_vertex, const double *discharge_vertex, const double *elevation_vertex,
    const double *height_vertex, const double *velocity_vertex, const double *width_vertex,
    const double *area_boundary, const double *discharge_boundary,
    const double *elevation_boundary, const double *height_boundary,
    const double *velocity_boundary, const double *width_boundary,
    double *o_area_update, double *o_discharge_update, int32_t n, double *o_max_speed_array);

// The same outputs and step as _compute_fluxes_channel_ext over a chain of n
// elements (element k's end 0 facing element k - 1's end 1 and its end 1
// element k + 1's end 0; element 0's end 0 facing boundary slot
// upstream_slot and element n - 1's end 1 slot downstream_slot), for the
// elements k in [from, to) alone: their three outputs are written, and the
// returned step is `timestep` lowered by their candidates in element order
// (element to - 1's end-1 candidate included when to < n). It reads the
// vertex values of elements from - 1 .. to (those that exist), areas[from ..
// to] (to only when to < n) and the boundary slots only at faces 0 and n;
// from is raised to 0 and to lowered to n. Each face's flux is formed once
// (channel_faces.cpp). Not exported by name: the module hands it to native
// callers in its capsule "channel_domain_ext._faces.v1".
double _compute_fluxes_channel_faces(
    double cfl, double timestep, double epsilon, double g, double h0, const double *areas,
    const double *area_vertex, const double *discharge_vertex, const double *elevation_vertex,
    const double *height_vertex, const double *velocity_vertex, const double *width_vertex,
    const double *area_boundary, const double *discharge_boundary,
    const double *elevation_boundary, const double *height_boundary,
    const double *velocity_boundary, const double *width_boundary, int32_t upstream_slot,
    int32_t downstream_slot, double *o_area_update, double *o_discharge_update, int32_t n,
    double *o_max_speed_array, int32_t from, int32_t to);

} // extern "C"

namespace channel_kernel {

// Which copy of the sweep's block loop runs in this process: "avx2" or
// "baseline". Internal to the library.
const char *vector_path();

} // namespace channel_kernel

#endif
