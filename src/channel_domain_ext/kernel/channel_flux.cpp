// One-dimensional open-channel flow, finite volumes on line elements.
//
// Conserved variables per element: the wetted area A and the discharge Q.
// At each end of an element the state just outside (a neighbour's vertex
// values or a boundary slot) meets the element's own vertex values:
//
//     end 0:  left = outside0, right = inside0
//     end 1:  left = inside1,  right = outside1
//
// Fluxes are counted positive from end 0 towards end 1. The water height is
// reconstructed hydrostatically against the higher of the two bed levels at
// each end, h* = max(0, z + h - zmax), and an HLL flux with the wave-speed
// bounds
//
//     s+ = max(u_L + c_L, u_R + c_R, 0),  s- = min(u_L - c_L, u_R - c_R, 0),
//     c  = sqrt(g h*)
//
//     F = (s+ F_L - s- F_R + s+ s- (U_R - U_L)) / (s+ - s-)
//
// is formed for the momentum equation (flux u Q + g/2 h*^2, with the width b
// on the end-0 pressure terms) and, without the jump term, for mass (flux Q).
// A correction from the raw and reconstructed heights of the element's own two
// ends keeps a lake at rest over a varying bed in balance.
//
// The expressions below are written in the order in which they are meant to
// round; the build disables contraction into fused multiply-adds. Every
// choice is an ordered comparison, so a NaN operand takes the second value.
//
// The sweep works in blocks of elements: the four states of every element of
// a block are gathered into local arrays, the fluxes of the block are
// computed four elements at a time with vector arithmetic (one copy of that
// loop per instruction set, chosen when the library is loaded), and a short
// sequential pass writes the outputs and applies the time-step rule in
// element order. The flux is one template, instantiated for a double and for
// a vector of four: every operation is IEEE-rounded lane by lane and every
// choice is the same ordered select, so each result is the one the plain
// per-element code gives, bit for bit.
#include "kernel/channel_flux.hpp"
#include "kernel/face_parts.hpp"
#include "kernel/lanes.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// One copy of the block loop per instruction set: on x86-64 an AVX2 copy
// beside the baseline (SSE2) one, picked once when the library is loaded
// (below, at the end of the file). Setting CHANNEL_DOMAIN_EXT_BASELINE to a
// value other than "" or "0" in the environment before the load forces the
// baseline copy, so that the tests run it on machines that have AVX2.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define CHANNEL_AVX2_COPY 1
#endif

namespace {

using namespace channel_lanes;
constexpr int lanes = width;

using channel_parts::end_state;

inline end_state<double> read_state(const double *q)
{
    return {q[Q_DISCHARGE], q[Q_ELEVATION], q[Q_HEIGHT], q[Q_VELOCITY]};
}

// Net flux and maximum speed of one element (or of four at once) from its
// four states (left and right of end 0, left and right of end 1) and the
// end-0 widths: the two faces' fluxes (kernel/face_parts.hpp), the end-0 one
// with the widths and the end-1 one without, combined into the element's net
// flux. There are no branches.
//
// Every function that takes or returns a vector of four by value is forced
// inline (LANES_INLINE), so that each instruction-set copy of the block loop
// compiles it for its own instruction set. An out-of-line copy would be
// compiled for the baseline, and GCC calls it from the AVX2 copy with the
// AVX convention (vectors in ymm registers) while the baseline callee takes
// them from the stack: its arguments and the address it writes the speed
// through are then read from the wrong places. GCC inlines these calls at
// -O3 on its own, but not in the sanitizer build, where AddressSanitizer
// caught the write (a stack-buffer-underflow in block_rates_avx2).
template <class V>
LANES_INLINE void element_flux(const end_state<V> &o0, V b_o0, const end_state<V> &i0, V b_i0,
                         const end_state<V> &i1, const end_state<V> &o1, double g,
                         double epsilon, V &o_mass, V &o_momentum, V &o_speed)
{
    using namespace channel_parts;
    face_values<V> end0, end1;
    face_flux<WIDE>(o0, b_o0, i0, b_i0, g, epsilon, end0);
    face_flux<PLAIN>(i1, V(), o1, V(), g, epsilon, end1);
    element_net(end0_of(end0), end1_of(end1), i0.h, i1.h, g, epsilon, o_mass, o_momentum, o_speed);
}

// What the sweep writes for one element (or four): the two rates of change,
// the maximum speed, and the two Courant candidates, one from the element's
// own measure and one from its end-1 neighbour's.
template <class V>
LANES_INLINE void element_rates(const end_state<V> &o0, V b_o0, const end_state<V> &i0, V b_i0,
                          const end_state<V> &i1, const end_state<V> &o1, V area, V area_next,
                          double g, double epsilon, double cfl, V &o_area_update,
                          V &o_discharge_update, V &o_speed, V &o_t_own, V &o_t_next)
{
    V mass, momentum;
    element_flux(o0, b_o0, i0, b_i0, i1, o1, g, epsilon, mass, momentum, o_speed);
    channel_parts::element_rates(mass, momentum, o_speed, area, area_next, cfl, o_area_update,
                                 o_discharge_update, o_t_own, o_t_next);
}

// Elements per block: the gathered states of a block stay in L1. A multiple
// of the vector width.
constexpr int block_size = 128;

// The gathered outside states of one block, one array per value (structure
// of arrays), so that the vector loop reads them with unit stride.
struct block_states {
    double Q[block_size], z[block_size], h[block_size], u[block_size];

    void set(int j, const end_state<double> &s)
    {
        Q[j] = s.Q;
        z[j] = s.z;
        h[j] = s.h;
        u[j] = s.u;
    }
    end_state<double> get(int j) const { return {Q[j], z[j], h[j], u[j]}; }
};

// What the gather leaves for the vector loop. A group of four elements
// that lie in storage order along the channel (end 0 facing the previous
// element's end 1, end 1 the next element's end 0) is marked as a run: its
// outside states are then the neighbours' vertex values next to its own,
// which the vector loop reads in place, and nothing is gathered for it.
struct block_inputs {
    block_states o0, o1;
    double b_o0[block_size];
    double area_next[block_size]; // the end-1 neighbour's measure, 0 at a boundary
    bool run[block_size / lanes];
};

// What the time-step pass needs of each element.
struct block_outputs {
    double speed[block_size];
    double t_own[block_size];
    double t_next[block_size];
};

using channel_parts::load4;

LANES_INLINE end_state<vec4> load4(const block_states &s, int j)
{
    return {load4(s.Q + j), load4(s.z + j), load4(s.h + j), load4(s.u + j)};
}

// The vertex values of four consecutive elements, split into their end-0
// and end-1 values.
LANES_INLINE void load_ends(const double *p, vec4 &o_end0, vec4 &o_end1) { channel_parts::split8(p, o_end0, o_end1); }

// The element's own vertex values, read in place: `vertex` points at the
// first element's end 0 in each of the six arrays.
struct own_values {
    const double *vertex[Q_COUNT];

    // The outside states of a run of four elements: the end-1 values of the
    // four elements before them and the end-0 values of the four after.
    void load_run(int j, end_state<vec4> &o_o0, vec4 &o_b_o0, end_state<vec4> &o_o1) const
    {
        const std::ptrdiff_t at = 2 * static_cast<std::ptrdiff_t>(j);
        vec4 unused;
        load_ends(vertex[Q_DISCHARGE] + at - 2, unused, o_o0.Q);
        load_ends(vertex[Q_ELEVATION] + at - 2, unused, o_o0.z);
        load_ends(vertex[Q_HEIGHT] + at - 2, unused, o_o0.h);
        load_ends(vertex[Q_VELOCITY] + at - 2, unused, o_o0.u);
        load_ends(vertex[Q_WIDTH] + at - 2, unused, o_b_o0);
        load_ends(vertex[Q_DISCHARGE] + at + 2, o_o1.Q, unused);
        load_ends(vertex[Q_ELEVATION] + at + 2, o_o1.z, unused);
        load_ends(vertex[Q_HEIGHT] + at + 2, o_o1.h, unused);
        load_ends(vertex[Q_VELOCITY] + at + 2, o_o1.u, unused);
    }

    void load(int j, end_state<vec4> &o_i0, vec4 &o_b_i0, end_state<vec4> &o_i1) const
    {
        const std::ptrdiff_t at = 2 * static_cast<std::ptrdiff_t>(j);
        load_ends(vertex[Q_DISCHARGE] + at, o_i0.Q, o_i1.Q);
        load_ends(vertex[Q_ELEVATION] + at, o_i0.z, o_i1.z);
        load_ends(vertex[Q_HEIGHT] + at, o_i0.h, o_i1.h);
        load_ends(vertex[Q_VELOCITY] + at, o_i0.u, o_i1.u);
        vec4 unused;
        load_ends(vertex[Q_WIDTH] + at, o_b_i0, unused);
    }

    void load(int j, end_state<double> &o_i0, double &o_b_i0, end_state<double> &o_i1) const
    {
        const std::ptrdiff_t at = 2 * static_cast<std::ptrdiff_t>(j);
        o_i0 = {vertex[Q_DISCHARGE][at], vertex[Q_ELEVATION][at], vertex[Q_HEIGHT][at],
                vertex[Q_VELOCITY][at]};
        o_b_i0 = vertex[Q_WIDTH][at];
        o_i1 = {vertex[Q_DISCHARGE][at + 1], vertex[Q_ELEVATION][at + 1],
                vertex[Q_HEIGHT][at + 1], vertex[Q_VELOCITY][at + 1]};
    }
};

// Rates and candidates of the elements of a block that fill whole vectors;
// the rates and speeds go straight to the outputs (`o_*` point at the
// block's first element). True when some element may lower the time step
// below `dt`: a candidate not above it, NaN included, of an element whose
// speed exceeds epsilon (the end-1 candidate counted even at a boundary,
// which only makes the answer more often true). Inlined into each copy
// below, which compiles it for its instruction set.
__attribute__((always_inline)) inline bool
block_rates_body(int vectors, const block_inputs &in, const own_values &own, const double *areas,
                 double g, double epsilon, double cfl, double dt, double *o_area_update,
                 double *o_discharge_update, double *o_max_speed, block_outputs &out)
{
    const vec4 dt4 = splat<vec4>(dt);
    const vec4 epsilon4 = splat<vec4>(epsilon);
    mask4 lowers = {0, 0, 0, 0};
    for (int j = 0; j < vectors * lanes; j += lanes) {
        end_state<vec4> o0, i0, i1, o1;
        vec4 b_o0, b_i0, area_next, au, du, speed, t_own, t_next;
        own.load(j, i0, b_i0, i1);
        if (in.run[j / lanes]) {
            own.load_run(j, o0, b_o0, o1);
            area_next = load4(areas + j + 1);
        } else {
            o0 = load4(in.o0, j);
            b_o0 = load4(in.b_o0 + j);
            o1 = load4(in.o1, j);
            area_next = load4(in.area_next + j);
        }
        element_rates(o0, b_o0, i0, b_i0, i1, o1, load4(areas + j), area_next, g, epsilon, cfl,
                      au, du, speed, t_own, t_next);
        lowers |= channel_parts::store_rates(j, au, du, speed, t_own, t_next, dt4, epsilon4, o_area_update,
                                             o_discharge_update, o_max_speed, out.speed, out.t_own, out.t_next);
    }
    return (lowers[0] | lowers[1] | lowers[2] | lowers[3]) != 0;
}

typedef bool block_rates_fn(int vectors, const block_inputs &in, const own_values &own,
                            const double *areas, double g, double epsilon, double cfl, double dt,
                            double *o_area_update, double *o_discharge_update,
                            double *o_max_speed, block_outputs &out);

bool block_rates_baseline(int vectors, const block_inputs &in, const own_values &own,
                          const double *areas, double g, double epsilon, double cfl, double dt,
                          double *o_area_update, double *o_discharge_update, double *o_max_speed,
                          block_outputs &out)
{
    return block_rates_body(vectors, in, own, areas, g, epsilon, cfl, dt, o_area_update,
                            o_discharge_update, o_max_speed, out);
}

#if CHANNEL_AVX2_COPY
__attribute__((target("avx2"))) bool
block_rates_avx2(int vectors, const block_inputs &in, const own_values &own, const double *areas,
                 double g, double epsilon, double cfl, double dt, double *o_area_update,
                 double *o_discharge_update, double *o_max_speed, block_outputs &out)
{
    return block_rates_body(vectors, in, own, areas, g, epsilon, cfl, dt, o_area_update,
                            o_discharge_update, o_max_speed, out);
}
#endif

bool baseline_forced()
{
    const char *value = std::getenv("CHANNEL_DOMAIN_EXT_BASELINE");
    return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

block_rates_fn *choose_block_rates()
{
#if CHANNEL_AVX2_COPY
    __builtin_cpu_init(); // this may run before the constructors that would do it
    if (!baseline_forced() && __builtin_cpu_supports("avx2")) {
        return block_rates_avx2;
    }
#endif
    return block_rates_baseline;
}

// Chosen while the library is loaded, before any call.
block_rates_fn *const block_rates = choose_block_rates();

// Where the values facing one end from outside are: a boundary slot for a
// negative neighbour entry, otherwise the neighbour's facing vertex.
struct mesh_values {
    const double *vertex[Q_COUNT];
    const double *boundary[Q_COUNT];

    void outside(int32_t neighbour, const int32_t *neighbour_vertex,
                 end_state<double> &o_state, double &o_width) const
    {
        const double *const *arrays = vertex;
        std::ptrdiff_t index;
        if (neighbour < 0) {
            arrays = boundary;
            index = -static_cast<std::ptrdiff_t>(neighbour) - 1;
        } else {
            index = 2 * static_cast<std::ptrdiff_t>(neighbour) + *neighbour_vertex;
        }
        o_state = {arrays[Q_DISCHARGE][index], arrays[Q_ELEVATION][index],
                   arrays[Q_HEIGHT][index], arrays[Q_VELOCITY][index]};
        o_width = arrays[Q_WIDTH][index];
    }
};

} // namespace

const char *channel_kernel::vector_path()
{
#if CHANNEL_AVX2_COPY
    if (block_rates == block_rates_avx2) {
        return "avx2";
    }
#endif
    return "baseline";
}

extern "C" int _flux_function_channel(const double *q_outside0, const double *q_inside0,
                                      const double *q_inside1, const double *q_outside1,
                                      double g, double epsilon, double /*h0: not used*/,
                                      double *o_interface_flux, double *o_max_speed)
{
    element_flux(read_state(q_outside0), q_outside0[Q_WIDTH], read_state(q_inside0),
                 q_inside0[Q_WIDTH], read_state(q_inside1), read_state(q_outside1), g, epsilon,
                 o_interface_flux[0], o_interface_flux[1], *o_max_speed);
    return 0;
}

extern "C" double _compute_fluxes_channel_ext(
    double cfl, double timestep, double epsilon, double g, double /*h0: not used by the flux*/,
    const int32_t *neighbours, const int32_t *neighbour_vertices, const double * /*normals*/,
    const double *areas,
    const double *area_vertex, const double *discharge_vertex, const double *elevation_vertex,
    const double *height_vertex, const double *velocity_vertex, const double *width_vertex,
    const double *area_boundary, const double *discharge_boundary,
    const double *elevation_boundary, const double *height_boundary,
    const double *velocity_boundary, const double *width_boundary,
    double *o_area_update, double *o_discharge_update, int32_t n, double *o_max_speed_array)
{
    const mesh_values mesh = {
        {area_vertex, discharge_vertex, elevation_vertex, height_vertex, velocity_vertex,
         width_vertex},
        {area_boundary, discharge_boundary, elevation_boundary, height_boundary,
         velocity_boundary, width_boundary},
    };

    block_inputs in;
    block_outputs out;
    bool has_next[block_size];
    double dt = timestep;
    // The block index is wider than n, so that base + block_size cannot
    // overflow for n near INT32_MAX.
    for (std::ptrdiff_t base = 0; base < n; base += block_size) {
        const int count = n - base < block_size ? static_cast<int>(n - base) : block_size;

        const int vectors = count / lanes;
        for (int j = 0; j < count; ++j) {
            const std::ptrdiff_t end0 = 2 * static_cast<std::ptrdiff_t>(base + j);
            if (j % lanes == 0) {
                if (base + block_size + j < n) {
                    // The next block's lines, so that memory works while this
                    // block computes (four elements span one line of each
                    // array). The area's vertex values are never read.
                    const std::ptrdiff_t ahead = end0 + 2 * block_size;
                    for (int q = Q_DISCHARGE; q < Q_COUNT; ++q) {
                        __builtin_prefetch(mesh.vertex[q] + ahead);
                    }
                    __builtin_prefetch(neighbours + ahead);
                    __builtin_prefetch(neighbour_vertices + ahead);
                    __builtin_prefetch(areas + base + block_size + j);
                }
                if (j < vectors * lanes) {
                    // A run: elements k .. k+3 each between k-1 and k+1.
                    bool run = true;
                    for (int l = 0; l < lanes; ++l) {
                        const std::ptrdiff_t k = base + j + l, e = 2 * k;
                        run = run & (neighbours[e] == k - 1) & (k >= 1) &
                              (neighbour_vertices[e] == 1) & (neighbours[e + 1] == k + 1) &
                              (neighbour_vertices[e + 1] == 0);
                    }
                    in.run[j / lanes] = run;
                    if (run) {
                        for (int l = 0; l < lanes; ++l) {
                            has_next[j + l] = true;
                        }
                        j += lanes - 1;
                        continue;
                    }
                }
            }
            end_state<double> state;
            double width;
            mesh.outside(neighbours[end0], neighbour_vertices + end0, state, width);
            in.o0.set(j, state);
            in.b_o0[j] = width;
            const int32_t nb1 = neighbours[end0 + 1];
            mesh.outside(nb1, neighbour_vertices + end0 + 1, state, width);
            in.o1.set(j, state);
            has_next[j] = nb1 >= 0;
            in.area_next[j] = nb1 >= 0 ? areas[nb1] : 0.0;
        }

        const std::ptrdiff_t first = 2 * base;
        const own_values own = {{area_vertex + first, discharge_vertex + first,
                                 elevation_vertex + first, height_vertex + first,
                                 velocity_vertex + first, width_vertex + first}};
        bool lowers = block_rates(vectors, in, own, areas + base, g, epsilon, cfl, dt,
                                  o_area_update + base, o_discharge_update + base,
                                  o_max_speed_array + base, out);
        // The last few elements of a short block, one at a time.
        for (int j = vectors * lanes; j < count; ++j) {
            const std::ptrdiff_t k = base + j;
            end_state<double> i0, i1;
            double b_i0;
            own.load(j, i0, b_i0, i1);
            element_rates(in.o0.get(j), in.b_o0[j], i0, b_i0, i1, in.o1.get(j), areas[k],
                          in.area_next[j], g, epsilon, cfl, o_area_update[k],
                          o_discharge_update[k], out.speed[j], out.t_own[j], out.t_next[j]);
            o_max_speed_array[k] = out.speed[j];
            lowers = true;
        }

        // The Courant limit of each element and, through end 1 only, of its
        // downstream neighbour, in element order. A candidate replaces dt
        // unless it is larger, so an equal or a NaN candidate replaces it
        // too. A block none of whose candidates can do so is skipped.
        if (!lowers) {
            continue;
        }
        dt = channel_parts::lower_step(count, out.speed, out.t_own, out.t_next, has_next, epsilon, dt);
    }
    return dt;
}
