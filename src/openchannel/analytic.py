"""Exact solutions of the one-dimensional shallow-water equations.

    h_t + (h u)_x = 0
    (h u)_t + (h u^2 + g h^2 / 2)_x = -g h z_x

per unit width, frictionless unless stated. Each solution is a small immutable object; call
``solution.h_u(x, t)`` for the water height and velocity at points x (m) and
time t (s), and ``solution.bed(x)`` for the bed elevation it assumes. Where
the bed levels to use differ from ``bed(x)`` (a model's element means, say),
pass them as ``h_u(x, t, z=...)``; the flat-bed solutions ignore them.

* `Stoker`: dam break over a wet, flat bed. A rarefaction fan runs upstream
  and a shock downstream, with a constant middle state between them.
* `Ritter`: the same over a dry bed; the fan reaches the front.
* `LakeAtRest`: still water over any bed, dry where the bed emerges.
* `SubcriticalBump`: steady subcritical flow over a bed with a bump, from
  mass conservation and Bernoulli's equation.
* `TranscriticalBump`: steady flow over the bump that turns critical at the
  crest, with or without a hydraulic jump downstream of it.
* `FrictionChannel`: steady flow with Manning friction over a bed derived
  from a chosen depth profile (MacDonald-type), sub-, supercritical,
  transcritical or with a jump.
* `ThackerPlanar`: a planar surface oscillating in a parabolic bowl between
  two moving shorelines.
* `WidthSubcritical`, `WidthTranscritical`: steady flow of a total discharge
  Q through a rectangular channel of varying width b(x) over a flat bed,
  from constant Q and constant specific energy; subcritical through a
  contraction or an expansion, or critical at the narrowest section.

Only NumPy is needed.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Callable

import numpy as np

#: Gravity (m/s^2) of the exact solutions unless given.
G = 9.81

__all__ = ["G", "Stoker", "Ritter", "LakeAtRest", "SubcriticalBump", "TranscriticalBump", "FrictionChannel",
           "ThackerPlanar", "WidthSubcritical", "WidthTranscritical", "bump_bed", "conjugate_depth",
           "TrapezoidUniform", "TrapezoidDamBreak", "TrapezoidContraction", "CompoundChannel",
           "trapezoid_invariant", "StepDamBreak"]


def _bisect(f: Callable[[np.ndarray], np.ndarray], lo, hi, iterations: int = 200):
    """Root of an increasing f on [lo, hi] per element, to the last bit.

    f(lo) <= 0 <= f(hi) is the caller's to guarantee. Bisection rather than
    Newton, because the functions used here are flat near one end of their
    bracket (the critical depth) and Newton can leave it there.
    """
    lo = np.array(lo, dtype=float)
    hi = np.array(hi, dtype=float)
    lo, hi = np.broadcast_arrays(lo, hi)
    lo, hi = lo.copy(), hi.copy()
    for _ in range(iterations):
        mid = 0.5 * (lo + hi)
        done = (mid == lo) | (mid == hi)
        if np.all(done):
            break
        below = f(mid) < 0.0
        lo = np.where(below, mid, lo)
        hi = np.where(below, hi, mid)
    return 0.5 * (lo + hi)


def _as_points(x) -> np.ndarray:
    return np.asarray(x, dtype=float)


class _DamBreak:
    """What the two dam breaks share: still water h_left upstream of x_dam
    on a flat bed at z = 0, and the centred rarefaction fan it releases."""

    def _check(self):
        if not self.g > 0.0:
            raise ValueError(f"gravity must be positive, got g={self.g}")

    @property
    def c_left(self) -> float:
        return float(np.sqrt(self.g * self.h_left))

    def bed(self, x) -> np.ndarray:
        """The flat bed z = 0 at x (m)."""
        return np.zeros_like(_as_points(x))

    def _fan(self, x, t):
        """(h, u) of the fan at x and t > 0, with xi = (x - x_dam) / t."""
        xi = (x - self.x_dam) / t
        cl = self.c_left
        return (2.0 * cl - xi) ** 2 / (9.0 * self.g), 2.0 * (cl + xi) / 3.0


@dataclass(frozen=True)
class Stoker(_DamBreak):
    """Dam break at ``x_dam`` between still water of depths ``h_left`` and
    ``h_right`` (0 < h_right < h_left) over a flat bed at z = 0.

    With c = sqrt(g h), the middle celerity c_m solves the shock relation

        -8 g h_r c_m^2 (c_l - c_m)^2 + (c_m^2 - g h_r)^2 (c_m^2 + g h_r) = 0

    with c_r < c_m < c_l. The middle state is h_m = c_m^2 / g,
    u_m = 2 (c_l - c_m) (constant Riemann invariant through the fan), and the
    shock moves at S = 2 c_m^2 (c_l - c_m) / (c_m^2 - g h_r) = h_m u_m / (h_m - h_r).

    For t > 0, with xi = (x - x_dam) / t:

        xi <= -c_l                  h = h_l,  u = 0
        -c_l < xi <= u_m - c_m      h = (2 c_l - xi)^2 / (9 g),  u = 2 (c_l + xi) / 3
        u_m - c_m < xi <= S         h = h_m,  u = u_m
        S < xi                      h = h_r,  u = 0

    ``wave_positions(t)`` gives the three boundaries: fan head, fan tail, shock.
    """

    h_left: float
    h_right: float
    x_dam: float = 0.0
    g: float = G
    c_mid: float = field(init=False, repr=False)

    def __post_init__(self):
        if not (self.h_left > self.h_right > 0.0):
            raise ValueError(
                f"Stoker needs h_left > h_right > 0, got h_left={self.h_left}, "
                f"h_right={self.h_right}; use Ritter for a dry downstream bed"
            )
        self._check()
        g, hr = self.g, self.h_right
        cl = np.sqrt(g * self.h_left)
        ghr = g * hr

        def shock_relation(cm):
            # Increasing across the bracket: negative at c_r, positive at c_l.
            return -8.0 * ghr * cm**2 * (cl - cm) ** 2 + (cm**2 - ghr) ** 2 * (cm**2 + ghr)

        cm = float(_bisect(shock_relation, np.sqrt(ghr), cl))
        object.__setattr__(self, "c_mid", cm)

    @property
    def h_mid(self) -> float:
        """Depth h_m between the fan and the shock (m)."""
        return self.c_mid**2 / self.g

    @property
    def u_mid(self) -> float:
        """Velocity u_m between the fan and the shock (m/s)."""
        return 2.0 * (self.c_left - self.c_mid)

    @property
    def shock_speed(self) -> float:
        """Speed S of the shock (m/s)."""
        cm2 = self.c_mid**2
        return 2.0 * cm2 * (self.c_left - self.c_mid) / (cm2 - self.g * self.h_right)

    def wave_positions(self, t: float) -> tuple[float, float, float]:
        """Fan head, fan tail and shock at time t."""
        x0 = self.x_dam
        return (
            x0 - self.c_left * t,
            x0 + (self.u_mid - self.c_mid) * t,
            x0 + self.shock_speed * t,
        )

    def h_u(self, x, t: float, z=None) -> tuple[np.ndarray, np.ndarray]:
        """Exact depth h (m) and velocity u (m/s) at points x and time t (s)."""
        x = _as_points(x)
        if t <= 0.0:
            h = np.where(x <= self.x_dam, self.h_left, self.h_right)
            return h, np.zeros_like(x)
        xa, xb, xc = self.wave_positions(t)
        h = np.full_like(x, self.h_left)
        u = np.zeros_like(x)
        fan = (x > xa) & (x <= xb)
        h[fan], u[fan] = self._fan(x[fan], t)
        mid = (x > xb) & (x <= xc)
        h[mid] = self.h_mid
        u[mid] = self.u_mid
        right = x > xc
        h[right] = self.h_right
        return h, u


@dataclass(frozen=True)
class Ritter(_DamBreak):
    """Dam break at ``x_dam`` of still water of depth ``h_left`` into a dry,
    flat bed. With c_l = sqrt(g h_l) and xi = (x - x_dam) / t:

        xi <= -c_l             h = h_l,  u = 0
        -c_l < xi <= 2 c_l     h = (2 c_l - xi)^2 / (9 g),  u = 2 (c_l + xi) / 3
        2 c_l < xi             dry: h = 0, u = 0

    The front moves at 2 c_l.
    """

    h_left: float
    x_dam: float = 0.0
    g: float = G

    def __post_init__(self):
        if not self.h_left > 0.0:
            raise ValueError(f"Ritter needs h_left > 0, got {self.h_left}")
        self._check()

    def wave_positions(self, t: float) -> tuple[float, float]:
        """Fan head and wet front at time t."""
        return self.x_dam - self.c_left * t, self.x_dam + 2.0 * self.c_left * t

    def h_u(self, x, t: float, z=None) -> tuple[np.ndarray, np.ndarray]:
        """Exact depth h (m) and velocity u (m/s) at points x and time t (s)."""
        x = _as_points(x)
        if t <= 0.0:
            h = np.where(x <= self.x_dam, self.h_left, 0.0)
            return h, np.zeros_like(x)
        xa, xf = self.wave_positions(t)
        h = np.where(x <= xa, self.h_left, 0.0)
        u = np.zeros_like(x)
        fan = (x > xa) & (x <= xf)
        h[fan], u[fan] = self._fan(x[fan], t)
        return h, u


def bump_bed(x) -> np.ndarray:
    """The parabolic bump z = max(0, 0.2 - 0.05 (x - 10)^2), crest 0.2 m at x = 10 m."""
    x = _as_points(x)
    return np.maximum(0.0, 0.2 - 0.05 * (x - 10.0) ** 2)


@dataclass(frozen=True)
class LakeAtRest:
    """Still water with a level surface at ``stage`` over ``bed(x)``:
    h = max(0, stage - z), u = 0, at every time."""

    stage: float
    bed: Callable[[np.ndarray], np.ndarray] = bump_bed

    def h_u(self, x, t: float = 0.0, z=None) -> tuple[np.ndarray, np.ndarray]:
        """Exact depth h (m) and velocity u (m/s) at points x (and bed levels z) at time t (s)."""
        z = self.bed(_as_points(x)) if z is None else _as_points(z)
        return np.maximum(0.0, self.stage - z), np.zeros_like(z)


@dataclass(frozen=True)
class SubcriticalBump:
    """Steady subcritical flow of discharge ``q`` per unit width over
    ``bed(x)``, with depth ``h_out`` where the bed is at ``z_out`` (the
    downstream control).

    Mass gives h u = q everywhere; Bernoulli's equation gives the head

        H = q^2 / (2 g h^2) + h + z,

    the same everywhere. At each point the depth is the subcritical root,
    the one above the critical depth h_c = (q^2 / g)^(1/3). When the bed rises
    so high that the head cannot pass it, no subcritical solution exists and
    the constructor or `h_u` raises ValueError.
    """

    q: float
    h_out: float
    bed: Callable[[np.ndarray], np.ndarray] = bump_bed
    z_out: float = 0.0
    g: float = G

    def __post_init__(self):
        if not self.q > 0.0:
            raise ValueError(f"discharge must be positive, got q={self.q}")
        if not self.g > 0.0:
            raise ValueError(f"gravity must be positive, got g={self.g}")
        if not self.h_out > self.critical_depth:
            raise ValueError(
                f"downstream depth {self.h_out} m is not above the critical depth "
                f"{self.critical_depth:.6g} m: the flow there is not subcritical"
            )

    @property
    def critical_depth(self) -> float:
        """Critical depth h_c = (q^2 / g)^(1/3) (m)."""
        return float(np.cbrt(self.q**2 / self.g))

    @property
    def head(self) -> float:
        """Bernoulli head H (m), the same at every point."""
        return self.q**2 / (2.0 * self.g * self.h_out**2) + self.h_out + self.z_out

    def depth(self, z) -> np.ndarray:
        """Subcritical depth over bed levels z."""
        z = _as_points(z)
        hc = self.critical_depth
        specific = self.head - z  # q^2/(2 g h^2) + h must equal this
        # The specific energy is smallest, 1.5 h_c, at the critical depth.
        short = specific < 1.5 * hc
        if np.any(short):
            worst = float(np.max(z[short]))
            raise ValueError(
                f"no subcritical solution: the bed at z = {worst:.6g} m is too high for "
                f"head {self.head:.6g} m and q = {self.q} m2/s"
            )
        a = self.q**2 / (2.0 * self.g)
        # Increasing in h above h_c; h <= specific because the kinetic term is positive.
        return _bisect(lambda h: a / h**2 + h - specific, np.full_like(z, hc), specific)

    def h_u(self, x, t: float = 0.0, z=None) -> tuple[np.ndarray, np.ndarray]:
        """Exact depth h (m) and velocity u (m/s) at points x (and bed levels z) at time t (s)."""
        h = self.depth(self.bed(_as_points(x)) if z is None else z)
        return h, self.q / h


def _specific_energy(h, q, g):
    """E(h) = h + q^2 / (2 g h^2), the specific energy of depth h."""
    return h + q * q / (2.0 * g * h * h)


def _momentum_function(h, q, g):
    """M(h) = q^2 / (g h) + h^2 / 2, conserved across a hydraulic jump."""
    return q * q / (g * h) + 0.5 * h * h


def _depth_for_energy(specific, q, g, supercritical: bool):
    """The sub- or supercritical depth whose specific energy is ``specific``
    (elementwise; ``specific`` >= 1.5 h_c is the caller's to guarantee)."""
    specific = _as_points(specific)
    hc = np.cbrt(q * q / g)
    a = q * q / (2.0 * g)
    if supercritical:
        # decreasing in h below h_c: bisect -E, which increases
        return _bisect(lambda h: specific - (a / h**2 + h), np.full_like(specific, 1e-300) + 0.0 * hc,
                       np.full_like(specific, hc))
    return _bisect(lambda h: a / h**2 + h - specific, np.full_like(specific, hc), specific)


def conjugate_depth(h, q, g=G):
    """The depth on the other side of a hydraulic jump from depth h:
    h2 = h (sqrt(1 + 8 Fr^2) - 1) / 2, with Fr^2 = q^2 / (g h^3)."""
    fr2 = q * q / (g * h**3)
    return 0.5 * h * (np.sqrt(1.0 + 8.0 * fr2) - 1.0)


@dataclass(frozen=True)
class TranscriticalBump:
    """Steady transcritical flow of discharge ``q`` over the bump ``bump_bed``.

    The flow is subcritical upstream of the crest, critical on it
    (h = h_c = (q^2/g)^(1/3), where the head is H_1 = z_crest + 1.5 h_c) and
    supercritical below it. Without ``h_out`` it stays supercritical to the
    outlet. With ``h_out``, the depth at the outlet (bed at 0), the
    supercritical branch ends in a hydraulic jump onto the subcritical
    branch of head H_2 = h_out + q^2 / (2 g h_out^2); the jump stands where
    the momentum function q^2/(g h) + h^2/2 is the same on both branches.
    """

    q: float
    h_out: float = None
    g: float = G
    x_crest: float = 10.0
    z_crest: float = 0.2

    def bed(self, x) -> np.ndarray:
        """Bed level z (m) at points x."""
        return bump_bed(x)

    @property
    def critical_depth(self) -> float:
        """Critical depth h_c = (q^2 / g)^(1/3) (m)."""
        return float(np.cbrt(self.q**2 / self.g))

    @property
    def head(self) -> float:
        """Bernoulli head H (m): the crest level plus 1.5 critical depths."""
        return self.z_crest + 1.5 * self.critical_depth

    def _branches(self, x, z):
        specific = np.maximum(self.head - z, 1.5 * self.critical_depth)
        sub = _depth_for_energy(specific, self.q, self.g, supercritical=False)
        sup = _depth_for_energy(specific, self.q, self.g, supercritical=True)
        return np.where(x < self.x_crest, sub, sup)

    @property
    def jump_position(self) -> float:
        """Where the jump stands (m); inf without one."""
        if self.h_out is None:
            return float("inf")
        q, g = self.q, self.g
        head2 = _specific_energy(self.h_out, q, g)

        def gap(x):
            x = np.atleast_1d(np.asarray(x, dtype=float))
            z = bump_bed(x)
            h1 = _depth_for_energy(np.maximum(self.head - z, 1.5 * self.critical_depth), q, g, True)
            h2 = _depth_for_energy(np.maximum(head2 - z, 1.5 * self.critical_depth), q, g, False)
            # increasing in x: the subcritical branch deepens faster
            return _momentum_function(h2, q, g) - _momentum_function(h1, q, g)

        # The subcritical branch of head H_2 exists only where the bed lies
        # below H_2 - 1.5 h_c; there its momentum starts at the minimum.
        z_low = min(head2 - 1.5 * self.critical_depth, self.z_crest)
        lo = self.x_crest + np.sqrt((self.z_crest - z_low) / 0.05)
        hi = self.x_crest + np.sqrt(self.z_crest / 0.05)
        if not (gap(lo)[0] < 0.0 < gap(hi)[0]):
            raise ValueError(f"no jump on the bump's downstream face for q = {q} and h_out = {self.h_out}")
        return float(_bisect(gap, np.array([lo]), np.array([hi]))[0])

    def h_u(self, x, t: float = 0.0, z=None) -> tuple[np.ndarray, np.ndarray]:
        """Exact depth h (m) and velocity u (m/s) at points x (and bed levels z) at time t (s)."""
        x = _as_points(x)
        z = bump_bed(x) if z is None else _as_points(z)
        h = self._branches(x, z)
        if self.h_out is not None:
            head2 = _specific_energy(self.h_out, self.q, self.g)
            after = x > self.jump_position
            h2 = _depth_for_energy(np.maximum(head2 - z, 1.5 * self.critical_depth), self.q, self.g, False)
            h = np.where(after, h2, h)
        return h, self.q / h


# Gauss-Legendre rule for the friction integrals of `FrictionChannel`.
_GL_X, _GL_W = np.polynomial.legendre.leggauss(64)


@dataclass(frozen=True)
class FrictionChannel:
    """Steady flow of discharge ``q`` with Manning friction ``n`` down a bed
    derived from a chosen depth profile, in the manner of MacDonald et al.

    Choose the depth h(x) (``depth``, vectorised) on [0, ``length``]; the
    steady momentum equation d(z + E(h))/dx = -S_f, with E the specific
    energy and S_f = n^2 q^2 / h^(10/3), then gives the bed

        z(x) = H(x) - E(h(x)),   H(x) = z_0 + E(h(0)) - int_0^x S_f - [x > x_s] dE,

    so that h(x) is the exact steady state over it. With a hydraulic jump at
    ``jump`` (x_s), ``depth`` must give the supercritical depth before x_s
    and its conjugate just after it; the jump dissipates
    dE = E(h(x_s-)) - E(h(x_s+)) and the bed stays continuous.
    """

    q: float
    manning: float
    depth: Callable[[np.ndarray], np.ndarray]
    length: float
    z_start: float = 0.0
    jump: float = None
    g: float = G

    def _friction_integral(self, a, b):
        """int_a^b n^2 q^2 / h^(10/3) dx, elementwise over arrays a <= b."""
        a, b = np.broadcast_arrays(_as_points(a), _as_points(b))
        mid, half = 0.5 * (a + b), 0.5 * (b - a)
        xs = mid[..., None] + half[..., None] * _GL_X
        h = self.depth(xs)
        return half * np.sum(_GL_W * (self.manning**2 * self.q**2 / h ** (10.0 / 3.0)), axis=-1)

    def bed(self, x) -> np.ndarray:
        """Bed level z (m) at points x, derived from the chosen depth profile."""
        x = _as_points(x)
        q, g = self.q, self.g
        h0 = float(self.depth(np.array([0.0]))[0])
        head = self.z_start + _specific_energy(h0, q, g)
        if self.jump is None:
            loss = self._friction_integral(np.zeros_like(x), x)
        else:
            xs = self.jump
            before = np.minimum(x, xs)
            loss = self._friction_integral(np.zeros_like(x), before)
            after = x > xs
            tiny = 1e-9 * self.length
            h_before = float(self.depth(np.array([xs - tiny]))[0])
            h_after = float(self.depth(np.array([xs + tiny]))[0])
            loss = loss + np.where(after, self._friction_integral(np.full_like(x, xs), np.maximum(x, xs))
                                   + _specific_energy(h_before, q, g) - _specific_energy(h_after, q, g), 0.0)
        return head - loss - _specific_energy(self.depth(x), q, g)

    def h_u(self, x, t: float = 0.0, z=None) -> tuple[np.ndarray, np.ndarray]:
        """Exact depth h (m) and velocity u (m/s) at points x (and bed levels z) at time t (s)."""
        h = np.asarray(self.depth(_as_points(x)), dtype=float)
        return h, self.q / h


@dataclass(frozen=True)
class ThackerPlanar:
    """Thacker's planar oscillation in the parabolic bowl
    z(x) = h0 ((x - centre)^2 / a^2 - 1).

    The velocity is uniform, u(t) = U sin(w t) with w = sqrt(2 g h0) / a, and
    the surface stays a plane that tilts back and forth,

        eta(x, t) = U^2 sin^2(w t) / (2 g) - (U w / g) cos(w t) (x - centre),

    with h = max(eta - z, 0): two shorelines move with it. At t = 0 the water
    is at rest, tilted. ``period`` is 2 pi / w.
    """

    h0: float = 0.5
    a: float = 1.0
    amplitude: float = 0.5  # U (m/s)
    centre: float = 2.0
    g: float = G

    @property
    def omega(self) -> float:
        """Angular frequency of the oscillation (1/s)."""
        return float(np.sqrt(2.0 * self.g * self.h0) / self.a)

    @property
    def period(self) -> float:
        """Period of the oscillation (s)."""
        return 2.0 * np.pi / self.omega

    def bed(self, x) -> np.ndarray:
        """The parabolic bowl's bed level z (m) at points x."""
        x = _as_points(x)
        return self.h0 * ((x - self.centre) ** 2 / self.a**2 - 1.0)

    def stage(self, x, t: float) -> np.ndarray:
        """The planar water surface w (m) at points x and time t (s), where wet."""
        w, U = self.omega, self.amplitude
        return (U * np.sin(w * t)) ** 2 / (2.0 * self.g) - (U * w / self.g) * np.cos(w * t) * (_as_points(x) - self.centre)

    def h_u(self, x, t: float = 0.0, z=None) -> tuple[np.ndarray, np.ndarray]:
        """Exact depth h (m) and velocity u (m/s) at points x (and bed levels z) at time t (s)."""
        x = _as_points(x)
        z = self.bed(x) if z is None else _as_points(z)
        h = np.maximum(self.stage(x, t) - z, 0.0)
        u = np.where(h > 0.0, self.amplitude * np.sin(self.omega * t), 0.0)
        return h, u


# ---------------------------------------------------------------- varying width
#
# A rectangular channel of width b(x) over a flat bed carries A = b h and
# Q = b q; steady, frictionless flow keeps Q and the specific energy
#
#     E = h + Q^2 / (2 g b^2 h^2)
#
# (the momentum equation with its source g/2 h^2 db/dx reduces to
# d(u^2/2 + g h)/dx = 0 when Q is constant). At each x the depth is a root of
# E(h) = E with q = Q / b(x); E(h) is smallest, 1.5 h_c, at the critical
# depth h_c = (q^2 / g)^(1/3), so a narrower section needs more energy.


def _flat(x) -> np.ndarray:
    return np.zeros_like(_as_points(x))


@dataclass(frozen=True)
class WidthSubcritical:
    """Steady subcritical flow of total discharge ``Q`` (m^3/s) through a
    channel of width ``width(x)`` over a flat bed, with depth ``h_out`` at
    ``x_out`` (the downstream control). The depth is the subcritical root of
    h + Q^2 / (2 g b(x)^2 h^2) = E everywhere; ValueError when a section is
    too narrow for E (no subcritical solution)."""

    Q: float
    width: Callable[[np.ndarray], np.ndarray]
    h_out: float
    x_out: float
    g: float = G

    def __post_init__(self):
        if not (self.Q > 0.0 and self.h_out > 0.0 and self.g > 0.0):
            raise ValueError(f"Q, h_out and g must be positive, got {self.Q}, {self.h_out}, {self.g}")
        b = float(self.width(np.array([self.x_out]))[0])
        if not self.h_out > float(np.cbrt((self.Q / b) ** 2 / self.g)):
            raise ValueError(f"downstream depth {self.h_out} m is not subcritical")

    def bed(self, x) -> np.ndarray:
        """Bed level z (m) at points x: flat, at 0."""
        return _flat(x)

    @property
    def energy(self) -> float:
        """The specific energy E (m), the same everywhere."""
        b = float(self.width(np.array([self.x_out]))[0])
        return float(_specific_energy(self.h_out, self.Q / b, self.g))

    def h_u(self, x, t: float = 0.0, z=None) -> tuple[np.ndarray, np.ndarray]:
        """Exact depth h (m) and velocity u (m/s) at points x at time t (s); u = Q / (b h)."""
        x = _as_points(x)
        q = self.Q / np.asarray(self.width(x), dtype=float)
        hc = np.cbrt(q * q / self.g)
        specific = np.full_like(x, self.energy)
        short = specific < 1.5 * hc
        if np.any(short):
            raise ValueError(f"no subcritical solution: the channel at x = {float(x[short][0]):.6g} m "
                             f"is too narrow for E = {self.energy:.6g} m and Q = {self.Q} m3/s")
        h = _depth_for_energy(specific, q, self.g, supercritical=False)
        return h, q / h


@dataclass(frozen=True)
class WidthTranscritical:
    """Steady flow of total discharge ``Q`` through a contraction whose
    narrowest section, width b_t at ``x_throat``, is critical: there
    h = h_c = (Q^2 / (g b_t^2))^(1/3) and E = 1.5 h_c. Upstream of the throat
    the flow is subcritical, downstream supercritical (a free outflow, no
    jump); ``width`` must be narrowest at ``x_throat``."""

    Q: float
    width: Callable[[np.ndarray], np.ndarray]
    x_throat: float
    g: float = G

    def bed(self, x) -> np.ndarray:
        """Bed level z (m) at points x: flat, at 0."""
        return _flat(x)

    @property
    def critical_depth(self) -> float:
        """The critical depth at the throat (m)."""
        b = float(self.width(np.array([self.x_throat]))[0])
        return float(np.cbrt((self.Q / b) ** 2 / self.g))

    @property
    def energy(self) -> float:
        """The specific energy E = 1.5 h_c (m), the same everywhere."""
        return 1.5 * self.critical_depth

    def h_u(self, x, t: float = 0.0, z=None) -> tuple[np.ndarray, np.ndarray]:
        """Exact depth h (m) and velocity u (m/s) at points x at time t (s)."""
        x = _as_points(x)
        q = self.Q / np.asarray(self.width(x), dtype=float)
        local_critical = np.cbrt(q * q / self.g)
        specific = np.maximum(self.energy, 1.5 * local_critical)  # 1.5 h_c at the throat itself
        sub = _depth_for_energy(specific, q, self.g, supercritical=False)
        sup = _depth_for_energy(specific, q, self.g, supercritical=True)
        h = np.where(x < self.x_throat, sub, sup)
        # Where the section is critical the two roots meet in a double root, which a bracketing
        # search finds only to about sqrt(eps): the depth there is h_c itself.
        h = np.where(specific <= 1.5 * local_critical, local_critical, h)
        return h, q / h


# Channels of trapezoidal and compound section
# --------------------------------------------
# Per section rather than per unit width: the wetted area A(h), the top width
# T = dA/dh, the pressure integral I1(h) = int_0^h (h - eta) T(eta) deta and
# the discharge Q = A u obey, frictionless and prismatic,
#
#     A_t + Q_x = 0,   Q_t + (Q^2 / A + g I1)_x = 0,
#
# with the wave speeds u -+ c, c = sqrt(g A / T). For a trapezoid of bottom
# width b and side slopes m (both sides): A = b h + m h^2, T = b + 2 m h,
# I1 = b h^2 / 2 + m h^3 / 3.


def _trapezoid_area(h, b, m):
    return b * h + m * h * h


def _trapezoid_top(h, b, m):
    return b + 2.0 * m * h


def _trapezoid_i1(h, b, m):
    return b * h * h / 2.0 + m * h * h * h / 3.0


def _trapezoid_celerity(h, b, m, g):
    """c = sqrt(g A / T), which is sqrt(g h) for a rectangle and 0 when dry."""
    top = b + 2.0 * m * h
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(top > 0.0, np.sqrt(g * h * (b + m * h) / top), 0.0)


def _trapezoid_critical_depth(Q, b, m, g):
    """The depth with g A^3 = Q^2 T, per element of b (a simple root)."""
    b = np.asarray(b, dtype=float)

    def excess(h):
        return g * _trapezoid_area(h, b, m) ** 3 - Q * Q * _trapezoid_top(h, b, m)

    hi = np.ones_like(b)
    while np.any(excess(hi) < 0.0):
        hi = np.where(excess(hi) < 0.0, 2.0 * hi, hi)
    return _bisect(excess, 0.0 * b, hi)


# Gauss-Legendre nodes and weights on [0, 1], and the pieces of [0, 1] halving
# towards 0: the Riemann invariant's integrand below is analytic with its
# nearest singularity at s = +-i sqrt(b / m), and each piece stays well apart
# from it, so that every piece's quadrature is exact to round-off.
_GL_NODES, _GL_WEIGHTS = np.polynomial.legendre.leggauss(16)
_GL_NODES, _GL_WEIGHTS = 0.5 * (_GL_NODES + 1.0), 0.5 * _GL_WEIGHTS
_PIECES = np.concatenate([[0.0], 2.0 ** -np.arange(60.0, -1.0, -1.0)])


def trapezoid_invariant(h, bottom_width: float, side_slope: float, g: float = G):
    """Phi(h) = int_0^h sqrt(g T / A) deta (m/s): u + Phi and u - Phi are
    the Riemann invariants of the trapezoidal channel (2 sqrt(g h) for a
    rectangle, 2 sqrt(2 g h) for a triangle). With eta = s^2 the integrand
    2 sqrt(g (b + 2 m s^2) / (b + m s^2)) is smooth down to s = 0."""
    h = np.asarray(h, dtype=float)
    b, m = float(bottom_width), float(side_slope)
    root = np.sqrt(h)[..., None]
    lo, hi = _PIECES[:-1], _PIECES[1:]
    s = root[..., None] * (lo[:, None] + (hi - lo)[:, None] * _GL_NODES)  # (..., pieces, nodes)
    wide, mean = b + 2.0 * m * s * s, b + m * s * s
    with np.errstate(divide="ignore", invalid="ignore"):
        f = np.where(mean > 0.0, 2.0 * np.sqrt(g * wide / mean), 2.0 * np.sqrt(2.0 * g))  # b = 0 at h = 0
    return np.sum(np.sum(f * _GL_WEIGHTS, axis=-1) * (hi - lo), axis=-1) * root[..., 0]


@dataclass(frozen=True)
class TrapezoidUniform:
    """Uniform flow of discharge ``Q`` (m^3/s) in a prismatic trapezoid
    (``bottom_width`` b, ``side_slope`` m on both sides) on a bed of slope
    ``slope`` with Manning's ``manning`` n: the normal depth h_n, where
    Q = A R^(2/3) sqrt(S) / n with the hydraulic radius R = A / P and
    P = b + 2 h sqrt(1 + m^2). The bed is z = slope (length - x)."""

    Q: float
    bottom_width: float
    side_slope: float
    slope: float
    manning: float
    length: float = 0.0
    g: float = G

    def __post_init__(self):
        if not (self.Q > 0.0 and self.slope > 0.0 and self.manning > 0.0):
            raise ValueError(f"Q, slope and manning must be positive, got {self.Q}, {self.slope}, {self.manning}")
        if not (self.bottom_width >= 0.0 and self.side_slope >= 0.0 and self.bottom_width + self.side_slope > 0.0):
            raise ValueError(f"not a trapezoid: bottom width {self.bottom_width}, side slope {self.side_slope}")

    def discharge(self, h):
        """Q (m^3/s) of uniform flow at depth h (m)."""
        b, m = self.bottom_width, self.side_slope
        h = np.asarray(h, dtype=float)
        a = _trapezoid_area(h, b, m)
        p = b + 2.0 * h * np.sqrt(1.0 + m * m)
        return a * np.cbrt((a / p) ** 2) * np.sqrt(self.slope) / self.manning

    @property
    def depth(self) -> float:
        """The normal depth h_n (m)."""
        hi = 1.0
        while self.discharge(hi) < self.Q:
            hi *= 2.0
        return float(_bisect(lambda h: self.discharge(h) - self.Q, 0.0, hi))

    @property
    def area(self) -> float:
        """The wetted area at the normal depth (m^2)."""
        return float(_trapezoid_area(self.depth, self.bottom_width, self.side_slope))

    def bed(self, x) -> np.ndarray:
        """Bed level z = slope (length - x) (m)."""
        return self.slope * (self.length - _as_points(x))

    def h_u(self, x, t: float = 0.0, z=None) -> tuple[np.ndarray, np.ndarray]:
        """Depth h_n and mean velocity Q / A at points x, at any time."""
        x = _as_points(x)
        return np.full_like(x, self.depth), np.full_like(x, self.Q / self.area)


@dataclass(frozen=True)
class TrapezoidDamBreak:
    """Dam break at ``x_dam`` between still water of depths ``h_left`` >
    ``h_right`` >= 0 in a prismatic trapezoid (``bottom_width`` b,
    ``side_slope`` m on both sides), flat bed z = 0, frictionless.

    A rarefaction runs upstream, through which u + Phi(h) = Phi(h_l) stays
    constant (`trapezoid_invariant`), with x / t = u - c(h). Over a wet bed a
    shock runs downstream, with the Rankine-Hugoniot conditions of A and
    Q^2 / A + g I1 across it:

        u_m = sqrt(g (I1_m - I1_r) (A_m - A_r) / (A_m A_r)),
        s   = sqrt(g (I1_m - I1_r) A_m / (A_r (A_m - A_r))),

    and the middle depth h_m solves Phi(h_l) - Phi(h_m) = u_m. Over a dry
    bed (h_right = 0) the fan reaches the front, which moves at Phi(h_l).
    With m = 0 this is `Stoker` (or `Ritter`); with b = 0 the triangle's
    invariant is u + 4 c.
    """

    h_left: float
    h_right: float
    bottom_width: float
    side_slope: float
    x_dam: float = 0.0
    g: float = G
    h_mid: float = field(init=False, repr=False)

    def __post_init__(self):
        if not (self.h_left > self.h_right >= 0.0):
            raise ValueError(f"a dam break needs h_left > h_right >= 0, got {self.h_left}, {self.h_right}")
        if not (self.bottom_width >= 0.0 and self.side_slope >= 0.0 and self.bottom_width + self.side_slope > 0.0):
            raise ValueError(f"not a trapezoid: bottom width {self.bottom_width}, side slope {self.side_slope}")
        if not self.g > 0.0:
            raise ValueError(f"gravity must be positive, got g={self.g}")
        if self.h_right == 0.0:
            object.__setattr__(self, "h_mid", 0.0)
            return
        head = float(self.invariant(self.h_left))
        hm = _bisect(lambda h: self._jump_speed(h) - (head - self.invariant(h)), self.h_right, self.h_left)
        object.__setattr__(self, "h_mid", float(hm))

    def invariant(self, h):
        """Phi(h) (m/s) of this section."""
        return trapezoid_invariant(h, self.bottom_width, self.side_slope, self.g)

    def area(self, h):
        """Wetted area A(h) (m^2)."""
        return _trapezoid_area(np.asarray(h, dtype=float), self.bottom_width, self.side_slope)

    def i1(self, h):
        """Pressure integral I1(h) (m^3)."""
        return _trapezoid_i1(np.asarray(h, dtype=float), self.bottom_width, self.side_slope)

    def celerity(self, h):
        """c(h) = sqrt(g A / T) (m/s)."""
        return _trapezoid_celerity(np.asarray(h, dtype=float), self.bottom_width, self.side_slope, self.g)

    def _jump_speed(self, h):
        """u behind a shock from the still right state up to depth h (0 at h_right)."""
        am, ar = self.area(h), self.area(self.h_right)
        return np.sqrt(self.g * (self.i1(h) - self.i1(self.h_right)) * (am - ar) / (am * ar))

    @property
    def u_mid(self) -> float:
        """Velocity between the fan and the shock (m/s); the front's speed over a dry bed."""
        return float(self.invariant(self.h_left) - self.invariant(self.h_mid))

    @property
    def shock_speed(self) -> float:
        """Speed of the shock (m/s), or of the dry front."""
        if self.h_right == 0.0:
            return self.u_mid
        am, ar = self.area(self.h_mid), self.area(self.h_right)
        return float(np.sqrt(self.g * (self.i1(self.h_mid) - self.i1(self.h_right)) * am / (ar * (am - ar))))

    def wave_positions(self, t: float) -> tuple[float, float, float]:
        """Fan head, fan tail and shock (or dry front) at time t."""
        x0 = self.x_dam
        tail = self.u_mid - float(self.celerity(self.h_mid))
        return x0 - float(self.celerity(self.h_left)) * t, x0 + tail * t, x0 + self.shock_speed * t

    def bed(self, x) -> np.ndarray:
        """The flat bed z = 0 at x (m)."""
        return _flat(x)

    def h_u(self, x, t: float, z=None) -> tuple[np.ndarray, np.ndarray]:
        """Exact depth h (m) and mean velocity u = Q / A (m/s) at points x and time t (s)."""
        x = _as_points(x)
        if t <= 0.0:
            return np.where(x <= self.x_dam, self.h_left, self.h_right), np.zeros_like(x)
        xa, xb, xc = self.wave_positions(t)
        h = np.where(x <= xa, self.h_left, np.where(x <= xc, self.h_mid, self.h_right))
        u = np.where((x > xb) & (x <= xc), self.u_mid, 0.0)
        fan = (x > xa) & (x <= xb)
        if np.any(fan):
            xi = (x[fan] - self.x_dam) / t
            head = float(self.invariant(self.h_left))
            # x / t = Phi(h_l) - Phi(h) - c(h) falls as h rises: bisect on h in (h_m, h_l)
            hf = _bisect(lambda d: xi - (head - self.invariant(d) - self.celerity(d)),
                         np.full(xi.shape, self.h_mid), np.full(xi.shape, self.h_left))
            h[fan], u[fan] = hf, head - self.invariant(hf)
        return h, u


@dataclass(frozen=True)
class TrapezoidContraction:
    """Steady frictionless flow of discharge ``Q`` (m^3/s) through a trapezoid
    of side slope m and bottom width ``bottom_width(x)`` on a flat bed,
    critical at the narrowest section ``x_throat``: there g A^3 = Q^2 T, and
    the specific energy E = h + Q^2 / (2 g A^2) is that of the critical flow
    everywhere. Upstream of the throat the flow is the subcritical root of
    E(h) = E, downstream the supercritical one (a free outflow, no jump)."""

    Q: float
    bottom_width: Callable[[np.ndarray], np.ndarray]
    side_slope: float
    x_throat: float
    g: float = G

    def bed(self, x) -> np.ndarray:
        """Bed level z (m) at points x: flat, at 0."""
        return _flat(x)

    def critical_depth(self, x):
        """The critical depth (m) of the section at points x."""
        return _trapezoid_critical_depth(self.Q, self.bottom_width(_as_points(x)), self.side_slope, self.g)

    def _energy(self, h, b):
        a = _trapezoid_area(h, b, self.side_slope)
        return h + self.Q * self.Q / (2.0 * self.g * a * a)

    @property
    def energy(self) -> float:
        """The specific energy E (m), the same everywhere."""
        bt = np.asarray(self.bottom_width(np.array([self.x_throat])), dtype=float)
        hc = self.critical_depth(np.array([self.x_throat]))
        return float(self._energy(hc, bt)[0])

    def h_u(self, x, t: float = 0.0, z=None) -> tuple[np.ndarray, np.ndarray]:
        """Exact depth h (m) and mean velocity Q / A (m/s) at points x."""
        x = _as_points(x)
        b = np.asarray(self.bottom_width(x), dtype=float)
        hc = self.critical_depth(x)
        specific = self.energy
        below = self._energy(hc, b) >= specific  # critical there (the throat): the double root is h_c
        sub = _bisect(lambda h: self._energy(h, b) - specific, hc, np.full_like(x, specific))
        sup = _bisect(lambda h: specific - self._energy(h, b), np.full_like(x, 1e-300), hc)
        h = np.where(below, hc, np.where(x < self.x_throat, sub, sup))
        return h, self.Q / _trapezoid_area(h, b, self.side_slope)


@dataclass(frozen=True)
class CompoundChannel:
    """Uniform flow in a compound channel: a trapezoidal main channel
    (``bottom_width`` b, ``side_slope`` m, ``bank_height`` h_b) between two
    flat floodplains of width ``plain_width`` B at the banks' height, walled
    at their far edges, on a bed slope ``slope``, with Manning's ``n_channel``
    and ``n_plain``. Divided at the banks by vertical lines that carry no
    shear, with y = max(h - h_b, 0) and h_1 = min(h, h_b):

        main channel  A = b h_1 + m h_1^2 + (b + 2 m h_b) y,  P = b + 2 h_1 sqrt(1 + m^2)
        each plain    A = B y,  P = B + y  (0 while dry)

    and Q(h) = sqrt(S) sum_i A_i (A_i / P_i)^(2/3) / n_i, the stage-discharge
    curve of the conveyance sum."""

    bottom_width: float
    side_slope: float
    bank_height: float
    plain_width: float
    slope: float
    n_channel: float
    n_plain: float

    def parts(self, h):
        """[(A, P, n)] of the left plain, the main channel and the right plain at depths h."""
        h = np.asarray(h, dtype=float)
        b, m, hb, B = self.bottom_width, self.side_slope, self.bank_height, self.plain_width
        y = np.maximum(h - hb, 0.0)
        h1 = np.minimum(h, hb)
        channel = (b * h1 + m * h1 * h1 + (b + 2.0 * m * hb) * y, b + 2.0 * np.sqrt(1.0 + m * m) * h1, self.n_channel)
        plain = (B * y, np.where(y > 0.0, B + y, 0.0), self.n_plain)
        return [plain, channel, plain]

    def discharge(self, h):
        """Q (m^3/s) of uniform flow at depths h (m) above the channel's bottom."""
        total = 0.0
        for a, p, n in self.parts(h):
            with np.errstate(divide="ignore", invalid="ignore"):
                total = total + np.where(a > 0.0, a * np.cbrt((a / p) ** 2) / n, 0.0)
        return total * np.sqrt(self.slope)

    def normal_depth(self, Q: float) -> float:
        """The depth (m) whose uniform flow carries Q (Q(h) increases)."""
        hi = 1.0
        while self.discharge(hi) < Q:
            hi *= 2.0
        return float(_bisect(lambda h: self.discharge(h) - Q, 0.0, hi))

    def outline(self, top: float) -> tuple[list, list, tuple]:
        """(station, elevation, banks) of the section, walls up to ``top``, the bottom at 0."""
        b, m, hb, B = self.bottom_width, self.side_slope, self.bank_height, self.plain_width
        s = [0.0, 0.0, B, B + m * hb, B + m * hb + b, B + 2 * m * hb + b, 2 * B + 2 * m * hb + b,
             2 * B + 2 * m * hb + b]
        return s, [top, hb, hb, 0.0, 0.0, hb, hb, top], (B, B + 2 * m * hb + b)


# ---------------------------------------------------------------- a bottom step


def _wave_curve(h, hk, g):
    """phi_K(h): the velocity change across a wave of either family from the
    state of depth h_K to depth h (the rarefaction's 2 (c - c_K) below h_K,
    the shock's (h - h_K) sqrt(g (h + h_K) / (2 h h_K)) above it). The
    family-1 wave's far side has u = u_K - phi_K(h), the family-2 wave's
    u = u_K + phi_K(h)."""
    h = np.asarray(h, dtype=float)
    fan = 2.0 * (np.sqrt(g * h) - np.sqrt(g * hk))
    with np.errstate(divide="ignore", invalid="ignore"):
        shock = (h - hk) * np.sqrt(g * (h + hk) / (2.0 * h * hk))
    return np.where(h <= hk, fan, shock)


def _scalar_root(f, lo: float, hi: float) -> float:
    """The root of f (a sign change) in [lo, hi], by bisection to the last bit."""
    flo = f(lo)
    for _ in range(400):
        mid = 0.5 * (lo + hi)
        if mid == lo or mid == hi:
            break
        fm = f(mid)
        if (fm < 0.0) == (flo < 0.0):
            lo, flo = mid, fm
        else:
            hi = mid
    return 0.5 * (lo + hi)


def _one_wave(family: int, hk, uk, hs, us, xi, g):
    """(h, u) at xi = (x - x_0) / t across one wave of ``family`` between the
    state K (h_K, u_K) and the state S (h_s, u_s) on its other side: for
    family 1 K lies to the left of the wave, for family 2 to the right.
    A rarefaction where h_s < h_K (a centred fan), else a shock at the
    speed that conserves mass, S = (h_s u_s - h_K u_K) / (h_s - h_K)."""
    xi = np.asarray(xi, dtype=float)
    sign = -1.0 if family == 1 else 1.0
    ck, cs = np.sqrt(g * hk), np.sqrt(g * hs)
    if hs < hk:  # rarefaction: u -+ 2c is kept through it, xi = u -+ c
        head, tail = uk + sign * ck, us + sign * cs
        c = (sign * xi - sign * uk + 2.0 * ck) / 3.0 if family == 2 else (uk + 2.0 * ck - xi) / 3.0
        u = xi - sign * c
        h_fan, u_fan = c * c / g, u
        if family == 1:  # K | fan | S from left to right
            h = np.where(xi <= head, hk, np.where(xi < tail, h_fan, hs))
            u = np.where(xi <= head, uk, np.where(xi < tail, u_fan, us))
        else:  # S | fan | K
            h = np.where(xi >= head, hk, np.where(xi > tail, h_fan, hs))
            u = np.where(xi >= head, uk, np.where(xi > tail, u_fan, us))
        return h, u
    speed = (hs * us - hk * uk) / (hs - hk) if hs != hk else (uk + sign * ck)
    near = xi < speed if family == 1 else xi >= speed
    return np.where(near, hk, hs), np.where(near, uk, us)


def _wave_speeds(family: int, hk, uk, hs, us, g) -> tuple:
    """(slowest, fastest) speed of the wave of ``family`` between K and S."""
    sign = -1.0 if family == 1 else 1.0
    if hs < hk:
        a, b = uk + sign * np.sqrt(g * hk), us + sign * np.sqrt(g * hs)
        return (min(a, b), max(a, b))
    s = (hs * us - hk * uk) / (hs - hk) if hs != hk else uk + sign * np.sqrt(g * hk)
    return (s, s)


@dataclass(frozen=True)
class StepDamBreak:
    """The Riemann problem over a bottom step: (``h_left``, ``u_left``) on
    the bed ``z_left`` for x < ``x_step`` and (``h_right``, ``u_right``) on
    ``z_right`` beyond it, both wet; still water by default, a dam break
    over a step up (z_right > z_left) or down.

    The step carries a standing wave: across it (x = x_step, speed 0) the
    discharge q = h u and the energy E = u^2 / 2 + g (h + z) are the same
    on both sides, the state at the step being the root on the side of the
    critical depth h_c = (q^2 / g)^(1/3) that the flow is on. The usual
    rarefactions (u + 2c or u - 2c kept, c = sqrt(g h)) and shocks
    (Rankine-Hugoniot) join the step's two states to the outer ones.
    Two configurations are solved:

    * ``"subcritical"``: a wave of family 1 moving left from the left state
      to the state (h_1, u_1) beside the step, the step to (h_2, u_2) on the
      subcritical branch, and a wave of family 2 moving right to the right
      state. h_1 solves u_2(h_1) = u_right + phi_R(h_2(h_1)), with
      u_1 = u_left - phi_L(h_1), q = h_1 u_1, h_2 the subcritical root of
      q^2 / (2 h^2) + g (h + z_right) = E_1 (phi_K the wave curve: the
      rarefaction's 2 (c - c_K), the shock's (h - h_K) sqrt(g (h + h_K) /
      (2 h h_K))). Every wave of family 1 moves left and every one of
      family 2 right, and both states at the step are subcritical.
    * ``"critical"``: a strong dam break down a step: the family-1 fan from
      the upstream state reaches the step, where the flow is critical
      (u_1 = c_1 = (u_L + 2 c_L) / 3), the step leads onto the supercritical
      branch (h_2 < h_c), and a flat-bed Riemann problem between that state
      and the right state follows, its waves all moving downstream (a
      family-1 shock or fan, a middle state h_3, a family-2 wave). The
      mirrored problem (the flow towards -x) is solved the same way.

    The subcritical configuration is tried first; ``configuration`` says which
    one holds. Other states (a dry side, a step that chokes the flow, a
    transonic wave on the step's downstream side) raise ValueError.
    """

    h_left: float
    h_right: float
    z_left: float = 0.0
    z_right: float = 0.0
    u_left: float = 0.0
    u_right: float = 0.0
    x_step: float = 0.0
    g: float = G
    configuration: str = field(init=False)
    #: the states beside the step: (h_1, u_1) upstream of it, (h_2, u_2) downstream
    #: (left and right, whatever the flow's direction)
    step_states: tuple = field(init=False, repr=False)
    _middle: tuple = field(init=False, repr=False)
    _mirrored: bool = field(init=False, repr=False)

    def __post_init__(self):
        if not (self.h_left > 0.0 and self.h_right > 0.0):
            raise ValueError(f"both sides must be wet: h_left = {self.h_left}, h_right = {self.h_right}")
        if not self.g > 0.0:
            raise ValueError(f"gravity must be positive, got g={self.g}")
        found = self._subcritical()
        mirrored = False
        if found is None:
            found = self._critical(self.h_left, self.u_left, self.z_left, self.h_right, self.u_right, self.z_right)
        if found is None:
            found = self._critical(self.h_right, -self.u_right, self.z_right, self.h_left, -self.u_left, self.z_left)
            mirrored = found is not None
        if found is None:
            raise ValueError("no subcritical or critical step solution for these states (a dry side, a step that "
                             "chokes the flow, or a resonant state between the two, whose solution has a jump "
                             "standing against the step: not solved here)")
        kind, states, middle = found
        if mirrored:
            states = ((states[1][0], -states[1][1]), (states[0][0], -states[0][1]))
        object.__setattr__(self, "configuration", kind)
        object.__setattr__(self, "step_states", states)
        object.__setattr__(self, "_middle", middle)
        object.__setattr__(self, "_mirrored", mirrored)

    # ---- the step itself

    def _across(self, h1, u1, z1, z2, supercritical: bool):
        """(h_2, u_2) on the bed z_2 with the discharge and energy of (h_1, u_1)
        on z_1; NaN where the energy cannot pass the discharge."""
        g = self.g
        h1, u1 = np.atleast_1d(np.asarray(h1, dtype=float)), np.atleast_1d(np.asarray(u1, dtype=float))
        q = h1 * u1
        specific = (0.5 * u1 * u1 + g * (h1 + z1)) / g - z2
        hc = np.cbrt(q * q / g)
        ok = specific >= 1.5 * hc
        h2 = np.full_like(h1, np.nan)
        if np.any(ok):
            h2[ok] = _depth_for_energy(specific[ok], q[ok], g, supercritical)
        return h2, q / h2

    def _subcritical(self):
        g = self.g
        hl, ul, zl, hr, ur, zr = self.h_left, self.u_left, self.z_left, self.h_right, self.u_right, self.z_right

        def states(h1):
            u1 = ul - _wave_curve(h1, hl, g)
            h2, u2 = self._across(h1, u1, zl, zr, False)
            return u1, h2, u2

        def residuals(h1):
            u1, h2, u2 = states(h1)
            return u2 - ur - _wave_curve(h2, hr, g)

        def residual(h1):
            return float(residuals(np.array([h1]))[0])

        top = 4.0 * (max(hl, hr) + abs(zl - zr) + (abs(ul) + abs(ur) + np.sqrt(g * max(hl, hr))) ** 2 / g)
        grid = np.geomspace(1e-9 * top, top, 801)
        with np.errstate(divide="ignore", invalid="ignore"):
            values = residuals(grid)
        for k in range(grid.size - 1):
            a, b = values[k], values[k + 1]
            if not (np.isfinite(a) and np.isfinite(b)) or (a < 0.0) == (b < 0.0):
                continue
            h1 = _scalar_root(residual, grid[k], grid[k + 1])
            u1, h2, u2 = (float(v[0]) for v in states(np.array([h1])))
            if not np.isfinite(h2):
                continue
            slow1, fast1 = _wave_speeds(1, hl, ul, h1, u1, g)
            slow2, fast2 = _wave_speeds(2, hr, ur, h2, u2, g)
            c1, c2 = np.sqrt(g * h1), np.sqrt(g * h2)
            if fast1 <= 0.0 <= slow2 and abs(u1) < c1 and abs(u2) < c2:
                return "subcritical", ((h1, u1), (h2, u2)), None
        return None

    def _critical(self, hl, ul, zl, hr, ur, zr):
        """The critical configuration for the flow from the left (given in
        that orientation), or None."""
        g = self.g
        c1 = (ul + 2.0 * np.sqrt(g * hl)) / 3.0
        if not (c1 > 0.0 and ul - np.sqrt(g * hl) < 0.0):
            return None
        h1, u1 = c1 * c1 / g, c1
        h2, u2 = (float(v[0]) for v in self._across(h1, u1, zl, zr, True))
        if not (np.isfinite(h2) and u2 > np.sqrt(g * h2)):
            return None

        def gap(h3):  # increasing in h3: the two wave curves meet
            return float(_wave_curve(h3, h2, g) + _wave_curve(h3, hr, g)) + ur - u2

        top = 4.0 * (h2 + hr + (abs(u2) + abs(ur)) ** 2 / g)
        if not (gap(1e-12 * top) < 0.0 < gap(top)):
            return None
        h3 = _scalar_root(gap, 1e-12 * top, top)
        u3 = u2 - float(_wave_curve(h3, h2, g))
        slow, _ = _wave_speeds(1, h2, u2, h3, u3, g)
        if not slow >= 0.0:
            return None
        return "critical", ((h1, u1), (h2, u2)), (h3, u3)

    # ---- the solution

    def bed(self, x) -> np.ndarray:
        """The step: z_left for x < x_step, z_right from it on."""
        x = _as_points(x)
        return np.where(x < self.x_step, self.z_left, self.z_right)

    def h_u(self, x, t: float, z=None) -> tuple[np.ndarray, np.ndarray]:
        """Exact depth h (m) and velocity u (m/s) at points x and time t (s)
        (z is not needed: the bed is the step's)."""
        x = _as_points(x)
        if t <= 0.0:
            left = x < self.x_step
            return (np.where(left, self.h_left, self.h_right).astype(float),
                    np.where(left, self.u_left, self.u_right).astype(float))
        if not self._mirrored:
            return self._sample((x - self.x_step) / t, self.h_left, self.u_left, self.h_right, self.u_right,
                                self.step_states)
        (h1, u1), (h2, u2) = self.step_states
        h, u = self._sample((self.x_step - x) / t, self.h_right, -self.u_right, self.h_left, -self.u_left,
                            ((h2, -u2), (h1, -u1)), right_of_step=x >= self.x_step)
        return h, -u

    def _sample(self, xi, hl, ul, hr, ur, step_states, right_of_step=None):
        g = self.g
        (h1, u1), (h2, u2) = step_states
        left = xi < 0.0 if right_of_step is None else right_of_step
        hl_, ul_ = _one_wave(1, hl, ul, h1, u1, xi, g)
        if self._middle is None:
            hr_, ur_ = _one_wave(2, hr, ur, h2, u2, xi, g)
        else:
            h3, u3 = self._middle
            ha, ua = _one_wave(1, h2, u2, h3, u3, xi, g)
            hb, ub = _one_wave(2, hr, ur, h3, u3, xi, g)
            hr_, ur_ = np.where(xi < u3, ha, hb), np.where(xi < u3, ua, ub)
        return np.where(left, hl_, hr_), np.where(left, ul_, ur_)

    def wave_speeds(self) -> dict:
        """The speeds (slowest, fastest) of the waves, by name: "left" (the
        family-1 wave upstream of the step), "right" (the family-2 wave)
        and, in the critical configuration, "middle" (the family-1 wave
        downstream of the step); in the frame of the problem as given."""
        g = self.g
        (h1, u1), (h2, u2) = self.step_states
        if not self._mirrored:
            out = {"left": _wave_speeds(1, self.h_left, self.u_left, h1, u1, g)}
            if self._middle is None:
                out["right"] = _wave_speeds(2, self.h_right, self.u_right, h2, u2, g)
            else:
                h3, u3 = self._middle
                out["middle"] = _wave_speeds(1, h2, u2, h3, u3, g)
                out["right"] = _wave_speeds(2, self.h_right, self.u_right, h3, u3, g)
            return out
        h3, u3 = self._middle
        mirror = lambda s: (-s[1], -s[0])  # noqa: E731
        return {"right": mirror(_wave_speeds(1, self.h_right, -self.u_right, h2, -u2, g)),
                "middle": mirror(_wave_speeds(1, h1, -u1, h3, u3, g)),
                "left": mirror(_wave_speeds(2, self.h_left, -self.u_left, h3, u3, g))}
