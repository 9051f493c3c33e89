"""The exact solutions of trapezoidal and compound channels: they reduce to
the rectangular ones, satisfy their own jump conditions, invariants and
energy, and agree with the section tables where both compute the same thing."""

import math

import numpy as np
import pytest

from openchannel import analytic
from openchannel.model.sections import CrossSection, Trapezoid

G = 9.81


@pytest.mark.parametrize("h_right, rectangular", [
    (0.2, lambda: analytic.Stoker(1.0, 0.2, x_dam=1.0, g=G)),
    (0.0, lambda: analytic.Ritter(1.0, x_dam=1.0, g=G)),
], ids=["wet", "dry"])
def test_the_dam_break_of_a_rectangle_is_stokers_and_ritters(h_right, rectangular):
    x = np.linspace(-10.0, 12.0, 441)
    trapezoid = analytic.TrapezoidDamBreak(1.0, h_right, bottom_width=3.0, side_slope=0.0, x_dam=1.0, g=G)
    for t in (0.5, 2.0):
        h, u = trapezoid.h_u(x, t)
        hr, ur = rectangular().h_u(x, t)
        np.testing.assert_allclose(h, hr, rtol=0, atol=2e-15)
        np.testing.assert_allclose(u, ur, rtol=0, atol=1e-14)


DAM_BREAKS = [  # h_left, h_right, bottom width, side slope
    (1.0, 0.3, 2.0, 1.0),
    (2.0, 0.5, 3.0, 2.0),
    (1.0, 0.01, 0.5, 4.0),
    (1.5, 0.4, 0.0, 1.5),  # a triangle
    (1.0, 0.0, 2.0, 1.0),  # dry beds
    (1.0, 0.0, 0.0, 2.0),
]


@pytest.mark.parametrize("hl, hr, b, m", DAM_BREAKS)
def test_a_trapezoidal_dam_break_keeps_its_invariant_and_its_jump_conditions(hl, hr, b, m):
    dam = analytic.TrapezoidDamBreak(hl, hr, bottom_width=b, side_slope=m, g=G)
    t = 1.7
    head, tail, front = dam.wave_positions(t)
    assert head < tail <= front
    # through the fan u + Phi(h) = Phi(h_l) and x / t = u - c(h)
    x = np.linspace(head, tail, 41)[1:-1]
    h, u = dam.h_u(x, t)
    assert np.all(np.diff(h) < 0.0) and np.all((h > dam.h_mid) & (h < hl))
    np.testing.assert_allclose(u + dam.invariant(h), dam.invariant(hl), rtol=1e-13)
    np.testing.assert_allclose(u - dam.celerity(h), x / t, rtol=0, atol=1e-12 * math.sqrt(G * hl))
    # the fan's tail meets the middle state
    h_tail, u_tail = dam.h_u(np.array([tail * (1 - 1e-12) if tail > 0 else tail * (1 + 1e-12)]), t)
    assert float(h_tail[0]) == pytest.approx(dam.h_mid, rel=1e-9, abs=1e-12)
    if hr > 0.0:  # mass and momentum through the shock, in the ground frame
        am, ar = dam.area(dam.h_mid), dam.area(hr)
        qm, s = am * dam.u_mid, dam.shock_speed
        assert s * (am - ar) == pytest.approx(qm, rel=1e-13)
        assert s * qm == pytest.approx(qm * qm / am + G * (dam.i1(dam.h_mid) - dam.i1(hr)), rel=1e-13)
        assert float(dam.celerity(hr)) < s < dam.u_mid + float(dam.celerity(dam.h_mid))  # Lax's condition
    else:  # the dry front moves at Phi(h_l): 2 sqrt(g h) for a rectangle, 4 sqrt(g h / 2) for a triangle
        assert dam.shock_speed == float(dam.invariant(hl))
        h_front, _ = dam.h_u(np.array([front * (1 - 1e-9), front * (1 + 1e-9)]), t)
        assert h_front[0] < 1e-6 * hl and h_front[1] == 0.0
        if b == 0.0:
            assert dam.shock_speed == pytest.approx(4.0 * math.sqrt(G * hl / 2.0), rel=1e-14)
    # the same section's own table: A, I1 as the solution takes them
    section = Trapezoid(b, m)
    np.testing.assert_allclose(dam.area(h), section.area(h), rtol=1e-14)
    np.testing.assert_allclose(dam.i1(h), section.i1(h), rtol=1e-14)


@pytest.mark.parametrize("b, m", [(3.0, 0.0), (0.0, 1.0), (2.0, 1.5), (0.05, 6.0)])
def test_the_riemann_invariant_is_the_integral_of_sqrt_g_t_over_a(b, m):
    h = np.array([1e-6, 0.01, 0.3, 1.0, 4.0, 50.0])
    phi = analytic.trapezoid_invariant(h, b, m, G)
    if m == 0.0:
        np.testing.assert_allclose(phi, 2.0 * np.sqrt(G * h), rtol=1e-14)
    if b == 0.0:
        np.testing.assert_allclose(phi, 2.0 * np.sqrt(2.0 * G * h), rtol=1e-14)
    # dPhi/dh = sqrt(g T / A): a fourth-order central difference, good to about 1e-10 here
    d = 1e-3 * h
    slope = (8 * (analytic.trapezoid_invariant(h + d, b, m, G) - analytic.trapezoid_invariant(h - d, b, m, G))
             - (analytic.trapezoid_invariant(h + 2 * d, b, m, G)
                - analytic.trapezoid_invariant(h - 2 * d, b, m, G))) / (12 * d)
    section = Trapezoid(b, m)
    np.testing.assert_allclose(slope, np.sqrt(G * section.top_width(h) / section.area(h)), rtol=1e-9)


@pytest.mark.parametrize("Q, b, m, slope, n", [(10.0, 5.0, 2.0, 1e-3, 0.03), (0.2, 0.0, 1.0, 1e-2, 0.05),
                                              (50.0, 10.0, 0.0, 1e-4, 0.025)])
def test_uniform_flow_in_a_trapezoid_is_at_the_normal_depth_of_the_sections_conveyance(Q, b, m, slope, n):
    exact = analytic.TrapezoidUniform(Q, b, m, slope, n, length=1000.0, g=G)
    section = Trapezoid(b, m)
    hn = exact.depth
    assert section.normal_depth(Q, slope, coefficient=n) == pytest.approx(hn, rel=1e-14)
    A = exact.area
    R = A / (b + 2 * hn * math.sqrt(1 + m * m))
    assert A * R ** (2 / 3) * math.sqrt(slope) / n == pytest.approx(Q, rel=1e-13)
    h, u = exact.h_u(np.array([0.0, 500.0]))
    assert np.all(h == hn) and np.all(u * A == pytest.approx(Q, rel=1e-15))
    assert list(exact.bed(np.array([0.0, 1000.0]))) == [slope * 1000.0, 0.0]


def throat(x):
    return 3.0 - 1.5 * np.exp(-(((np.asarray(x, dtype=float) - 10.0) / 3.0) ** 2))


@pytest.mark.parametrize("Q, m", [(5.0, 1.0), (1.0, 2.5), (8.0, 0.0)])
def test_the_contraction_keeps_its_energy_and_is_critical_at_the_throat(Q, m):
    exact = analytic.TrapezoidContraction(Q, throat, m, x_throat=10.0, g=G)
    x = np.linspace(0.0, 20.0, 81)
    h, u = exact.h_u(x)
    section = lambda at: Trapezoid(float(throat(at)), m)  # noqa: E731
    froude = np.array([float(section(xi).froude(hi, Q, g=G)) for xi, hi in zip(x, h)])
    assert np.all(froude[x < 10.0] < 1.0) and np.all(froude[x > 10.0] > 1.0)
    assert froude[40] == pytest.approx(1.0, abs=1e-13)  # x = 10
    np.testing.assert_allclose(h + u * u / (2 * G), exact.energy, rtol=1e-13)
    # the critical depth of the narrowest section is its table's too
    assert exact.critical_depth(np.array([10.0]))[0] == pytest.approx(section(10.0).critical_depth(Q, g=G),
                                                                      rel=1e-14)
    if m == 0.0:  # a rectangle: E = 1.5 h_c
        assert exact.energy == pytest.approx(1.5 * (Q * Q / (G * 1.5 ** 2)) ** (1 / 3), rel=1e-14)


def test_the_compound_channels_stage_discharge_curve_is_the_surveyed_sections():
    plains = analytic.CompoundChannel(bottom_width=4.0, side_slope=2.0, bank_height=1.5, plain_width=30.0,
                                      slope=5e-4, n_channel=0.035, n_plain=0.08)
    station, elevation, banks = plains.outline(top=6.0)
    section = CrossSection(station, elevation, manning=(0.08, 0.035, 0.08), banks=banks)
    h = np.array([0.4, 1.5, 1.6, 3.0])
    np.testing.assert_allclose(section.discharge(h, plains.slope), plains.discharge(h), rtol=1e-13)
    for Q in (2.0, 20.0, 200.0):
        hn = plains.normal_depth(Q)
        assert float(plains.discharge(hn)) == pytest.approx(Q, rel=1e-14)
        assert section.normal_depth(Q, plains.slope) == pytest.approx(hn, rel=1e-12)
    # the floodplains take water only above the banks
    assert float(plains.discharge(1.5)) == pytest.approx(float(section.discharge(1.5, plains.slope)), rel=1e-13)
    assert plains.parts(1.0)[0][0] == 0.0
