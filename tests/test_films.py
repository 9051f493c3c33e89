"""Thin films on sloping and curved beds: a film's speed stays within what
gravity can give it, at every limiter and scheme and both orders."""

import math

import numpy as np
import pytest

import openchannel as oc
from openchannel import validate

G = 9.81
LENGTH, FILM = 100.0, 1e-3
# the plane, and the validation's slope with a ripple of 1 cm (its slope
# swings between 4 and 6 %)
BEDS = {"plane": lambda x: 0.05 * (LENGTH - x), "curved": validate._film_bed}
METHODS = ([(2, limiter, scheme) for limiter in ("adaptive", "vanalbada", "minmod", "vanleer", "mc")
            for scheme in ("ssprk43", "rk3", "rk2", "hancock")]
           + [(1, "minmod", scheme) for scheme in ("ssprk43", "rk3", "rk2", "euler", "hancock")])


def free_fall(bed, cells):
    """Per element, the speed that water released at rest anywhere upstream
    can have in it: the fall from the highest bed upstream of the element's
    lower node to the lowest bed in the element, plus twice the film's depth
    (the edge that a film draws out from the upper wall carries 2 sqrt(g h)
    on top of free fall: u^2 = 2 g (drop + 2 h) there)."""
    nodes = np.linspace(0.0, LENGTH, cells + 1)
    x = np.linspace(0.0, LENGTH, 100 * cells + 1)
    z = BEDS[bed](x)
    highest = np.maximum.accumulate(z)
    i = np.minimum(np.searchsorted(nodes, x, side="right") - 1, cells - 1)  # element of each x
    lowest = np.full(cells, np.inf)
    np.minimum.at(lowest, i, z)
    top = highest[np.searchsorted(x, nodes[1:], side="left")]
    return np.sqrt(2.0 * G * (top - lowest + 2.0 * FILM))


def film_run(bed, cells, order, limiter, scheme):
    """(largest |u| / free fall of any element at any step, steps) of a
    1 mm film released on the bed between walls, until it has run into the
    pool at the foot."""
    sim = oc.Simulation(oc.Mesh.uniform(LENGTH, cells), BEDS[bed], depth=FILM, order=order, limiter=limiter,
                        scheme=scheme, g=G)
    bound = free_fall(bed, cells)
    worst = [0.0]

    def watch(info):
        worst[0] = max(worst[0], float(np.max(np.abs(sim.domain.velocity.centroid_values) / bound)))

    result = sim.run(25.0, callback=watch)
    return worst[0], result.diagnostics.steps


@pytest.mark.parametrize("cells", [100, 200])
@pytest.mark.parametrize("order, limiter, scheme", METHODS)
def test_a_thin_film_is_no_faster_than_free_fall_and_a_ripple_costs_no_steps(order, limiter, scheme, cells):
    # Every element's water, wherever it came from, is no faster than the
    # fall from the highest bed upstream. The tail that a draining element
    # keeps used to take the bed-slope source for longer than the water is
    # in it (85 % above its fall at the upper wall, 3 % above the bound at
    # the toe of the bore at N = 100), and a film driven by the source
    # reached 28 m/s on the ripple.
    for bed in BEDS:
        worst, steps = film_run(bed, cells, order, limiter, scheme)
        assert worst <= 1.0, (bed, worst)
        if bed == "plane":
            plane_steps = steps
    # the steps follow the speeds, and a film driven by the source took 44
    # times the plane's; the ripple's 2 cm of relief moves the speed of a
    # slow film by up to some 20 % (2 g 0.02 m of u^2 at 1 m/s), and the
    # one-stage scheme's steps taken again follow it
    assert steps <= 1.25 * plane_steps


def film_bound_reference(y, rates, dt, bed_ends, g, epsilon, h0):
    """A frictionless stage's update of a channel of unit width with the films'
    head bound, in the engine's order of operations (see "Thin films keep
    what gravity gives them" in passes.hpp): (q, u) after it. ``y`` holds the
    state before the stage: its h, u, z, the area and discharge, and the two
    slots' z, h, u."""
    n = y["h"].size
    a = y["area"] + dt * rates[0]
    q = y["discharge"] + dt * rates[1]
    h = a / 1.0
    u = np.where(h >= epsilon, q / 1.0 * h / (h * h + h0), 0.0)
    fall = np.abs(bed_ends[:, 1] - bed_ends[:, 0])

    def head(z, hh, uu):
        return 0.5 * (uu * uu) + g * (z + hh)

    for k in range(n):
        hk, uk = y["h"][k], y["u"][k]
        if not (hk >= epsilon and hk < fall[k] and uk * uk > g * hk):
            continue
        most = head(y["z"][k], hk, uk)
        for e, j in ((0, k - 1), (1, k + 1)):
            inside = 0 <= j < n
            zj, hj, uj = ((y["z"][j], y["h"][j], y["u"][j]) if inside else
                          (y["slot_z"][e], y["slot_h"][e], y["slot_u"][e]))
            if (uj > 0.0 if e == 0 else uj < 0.0) and hj >= epsilon:
                most = max(most, head(zj, hj, uj))
        if not h[k] >= epsilon:
            continue
        hy = y["area"][k] / 1.0
        room = most - g * (y["z"][k] + (hy if hy < h[k] else h[k]))
        largest = h[k] * math.sqrt(room + room) if room > 0.0 else 0.0
        if abs(q[k]) > largest:
            q[k] = math.copysign(largest, q[k])
            u[k] = q[k] / 1.0 * h[k] / (h[k] * h[k] + h0)
    return q, u


@pytest.mark.parametrize("seed", range(6))
def test_the_films_head_bound_is_its_reference_bit_for_bit(seed):
    # random films and deeper water on a steep random bed, flowing both ways
    # and standing still, through open ends
    rng = np.random.default_rng(seed)
    cells = 40
    nodes = np.linspace(0.0, 40.0, cells + 1)
    bed = np.cumsum(np.r_[0.0, rng.uniform(-0.4, 0.1, cells)])
    depth = np.where(rng.random(cells) < 0.6, rng.uniform(0.0, 0.05, cells), rng.uniform(0.0, 1.0, cells))
    velocity = np.where(rng.random(cells) < 0.2, 0.0, rng.uniform(-4.0, 8.0, cells))
    centres = 0.5 * (nodes[1:] + nodes[:-1])
    sim = oc.Simulation(nodes, lambda x: np.interp(x, nodes, bed), depth=lambda x: np.interp(x, centres, depth),
                        velocity=lambda x: np.interp(x, centres, velocity), scheme="euler", limiter="minmod", g=G)
    d = sim.domain
    bound = 0.05
    clipped = 0
    for _ in range(5):
        dt = sim.evaluate(sim.time, bound)
        y = {"h": d.height.centroid_values.copy(), "u": d.velocity.centroid_values.copy(),
             "z": d.elevation.centroid_values.copy(), "area": d.area.centroid_values.copy(),
             "discharge": d.discharge.centroid_values.copy(), "slot_z": d.elevation.boundary_values.copy(),
             "slot_h": d.height.boundary_values.copy(), "slot_u": d.velocity.boundary_values.copy()}
        rates = (d.area.explicit_update.copy(), d.discharge.explicit_update.copy())
        q, u = film_bound_reference(y, rates, dt, sim.bed_ends, G, d.epsilon, d.h0)
        plain = y["discharge"] + dt * rates[1]
        clipped += int(np.sum(q != plain))
        sim.advance(dt, sim.time + dt)
        assert np.array_equal(d.discharge.centroid_values.view(np.uint64), q.view(np.uint64))
        assert np.array_equal(d.velocity.centroid_values.view(np.uint64), u.view(np.uint64))
    assert clipped > 0  # the bound acted
