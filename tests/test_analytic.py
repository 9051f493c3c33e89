"""The exact solutions against physics they must obey, checked independently
of the formulas they are written from."""

import numpy as np
import pytest

from openchannel import analytic
from openchannel.analytic import G, LakeAtRest, Ritter, Stoker, SubcriticalBump, bump_bed

L = 10.0
X_DAM = 5.0


def integrate_piecewise(f, breaks):
    """Integral of f over [breaks[0], breaks[-1]], exact for f polynomial of
    degree <= 5 between consecutive breaks (3-point Gauss-Legendre)."""
    nodes, weights = np.polynomial.legendre.leggauss(3)
    breaks = np.unique(np.asarray(breaks, dtype=float))
    total = 0.0
    for a, b in zip(breaks[:-1], breaks[1:]):
        x = 0.5 * (a + b) + 0.5 * (b - a) * nodes
        total += 0.5 * (b - a) * np.sum(weights * f(x))
    return total


def toro_middle_depth(h_left, h_right, g=G):
    """Middle depth of a dam break from the two-wave formulation: the fan
    gives u = 2 (c_l - sqrt(g h)), the shock u = (h - h_r) sqrt(g (h + h_r) / (2 h h_r)).
    A different equation from the shock relation in celerity that Stoker
    solves, with the same root."""
    cl = np.sqrt(g * h_left)

    def mismatch(h):
        return (h - h_right) * np.sqrt(g * (h + h_right) / (2 * h * h_right)) - 2 * (cl - np.sqrt(g * h))

    lo, hi = h_right, h_left
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        if mismatch(mid) < 0:
            lo = mid
        else:
            hi = mid
    return 0.5 * (lo + hi)


STOKER_CASES = [
    pytest.param(0.005, 0.001, 6.0, id="shallow-ratio-5"),
    pytest.param(1.0, 0.5, 1.0, id="ratio-2"),
    pytest.param(10.0, 0.01, 0.3, id="ratio-1000"),
]


@pytest.mark.parametrize("h_left, h_right, t", STOKER_CASES)
class TestStoker:
    def test_middle_state_matches_two_wave_formulation(self, h_left, h_right, t):
        s = Stoker(h_left, h_right, X_DAM)
        assert s.h_mid == pytest.approx(toro_middle_depth(h_left, h_right), rel=1e-12)
        assert h_right < s.h_mid < h_left

    def test_shock_satisfies_rankine_hugoniot(self, h_left, h_right, t):
        s = Stoker(h_left, h_right, X_DAM)
        hm, um, S = s.h_mid, s.u_mid, s.shock_speed

        # S [U] = [F] for mass and momentum, the downstream state at rest.
        assert S * (hm - h_right) == pytest.approx(hm * um, rel=1e-12)
        assert S * hm * um == pytest.approx(hm * um**2 + 0.5 * G * (hm**2 - h_right**2), rel=1e-12)
        # Lax: the shock is faster than the downstream waves, slower than the middle ones.
        assert np.sqrt(G * h_right) < S < um + np.sqrt(G * hm)

    def test_mass_and_momentum_of_exact_solution(self, h_left, h_right, t):
        s = Stoker(h_left, h_right, X_DAM)
        xa, xb, xc = s.wave_positions(t)
        assert 0.0 < xa < xb < xc < L, "the waves must stay inside the reach"
        breaks = [0.0, xa, xb, xc, L]

        mass = integrate_piecewise(lambda x: s.h_u(x, t)[0], breaks)
        momentum = integrate_piecewise(lambda x: np.prod(s.h_u(x, t), axis=0), breaks)

        assert mass == pytest.approx(h_left * X_DAM + h_right * (L - X_DAM), rel=1e-13)
        # Only the hydrostatic push of the two still ends changes the momentum.
        assert momentum == pytest.approx(0.5 * G * (h_left**2 - h_right**2) * t, rel=1e-12)

    def test_continuous_through_the_fan(self, h_left, h_right, t):
        s = Stoker(h_left, h_right, X_DAM)
        xa, xb, _ = s.wave_positions(t)
        d = 1e-9 * L
        for edge in (xa, xb):
            h, u = s.h_u(np.array([edge - d, edge + d]), t)
            assert h[0] == pytest.approx(h[1], rel=1e-6, abs=1e-12)
            assert u[0] == pytest.approx(u[1], rel=1e-6, abs=1e-6)


def test_stoker_known_point_value():
    """The wet dam break run by `openchannel run dam-break-wet`: the middle
    state holds at the dam site at t = 6 s."""
    s = Stoker(0.005, 0.001, X_DAM)
    h, u = s.h_u(np.array([X_DAM]), 6.0)
    assert h[0] == pytest.approx(2.5393571722833e-3, rel=1e-10)
    assert u[0] == pytest.approx(0.12727971839310, rel=1e-10)


@pytest.mark.parametrize("h_left, h_right", [(0.005, 0.0), (0.005, 0.005), (0.001, 0.005), (-1.0, -2.0)])
def test_stoker_refuses_states_without_a_right_moving_shock(h_left, h_right):
    with pytest.raises(ValueError, match="h_left > h_right > 0"):
        Stoker(h_left, h_right)


class TestRitter:
    h0, t = 0.005, 2.0

    def test_front_moves_at_twice_the_celerity(self):
        r = Ritter(self.h0, X_DAM)
        front = X_DAM + 2.0 * np.sqrt(G * self.h0) * self.t
        assert r.wave_positions(self.t)[1] == pytest.approx(front, rel=1e-15)
        h, u = r.h_u(front + np.array([-1e-3, 1e-3]), self.t)
        assert h[0] > 0.0 and h[1] == 0.0 and u[1] == 0.0

    def test_dam_site_keeps_four_ninths_of_the_depth(self):
        r = Ritter(self.h0, X_DAM)
        for t in (0.5, 1.0, 3.0):
            h, u = r.h_u(np.array([X_DAM]), t)
            assert h[0] == pytest.approx(4.0 / 9.0 * self.h0, rel=1e-14)
            assert u[0] == pytest.approx(2.0 / 3.0 * np.sqrt(G * self.h0), rel=1e-14)

    def test_mass_and_momentum_of_exact_solution(self):
        r = Ritter(self.h0, X_DAM)
        xa, xf = r.wave_positions(self.t)
        assert 0.0 < xa < xf < L
        breaks = [0.0, xa, xf, L]
        mass = integrate_piecewise(lambda x: r.h_u(x, self.t)[0], breaks)
        momentum = integrate_piecewise(lambda x: np.prod(r.h_u(x, self.t), axis=0), breaks)
        assert mass == pytest.approx(self.h0 * X_DAM, rel=1e-13)
        assert momentum == pytest.approx(0.5 * G * self.h0**2 * self.t, rel=1e-12)


@pytest.mark.parametrize("stage, dry_at_crest", [(0.5, False), (0.1, True)])
def test_lake_at_rest_is_level_and_dry_where_the_bed_emerges(stage, dry_at_crest):
    x = np.linspace(0.0, 25.0, 501)
    h, u = LakeAtRest(stage).h_u(x)
    z = bump_bed(x)
    wet = h > 0
    assert np.all(h >= 0) and np.all(u == 0)
    np.testing.assert_allclose((z + h)[wet], stage, rtol=0, atol=1e-15)
    assert np.all(z[~wet] >= stage)
    assert (h[200] == 0.0) == dry_at_crest  # x = 10, the crest


class TestSubcriticalBump:
    q, h_out = 4.42, 2.0

    def test_bernoulli_head_and_discharge_constant(self):
        b = SubcriticalBump(self.q, self.h_out)
        x = np.linspace(0.0, 25.0, 1001)
        h, u = b.h_u(x)
        head = u**2 / (2 * G) + h + bump_bed(x)
        np.testing.assert_allclose(head, head[-1], rtol=1e-14)
        np.testing.assert_allclose(h * u, self.q, rtol=1e-14)
        assert head[-1] == pytest.approx(self.q**2 / (2 * G * self.h_out**2) + self.h_out, rel=1e-15)

    def test_subcritical_and_dipping_over_the_crest(self):
        b = SubcriticalBump(self.q, self.h_out)
        x = np.linspace(0.0, 25.0, 1001)
        h, u = b.h_u(x)
        froude = u / np.sqrt(G * h)
        assert np.all(froude < 1.0)
        flat = bump_bed(x) == 0.0
        np.testing.assert_allclose(h[flat], self.h_out, rtol=1e-14)
        # Subcritical flow speeds up and its surface drops over a rise.
        crest = np.argmax(bump_bed(x))
        assert np.argmin(h + bump_bed(x)) == crest and np.argmax(u) == crest

    def test_bump_too_high_for_the_head_is_refused(self):
        b = SubcriticalBump(self.q, self.h_out, bed=lambda x: 0.5 * bump_bed(x) / 0.2)
        with pytest.raises(ValueError, match="no subcritical solution"):
            b.h_u(np.linspace(0.0, 25.0, 11))

    def test_supercritical_outlet_is_refused(self):
        with pytest.raises(ValueError, match="critical depth"):
            SubcriticalBump(self.q, 1.0)


# ---- the steady and moving-shoreline solutions satisfy the equations they claim


def _derivative(f, x, step=1e-4):
    return (f(x + step) - f(x - step)) / (2.0 * step)


@pytest.mark.parametrize("q, h_out", [(1.53, None), (0.18, 0.33)], ids=["no jump", "jump"])
def test_transcritical_bump_keeps_its_head_is_critical_at_the_crest_and_jumps_by_momentum(q, h_out):
    sol = analytic.TranscriticalBump(q, h_out)
    g = sol.g
    x = np.linspace(0.0, 25.0, 2001)
    h, u = sol.h_u(x)
    np.testing.assert_allclose(h * u, q, rtol=1e-14)
    head = h + q * q / (2 * g * h * h) + analytic.bump_bed(x)
    xs = sol.jump_position
    before = x < xs
    np.testing.assert_allclose(head[before], sol.head, rtol=1e-12)
    crest, _ = sol.h_u(np.array([10.0]))
    # the head is flat in h at the critical depth: h is found to sqrt(eps) there
    assert crest[0] == pytest.approx(sol.critical_depth, rel=1e-7)
    froude = u / np.sqrt(g * h)
    assert np.all(froude[x < 9.99] < 1.0) and np.all(froude[(x > 10.01) & before] > 1.0)
    if h_out is None:
        assert xs == np.inf
        return
    assert 11.0 < xs < 12.0
    h1, _ = sol.h_u(np.array([xs - 1e-9]))
    h2, _ = sol.h_u(np.array([xs + 1e-9]))
    momentum = lambda d: q * q / (g * d) + 0.5 * d * d  # noqa: E731
    assert momentum(h1[0]) == pytest.approx(momentum(h2[0]), rel=1e-6)
    assert h2[0] == pytest.approx(float(analytic.conjugate_depth(h1[0], q, g)), rel=1e-6)
    np.testing.assert_allclose(head[x > xs], h_out + q * q / (2 * g * h_out**2), rtol=1e-12)


@pytest.mark.parametrize("jump", [None, 400.0])
def test_friction_channel_bed_makes_the_chosen_depth_a_steady_state(jump):
    q, n, g = 2.0, 0.033, analytic.G
    hc = np.cbrt(q * q / g)
    if jump is None:
        def depth(x):
            return hc * (1.0 - 0.25 * np.tanh(3.0 * (np.asarray(x) / 1000.0 - 0.5)))
    else:
        h_after = float(analytic.conjugate_depth(0.7 * hc, q, g))

        def depth(x):
            x = np.asarray(x, dtype=float)
            return np.where(x < jump, 0.7 * hc, h_after * (1.0 + 1e-4 * (x - jump)))
    sol = analytic.FrictionChannel(q, n, depth, 1000.0, z_start=5.0, jump=jump)
    x = np.linspace(1.0, 999.0, 500)
    x = x[np.abs(x - (jump or -1.0)) > 1.0]
    # d(z + E)/dx = -S_f, with E = h + q^2 / (2 g h^2)
    energy = lambda s: sol.bed(s) + depth(s) + q * q / (2 * g * depth(s) ** 2)  # noqa: E731
    slope = _derivative(energy, x)
    np.testing.assert_allclose(slope, -(n * n) * q * q / depth(x) ** (10.0 / 3.0), rtol=1e-6)
    assert sol.bed(np.array([0.0]))[0] == pytest.approx(5.0, abs=1e-12)
    if jump is not None:  # the bed is continuous across the jump
        assert sol.bed(np.array([jump - 1e-7]))[0] == pytest.approx(sol.bed(np.array([jump + 1e-7]))[0], abs=1e-6)


def test_thacker_planar_oscillation_solves_the_shallow_water_equations():
    sol = analytic.ThackerPlanar()
    g = sol.g
    x = np.linspace(1.7, 2.3, 41)  # wet at all times
    for t in (0.3, 1.1, 0.5 * sol.period):
        h = lambda s, tt=t: sol.h_u(s, tt)[0]  # noqa: E731
        hu = lambda s, tt=t: np.prod(sol.h_u(s, tt), axis=0)  # noqa: E731
        h_t = (sol.h_u(x, t + 1e-5)[0] - sol.h_u(x, t - 1e-5)[0]) / 2e-5
        np.testing.assert_allclose(h_t + _derivative(hu, x), 0.0, atol=1e-7)
        u = sol.h_u(x, t)[1]
        u_t = (sol.h_u(x, t + 1e-5)[1] - sol.h_u(x, t - 1e-5)[1]) / 2e-5
        stage_x = _derivative(lambda s, tt=t: sol.stage(s, tt), x)
        np.testing.assert_allclose(u_t + u * _derivative(lambda s, tt=t: sol.h_u(s, tt)[1], x) + g * stage_x,
                                   0.0, atol=1e-7)
        assert np.all(h(x) > 0.0)
    # a shoreline: dry towards the walls
    assert sol.h_u(np.array([0.2, 3.8]), 0.0)[0].tolist() == [0.0, 0.0]
