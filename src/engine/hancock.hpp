// The one-stage second-order scheme: MUSCL-Hancock over the module's flux.
//
// A step from time t (dt0 the predictor's step, dt <= dt0 the update's):
//   1. the limited reconstruction of the vertex values (reconstruct);
//   2. the predictor: every wet element moves both its ends over dt0 / 2
//      by its own flux difference and sources, and friction (predict), the
//      stage of both ends by the same amount, so that still water stays
//      still;
//   3. the slots for t + dt0 / 2 (boundaries, structures, junctions, the
//      host's values), the faces, ONE sweep of the module's flux, which
//      may lower dt0, and the update U <- U + dt L(U*), dt the sweep's step
//      or the caller's limit if that is shorter (an output time); where
//      the update would take an element below 0, that element's faces are
//      formed again at first order (keep_positive in hancock.cpp), which
//      keeps every height non-negative up to C = 1;
//   4. in an element with friction, the discharge from the start's over dt
//      by dQ/dt = R - K Q with R the rate of the sweep and K the friction
//      coefficient at t + dt0 / 2, both held (friction_step).
// dt0 is the estimate C dx / (|u| + sqrt(g h)) from the element means,
// lowered where a rarefaction is young (centroid_step), bounded by max_dt
// alone: a step shortened to land on an output time keeps
// the predictor of a whole one. The step is then a map U -> U + dt G(U)
// whose rate G depends on the state alone, not on dt: its steady states
// (G = 0) are the same whatever the steps, and a shortened step leaves one
// where it is. Where the sweep lowers dt0 below HANCOCK_RETRY dt0, the
// step is taken again from its start with the sweep's step as its bound.
// Nothing carries over from one step to the next, so a run restarted at a
// step gives the same bits.
#ifndef OPENCHANNEL_ENGINE_HANCOCK_HPP
#define OPENCHANNEL_ENGINE_HANCOCK_HPP

#include "step.hpp"

namespace engine {

// A step whose sweep gives less than this fraction of the estimate dt0 is
// taken again (the predictor and the first friction half step used dt0).
constexpr double HANCOCK_RETRY = 0.75;

// Where the characteristic speeds of two wet neighbours part, at the start
// of a rarefaction from a jump, the step is at most this many of the
// shorter element's lengths over the speeds' difference: the rarefaction
// then spreads by at most that much of an element per step until it is
// resolved, and the steps grow with its age t (about HANCOCK_SPREAD t once
// it spans a few elements) up to the Courant limit. A young fan taken in
// steps of the Courant limit at once (C = 0.9) leaves errors along its
// characteristics that its whole life carries: 1.3 times the L1 error of
// the wet dam break at N = 1000 (see the guide's numerics page). Faces
// between two supercritical elements are left out (a film that speeds up
// over a ripple of the bed parts its speeds too).
constexpr double HANCOCK_SPREAD = 0.05;

// The estimate of the step from the element means: the bound lowered to
// C dx_k / (|u_k| + sqrt(g h_k)) (times rho_k in a wide channel), C the
// Courant number (cfl / 2 in the module's terms), and at each face between
// two wet elements, one of them subcritical (|u| < sqrt(g h)), to
// HANCOCK_SPREAD dx / d where d > 0, d the smaller of
// the larger increase of u - sqrt(g h) and of u + sqrt(g h) across it and
// 3 |sqrt(g h_1) - sqrt(g h_0)|, dx the shorter of the two elements.
// Over the elements in [from, to) (and the faces at their ends 1 but the
// channel's last).
double centroid_step(const channel &c, double bound, int32_t from, int32_t to);

// Friction over the step dt of the elements with friction in [from, to),
// once the area is updated (A the new one, area_before the start's, the
// rates R_A, R_Q of the sweep in the updates, discharge_before the start's
// Q_n): with K = k |Q / b|^m / h^p (z = dt K, friction_z),
//   Q_half   = Q_n e^-z_n + (dt0 / 2) phi(z_n) R_Q, z_n from Q_n, h_n over dt0 / 2,
//   h_half   = (A_n + (dt0 / 2) R_A) / b,
//   Q        = Q_n e^-z + dt phi(z) R_Q,             z from Q_half, h_half over dt,
// phi(z) = (1 - e^-z) / z: dQ/dt = R_Q - K Q solved with R_Q and K held at
// t + dt0 / 2, second order in time; Q tends to R_Q / K as z grows (a thin
// film's balance). Q = Q_n exactly where R_Q = K Q_n, whatever dt. The
// height in K is h or 2 h_new where the element drained below half of it
// (as in friction_stage); a dry element (h_new < epsilon) stops.
void friction_step(channel &c, double dt, double dt0, int32_t from, int32_t to);

// The rates of the scheme's own step from the current state at time t
// (max_dt as for the step): (U after one step - U) / dt into the area's
// and the discharge's updates, the state and the junctions' volumes kept.
// A steady state of the scheme is where they are 0.
int hancock_step_rates(model &m, flux_sweep sweep, int max_retries, double t, double max_dt, error &o_error);

// The predictor over dt0 / 2 on the reconstructed vertex values (second
// order only), per element with both ends wet (h_0, h_1 >= epsilon):
//   dh = -(dt0 / 2 dx) (b_1 q_1 - b_0 q_0) / b + (dt0 / 2) r / b,
//   dq = -(dt0 / 2 dx) [(b_1 q_1 u_1 - b_0 q_0 u_0) / b + g/2 (h_0 + h_1) (w_1 - w_0)],
// q_e = h_e u_e, b_e the widths of the element's nodes and b its own (all 1
// in a channel of unit width), r the lateral inflows' area rate at t (in
// lateral_half, already times dt0 / 2, or null), w_1 - w_0 the stage jump
// that the bed-slope source uses. Both ends take h_e + theta dh and
// (q_e + theta dq) / (1 + z), theta in [0, 1] the largest that keeps
// h_e + theta dh >= 0 at both ends (the update's positivity is kept after
// the sweep; see the guide's numerics page). z = (dt0 / 2) K (friction_z) from the element's own h
// and q where it has friction (else 0): friction over the half step taken
// implicitly, so that where the flux difference and the bed balance
// friction (a steady flow with friction) the ends keep their discharge.
// The end velocities are then q h / (h^2 + h0), 0 where the predicted
// height is below epsilon.
void predict(channel &c, double dt0, const double *lateral_half, int32_t from, int32_t to);

} // namespace engine

#endif
