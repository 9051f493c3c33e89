// The compute floors of the flux sweeps: per element the same number of IEEE
// double divisions and square roots as a sweep performs, with no memory
// traffic, in as many independent lanes as the vector unit offers.
//
// The element sweep: divisions per element, mass and momentum at both ends
// (4), the two rates of change (2), the two Courant candidates (2); square
// roots, the four celerities. The face sweep forms each face once: per
// element one face's mass and momentum (2; a third where the widths at a
// face are not all 1), the rates (2) and the candidates (2), and the face's
// two celerities.
#include <cmath>
#include <cstdint>

namespace {

// Roots square roots and Quotients divisions per element.
template <int Roots, int Quotients> __attribute__((always_inline)) inline double floor_loop(int64_t n)
{
    constexpr int lanes = 16;
    double acc[lanes];
    double x[lanes];
    for (int l = 0; l < lanes; ++l) {
        acc[l] = 0.0;
        x[l] = 1.5 + l;
    }
    for (int64_t k = 0; k < n; k += lanes) {
        for (int l = 0; l < lanes; ++l) {
            const double y = x[l];
            double s = 0.0, q = 0.0;
#pragma GCC unroll 8
            for (int r = 0; r < Roots; ++r) {
                s += std::sqrt(y + r);
            }
#pragma GCC unroll 8
            for (int d = 1; d <= Quotients; ++d) {
                q += d / y;
            }
            acc[l] += s + q;
            x[l] = y + 1.0;
        }
    }
    double total = 0.0;
    for (int l = 0; l < lanes; ++l) {
        total += acc[l];
    }
    return total;
}

} // namespace

extern "C" __attribute__((visibility("default"), target_clones("avx512f", "avx2", "default")))
double divide_sqrt_floor(int64_t n)
{
    return floor_loop<4, 8>(n);
}

extern "C" __attribute__((visibility("default"), target_clones("avx512f", "avx2", "default")))
double face_divide_sqrt_floor(int64_t n)
{
    return floor_loop<2, 6>(n);
}
