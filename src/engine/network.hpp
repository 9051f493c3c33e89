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
// q_before; o_scale gets the largest area before the update. Returns 1 when
// a value is not finite or a height negative (the caller's checks say
// which), else 0.
ENGINE_EXPORT int openchannel_network_update(int64_t n, double dt, double *a, double *q, const double *area_rate,
                                             const double *discharge_rate, double *q_before, double *o_scale);

// Semi-implicit friction q /= 1 + dt k |q_before| / h^p (p = 7/3 for
// Manning, else 2; q = 0 where an element with friction is dry), then
// h = A / b and u = q h / (h^2 + h0) (0 where h < epsilon).
ENGINE_EXPORT void openchannel_network_friction_and_derived(int64_t n, double dt, int manning, double epsilon,
                                                            double h0, const double *friction, const double *a,
                                                            double *q, const double *q_before,
                                                            const double *width, double *h, double *u);

// Stored volume: sum of A_k P_k in element order (P the plan area b dx),
// then the junctions' stored volumes.
ENGINE_EXPORT double openchannel_network_volume(int64_t n, const double *a, const double *plan, int64_t stores,
                                                const double *stored);
}

#endif
