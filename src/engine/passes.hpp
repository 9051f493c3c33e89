// The framework's per-stage passes over the channel's raw arrays: everything
// one evaluation of the rates and one update need besides the flux itself.
//
// The model is the one-dimensional shallow-water system per unit width,
//
//     dA/dt + dQ/dx = 0,
//     dQ/dt + d(u Q + g/2 h^2)/dx = -g h dz/dx - friction,
//
// on N line elements; element k has ends 0 and 1, and every per-vertex array
// holds end e of element k at entry 2k + e. The flux through the element ends
// is the flux module's (its exported sweep, called through a pointer); these
// passes reconstruct the vertex values it reads, fill the two boundary slots,
// complete its mass flux with the HLL jump term, add the lateral inflows and
// the bed-slope source,
// apply the update, check it, apply friction and derive the diagnostics.
//
// Plain C++: nothing here knows about the interpreter. Each pass states its
// formula in the order the operations are done; every build must give the
// same bits (no contraction, no value-changing math), so nothing is reordered.
#ifndef OPENCHANNEL_ENGINE_PASSES_HPP
#define OPENCHANNEL_ENGINE_PASSES_HPP

#include <cmath>
#include <cstdint>

#include "kernel/channel_flux.hpp"
#include "sections.hpp"

namespace engine {

// The flux module's sweeps, by address: the element sweep (one flux
// evaluation per element, any connectivity) and, when the engine was given
// it, the sweep over the faces of a chain (each face's flux once, the
// element sweep's results bit for bit), which serves every channel whose
// elements form a chain (channel::faced). Their declarations are the
// kernel's own; the engine never links the kernel, it is handed the
// addresses of the loaded module's capsules.
struct flux_sweep {
    decltype(&_compute_fluxes_channel_ext) elements;
    decltype(&_compute_fluxes_channel_faces) faces; // or null: the element sweep everywhere
};

// One quantity: element means, vertex values (2 per element), the two
// boundary slots, and the rate of change (area and discharge only).
struct quantity {
    double *centroid;
    double *vertex;
    double *boundary;
    double *update;
};

struct lateral; // below
struct sweep_blocks; // threads.hpp

enum limiter_kind {
    LIMITER_MINMOD = 0,
    LIMITER_VANLEER = 1,
    LIMITER_MC = 2,
    LIMITER_VANALBADA = 3,
    // van Albada in a step's first stage; in its later stages moved towards
    // superbee where the first stage's rate of height is large against
    // c |grad w| and the stage has a jump or kink (see sharpened_elements)
    LIMITER_ADAPTIVE = 4,
};

// The adaptive limiter's rate weight R^2 / (R^2 + SHARPEN_SCALE g h G^2),
// R the first stage's rate of height (area rate over width) and G^2 the sum
// of the squared centroid differences of the stage on both sides, each term
// the largest of five elements; it is multiplied by the front sensor (see
// sharpened_elements in reconstruction.cpp).
constexpr double SHARPEN_SCALE = 0.0625;

// Everything the passes read and write. The arrays belong to the caller and
// live as long as the channel; scratch arrays are the caller's too, so that
// the intermediate results can be looked at.
struct channel {
    int32_t n;
    // mesh (read only)
    const double *centroids;    // N
    const double *lengths;      // N, the module's `areas`
    const double *half_lengths; // N, 0.5 * lengths
    const int32_t *neighbours;  // 2N
    const int32_t *neighbour_vertices;
    const double *normals;
    const double *friction;     // N, k of dq/dt = -k |q|^m q / h^p per element
    const double *bed_ends;     // 2N, the bed at each element's two ends (a step at a node:
                                // element k's end 1 and element k + 1's end 0 differ)
    // quantities, in the flux module's order
    quantity area, discharge, elevation, height, velocity, width;
    double *max_speed;          // N, written by the flux
    // scratch
    double *stage_jump;         // N: reconstructed w_1 - w_0 per element; once the sources
                                // have read it, the films' head bounds (film_heads)
    double *jump;               // N + 1: mass-flux jump term per face
    double *face_flux;          // N + 1: complete mass flux per face, +x
    double *limits;             // N: each element's Courant limit
    double *differences;        // 6N + 12: centroid differences of w, h and u; the front sensor,
                                // the squared rates and the gradient terms (N + 4 each)
    double *first_area_rate, *first_discharge_rate; // N: RK2's first-stage rates
    double *saved_area, *saved_discharge; // N
    double *discharge_before;   // N: the discharges before the update
    double *area_before;        // N: and the areas (the second half of the same array)
    double imposed[2];          // mass flux a boundary imposes at faces 0 and N
    bool has_imposed[2];        // ... if it imposes one
    // lateral inflows (none: count 0), and their total rate at the last evaluation
    const lateral *laterals;
    int32_t lateral_count;
    double lateral_inflow;
    // settings
    double g, epsilon, h0, cfl;
    int order;
    int limiter;
    bool sharpen;               // a later stage of a step: the adaptive limiter reads first_area_rate
    int friction_law;           // FRICTION_MANNING, FRICTION_SQUARE or FRICTION_LINEAR
    bool hydraulic_radius;      // friction takes R = A / P = b h / (b + 2 h), not R = h (see friction)
    bool rough;                 // some element has friction
    bool chain;                 // element k's end 1 faces element k + 1 (the last: a slot)
    bool faced;                 // and end 0 element k - 1's end 1 (the first: a slot), all
                                // ends facing as the module's face sweep reads them
    int32_t face_slots[2];      // ... the slots of faces 0 and N
    int64_t sweeps;             // calls of the flux module's sweep so far
    sweep_blocks *blocks;       // the sweep in blocks on threads (threads.hpp), or null: one call
    double sweep_seconds;       // and the wall time spent in them
    // channel width (see "Channels of varying width" below)
    const double *face_width;   // N + 1: the width b_f of each face (node)
    const double *width_factor; // N: rho_k = min(1, b_k / max(b_f, b_f+1)) of the Courant limit
    double *face_pressure;      // 2 (N + 1): per face the width terms of its left and right element
    bool wide;                  // some width differs from 1
    // steps of the bed (see "Steps of the bed" below)
    bool stepped;               // some interior face lies between two bed levels
    bool sloped;                // some element's two ends lie on two bed levels (it may hold a film)
    double *step_keep;          // 5 (N + 1): per face the end carried onto the step (-1: none),
                                // its z, h and u, and its momentum completion
    // a channel of cross sections (sec.active; see section_flow.cpp): the
    // width passes are not taken, the sections' are
    section_flow sec;
};

// Steps of the bed. At a face whose two element ends lie on two bed levels
// (bed_ends differ at the node), the lower side's end (h, u) is carried onto
// the higher level z* before the flux: the state (h', u') of the same
// discharge q = h u and the same energy, h' + u'^2/(2g) = h + u^2/(2g) - dz,
// on the end's own branch (sub- or supercritical); with too little energy to
// pass q, the critical flow of the energy there is; without energy to reach
// z*, nothing. The end then stands at z* with (h', u'), so that the module's
// hydrostatic reconstruction reconstructs nothing more there. Still water
// gives h' = max(h - dz, 0), the hydrostatic reconstruction's own height, so
// the lake at rest is kept as before. After the flux the ends are given
// back, and the lower element's momentum rate takes the difference of its
// end's momentum flux and the carried one's,
//   C = b_f q (u - u') + g/2 (h^2 - h'^2)
// (minus C / dx through its end 1, plus through its end 0), so that a
// standing wave that keeps q and the energy across the step is a steady
// state of the scheme. A supercritical end flowing onto a step up is carried
// too, on its supercritical branch, where it stands deeper than its own end;
// its element's loss through the face, at most the face's outflow, is then
// kept within the Courant limit by taking outflow / h_end as the element's
// speed (positivity as for any end).

// Channels of varying width. The conserved quantities are A = b h and
// Q = b q; the face fluxes are those of A and Q, b_f times the flux per unit
// width of the face's reconstructed states. The module is given the
// discharges b_f h* u and, in every end's width, b_f, so that its mass flux
// and its momentum flux through end 0 are the face's; through end 1 its
// pressure term lacks the width, and its correction term carries none. The
// framework completes both: with P_f = (s+ g/2 h*_L^2 - s- g/2 h*_R^2) / (s+ - s-)
// the HLL mean of the face's pressures, element k gets
//   Q' += [(b_R - 1)(g/2 h*_{k,1}^2 - P_R) - (b_L - 1) g/2 h*_{k,0}^2] / dx
// (face_pressure holds both brackets' terms per face), so that the
// momentum rate is -(b_R F_R - b_L F_L) / dx plus the source
//   [b_R g/2 h*_{k,1}^2 - b_L g/2 h*_{k,0}^2 - g b_k (h_0 + h_1)/2 (w_1 - w_0)] / dx,
// which is g/2 h^2 db/dx - g A dz/dx integrated over the element and
// cancels the flux exactly for water at rest (w_1 = w_0 in a wet element,
// h* equal on both sides of a face, dry ends carry nothing). The mass jump
// term is b_f J. Positivity: an element loses at most
// dt (s_R b_R h_1 + s_L b_L h_0) / dx <= dt s max(b_L, b_R) 2 h_k / dx, so
// the step keeps dt s / dx <= rho_k / 2 (the module's limit times rho_k).
// A width of 1 everywhere (wide false) takes the per-unit-width passes.

// The friction laws by their rate dq/dt = -k |q|^m q / h^p: Manning's
// (m = 1, p = 7/3), Chezy's and Darcy-Weisbach's (m = 1, p = 2) and the
// linear (laminar) law (m = 0, p = 1: -k u, k in m/s).
enum friction_power { FRICTION_MANNING = 0, FRICTION_SQUARE = 1, FRICTION_LINEAR = 2 };

// A law's code is one of the above (the one place a new law's code is known).
inline bool known_friction_law(int law)
{
    return law == FRICTION_MANNING || law == FRICTION_SQUARE || law == FRICTION_LINEAR;
}

// The friction stage's update from q* and q_y with z = tau K (below):
// (q* + z (q* - q_y)) / (1 + z + z^2), divided through by z where z > 1,
// so that a z that overflows (a width or height near 0) gives q -> 0
// rather than inf / inf.
inline double friction_update(double q_star, double q_y, double z)
{
    if (z > 1.0) {
        return (q_star / z + (q_star - q_y)) / (1.0 / z + 1.0 + z);
    }
    return (q_star + z * (q_star - q_y)) / (1.0 + z + z * z);
}

// z = tau K = tau k |q|^m / h^p at discharge q and height hf (with radius,
// h^p = hf R^(p - 1)).
inline double friction_z(double tau, double k, double q, double hf, int law, bool radius, double b)
{
    if (law == FRICTION_LINEAR) {
        return tau * k / hf;
    }
    const double r = radius ? b * hf / (b + 2.0 * hf) : hf;
    const double hp = law == FRICTION_MANNING ? hf * r * std::cbrt(r) : hf * r;
    // no discharge, no friction: also where the depth's power underflows to
    // 0 in a hair-thin channel (0 / 0 would make the discharge NaN)
    const double m = tau * k * std::fabs(q);
    return m == 0.0 ? 0.0 : m / hp;
}

// One stage's friction in one element. The stage is a forward Euler step
// of tau from the state Y (discharge q_y, height h_y) to q* = q_y + tau R,
// R the rate without friction; with friction its exact form would be
// q_y + tau (R - K q_y), K = k |q_y|^m / h_y^p. It is taken as
//   q = (q* + z (q* - q_y)) / (1 + z + z^2),  z = tau K,
// which is q_y (1 - z + O(z^3)) + tau R (1 - z^2 + O(z^3)): the Euler step
// to O(tau^3), so that every Runge-Kutta scheme built of such stages keeps
// its order (at least two) with friction. For z -> infinity (stiff friction,
// a thin film) q -> R / K, the balance of friction and the other forces, and
// without other forces q = q_y / (1 + z + z^2) never changes sign. A steady
// state, R = K q_y, is kept exactly: q = q_y. The height in K is h_y, or
// 2 h where the stage drained the element below half of it (h its new
// height), so that a draining element's velocity stays bounded; h_y where
// the element was dry before. A dry element (h < epsilon) stops.
// With radius, the depth's power h^p is h R^(p - 1) with the rectangle's
// hydraulic radius R = b h / (b + 2 h) (width b), else R = h.
// q, q_y per unit width; returns the new q.
inline double friction_stage(double q_star, double q_y, double h_y, double h, double tau, double k,
                             int law, double epsilon, bool radius, double b)
{
    if (!(h >= epsilon)) {
        return 0.0;
    }
    const double twice = 2.0 * h;
    double hf = h_y >= epsilon ? (twice < h_y ? twice : h_y) : h;
    const double z = friction_z(tau, k, q_y, hf, law, radius, b);
    return friction_update(q_star, q_y, z);
}

// Values in time: a constant, a table (t_i, v_i) interpolated linearly and
// held constant outside it, or a value handed in before each stage.
struct series {
    enum kind_t { NONE = 0, CONSTANT = 1, TABLE = 2, GIVEN = 3 } kind;
    double value;        // CONSTANT and GIVEN
    const double *times; // TABLE
    const double *values;
    int64_t size;
};

// The value of a series at time t (np.interp's rule for tables).
double series_at(const series &s, double t);

enum boundary_kind {
    BOUNDARY_REFLECTIVE = 0,
    BOUNDARY_TRANSMISSIVE = 1,
    BOUNDARY_STAGE = 2,
    BOUNDARY_DISCHARGE = 3,
    BOUNDARY_EXTERNAL = 4, // filled by the caller; the pass leaves the slot alone
    BOUNDARY_RATING = 5,   // an outlet whose discharge is a function of its depth or stage
};

// A boundary's kind is one of the above; `filled`: one whose ghost the
// engine forms itself (not EXTERNAL).
inline bool known_boundary_kind(int kind, bool filled)
{
    return kind >= BOUNDARY_REFLECTIVE && kind <= BOUNDARY_RATING && !(filled && kind == BOUNDARY_EXTERNAL);
}

// An outlet's rating q = R(x) (m^2/s per unit width, leaving the channel),
// x the depth above the end's bed or the stage there: a power law
// a (x - x0)^b (0 for x <= x0), a multiplied by sqrt(g) when root_g; or a
// table of (x_i, q_i), x increasing and q starting at 0, linear in between,
// 0 below the first point and continued along the last segment above the
// last one. Normal depth and critical depth are power laws in the depth.
struct rating {
    enum form_t { POWER = 0, TABLE = 1 } form;
    double a, b, x0;
    bool root_g;
    // POWER only: a rectangle's width w > 0 multiplies the law by (w / (w + 2 d))^(b - 1),
    // d = x - x0: the normal depth of a friction law with the hydraulic radius R = w d / (w + 2 d)
    double width;
    const double *levels; // TABLE: x_i, and q_i in discharges
    const double *discharges;
    int64_t size;
};

struct boundary {
    int kind;
    series value;   // stage (or depth) of a stage boundary, discharge of a discharge boundary
    series level;   // a discharge boundary's stage or depth, if any (kind NONE otherwise)
    bool is_depth;  // the level is a depth above the end's bed, not a stage
    rating curve;   // a rating boundary's relation (is_depth: of the depth)
};

// A lateral inflow: water that enters the elements first .. first + count - 1
// from the side, at rate(t) per unit width: m^2/s for a point inflow, m^2/s
// per metre of channel along a reach. Element first + i gains
// rate * share[i] in its area rate (share: 1/dx for the element holding a
// point, overlap/dx along a reach), and the channel rate * length in all
// (length 1 for a point, the reach's length within the channel). The
// rates are never negative, so the heights stay non-negative.
struct lateral {
    series rate;
    int32_t first, count;
    const double *share;
    double length;
};

// What went wrong in a pass; code 0 is success. The caller turns it into its
// own error with the time, element and value.
enum error_code {
    OK = 0,
    FLUX_STEP = 1,          // the flux returned a step that is not > 0; element: first non-finite speed or -1
    NONFINITE_HEIGHT = 2,   // element, value
    NONFINITE_DISCHARGE = 3,
    NEGATIVE_HEIGHT = 4,    // element, value
    NEGATIVE_DEPTH = 5,     // a stage boundary's depth below 0; slot in element, value, time
    NO_STABLE_STEP = 6,     // RK2 found no step that both stages keep; time
    UNBALANCED_JUNCTION = 7, // a junction without storage whose flows balance at no level; element: junction, value: level
    EMPTIED_JUNCTION = 8,   // a junction's stored volume below 0; element: junction, value: volume
    HOST_FAILED = 9,        // the host's per-stage values failed (its error is set)
};

// A height below -NEGATIVE_TOLERANCE times the largest area before an
// update (a junction's volume below -NEGATIVE_TOLERANCE times the larger of
// its volume and its change) fails the step; a smaller negative value is
// round-off and is set to 0.
constexpr double NEGATIVE_TOLERANCE = 1e-12;

// An RK3 or SSPRK43 step taken again takes this fraction of the limit its
// later stage undercut: that stage's state, and so its limit, moves with dt,
// and a retry at the limit itself can creep towards the limit for ever.
constexpr double RK3_RETRY = 0.9;

struct error {
    int code;
    int64_t element;
    double value;
    double time;
    double dt;
};

// ---- the passes, one per function of the framework's reference -------------

// h = A / b;  u = (Q / b) h / (h^2 + h0) where h >= epsilon, else 0.
void update_derived(channel &c);
void update_derived_range(channel &c, int32_t from, int32_t to);

// Vertex values of area, discharge, height and velocity (and the bed at
// second order) from the centroid values; writes stage_jump at second order.
void reconstruct(channel &c);

// The state (z, h, q, u) at one vertex or in one boundary slot.
struct end_state {
    double z, h, q, u;
};

// One face between the end states left and right (per unit width): its
// complete mass flux M + J and its largest wave speed max(s+, -s-), as the
// face pass forms them.
void face_flux_and_speed(const end_state &left, const end_state &right, double g, double epsilon,
                         double &o_flux, double &o_speed);

// The discharge R(x) of a rating at x, and its slope dR/dx in o_slope.
double rating_at(const rating &r, double g, double x, double &o_slope);

// The ghost state of boundary b in slot 0 (upstream) or 1 (downstream) at
// time t, from the state inside that end, and the mass flux it imposes
// through its face (o_has_imposed false: none). Returns OK or NEGATIVE_DEPTH.
int ghost_state(const boundary &b, const end_state &in, int slot, double t, double g,
                end_state &o_ghost, double &o_imposed, bool &o_has_imposed, error &o_error,
                double width = 1.0);

// The mass flux through the face of `slot` that a per-unit-width flux q
// imposed there gives: b_f q in a wide channel, q otherwise.
double imposed_flux(const channel &c, int slot, double q);

// The ghost states of both slots at time t, and their imposed fluxes.
// Returns OK or NEGATIVE_DEPTH.
int fill_boundaries(channel &c, const boundary bounds[2], double t, error &o_error);

// The flux module's rates and maximum speeds; returns its step.
double flux(channel &c, flux_sweep sweep, double bound);

// The module's face sweep of c's elements in [from, to) (c.faced), its step
// `bound` lowered by theirs.
double face_flux_range(channel &c, flux_sweep sweep, double bound, int32_t from, int32_t to);

// Whether c's elements form a chain as the module's face sweep reads it
// (into c.faced and c.face_slots), from its connectivity.
void find_faces(channel &c);

// Before the flux: every element end and slot gets the discharge h* u of its
// face's reconstructed height, and every face its jump term J and complete
// mass flux M + J.
void face_states(channel &c);

// reconstruct, and the face states of the faces between elements, in one
// pass over the mesh; boundary_face_states then does faces 0 and N, once
// the slots are filled. Together: reconstruct, then face_states.
void reconstruct_with_faces(channel &c);
void boundary_face_states(channel &c);

// reconstruct in pieces: the centroid differences of the elements in
// [from, to), or, once every difference and (in a sharpened stage) the
// front sensor of every element is formed, their vertex values; the same
// bits as reconstruct. front_sensor_range: the adaptive limiter's front
// sensor of the elements in [from, to) in a sharpened stage (nothing
// otherwise), from the element means alone.
void reconstruct_range(channel &c, int32_t from, int32_t to, bool differences);
void front_sensor_range(channel &c, int32_t from, int32_t to);

// The faces from .. to - 1 between elements (1 <= from, to <= N), as
// face_states forms them.
void face_states_range(channel &c, int32_t from, int32_t to);

// After the flux: A' -= (J_{k+1} - J_k) / dx_k, and the imposed boundary
// fluxes replace the faces' own; jump_rates is the first part for the
// elements in [from, to), imposed_fluxes the second.
void face_fluxes(channel &c);
void jump_rates(channel &c, int32_t from, int32_t to);
void imposed_fluxes(channel &c);
void imposed_fluxes_range(channel &c, int32_t from, int32_t to); // those of elements in [from, to)

// The faces at steps of the bed (see "Steps of the bed" below), before the
// flux: the lower side's end carried onto the higher level; after it, the
// ends given back, the lower elements' momentum completed and dt lowered
// where a carried end stands deeper than its own (returned).
void step_faces(channel &c);
double step_corrections(channel &c, double dt);

// The state (h', u') that an end (h, u) has on a level `rise` above it with
// its discharge and its energy (see "Steps of the bed").
void carried_state(double h, double u, double rise, double g, double &o_h, double &o_u);

// Q' += [(g/2) h1^2 - (g/2) h0^2 - (g/2) (h0 + h1) (w1 - w0)] / dx.
void bed_slope_source(channel &c);
void bed_slope_range(channel &c, int32_t from, int32_t to);

// A wide channel's completion of the momentum rate and its source (see
// "Channels of varying width"); at first order only the face terms.
void width_source(channel &c);
void width_source_range(channel &c, int32_t from, int32_t to);

// A wide channel's step: dt lowered to every element's (CFL 0.5 dx_k / s_k) rho_k.
double width_courant(const channel &c, double dt);
double width_courant_range(const channel &c, double dt, int32_t from, int32_t to);

// The lateral inflows at time t added to the area rates; their total rate
// into c.lateral_inflow. In pieces: each inflow's rate at t (o_values, one
// per inflow) and their total (returned), and the rates added to the
// elements in [from, to), inflow by inflow.
void lateral_sources(channel &c, double t);
double lateral_rates(const channel &c, double t, double *o_values);
void lateral_sources_range(channel &c, const double *values, int32_t from, int32_t to);

// (inflow, outflow): complete mass fluxes M + J at faces 0 and N; the
// inflow includes the lateral inflows of the last evaluation.
void boundary_fluxes(const channel &c, double &o_inflow, double &o_outflow);

// Smallest Courant limit and its element (-1 and inf when none).
void courant_limit(const channel &c, double &o_dt, int64_t &o_element);

// Its pieces: the limits of the elements in [from, to) into `limits`,
// their smallest folded into io_best and whether any moves into io_moving;
// then, once every range is done, the first element with the smallest.
void courant_limits_range(const channel &c, int32_t from, int32_t to, double &io_best, bool &io_moving);
void courant_pick(const channel &c, double best, bool moving, double &o_dt, int64_t &o_element);

// Stored volume: the sum of A_k dx_k over each block of ELEMENT_BLOCK
// elements in element order, and the blocks' sums in block order (the
// blocks of the threaded sweep, so that the passes in blocks form the same
// sum on any number of threads); volume_range is one block's sum.
constexpr int32_t ELEMENT_BLOCK = 512;
double volume(const channel &c);
double volume_range(const channel &c, int32_t from, int32_t to);

// U += dt U', the checks (finite, not negative beyond round-off; round-off
// negatives set to 0), then friction and (unless derive is false, for a
// stage whose derived values nobody reads) the derived values; with films,
// film_bound last (film_heads must have been formed from the state before).
int advance(channel &c, double dt, double t_end, error &o_error, bool derive = true, bool films = false);

// Thin films keep what gravity gives them. A film element (the
// reconstruction's: wet, supercritical, u^2 > g h, and thinner than its fall
// of bed, h < |z_1 - z_0|) has its water fall through the element by less
// than its own depth's worth of pressure; over it the Bernoulli head
// H = u^2 / 2 + g (z + h) of the water is all but conserved along its path
// (dH/dt = g dh/dt following the water, the pressure's share). Water that a
// finite volume keeps in a draining element (the thinning tail of a film,
// which the exact flow has already carried on) would meanwhile take the
// bed-slope source's g |dz/dx| every second, as if it were still falling,
// and the element's H grows without bound. So after a stage the film
// elements' heads are held to the largest of the stage's state
//   H_max = max(H_k, H_j for each neighbour j (element or slot) whose
//           velocity points into k),
// raised by the pressure's share g (h - h_y) where the depth rose from h_y
// to h: |q| <= h sqrt(2 (H_max - g (z + min(h, h_y)))) (0 where that is not
// positive); over a stage of Courant number dt s / dx <= 1 all the water in
// k at its end was in k or such a neighbour at its start, which is the
// bound of the exact flow (to first order in dt: the head follows the water
// but for g dh/dt). The bound only lowers |q|: no
// height changes (positivity and mass as before), still water and steady
// states (H_new = H_k) are never touched, and every film element's head stays
// below the largest head it started from.
// At second order (the first order's staircase bed gives a film only its own
// pressure, not the bed-slope source), film_heads writes H_max of the film
// elements in [from, to) into o_top (+inf elsewhere; N entries, element k's
// at k: the stage jumps once the sources have read them, or the first row of
// `differences` once the vertex values are formed), from the state and slots
// before the update, and returns whether there is one; film_bound applies
// them to the updated state (and its derived velocity).
bool film_heads(channel &c, int32_t from, int32_t to, double *o_top);
void film_bound(channel &c, int32_t from, int32_t to, const double *top);

// U += dt U' for the elements in [from, to) (explicit_update: all), keeping
// the state before it; o_scale the largest area before, o_suspect whether
// a new value is not finite or is negative (then check says which).
void explicit_update(channel &c, double dt, double &o_scale, bool &o_suspect);
void explicit_update_range(channel &c, double dt, int32_t from, int32_t to, double &o_scale, bool &o_suspect);

// What advance does after the update and its checks, for the elements in
// [from, to) of a channel of rectangles: friction, and the derived values
// unless derive is false.
void friction_and_derived_range(channel &c, double dt, bool derive, int32_t from, int32_t to);

// The finite and positivity checks alone (scale: largest area before the update).
int check(channel &c, double dt, double t_end, double scale, error &o_error);

// Friction over a stage of dt (friction_stage per element, per unit width:
// q = Q / b, h = A / b, from the state before the update), with the
// rectangle's hydraulic radius A / P when hydraulic_radius (R = h otherwise).
void friction(channel &c, double dt);
void friction_range(channel &c, double dt, int32_t from, int32_t to);

// o_a = a and o_q = q, N entries each.
void copy_pair(int32_t n, const double *a, const double *q, double *o_a, double *o_q);

// RK2's bookkeeping: keep the state, go back to it, and average the state
// with the kept one.
void save(channel &c);
void restore(channel &c);
void average_with_saved(channel &c);
void average_with_saved_range(channel &c, int32_t from, int32_t to); // without the derived values

// a = s + w (a - s) for area and discharge, s the kept state: a stage of
// SSP-RK3 (w = 1/4, then 2/3); exact where the two states are equal, and
// non-negative where both are.
void combine_with_saved(channel &c, double w);
void combine_with_saved_range(channel &c, double w, int32_t from, int32_t to); // without the derived values

// ---- channels of cross sections (section_flow.cpp) ---------------------------

// The arrays of bed, height and width (ends and slots) that the module's
// sweep reads: the channel's own, or for a channel of sections a bed of 0,
// the heights A* / T* and widths of 1 (see section_flow.cpp).
struct module_inputs {
    const double *elevation, *height, *width;
    const double *elevation_boundary, *height_boundary, *width_boundary;
};

inline module_inputs module_inputs_of(const channel &c)
{
    if (c.sec.active) {
        const section_flow &s = c.sec;
        return {s.zeros, s.module_height, s.ones, s.zeros_boundary, s.module_height_boundary, s.ones_boundary};
    }
    return {c.elevation.vertex, c.height.vertex, c.width.vertex,
            c.elevation.boundary, c.height.boundary, c.width.boundary};
}

// The faces from .. to - 1 between elements, and faces 0 and N, of a channel
// of sections: what face_range and boundary_faces do for rectangles.
void section_face_range(channel &c, int32_t from, int32_t to);
void section_boundary_faces(channel &c);

// The momentum rate's completion and source of a channel of sections.
void section_source(channel &c);

// dt lowered to every element's (CFL 0.5 dx_k / s_k) rho_k; writes rho_k.
double section_courant(const channel &c, double dt);

// h_k = depth of A_k in the element's table, T_k, u_k = (Q_k / A_k) h^2 / (h^2 + h0).
void section_derived(channel &c);

// Friction over a stage of dt by the elements' conveyances, then (derive)
// the derived values.
void section_friction(channel &c, double dt, bool derive);

// The complete mass flux (m^3/s, +x) of the face of slot `side` with the
// slot holding `ghost`, as the section face pass forms it, and its largest
// wave speed times its top width.
void section_end_face(const channel &c, int side, const end_state &ghost, double &o_flux, double &o_speed);

// The width by which a slot's discharges per unit width are taken: the
// end face's A(h) / h at the inside depth h (its top width at h = 0, 1
// where that is 0 too).
double section_end_width(const channel &c, int slot, double h);

} // namespace engine

#endif
