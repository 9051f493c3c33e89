// The model the engine steps: chains of elements ("parts") between two slots
// each, whose slots are filled by a boundary, by a junction of reach ends
// that share one water level, or by a structure (a weir or a culvert) that
// cuts a reach in two. A single channel is one part with two boundaries.
//
// All parts live in one set of flat arrays: part p holds the elements
// first[p] .. first[p + 1] - 1, its faces (one more than its elements) and
// its two slots, and its channel view points into them. The element passes
// (update, checks, friction, derived values, volume, the kept states) run
// once over `whole`, every element; the passes that read neighbours
// (reconstruction, slots, faces, the module's sweep and what completes it)
// run part by part.
//
// Plain C++ over raw arrays; nothing here knows about the interpreter.
#ifndef OPENCHANNEL_ENGINE_NETWORK_HPP
#define OPENCHANNEL_ENGINE_NETWORK_HPP

#include <cstdint>
#include <vector>

#include "passes.hpp"

namespace engine {

enum structure_kind { STRUCTURE_WEIR = 0, STRUCTURE_CULVERT = 1 };

// A structure's kind is one of the above.
inline bool known_structure_kind(int kind) { return kind == STRUCTURE_WEIR || kind == STRUCTURE_CULVERT; }

// Parameters of a structure's law (see structure_law).
constexpr int structure_parameters = 8;

// The slot `side` (0 at the part's start, 1 at its end) of part `part`.
struct part_end {
    int32_t part;
    int side;
};

// A junction of reach ends: ends[first .. first + count - 1] of the model,
// its storage area S (0: none) and the lowest bed of its ends, the floor of
// its stored volume.
struct junction {
    int32_t first, count;
    double storage, floor;
};

// A structure between the last element of part `left` (its slot 1) and the
// first of part left + 1 (its slot 0).
struct structure {
    int kind;
    double params[structure_parameters];
    int32_t left;
};

// A hook the host calls once per stage after the reconstruction and before
// the slots are filled, for values that only it can give; returns OK or
// HOST_FAILED.
using stage_hook = int (*)(void *context, double t);

struct model {
    channel whole;
    std::vector<channel> parts;
    std::vector<int32_t> first;      // parts + 1
    std::vector<boundary> bounds;    // 2 per part
    std::vector<char> coupled;       // 2 per part: a junction or structure fills the slot
    std::vector<junction> junctions;
    std::vector<part_end> ends;      // the junctions' ends
    std::vector<double> end_sign;    // per end: +1 at a part's end (slot 1), -1 at its start
    std::vector<structure> structures;
    // per junction (the caller's arrays): level, stored volume, its rate and
    // the kept volume; per end the flux into the junction; per structure the
    // discharge applied and the law's own
    double *level, *volume, *rate, *saved_volume, *end_flux;
    double *structure_discharge, *uncapped;
    std::vector<double> first_rate;  // per junction: the rate of a step's first stage
    std::vector<double> first_slots; // the bed, height and velocity of every part's slots in that
                                     // stage (the films' heads read them when the stage is reused)
    double *last_dt;                 // the last stage's step, which holds a structure's discharge
                                     // (the caller's, so that a hot start can give it back)
    stage_hook hook;
    void *hook_context;
    // a single channel's passes in the sweep's blocks where it can
    // (stages.cpp, hancock.cpp); false: pass by pass over the whole, the
    // same bits
    bool blocked_passes = true;
};

// Every part's channel view and the whole from the flat channel `flat`
// (its arrays sized for the parts) and the parts' first elements; a part
// is wide when any of its widths differs from 1.
void split_parts(model &m, const channel &flat);

// A structure's discharge (m^3/s) in its reach's direction from the stages
// left and right of it. A weir: params C, crest width L, crest level; free
// flow C L H^{3/2}, drowned by Villemonte's rule (1 - (H2/H1)^{3/2})^{0.385}.
// A box culvert: params invert, width B, height D, length L_b, Manning's n,
// entrance and exit loss and the submerged inlet's orifice coefficient; the
// smaller of inlet control (a critical-depth weir, or the orifice once the
// head exceeds D/2) and outlet control (A sqrt(2 g dH / K), K the losses and
// the barrel's friction).
double structure_law(int kind, const double *params, double g, double left, double right);

// The level at which the fluxes into junction j (without storage) balance,
// sum_r sigma_r F_r(eta) = 0 with F_r the complete mass flux of end r's face
// against the ghost of a stage boundary at eta (times the face's width).
// The bracket grows from m.level[j] (doubling steps from 1e-3 of the ends'
// depth range, down to no lower than the lowest end bed); then regula falsi
// with Illinois' rule. Returns OK and the level, or UNBALANCED_JUNCTION.
int balanced_level(const model &m, int32_t j, double &o_level);

// Before the parts' boundary faces: the slots of every structure (the
// mirror of each side's end state about the structure's velocity, with its
// discharge held over a stage of last_dt) and of every junction (the ghost
// of a stage boundary at its level, solved first where it has no storage).
int fill_couplings(model &m, double t, error &o_error);

// Once the faces are formed: each junction without storage has what is left
// of its balance taken off the face of its end with the largest flux, and
// `bound` is held to each storage junction's Courant limit.
double balance_junctions(model &m, double bound);

// After the sweep, with the stage's step dt: each structure's discharge
// held over dt (see capped in network.cpp) on its two cut faces.
void structure_fluxes(model &m, double dt);

// Once the rates of the structures' elements are complete: a structure
// whose discharge would carry the upstream level below the downstream one
// by the end of the stage (dt, every flux of both elements taken) passes
// only what leaves the two levels equal, and never flow the other way.
// Where other faces feed the upstream element and drain the downstream one
// (a steady flow through the structure), the levels do not cross and the
// structure passes its rating's discharge, whatever dt.
void structure_levels(model &m, double dt);

// After the faces' fluxes are complete: each end's flux into its junction
// and the storage junctions' rates.
void junction_rates(model &m);

// The storage junctions' levels floor + V / S.
void junction_levels(model &m);

} // namespace engine

#endif
