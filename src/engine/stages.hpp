// The stages of the Runge-Kutta schemes over a single channel in the sweep's
// blocks (threads.hpp), on its pool of threads.
//
// One evaluation of the rates is three passes over the blocks, each block
// on whichever thread takes it:
//   1. the centroid differences (and in a sharpened stage the front sensor),
//      which read the element means of a block and its neighbours;
//   2. the vertex values, which read the differences (and the sensor's
//      window) of two elements on either side, and the faces between two
//      elements of the block;
//   then, on the caller's thread, the faces between blocks, the slots and
//   the boundary faces;
//   3. the module's sweep of the block, the jump term, the momentum source
//      and the Courant limits;
// and the update is one more: U += dt U', the checks' flags, friction, an
// RK combination with the kept state, the derived values and the block's
// volume. Between two passes every block of the one before is done (one
// wait of the pool each). What a step keeps (the state at its start, the
// first stage's rates) is copied in the first pass that reads it.
//
// Each element sees the operations of the passes one at a time (step.cpp,
// update.cpp, faces.cpp, reconstruction.cpp), in the same order, and every
// reduction is a minimum, a maximum, a flag or the volume, whose blocks'
// sums are added in block order as `volume` adds them: the results are the
// pass-by-pass step's, bit for bit, on any number of threads.
#ifndef OPENCHANNEL_ENGINE_STAGES_HPP
#define OPENCHANNEL_ENGINE_STAGES_HPP

#include <vector>

#include "step.hpp"
#include "threads.hpp"

namespace engine {

// Whether model m's stages run in blocks: a single channel of rectangles
// (no junction, structure or step of the bed) whose sweep has blocks.
bool stages_in_blocks(const model &m);

class blocked_stages {
  public:
    // How an update ends: the derived values of the new state, or the state
    // first combined with the kept one, a = s + w (a - s) or a = (a + s) / 2.
    enum ending { DERIVED = 0, COMBINED = 1, AVERAGED = 2 };

    blocked_stages(model &m, flux_sweep sweep);

    // save(m) and keep_rates, folded into the next pass that reads the state
    // or the rates.
    void save_next() { save_ = true; }
    void keep_next() { keep_ = true; }

    // evaluate(m, ...); with courant, the Courant limits for `courant`.
    int evaluate(double t, double bound, bool courant, double &o_dt, error &o_error);
    void courant(double &o_dt, int64_t &o_element) const;

    // advance(m, dt, t_end) and what ends it (w for COMBINED).
    int advance(double dt, double t_end, ending end, double w, error &o_error);

    // The stored volume after the last update (volume(m)).
    double volume() const;

  private:
    int32_t first(int32_t b) const { return b * sweep_blocks::BLOCK; }
    int32_t last(int32_t b) const { return first(b) + sweep_blocks::BLOCK < c_.n ? first(b) + sweep_blocks::BLOCK : c_.n; }
    template <void (blocked_stages::*Pass)(int32_t)> void run();
    void differences_block(int32_t b);
    void vertices_block(int32_t b);
    void sweep_block_and_rates(int32_t b);
    void update_block(int32_t b);
    void finish_block(int32_t b);

    model &m_;
    channel &c_;     // the one part
    channel &whole_; // the element passes' view (the same arrays), with the model's friction
    sweep_blocks &s_;
    flux_sweep sweep_;
    bool save_ = false, keep_ = false, courant_ = false, volume_ready_ = false;
    double dt_ = 0.0, w_ = 0.0;
    ending end_ = DERIVED;
    // per block
    std::vector<double> width_dt_, best_, scale_, seconds_, volume_;
    std::vector<int64_t> nan_at_, best_at_;
    std::vector<char> moving_, suspect_;
};

} // namespace engine

#endif
