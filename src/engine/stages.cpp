// The Runge-Kutta stages in the sweep's blocks (see stages.hpp).
#include "stages.hpp"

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
    : m_(m), c_(m.parts[0]), whole_(m.whole), s_(*m.parts[0].blocks), sweep_(sweep), width_dt_(s_.count),
      best_(s_.count), scale_(s_.count), seconds_(s_.count), volume_(s_.count), nan_at_(s_.count),
      best_at_(s_.count), moving_(s_.count), suspect_(s_.count)
{
}

template <void (blocked_stages::*Pass)(int32_t)> void blocked_stages::run()
{
    for_each_block(s_, [](void *context, int32_t b) { (static_cast<blocked_stages *>(context)->*Pass)(b); }, this);
}

void blocked_stages::differences_block(int32_t b)
{
    const int32_t f = first(b), n = last(b) - f;
    if (save_) {
        copy_pair(n, whole_.area.centroid + f, whole_.discharge.centroid + f, whole_.saved_area + f,
                  whole_.saved_discharge + f);
    }
    reconstruct_range(c_, f, f + n, true);
}

void blocked_stages::vertices_block(int32_t b)
{
    reconstruct_range(c_, first(b), last(b), false);
    face_states_range(c_, first(b) + 1, last(b));
}

void blocked_stages::sweep_block_and_rates(int32_t b)
{
    const int32_t f = first(b), l = last(b);
    const auto start = std::chrono::steady_clock::now();
    sweep_block(c_, s_, sweep_, b);
    seconds_[b] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    jump_rates(c_, f, l);
    if (c_.wide) {
        width_source_range(c_, f, l);
        width_dt_[b] = width_courant_range(c_, std::numeric_limits<double>::infinity(), f, l);
    } else if (c_.order == 2) {
        bed_slope_range(c_, f, l);
    }
    if (!courant_) {
        return;
    }
    double lowest = std::numeric_limits<double>::infinity();
    bool any = false;
    courant_limits_range(c_, f, l, lowest, any);
    best_[b] = lowest;
    moving_[b] = any;
    // the block's first limit that is NaN, and its first with its smallest
    const double *limits = c_.limits;
    nan_at_[b] = best_at_[b] = -1;
    for (int32_t k = f; k < l; ++k) {
        if (limits[k] != limits[k]) {
            nan_at_[b] = k;
            break;
        }
    }
    for (int32_t k = f; k < l; ++k) {
        if (limits[k] == lowest) {
            best_at_[b] = k;
            break;
        }
    }
}

int blocked_stages::evaluate(double t, double bound, bool courant, double &o_dt, error &o_error)
{
    c_.sharpen = whole_.sharpen;
    courant_ = courant;
    volume_ready_ = false;
    run<&blocked_stages::differences_block>();
    save_ = false;
    run<&blocked_stages::vertices_block>();
    for (int32_t b = 1; b < s_.count; ++b) {
        face_states_range(c_, first(b), first(b) + 1);
    }
    const int code = fill_slots(m_, t, o_error);
    if (code != OK) {
        return code;
    }
    boundary_face_states(c_);
    const double bound_after = balance_junctions(m_, bound);
    run<&blocked_stages::sweep_block_and_rates>();
    double dt = combined_step(s_, bound_after);
    ++c_.sweeps;
    for (int32_t b = 0; b < s_.count; ++b) {
        c_.sweep_seconds += seconds_[b];
        if (c_.wide) {
            dt = width_dt_[b] > dt ? dt : width_dt_[b];
        }
    }
    if (flux_step(m_, dt, t, o_dt, o_error) != OK) {
        return FLUX_STEP;
    }
    imposed_fluxes(c_);
    if (c_.lateral_count > 0) {
        lateral_sources(c_, t);
    }
    return OK;
}

void blocked_stages::courant(double &o_dt, int64_t &o_element) const
{
    // courant_pick's choice from the blocks' pieces: none when nothing
    // moves, else the first NaN, else the first element with the smallest
    bool moving = false;
    double best = std::numeric_limits<double>::infinity();
    for (int32_t b = 0; b < s_.count; ++b) {
        moving = moving || moving_[b] != 0;
        best = best_[b] < best ? best_[b] : best;
    }
    o_dt = std::numeric_limits<double>::infinity();
    o_element = -1;
    if (!moving) {
        return;
    }
    for (int32_t b = 0; b < s_.count; ++b) {
        if (nan_at_[b] >= 0) {
            o_element = nan_at_[b];
            o_dt = c_.limits[o_element];
            return;
        }
    }
    for (int32_t b = 0; b < s_.count; ++b) {
        if (best_at_[b] >= 0 && best_[b] == best) {
            o_element = best_at_[b];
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
    explicit_update_range(whole_, dt_, f, f + n, scale_[b], odd);
    suspect_[b] = odd;
    if (!odd) {
        finish_block(b);
    }
}

void blocked_stages::finish_block(int32_t b)
{
    const int32_t f = first(b), l = last(b);
    if (end_ == DERIVED) {
        friction_and_derived_range(whole_, dt_, true, f, l);
    } else {
        friction_and_derived_range(whole_, dt_, false, f, l);
        if (end_ == COMBINED) {
            combine_with_saved_range(whole_, w_, f, l);
        } else {
            average_with_saved_range(whole_, f, l);
        }
        update_derived_range(whole_, f, l);
    }
    volume_[b] = volume_range(whole_, f, l);
}

int blocked_stages::advance(double dt, double t_end, ending end, double w, error &o_error)
{
    dt_ = dt;
    end_ = end;
    w_ = w;
    run<&blocked_stages::update_block>();
    keep_ = false;
    double largest = scale_[0];
    bool odd = false;
    for (int32_t b = 0; b < s_.count; ++b) {
        largest = lanes::max_of(largest, scale_[b]);
        odd = odd || suspect_[b] != 0;
    }
    if (odd) {
        // a value that is not finite, or a negative height: the checks say
        // which, and set round-off negatives to 0
        const int code = check(whole_, dt, t_end, largest, o_error);
        if (code != OK) {
            return code;
        }
        for (int32_t b = 0; b < s_.count; ++b) {
            if (suspect_[b]) {
                finish_block(b);
            }
        }
    }
    volume_ready_ = true;
    return OK;
}

double blocked_stages::volume() const
{
    if (!volume_ready_) {
        return engine::volume(m_);
    }
    double v = 0.0;
    for (int32_t b = 0; b < s_.count; ++b) {
        v += volume_[b];
    }
    return v;
}

} // namespace engine
