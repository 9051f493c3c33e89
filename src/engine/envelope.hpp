// Envelopes: per element, the extremes of the flow over a run, taken after
// every step (not only at the output times), with the time each was reached.
//
// Rows of one (8, N) float64 block, element k at column k:
//   0 max stage z + h        1 its time
//   2 min stage z + h        3 its time
//   4 max |Q|                5 its time
//   6 max |u|                7 its time
// Q is the discharge of the whole width, which the engine carries (channels
// and networks alike). A value replaces the
// kept one only when strictly beyond it, so the time is the first time the
// extreme was reached, and a NaN never replaces anything (the step's finite
// checks stop such a run anyway). Plain C++ over raw arrays.
#ifndef OPENCHANNEL_ENGINE_ENVELOPE_HPP
#define OPENCHANNEL_ENGINE_ENVELOPE_HPP

#include <cstdint>

namespace engine {

constexpr int envelope_rows = 8;

struct envelope_state {
    int64_t n;
    const double *z, *h, *u, *discharge;
};

// Every row set from the state at time t.
void start_envelope(const envelope_state &s, double t, double *o_rows);
// The rows moved out to the state at time t where it goes beyond them.
void track_envelope(const envelope_state &s, double t, double *io_rows);
// The same for the elements in [from, to).
void track_envelope_range(const envelope_state &s, double t, double *io_rows, int64_t from, int64_t to);

} // namespace engine

#endif
