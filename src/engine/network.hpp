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
}

#endif
