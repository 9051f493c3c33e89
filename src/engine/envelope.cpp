// The envelope pass: see envelope.hpp.
#include "envelope.hpp"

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

void track_envelope(const envelope_state &s, double t, double *io_rows)
{
    track_envelope_range(s, t, io_rows, 0, s.n);
}

void track_envelope_range(const envelope_state &s, double t, double *io_rows, int64_t from, int64_t to)
{
    const int64_t n = s.n;
    double *max_stage = io_rows, *max_stage_time = io_rows + n;
    double *min_stage = io_rows + 2 * n, *min_stage_time = io_rows + 3 * n;
    double *max_q = io_rows + 4 * n, *max_q_time = io_rows + 5 * n;
    double *max_u = io_rows + 6 * n, *max_u_time = io_rows + 7 * n;
    for (int64_t k = from; k < to; ++k) {
        const double stage = s.z[k] + s.h[k];
        if (stage > max_stage[k]) {
            max_stage[k] = stage;
            max_stage_time[k] = t;
        }
        if (stage < min_stage[k]) {
            min_stage[k] = stage;
            min_stage_time[k] = t;
        }
        const double q = magnitude(s.discharge[k]);
        if (q > max_q[k]) {
            max_q[k] = q;
            max_q_time[k] = t;
        }
        const double u = magnitude(s.u[k]);
        if (u > max_u[k]) {
            max_u[k] = u;
            max_u_time[k] = t;
        }
    }
}

} // namespace engine
