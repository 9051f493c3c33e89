// The sweep over the faces of a chain of elements: each face's flux formed
// once, and every element's outputs assembled from the two faces at its ends.
//
// A chain: element k's end 0 faces element k - 1's end 1 and its end 1
// faces element k + 1's end 0; element 0's end 0 and element N - 1's end 1
// face two boundary slots. Face f (0 .. N) has element f - 1's vertex 1 (or
// the upstream slot) on its left and element f's vertex 0 (or the downstream
// slot) on its right. The element sweep forms the flux through every face
// between two elements twice, once from each side; here it is formed once,
// with both of its momentum forms (kernel/face_parts.hpp), and each element
// takes the pieces of its two ends and combines them in the element sweep's
// order of operations. Its rates, speed and Courant candidates are thus the
// element sweep's, bit for bit, NaN and signed zeros included.
//
// The elements are taken in blocks: the faces of a block (one more than its
// elements) four at a time, read in place from the vertex arrays, then the
// elements four at a time, then the block's time-step pass in element order.
// One copy of the block loop per instruction set, as in the element sweep.
#include "kernel/channel_flux.hpp"
#include "kernel/face_parts.hpp"
#include "kernel/lanes.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define CHANNEL_AVX2_COPY 1
#endif

namespace {

using namespace channel_lanes;
using namespace channel_parts;
constexpr int lanes = width;

// Elements per block; the block's face values stay in L1.
constexpr int block_size = 128;

// From this many elements (some 4 MB of arrays) on, the sweep fetches each
// next block's lines ahead; a shorter chain is in the caches already.
constexpr int32_t streamed_elements = 1 << 15;

// The face values of one block (face i: the block's element i's end 0,
// face i + 1 its end 1), one array per value, padded for a vector load at
// the last face.
struct block_faces {
    double splus[block_size + lanes], sminus[block_size + lanes], spread[block_size + lanes];
    double p_left[block_size + lanes], p_right[block_size + lanes];
    double mass[block_size + lanes], momentum[block_size + lanes], momentum_wide[block_size + lanes];
};

struct block_outputs {
    double speed[block_size];
    double t_own[block_size];
    double t_next[block_size];
    bool has_next[block_size];
};

template <class V> LANES_INLINE void put(double *p, V v);
template <> LANES_INLINE void put<double>(double *p, double v) { *p = v; }
template <> LANES_INLINE void put<vec4>(double *p, vec4 v) { store4(p, v); }

template <class V> LANES_INLINE V get(const double *p);
template <> LANES_INLINE double get<double>(const double *p) { return *p; }
template <> LANES_INLINE vec4 get<vec4>(const double *p) { return load4(p); }

template <class V> LANES_INLINE void keep(block_faces &o, int i, const face_values<V> &f)
{
    put(o.splus + i, f.splus);
    put(o.sminus + i, f.sminus);
    put(o.spread + i, f.spread);
    put(o.p_left + i, f.pressure_left);
    put(o.p_right + i, f.pressure_right);
    put(o.mass + i, f.mass);
    put(o.momentum + i, f.momentum);
    put(o.momentum_wide + i, f.momentum_wide);
}

// The arrays of the chain.
struct chain_values {
    const double *vertex[Q_COUNT];
    const double *boundary[Q_COUNT];
    std::ptrdiff_t upstream, downstream; // the boundary slots of faces 0 and N
    int32_t n;
    const double *areas;
    double *outputs[3];
    bool streamed; // a chain too long to stay in the caches between sweeps

    // One side of face f: the left one (element f - 1's end 1 or the
    // upstream slot) or the right one (element f's end 0 or the downstream
    // slot).
    void side(std::ptrdiff_t f, bool right, end_state<double> &o_state, double &o_width) const
    {
        const double *const *arrays = vertex;
        std::ptrdiff_t index = right ? 2 * f : 2 * f - 1;
        if (!right && f == 0) {
            arrays = boundary;
            index = upstream;
        } else if (right && f == n) {
            arrays = boundary;
            index = downstream;
        }
        o_state = {arrays[Q_DISCHARGE][index], arrays[Q_ELEVATION][index], arrays[Q_HEIGHT][index],
                   arrays[Q_VELOCITY][index]};
        o_width = arrays[Q_WIDTH][index];
    }

    // Both sides of faces f .. f + 3, all between elements (1 <= f,
    // f + 3 <= N - 1): the odd and even vertex entries from 2f - 1 on.
    LANES_INLINE void sides(std::ptrdiff_t f, end_state<vec4> &o_left, vec4 &o_b_left, end_state<vec4> &o_right,
                            vec4 &o_b_right) const
    {
        const std::ptrdiff_t at = 2 * f - 1;
        split8(vertex[Q_DISCHARGE] + at, o_left.Q, o_right.Q);
        split8(vertex[Q_ELEVATION] + at, o_left.z, o_right.z);
        split8(vertex[Q_HEIGHT] + at, o_left.h, o_right.h);
        split8(vertex[Q_VELOCITY] + at, o_left.u, o_right.u);
        split8(vertex[Q_WIDTH] + at, o_b_left, o_b_right);
    }
};

// The faces of elements base .. base + count - 1 (faces base .. base + count)
// into o.
__attribute__((always_inline)) inline void block_face_values(const chain_values &c, std::ptrdiff_t base, int count,
                                                             double g, double epsilon, block_faces &o)
{
    int i = 0;
    while (i <= count) {
        const std::ptrdiff_t f = base + i;
        if (i + lanes - 1 <= count && f >= 1 && f + lanes - 1 <= c.n - 1) {
            if (c.streamed && f + block_size + lanes < c.n) {
                // The next block's lines, so that memory works while this
                // block computes: four faces span one line of each vertex
                // array (the area's is never read), eight one line of the
                // measures and of each output, which are fetched for
                // writing.
                const std::ptrdiff_t ahead = f + block_size;
                for (int q = Q_DISCHARGE; q < Q_COUNT; ++q) {
                    __builtin_prefetch(c.vertex[q] + 2 * ahead);
                }
                if ((i & 7) == 0) {
                    __builtin_prefetch(c.areas + ahead);
                    for (double *o : c.outputs) {
                        __builtin_prefetch(o + ahead, 1);
                    }
                }
            }
            end_state<vec4> left, right;
            vec4 b_left, b_right;
            c.sides(f, left, b_left, right, b_right);
            face_values<vec4> v;
            // With every width 1 the two momentum forms are the same bits
            // (h * 1 is h), and one quotient serves both.
            const mask4 ones = (b_left == 1.0) & (b_right == 1.0);
            if ((ones[0] & ones[1] & ones[2] & ones[3]) != 0) {
                face_flux<PLAIN>(left, b_left, right, b_right, g, epsilon, v);
                v.momentum_wide = v.momentum;
            } else {
                face_flux<BOTH>(left, b_left, right, b_right, g, epsilon, v);
            }
            keep(o, i, v);
            i += lanes;
        } else {
            end_state<double> left, right;
            double b_left, b_right;
            c.side(f, false, left, b_left);
            c.side(f, true, right, b_right);
            face_values<double> v;
            face_flux<BOTH>(left, b_left, right, b_right, g, epsilon, v);
            keep(o, i, v);
            ++i;
        }
    }
}

// Element j of the block (or four from j): its net flux, rates, speed and
// candidates from its two faces.
template <class V>
LANES_INLINE void block_element(const block_faces &fv, int j, V h0, V h1, V area, V area_next, double g,
                                double epsilon, double cfl, V &o_area_update, V &o_discharge_update, V &o_speed,
                                V &o_t_own, V &o_t_next)
{
    const end_values<V> end0 = {get<V>(fv.mass + j),  get<V>(fv.momentum_wide + j), get<V>(fv.p_right + j),
                                get<V>(fv.splus + j), get<V>(fv.sminus + j),        get<V>(fv.spread + j)};
    const int k = j + 1;
    const end_values<V> end1 = {get<V>(fv.mass + k),  get<V>(fv.momentum + k), get<V>(fv.p_left + k),
                                get<V>(fv.splus + k), get<V>(fv.sminus + k),   get<V>(fv.spread + k)};
    V mass, momentum;
    element_net(end0, end1, h0, h1, g, epsilon, mass, momentum, o_speed);
    element_rates(mass, momentum, o_speed, area, area_next, cfl, o_area_update, o_discharge_update, o_t_own,
                  o_t_next);
}

// One block: its faces, its elements' outputs and candidates (the rates and
// speeds straight to o_*, which point at the block's first element), and
// true when some element may lower the time step below `dt` (as the
// element sweep's block_rates_body decides it).
__attribute__((always_inline)) inline bool
block_body(const chain_values &c, std::ptrdiff_t base, int count, const double *areas, double g, double epsilon,
           double cfl, double dt, double *o_area_update, double *o_discharge_update, double *o_max_speed,
           block_faces &fv, block_outputs &out)
{
    block_face_values(c, base, count, g, epsilon, fv);
    const double *height = c.vertex[Q_HEIGHT] + 2 * base;
    const vec4 dt4 = splat<vec4>(dt);
    const vec4 epsilon4 = splat<vec4>(epsilon);
    mask4 lowers = {0, 0, 0, 0};
    bool scalar_lowers = false;
    int j = 0;
    // four at a time while all four have an element at end 1
    for (; j + lanes <= count && base + j + lanes < c.n; j += lanes) {
        vec4 h0, h1, au, du, speed, t_own, t_next;
        split8(height + 2 * j, h0, h1);
        block_element(fv, j, h0, h1, load4(areas + j), load4(areas + j + 1), g, epsilon, cfl, au, du, speed, t_own,
                      t_next);
        lowers |= store_rates(j, au, du, speed, t_own, t_next, dt4, epsilon4, o_area_update, o_discharge_update,
                              o_max_speed, out.speed, out.t_own, out.t_next);
        for (int l = 0; l < lanes; ++l) {
            out.has_next[j + l] = true;
        }
    }
    for (; j < count; ++j) {
        const bool next = base + j + 1 < c.n;
        double speed;
        block_element(fv, j, height[2 * j], height[2 * j + 1], areas[j], next ? areas[j + 1] : 0.0, g, epsilon, cfl,
                      o_area_update[j], o_discharge_update[j], speed, out.t_own[j], out.t_next[j]);
        o_max_speed[j] = speed;
        out.speed[j] = speed;
        out.has_next[j] = next;
        scalar_lowers = true;
    }
    return scalar_lowers || (lowers[0] | lowers[1] | lowers[2] | lowers[3]) != 0;
}

typedef bool block_fn(const chain_values &c, std::ptrdiff_t base, int count, const double *areas, double g,
                      double epsilon, double cfl, double dt, double *o_area_update, double *o_discharge_update,
                      double *o_max_speed, block_faces &fv, block_outputs &out);

bool block_baseline(const chain_values &c, std::ptrdiff_t base, int count, const double *areas, double g,
                    double epsilon, double cfl, double dt, double *o_area_update, double *o_discharge_update,
                    double *o_max_speed, block_faces &fv, block_outputs &out)
{
    return block_body(c, base, count, areas, g, epsilon, cfl, dt, o_area_update, o_discharge_update, o_max_speed,
                      fv, out);
}

#if CHANNEL_AVX2_COPY
__attribute__((target("avx2"))) bool block_avx2(const chain_values &c, std::ptrdiff_t base, int count,
                                                const double *areas, double g, double epsilon, double cfl,
                                                double dt, double *o_area_update, double *o_discharge_update,
                                                double *o_max_speed, block_faces &fv, block_outputs &out)
{
    return block_body(c, base, count, areas, g, epsilon, cfl, dt, o_area_update, o_discharge_update, o_max_speed,
                      fv, out);
}
#endif

block_fn *choose_block()
{
#if CHANNEL_AVX2_COPY
    __builtin_cpu_init();
    if (channel_kernel::vector_path()[0] == 'a') {
        return block_avx2;
    }
#endif
    return block_baseline;
}

} // namespace

extern "C" double _compute_fluxes_channel_faces(
    double cfl, double timestep, double epsilon, double g, double /*h0: not used by the flux*/,
    const double *areas,
    const double *area_vertex, const double *discharge_vertex, const double *elevation_vertex,
    const double *height_vertex, const double *velocity_vertex, const double *width_vertex,
    const double *area_boundary, const double *discharge_boundary,
    const double *elevation_boundary, const double *height_boundary,
    const double *velocity_boundary, const double *width_boundary,
    int32_t upstream_slot, int32_t downstream_slot,
    double *o_area_update, double *o_discharge_update, int32_t n, double *o_max_speed_array,
    int32_t from, int32_t to)
{
    // Chosen at the first call (the element sweep's copy is chosen while the
    // library is loaded; this one follows it).
    static block_fn *const block = choose_block();
    const chain_values c = {
        {area_vertex, discharge_vertex, elevation_vertex, height_vertex, velocity_vertex, width_vertex},
        {area_boundary, discharge_boundary, elevation_boundary, height_boundary, velocity_boundary,
         width_boundary},
        upstream_slot,
        downstream_slot,
        n,
        areas,
        {o_area_update, o_discharge_update, o_max_speed_array},
        n >= streamed_elements,
    };
    from = from < 0 ? 0 : from;
    to = to > n ? n : to;
    block_faces fv;
    block_outputs out;
    double dt = timestep;
    for (std::ptrdiff_t base = from; base < to; base += block_size) {
        const int count = to - base < block_size ? static_cast<int>(to - base) : block_size;
        const bool lowers = block(c, base, count, areas + base, g, epsilon, cfl, dt, o_area_update + base,
                                  o_discharge_update + base, o_max_speed_array + base, fv, out);
        if (lowers) {
            dt = lower_step(count, out.speed, out.t_own, out.t_next, out.has_next, epsilon, dt);
        }
    }
    return dt;
}
