"""The step's formulas one function at a time, in plain Python, from the
mathematics of the scheme: the slope limiters, a face's hydrostatic
reconstruction and HLL mass flux, the friction stage, the derived values
and the update, a rating, the ghost state of every boundary kind and the
structure laws. Each is held to the engine's own function by the harness in
``probe.py``; nothing here imports the code it checks (only the engine's
published codes).

Every expression is evaluated in the order written, as the engine's: a
choice "a if a > b else b" keeps b for a NaN, a quotient is formed and then
discarded where a denominator would vanish.
"""

from __future__ import annotations

import math

from openchannel._engine import CODES

def quotient(x, y):
    """x / y as IEEE arithmetic forms it, also for y = 0 (inf of the signs' product, NaN for 0 / 0)."""
    if y != 0.0:
        return x / y
    if x != x or x == 0.0:
        return math.nan
    return math.copysign(math.inf, x) * math.copysign(1.0, y)


# ---- limiters: the slope from the one-sided differences a and b ----------------------


def minmod(a, b):
    """The smaller in magnitude when a and b agree in sign, else 0."""
    if a * b > 0.0:
        return a if abs(a) < abs(b) else b
    return 0.0


def van_leer(a, b):
    """The harmonic mean 2 a b / (a + b) when a and b agree in sign, else 0."""
    return 2.0 * a * b / (a + b) if a * b > 0.0 else 0.0


def _least(x, y):
    return x if (x < y or x != x) else y


def _most(x, y):
    return x if (x > y or x != x) else y


def monotonized_central(a, b):
    """The centred slope (a + b) / 2, held within twice each one-sided slope."""
    m = _least(_least(abs(0.5 * (a + b)), 2.0 * abs(a)), 2.0 * abs(b))
    if a * b > 0.0:
        return m if a > 0.0 else -m
    return 0.0


def van_albada(a, b):
    """(a (b^2 + e) + b (a^2 + e)) / (a^2 + b^2 + 2 e), e = 1e-300."""
    e = 1e-300
    num = a * (b * b + e) + b * (a * a + e)
    den = a * a + b * b + 2.0 * e
    return num / den if a * b > 0.0 else 0.0


def superbee(a, b):
    """max(min(2|a|, |b|), min(|a|, 2|b|)) with a's sign."""
    ma, mb = abs(a), abs(b)
    m = _most(_least(2.0 * ma, mb), _least(ma, 2.0 * mb))
    if a * b > 0.0:
        return m if a > 0.0 else -m
    return 0.0


def sharpened(a, b, omega):
    """Van Albada's slope moved towards superbee's by omega."""
    va = van_albada(a, b)
    return va + omega * (superbee(a, b) - va)


LIMITERS = {"minmod": minmod, "vanleer": van_leer, "mc": monotonized_central, "vanalbada": van_albada,
            "superbee": superbee}


# ---- a face ---------------------------------------------------------------------------


def _not_below_zero(x):
    return 0.0 if 0.0 > x else x


def face(zl, hl, ul, zr, hr, ur, g, epsilon, bf=None):
    """A face between the left and right end states: against its bed
    max(z_L, z_R), the heights h* = max(z + h - zmax, 0) (the hydrostatic
    reconstruction), their discharges h* u, and HLL's mass flux
    M = (s+ Q_L - s- Q_R) / (s+ - s-) with the jump term
    J = s+ s- (h*_R - h*_L) / (s+ - s-), both 0 where s+ - s- < epsilon.
    Returns (Q_L, Q_R, J, M + J[, left, right]); a face of width bf carries
    bf times the discharges and J, and its width terms
    (bf - 1)(g/2 h*_L^2 - P), (bf - 1) g/2 h*_R^2, P the HLL mean pressure."""
    zmax = zl if zl > zr else zr
    hsl = _not_below_zero(zl + hl - zmax)
    hsr = _not_below_zero(zr + hr - zmax)
    ql, qr = hsl * ul, hsr * ur
    if bf is not None:
        ql, qr = bf * ql, bf * qr
    cl, cr = math.sqrt(g * hsl), math.sqrt(g * hsr)
    sp = _not_below_zero(ul + cl if ul + cl > ur + cr else ur + cr)
    sm = ul - cl if ur - cr > ul - cl else ur - cr
    sm = 0.0 if sm > 0.0 else sm
    d = sp - sm
    live = not epsilon > d
    mean = (sp * ql - sm * qr) / d if live else 0.0
    jump = sp * sm * (hsr - hsl) / d if live else 0.0
    if bf is None:
        return ql, qr, jump, mean + jump
    jump = bf * jump
    pl, pr = g * 0.5 * hsl * hsl, g * 0.5 * hsr * hsr
    pressure = (sp * pl - sm * pr) / d if live else 0.0
    return ql, qr, jump, mean + jump, (bf - 1.0) * (pl - pressure), (bf - 1.0) * pr


def face_speed(zl, hl, ul, zr, hr, ur, g, epsilon):
    """(M + J, max(s+, -s-)) of the face."""
    flux = face(zl, hl, ul, zr, hr, ur, g, epsilon)[3]
    zmax = zl if zl > zr else zr
    cl = math.sqrt(g * _not_below_zero(zl + hl - zmax))
    cr = math.sqrt(g * _not_below_zero(zr + hr - zmax))
    sp = _not_below_zero(ul + cl if ul + cl > ur + cr else ur + cr)
    sm = ul - cl if ur - cr > ul - cl else ur - cr
    sm = 0.0 if sm > 0.0 else sm
    return flux, (sp if sp > -sm else -sm)


# ---- friction, derived values, the update -------------------------------------------------

MANNING, SQUARE, LINEAR = CODES["FRICTION_MANNING"], CODES["FRICTION_SQUARE"], CODES["FRICTION_LINEAR"]


def friction(q_star, q_y, h_y, h, b, k, tau, law, epsilon, radius):
    """One stage's friction on dq/dt = -k |q|^m q / h^p, a forward Euler
    stage of tau from (q_y, h_y) to q*: q = (q* + z (q* - q_y)) / (1 + z + z^2)
    with z = tau k |q_y|^m / h^p (divided through by z where z > 1). The
    height in z is h_y, or 2 h where the stage drained the element below half
    of it, and h where it was dry before; a dry element (h < epsilon) stops.
    Manning's h^(7/3) is h R^(4/3), the square laws' h^2 is h R, R = h or the
    rectangle's b h / (b + 2 h) with the hydraulic radius; the linear law's
    is h (m = 0)."""
    if not h >= epsilon:
        return (0.0,)
    twice = 2.0 * h
    hf = (twice if twice < h_y else h_y) if h_y >= epsilon else h
    if law == LINEAR:
        z = quotient(tau * k, hf)
    else:
        r = b * hf / (b + 2.0 * hf) if radius else hf
        hp = hf * r * math.cbrt(r) if law == MANNING else hf * r
        m = tau * k * abs(q_y)
        z = 0.0 if m == 0.0 else quotient(m, hp)
    if z > 1.0:
        return ((q_star / z + (q_star - q_y)) / (1.0 / z + 1.0 + z),)
    return ((q_star + z * (q_star - q_y)) / (1.0 + z + z * z),)


def derived(A, Q, b, epsilon, h0):
    """h = A / b and the regularised velocity u = (Q / b) h / (h^2 + h0),
    0 where h < epsilon."""
    h = A / b
    return h, (Q / b * h / (h * h + h0) if h >= epsilon else 0.0)


def advance(A, Q, rate_A, rate_Q, b, k, dt, epsilon, h0, law, radius):
    """A stage's update of one element: A + dt A', Q + dt Q'; a negative
    area within round-off of the area before it is 0 with its discharge (a
    larger one fails the stage, NEGATIVE_HEIGHT); then the friction stage
    (per unit width) and the derived values."""
    a, q = A + dt * rate_A, Q + dt * rate_Q
    if not (math.isfinite(a)):
        return a, q, math.nan, math.nan, CODES["NONFINITE_HEIGHT"]
    if not math.isfinite(q):
        return a, q, math.nan, math.nan, CODES["NONFINITE_DISCHARGE"]
    if a < 0.0:
        if a < -CODES["NEGATIVE_TOLERANCE"] * A:
            return a, q, math.nan, math.nan, CODES["NEGATIVE_HEIGHT"]
        a, q = 0.0, 0.0
    if k > 0.0:
        q = friction(q / b, Q / b, A / b, a / b, b, k, dt, law, epsilon, radius)[0] * b
    h, u = derived(a, q, b, epsilon, h0)
    return a, q, h, u, 0


# ---- ratings ------------------------------------------------------------------------------


def rating(x, g, form, a, b, x0, root_g, width, levels=None, discharges=None):
    """(R(x), dR/dx) of an outlet's rating: a power law a (x - x0)^b (a
    times sqrt(g) with root_g; a rectangle of ``width`` > 0 multiplies it by
    (w / (w + 2 d))^(b - 1), d = x - x0), 0 for x <= x0; or a table, linear
    between its points, 0 below the first and continued along the last
    segment above the last."""
    if form == CODES["RATING_POWER"]:
        if not x > x0:
            return 0.0, 0.0
        c = a * math.sqrt(g) if root_g else a
        d = x - x0
        if width > 0.0:
            wet = width + 2.0 * d
            f = math.pow(width / wet, b - 1.0)
            return (c * math.pow(d, b) * f,
                    c * math.pow(d, b - 1.0) * f * (b - 2.0 * (b - 1.0) * d / wet))
        return c * math.pow(d, b), c * b * math.pow(d, b - 1.0)
    xs, qs = list(levels), list(discharges)
    if not x > xs[0]:
        return 0.0, 0.0
    j = len(xs) - 2
    if x < xs[-1]:
        j = max(i for i in range(len(xs) - 1) if xs[i] <= x)
    slope = (qs[j + 1] - qs[j]) / (xs[j + 1] - xs[j])
    return slope * (x - xs[j]) + qs[j], slope


# ---- ghost states ------------------------------------------------------------------------------

REFLECTIVE, TRANSMISSIVE, STAGE, DISCHARGE, RATING = (CODES[f"BOUNDARY_{k}"] for k in (
    "REFLECTIVE", "TRANSMISSIVE", "STAGE", "DISCHARGE", "RATING"))


def _outward(slot):
    return -1.0 if slot == 0 else 1.0


def _supercritical_outflow(h, u, slot, g):
    return u * _outward(slot) >= math.sqrt(g * h) and h > 0.0


def _rating_ghost(z, h, q, u, slot, g, is_depth, curve):
    """On the inside's outgoing invariant J = v + 2c (v = n u outward), the
    subcritical depth whose outflow h (J - 2 sqrt(g h)) is the rating's,
    found by Newton's method kept in its bracket [J^2 / (9 g), J^2 / (4 g)];
    the critical state when the rating asks for more; the inside state in a
    supercritical outflow, the rating's outflow at the inside depth for water
    entering supercritically, nothing at a dry end."""
    if not h > 0.0:
        return z, 0.0, 0.0, 0.0
    if _supercritical_outflow(h, u, slot, g):
        return z, h, q, u
    n = _outward(slot)
    c = math.sqrt(g * h)
    v = u * n
    base = 0.0 if is_depth else z
    if v <= -c:
        vb = curve(base + h)[0] / h
        return z, h, h * (n * vb), n * vb
    J = v + 2.0 * c
    lo, hi = J * J / (9.0 * g), J * J / (4.0 * g)
    x = lo
    if lo * (J - 2.0 * math.sqrt(g * lo)) - curve(base + lo)[0] > 0.0:
        x = h if h < hi else hi
        x = x if x > lo else lo
        for _ in range(100):
            root = math.sqrt(g * x)
            r, slope = curve(base + x)
            f = x * (J - 2.0 * root) - r
            if f == 0.0:
                break
            if f > 0.0:
                lo = x
            else:
                hi = x
            df = J - 3.0 * root - slope
            with_step = x - quotient(f, df)
            nxt = with_step if lo < with_step < hi else 0.5 * (lo + hi)
            change = nxt - x
            x = nxt
            if abs(change) <= 1e-14 * x or not hi > lo:
                break
    ub = n * (J - 2.0 * math.sqrt(g * x))
    return z, x, x * ub, ub


def ghost(z, h, q, u, kind, slot, t, g, is_depth, value, level_kind, level, form, a, b, x0, root_g, width,
          levels=None, discharges=None):
    """(z, h, q, u, imposed mass flux, whether it is imposed, code) outside
    ``slot`` (0 upstream, 1 downstream) of a boundary of ``kind`` with
    constant ``value`` (and ``level`` where ``level_kind`` is not 0). A
    discharge boundary's imposed flux is its discharge (0 at a dry end);
    whether the face takes it is the flag."""
    none = (0.0, False, 0)
    if kind == REFLECTIVE:
        return (z, h, -q, -u) + none
    if kind == TRANSMISSIVE:
        return (z, h, q, u) + none
    if kind == STAGE:
        # the level, on the outgoing Riemann invariant u -+ 2c; a
        # supercritical outflow takes no level, a supercritical inflow
        # keeps its velocity
        if _supercritical_outflow(h, u, slot, g):
            return (z, h, q, u) + none
        if is_depth and value < 0.0:
            return (z, h, q, u, 0.0, False, CODES["NEGATIVE_DEPTH"])
        hb = _not_below_zero(value if is_depth else value - z)
        n = _outward(slot)
        if -u * n >= math.sqrt(g * h):
            ub = u
        else:
            ub = u + 2.0 * n * (math.sqrt(g * h) - math.sqrt(g * hb))
        if hb == 0.0:
            ub = 0.0
        return (z, hb, hb * ub, ub) + none
    if kind == DISCHARGE:
        # the discharge, at the inside height (at least the critical depth
        # of an inflow) or at the given level; an inflow (or no flow) is
        # imposed as the face's mass flux, an outflow only through the ghost
        qb = value
        if _supercritical_outflow(h, u, slot, g) and qb * _outward(slot) >= 0.0:
            return (z, h, q, u) + none
        if level_kind:
            hb = _not_below_zero(level if is_depth else level - z)
        else:
            hb = h
            if qb * _outward(slot) < 0.0:
                critical = math.pow(qb * qb / g, 1.0 / 3.0)
                hb = critical if critical > hb else hb
        imposed = not qb * _outward(slot) > 0.0
        if not hb > 0.0:
            return z, 0.0, 0.0, 0.0, 0.0, imposed, 0
        return z, hb, qb, qb / hb, qb, imposed, 0
    curve = lambda x: rating(x, g, form, a, b, x0, root_g, width, levels, discharges)  # noqa: E731
    return _rating_ghost(z, h, q, u, slot, g, is_depth, curve) + none


# ---- structures ------------------------------------------------------------------------------

WEIR, CULVERT = CODES["STRUCTURE_WEIR"], CODES["STRUCTURE_CULVERT"]


def weir(up, down, C, L, crest):
    """Free flow C L H^{3/2} over the crest, drowned by Villemonte's rule
    (1 - (H2 / H1)^{3/2})^{0.385}."""
    h1 = up - crest
    if not h1 > 0.0:
        return 0.0
    q = C * L * math.pow(h1, 1.5)
    h2 = down - crest
    if h2 > 0.0:
        q = q * math.pow(1.0 - math.pow(h2 / h1, 1.5), 0.385)
    return q


def culvert_controls(up, down, g, invert, B, D, length, n, entrance, exit_, orifice):
    """(inlet control, outlet control) of a box culvert with a head
    H = up - invert > 0: the inlet a critical-depth weir B sqrt(g) (2 H / 3)^{3/2},
    or once H exceeds D/2 the smaller orifice flow Cd B D sqrt(2 g (H - D/2));
    the outlet A sqrt(2 g dH / K), K the entrance, exit and barrel friction
    losses 2 g n^2 L / R^{4/3} at the mean depth (full: R = A / (2 (B + D))),
    inf while the tail is below the invert or nothing is lost."""
    head = up - invert
    inlet = B * math.sqrt(g) * math.pow(2.0 * head / 3.0, 1.5)
    if head > 0.5 * D:
        orifice_flow = orifice * B * D * math.sqrt(2.0 * g * (head - 0.5 * D))
        inlet = orifice_flow if orifice_flow < inlet else inlet
    outlet = math.inf
    tail = down - invert
    if tail > 0.0:
        mean = 0.5 * ((up - invert) + tail)
        depth = D if D < mean else mean
        area = B * depth
        radius = area / (B + 2.0 * depth) if depth < D else area / (2.0 * (B + depth))
        k = entrance + exit_ + 2.0 * g * math.pow(n, 2.0) * length / math.pow(radius, 4.0 / 3.0)
        if k > 0.0:
            outlet = area * math.sqrt(2.0 * g * (up - down) / k)
    return inlet, outlet


def culvert(up, down, g, *params):
    """A box culvert's discharge: the smaller of its controls, 0 without head
    or between equal levels."""
    if not up - params[0] > 0.0 or not up > down:
        return 0.0
    inlet, outlet = culvert_controls(up, down, g, *params)
    return outlet if outlet < inlet else inlet


def structure(left, right, kind, g, p0, p1, p2, p3, p4, p5, p6, p7):
    """The discharge in the reach's direction: the law from the higher side
    to the lower, negative when the right side is higher."""
    forward = left >= right
    up, down = (left, right) if forward else (right, left)
    q = weir(up, down, p0, p1, p2) if kind == WEIR else culvert(up, down, g, p0, p1, p2, p3, p4, p5, p6, p7)
    return (q if forward else -q,)
