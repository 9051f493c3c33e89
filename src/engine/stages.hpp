// The stages of the Runge-Kutta schemes over a single channel in the sweep's
// blocks (threads.hpp), on its pool of threads.
//
// The blocks are cut into one range of consecutive blocks a thread (the
// same ranges every stage, so that a range's arrays stay in the cache of the
// core that took it last). An evaluation takes each range's blocks in
// turn, each block through
//   D. the centroid differences (and in a sharpened stage the front sensor),
//      which read the element means of a block and of its neighbours (on
//      more than one thread a pass of its own, when the update before has
//      not formed them);
//   V. the vertex values, which read the differences (and the sensor's
//      window) of two elements on either side, the faces between two
//      elements of the block and, before an update, the films' heads;
//   S. the module's sweep of the block, the jump term, the momentum source
//      and the Courant limits; and where the stage's step is known before
//      its sweep (the later stages of ssprk43)
//   U. the update: U += dt U', the checks' flags, friction, an RK
//      combination with the kept state, the derived values and the block's
//      volume, and then the next stage's D for the block's own elements
//      (the few differences that reach into the next block are formed on
//      the caller's thread once every block is updated),
// while its arrays are still in cache. A block's passes run ahead of its
// neighbour's by what they read: block b's sweep needs the face between b
// and b + 1, so the vertex values of b + 1, which need the differences and
// sensor of b + 2; and the update of b changes what the vertex values and
// the films' heads of b + 1 read, so those come first. What a range's
// neighbours (and the slots) read of it, the vertex values and heads of the
// first and the last element of every range and the faces between ranges,
// is formed on the caller's thread before the ranges start, so that no
// range waits for another. A first stage's update, whose step is known only
// once every block has its Courant limit, is a pass of its own. So an
// ssprk43 step waits for the pool six times on more than one thread (D, V S,
// U, then V S U three times) and has each block's arrays in cache from its
// vertex values to its update on one. What a step keeps (the state at its
// start, the first stage's rates) is copied in the first pass that reads it.
//
// Each element sees the operations of the passes one at a time (step.cpp,
// update.cpp, faces.cpp, reconstruction.cpp), in the same order, and every
// reduction is a minimum, a maximum, a flag or the volume, whose blocks'
// sums are added in block order as `volume` adds them: the results are the
// pass-by-pass step's, bit for bit, on any number of threads.
#ifndef OPENCHANNEL_ENGINE_STAGES_HPP
#define OPENCHANNEL_ENGINE_STAGES_HPP

#include <chrono>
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

    // advance(m, dt, t_end) and what ends it (w for COMBINED); then_evaluate:
    // the next stage's differences too.
    int advance(double dt, double t_end, ending end, double w, bool then_evaluate, error &o_error);

    // evaluate(m, t, bound) into o_limit, and then, unless the limit is
    // below the bound (then -1, nothing else done that counts), advance.
    int evaluate_and_advance(double t, double bound, double &o_limit, double dt, double t_end, ending end, double w,
                             bool then_evaluate, error &o_error);

    // The stored volume after the last update (volume(m)).
    double volume() const;

  private:
    int32_t first(int32_t b) const { return b * sweep_blocks::BLOCK; }
    int32_t last(int32_t b) const { return first(b) + sweep_blocks::BLOCK < c_.n ? first(b) + sweep_blocks::BLOCK : c_.n; }
    template <void (blocked_stages::*Pass)(int32_t)> void run(int kind);
    void lap(int kind); // the time since the last lap to pass `kind`
    int rates_done(double t, double bound, double &o_dt, error &o_error);
    int updated(double t_end, error &o_error);
    void differences_block(int32_t b);
    void sweep_block_and_rates(int32_t b, double &io_step);
    void sweep_and_update_block(int32_t b, double &io_step);
    void update_block(int32_t b);
    void finish_block(int32_t b);
    void own_differences(int32_t b);
    void heads_block(int32_t b);
    void film_heads_before_update();
    int in_turn(double t, double bound, bool update, error &o_error);
    void differences_once(int32_t b);
    void first_sensor(int32_t b);
    void vertices_in_turn(int32_t b);
    void end_elements(int32_t i);
    void range_in_turn(int32_t i);

    model &m_;
    channel &c_;     // the one part
    channel &whole_; // the element passes' view (the same arrays), with the model's friction
    sweep_blocks &s_;
    flux_sweep sweep_;
    bool save_ = false, keep_ = false, courant_ = false, volume_ready_ = false;
    bool then_ = false, differences_ready_ = false, update_ = false, films_in_turn_ = false;
    double dt_ = 0.0, w_ = 0.0, bound_ = 0.0;
    ending end_ = DERIVED;
    std::vector<double> lateral_values_;
    std::chrono::steady_clock::time_point lap_;
    // per block: what its passes find, a cache line a block (neighbouring
    // blocks' threads write them side by side)
    struct alignas(64) books {
        double width_dt = 0.0, best = 0.0, scale = 0.0, seconds = 0.0, volume = 0.0;
        int64_t nan_at = -1, best_at = -1;
        char moving = 0, suspect = 0, films = 0;
    };
    std::vector<books> books_;
    std::vector<char> differenced_, sensed_;
    // the ranges of blocks, one a thread: range i's first block, and whether
    // a block begins or ends one
    std::vector<int32_t> range_first_, range_of_;
    std::vector<char> range_starts_, range_ends_;
    std::vector<double> heads_; // the films' heads (film_heads) before an update
};

} // namespace engine

#endif
