// The one-stage scheme's passes and its step (see hancock.hpp).
#include "hancock.hpp"

#include "passes_inline.hpp"

#include "threads.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace engine {

namespace {

// The smallest of dt and the Courant limits C dx / (|u| + sqrt(g h)) (times
// rho in a wide channel) of elements k .. k + 3 or k alone, an element that
// does not move (|u| + sqrt(g h) not above epsilon) left out. The speeds
// sqrt(g h) go into `limits` (scratch until the sweep's Courant limits),
// for spread_limit.
template <class V> ENGINE_INLINE V lowest_limit(const channel &c, int32_t k, double courant, V dt)
{
    using namespace lanes;
    const V h = load(c.height.centroid + k, V()), u = load(c.velocity.centroid + k, V());
    const V celerity = root(splat<V>(c.g) * h);
    store(c.limits + k, celerity);
    const V s = magnitude(u) + celerity;
    V limit = splat<V>(courant) * load(c.lengths + k, V()) / s;
    if (c.wide) {
        limit = limit * load(c.width_factor + k, V());
    }
    limit = select(s > splat<V>(c.epsilon), limit, dt);
    return select(limit < dt, limit, dt);
}

// The smallest of dt and the spreading limits HANCOCK_SPREAD dx / d of faces
// j + 1/2 .. j + 7/2 or j + 1/2 alone, between elements j and j + 1 (dx the
// shorter of the two): d the smaller of (u_1 - u_0) + |c_1 - c_0|, the
// larger of the increases of u - c and of u + c across the face, and
// 3 |c_1 - c_0|, what a rarefaction wave's speeds part by (u -+ 2 c is
// constant across it), where d is positive, both elements are wet and one
// is subcritical (|u| < c). (A film that speeds up down a slope parts its
// speeds by its velocity alone, and over a ripple of the bed by its depth
// too.)
// c0 and c1 are sqrt(g h) of elements j and j + 1.
template <class V> ENGINE_INLINE V spread_limit(const channel &c, int32_t j, V c0, V c1, V dt)
{
    using namespace lanes;
    const V h0 = load(c.height.centroid + j, V()), h1 = load(c.height.centroid + j + 1, V());
    const V u0 = load(c.velocity.centroid + j, V()), u1 = load(c.velocity.centroid + j + 1, V());
    const V epsilon = splat<V>(c.epsilon);
    const V dc = magnitude(c1 - c0);
    const V parting = (u1 - u0) + dc, wave = splat<V>(3.0) * dc;
    const V d = select(wave < parting, wave, parting);
    const V l0 = load(c.lengths + j, V()), l1 = load(c.lengths + j + 1, V());
    const V limit = splat<V>(HANCOCK_SPREAD) * select(l1 < l0, l1, l0) / d;
    const auto slow = (magnitude(u0) < c0) | (magnitude(u1) < c1);
    const auto spreads = (h0 >= epsilon) & (h1 >= epsilon) & slow & (d > splat<V>(0.0)) & (limit < dt);
    return select(spreads, limit, dt);
}

} // namespace

ENGINE_VECTOR_CLONES double centroid_step(const channel &c, double bound, int32_t from, int32_t to)
{
    // a minimum of positive limits does not depend on the order it is
    // formed in: the lanes, then the lanes in order, then the rest
    const double courant = 0.5 * c.cfl;
    double dt = bound;
    int32_t k = from;
    if (to - from >= lanes::width) {
        lanes::vec4 lowest = lanes::splat<lanes::vec4>(bound);
        for (; k + lanes::width <= to; k += lanes::width) {
            lowest = lowest_limit(c, k, courant, lowest);
        }
        for (int l = 0; l < lanes::width; ++l) {
            dt = lowest[l] < dt ? lowest[l] : dt;
        }
    }
    for (; k < to; ++k) {
        dt = lowest_limit(c, k, courant, dt);
    }
    // the faces from element from's end 1 on, the last element's end 1 (a
    // slot) left out; a face between two blocks is its left element's, and
    // the right element's speed there is formed again (another block's pass
    // may not have stored it yet)
    const int32_t faces = to < c.n ? to : c.n - 1;
    const double *celerity = c.limits;
    int32_t j = from;
    if (faces - from > lanes::width) {
        using lanes::load;
        lanes::vec4 lowest = lanes::splat<lanes::vec4>(dt);
        for (; j + lanes::width < to && j + lanes::width <= faces; j += lanes::width) {
            lowest = spread_limit(c, j, load(celerity + j, lanes::vec4()), load(celerity + j + 1, lanes::vec4()),
                                  lowest);
        }
        for (int l = 0; l < lanes::width; ++l) {
            dt = lowest[l] < dt ? lowest[l] : dt;
        }
    }
    for (; j < faces; ++j) {
        const double next = j + 1 < to ? celerity[j + 1] : std::sqrt(c.g * c.height.centroid[j + 1]);
        dt = spread_limit(c, j, celerity[j], next, dt);
    }
    return dt;
}

namespace {

// e^-z and (1 - e^-z) / z (1 at z = 0), from one expm1.
inline void relaxation(double z, double &o_decay, double &o_mean)
{
    if (z == 0.0) {
        o_decay = 1.0;
        o_mean = 1.0;
        return;
    }
    const double m = std::expm1(-z);
    o_decay = 1.0 + m;
    o_mean = -m / z;
}

} // namespace

void friction_step(channel &c, double dt, double dt0, int32_t from, int32_t to)
{
    if (!c.rough) {
        return;
    }
    const double *a = c.area.centroid, *b = c.width.centroid, *kf = c.friction;
    const double *a_start = c.area_before, *q_start = c.discharge_before;
    const double *ra = c.area.update, *rq = c.discharge.update;
    double *q = c.discharge.centroid;
    const double epsilon = c.epsilon, half = 0.5 * dt0;
    for (int32_t k = from; k < to; ++k) {
        if (!(kf[k] > 0.0)) {
            continue;
        }
        const double h = a[k] / b[k];
        if (!(h >= epsilon)) {
            q[k] = 0.0;
            continue;
        }
        const double twice = 2.0 * h;
        const double qn = q_start[k], hn = a_start[k] / b[k];
        // the discharge at t + dt0 / 2: the start's friction coefficient
        // held over the half step
        const double hf_start = hn >= epsilon ? (twice < hn ? twice : hn) : h;
        double decay, mean;
        relaxation(friction_z(half, kf[k], qn / b[k], hf_start, c.friction_law, c.hydraulic_radius, b[k]), decay,
                   mean);
        const double q_middle = qn * decay + half * (mean * rq[k]);
        const double h_middle = (a_start[k] + half * ra[k]) / b[k];
        const double hf = h_middle >= epsilon ? (twice < h_middle ? twice : h_middle) : h;
        relaxation(friction_z(dt, kf[k], q_middle / b[k], hf, c.friction_law, c.hydraulic_radius, b[k]), decay,
                   mean);
        q[k] = qn * decay + dt * (mean * rq[k]);
    }
}

namespace {

// Whether any lane of a comparison's mask is set.
ENGINE_INLINE bool any_lane(bool m) { return m; }
ENGINE_INLINE bool any_lane(lanes::mask4 m) { return (m[0] | m[1] | m[2] | m[3]) != 0; }

// Lane l of x set to value (x itself for a double).
ENGINE_INLINE void set_lane(double &x, int, double value) { x = value; }
ENGINE_INLINE void set_lane(lanes::vec4 &x, int l, double value) { x[l] = value; }

// The predictor of elements k .. k + 3 or k alone (see predict): every
// quantity is formed in every lane and chosen, lane by lane, as the scalar
// branches choose it; an element with a dry end keeps its vertex values.
template <class V>
ENGINE_INLINE void predict_elements(channel &c, int32_t k, double dt0, const double *lateral_half)
{
    using namespace lanes;
    const V zero = splat<V>(0.0), one = splat<V>(1.0), epsilon = splat<V>(c.epsilon);
    const std::ptrdiff_t v = 2 * static_cast<std::ptrdiff_t>(k);
    V h0, h1, u0, u1, a0, a1;
    load_pairs(c.height.vertex + v, h0, h1);
    load_pairs(c.velocity.vertex + v, u0, u1);
    load_pairs(c.area.vertex + v, a0, a1);
    const auto wet = (h0 >= epsilon) & (h1 >= epsilon);
    const V q0 = h0 * u0, q1 = h1 * u1;
    V mass, momentum;
    if (c.wide) {
        const V b0 = load(c.face_width + k, V()), b1 = load(c.face_width + k + 1, V());
        const V b = load(c.width.centroid + k, V());
        mass = (b1 * q1 - b0 * q0) / b;
        momentum = (b1 * q1 * u1 - b0 * q0 * u0) / b;
    } else {
        mass = q1 - q0;
        momentum = q1 * u1 - q0 * u0;
    }
    momentum = momentum + splat<V>(0.5 * c.g) * (h0 + h1) * load(c.stage_jump + k, V());
    const V half = splat<V>(0.5 * dt0) / load(c.lengths + k, V());
    V dh = -(half * mass);
    if (lateral_half != nullptr) {
        dh = dh + load(lateral_half + k, V());
    }
    const V dq = -(half * momentum);
    // theta: the largest in [0, 1] that keeps both ends non-negative (the
    // quotients only where a lane takes them: they are rare, at drying
    // ends); the update's positivity is kept after the sweep (keep_positive)
    const V low = select(h0 < h1, h0, h1);
    const auto drains = low + dh < zero;
    const V falling = any_lane(drains) ? select(drains, low / -dh, one) : one;
    const V theta = select(dh < zero, falling, one);
    const V p0 = h0 + theta * dh, p1 = h1 + theta * dh;
    const V e0 = select(zero > p0, zero, p0), e1 = select(zero > p1, zero, p1);
    V m0 = q0 + theta * dq, m1 = q1 + theta * dq;
    if (c.rough) {
        V z = zero;
        int any = 0;
        for (int l = 0; l < static_cast<int>(sizeof(V) / sizeof(double)); ++l) {
            const int32_t e = k + l;
            const double hc = c.height.centroid[e];
            if (c.friction[e] > 0.0 && hc >= c.epsilon) {
                const double b = c.width.centroid[e];
                set_lane(z, l, friction_z(0.5 * dt0, c.friction[e], c.discharge.centroid[e] / b, hc,
                                          c.friction_law, c.hydraulic_radius, b));
                any = 1;
            }
        }
        if (any) {
            // friction over the half step, its coefficient the element's
            // own: q* = q_e + dq - (dt0 / 2) K q*
            const auto rough = z != zero;
            m0 = select(rough, m0 / (one + z), m0);
            m1 = select(rough, m1 / (one + z), m1);
        }
    }
    const V h_small = splat<V>(c.h0);
    const V w0 = select(e0 >= epsilon, m0 * e0 / (e0 * e0 + h_small), zero);
    const V w1 = select(e1 >= epsilon, m1 * e1 / (e1 * e1 + h_small), zero);
    store_pairs(c.height.vertex + v, select(wet, e0, h0), select(wet, e1, h1));
    store_pairs(c.area.vertex + v, select(wet, e0, a0), select(wet, e1, a1));
    store_pairs(c.velocity.vertex + v, select(wet, w0, u0), select(wet, w1, u1));
}

} // namespace

ENGINE_VECTOR_CLONES void predict(channel &c, double dt0, const double *lateral_half, int32_t from, int32_t to)
{
    if (c.order != 2) {
        return;
    }
    int32_t k = from;
    for (; k + lanes::width <= to; k += lanes::width) {
        predict_elements<lanes::vec4>(c, k, dt0, lateral_half);
    }
    for (; k < to; ++k) {
        predict_elements<double>(c, k, dt0, lateral_half);
    }
}

namespace {

// Each part's lateral inflows at time t over tau, as an increase of height
// per element, into the part's first_area_rate (which the one-stage scheme
// does not otherwise use); null where the part has none.
const double *lateral_heights(channel &c, double t, double tau)
{
    if (c.lateral_count == 0) {
        return nullptr;
    }
    double *r = c.first_area_rate;
    for (int32_t k = 0; k < c.n; ++k) {
        r[k] = 0.0;
    }
    for (int32_t j = 0; j < c.lateral_count; ++j) {
        const lateral &l = c.laterals[j];
        const double value = series_at(l.rate, t);
        for (int32_t i = 0; i < l.count; ++i) {
            const int32_t k = l.first + i;
            r[k] = r[k] + tau * (value * l.share[i]) / c.width.centroid[k];
        }
    }
    return r;
}

// The predictor's step of a model in which no element moves (a dry
// channel, estimate infinite, max_dt too): the step's limit.
inline double still_step(double dt0, double limit)
{
    return dt0 < std::numeric_limits<double>::infinity() ? dt0 : limit;
}

// The momentum source of the elements in [from, to).
void sources(channel &c, int32_t from, int32_t to)
{
    if (c.wide) {
        width_source_range(c, from, to);
    } else if (c.order == 2) {
        bed_slope_range(c, from, to);
    }
}

// The flux of every part and what completes it. Per element the rates are
// summed in this order: the module's, the jump term, the source, an imposed
// flux, the lateral inflows; the fused step keeps it.
int hancock_rates(model &m, flux_sweep sweep, double t, double bound, double &o_dt, error &o_error)
{
    const double dt = sweep_parts(m, sweep, bound);
    if (flux_step(m, dt, t, o_dt, o_error) != OK) {
        return FLUX_STEP;
    }
    structure_fluxes(m, dt);
    for (channel &c : m.parts) {
        jump_rates(c, 0, c.n);
        sources(c, 0, c.n);
        imposed_fluxes(c);
        if (c.lateral_count > 0) {
            lateral_sources(c, t);
        }
    }
    structure_levels(m, dt);
    junction_rates(m);
    return OK;
}

// The update U <- U + dt U' without the stage friction of the other schemes
// (hancock splits it off); the flag is the model's again on every return.
struct without_stage_friction {
    channel &c;
    const bool rough;
    explicit without_stage_friction(channel &whole) : c(whole), rough(whole.rough) { c.rough = false; }
    ~without_stage_friction() { c.rough = rough; }
};

// What one step did, whichever way it was taken.
struct step_parts {
    double dt0, dt, courant_dt, in, out;
    int64_t element;
};

// Whether the step the sweep gave (io_dt) keeps to HANCOCK_RETRY of the
// predictor's dt0; if it does, it is held to limit (an output time). Both
// steps go into o_parts, the one tried where it is refused.
bool accepted(double dt0, double limit, double &io_dt, step_parts &o_parts)
{
    o_parts.dt0 = dt0;
    o_parts.dt = io_dt;
    if (io_dt < HANCOCK_RETRY * dt0) {
        return false;
    }
    io_dt = limit < io_dt ? limit : io_dt;
    o_parts.dt = io_dt;
    return true;
}

// The vertex values of the marked elements of the whole (a view of every
// part's arrays) set to their means: both ends take the element's h, u and
// bed (the first-order reconstruction), and no stage jump.
void constant_where(channel &c, const std::vector<char> &marked)
{
    for (int32_t k = 0; k < c.n; ++k) {
        if (marked[k] == 0) {
            continue;
        }
        const std::ptrdiff_t v = 2 * static_cast<std::ptrdiff_t>(k);
        for (std::ptrdiff_t e = v; e < v + 2; ++e) {
            c.height.vertex[e] = c.height.centroid[k];
            c.area.vertex[e] = c.height.centroid[k];
            c.velocity.vertex[e] = c.velocity.centroid[k];
            c.elevation.vertex[e] = c.elevation.centroid[k];
        }
        c.stage_jump[k] = 0.0;
    }
}

// The update's positivity, a posteriori. Every element whose area
// A + dt A' would fall below 0 is marked, and the step's faces are formed
// again with the marked elements' vertex values at their means (the slots
// are kept): the flux at each face is then that of first order from a marked
// side, and a marked element loses at most dt S / dx <= C of its water (S its
// faces' largest speed bound; see the guide's numerics page). The new rates
// may take another element below 0; it is marked in turn, until none is
// left (at most N rounds, each marking one more). The state is the step's
// start (t); the rates of the last round are the ones left in the updates.
// OK, an error, or -1 when the new faces' speeds need a shorter step than dt
// (the sweep's step in o_dt): the step is then taken again.
int keep_positive(model &m, flux_sweep sweep, double t, double dt0, double dt, double &o_dt, error &o_error)
{
    channel &w = m.whole;
    std::vector<char> marked;
    for (;;) {
        bool any = false;
        for (int32_t k = 0; k < w.n; ++k) {
            // (the very expression of the update, so that its bits decide)
            const double an = w.area.centroid[k] + dt * w.area.update[k];
            if (an < 0.0 && (marked.empty() || marked[k] == 0)) {
                if (marked.empty()) {
                    marked.assign(static_cast<std::size_t>(w.n), 0);
                }
                marked[k] = 1;
                any = true;
            }
        }
        if (!any) {
            return OK;
        }
        // (h and u from the start's A and Q, whichever path took the step)
        update_derived(w);
        for (channel &c : m.parts) {
            reconstruct(c);
            predict(c, dt0, lateral_heights(c, t, 0.5 * dt0), 0, c.n);
        }
        constant_where(w, marked);
        for (channel &c : m.parts) {
            face_states(c);
        }
        double step;
        const int code = hancock_rates(m, sweep, t + 0.5 * dt0, dt0, step, o_error);
        if (code != OK) {
            return code;
        }
        if (step < dt) {
            o_dt = step;
            return -1;
        }
    }
}

// The end of a step from the state at t, once the rates are formed and dt
// accepted, pass by pass: the update's positivity, the books, the update,
// friction. OK, an error, or -1 (keep_positive's step in o_parts.dt).
int finish_step(model &m, flux_sweep sweep, double t, double dt0, double dt, step_parts &o_parts, error &o_error)
{
    int code = keep_positive(m, sweep, t, dt0, dt, o_parts.dt, o_error);
    if (code != OK) {
        return code;
    }
    courant_limit(m, o_parts.courant_dt, o_parts.element);
    boundary_fluxes(m, o_parts.in, o_parts.out);
    {
        const without_stage_friction smooth{m.whole};
        if ((code = advance(m, dt, t + dt, o_error, !smooth.rough)) != OK) {
            return code;
        }
    }
    if (m.whole.rough) {
        friction_step(m.whole, dt, dt0, 0, m.whole.n);
        update_derived(m.whole);
    }
    return OK;
}

// A step over the model pass by pass; OK, an error, or -1 when the sweep
// gave less than HANCOCK_RETRY dt0 or keep_positive a shorter step (the
// step in o_parts.dt).
int passes_step(model &m, flux_sweep sweep, double t, double bound, double limit, step_parts &o_parts,
                error &o_error)
{
    double dt0 = bound;
    for (const channel &c : m.parts) {
        dt0 = centroid_step(c, dt0, 0, c.n);
    }
    dt0 = still_step(dt0, limit);
    for (channel &c : m.parts) {
        c.sharpen = false;
        reconstruct(c);
        predict(c, dt0, lateral_heights(c, t, 0.5 * dt0), 0, c.n);
    }
    const double middle = t + 0.5 * dt0;
    int code = fill_slots(m, middle, o_error);
    if (code != OK) {
        return code;
    }
    for (channel &c : m.parts) {
        face_states(c);
    }
    double dt;
    if ((code = hancock_rates(m, sweep, middle, dt0, dt, o_error)) != OK) {
        return code;
    }
    if (!accepted(dt0, limit, dt, o_parts)) {
        return -1;
    }
    return finish_step(m, sweep, t, dt0, dt, o_parts, o_error);
}

// The same step of a single channel (one part, no junction or structure)
// in the sweep's blocks: every pass but the slots runs block by block on the
// pool, and the passes that meet between two flux sweeps are fused so that
// a block's arrays are still in cache. Each element sees the same
// operations in the same order as in passes_step, and every reduction is a
// minimum, a maximum or a flag, so that the results are passes_step's bit
// for bit on any number of threads.
struct fused {
    model &m;
    channel &c;      // the one part (its arrays are the whole's)
    channel &whole;  // the element passes' view, with the model's friction
    sweep_blocks &s;
    flux_sweep sweep;
    double dt0 = 0.0, dt = 0.0;
    const double *lateral_half = nullptr;
    // per block
    std::vector<double> estimate, best, width_dt, scale, seconds;
    std::vector<char> moving, suspect, films;

    fused(model &model_, sweep_blocks &blocks, flux_sweep sweep_)
        : m(model_), c(model_.parts[0]), whole(model_.whole), s(blocks), sweep(sweep_), estimate(blocks.count), best(blocks.count),
          width_dt(blocks.count), scale(blocks.count), seconds(blocks.count), moving(blocks.count),
          suspect(blocks.count), films(blocks.count)
    {
    }

    int32_t first(int32_t b) const { return b * sweep_blocks::BLOCK; }
    int32_t last(int32_t b) const
    {
        return first(b) + sweep_blocks::BLOCK < c.n ? first(b) + sweep_blocks::BLOCK : c.n;
    }

    template <void (fused::*Phase)(int32_t)> void run()
    {
        for_each_block(s, [](void *context, int32_t b) { (static_cast<fused *>(context)->*Phase)(b); }, this);
    }

    void estimate_block(int32_t b)
    {
        estimate[b] = centroid_step(c, std::numeric_limits<double>::infinity(), first(b), last(b));
    }
    void estimate_and_differences_block(int32_t b)
    {
        estimate_block(b);
        differences_block(b);
    }
    void differences_block(int32_t b) { reconstruct_range(c, first(b), last(b), true); }
    void vertices_block(int32_t b)
    {
        reconstruct_range(c, first(b), last(b), false);
        predict(c, dt0, lateral_half, first(b), last(b));
        face_states_range(c, first(b) + 1, last(b));
    }
    void sweep_and_rates_block(int32_t b)
    {
        const auto start = std::chrono::steady_clock::now();
        sweep_block(c, s, sweep, b);
        seconds[b] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        jump_rates(c, first(b), last(b));
        sources(c, first(b), last(b));
        // (the sources have read the block's stage jumps; the heads read the
        // state before the update, which no block writes until update_block)
        films[b] = film_heads(c, first(b), last(b), c.stage_jump);
        if (c.wide) {
            width_dt[b] = width_courant_range(c, std::numeric_limits<double>::infinity(), first(b), last(b));
        }
        double lowest = std::numeric_limits<double>::infinity();
        bool any = false;
        courant_limits_range(c, first(b), last(b), lowest, any);
        best[b] = lowest;
        moving[b] = any;
    }
    void update_block(int32_t b)
    {
        bool odd;
        explicit_update_range(whole, dt, first(b), last(b), scale[b], odd);
        suspect[b] = odd;
        if (!odd) {
            finish_block(b);
        }
    }
    void finish_block(int32_t b)
    {
        // as passes_step: the films' bound on the update, then friction
        if (films[b]) {
            film_bound(whole, first(b), last(b), whole.stage_jump);
        }
        friction_step(whole, dt, dt0, first(b), last(b));
        update_derived_range(whole, first(b), last(b));
    }

    int step(double t, double bound, double limit, step_parts &o_parts, error &o_error)
    {
        c.sharpen = false;
        run<&fused::estimate_and_differences_block>();
        dt0 = bound;
        for (int32_t b = 0; b < s.count; ++b) {
            dt0 = estimate[b] < dt0 ? estimate[b] : dt0;
        }
        dt0 = still_step(dt0, limit);
        lateral_half = lateral_heights(c, t, 0.5 * dt0);
        run<&fused::vertices_block>();
        for (int32_t b = 1; b < s.count; ++b) {
            face_states_range(c, first(b), first(b) + 1);
        }
        const double middle = t + 0.5 * dt0;
        int code = fill_slots(m, middle, o_error);
        if (code != OK) {
            return code;
        }
        boundary_face_states(c);
        const double bound_after = balance_junctions(m, dt0);
        run<&fused::sweep_and_rates_block>();
        double step = combined_step(s, bound_after);
        ++c.sweeps;
        double lowest = std::numeric_limits<double>::infinity();
        bool any = false;
        for (int32_t b = 0; b < s.count; ++b) {
            c.sweep_seconds += seconds[b];
            if (c.wide) {
                step = width_dt[b] > step ? step : width_dt[b];
            }
            lowest = best[b] < lowest ? best[b] : lowest;
            any = any || moving[b] != 0;
        }
        if (flux_step(m, step, middle, dt, o_error) != OK) {
            return FLUX_STEP;
        }
        imposed_fluxes(c);
        if (c.lateral_count > 0) {
            lateral_sources(c, middle);
        }
        if (!accepted(dt0, limit, dt, o_parts)) {
            return -1;
        }
        courant_pick(c, lowest, any, o_parts.courant_dt, o_parts.element);
        boundary_fluxes(m, o_parts.in, o_parts.out);
        run<&fused::update_block>();
        double largest = scale[0];
        bool odd = false, negative = false;
        for (int32_t b = 0; b < s.count; ++b) {
            largest = lanes::max_of(largest, scale[b]);
            odd = odd || suspect[b] != 0;
        }
        if (odd) {
            for (int32_t k = 0; k < c.n && !negative; ++k) {
                negative = c.area.centroid[k] < 0.0;
            }
        }
        if (negative) {
            // back to the start, and the rest of the step pass by pass
            copy_pair(c.n, c.area_before, c.discharge_before, c.area.centroid, c.discharge.centroid);
            update_derived(whole);
            return finish_step(m, sweep, t, dt0, dt, o_parts, o_error);
        }
        if (odd) {
            if ((code = check(whole, dt, t + dt, largest, o_error)) != OK) {
                return code;
            }
            for (int32_t b = 0; b < s.count; ++b) {
                if (suspect[b]) {
                    finish_block(b);
                }
            }
        }
        return OK;
    }
};

} // namespace

int hancock_step(model &m, flux_sweep sweep, int max_retries, double t, double limit, double max_dt, double v0,
                 step_record &o_record, error &o_error)
{
    m.whole.sharpen = false;
    // (steps of the bed carry their faces' ends over the whole sweep)
    const bool blocked = m.blocked_passes && m.parts.size() == 1 && !m.parts[0].stepped && m.junctions.empty() && m.structures.empty() &&
                         m.parts[0].blocks != nullptr;
    std::unique_ptr<fused> pipeline(blocked ? new fused(m, *m.parts[0].blocks, sweep) : nullptr);
    // the predictor's step is the state's own (the estimate, max_dt), never
    // the shorter one that lands on an output time: see hancock.hpp
    double bound = max_dt;
    for (int attempt = 0; attempt < max_retries; ++attempt) {
        // nothing moves the state before the update: a retry starts from it
        step_parts p{};
        const int code = pipeline ? pipeline->step(t, bound, limit, p, o_error)
                                  : passes_step(m, sweep, t, bound, limit, p, o_error);
        if (code < 0) {
            bound = p.dt;
            continue;
        }
        if (code != OK) {
            return code;
        }
        const double v1 = volume(m);
        o_record = {t + p.dt, p.dt, p.courant_dt, p.element, !(p.dt >= limit), p.dt * p.in, p.dt * p.out, v1,
                    (v1 - v0) - (p.dt * p.in - p.dt * p.out), p.in, p.out};
        return OK;
    }
    o_error = {NO_STABLE_STEP, -1, bound, t, bound};
    return NO_STABLE_STEP;
}

int hancock_step_rates(model &m, flux_sweep sweep, int max_retries, double t, double max_dt, error &o_error)
{
    channel &c = m.whole;
    const double last_dt = *m.last_dt;
    save(m);
    step_record r{};
    const int code = hancock_step(m, sweep, max_retries, t, max_dt, max_dt, volume(m), r, o_error);
    if (code == OK) {
        for (int32_t k = 0; k < c.n; ++k) {
            c.area.update[k] = (c.area.centroid[k] - c.saved_area[k]) / r.dt;
            c.discharge.update[k] = (c.discharge.centroid[k] - c.saved_discharge[k]) / r.dt;
        }
    }
    restore(m);
    *m.last_dt = last_dt;
    return code;
}

} // namespace engine
