// River networks: the junction of reach ends that share one water level.
//
// Plain C++ over raw arrays; nothing here knows about the interpreter. The
// framework (openchannel.model.network) calls it through its C name, once
// per stage for each junction without storage, and holds a NumPy statement
// of the same formulas in the same order, which gives the same bits.
#ifndef OPENCHANNEL_ENGINE_NETWORK_HPP
#define OPENCHANNEL_ENGINE_NETWORK_HPP

#include <cstdint>

#if defined(__GNUC__)
#define ENGINE_EXPORT __attribute__((visibility("default")))
#else
#define ENGINE_EXPORT
#endif

extern "C" {

// The level at which the fluxes into a junction without storage balance:
// sum_r sigma_r b_r F_r(eta) = 0, F_r the complete HLL mass flux between
// end r's state (z_r, h_r, u_r) and the ghost of a stage boundary at eta
// (sigma_r = +1 at a reach's end, whose slot lies on the face's right, -1
// at its start). The bracket grows from `start` (doubling steps from 1e-3
// of the ends' depth range, down to no lower than the lowest end bed); then
// regula falsi with Illinois' rule. Returns 0 and the level in o_level, or
// 1 when no level balances the fluxes (o_level: the last level tried).
ENGINE_EXPORT int openchannel_balanced_level(int32_t ends, const double *z, const double *h, const double *u,
                                             const double *sign, const double *width, double g, double epsilon,
                                             double start, double *o_level);


// The per-stage passes of a network's elements and faces. Element k has
// the neighbours left[k] and right[k] within its reach (-1: a reach end or
// a structure); face f joins entry left[f] and entry right[f] of the
// combined arrays (the 2 N vertex values, then the slots).

// Second order: limited slopes of stage, height and velocity (the limiter
// by the engine's code; an element with one neighbour takes the one-sided
// slopes of stage and height while both are wet), and the vertex values as
// the chain's reconstruction forms them. Writes zv, hv, av, uv (2 N) and
// the stage jump w_1 - w_0 (N); w (N) is scratch for the stages.
ENGINE_EXPORT void openchannel_network_reconstruct(int64_t n, int limiter, double epsilon, const double *x,
                                                   const double *half, const int64_t *left,
                                                   const int64_t *right, const double *bed_ends,
                                                   const double *zc, const double *h, const double *u,
                                                   double *w, double *zv, double *hv, double *av, double *uv,
                                                   double *stage_jump);

// Every face: the reconstructed discharges h* u of both sides into q, the
// HLL jump term, the complete mass flux M + J and the largest wave speed.
ENGINE_EXPORT void openchannel_network_faces(int64_t faces, const int64_t *left, const int64_t *right, double g,
                                             double epsilon, const double *z, const double *h, const double *u,
                                             double *q, double *jump, double *flux, double *speed);

// After the module: A' -= (J[end 1] - J[end 0]) / dx, and at second order
// Q' += [(g/2) h1^2 - (g/2) h0^2 - (g/2) (h0 + h1) (w1 - w0)] / dx.
ENGINE_EXPORT void openchannel_network_complete(int64_t n, int order, double g, const int64_t *end_faces,
                                                const double *lengths, const double *jump, const double *hv,
                                                const double *stage_jump, double *area_rate,
                                                double *discharge_rate);

// U += dt U' over the elements, keeping the discharges before it in
// q_before[0 .. n) and the areas in q_before[n .. 2n); o_scale gets the largest area before the update. Returns 1 when
// a value is not finite or a height negative (the caller's checks say
// which), else 0.
ENGINE_EXPORT int openchannel_network_update(int64_t n, double dt, double *a, double *q, const double *area_rate,
                                             const double *discharge_rate, double *q_before, double *o_scale);

// A stage's friction, the channel's friction_stage per element from the
// state before the update (Manning's law, else the square law; q = 0 where
// an element with friction is dry), then
// h = A / b and u = q h / (h^2 + h0) (0 where h < epsilon).
ENGINE_EXPORT void openchannel_network_friction_and_derived(int64_t n, double dt, int manning, double epsilon,
                                                            double h0, const double *friction, const double *a,
                                                            double *q, const double *q_before,
                                                            const double *width, double *h, double *u);

// Stored volume: sum of A_k P_k in element order (P the plan area b dx),
// then the junctions' stored volumes.
ENGINE_EXPORT double openchannel_network_volume(int64_t n, const double *a, const double *plan, int64_t stores,
                                                const double *stored);

// A structure's discharge (m^3/s) in its reach's direction from the stages
// left and right of it. kind 0, a weir: params C, crest width L, crest
// level; free flow C L H^{3/2}, drowned by Villemonte's rule
// (1 - (H2/H1)^{3/2})^{0.385}. kind 1, a box culvert: params invert, width
// B, height D, length L_b, Manning's n, entrance and exit loss and the
// submerged inlet's orifice coefficient; the smaller of inlet control (a
// critical-depth weir, or the orifice once the head exceeds D/2) and outlet
// control (A sqrt(2 g dH / K), K the losses and the barrel's friction).
ENGINE_EXPORT double openchannel_structure_discharge(int32_t kind, const double *params, double g, double left,
                                                     double right);

// Everything one stage of a network needs besides its reaches' boundaries:
// the sizes and settings, the arrays the passes read and write (which never
// move), the structures and the junctions. The combined arrays z, h, a, u,
// q hold the 2 N vertex values and then the slots.
struct network_stage {
    int64_t n, faces, structures, junctions, order;
    double g, epsilon, cfl;
    // elements: centroid bed, height and area, plan area b dx, length, the
    // stage jump w1 - w0, the rates and each element's two end faces
    const double *zc, *hc, *ac, *plan, *lengths, *stage_jump;
    double *area_rate, *discharge_rate;
    const int64_t *end_faces;
    double *z, *h, *a, *u, *q;
    // faces: the entries on either side, the HLL results and the imposed
    // fluxes (NaN where none is)
    const int64_t *face_left, *face_right;
    double *face_jump, *face_flux, *face_speed, *imposed;
    // structures: kind, 8 parameters, the element on the left (the right one
    // is the next), the first of the two slots, the two cut faces, the
    // reach's width, the law's discharge and the discharge applied
    const int64_t *structure_kind;
    const double *structure_params;
    const int64_t *structure_left, *structure_slot, *structure_faces;
    const double *structure_width;
    double *uncapped, *structure_discharge;
    // junctions: ends junction_start[j] .. junction_start[j + 1] - 1, the
    // storage area, the level and the rate of the stored volume; per end the
    // vertex, slot and face, the sign (+1 at a reach's end), the reach's
    // width and the discharge into the junction
    const int64_t *junction_start;
    const double *storage;
    double *junction_level, *junction_rate;
    const int64_t *end_vertex, *end_slot, *end_face;
    const double *end_sign, *end_width;
    double *end_flux;
    // the update: the elements' area, discharge, height and velocity, the
    // discharge before the update, the friction factors, the widths, the
    // junctions' floors and stored volumes, h0 and whether the law is Manning's
    double *area, *discharge, *height, *velocity, *q_before, *junction_volume;
    const double *friction, *width, *floor;
    double h0;
    int64_t manning;
};

// Before the flux module, after the boundaries' slots: each structure's
// discharge from its law, held over a stage of last_dt (see below), and its
// two slots (the mirror of the end state about the structure's velocity);
// the level of each junction without storage, the ghosts of every junction
// end; every face's HLL results; and `bound` held to each storage
// junction's Courant limit 0.5 cfl S / sum b s, written to o_bound.
// Returns 0, or 1 + the junction whose flows balance at no level.
// The hold: |Q| <= min(|w_l - w_r| P_l P_r / (P_l + P_r), A_up P_up / 2) / dt,
// what would equalise the two levels and half the upstream element's volume.
ENGINE_EXPORT int64_t openchannel_network_prepare(const network_stage *s, double last_dt, double bound,
                                                  double *o_bound);

// After the flux module, with its step dt: the jump terms and bed-slope
// source (openchannel_network_complete), each structure's discharge held
// over dt on its two cut faces, the round-off of each junction without
// storage taken off its end face with the largest flux, the rates of the
// elements next to every imposed face corrected, and the discharges into
// the junctions and the storage junctions' rates.
ENGINE_EXPORT void openchannel_network_finish(const network_stage *s, double dt);

// U += dt U' over the elements and V += dt V' over the junctions
// (openchannel_network_update; o_scale the largest area before it). When
// nothing is suspect, also friction and the derived values
// (openchannel_network_friction_and_derived) and the storage junctions'
// levels floor + V / S, and returns 0; else returns 1 (an element's value
// is not finite or its height negative) or 2 (a junction's volume is
// negative) before friction, for the caller's checks.
ENGINE_EXPORT int openchannel_network_advance(const network_stage *s, double dt, double *o_scale);

// The storage junctions' levels floor + V / S.
ENGINE_EXPORT void openchannel_network_levels(const network_stage *s);
}

#endif
