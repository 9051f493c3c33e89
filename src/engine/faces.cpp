// The faces, the module's sweep and what completes it: the mass flux's
// jump term, the imposed fluxes, the sources, the Courant limits (see
// passes.hpp).
#include "passes_inline.hpp"
#include "threads.hpp"

#include <chrono>
#include <limits>
#include <vector>

namespace engine {

void face_flux_and_speed(const end_state &left, const end_state &right, double g, double epsilon,
                         double &o_flux, double &o_speed)
{
    double ql, qr, jump, unused0 = 0.0, unused1 = 0.0;
    face_state<false, double>(left.z, left.h, left.u, right.z, right.h, right.u, 1.0, g, epsilon, ql, qr,
                              jump, o_flux, unused0, unused1);
    // the speeds of the face's reconstructed heights, as face_state forms them
    const double zmax = left.z > right.z ? left.z : right.z;
    const double hsl = at_least_zero(left.z + left.h - zmax), hsr = at_least_zero(right.z + right.h - zmax);
    const double cl = std::sqrt(g * hsl), cr = std::sqrt(g * hsr);
    double sp = left.u + cl > right.u + cr ? left.u + cl : right.u + cr;
    sp = at_least_zero(sp);
    double sm = right.u - cr > left.u - cl ? left.u - cl : right.u - cr;
    sm = sm > 0.0 ? 0.0 : sm;
    o_speed = sp > -sm ? sp : -sm;
}

double flux(channel &c, flux_sweep sweep, double bound)
{
    // The sweep's own time is kept, so that a profile can tell it from the
    // rest of the step (two clock reads per sweep, some 40 ns).
    const auto start = std::chrono::steady_clock::now();
    const module_inputs in = module_inputs_of(c);
    const double dt = c.blocks != nullptr && c.blocks->threads > 1 ? blocked_flux(c, *c.blocks, sweep, bound)
                      : sweep.faces != nullptr && c.faced ? face_flux_range(c, sweep, bound, 0, c.n)
                      : sweep.elements(c.cfl, bound, c.epsilon, c.g, c.h0, c.neighbours, c.neighbour_vertices,
                 c.normals, c.lengths, c.area.vertex, c.discharge.vertex, in.elevation,
                 in.height, c.velocity.vertex, in.width, c.area.boundary,
                 c.discharge.boundary, in.elevation_boundary, in.height_boundary,
                 c.velocity.boundary, in.width_boundary, c.area.update, c.discharge.update, c.n,
                 c.max_speed);
    ++c.sweeps;
    c.sweep_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return dt;
}

double face_flux_range(channel &c, flux_sweep sweep, double bound, int32_t from, int32_t to)
{
    const module_inputs in = module_inputs_of(c);
    return sweep.faces(c.cfl, bound, c.epsilon, c.g, c.h0, c.lengths, c.area.vertex, c.discharge.vertex,
                       in.elevation, in.height, c.velocity.vertex, in.width, c.area.boundary, c.discharge.boundary,
                       in.elevation_boundary, in.height_boundary, c.velocity.boundary, in.width_boundary,
                       c.face_slots[0], c.face_slots[1], c.area.update, c.discharge.update, c.n, c.max_speed, from,
                       to);
}

void find_faces(channel &c)
{
    const int32_t n = c.n;
    bool faced = n > 0 && c.neighbours[0] < 0 && c.neighbours[2 * static_cast<std::ptrdiff_t>(n) - 1] < 0;
    for (int32_t k = 0; k < n && faced; ++k) {
        const std::ptrdiff_t e = 2 * static_cast<std::ptrdiff_t>(k);
        faced = (k == 0 || (c.neighbours[e] == k - 1 && c.neighbour_vertices[e] == 1)) &&
                (k == n - 1 || (c.neighbours[e + 1] == k + 1 && c.neighbour_vertices[e + 1] == 0));
    }
    c.faced = faced;
    c.face_slots[0] = faced ? -c.neighbours[0] - 1 : 0;
    c.face_slots[1] = faced ? -c.neighbours[2 * static_cast<std::ptrdiff_t>(n) - 1] - 1 : 0;
}

// Face f has element f - 1's end 1 (or slot 0) on its left and element f's
// end 0 (or slot 1) on its right.
ENGINE_VECTOR_CLONES void face_states(channel &c)
{
    face_range(c, 1, c.n);
    boundary_faces(c);
}

ENGINE_VECTOR_CLONES void face_states_range(channel &c, int32_t from, int32_t to)
{
    face_range(c, from, to);
}

void boundary_face_states(channel &c)
{
    boundary_faces(c);
}

void face_fluxes(channel &c)
{
    jump_rates(c, 0, c.n);
    imposed_fluxes(c);
}

namespace {

// A' -= (J_{k+1} - J_k) / dx_k for elements k .. k + 3 (or k alone).
template <class V> ENGINE_INLINE void jump_rate(channel &c, int32_t k)
{
    using lanes::load;
    const V rate = load(c.area.update + k, V());
    const V jumps = load(c.jump + k + 1, V()) - load(c.jump + k, V());
    lanes::store(c.area.update + k, rate - jumps / load(c.lengths + k, V()));
}

// Q' += [(g/2) h1^2 - (g/2) h0^2 - (g/2) (h0 + h1) (w1 - w0)] / dx for
// elements k .. k + 3 (or k alone).
template <class V> ENGINE_INLINE void bed_slope(channel &c, int32_t k)
{
    using lanes::load;
    V h0, h1;
    lanes::load_pairs(c.height.vertex + 2 * static_cast<std::ptrdiff_t>(k), h0, h1);
    const V g2 = lanes::splat<V>(c.g * 0.5);
    V s = g2 * h1 * h1 - g2 * h0 * h0 - g2 * (h0 + h1) * load(c.stage_jump + k, V());
    s = s / load(c.lengths + k, V());
    lanes::store(c.discharge.update + k, load(c.discharge.update + k, V()) + s);
}

// Per(c, k) over the elements in [from, to): four at a time, then the rest
// one by one (the same operations in every lane).
template <class Per> ENGINE_INLINE void over_elements(channel &c, int32_t from, int32_t to)
{
    int32_t k = from;
    for (; k + lanes::width <= to; k += lanes::width) {
        Per::template at<lanes::vec4>(c, k);
    }
    for (; k < to; ++k) {
        Per::template at<double>(c, k);
    }
}

struct jump_rate_of {
    template <class V> static ENGINE_INLINE void at(channel &c, int32_t k) { jump_rate<V>(c, k); }
};
struct bed_slope_of {
    template <class V> static ENGINE_INLINE void at(channel &c, int32_t k) { bed_slope<V>(c, k); }
};

} // namespace

ENGINE_VECTOR_CLONES void jump_rates(channel &c, int32_t from, int32_t to)
{
    over_elements<jump_rate_of>(c, from, to);
}

void imposed_fluxes(channel &c)
{
    imposed_fluxes_range(c, 0, c.n);
}

void imposed_fluxes_range(channel &c, int32_t from, int32_t to)
{
    const int32_t n = c.n;
    double *rate = c.area.update;
    // a boundary that imposes its discharge sets its face's whole mass flux
    if (c.has_imposed[0] && from == 0) {
        rate[0] = rate[0] + (c.imposed[0] - c.face_flux[0]) / c.lengths[0];
        c.face_flux[0] = c.imposed[0];
    }
    if (c.has_imposed[1] && to == n) {
        rate[n - 1] = rate[n - 1] - (c.imposed[1] - c.face_flux[n]) / c.lengths[n - 1];
        c.face_flux[n] = c.imposed[1];
    }
}

void bed_slope_source(channel &c)
{
    bed_slope_range(c, 0, c.n);
}

ENGINE_VECTOR_CLONES void bed_slope_range(channel &c, int32_t from, int32_t to)
{
    over_elements<bed_slope_of>(c, from, to);
}

void width_source(channel &c)
{
    width_source_range(c, 0, c.n);
}

void width_source_range(channel &c, int32_t from, int32_t to)
{
    const double g2 = c.g * 0.5;
    const double *hv = c.height.vertex, *b = c.width.centroid, *p = c.face_pressure;
    double *rate = c.discharge.update;
    for (int32_t k = from; k < to; ++k) {
        double s = p[2 * k + 2] - p[2 * k + 1];
        if (c.order == 2) {
            const double h0 = hv[2 * k], h1 = hv[2 * k + 1];
            s = s + (g2 * h1 * h1 - g2 * h0 * h0 - g2 * b[k] * (h0 + h1) * c.stage_jump[k]);
        }
        s = s / c.lengths[k];
        rate[k] = rate[k] + s;
    }
}

double width_courant(const channel &c, double dt)
{
    return width_courant_range(c, dt, 0, c.n);
}

double width_courant_range(const channel &c, double dt, int32_t from, int32_t to)
{
    const double *s = c.max_speed, *dx = c.lengths, *rho = c.width_factor;
    const double factor = c.cfl * 0.5;
    for (int32_t k = from; k < to; ++k) {
        if (s[k] > c.epsilon) {
            const double t = factor * dx[k] / s[k] * rho[k];
            if (!(t > dt)) {
                dt = t;
            }
        }
    }
    return dt;
}

void lateral_sources(channel &c, double t)
{
    std::vector<double> values(c.lateral_count);
    c.lateral_inflow = lateral_rates(c, t, values.data());
    lateral_sources_range(c, values.data(), 0, c.n);
}

double lateral_rates(const channel &c, double t, double *o_values)
{
    double total = 0.0;
    for (int32_t j = 0; j < c.lateral_count; ++j) {
        const lateral &l = c.laterals[j];
        o_values[j] = series_at(l.rate, t);
        total = total + o_values[j] * l.length;
    }
    return total;
}

void lateral_sources_range(channel &c, const double *values, int32_t from, int32_t to)
{
    double *rate = c.area.update;
    for (int32_t j = 0; j < c.lateral_count; ++j) {
        const lateral &l = c.laterals[j];
        const double v = values[j];
        const int32_t first = l.first > from ? l.first : from;
        const int32_t end = l.first + l.count < to ? l.first + l.count : to;
        for (int32_t k = first; k < end; ++k) {
            rate[k] = rate[k] + v * l.share[k - l.first];
        }
    }
}

void boundary_fluxes(const channel &c, double &o_inflow, double &o_outflow)
{
    o_inflow = c.lateral_count > 0 ? c.face_flux[0] + c.lateral_inflow : c.face_flux[0];
    o_outflow = c.face_flux[c.n];
}

void courant_limit(const channel &c, double &o_dt, int64_t &o_element)
{
    double best = std::numeric_limits<double>::infinity();
    bool moving = false;
    courant_limits_range(c, 0, c.n, best, moving);
    courant_pick(c, best, moving, o_dt, o_element);
}

ENGINE_VECTOR_CLONES void courant_limits_range(const channel &c, int32_t from, int32_t to, double &io_best,
                                               bool &io_moving)
{
    // The limits the flux applies: CFL 0.5 dx_k / s_k, and through end 1 also
    // 0.5 CFL dx_{k+1} / s_k; elements with s_k <= epsilon have none. They
    // go into `limits`, and the smallest into io_best.
    const double inf = std::numeric_limits<double>::infinity();
    const int32_t n = c.n;
    const double *s = c.max_speed, *dx = c.lengths;
    const double own_factor = c.cfl * 0.5, next_factor = 0.5 * c.cfl;
    const double epsilon = c.epsilon;
    double *limits = c.limits;
    bool moving = io_moving;
    double best = io_best;
    auto limit = [&](int32_t k, int32_t next) {
        const bool live = s[k] > epsilon;
        double own = own_factor * dx[k] / s[k];
        if (c.wide) {
            own = own * c.width_factor[k]; // the step's own lowering, see width_courant
        } else if (c.sec.active) {
            own = own * c.sec.factor[k]; // see section_courant
        }
        if (next >= 0) {
            own = min_of(own, next_factor * dx[next] / s[k]);
        }
        own = live ? own : inf;
        moving |= live;
        limits[k] = own;
        best = own < best ? own : best;
    };
    if (c.chain && !c.wide && !c.sec.active) {
        // element k's end 1 faces element k + 1, the last element's a slot;
        // the smallest is taken lane by lane, then over the lanes (a minimum
        // of values that are never NaN or -0 does not depend on the order)
        using lanes::vec4;
        int32_t k = from;
        const int32_t last = to < n - 1 ? to : n - 1;
        if (last - from >= lanes::width) {
            const vec4 eps = lanes::splat<vec4>(epsilon), infinity = lanes::splat<vec4>(inf);
            const vec4 fo = lanes::splat<vec4>(own_factor), fn = lanes::splat<vec4>(next_factor);
            vec4 bests = infinity;
            lanes::mask4 lives = {0, 0, 0, 0};
            for (; k + lanes::width <= last; k += lanes::width) {
                const vec4 sk = lanes::load(s + k);
                const auto live = sk > eps;
                const vec4 own = lanes::min_of(fo * lanes::load(dx + k) / sk, fn * lanes::load(dx + k + 1) / sk);
                const vec4 lim = lanes::select(live, own, infinity);
                lives |= live;
                lanes::store(limits + k, lim);
                bests = lanes::select(lim < bests, lim, bests);
            }
            for (int l = 0; l < lanes::width; ++l) {
                moving |= lives[l] != 0;
                best = bests[l] < best ? bests[l] : best;
            }
        }
        for (; k < last; ++k) {
            const bool live = s[k] > epsilon;
            const double own = min_of(own_factor * dx[k] / s[k], next_factor * dx[k + 1] / s[k]);
            const double lim = live ? own : inf;
            moving |= live;
            limits[k] = lim;
            best = lim < best ? lim : best;
        }
        if (to == n) {
            limit(n - 1, -1);
        }
    } else {
        for (int32_t k = from; k < to; ++k) {
            limit(k, c.neighbours[2 * k + 1]);
        }
    }
    io_best = best;
    io_moving = moving;
}

void courant_pick(const channel &c, double best, bool moving, double &o_dt, int64_t &o_element)
{
    const double inf = std::numeric_limits<double>::infinity();
    const int32_t n = c.n;
    const double *limits = c.limits;
    if (!moving) {
        o_dt = inf;
        o_element = -1;
        return;
    }
    // the first element with the smallest limit, or the first NaN
    for (int32_t k = 0; k < n; ++k) {
        if (limits[k] != limits[k]) {
            o_dt = limits[k];
            o_element = k;
            return;
        }
    }
    int64_t element = 0;
    while (limits[element] != best) {
        ++element;
    }
    o_dt = best;
    o_element = element;
}

} // namespace engine
