"""The framework's step in two statements that the native engine is held to,
function by function rather than as a whole:

- ``Rates``: the rates of one stage, L(U), in NumPy: reconstruction, the
  boundaries' ghost states, the faces' states and the mass flux's jump term
  around the flux module's own method, the lateral inflows, the sources and
  the Courant limit. Per element and per face they use the formulas of
  tests/formulas.py (limiters, ghost states), which are held there to the
  engine's own functions one by one. ``check_rates(sim)`` compares the
  engine's evaluation of a state with it, array by array, bit for bit.
- ``Chain``: the time-stepping schemes (Euler, SSP-RK2, SSP-RK3, SSPRK(4,3))
  with their stage-bound retries and the step's record, over a
  simulation's own native passes (its evaluation, update, kept states and
  limits); the native step must take the same steps.

Together with the update's probe (the update, its checks, friction and the
derived values, tests/test_functions.py) they cover the step without a
second copy of it. Two things follow the engine's order of summation
instead of NumPy's: the stored volume is a plain sum in element order
(np.dot's BLAS sums in blocks), and lateral inflows add inflow by inflow.
"""

from __future__ import annotations

import math

import numpy as np

import channel_domain_ext
import formulas
from openchannel.model import boundaries as _b
from openchannel.model.lateral import PointInflow
from openchannel._numbers import plain
from openchannel.model.mesh import DOWNSTREAM, UPSTREAM
from openchannel.model.simulation import SimulationError
from openchannel.engine import MAX_RETRIES, RK3_RETRY
from openchannel.model.stepping import StepInfo


# ---- the time steps, over a model's passes ----------------------------------

def step_euler(model, t: float, bound: float):
    """One forward Euler step; returns (dt, courant_dt, element, inflow, outflow)."""
    dt = model.evaluate(t, bound)
    courant_dt, element = model.courant_limit()
    fin, fout = model.boundary_fluxes()
    model.advance(dt, t + dt)
    return dt, courant_dt, element, dt * fin, dt * fout


def step_rk2(model, t: float, bound: float):
    """One SSP-RK2 step; returns (dt, courant_dt, element, inflow, outflow).

    Both stages take the same dt, and each must keep the positivity bound
    dt s / dx <= 1/2, so the second stage's own limit is checked: the module,
    whose step is CFL * 0.5 * dx / s, is asked for dt * min(CFL, 1), which it
    returns unchanged exactly when that bound holds at the second stage's
    speeds (for cfl > 1/2, when the second stage keeps cfl itself). When it
    does not (the first stage sped the flow up), the step is taken again
    from the saved state with the second stage's limit as its bound. A
    default cfl below 1/2 leaves room for the flow to speed up within a step
    without such a retry.
    """
    return _step_ssp(model, t, bound, 2)


def step_rk3(model, t: float, bound: float):
    """One SSP-RK3 step (Shu and Osher's); returns (dt, courant_dt, element,
    inflow, outflow).

    U1 = U + dt L(U), U2 = U + (U1 + dt L(U1) - U) / 4 and
    U <- U + 2 (U2 + dt L(U2) - U) / 3: three forward Euler stages with the
    same dt and two convex combinations, so every stage keeps the positivity
    of one Euler step; the later stages' limits are checked as in
    ``step_rk2``. Third order in time, at three flux evaluations per step.
    """
    return _step_ssp(model, t, bound, 3)


def _first_stage(model, t: float, bound: float):
    """A Runge-Kutta step's first evaluation, its rates kept for the later
    stages: (dt, courant_dt, element, (inflow rate, outflow rate))."""
    model.first_stage()
    dt = model.evaluate(t, bound)
    courant_dt, element = model.courant_limit()
    fluxes = model.boundary_fluxes()
    model.keep_rates()
    return dt, courant_dt, element, fluxes


def step_ssprk43(model, t: float, bound: float):
    """One four-stage SSP-RK3 step; returns (dt, courant_dt, element,
    inflow, outflow).

    With h = dt / 2: U1 = U + h L(U), U2 = U1 + h L(U1),
    U3 = U + (U2 + h L(U2) - U) / 3 and U <- U3 + h L(U3). Every stage is a
    forward Euler step of h, so each must keep h s / dx <= 1/2, i.e. the
    Courant number dt s / dx <= 1: the module, whose step for the whole dt is
    CFL * 0.5 * dx / s, is asked at each later stage for h * min(CFL, 2),
    which it returns unchanged exactly when that bound holds at the stage's
    speeds (for cfl > 1, when the stage keeps cfl itself). When one does
    not, the step is taken again with RK3_RETRY times that stage's limit as
    its bound. Third order in time, at four flux evaluations per step.
    """
    model.save()
    ratio = min(model.domain.CFL, 2.0)
    try:
        for _ in range(MAX_RETRIES):
            dt, courant_dt, element, first = _first_stage(model, t, bound)
            fluxes = [first]
            h = 0.5 * dt
            later = h * ratio
            for stage_time in (t + h, t + dt, t + h):
                model.advance(h, t + dt)
                if len(fluxes) == 3:
                    model.combine_with_saved(1.0 / 3.0)
                limit = model.evaluate(stage_time, later)
                if limit < later:
                    model.restore()
                    bound = RK3_RETRY * limit
                    break
                fluxes.append(model.boundary_fluxes())
            else:
                break
        else:
            raise RuntimeError(f"the step from t = {t!r} s found no time step that all stages keep")
        model.advance(h, t + dt)
    finally:
        model.first_stage()
    (fin1, fout1), (fin2, fout2), (fin3, fout3), (fin4, fout4) = fluxes
    return (dt, courant_dt, element, dt * (fin1 + fin2 + fin3 + 3.0 * fin4) / 6.0,
            dt * (fout1 + fout2 + fout3 + 3.0 * fout4) / 6.0)


def _step_ssp(model, t: float, bound: float, stages: int):
    model.save()
    ratio = min(model.domain.CFL, 1.0)
    try:
        for _ in range(MAX_RETRIES):
            dt, courant_dt, element, (fin1, fout1) = _first_stage(model, t, bound)
            model.advance(dt, t + dt)
            later = dt * ratio
            dt2 = model.evaluate(t + dt, later)
            if dt2 < later:
                model.restore()
                bound = dt2 if stages == 2 else RK3_RETRY * dt2
                continue
            fin2, fout2 = model.boundary_fluxes()
            if stages == 2:
                break
            model.advance(dt, t + dt)
            model.combine_with_saved(0.25)
            dt3 = model.evaluate(t + 0.5 * dt, later)
            if dt3 < later:
                model.restore()
                bound = RK3_RETRY * dt3
                continue
            fin3, fout3 = model.boundary_fluxes()
            break
        else:
            raise RuntimeError(f"the step from t = {t!r} s found no time step that both stages keep")
        model.advance(dt, t + dt)
    finally:
        model.first_stage()
    if stages == 2:
        model.average_with_saved()
        return dt, courant_dt, element, 0.5 * dt * (fin1 + fin2), 0.5 * dt * (fout1 + fout2)
    model.combine_with_saved(2.0 / 3.0)
    return (dt, courant_dt, element, dt * (fin1 + fin2 + 4.0 * fin3) / 6.0,
            dt * (fout1 + fout2 + 4.0 * fout3) / 6.0)


#: The time-stepping functions by scheme name.
STEPPERS = {"euler": step_euler, "rk2": step_rk2, "rk3": step_rk3, "ssprk43": step_ssprk43}


# ---- reconstruction --------------------------------------------------------

# The limiters of tests/formulas.py (each held there to the engine's own),
# element by element over arrays.
def _elementwise(limiter):
    each = np.vectorize(limiter, otypes=[np.float64])

    def limited(a, b, out=None):
        r = each(a, b)
        if out is None:
            return r
        out[...] = r
        return out
    return limited


minmod, van_leer, monotonized_central, van_albada, superbee = (
    _elementwise(formulas.LIMITERS[k]) for k in ("minmod", "vanleer", "mc", "vanalbada", "superbee"))
_sharpened = np.vectorize(formulas.sharpened, otypes=[np.float64])

#: The adaptive limiter's scale of c^2 |grad w|^2 against the squared area rate.
SHARPEN_SCALE = 0.0625


def _window(values):
    """The largest of values[k - 2 .. k + 2] per element k, values[2 + k]
    being element k's (two entries either side stand for no element)."""
    n = values.size - 4
    m = np.maximum(values[0:n], values[1:n + 1])
    for shift in (2, 3, 4):
        np.maximum(m, values[shift:shift + n], out=m)
    return m


def sharpening_weight(rate, g, h, w, centroids):
    """The rate weight per element, R^2 / (R^2 + D) (0 where the denominator
    is 0): R^2 the largest R_j^2 and D the largest
    D_j = SHARPEN_SCALE (g h_j) (d_-^2 + d_+^2) of the elements j = k - 2 ..
    k + 2 that are not end elements, R_j the first stage's rate of height
    and d_-+ the stage's centroid differences to both neighbours. The
    limiter's weight is this times the front sensor."""
    n = w.size
    r2 = np.zeros(n + 4)
    d = np.zeros(n + 4)
    if n >= 3:
        x = centroids
        a = (w[1:-1] - w[:-2]) / (x[1:-1] - x[:-2])
        b = (w[2:] - w[1:-1]) / (x[2:] - x[1:-1])
        r = rate[1:-1]
        r2[3:n + 1] = r * r
        d[3:n + 1] = SHARPEN_SCALE * (g * h[1:-1]) * (a * a + b * b)
    top = _window(r2)
    den = top + _window(d)
    live = den > 0.0
    return np.where(live, top / np.where(live, den, 1.0), 0.0)


def front_sensor(w, centroids):
    """The adaptive limiter's front sensor per element: theta_k =
    |d_+ - d_-| / (|d_-| + |d_+|) of the stage's centroid differences (0
    where both are 0, and at the end elements), then the largest theta of
    elements k - 2 .. k + 2 that exist."""
    n = w.size
    theta = np.zeros(n + 4)
    if n >= 3:
        x = centroids
        a = (w[1:-1] - w[:-2]) / (x[1:-1] - x[:-2])
        b = (w[2:] - w[1:-1]) / (x[2:] - x[1:-1])
        den = np.abs(a) + np.abs(b)
        live = den > 0.0
        theta[3:n + 1] = np.where(live, np.abs(b - a) / np.where(live, den, 1.0), 0.0)
    # theta[2 + k] is element k's; two zeros either side stand for no element
    return _window(theta)


def sharpened(a, b, omega):
    """Van Albada's slope moved towards superbee's by omega."""
    return _sharpened(a, b, omega)


#: Slope limiters by name.
LIMITERS = {"minmod": minmod, "vanleer": van_leer, "van_leer": van_leer, "van-leer": van_leer,
            "mc": monotonized_central, "vanalbada": van_albada, "van_albada": van_albada, "van-albada": van_albada,
            # the adaptive limiter is van Albada's in a step's first stage
            "adaptive": van_albada}


def limited_slopes(values, centroids, limiter, out=None):
    """Limited slope of a piecewise-linear reconstruction in every element.

    ``values`` are centroid values at ``centroids``. The slopes of the two end
    elements are 0 (they have only one neighbour).
    """
    v = np.asarray(values, dtype=np.float64)
    n = v.size
    if out is None:
        out = np.empty(n)
    out[0] = out[-1] = 0.0
    if n >= 3:
        d = (v[1:] - v[:-1]) / (centroids[1:] - centroids[:-1])
        limiter(d[:-1], d[1:], out=out[1:-1])
    return out


class Reconstruction:
    """Writes the vertex values of area, discharge, elevation, height and velocity.

    Parameters
    ----------
    mesh : Mesh
    order : 1 or 2
    limiter : name in ``LIMITERS``
    epsilon : dry threshold of the height
    bed_ends : the bed at the two ends of every element, 2N values (second
        order), or None to treat every element as at a shoreline

    After ``__call__``, ``stage_jump`` holds, per element, the difference of
    the reconstructed stage between end 1 and end 0 (0 at first order); the
    bed-slope source needs it.
    """

    def __init__(self, mesh, order: int, limiter: str, epsilon: float, bed_ends=None) -> None:
        n = mesh.size
        self.order = order
        self._limiter = LIMITERS[limiter]
        self.adaptive = limiter == "adaptive"
        #: the first stage's area rates while a later stage of the adaptive
        #: limiter is evaluated, else None
        self.first_rates = None
        self.epsilon = float(epsilon)
        self._centroids = mesh.centroids
        self._half = 0.5 * mesh.lengths
        self.stage_jump = np.zeros(n)
        # the bed at each element's two nodes; without it, every element is
        # treated as touching a shoreline
        self._bed_ends = None if bed_ends is None else np.asarray(bed_ends, dtype=np.float64).reshape(n, 2)
        self._w = np.zeros(n)
        self._sw = np.zeros(n)
        self._sh = np.zeros(n)
        self._su = np.zeros(n)

    def __call__(self, domain) -> None:
        area, discharge = domain.area, domain.discharge
        height, velocity = domain.height, domain.velocity
        zc = domain.elevation.centroid_values
        zv = domain.elevation.vertex_values
        h = height.centroid_values
        u = velocity.centroid_values
        if self.order == 1:
            for q in (area, discharge, height, velocity):
                q.vertex_values[:] = q.centroid_values[:, None]
            return

        w, sw, sh, su = self._w, self._sw, self._sh, self._su
        np.add(zc, h, out=w)
        if self.first_rates is None:
            limited_slopes(w, self._centroids, self._limiter, out=sw)
            limited_slopes(h, self._centroids, self._limiter, out=sh)
            limited_slopes(u, self._centroids, self._limiter, out=su)
        else:
            # a later stage of the adaptive limiter: van Albada moved towards
            # superbee by the weight of the first stage's rate of height and the
            # front sensor
            x = self._centroids
            rate = self.first_rates / domain.width.centroid_values  # of the height
            omega = sharpening_weight(rate, domain.g, h, w, x)[1:-1]
            omega *= front_sensor(w, x)[1:-1]
            for v, out in ((w, sw), (h, sh), (u, su)):
                out[0] = out[-1] = 0.0
                if v.size >= 3:
                    d = (v[1:] - v[:-1]) / (x[1:] - x[:-1])
                    out[1:-1] = sharpened(d[:-1], d[1:], omega)
        # An end element has one neighbour: while both are wet it takes the
        # one-sided slopes of stage and height, so that a uniform flow on a
        # sloping bed is uniform up to the boundary; next to a dry element it
        # stays flat, which keeps a shoreline at rest.
        n = h.size
        if n >= 2:
            for k, j in ((0, 1), (n - 1, n - 2)):
                if h[k] >= self.epsilon and h[j] >= self.epsilon:
                    dx = self._centroids[j] - self._centroids[k]
                    sw[k] = (w[j] - w[k]) / dx
                    sh[k] = (h[j] - h[k]) / dx
        sw *= self._half
        sh *= self._half
        su *= self._half
        # |dh| <= h: both vertex heights stay non-negative and average to the
        # element's height, which the positivity of the update rests on (a
        # clip at 0 instead would raise the element's mean).
        np.minimum(sh, h, out=sh)
        np.maximum(sh, -h, out=sh)
        hv = height.vertex_values
        np.subtract(h, sh, out=hv[:, 0])
        np.add(h, sh, out=hv[:, 1])
        zv[:, 0] = w
        zv[:, 0] -= sw
        zv[:, 1] = w
        zv[:, 1] += sw
        np.subtract(zv[:, 1], zv[:, 0], out=self.stage_jump)
        zv -= hv
        if self._bed_ends is not None:
            # Where the reconstructed stage lies above the bed at both nodes,
            # the ends take the bed itself and the height under the stage, so
            # that both sides of a face between such elements share its bed
            # level and the hydrostatic reconstruction leaves them alone.
            ends = self._bed_ends
            stage0 = w - sw
            stage1 = w + sw
            h0 = stage0 - ends[:, 0]
            h1 = stage1 - ends[:, 1]
            wet = (h0 >= 0.0) & (h1 >= 0.0) & (h >= self.epsilon)
            # a film moves its ends towards the reconstructed height over the
            # bed at the nodes by beta (see the engine's reconstruction)
            fall = ends[:, 1] - ends[:, 0]
            uu, gh, drop = u * u, domain.g * h, np.abs(fall)
            with np.errstate(divide="ignore", invalid="ignore"):
                fast = np.where(uu > gh, 1.0 - (gh + gh) / (uu + gh), 0.0)
                thin = np.where(h < drop, 1.0 - h / drop, 0.0)
            beta = fast * thin
            hr = hv.copy()
            hw = np.where(wet[:, None], np.stack((h0, h1), axis=1), hr)
            zw = np.where(wet[:, None], ends, zv)
            jump = self.stage_jump.copy()
            film = beta > 0.0
            with np.errstate(invalid="ignore", over="ignore"):
                self.stage_jump[:] = np.where(film, jump + beta * ((fall + (hr[:, 1] - hr[:, 0])) - jump), jump)
                hv[:] = np.where(film[:, None], hw + beta[:, None] * (hr - hw), hw)
                zv[:] = np.where(film[:, None], zw + beta[:, None] * (ends - zw), zw)
        uv = velocity.vertex_values
        np.subtract(u, su, out=uv[:, 0])
        np.add(u, su, out=uv[:, 1])
        np.copyto(uv, 0.0, where=hv < self.epsilon)
        area.vertex_values[:] = hv
        np.multiply(hv, uv, out=discharge.vertex_values)


# ---- face states and the mass flux -----------------------------------------

def _greater(a, b):
    """a if a > b else b, elementwise, with the module's ordered comparison."""
    return np.where(a > b, a, b)


class FaceFluxes:
    """The face states of a chain of N elements, and its N + 1 mass fluxes.

    ``prepare(domain)`` writes the reconstructed discharges h* u into the
    discharge vertex and boundary values that the module reads, and computes
    the jump term J and the module's mean flux M at every face. After the
    module has run, ``complete(domain, imposed)`` adds the divergence of J to
    the area rate and replaces the flux of every boundary face whose
    discharge is imposed. ``flux`` then holds the complete mass flux of every
    face, positive in the +x direction.
    """

    def __init__(self, n: int, face_width=None) -> None:
        self.size = n
        self.flux = np.zeros(n + 1)
        self.jump = np.zeros(n + 1)
        self._rate = np.zeros(n)
        # a wide channel (some width not 1): the face widths b_f, and per face
        # the width terms (b_f - 1)(g/2 h*_L^2 - P) and (b_f - 1) g/2 h*_R^2
        # of its left and right elements
        self.face_width = None if face_width is None else np.asarray(face_width, dtype=np.float64)
        self.left = np.zeros(n + 1)
        self.right = np.zeros(n + 1)

    def prepare(self, domain) -> None:
        g, eps = domain.g, domain.epsilon
        n = self.size
        z, h, q, u = (x.vertex_values for x in (domain.elevation, domain.height, domain.discharge, domain.velocity))
        zb, hb, qb, ub = (x.boundary_values for x in (domain.elevation, domain.height, domain.discharge, domain.velocity))

        def sides(v, vb):
            return (np.concatenate(([vb[0]], v[:, 1])), np.concatenate((v[:, 0], [vb[1]])))

        zl, zr = sides(z, zb)
        hl, hr = sides(h, hb)
        ul, ur = sides(u, ub)
        zmax = _greater(zl, zr)
        hsl = (zl + hl) - zmax
        hsl = np.where(0.0 > hsl, 0.0, hsl)
        hsr = (zr + hr) - zmax
        hsr = np.where(0.0 > hsr, 0.0, hsr)
        ql = hsl * ul
        qr = hsr * ur
        bf = self.face_width
        if bf is not None:
            ql = bf * ql
            qr = bf * qr
        # The discharges the module reads: each end and slot gets its own
        # face's reconstructed discharge.
        q[:, 1] = ql[1:]
        q[:, 0] = qr[:-1]
        qb[0] = ql[0]
        qb[1] = qr[n]

        cl = np.sqrt(g * hsl)
        cr = np.sqrt(g * hsr)
        sp = _greater(ul + cl, ur + cr)
        sp = np.where(0.0 > sp, 0.0, sp)
        sm = np.where((ur - cr) > (ul - cl), ul - cl, ur - cr)
        sm = np.where(sm > 0.0, 0.0, sm)
        d = sp - sm
        live = ~(eps > d)
        safe = np.where(live, d, 1.0)
        mean = np.where(live, (sp * ql - sm * qr) / safe, 0.0)
        self.jump[:] = np.where(live, (sp * sm * (hsr - hsl)) / safe, 0.0)
        if bf is not None:
            self.jump *= bf
            g2 = g * 0.5
            pl = g2 * hsl * hsl
            pr = g2 * hsr * hsr
            pressure = np.where(live, (sp * pl - sm * pr) / safe, 0.0)
            self.left[:] = (bf - 1.0) * (pl - pressure)
            self.right[:] = (bf - 1.0) * pr
        self.flux[:] = mean + self.jump

    def complete(self, domain, imposed=(None, None)) -> None:
        """Add -(J_{i+1} - J_i) / dx_i to every element's area rate, and
        impose the given boundary discharges (None: the face's own flux)."""
        rate = self._rate
        np.subtract(self.jump[1:], self.jump[:-1], out=rate)
        rate /= domain.areas
        update = domain.area.explicit_update
        update -= rate
        first, last = imposed
        if self.face_width is not None:
            # the boundaries impose a flux per unit width; the face's is b_f times it
            first = None if first is None else self.face_width[0] * first
            last = None if last is None else self.face_width[-1] * last
        if first is not None:
            update[0] += (first - self.flux[0]) / domain.areas[0]
            self.flux[0] = first
        if last is not None:
            update[-1] -= (last - self.flux[-1]) / domain.areas[-1]
            self.flux[-1] = last

    def boundary_fluxes(self):
        """(inflow, outflow): complete mass fluxes into the channel at the
        upstream face and out of it at the downstream face."""
        return float(self.flux[0]), float(self.flux[-1])


# ---- sources ---------------------------------------------------------------

def bed_slope_source(g: float, heights, stage_jump, lengths, out):
    """Add the bed-slope rate of the discharge to ``out`` (in place).

    ``heights`` are the vertex heights (N, 2), ``stage_jump`` the reconstructed
    stage difference w_1 - w_0 per element, ``lengths`` the element lengths.
    """
    g2 = g * 0.5
    h0 = heights[:, 0]
    h1 = heights[:, 1]
    s = g2 * h1 * h1 - g2 * h0 * h0 - g2 * (h0 + h1) * stage_jump
    s /= lengths
    out += s
    return out


def width_source(g: float, order: int, faces, widths, heights, stage_jump, lengths, out):
    """Add a wide channel's completion of the momentum rate and its
    pressure and bed source to ``out`` (in place): the face terms of
    ``faces`` (a FaceFluxes) and, at second order,
    g/2 h1^2 - g/2 h0^2 - g/2 b (h0 + h1) (w1 - w0), divided by dx."""
    s = faces.left[1:] - faces.right[:-1]
    if order == 2:
        g2 = g * 0.5
        h0 = heights[:, 0]
        h1 = heights[:, 1]
        s = s + (g2 * h1 * h1 - g2 * h0 * h0 - g2 * widths * (h0 + h1) * stage_jump)
    s = s / lengths
    out += s
    return out


def width_courant(domain, factor, dt: float) -> float:
    """dt lowered to every element's (CFL 0.5 dx_k / s_k) rho_k, in element order."""
    s = domain.max_speed_array
    for k in range(s.size):
        if s[k] > domain.epsilon:
            t = domain.CFL * 0.5 * domain.areas[k] / s[k] * factor[k]
            if not t > dt:
                dt = t
    return float(dt)


# ---- boundary ghost states -----------------------------------------------------


def _rating_params(b) -> dict:
    if b.form == "power":
        return {"form": 0, "a": b.a, "b": b.b, "x0": b.h0, "root_g": b.root_g,
                "width": getattr(b, "radius_width", 0.0), "levels": None, "discharges": None}
    return {"form": 1, "a": 0.0, "b": 0.0, "x0": 0.0, "root_g": 0, "width": 0.0,
            "levels": b.levels.tolist(), "discharges": b.discharges.tolist()}


def condition(b, inside, slot: int, t: float, g: float):
    """(ghost state (z, h, q, u), imposed mass flux or None) of boundary ``b``
    outside ``slot``: the condition of its kind (tests/formulas.py) with its
    values at time t; a boundary of its own class gives its own."""
    none = {"is_depth": 0, "value": 0.0, "level_kind": 0, "level": 0.0, **_rating_params_none}
    if isinstance(b, _b.Reflective):
        kind = formulas.REFLECTIVE
    elif isinstance(b, _b.Transmissive):
        kind = formulas.TRANSMISSIVE
    elif isinstance(b, _b.Stage):
        kind = formulas.STAGE
        none.update(is_depth=int(b.is_depth), value=b.level(t))
    elif isinstance(b, _b.Rating):
        kind = formulas.RATING
        none.update(is_depth=int(b.is_depth), **_rating_params(b))
    elif isinstance(b, _b.Discharge):
        kind = formulas.DISCHARGE
        none.update(is_depth=int(b.is_depth), value=b.discharge(t))
        if b.level is not None:
            none.update(level_kind=1, level=b.level(t))
    else:
        return b.condition(inside, slot, t, g)
    z, h, q, u = inside
    z, h, q, u, imposed, has_imposed, code = formulas.ghost(z, h, q, u, kind, slot, t, g, **none)
    if code:
        raise ValueError(f"Stage boundary: depth {plain(none['value'])} at t = {plain(t)} is negative")
    return (z, h, q, u), (imposed if has_imposed else None)


_rating_params_none = {"form": 0, "a": 0.0, "b": 0.0, "x0": 0.0, "root_g": 0, "width": 0.0, "levels": None,
                       "discharges": None}


def fill_boundary_values(domain, boundaries, t: float):
    """Write both boundary slots of all six quantities for time t; returns the
    mass fluxes that the two boundaries impose (None where none)."""
    g = domain.g
    zv = domain.elevation.vertex_values
    hv = domain.height.vertex_values
    qv = domain.discharge.vertex_values
    uv = domain.velocity.vertex_values
    n = domain.size
    imposed = [None, None]
    for slot, (elem, end) in ((UPSTREAM, (0, 0)), (DOWNSTREAM, (n - 1, 1))):
        inside = (float(zv[elem, end]), float(hv[elem, end]), float(qv[elem, end]), float(uv[elem, end]))
        (z, h, q, u), imposed[slot] = condition(boundaries[slot], inside, slot, t, g)
        domain.elevation.boundary_values[slot] = z
        domain.height.boundary_values[slot] = h
        domain.area.boundary_values[slot] = h
        domain.discharge.boundary_values[slot] = q
        domain.velocity.boundary_values[slot] = u
    return tuple(imposed)


# ---- lateral inflows ----------------------------------------------------------------


def lateral_shares(inflow, nodes, widths=None):
    """(first element, shares, length) of a lateral inflow: a point inflow at
    x feeds the element that holds it (the last one for the last node) at
    1/dx; an inflow along [start, end] feeds each element it overlaps at
    overlap/dx, over the sum of the overlaps in element order. In a channel
    whose widths are not all 1 each share is times its element's width b_k
    and the length is the sum of share b_k dx_k: an inflow per unit width
    brings b_k times it."""
    nodes = np.asarray(nodes, dtype=np.float64)
    dx = np.diff(nodes)
    if isinstance(inflow, PointInflow):
        k = int(min(np.searchsorted(nodes, inflow.x, side="right") - 1, nodes.size - 2))
        first, shares, length = k, np.array([1.0 / dx[k]]), 1.0
    else:
        overlap = np.minimum(nodes[1:], inflow.end) - np.maximum(nodes[:-1], inflow.start)
        fed = np.flatnonzero(overlap > 0.0)
        first, last = int(fed[0]), int(fed[-1])
        part = np.maximum(overlap[first:last + 1], 0.0)
        length = 0.0
        for v in part.tolist():
            length += v
        shares = part / dx[first:last + 1]
    if widths is None or np.all(np.asarray(widths) == 1.0):
        return first, shares, length
    shares = shares * np.asarray(widths, dtype=np.float64)[first:first + shares.size]
    length = 0.0
    for v in (shares * dx[first:first + shares.size]).tolist():
        length += v
    return first, shares, length


def lateral_sources(laterals, nodes, t: float, rate, widths=None) -> float:
    """Add every lateral inflow's rate at time t, times its shares, to the
    area rate (in place, inflow by inflow); returns their total rate."""
    total = 0.0
    for inflow in laterals:
        first, shares, length = lateral_shares(inflow, nodes, widths)
        v = inflow.series(t)
        for i, share in enumerate(shares.tolist()):
            rate[first + i] = rate[first + i] + v * share
        total = total + v * length
    return total


# ---- diagnostics ------------------------------------------------------------------


def courant_limit(domain, factor=None):
    """(dt, element): the smallest Courant limit in ``domain`` and its element.

    The limits are those the flux module applies, from ``max_speed_array``
    and ``areas``: CFL * 0.5 * areas[k] / s_k, and for an element with a
    neighbour at end 1 also 0.5 * CFL * areas[nb1] / s_k. Elements whose speed
    does not exceed ``epsilon`` have no limit; with none at all the result is
    (inf, -1). A wide channel's ``factor`` rho_k lowers each element's own limit.
    """
    s = domain.max_speed_array
    moving = s > domain.epsilon
    if not np.any(moving):
        return math.inf, -1
    nb1 = domain.neighbours[:, 1]
    lengths = domain.areas
    own = np.full(s.shape, np.inf)
    own[moving] = domain.CFL * 0.5 * lengths[moving] / s[moving]
    if factor is not None:
        own[moving] *= factor[moving]
    inner = moving & (nb1 >= 0)
    own[inner] = np.minimum(own[inner], 0.5 * domain.CFL * lengths[nb1[inner]] / s[inner])
    k = int(np.argmin(own))
    return float(own[k]), k


def volume(domain) -> float:
    """Stored volume per unit width, summed in element order."""
    v = 0.0
    for a, dx in zip(domain.area.centroid_values.tolist(), domain.areas.tolist()):
        v += a * dx
    return v


# ---- the rates of a stage, and the chain of stages ------------------------------------------

#: What an evaluation writes, compared array by array.
WRITTEN = ("area.vertex_values", "discharge.vertex_values", "elevation.vertex_values", "height.vertex_values",
           "velocity.vertex_values", "area.boundary_values", "discharge.boundary_values",
           "elevation.boundary_values", "height.boundary_values", "velocity.boundary_values",
           "area.explicit_update", "discharge.explicit_update", "max_speed_array")


class Rates:
    """The rates L(U) of a state of a `Simulation`, in NumPy, on a domain of
    its own: build it from a fresh Simulation made as the one it checks;
    ``load(sim)`` takes the other's state, ``evaluate(t, bound)`` forms the
    rates and returns the step, as the engine's ``evaluate`` does."""

    def __init__(self, sim) -> None:
        self.sim = sim
        d = sim.domain
        self.domain = d
        n = d.size
        self.boundaries = sim._flow_boundaries
        self.order = sim.order
        self.reconstruct = Reconstruction(sim.mesh, sim.order, sim.limiter, d.epsilon,
                                          bed_ends=sim.scratch["bed_ends"].copy())
        self.wide = not sim.widths.unit
        self.faces = FaceFluxes(n, sim.scratch["face_width"].copy() if self.wide else None)
        self.width_factor = sim.scratch["width_factor"].copy()
        self.flux_args = (d,) + d.quantities
        self.lateral = sim.lateral
        self.nodes = sim.mesh.nodes
        self.lateral_inflow = 0.0

    def load(self, other) -> None:
        """The other simulation's state: its centroid values (the derived ones as its engine formed them)."""
        for mine, theirs in zip(self.domain.quantities, other.domain.quantities):
            np.copyto(mine.centroid_values, theirs.centroid_values)

    def evaluate(self, t: float, bound: float) -> float:
        d = self.domain
        self.reconstruct(d)
        imposed = fill_boundary_values(d, self.boundaries, t)
        self.faces.prepare(d)
        dt = channel_domain_ext.compute_fluxes_channel_ext(bound, *self.flux_args)
        self.faces.complete(d, imposed)
        if self.lateral:
            self.lateral_inflow = lateral_sources(self.lateral, self.nodes, t, d.area.explicit_update,
                                                  d.width.centroid_values)
        if self.wide:
            width_source(d.g, self.order, self.faces, d.width.centroid_values, d.height.vertex_values,
                         self.reconstruct.stage_jump, d.areas, d.discharge.explicit_update)
            dt = width_courant(d, self.width_factor, dt)
        elif self.order == 2:
            bed_slope_source(d.g, d.height.vertex_values, self.reconstruct.stage_jump, d.areas,
                             d.discharge.explicit_update)
        if not dt > 0.0:
            bad = np.flatnonzero(~np.isfinite(d.max_speed_array))
            k = int(bad[0]) if bad.size else -1
            raise SimulationError(f"flux step {dt!r}", time=t, element=k, quantity="max_speed_array",
                                  value=float(dt))
        return dt

    def keep_rates(self) -> None:
        """The later stages of a step read this stage's rates (the adaptive limiter)."""
        if self.reconstruct.adaptive:
            self.reconstruct.first_rates = self.domain.area.explicit_update.copy()

    def first_stage(self) -> None:
        self.reconstruct.first_rates = None

    def courant_limit(self):
        return courant_limit(self.domain, self.width_factor if self.wide else None)

    def boundary_fluxes(self):
        inflow, outflow = self.faces.boundary_fluxes()
        return (inflow + self.lateral_inflow if self.lateral else inflow), outflow


def _bits(a):
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


def _same(a, b) -> bool:
    return np.array_equal(_bits(a), _bits(b))


def check_rates(sim, rates: Rates, t: float, bound: float, later: bool = False) -> None:
    """The engine's evaluation of ``sim``'s state against ``rates``' (a
    `Rates` of a simulation made as ``sim``), bit for bit: every array it
    writes, the faces' fluxes, the step, the Courant limit and the boundary
    fluxes; with ``later``, also a later stage's evaluation (the adaptive
    limiter reads the first stage's rates). An evaluation that fails must
    fail in both with the same error."""
    rates.load(sim)
    stages = (False, True) if later else (False,)
    for stage in stages:
        try:
            mine = sim.evaluate(t, bound)
        except SimulationError as e:
            try:
                rates.evaluate(t, bound)
            except SimulationError as theirs:
                assert (e.element, e.quantity) == (theirs.element, theirs.quantity)
                return
            raise AssertionError(f"the engine failed ({e}) where the reference did not")
        theirs = rates.evaluate(t, bound)
        where = f"at t = {t!r}{' (a later stage)' if stage else ''}"
        assert _same(mine, theirs), f"step {mine!r} != {theirs!r} {where}"
        a, b = sim.domain.arrays(), rates.domain.arrays()
        for name in WRITTEN:
            assert _same(a[name], b[name]), f"{name} differs {where}"
        assert _same(sim.faces.flux, rates.faces.flux), f"face fluxes differ {where}"
        assert _same(sim.scratch["stage_jump"], rates.reconstruct.stage_jump), f"stage jumps differ {where}"
        (dt1, k1), (dt2, k2) = sim.courant_limit(), rates.courant_limit()
        assert _same(dt1, dt2) and k1 == k2, f"Courant limits differ {where}"
        assert _same(sim.boundary_fluxes(), rates.boundary_fluxes()), f"boundary fluxes differ {where}"
        if later:
            sim.keep_rates()
            rates.keep_rates()
    sim.first_stage()
    rates.first_stage()


class Chain:
    """Steps a `Simulation` by the schemes above over its own native passes
    (the engine's evaluation, update, kept states and limits): the order of
    stages, their bounds and retries and the step's record, as a statement
    the native step is held to."""

    def __init__(self, sim) -> None:
        self.sim = sim
        self.domain = sim.domain
        self.scheme = sim.scheme
        self.time = sim.time
        self.max_dt = sim.max_dt

    def evaluate(self, t: float, bound: float) -> float:
        return self.sim.evaluate(t, bound)

    def advance(self, dt: float, t_end: float) -> None:
        self.sim.advance(dt, t_end)

    def courant_limit(self):
        return self.sim.courant_limit()

    def boundary_fluxes(self):
        return self.sim.boundary_fluxes()

    def save(self) -> None:
        self.sim.save()

    def restore(self) -> None:
        self.sim.restore()

    def average_with_saved(self) -> None:
        self.sim.average_with_saved()

    def combine_with_saved(self, w: float) -> None:
        self.sim.combine_with_saved(w)

    def keep_rates(self) -> None:
        self.sim.keep_rates()

    def first_stage(self) -> None:
        self.sim.first_stage()

    def step(self, bound=None) -> StepInfo:
        limit = self.max_dt if bound is None else min(self.max_dt, float(bound))
        v0 = volume(self.domain)
        t = self.time
        dt, courant_dt, element, inflow, outflow = STEPPERS[self.scheme](self, t, limit)
        self.time = t + dt
        self.sim.time = self.time
        v1 = volume(self.domain)
        return StepInfo(time=self.time, dt=dt, courant_dt=courant_dt, element=element,
                        courant_limited=not dt >= limit, inflow=inflow, outflow=outflow, volume=v1,
                        continuity_error=(v1 - v0) - (inflow - outflow))

    def run(self, until: float, outputs):
        """Steps and snapshots as `Simulation.run` takes them, without a callback."""
        times = np.unique(np.array(list(outputs), dtype=np.float64))
        targets = times if times[-1] == until else np.append(times, until)
        records, snaps = [], []
        for target in targets:
            while self.time < target:
                remaining = target - self.time
                info = self.step(remaining)
                if info.dt >= remaining:
                    self.time = info.time = float(target)
                    self.sim.time = self.time
                records.append(info)
            if target in times:
                snaps.append({"h": self.domain.height.centroid_values.copy(),
                              "q": self.domain.discharge.centroid_values / self.domain.width.centroid_values})
        return records, snaps
