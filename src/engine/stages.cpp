// The Runge-Kutta stages in the sweep's blocks (see stages.hpp).
#include "stages.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "lanes.hpp"

namespace engine {

bool stages_in_blocks(const model &m)
{
    if (!m.blocked_passes || m.parts.size() != 1 || !m.junctions.empty() || !m.structures.empty()) {
        return false;
    }
    const channel &c = m.parts[0];
    return c.blocks != nullptr && !c.stepped && !c.sec.active;
}

blocked_stages::blocked_stages(model &m, flux_sweep sweep)
    : m_(m), c_(m.parts[0]), whole_(m.whole), s_(*m.parts[0].blocks), sweep_(sweep), books_(s_.count), differenced_(s_.count),
      sensed_(s_.count), range_starts_(s_.count), range_ends_(s_.count)
{
    const int32_t ranges = s_.threads > 1 ? s_.threads : 1;
    for (int32_t i = 0; i <= ranges; ++i) {
        range_first_.push_back(static_cast<int32_t>(static_cast<int64_t>(s_.count) * i / ranges));
    }
    range_of_.assign(s_.count, 0);
    for (int32_t i = 0; i < ranges; ++i) {
        range_starts_[range_first_[i]] = 1;
        range_ends_[range_first_[i + 1] - 1] = 1;
        range_of_[range_first_[i]] = i;
    }
}

// The films' heads (film_heads) of the block from the state and slots before
// the update (they read the neighbours' state too), for its film_bound.
void blocked_stages::heads_block(int32_t b)
{
    books_[b].films = film_heads(c_, first(b), last(b), heads_.data());
}

void blocked_stages::film_heads_before_update()
{
    if (c_.sloped && c_.order == 2) {
        heads_.resize(c_.n);
        run<&blocked_stages::heads_block>(sweep_blocks::UPDATE);
    } else {
        for (books &k : books_) {
        k.films = 0;
    }
    }
}

void blocked_stages::lap(int kind)
{
    const auto now = std::chrono::steady_clock::now();
    s_.pass_seconds[kind] += std::chrono::duration<double>(now - lap_).count();
    lap_ = now;
}

template <void (blocked_stages::*Pass)(int32_t)> void blocked_stages::run(int kind)
{
    lap(sweep_blocks::BETWEEN);
    for_each_block(s_, [](void *context, int32_t b) { (static_cast<blocked_stages *>(context)->*Pass)(b); }, this);
    lap(kind);
}

void blocked_stages::differences_block(int32_t b)
{
    const int32_t f = first(b), n = last(b) - f;
    if (save_) {
        copy_pair(n, whole_.area.centroid + f, whole_.discharge.centroid + f, whole_.saved_area + f,
                  whole_.saved_discharge + f);
    }
    reconstruct_range(c_, f, f + n, true);
    // (the sensor of the block's first element reads the difference before
    // it, the previous block's: first_sensor)
    front_sensor_range(c_, b == 0 ? 0 : f + 1, f + n);
}

void blocked_stages::first_sensor(int32_t b)
{
    front_sensor_range(c_, first(b), first(b) + 1);
}

// The differences (and the sensor) of the block that need no element of
// another block: all but those of its last element and the sensor of its
// first; the caller forms those once every block is updated.
void blocked_stages::own_differences(int32_t b)
{
    const int32_t f = first(b), l = last(b);
    const bool end = b == s_.count - 1;
    reconstruct_range(c_, f, end ? l : l - 1, true);
    front_sensor_range(c_, b == 0 ? 0 : f + 1, end ? l : l - 1);
}

void blocked_stages::sweep_block_and_rates(int32_t b, double &io_step)
{
    const int32_t f = first(b), l = last(b);
    const auto start = std::chrono::steady_clock::now();
    // each block lowers the step of its range so far (which lets the module
    // pass over a block none of whose limits is smaller)
    sweep_block(c_, s_, sweep_, b, io_step);
    io_step = s_.steps[b].dt;
    books_[b].seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    jump_rates(c_, f, l);
    if (c_.wide) {
        width_source_range(c_, f, l);
        books_[b].width_dt = width_courant_range(c_, std::numeric_limits<double>::infinity(), f, l);
    } else if (c_.order == 2) {
        bed_slope_range(c_, f, l);
    }
    if (!courant_) {
        return;
    }
    double lowest = std::numeric_limits<double>::infinity();
    bool any = false;
    courant_limits_range(c_, f, l, lowest, any);
    books_[b].best = lowest;
    books_[b].moving = any;
    // the block's first limit that is NaN, and its first with its smallest
    const double *limits = c_.limits;
    books_[b].nan_at = books_[b].best_at = -1;
    for (int32_t k = f; k < l; ++k) {
        if (limits[k] != limits[k]) {
            books_[b].nan_at = k;
            break;
        }
    }
    for (int32_t k = f; k < l; ++k) {
        if (limits[k] == lowest) {
            books_[b].best_at = k;
            break;
        }
    }
}

// The sweep and the rates of the block, completed (the area rates of the
// imposed fluxes, then of the lateral inflows, as the evaluation adds them
// once the sweep is done) and applied.
void blocked_stages::sweep_and_update_block(int32_t b, double &io_step)
{
    sweep_block_and_rates(b, io_step);
    const int32_t f = first(b), l = last(b);
    imposed_fluxes_range(c_, f, l);
    if (c_.lateral_count > 0) {
        lateral_sources_range(c_, lateral_values_.data(), f, l);
    }
    update_block(b);
}

// The differences (D) of block b, once a stage.
void blocked_stages::differences_once(int32_t b)
{
    if (!differences_ready_ && !differenced_[b]) {
        differences_block(b);
        differenced_[b] = 1;
    }
}

// The vertex values (V) of block b but those of the ends of its range
// (formed before, end_elements) and the faces between its elements, after
// the differences of b - 1 .. b + 1 that they read (on one thread, formed
// here in turn).
void blocked_stages::vertices_in_turn(int32_t b)
{
    for (int32_t j = b > 0 ? b - 1 : 0; j <= b + 1 && j < s_.count; ++j) {
        differences_once(j);
    }
    if (!differences_ready_) {
        for (int32_t j = b > 0 ? b : 1; j <= b + 1 && j < s_.count; ++j) {
            if (!sensed_[j]) {
                first_sensor(j);
                sensed_[j] = 1;
            }
        }
    }
    const int32_t f = first(b) + (range_starts_[b] ? 1 : 0), l = last(b) - (range_ends_[b] ? 1 : 0);
    if (f < l) {
        reconstruct_range(c_, f, l, false);
    }
    face_states_range(c_, first(b) + 1, last(b));
    if (films_in_turn_) {
        books_[b].films = film_heads(c_, f, l, heads_.data()) || books_[b].films;
    }
}

// The first element of range i's first block and the last of its last:
// what its neighbours' ranges (or the slots) read of it.
void blocked_stages::end_elements(int32_t i)
{
    const int32_t b0 = range_first_[i], b1 = range_first_[i + 1] - 1;
    const int32_t e0 = first(b0), e1 = last(b1) - 1;
    const int32_t at[2] = {e0, e1}, of[2] = {b0, b1};
    for (int j = 0; j < (e1 != e0 ? 2 : 1); ++j) {
        reconstruct_range(c_, at[j], at[j] + 1, false);
        if (films_in_turn_) {
            books_[of[j]].films = film_heads(c_, at[j], at[j] + 1, heads_.data()) || books_[of[j]].films;
        }
    }
}

// Range i's blocks in turn: block b's sweep waits for the face between b
// and b + 1 (the vertex values of b + 1), and its update comes after what
// the vertex values and films' heads of b + 1 read of b.
void blocked_stages::range_in_turn(int32_t i)
{
    const int32_t b0 = range_first_[i], b1 = range_first_[i + 1];
    double step = bound_;
    vertices_in_turn(b0);
    for (int32_t b = b0; b < b1; ++b) {
        if (b + 1 < b1) {
            vertices_in_turn(b + 1);
            face_states_range(c_, first(b + 1), first(b + 1) + 1);
        }
        if (update_) {
            sweep_and_update_block(b, step);
        } else {
            sweep_block_and_rates(b, step);
        }
    }
}

// A stage over the ranges of blocks, one a thread (see stages.hpp): the
// vertex values and faces, the sweep and its rates and, with update, the
// update (dt_, end_, w_ and then_ set). On the caller's thread first: the
// differences where more than one range needs them, the elements at the
// ends of every range, the faces between ranges, the slots.
int blocked_stages::in_turn(double t, double bound, bool update, error &o_error)
{
    lap_ = std::chrono::steady_clock::now();
    c_.sharpen = whole_.sharpen;
    volume_ready_ = false;
    bound_ = bound;
    update_ = update;
    const int32_t count = s_.count, ranges = static_cast<int32_t>(range_first_.size()) - 1;
    std::fill(differenced_.begin(), differenced_.end(), 0);
    std::fill(sensed_.begin(), sensed_.end(), 0);
    if (!differences_ready_ && ranges > 1) {
        run<&blocked_stages::differences_block>(sweep_blocks::DIFFERENCES);
        for (int32_t b = 1; b < count; ++b) {
            first_sensor(b);
        }
        std::fill(differenced_.begin(), differenced_.end(), 1);
        std::fill(sensed_.begin(), sensed_.end(), 1);
    }
    films_in_turn_ = update && c_.sloped && c_.order == 2;
    if (films_in_turn_) {
        heads_.resize(c_.n);
    }
    for (books &k : books_) {
        k.films = 0;
    }
    for (int32_t i = 0; i < ranges; ++i) {
        end_elements(i);
        if (i > 0) {
            face_states_range(c_, first(range_first_[i]), first(range_first_[i]) + 1);
        }
    }
    int code = fill_slots(m_, t, o_error);
    if (code != OK) {
        return code;
    }
    boundary_face_states(c_);
    if (c_.lateral_count > 0) {
        lateral_values_.resize(c_.lateral_count);
        c_.lateral_inflow = lateral_rates(c_, t, lateral_values_.data());
    }
    lap(sweep_blocks::SLOTS);
    // (range i begins with the first block of thread i's home blocks on the
    // pool: the block that begins a range runs it, the others nothing)
    for_each_block(s_, [](void *context, int32_t b) {
        blocked_stages &k = *static_cast<blocked_stages *>(context);
        if (k.range_starts_[b]) {
            k.range_in_turn(k.range_of_[b]);
        }
    }, this);
    if (!differences_ready_) {
        save_ = false;
    }
    differences_ready_ = false;
    lap(sweep_blocks::IN_TURN);
    return OK;
}

int blocked_stages::rates_done(double t, double bound, double &o_dt, error &o_error)
{
    double dt = combined_step(s_, bound);
    for (int32_t b = 0; b < s_.count; ++b) {
        c_.sweep_seconds += books_[b].seconds;
        if (c_.wide) {
            dt = books_[b].width_dt > dt ? dt : books_[b].width_dt;
        }
    }
    ++c_.sweeps;
    return flux_step(m_, dt, t, o_dt, o_error);
}

int blocked_stages::evaluate(double t, double bound, bool courant, double &o_dt, error &o_error)
{
    courant_ = courant;
    const double bound_after = balance_junctions(m_, bound);
    int code;
    if ((code = in_turn(t, bound_after, false, o_error)) != OK) {
        return code;
    }
    if ((code = rates_done(t, bound_after, o_dt, o_error)) != OK) {
        return code;
    }
    imposed_fluxes(c_);
    if (c_.lateral_count > 0) {
        lateral_sources_range(c_, lateral_values_.data(), 0, c_.n);
    }
    lap(sweep_blocks::BETWEEN);
    return OK;
}

int blocked_stages::evaluate_and_advance(double t, double bound, double &o_limit, double dt, double t_end,
                                         ending end, double w, bool then_evaluate, error &o_error)
{
    courant_ = false;
    const double bound_after = balance_junctions(m_, bound);
    dt_ = dt;
    end_ = end;
    w_ = w;
    then_ = then_evaluate;
    int code;
    if ((code = in_turn(t, bound_after, true, o_error)) != OK) {
        return code;
    }
    if ((code = rates_done(t, bound_after, o_limit, o_error)) != OK) {
        return code;
    }
    if (o_limit < bound) {
        return -1;
    }
    return updated(t_end, o_error);
}

void blocked_stages::courant(double &o_dt, int64_t &o_element) const
{
    // courant_pick's choice from the blocks' pieces: none when nothing
    // moves, else the first NaN, else the first element with the smallest
    bool moving = false;
    double best = std::numeric_limits<double>::infinity();
    for (int32_t b = 0; b < s_.count; ++b) {
        moving = moving || books_[b].moving != 0;
        best = books_[b].best < best ? books_[b].best : best;
    }
    o_dt = std::numeric_limits<double>::infinity();
    o_element = -1;
    if (!moving) {
        return;
    }
    for (int32_t b = 0; b < s_.count; ++b) {
        if (books_[b].nan_at >= 0) {
            o_element = books_[b].nan_at;
            o_dt = c_.limits[o_element];
            return;
        }
    }
    for (int32_t b = 0; b < s_.count; ++b) {
        if (books_[b].best_at >= 0 && books_[b].best == best) {
            o_element = books_[b].best_at;
            o_dt = best;
            return;
        }
    }
}

void blocked_stages::update_block(int32_t b)
{
    const int32_t f = first(b), n = last(b) - f;
    if (keep_) {
        copy_pair(n, whole_.area.update + f, whole_.discharge.update + f, whole_.first_area_rate + f,
                  whole_.first_discharge_rate + f);
    }
    bool odd;
    explicit_update_range(whole_, dt_, f, f + n, books_[b].scale, odd);
    books_[b].suspect = odd;
    if (!odd) {
        finish_block(b);
    }
}

void blocked_stages::finish_block(int32_t b)
{
    const int32_t f = first(b), l = last(b);
    // as advance(m, ...): friction, the films' bound, then the combination
    if (end_ == DERIVED) {
        friction_and_derived_range(whole_, dt_, true, f, l);
        if (books_[b].films) {
            film_bound(whole_, f, l, heads_.data());
        }
    } else {
        friction_and_derived_range(whole_, dt_, false, f, l);
        if (books_[b].films) {
            film_bound(whole_, f, l, heads_.data());
        }
        if (end_ == COMBINED) {
            combine_with_saved_range(whole_, w_, f, l);
        } else {
            average_with_saved_range(whole_, f, l);
        }
        update_derived_range(whole_, f, l);
    }
    // the volume is read after a step's last update only
    if (then_) {
        own_differences(b);
    } else {
        books_[b].volume = volume_range(whole_, f, l);
    }
}

int blocked_stages::advance(double dt, double t_end, ending end, double w, bool then_evaluate, error &o_error)
{
    dt_ = dt;
    end_ = end;
    w_ = w;
    then_ = then_evaluate;
    c_.sharpen = whole_.sharpen;
    lap_ = std::chrono::steady_clock::now();
    film_heads_before_update();
    run<&blocked_stages::update_block>(sweep_blocks::UPDATE);
    return updated(t_end, o_error);
}

// After an update pass: the checks where a block found a value that is not
// finite or a negative height, those blocks finished, and the differences
// between blocks.
int blocked_stages::updated(double t_end, error &o_error)
{
    keep_ = false;
    double largest = books_[0].scale;
    bool odd = false;
    for (int32_t b = 0; b < s_.count; ++b) {
        largest = lanes::max_of(largest, books_[b].scale);
        odd = odd || books_[b].suspect != 0;
    }
    if (odd) {
        // the checks say which, and set round-off negatives to 0
        const int code = check(whole_, dt_, t_end, largest, o_error);
        if (code != OK) {
            return code;
        }
        for (int32_t b = 0; b < s_.count; ++b) {
            if (books_[b].suspect) {
                finish_block(b);
            }
        }
    }
    if (then_) {
        for (int32_t b = 0; b + 1 < s_.count; ++b) {
            const int32_t k = last(b) - 1;
            reconstruct_range(c_, k, k + 1, true);
            front_sensor_range(c_, k, k + 2);
        }
        differences_ready_ = true;
    }
    volume_ready_ = !then_;
    lap(sweep_blocks::BETWEEN);
    return OK;
}

double blocked_stages::volume() const
{
    if (!volume_ready_) {
        return engine::volume(m_);
    }
    double v = 0.0;
    for (int32_t b = 0; b < s_.count; ++b) {
        v += books_[b].volume;
    }
    return v;
}

} // namespace engine
