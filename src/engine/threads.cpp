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

// A fixed set of worker threads that run one task at a time: run(task)
// calls task(t) for every t in 0 .. size - 1, t = 0 on the caller's thread,
// and returns when all have returned.
class pool {
  public:
    explicit pool(int size) : size_(size), owner_(getpid())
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
            generation_.fetch_add(1, std::memory_order_release);
        }
        wake_.notify_all();
        for (auto &w : workers_) {
            w.join();
        }
    }

    bool usable() const { return getpid() == owner_; }

    template <class F> void run(const F &task)
    {
        task_ = [](const void *f, int t) { (*static_cast<const F *>(f))(t); };
        context_ = &task;
        pending_.store(size_ - 1, std::memory_order_relaxed);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            generation_.fetch_add(1, std::memory_order_release);
        }
        wake_.notify_all();
        task(0);
        if (!spin([this] { return pending_.load(std::memory_order_acquire) == 0; })) {
            std::unique_lock<std::mutex> lock(mutex_);
            done_.wait(lock, [this] { return pending_.load(std::memory_order_acquire) == 0; });
        }
    }

  private:
    // Wait up to SPIN for `ready`, pausing between looks; true once ready.
    template <class P> static bool spin(const P &ready)
    {
        constexpr auto SPIN = std::chrono::microseconds(100);
        const auto until = std::chrono::steady_clock::now() + SPIN;
        for (;;) {
            for (int i = 0; i < 64; ++i) {
                if (ready()) {
                    return true;
                }
#if defined(__x86_64__) || defined(__i386__)
                __builtin_ia32_pause();
#endif
            }
            if (std::chrono::steady_clock::now() > until) {
                return ready();
            }
        }
    }

    void work(int t)
    {
        uint64_t seen = 0;
        for (;;) {
            const auto fresh = [this, &seen] {
                return generation_.load(std::memory_order_acquire) != seen;
            };
            if (!spin(fresh)) {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, fresh);
            }
            seen = generation_.load(std::memory_order_acquire);
            if (stop_) {
                return;
            }
            task_(context_, t);
            if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                std::lock_guard<std::mutex> lock(mutex_);
                done_.notify_one();
            }
        }
    }

    const int size_;
    const pid_t owner_;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::atomic<uint64_t> generation_{0};
    std::atomic<int> pending_{0};
    bool stop_ = false;
    void (*task_)(const void *, int) = nullptr;
    const void *context_ = nullptr;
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
    steps.assign(count, 0.0);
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
        workers = new pool(threads);
    }
}

sweep_blocks::~sweep_blocks() { delete workers; }

namespace {

// One block: its ghost slots filled, the module's sweep over its elements,
// and the candidates of its elements that face another block at end 1.
void sweep_block(channel &c, sweep_blocks &s, flux_sweep sweep, int32_t b)
{
    const int32_t first = b * sweep_blocks::BLOCK;
    const int32_t size = first + sweep_blocks::BLOCK < s.n ? sweep_blocks::BLOCK : s.n - first;
    const size_t total = s.ghost_source.size();
    const double *vertex[Q_COUNT] = {c.area.vertex,   c.discharge.vertex, c.elevation.vertex,
                                     c.height.vertex, c.velocity.vertex,  c.width.vertex};
    const double *boundary[Q_COUNT] = {c.area.boundary,   c.discharge.boundary,
                                       c.elevation.boundary, c.height.boundary,
                                       c.velocity.boundary, c.width.boundary};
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
    double dt = sweep(c.cfl, std::numeric_limits<double>::infinity(), c.epsilon, c.g, c.h0,
                      s.neighbours.data() + at, c.neighbour_vertices + at, c.normals,
                      c.lengths + first, c.area.vertex + at, c.discharge.vertex + at,
                      c.elevation.vertex + at, c.height.vertex + at, c.velocity.vertex + at,
                      c.width.vertex + at, ghost[Q_AREA], ghost[Q_DISCHARGE], ghost[Q_ELEVATION],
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
    s.steps[b] = dt;
}

} // namespace

double blocked_flux(channel &c, sweep_blocks &s, flux_sweep sweep, double bound)
{
    if (s.workers != nullptr && !s.workers->usable()) {
        // made before a fork: this process makes its own
        s.workers = new pool(s.threads);
    }
    const auto blocks_of = [&s](int t, int32_t &o_first, int32_t &o_last) {
        o_first = static_cast<int32_t>(static_cast<int64_t>(s.count) * t / s.threads);
        o_last = static_cast<int32_t>(static_cast<int64_t>(s.count) * (t + 1) / s.threads);
    };
    const auto task = [&](int t) {
        int32_t from, to;
        blocks_of(t, from, to);
        for (int32_t b = from; b < to; ++b) {
            sweep_block(c, s, sweep, b);
        }
    };
    if (s.workers != nullptr) {
        s.workers->run(task);
    } else {
        task(0);
    }
    const double none = std::numeric_limits<double>::infinity();
    double dt = bound;
    for (int32_t b = 0; b < s.count; ++b) {
        const double t = s.steps[b];
        if (!(t == none) && !(t > dt)) {
            dt = t;
        }
    }
    return dt;
}

} // namespace engine
