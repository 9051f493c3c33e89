// One double or four at once: the few operations that are spelled differently
// for a double and for a GCC vector of four, so that one template serves a
// vector loop and its scalar remainder. Every lane does exactly the scalar
// operation, IEEE-rounded, so the two give the same bits. Plain C++: the flux
// kernel and the framework's native passes both use it.
#ifndef CHANNEL_KERNEL_LANES_HPP
#define CHANNEL_KERNEL_LANES_HPP

#include <cmath>
#include <cstdint>

// The per-lane helpers must melt into the loops that call them, so that the
// vectors stay in registers in every instruction-set copy of those loops.
#define LANES_INLINE inline __attribute__((always_inline))

namespace channel_lanes {

constexpr int width = 4;
typedef double vec4 __attribute__((vector_size(width * sizeof(double))));
// The lane masks that comparisons of vectors give (all bits set where true).
typedef int64_t mask4 __attribute__((vector_size(width * sizeof(int64_t))));

LANES_INLINE double select(bool c, double a, double b) { return c ? a : b; }
LANES_INLINE vec4 select(mask4 c, vec4 a, vec4 b) { return c ? a : b; }

template <class V> LANES_INLINE V splat(double x);
template <> LANES_INLINE double splat<double>(double x) { return x; }
template <> LANES_INLINE vec4 splat<vec4>(double x) { return vec4{x, x, x, x}; }

LANES_INLINE double root(double x) { return std::sqrt(x); }
LANES_INLINE vec4 root(vec4 x)
{
    vec4 r;
    for (int l = 0; l < width; ++l) {
        r[l] = std::sqrt(x[l]);
    }
    return r;
}

LANES_INLINE double magnitude(double x) { return std::fabs(x); }
// Clears the sign bit, as fabs does, NaNs and zeros included.
LANES_INLINE vec4 magnitude(vec4 x) { return (vec4)((mask4)x & INT64_MAX); }

} // namespace channel_lanes

#endif
