// The update of the elements: the derived values, the checks, friction
// and the kept states (see passes.hpp).
#include "passes_inline.hpp"

namespace engine {

namespace {

// h = A / b;  u = (Q / b) h / (h^2 + h0) where h >= epsilon, else 0; for
// elements k .. k + 3 or k alone (Q / 1 is Q: a unit width gives u = q h / ...).
template <class V> ENGINE_INLINE void derived(channel &c, int32_t k)
{
    using namespace lanes;
    const V bk = load(c.width.centroid + k, V());
    const V hk = load(c.area.centroid + k, V()) / bk;
    const V uk = load(c.discharge.centroid + k, V()) / bk * hk / (hk * hk + splat<V>(c.h0));
    store(c.height.centroid + k, hk);
    store(c.velocity.centroid + k, select(hk >= splat<V>(c.epsilon), uk, splat<V>(0.0)));
}

} // namespace

void update_derived(channel &c)
{
    if (c.sec.active) {
        section_derived(c);
        return;
    }
    update_derived_range(c, 0, c.n);
}

ENGINE_VECTOR_CLONES void update_derived_range(channel &c, int32_t from, int32_t to)
{
    int32_t k = from;
    for (; k + lanes::width <= to; k += lanes::width) {
        derived<lanes::vec4>(c, k);
    }
    for (; k < to; ++k) {
        derived<double>(c, k);
    }
}

double volume_range(const channel &c, int32_t from, int32_t to)
{
    double v = 0.0;
    for (int32_t k = from; k < to; ++k) {
        v += c.area.centroid[k] * c.lengths[k];
    }
    return v;
}

double volume(const channel &c)
{
    // block by block, and the blocks' sums in order: the sum that the
    // blocked passes form on any number of threads
    double v = 0.0;
    for (int32_t k = 0; k < c.n; k += ELEMENT_BLOCK) {
        v += volume_range(c, k, c.n - k < ELEMENT_BLOCK ? c.n : k + ELEMENT_BLOCK);
    }
    return v;
}

int check(channel &c, double dt, double t_end, double scale, error &o_error)
{
    double *a = c.area.centroid;
    double *q = c.discharge.centroid;
    const int32_t n = c.n;
    const int codes[2] = {NONFINITE_HEIGHT, NONFINITE_DISCHARGE};
    const double *values[2] = {a, q};
    for (int i = 0; i < 2; ++i) {
        for (int32_t k = 0; k < n; ++k) {
            if (!std::isfinite(values[i][k])) {
                o_error = {codes[i], k, values[i][k], t_end, dt};
                return codes[i];
            }
        }
    }
    // the most negative height fails the step unless it is round-off
    int32_t lowest = -1;
    for (int32_t k = 0; k < n; ++k) {
        if (a[k] < 0.0 && (lowest < 0 || a[k] < a[lowest])) {
            lowest = k;
        }
    }
    if (lowest < 0) {
        return OK;
    }
    if (a[lowest] < -NEGATIVE_TOLERANCE * scale) {
        o_error = {NEGATIVE_HEIGHT, lowest, a[lowest], t_end, dt};
        return NEGATIVE_HEIGHT;
    }
    for (int32_t k = 0; k < n; ++k) {
        if (a[k] < 0.0) {
            a[k] = 0.0;
            q[k] = 0.0;
        }
    }
    return OK;
}

namespace {

// Friction (friction_stage), then the derived values, in one pass:
//   q = friction_stage(Q* / b, Q_y / b, A_y / b, A / b, ...) and Q = b q in an
//   element with friction (the hydraulic radius A / P when radius);
//   u = (Q / b) h / (h^2 + h0), h = A / b.
template <int law, bool radius>
ENGINE_VECTOR_CLONES void friction_and_derived(channel &c, double dt, int32_t from, int32_t to)
{
    const double *a = c.area.centroid, *b = c.width.centroid;
    const double *kf = c.friction, *q_old = c.discharge_before, *a_old = c.area_before;
    double *q = c.discharge.centroid, *h = c.height.centroid, *u = c.velocity.centroid;
    const double epsilon = c.epsilon, h0 = c.h0;
    for (int32_t k = from; k < to; ++k) {
        const double hk = a[k] / b[k];
        double qk = q[k];
        if (kf[k] > 0.0) {
            qk = friction_stage(qk / b[k], q_old[k] / b[k], a_old[k] / b[k], hk, dt, kf[k], law, epsilon, radius, b[k]) *
                 b[k];
            q[k] = qk;
        }
        h[k] = hk;
        u[k] = hk >= epsilon ? qk / b[k] * hk / (hk * hk + h0) : 0.0;
    }
}

// U += dt U', with the largest area before the update; flags a value that
// is not finite and a negative height.
template <class V>
ENGINE_INLINE void update_elements(channel &c, int32_t k, double dt_, V &io_scale, V &io_suspect)
{
    using namespace lanes;
    const V dt = splat<V>(dt_), zero = splat<V>(0.0);
    const V ak = load(c.area.centroid + k, V()), qk = load(c.discharge.centroid + k, V());
    io_scale = lanes::max_of(io_scale, ak);
    store(c.discharge_before + k, qk);
    store(c.area_before + k, ak);
    const V an = ak + dt * load(c.area.update + k, V());
    const V qn = qk + dt * load(c.discharge.update + k, V());
    store(c.area.centroid + k, an);
    store(c.discharge.centroid + k, qn);
    // x - x is 0 for every finite x and NaN otherwise
    io_suspect = select((an - an != zero) | (qn - qn != zero) | (an < zero), splat<V>(1.0), io_suspect);
}

} // namespace

void explicit_update(channel &c, double dt, double &o_scale, bool &o_suspect)
{
    explicit_update_range(c, dt, 0, c.n, o_scale, o_suspect);
}

ENGINE_VECTOR_CLONES void explicit_update_range(channel &c, double dt, int32_t from, int32_t to, double &o_scale,
                                                bool &o_suspect)
{
    // The largest area is taken lane by lane and the lanes then in order;
    // a maximum does not depend on the order in which it is formed, and
    // the NaN it may meet only goes to a failing check.
    double scale = c.area.centroid[from], suspect = 0.0;
    int32_t k = from;
    if (to - from >= lanes::width) {
        lanes::vec4 scales = lanes::splat<lanes::vec4>(scale), flags = lanes::splat<lanes::vec4>(0.0);
        for (; k + lanes::width <= to; k += lanes::width) {
            update_elements(c, k, dt, scales, flags);
        }
        for (int l = 0; l < lanes::width; ++l) {
            scale = max_of(scale, scales[l]);
            suspect = flags[l] != 0.0 ? 1.0 : suspect;
        }
    }
    for (; k < to; ++k) {
        update_elements(c, k, dt, scale, suspect);
    }
    o_scale = scale;
    o_suspect = suspect != 0.0;
}

void friction(channel &c, double dt)
{
    friction_range(c, dt, 0, c.n);
}

void friction_range(channel &c, double dt, int32_t from, int32_t to)
{
    if (!c.rough) {
        return;
    }
    const double *a = c.area.centroid, *b = c.width.centroid;
    const double *kf = c.friction, *q_old = c.discharge_before, *a_old = c.area_before;
    double *q = c.discharge.centroid;
    for (int32_t k = from; k < to; ++k) {
        if (!(kf[k] > 0.0)) {
            continue;
        }
        q[k] = friction_stage(q[k] / b[k], q_old[k] / b[k], a_old[k] / b[k], a[k] / b[k], dt, kf[k],
                              c.friction_law, c.epsilon, c.hydraulic_radius, b[k]) * b[k];
    }
}

int advance(channel &c, double dt, double t_end, error &o_error, bool derive)
{
    double scale;
    bool suspect;
    explicit_update(c, dt, scale, suspect);
    if (suspect) {
        // a value that is not finite, or a negative height: the checks say
        // which, and set round-off negatives to 0
        const int code = check(c, dt, t_end, scale, o_error);
        if (code != OK) {
            return code;
        }
    }
    if (c.sec.active) {
        if (c.rough) {
            section_friction(c, dt, derive);
        } else if (derive) {
            section_derived(c);
        }
    } else {
        friction_and_derived_range(c, dt, derive, 0, c.n);
    }
    return OK;
}

void friction_and_derived_range(channel &c, double dt, bool derive, int32_t from, int32_t to)
{
    if (!derive) {
        friction_range(c, dt, from, to);
    } else if (!c.rough) {
        update_derived_range(c, from, to);
    } else if (c.friction_law == FRICTION_MANNING) {
        c.hydraulic_radius ? friction_and_derived<FRICTION_MANNING, true>(c, dt, from, to)
                           : friction_and_derived<FRICTION_MANNING, false>(c, dt, from, to);
    } else if (c.friction_law == FRICTION_SQUARE) {
        c.hydraulic_radius ? friction_and_derived<FRICTION_SQUARE, true>(c, dt, from, to)
                           : friction_and_derived<FRICTION_SQUARE, false>(c, dt, from, to);
    } else {
        friction_and_derived<FRICTION_LINEAR, false>(c, dt, from, to);
    }
}

void copy_pair(int32_t n, const double *a, const double *q, double *o_a, double *o_q)
{
    for (int32_t k = 0; k < n; ++k) {
        o_a[k] = a[k];
        o_q[k] = q[k];
    }
}

void save(channel &c)
{
    copy_pair(c.n, c.area.centroid, c.discharge.centroid, c.saved_area, c.saved_discharge);
}

void restore(channel &c)
{
    copy_pair(c.n, c.saved_area, c.saved_discharge, c.area.centroid, c.discharge.centroid);
    update_derived(c);
}

void average_with_saved(channel &c)
{
    average_with_saved_range(c, 0, c.n);
    update_derived(c);
}

void average_with_saved_range(channel &c, int32_t from, int32_t to)
{
    double *a = c.area.centroid;
    double *q = c.discharge.centroid;
    for (int32_t k = from; k < to; ++k) {
        a[k] = (a[k] + c.saved_area[k]) * 0.5;
        q[k] = (q[k] + c.saved_discharge[k]) * 0.5;
    }
}

void combine_with_saved(channel &c, double w)
{
    combine_with_saved_range(c, w, 0, c.n);
    update_derived(c);
}

void combine_with_saved_range(channel &c, double w, int32_t from, int32_t to)
{
    double *a = c.area.centroid;
    double *q = c.discharge.centroid;
    for (int32_t k = from; k < to; ++k) {
        a[k] = c.saved_area[k] + w * (a[k] - c.saved_area[k]);
        q[k] = c.saved_discharge[k] + w * (q[k] - c.saved_discharge[k]);
    }
}

} // namespace engine
