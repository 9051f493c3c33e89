// The compute floor of the flux sweep: per element the same number of IEEE
// double divisions (8) and square roots (4) as the sweep performs, with no
// memory traffic, in as many independent lanes as the vector unit offers.
//
// Divisions per element: mass and momentum at both ends (4), the two rates of
// change (2), the two Courant candidates (2). Square roots: the four
// celerities.
#include <cmath>
#include <cstdint>

extern "C" __attribute__((visibility("default"), target_clones("avx512f", "avx2", "default")))
double divide_sqrt_floor(int64_t n)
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
            const double s = std::sqrt(y) + std::sqrt(y + 1.0) + std::sqrt(y + 2.0) +
                             std::sqrt(y + 3.0);
            const double q = 1.0 / y + 2.0 / y + 3.0 / y + 4.0 / y + 5.0 / y + 6.0 / y +
                             7.0 / y + 8.0 / y;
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
