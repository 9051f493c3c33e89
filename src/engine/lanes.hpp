// One double or four at once: the few operations the passes need, spelled
// the same for both, so that one template serves the vector loop and its
// scalar remainder. Every lane does exactly the scalar operations, in the
// same order, so the two give the same bits.
#ifndef OPENCHANNEL_ENGINE_LANES_HPP
#define OPENCHANNEL_ENGINE_LANES_HPP

#include <cmath>
#include <cstdint>
#include <cstring>

#include "kernel/lanes.hpp"

#define ENGINE_INLINE LANES_INLINE

namespace engine {
namespace lanes {

// width, vec4, mask4, select, splat, root and magnitude, shared with the
// flux kernel
using namespace channel_lanes;

// Maximum and minimum as the array library forms them: a NaN on either side
// gives a NaN, and of two equal values (0 and -0) the second is taken.
template <class V> ENGINE_INLINE V max_of(V a, V b) { return select((a > b) | (a != a), a, b); }
template <class V> ENGINE_INLINE V min_of(V a, V b) { return select((a < b) | (a != a), a, b); }
ENGINE_INLINE double max_of(double a, double b) { return (a > b || a != a) ? a : b; }
ENGINE_INLINE double min_of(double a, double b) { return (a < b || a != a) ? a : b; }

// a if a > b, else b: the flux module's ordered choice (a NaN gives b).
template <class V> ENGINE_INLINE V greater(V a, V b) { return select(a > b, a, b); }

// minmod(a, b): the smaller in magnitude when a and b have the same sign, else 0.
struct minmod {
    template <class V> ENGINE_INLINE static V limit(V a, V b)
    {
        const V smaller = select(magnitude(a) < magnitude(b), a, b);
        return select(a * b > splat<V>(0.0), smaller, splat<V>(0.0));
    }
};

// Van Leer: the harmonic mean 2 a b / (a + b) when a and b have the same
// sign, else 0 (the quotient is formed in every case and then chosen).
struct van_leer {
    template <class V> ENGINE_INLINE static V limit(V a, V b)
    {
        const V mean = splat<V>(2.0) * a * b / (a + b);
        return select(a * b > splat<V>(0.0), mean, splat<V>(0.0));
    }
};

// The monotonized central limiter: the centred slope (a + b)/2, held within
// twice each one-sided slope, when a and b have the same sign, else 0.
struct monotonized_central {
    template <class V> ENGINE_INLINE static V limit(V a, V b)
    {
        const V two = splat<V>(2.0), zero = splat<V>(0.0);
        const V centred = splat<V>(0.5) * (a + b);
        const V m = min_of(min_of(magnitude(centred), two * magnitude(a)), two * magnitude(b));
        return select(a * b > zero, select(a > zero, m, -m), zero);
    }
};

// Van Albada: (a (b^2 + e) + b (a^2 + e)) / (a^2 + b^2 + 2 e), e tiny, when a
// and b have the same sign, else 0; smooth where |a| = |b|, so that a steady
// state is reached instead of a cycle between the two slopes.
struct van_albada {
    template <class V> ENGINE_INLINE static V limit(V a, V b)
    {
        const double e = 1e-300;
        const V ev = splat<V>(e);
        const V num = a * (b * b + ev) + b * (a * a + ev);
        const V den = a * a + b * b + splat<V>(2.0 * e);
        return select(a * b > splat<V>(0.0), num / den, splat<V>(0.0));
    }
};

// Superbee: the larger of min(2|a|, |b|) and min(|a|, 2|b|), with a's sign,
// when a and b have the same sign, else 0: the most compressive slope that
// keeps the reconstruction total-variation diminishing.
struct superbee {
    template <class V> ENGINE_INLINE static V limit(V a, V b)
    {
        const V two = splat<V>(2.0), zero = splat<V>(0.0);
        const V ma = magnitude(a), mb = magnitude(b);
        const V m = max_of(min_of(two * ma, mb), min_of(ma, two * mb));
        return select(a * b > zero, select(a > zero, m, -m), zero);
    }
};

// The adaptive limiter's slope: van Albada's, moved towards superbee's by
// the weight omega in [0, 1] (va + omega (sb - va)); see reconstruct_linear.
template <class V> ENGINE_INLINE V sharpened(V a, V b, V omega)
{
    const V va = van_albada::limit(a, b);
    return va + omega * (superbee::limit(a, b) - va);
}

// Four consecutive doubles, and four of every second one.
ENGINE_INLINE vec4 load(const double *p)
{
    vec4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
ENGINE_INLINE double load(const double *p, double) { return *p; }
ENGINE_INLINE vec4 load(const double *p, vec4) { return load(p); }

// Whether any lane of a comparison's mask is set.
ENGINE_INLINE bool any_lane(bool m) { return m; }
ENGINE_INLINE bool any_lane(mask4 m) { return (m[0] | m[1] | m[2] | m[3]) != 0; }

ENGINE_INLINE void store(double *p, double v) { *p = v; }
ENGINE_INLINE void store(double *p, vec4 v) { std::memcpy(p, &v, sizeof v); }

// Two vectors' lanes picked by index (0-3 from the first, 4-7 from the
// second), in GCC's and Clang's spellings.
#if defined(__clang__)
#define ENGINE_PICK(a, b, i, j, k, l) __builtin_shufflevector(a, b, i, j, k, l)
#else
#define ENGINE_PICK(a, b, i, j, k, l) __builtin_shuffle(a, b, mask4{i, j, k, l})
#endif

// p[0], p[2], p[4], p[6] and p[1], p[3], p[5], p[7]
ENGINE_INLINE void load_pairs(const double *p, double &o_even, double &o_odd)
{
    o_even = p[0];
    o_odd = p[1];
}
ENGINE_INLINE void load_pairs(const double *p, vec4 &o_even, vec4 &o_odd)
{
    const vec4 a = load(p), b = load(p + 4);
    o_even = ENGINE_PICK(a, b, 0, 2, 4, 6);
    o_odd = ENGINE_PICK(a, b, 1, 3, 5, 7);
}
ENGINE_INLINE void store_pairs(double *p, double even, double odd)
{
    p[0] = even;
    p[1] = odd;
}
ENGINE_INLINE void store_pairs(double *p, vec4 even, vec4 odd)
{
    store(p, ENGINE_PICK(even, odd, 0, 4, 1, 5));
    store(p + 4, ENGINE_PICK(even, odd, 2, 6, 3, 7));
}

#undef ENGINE_PICK

} // namespace lanes
} // namespace engine

#endif
