// The envelope pass: see envelope.hpp.
#include "envelope.hpp"

#include "passes_inline.hpp"

namespace engine {

namespace {

inline double magnitude(double v)
{
    return v < 0.0 ? -v : v;
}

} // namespace

void start_envelope(const envelope_state &s, double t, double *o_rows)
{
    const int64_t n = s.n;
    for (int64_t k = 0; k < n; ++k) {
        const double stage = s.z[k] + s.h[k];
        o_rows[k] = stage;
        o_rows[n + k] = t;
        o_rows[2 * n + k] = stage;
        o_rows[3 * n + k] = t;
        o_rows[4 * n + k] = magnitude(s.discharge[k]);
        o_rows[5 * n + k] = t;
        o_rows[6 * n + k] = magnitude(s.u[k]);
        o_rows[7 * n + k] = t;
    }
}

namespace {

// The envelope of elements k .. k + 3 or k alone moved out to the state:
// each extreme and its time replaced where the state goes strictly beyond
// it (a NaN never does).
template <class V> ENGINE_INLINE void track(const envelope_state &s, int64_t n, int64_t k, double t_, double *io)
{
    using namespace lanes;
    const V t = splat<V>(t_), zero = splat<V>(0.0);
    const V stage = load(s.z + k, V()) + load(s.h + k, V());
    const V discharge = load(s.discharge + k, V()), speed = load(s.u + k, V());
    const V values[4] = {stage, stage, select(discharge < zero, -discharge, discharge),
                         select(speed < zero, -speed, speed)};
    // most extremes stand still from one step to the next: their rows are
    // neither written nor their times read
    for (int r = 0; r < 4; ++r) {
        double *extreme = io + 2 * r * n + k, *when = io + (2 * r + 1) * n + k;
        const V old = load(extreme, V());
        const auto beyond = r == 1 ? values[r] < old : values[r] > old;
        if (any_lane(beyond)) {
            store(extreme, select(beyond, values[r], old));
            store(when, select(beyond, t, load(when, V())));
        }
    }
}

} // namespace

void track_envelope(const envelope_state &s, double t, double *io_rows)
{
    track_envelope_range(s, t, io_rows, 0, s.n);
}

ENGINE_VECTOR_CLONES void track_envelope_range(const envelope_state &s, double t, double *io_rows, int64_t from,
                                               int64_t to)
{
    int64_t k = from;
    for (; k + lanes::width <= to; k += lanes::width) {
        track<lanes::vec4>(s, s.n, k, t, io_rows);
    }
    for (; k < to; ++k) {
        track<double>(s, s.n, k, t, io_rows);
    }
}

} // namespace engine
