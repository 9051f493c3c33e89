// The reconstruction of the vertex values (see passes.hpp): the limiters,
// the adaptive limiter's front sensor and the end elements.
#include "passes_inline.hpp"

#include <limits>

namespace engine {

namespace {

// The band of |1 - F^2| below which the slopes leave the kinks' (kink_slopes).
constexpr double KINK_BAND = 0.2;
// The narrowest element (m) that takes them: below it the round-off of the
// width terms is of the order of the state itself.
constexpr double MIN_KINK_WIDTH = 1e-150;

// Whether no lane of a comparison holds.
ENGINE_INLINE bool none_set(bool m) { return !m; }
ENGINE_INLINE bool none_set(lanes::mask4 m) { return (m[0] | m[1] | m[2] | m[3]) == 0; }

// The vertex values of elements from their (unhalved) slopes of stage,
// height and velocity:
//   w_v = w -+ s_w dx/2,  u_v = u -+ s_u dx/2 (0 where h_v < epsilon),
//   and where the element is wet at both nodes  h_v = w_v - z_node,
//   z_v = z_node;  elsewhere h_v = h -+ s_h dx/2 with |s_h dx/2| <= h (both
//   vertex heights are non-negative and average to h; a clip at 0 would
//   raise the mean) and z_v = w_v - h_v;  A_v = h_v.
// The discharges q_v are left to face_states, which gives every end the
// discharge of its face's reconstructed height. V is a double or a vec4 of
// elements k .. k + 3.
template <class V>
ENGINE_INLINE void linear_vertices(const channel &c, int32_t k, V w, V slope_w, V slope_h, V slope_u)
{
    using namespace lanes;
    const V h = load(c.height.centroid + k, V());
    const V u = load(c.velocity.centroid + k, V());
    const V half = load(c.half_lengths + k, V());
    const V epsilon = splat<V>(c.epsilon), zero = splat<V>(0.0);
    const V dw = slope_w * half;
    const V dh = lanes::max_of(lanes::min_of(slope_h * half, h), -h);
    const V du = slope_u * half;
    const V hr0 = h - dh;
    const V hr1 = h + dh;
    const V w0 = w - dw;
    const V w1 = w + dw;
    // Where the stage lies above the bed at both nodes (a wet element away
    // from a shoreline), the ends take the bed at the nodes and the height
    // under the stage, so that both sides of a face between such elements
    // share its bed level; elsewhere the reconstructed height, and the bed
    // under the reconstructed water.
    V zn0, zn1;
    load_pairs(c.bed_ends + 2 * static_cast<std::ptrdiff_t>(k), zn0, zn1);
    const V hn0 = w0 - zn0, hn1 = w1 - zn1;
    const auto wet = (hn0 >= zero) & (hn1 >= zero) & (h >= epsilon);
    // A film: supercritical water thinner than the element's fall of bed.
    // Its stage slope, limited from the neighbours', misses the element's
    // own bed slope by more than the film is deep, so that the heights under
    // the stage swing between 0 and 2 h along the element, and their
    // pressure and the bed-slope source drive a film on a curved bed faster
    // than gravity can (28 m/s where free fall gives 9.9). The ends move
    // towards the reconstructed height over the bed at the nodes, by
    //   beta = (u^2 - g h) / (u^2 + g h) * (1 - h / |z_1 - z_0|)
    // (each factor 0 where it would be negative): 1 for a thin fast film, 0
    // for subcritical or deep water, still water above all (the lake at
    // rest keeps its level stage), and smooth in between, so that steady
    // supercritical flows still settle. The source then takes the bed's own
    // fall, -g h (z_1 - z_0) / dx, for the film.
    const V fall = zn1 - zn0;
    const V drop = lanes::magnitude(fall);
    const V hw0 = select(wet, hn0, hr0), hw1 = select(wet, hn1, hr1);
    const V zw0 = select(wet, zn0, w0 - hr0), zw1 = select(wet, zn1, w1 - hr1);
    const V jump = w1 - w0;
    const std::ptrdiff_t v = 2 * static_cast<std::ptrdiff_t>(k);
    V h0 = hw0, h1 = hw1, z0 = zw0, z1 = zw1, stage_jump = jump;
    const auto shallow = h < drop;
    if (!none_set(shallow)) {
        // (1 - 2 g h / (u^2 + g h) is the first factor without inf / inf;
        // where beta is 0 the ends are the stage's, untouched: everywhere
        // when no element is thinner than its fall)
        const V uu = u * u, gh = splat<V>(c.g) * h;
        const V fast = select(uu > gh, splat<V>(1.0) - (gh + gh) / (uu + gh), zero);
        const V thin = select(shallow, splat<V>(1.0) - h / drop, zero);
        const V beta = fast * thin;
        const auto film = beta > zero;
        h0 = select(film, hw0 + beta * (hr0 - hw0), hw0);
        h1 = select(film, hw1 + beta * (hr1 - hw1), hw1);
        stage_jump = select(film, jump + beta * ((fall + (hr1 - hr0)) - jump), jump);
        z0 = select(film, zw0 + beta * (zn0 - zw0), zw0);
        z1 = select(film, zw1 + beta * (zn1 - zw1), zw1);
    }
    store(c.stage_jump + k, stage_jump);
    store_pairs(c.elevation.vertex + v, z0, z1);
    store_pairs(c.height.vertex + v, h0, h1);
    store_pairs(c.area.vertex + v, h0, h1);
    store_pairs(c.velocity.vertex + v, select(h0 < epsilon, zero, u - du),
                select(h1 < epsilon, zero, u + du));
}

// The centroid differences (v_{k+1} - v_k) / (x_{k+1} - x_k) of w = z + h,
// h and u between elements k and k + 1 (k .. k + 3, or k alone), into the
// three rows of `differences`.
template <class V> ENGINE_INLINE void centroid_differences(const channel &c, int32_t k)
{
    using lanes::load;
    const double *zc = c.elevation.centroid, *h = c.height.centroid, *u = c.velocity.centroid;
    const V hk = load(h + k, V()), hr = load(h + k + 1, V());
    const V wk = load(zc + k, V()) + hk, wr = load(zc + k + 1, V()) + hr;
    const V dx = load(c.centroids + k + 1, V()) - load(c.centroids + k, V());
    double *d = c.differences;
    lanes::store(d + k, (wr - wk) / dx);
    lanes::store(d + c.n + k, (hr - hk) / dx);
    lanes::store(d + 2 * c.n + k, (load(u + k + 1, V()) - load(u + k, V())) / dx);
}

// The limited slopes of stage and velocity of elements k (.. k + 3), Lim
// their limiter (limit(d_-, d_+)), taken against the bed's kinks. Steady
// flow keeps q = h u and (without friction) the energy u^2 / 2 + g (h + z),
// so that a bed whose slope changes from element to element puts kinks in
// h, w and u in proportion to its own:
//   h' = -z' / (1 - F^2),  w' = -gamma z',  u' = beta z',
//   gamma = F^2 / (1 - F^2),  beta = (u / h) / (1 - F^2)  (F the Froude number),
// while w + gamma z and u - beta z stay smooth. Limited from their own
// differences, the slopes of w and u next to a kink miss by O(dx) times the
// kink, and so do the end discharges h_v u_v and the face flux: the steady
// discharge of those elements converges at first order only. The limiter
// is therefore given the differences of w + gamma z and u - beta z (the
// element's own gamma and beta for its three elements), and the element's
// own bed slope s is taken back out: slope_w = limit(...) - gamma s,
// slope_u = limit(...) + beta s, i.e. the reconstruction of those smooth
// variables with the bed at the nodes. The slopes are the plain ones moved
// towards these by nu, the product of
//   (|1 - F^2| - 0.2) / 0.2, in [0, 1]: gamma and beta grow without bound
//     near critical flow, where the bed is at a crest, with no kink;
//   (h - f) / f, in [0, 1], f = |z_1 - z_0| the element's fall (1 on a
//     level element): nothing for water thinner than its fall of bed (a
//     film, a shoreline);
//   D / (r^2 + D), D = SHARPEN_SCALE g h (d_-^2 + d_+^2) of the stage's
//     differences and r = ((h u)_{k+1} - (h u)_{k-1}) / (x_{k+1} - x_{k-1})
//     the rate of height that the mass balance gives (1 where both are 0): only
//     near a steady state, where the relations above hold; a moving flow
//     (Thacker's bowl, whose stage is planar and velocity uniform) keeps the
//     plain slopes.
// On a flat bed (z differences and s all 0), for water at rest
// (gamma = beta = 0) and for a uniform flow down a uniform slope the slopes
// are the plain ones bit for bit.
template <class V, class Lim>
ENGINE_INLINE void kink_slopes(const channel &c, int32_t k, const Lim &limit, V &o_sw, V &o_su)
{
    using namespace lanes;
    const double *d = c.differences, *dw = d, *dh = d + c.n, *du = d + 2 * c.n;
    const double *x = c.centroids;
    const V zero = splat<V>(0.0), one = splat<V>(1.0);
    const V wa = load(dw + k - 1, V()), wb = load(dw + k, V());
    const V ua = load(du + k - 1, V()), ub = load(du + k, V());
    const V sw = limit(wa, wb), su = limit(ua, ub);
    const V za = wa - load(dh + k - 1, V()), zb = wb - load(dh + k, V());
    V zn0, zn1;
    load_pairs(c.bed_ends + 2 * static_cast<std::ptrdiff_t>(k), zn0, zn1);
    if (none_set((za != zero) | (zb != zero) | (zn1 != zn0))) {
        // a level bed under all three elements: the plain slopes (which the
        // rest would give bit for bit), without its work
        o_sw = sw;
        o_su = su;
        return;
    }
    const V h = load(c.height.centroid + k, V()), u = load(c.velocity.centroid + k, V());
    const auto wet = h >= splat<V>(c.epsilon);
    const V uh = select(wet, u / select(wet, h, one), zero); // u / h
    const V f2 = (u * uh) / splat<V>(c.g);
    const V m = one - f2;
    V nu = (magnitude(m) - splat<V>(KINK_BAND)) * splat<V>(1.0 / KINK_BAND);
    nu = select(nu > zero, nu, zero);
    nu = select(nu < one, nu, one);
    const V fall = magnitude(zn1 - zn0);
    V deep = select(h > fall, (h - fall) / select(h > fall, fall, one), zero);
    deep = select(fall > zero, deep, one);
    deep = select(deep < one, deep, one);
    const double *hc = c.height.centroid, *uc = c.velocity.centroid;
    const V r = (load(hc + k + 1, V()) * load(uc + k + 1, V()) - load(hc + k - 1, V()) * load(uc + k - 1, V())) /
                (load(x + k + 1, V()) - load(x + k - 1, V()));
    const V gradient = splat<V>(SHARPEN_SCALE) * (splat<V>(c.g) * h) * (wa * wa + wb * wb);
    const V den = r * r + gradient;
    const V steady = select(den > zero, gradient / select(den > zero, den, one), one);
    nu = (nu * deep) * steady;
    // (an element narrower than MIN_KINK_WIDTH, whose state is the round-off
    // of the width terms, keeps the plain slopes)
    const auto live = (nu > zero) & (load(c.width.centroid + k, V()) >= splat<V>(MIN_KINK_WIDTH));
    const V inverse = select(live, one / select(live, m, one), zero);
    // gamma = F^2 / (1 - F^2) = 1 / (1 - F^2) - 1, without inf * 0 for F^2 = inf
    const V gamma = select(live, inverse - one, zero), beta = uh * inverse;
    const V own = (zn1 - zn0) / (load(c.half_lengths + k, V()) + load(c.half_lengths + k, V()));
    const V kw = limit(wa + gamma * za, wb + gamma * zb) - gamma * own;
    const V ku = limit(ua - beta * za, ub - beta * zb) + beta * own;
    // where nu is 0 the plain slopes untouched; where the kink form differs
    // from them by no more than its own round-off (a uniform flow down a
    // uniform slope, which has no kink) or is not finite (a velocity near
    // the largest double), the plain slopes too
    const V tiny = splat<V>(8.0 * std::numeric_limits<double>::epsilon());
    const V bw = sw + nu * (kw - sw), bu = su + nu * (ku - su);
    const auto kink_w = magnitude(kw - sw) > tiny * (magnitude(gamma * own) + magnitude(sw));
    const auto kink_u = magnitude(ku - su) > tiny * (magnitude(beta * own) + magnitude(su));
    const V largest = splat<V>(std::numeric_limits<double>::max());
    o_sw = select(live & kink_w & (magnitude(bw) <= largest), bw, sw);
    o_su = select(live & kink_u & (magnitude(bu) <= largest), bu, su);
}

// A limiter as kink_slopes takes it: a plain one, or van Albada's moved
// towards superbee's by omega.
template <class Limiter> struct plain_limit {
    template <class V> ENGINE_INLINE V operator()(V a, V b) const { return Limiter::limit(a, b); }
};
template <class V> struct sharpened_by {
    V omega;
    ENGINE_INLINE V operator()(V a, V b) const { return lanes::sharpened(a, b, omega); }
};

// Interior elements k .. k + 3 (or k alone): each limits the differences to
// its two neighbours' centroids, for w, h and u (w and u against the bed's
// kinks).
template <class Limiter, class V> ENGINE_INLINE void interior_elements(const channel &c, int32_t k)
{
    using lanes::load;
    const double *dh = c.differences + c.n;
    const V w = load(c.elevation.centroid + k, V()) + load(c.height.centroid + k, V());
    V sw, su;
    kink_slopes<V>(c, k, plain_limit<Limiter>(), sw, su);
    const V sh = Limiter::limit(load(dh + k - 1, V()), load(dh + k, V()));
    linear_vertices(c, k, w, sw, sh, su);
}

// The adaptive limiter in a later stage of a step: every slope is van
// Albada's moved towards superbee's by omega = omega_R theta, where
//   omega_R = R^2 / (R^2 + D)  (0 where the denominator is 0),
//   R^2 the largest R_j^2 and D the largest
//   D_j = SHARPEN_SCALE (g h_j) (d_-^2 + d_+^2) of the elements
//   j = k - 2 .. k + 2 (the window of the front sensor),
// R_j element j's rate of height (area rate over width) in the step's first
// stage and d_-, d_+ its centroid differences of the stage w to both
// neighbours, and theta the front sensor (the largest theta_j of the window). A front that
// moves at speed S has R ~ S |grad w| (and d_-^2 + d_+^2 ~ 2 |grad w|^2), so
// omega_R ~ S^2 / (S^2 + c^2 / 8): moving water is sharpened, while near a
// steady state (R -> 0) omega vanishes quadratically and the scheme is van
// Albada's, whose steady states it reaches. Both are taken over the window
// because a captured front spreads its rate and its gradient over two or
// three elements: an element's own D vanishes at an extremum of the stage
// (the crest just past a standing jump), where the sensor is 1 and any small
// rate would take superbee's slopes; there the stages of a step can cancel
// each other's rates without any vanishing, a state that the step keeps
// for ever although it is not steady. Over the window the jump's gradient
// stays in D. theta is ~1 within two elements of a jump or kink of the stage
// and O(dx) on a smooth one, so that a smooth moving wave (a flood
// hydrograph) keeps van Albada's slopes and fronts take superbee's.
struct adaptive {};

// The front sensor of element k, the largest
//   theta_j = |d_+ - d_-| / (|d_-| + |d_+|)  (0 where both are 0, and at the
//   end elements)
// of the elements j = k - 2 .. k + 2 that exist, d_-, d_+ element j's
// centroid differences of the stage to both neighbours (the first row of
// `differences`, formed before). A captured jump
// spreads over two or three elements, and the one in its middle has two
// large differences of one sign; the window gives it its neighbours'
// theta ~ 1. theta_j, R_j^2 and D_j are kept at entry j + 2 of the fourth,
// fifth and sixth rows of `differences` (rows of N + 4 entries, two zeros at
// either end), so that the window of every element is five loads a row.
template <class V> ENGINE_INLINE void front_theta(const channel &c, double *s, int32_t k)
{
    using lanes::load;
    using lanes::splat;
    const std::ptrdiff_t row = c.n + 4;
    const V hk = load(c.height.centroid + k, V());
    const V a = load(c.differences + k - 1, V());
    const V b = load(c.differences + k, V());
    const V den = lanes::magnitude(a) + lanes::magnitude(b);
    const auto live = den > splat<V>(0.0);
    lanes::store(s + k + 2, lanes::select(live, lanes::magnitude(b - a) / lanes::select(live, den, splat<V>(1.0)),
                                          splat<V>(0.0)));
    // the rate of the height (the area's over the width; x / 1 is x)
    const V r = load(c.first_area_rate + k, V()) / load(c.sec.active ? c.sec.top + k : c.width.centroid + k, V());
    lanes::store(s + row + k + 2, r * r);
    lanes::store(s + 2 * row + k + 2, splat<V>(SHARPEN_SCALE) * (splat<V>(c.g) * hk) * (a * a + b * b));
}

// The sensor's rows for the elements in [from, to) (their differences
// from - 1 .. to - 1 formed), with the zeros of either end when the range
// reaches it.
ENGINE_VECTOR_CLONES void front_sensor_of(channel &c, int32_t from, int32_t to)
{
    const int32_t n = c.n;
    for (int i = 0; i < 3; ++i) {
        double *s = c.differences + 3 * static_cast<std::ptrdiff_t>(n) + i * static_cast<std::ptrdiff_t>(n + 4);
        if (from == 0) {
            s[0] = s[1] = s[2] = 0.0;
        }
        if (to == n) {
            s[n + 1] = s[n + 2] = s[n + 3] = 0.0;
        }
    }
    double *s = c.differences + 3 * static_cast<std::ptrdiff_t>(n);
    const int32_t last = to < n - 1 ? to : n - 1;
    int32_t k = from > 1 ? from : 1;
    for (; k + lanes::width <= last; k += lanes::width) {
        front_theta<lanes::vec4>(c, s, k);
    }
    for (; k < last; ++k) {
        front_theta<double>(c, s, k);
    }
}

void front_sensor(channel &c)
{
    front_sensor_of(c, 0, c.n);
}

// The largest of entries k .. k + 4 of a row: the window of element k.
template <class V> ENGINE_INLINE V window_of(const double *s)
{
    using lanes::load;
    using lanes::max_of;
    const V m = max_of(max_of(load(s, V()), load(s + 1, V())), max_of(load(s + 3, V()), load(s + 4, V())));
    return max_of(m, load(s + 2, V()));
}

template <class V> ENGINE_INLINE void sharpened_elements(const channel &c, int32_t k)
{
    using lanes::load;
    using lanes::splat;
    const double *d = c.differences, *dh = d + c.n;
    const double *s = d + 3 * static_cast<std::ptrdiff_t>(c.n) + k;
    const std::ptrdiff_t row = c.n + 4;
    const V w = load(c.elevation.centroid + k, V()) + load(c.height.centroid + k, V());
    const V r2 = window_of<V>(s + row);
    const V den = r2 + window_of<V>(s + 2 * row);
    const auto live = den > splat<V>(0.0);
    const V rate_weight = lanes::select(live, r2 / lanes::select(live, den, splat<V>(1.0)), splat<V>(0.0));
    const V omega = rate_weight * window_of<V>(s);
    V sw, su;
    kink_slopes<V>(c, k, sharpened_by<V>{omega}, sw, su);
    const V sh = lanes::sharpened(load(dh + k - 1, V()), load(dh + k, V()), omega);
    linear_vertices(c, k, w, sw, sh, su);
}

template <> ENGINE_INLINE void interior_elements<adaptive, double>(const channel &c, int32_t k)
{
    sharpened_elements<double>(c, k);
}
template <> ENGINE_INLINE void interior_elements<adaptive, lanes::vec4>(const channel &c, int32_t k)
{
    sharpened_elements<lanes::vec4>(c, k);
}

// One end element (k = 0 or N - 1, j its neighbour).
inline void end_element(channel &c, int32_t k, int32_t j)
{
    // An end element has one neighbour: while both are wet it takes the
    // one-sided slopes of stage and height, so that a uniform flow on a
    // sloping bed stays uniform up to the boundary; next to a dry element it
    // stays flat, which keeps a shoreline at rest. Its velocity stays flat.
    const double *zc = c.elevation.centroid, *h = c.height.centroid, *x = c.centroids;
    const double w = zc[k] + h[k];
    double sw = 0.0, sh = 0.0;
    if (c.n >= 2 && h[k] >= c.epsilon && h[j] >= c.epsilon) {
        const double dx = x[j] - x[k];
        sw = (zc[j] + h[j] - w) / dx;
        sh = (h[j] - h[k]) / dx;
    }
    linear_vertices(c, k, w, sw, sh, 0.0);
}

// One range of elements: the centroid differences k in [from,
// min(to, N - 1)), or the vertex values of the elements in [from, to)
// (their differences k - 1 and k already formed).
template <class Limiter> ENGINE_VECTOR_CLONES void linear_range(channel &c, int32_t from, int32_t to, bool differences)
{
    const int32_t n = c.n;
    int32_t k = from;
    if (differences) {
        const int32_t last_difference = to < n - 1 ? to : n - 1;
        for (; k + lanes::width <= last_difference; k += lanes::width) {
            centroid_differences<lanes::vec4>(c, k);
        }
        for (; k < last_difference; ++k) {
            centroid_differences<double>(c, k);
        }
        return;
    }
    const int32_t first = from > 1 ? from : 1, last = to < n - 1 ? to : n - 1;
    for (k = first; k + lanes::width <= last; k += lanes::width) {
        interior_elements<Limiter, lanes::vec4>(c, k);
    }
    for (; k < last; ++k) {
        interior_elements<Limiter, double>(c, k);
    }
    if (from == 0) {
        end_element(c, 0, 1);
    }
    if (to == n && n >= 2) {
        end_element(c, n - 1, n - 2);
    }
}

// Second order, a block of elements at a time so that what a block writes
// is still in cache for the next step: its centroid differences, its
// elements' vertex values and, with Faces, the states of the faces between
// elements that are then complete.
template <class Limiter, bool Faces> ENGINE_VECTOR_CLONES void reconstruct_linear(channel &c, bool differenced = false)
{
    const int32_t n = c.n;
    constexpr int32_t block = 512;
    for (int32_t b = 0; b < n; b += block) {
        const int32_t e = n - b < block ? n : b + block;
        if (!differenced) {
            linear_range<Limiter>(c, b, e, true);
        }
        linear_range<Limiter>(c, b, e, false);
        if (Faces) {
            face_range(c, b > 1 ? b : 1, e);
        }
    }
}

} // namespace

namespace {

// Every quantity constant in its element; the bed keeps its staircase.
ENGINE_VECTOR_CLONES void constant_range(channel &c, int32_t from, int32_t to)
{
    double *av = c.area.vertex, *hv = c.height.vertex, *uv = c.velocity.vertex;
    const double *a = c.area.centroid, *h = c.height.centroid, *u = c.velocity.centroid;
    for (int32_t k = from; k < to; ++k) {
        av[2 * k] = av[2 * k + 1] = a[k];
        hv[2 * k] = hv[2 * k + 1] = h[k];
        uv[2 * k] = uv[2 * k + 1] = u[k];
    }
}

void reconstruct_constant(channel &c, bool faces)
{
    constant_range(c, 0, c.n);
    if (faces) {
        face_range(c, 1, c.n);
    }
}

template <bool Faces> void reconstruct_any(channel &c)
{
    if (c.order == 1) {
        reconstruct_constant(c, Faces);
        return;
    }
    switch (c.limiter) {
    case LIMITER_VANLEER:
        reconstruct_linear<lanes::van_leer, Faces>(c);
        break;
    case LIMITER_MC:
        reconstruct_linear<lanes::monotonized_central, Faces>(c);
        break;
    case LIMITER_VANALBADA:
        reconstruct_linear<lanes::van_albada, Faces>(c);
        break;
    case LIMITER_ADAPTIVE:
        if (c.sharpen) {
            // the sensor reads the differences, and every element's vertex
            // values the sensor of its window
            linear_range<adaptive>(c, 0, c.n, true);
            front_sensor(c);
            reconstruct_linear<adaptive, Faces>(c, true);
        } else {
            reconstruct_linear<lanes::van_albada, Faces>(c);
        }
        break;
    default:
        reconstruct_linear<lanes::minmod, Faces>(c);
    }
}

} // namespace

void reconstruct_range(channel &c, int32_t from, int32_t to, bool differences)
{
    if (c.order == 1) {
        if (!differences) {
            constant_range(c, from, to);
        }
        return;
    }
    if (c.limiter == LIMITER_ADAPTIVE && c.sharpen) {
        linear_range<adaptive>(c, from, to, differences);
        return;
    }
    switch (c.limiter) {
    case LIMITER_VANLEER:
        linear_range<lanes::van_leer>(c, from, to, differences);
        break;
    case LIMITER_MC:
        linear_range<lanes::monotonized_central>(c, from, to, differences);
        break;
    case LIMITER_VANALBADA:
    case LIMITER_ADAPTIVE: // in a step's first stage: van Albada's
        linear_range<lanes::van_albada>(c, from, to, differences);
        break;
    default:
        linear_range<lanes::minmod>(c, from, to, differences);
    }
}

void front_sensor_range(channel &c, int32_t from, int32_t to)
{
    if (c.order == 2 && c.limiter == LIMITER_ADAPTIVE && c.sharpen) {
        front_sensor_of(c, from, to);
    }
}

void reconstruct(channel &c)
{
    reconstruct_any<false>(c);
}

void reconstruct_with_faces(channel &c)
{
    reconstruct_any<true>(c);
}

} // namespace engine
