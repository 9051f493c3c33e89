// The blocked sweep and its pool of threads (see threads.hpp).
#include "threads.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace engine {

// A fixed set of worker threads that share out the `count` blocks of one
// task at a time: run(task) calls task(b) once for every block b in
// 0 .. count - 1, on the caller's thread and on whichever workers are
// awake, and returns once every block is done. Each thread has a home range
// of the blocks (the same every task, so that a block's arrays stay in the
// cache of the core that ran it in the pass before) and takes the blocks
// of the other ranges once its own are done, so that a worker that the
// shared machine has put aside holds up nothing. A range's next block is
// claimed from a cursor that holds the task's generation (high half) and
// the block (low half): a worker that wakes late finds the blocks taken, or
// a newer generation, and claims none. Which thread runs a block changes no
// result.
class pool {
  public:
    pool(int size, int32_t count) : owner_(getpid()), size_(size), count_(count), cursors_(size)
    {
        for (int t = 1; t < size; ++t) {
            workers_.emplace_back([this, t] { work(t); });
        }
    }

    ~pool()
    {
        if (getpid() != owner_) {
            // a forked child: the workers are the parent's and do not run
            // here; their handles are let go without a join
            for (auto &w : workers_) {
                w.detach();
            }
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
            generation_.fetch_add(1, std::memory_order_acq_rel);
        }
        wake_.notify_all();
        for (auto &w : workers_) {
            w.join();
        }
    }

    bool usable() const { return getpid() == owner_; }
    int32_t count() const { return count_; }

    template <class F> void run(const F &task)
    {
        call_.store([](const void *f, int32_t b) { (*static_cast<const F *>(f))(b); },
                    std::memory_order_relaxed);
        context_.store(&task, std::memory_order_relaxed);
        done_count_.store(0, std::memory_order_relaxed);
        const uint64_t generation = generation_.load(std::memory_order_relaxed) + 1;
        for (int i = 0; i < size_; ++i) {
            cursors_[i].at.store((generation << 32) | static_cast<uint64_t>(begin(i)), std::memory_order_release);
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            generation_.store(generation, std::memory_order_release);
        }
        if (sleepers_.load(std::memory_order_acquire) > 0) {
            wake_.notify_all();
        }
        // the caller works too, and then waits for the blocks in hand
        work_through(0, generation);
        const auto finished = [this] { return done_count_.load(std::memory_order_acquire) == count_; };
        if (!spin(finished)) {
            std::unique_lock<std::mutex> lock(mutex_);
            done_.wait(lock, finished);
        }
    }

  private:
    int32_t begin(int i) const { return static_cast<int32_t>(static_cast<int64_t>(count_) * i / size_); }

    // Thread `self`'s own range, then the others' in turn.
    void work_through(int self, uint64_t generation)
    {
        for (int j = 0; j < size_; ++j) {
            const int i = (self + j) % size_;
            while (claim_and_run(i, generation)) {
            }
        }
    }

    // Claim the next block of range i in `generation` and run it; false when
    // the range has none left (or a newer task has begun).
    bool claim_and_run(int i, uint64_t generation)
    {
        std::atomic<uint64_t> &cursor = cursors_[i].at;
        const uint32_t end = static_cast<uint32_t>(begin(i + 1));
        uint64_t t = cursor.load(std::memory_order_acquire);
        for (;;) {
            if ((t >> 32) != generation) {
                return false;
            }
            const uint32_t b = static_cast<uint32_t>(t & 0xffffffffu);
            if (b >= end) {
                return false;
            }
            // read before the claim: the task's while the claim holds (the
            // next task's fields are written only once every block is done)
            const auto call = call_.load(std::memory_order_relaxed);
            const void *context = context_.load(std::memory_order_relaxed);
            if (cursor.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
                call(context, static_cast<int32_t>(b));
                if (done_count_.fetch_add(1, std::memory_order_acq_rel) + 1 == count_) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    done_.notify_all();
                }
                return true;
            }
        }
    }

    // Wait up to SPIN for `ready`, pausing between looks, and after the
    // first YIELD giving the core to any other thread that waits for one
    // (on a busy machine, perhaps the very thread that holds a block of the
    // pass); true once ready.
    template <class P> static bool spin(const P &ready)
    {
        constexpr auto SPIN = std::chrono::microseconds(200), YIELD = std::chrono::microseconds(20);
        const auto start = std::chrono::steady_clock::now();
        for (;;) {
            for (int i = 0; i < 64; ++i) {
                if (ready()) {
                    return true;
                }
#if defined(__x86_64__) || defined(__i386__)
                __builtin_ia32_pause();
#endif
            }
            const auto waited = std::chrono::steady_clock::now() - start;
            if (waited > SPIN) {
                return ready();
            }
            if (waited > YIELD) {
                std::this_thread::yield();
            }
        }
    }

    void work(int self)
    {
        uint64_t seen = 0;
        for (;;) {
            const auto fresh = [this, &seen] { return generation_.load(std::memory_order_acquire) != seen; };
            if (!spin(fresh)) {
                std::unique_lock<std::mutex> lock(mutex_);
                sleepers_.fetch_add(1, std::memory_order_acq_rel);
                wake_.wait(lock, fresh);
                sleepers_.fetch_sub(1, std::memory_order_acq_rel);
            }
            seen = generation_.load(std::memory_order_acquire);
            if (stop_.load(std::memory_order_acquire)) {
                return;
            }
            work_through(self, seen);
        }
    }

    using call_fn = void (*)(const void *, int32_t);
    // one cache line per cursor: the threads claim from their own
    struct alignas(64) cursor {
        std::atomic<uint64_t> at{0};
    };

    const pid_t owner_;
    const int size_;
    const int32_t count_;
    std::vector<cursor> cursors_;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::atomic<uint64_t> generation_{0};
    std::atomic<int32_t> done_count_{0};
    std::atomic<int> sleepers_{0};
    std::atomic<bool> stop_{false};
    std::atomic<call_fn> call_{nullptr};
    std::atomic<const void *> context_{nullptr};
};

int32_t sweep_block_count(int32_t n)
{
    return n > 0 ? (n - 1) / sweep_blocks::BLOCK + 1 : 0;
}

sweep_blocks::sweep_blocks(const channel &c, int wanted) : n(c.n), count(sweep_block_count(c.n))
{
    neighbours.resize(2 * static_cast<size_t>(n > 0 ? n : 0));
    ghost_first.assign(count + 1, 0);
    next_first.assign(count + 1, 0);
    steps.assign(count, block_step{0.0});
    for (int32_t b = 0; b < count; ++b) {
        const int32_t first = b * BLOCK, last = first + BLOCK < n ? first + BLOCK : n;
        int32_t ghost = 0;
        for (int32_t k = first; k < last; ++k) {
            for (int e = 0; e < 2; ++e) {
                const size_t at = 2 * static_cast<size_t>(k) + e;
                const int32_t nb = c.neighbours[at];
                if (nb >= first && nb < last) {
                    neighbours[at] = nb - first;
                    continue;
                }
                // a ghost slot: a boundary slot of the channel, or the
                // facing vertex of an element of another block
                ghost_source.push_back(nb < 0 ? static_cast<int64_t>(nb)
                                              : 2 * static_cast<int64_t>(nb) +
                                                    c.neighbour_vertices[at]);
                neighbours[at] = -ghost - 1;
                ++ghost;
                if (e == 1 && nb >= 0) {
                    next_element.push_back(k);
                    next_neighbour.push_back(nb);
                }
            }
        }
        ghost_first[b + 1] = ghost_first[b] + ghost;
        next_first[b + 1] = static_cast<int32_t>(next_element.size());
    }
    ghosts.assign(static_cast<size_t>(Q_COUNT) * ghost_source.size(), 0.0);
    threads = wanted < count ? wanted : count;
    if (threads > 1) {
        workers = new pool(threads, count);
    }
}

sweep_blocks::~sweep_blocks() { delete workers; }

// One block: its ghost slots filled, the module's sweep over its elements,
// and the candidates of its elements that face another block at end 1.
void sweep_block(channel &c, sweep_blocks &s, flux_sweep sweep, int32_t b, double bound)
{
    const int32_t first = b * sweep_blocks::BLOCK;
    const int32_t size = first + sweep_blocks::BLOCK < s.n ? sweep_blocks::BLOCK : s.n - first;
    const module_inputs in = module_inputs_of(c);
    if (sweep.faces != nullptr && c.faced) {
        // the face sweep of the block's elements reads its neighbours in place
        s.steps[b].dt = face_flux_range(c, sweep, bound, first, first + size);
        return;
    }
    const size_t total = s.ghost_source.size();
    const double *vertex[Q_COUNT] = {c.area.vertex,   c.discharge.vertex, in.elevation,
                                     in.height, c.velocity.vertex,  in.width};
    const double *boundary[Q_COUNT] = {c.area.boundary,   c.discharge.boundary,
                                       in.elevation_boundary, in.height_boundary,
                                       c.velocity.boundary, in.width_boundary};
    double *ghost[Q_COUNT];
    for (int q = 0; q < Q_COUNT; ++q) {
        ghost[q] = s.ghosts.data() + q * total + s.ghost_first[b];
    }
    for (int32_t g = 0; g < s.ghost_first[b + 1] - s.ghost_first[b]; ++g) {
        const int64_t from = s.ghost_source[s.ghost_first[b] + g];
        for (int q = 0; q < Q_COUNT; ++q) {
            ghost[q][g] = from < 0 ? boundary[q][-from - 1] : vertex[q][from];
        }
    }
    const size_t at = 2 * static_cast<size_t>(first);
    double dt = sweep.elements(c.cfl, bound, c.epsilon, c.g, c.h0,
                      s.neighbours.data() + at, c.neighbour_vertices + at, c.normals,
                      c.lengths + first, c.area.vertex + at, c.discharge.vertex + at,
                      in.elevation + at, in.height + at, c.velocity.vertex + at,
                      in.width + at, ghost[Q_AREA], ghost[Q_DISCHARGE], ghost[Q_ELEVATION],
                      ghost[Q_HEIGHT], ghost[Q_VELOCITY], ghost[Q_WIDTH], c.area.update + first,
                      c.discharge.update + first, size, c.max_speed + first);
    for (int32_t i = s.next_first[b]; i < s.next_first[b + 1]; ++i) {
        const double speed = c.max_speed[s.next_element[i]];
        if (speed > c.epsilon) {
            const double t = 0.5 * c.cfl * c.lengths[s.next_neighbour[i]] / speed;
            if (!(t > dt)) {
                dt = t;
            }
        }
    }
    s.steps[b].dt = dt;
}

void for_each_block(sweep_blocks &s, void (*task)(void *context, int32_t b), void *context)
{
    if (s.workers != nullptr && !s.workers->usable()) {
        // made before a fork: this process makes its own
        s.workers = new pool(s.threads, s.count);
    }
    const auto run = [&](int32_t b) { task(context, b); };
    if (s.workers != nullptr) {
        s.workers->run(run);
    } else {
        for (int32_t b = 0; b < s.count; ++b) {
            run(b);
        }
    }
}

double blocked_flux(channel &c, sweep_blocks &s, flux_sweep sweep, double bound)
{
    struct job {
        channel &c;
        sweep_blocks &s;
        flux_sweep sweep;
    } j{c, s, sweep};
    for_each_block(s, [](void *context, int32_t b) {
        job &k = *static_cast<job *>(context);
        sweep_block(k.c, k.s, k.sweep, b);
    }, &j);
    return combined_step(s, bound);
}

double combined_step(const sweep_blocks &s, double bound)
{
    const double none = std::numeric_limits<double>::infinity();
    double dt = bound;
    for (int32_t b = 0; b < s.count; ++b) {
        const double t = s.steps[b].dt;
        if (!(t == none) && !(t > dt)) {
            dt = t;
        }
    }
    return dt;
}

} // namespace engine
