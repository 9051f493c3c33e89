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
