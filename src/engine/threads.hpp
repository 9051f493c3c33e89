// The flux module's sweep on several threads, with the same results as one
// call of it over the whole mesh.
//
// The elements are cut into fixed blocks of BLOCK elements, a cut that
// depends on the mesh alone, never on the number of threads. On a chain
// (channel::faced) each block is one call of the module's face sweep over
// the block's range of elements, which reads the neighbours beyond the cuts
// in place and takes the end-1 candidate of the block's last element too;
// its step is the block's minimum as below. Otherwise each block is
// one call of the module's exported sweep on that block's slice of the
// arrays, with a connectivity of its own: a neighbour inside the block by its
// index in the block, an end that faces anything outside it (another block's
// element or one of the channel's boundary slots) by a ghost slot of the
// block, filled before the call with the six values facing that end. Every
// element thus sees the very four states it sees in the whole sweep, and the
// module's rates and speeds are its own, bit for bit.
//
// The step. The whole sweep lowers its bound by every candidate
// CFL 0.5 dx / s, in element order, "unless larger". A block's call sees all
// of its elements' candidates but the end-1 one of an element whose end-1
// neighbour lies outside the block (the call sees a slot there); that one,
// 0.5 CFL dx_next / s in the module's order of operations, is formed after
// the call from the speed it wrote. With positive element lengths and a
// positive Courant number every candidate is a number >= +0 (never -0 or
// NaN: a NaN speed gives no candidate, an infinite one +0), so the result is
// their minimum with the bound, whatever the grouping: each block's minimum
// is taken from +inf, and the blocks are combined with the bound in block
// order by the module's own rule. The combined step is the whole sweep's,
// and the same for every thread count.
//
// The threads. A persistent pool: the caller's thread and the workers claim
// the blocks one at a time, so that a worker that the shared machine has
// put aside holds up nothing; each block's step is kept in its own slot,
// and which thread ran it changes no bit. A worker waits for the next sweep
// spinning briefly and then asleep; a pool made before a fork is not used
// after it (the child makes its own).
#ifndef OPENCHANNEL_ENGINE_THREADS_HPP
#define OPENCHANNEL_ENGINE_THREADS_HPP

#include <cstdint>
#include <limits>
#include <vector>

#include "passes.hpp"

namespace engine {

class pool;

struct sweep_blocks {
    static constexpr int32_t BLOCK = ELEMENT_BLOCK;

    int32_t n = 0;
    int32_t count = 0;                  // blocks
    std::vector<int32_t> neighbours;    // 2N: the connectivity within each block
    std::vector<int32_t> ghost_first;   // count + 1: each block's ghost slots
    std::vector<int64_t> ghost_source;  // per ghost: vertex index, or -slot - 1 of the channel
    std::vector<double> ghosts;         // 6 x ghost count: the values in the ghost slots
    std::vector<int32_t> next_first;    // count + 1: each block's elements facing out at end 1
    std::vector<int32_t> next_element;  // ... the element
    std::vector<int32_t> next_neighbour; // ... and its end-1 neighbour
    // count: each block's smallest candidate, a cache line each (the
    // blocks' threads write them side by side)
    struct alignas(64) block_step {
        double dt;
    };
    std::vector<block_step> steps;
    // the wall time of each pass of the stages in blocks (stages.hpp), on
    // the caller's thread: the passes on the pool and what runs between them
    enum pass_kind { DIFFERENCES, VERTICES, SLOTS, SWEEP, SWEEP_AND_UPDATE, UPDATE, BETWEEN, IN_TURN, PASS_KINDS };
    double pass_seconds[PASS_KINDS] = {};
    pool *workers = nullptr;
    int threads = 1;

    sweep_blocks(const channel &c, int threads);
    ~sweep_blocks();
    sweep_blocks(const sweep_blocks &) = delete;
    sweep_blocks &operator=(const sweep_blocks &) = delete;
};

// The threads a sweep of N elements may use at most (one per block).
int32_t sweep_block_count(int32_t n);

// The module's sweep over the blocks, on the blocks' threads; the same
// outputs and step as one call of `sweep` over the whole mesh.
double blocked_flux(channel &c, sweep_blocks &blocks, flux_sweep sweep, double bound);

// The pieces of blocked_flux, for passes fused around the sweep:
// task(context, b) for every block b on the pool (each exactly once, on
// any thread, all done on return); the sweep of block b alone (its step
// into blocks.steps[b]); and the blocks' steps combined with the bound.
void for_each_block(sweep_blocks &blocks, void (*task)(void *context, int32_t b), void *context);

// f(from, to) for the elements of every block, on the pool.
template <class F> void for_each_range(sweep_blocks &blocks, const F &f)
{
    struct job {
        const F &f;
        int32_t n;
    } j{f, blocks.n};
    for_each_block(blocks, [](void *context, int32_t b) {
        const job &k = *static_cast<const job *>(context);
        const int32_t from = b * sweep_blocks::BLOCK;
        k.f(from, from + sweep_blocks::BLOCK < k.n ? from + sweep_blocks::BLOCK : k.n);
    }, &j);
}
// (With a bound, the block's step is the smaller of it and the block's
// candidates: the blocks taken in order, each with the step so far, end
// with the combined step.)
void sweep_block(channel &c, sweep_blocks &blocks, flux_sweep sweep, int32_t b,
                 double bound = std::numeric_limits<double>::infinity());
double combined_step(const sweep_blocks &blocks, double bound);

} // namespace engine

#endif
