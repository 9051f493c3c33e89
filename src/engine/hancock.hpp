// The one-stage second-order scheme: MUSCL-Hancock over the module's flux.
//
// A step of dt0 from time t (friction split off, Strang's way):
//   1. friction over dt0 / 2, solved exactly with the height held
//      (friction_exact);
//   2. the limited reconstruction of the vertex values (reconstruct);
//   3. the predictor: every wet element moves both its ends over dt0 / 2
//      by its own flux difference and sources (predict), the stage of both
//      ends by the same amount, so that still water stays still;
//   4. the slots for t + dt0 / 2 (boundaries, structures, junctions, the
//      host's values), the faces, ONE sweep of the module's flux, which
//      lowers dt0 to dt, and the update U <- U + dt L(U*);
//   5. friction over dt - dt0 / 2 (= dt0 / 2 when the sweep kept dt0).
// dt0 is the estimate C dx / (|u| + sqrt(g h)) from the element means; where
// the sweep lowers it below HANCOCK_RETRY dt0, the step is taken again from
// its start with the sweep's step as its bound. Nothing carries over from
// one step to the next, so a run restarted at a step gives the same bits.
#ifndef OPENCHANNEL_ENGINE_HANCOCK_HPP
#define OPENCHANNEL_ENGINE_HANCOCK_HPP

#include "step.hpp"

namespace engine {

// A step whose sweep gives less than this fraction of the estimate dt0 is
// taken again (the predictor and the first friction half step used dt0).
constexpr double HANCOCK_RETRY = 0.75;

// The estimate of the step from the element means: the bound lowered to
// C dx_k / (|u_k| + sqrt(g h_k)) (times rho_k in a wide channel), C the
// Courant number (cfl / 2 in the module's terms).
// Over the elements in [from, to).
double centroid_step(const channel &c, double bound, int32_t from, int32_t to);

// Friction alone over tau, exactly, the height held: with K = k |q|^m / h^p
// and z = tau K (friction_z), q <- q / (1 + z) for m = 1 (the solution of
// dq/dt = -K q with K proportional to |q|) and q <- q exp(-z) for the linear
// law; 0 in a dry element. Neither changes the sign of q.
void friction_exact(channel &c, double tau, int32_t from, int32_t to);

// The predictor over dt0 / 2 on the reconstructed vertex values (second
// order only), per element with both ends wet (h_0, h_1 >= epsilon):
//   dh = -(dt0 / 2 dx) (b_1 q_1 - b_0 q_0) / b + (dt0 / 2) r / b,
//   dq = -(dt0 / 2 dx) [(b_1 q_1 u_1 - b_0 q_0 u_0) / b + g/2 (h_0 + h_1) (w_1 - w_0)],
// q_e = h_e u_e, b_e the widths of the element's nodes and b its own (all 1
// in a channel of unit width), r the lateral inflows' area rate at t (in
// lateral_half, already times dt0 / 2, or null), w_1 - w_0 the stage jump
// that the bed-slope source uses. Both ends take h_e + theta dh and
// q_e + theta dq, theta in [0, 1] the largest that keeps
//   h_e + theta dh >= 0 at both ends, and
//   h - C (h_0 + h_1 + 2 theta dh) >= 0,
// C the Courant number: then the update is non-negative (see the guide's
// numerics page). The end velocities are then q h / (h^2 + h0), 0 where
// the predicted height is below epsilon.
void predict(channel &c, double dt0, const double *lateral_half, int32_t from, int32_t to);

} // namespace engine

#endif
