"""Thin films on sloping and curved beds: a film's speed stays within what
gravity can give it, at every limiter and Runge-Kutta scheme and both orders."""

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
            for scheme in ("ssprk43", "rk3", "rk2")]
           + [(1, "minmod", scheme) for scheme in ("ssprk43", "rk3", "rk2", "euler")])


def film_run(bed, order, limiter, scheme):
    """(fastest |u| met at any step, steps) of a 1 mm film released on the bed
    between walls, 200 elements, until it has run into the pool at the foot."""
    sim = oc.Simulation(oc.Mesh.uniform(LENGTH, 200), BEDS[bed], depth=FILM, order=order, limiter=limiter,
                        scheme=scheme, g=G)
    fastest = [0.0]

    def watch(info):
        fastest[0] = max(fastest[0], float(np.max(np.abs(sim.domain.velocity.centroid_values))))

    result = sim.run(25.0, callback=watch)
    return fastest[0], result.diagnostics.steps


@pytest.mark.parametrize("order, limiter, scheme", METHODS)
def test_a_thin_film_is_no_faster_than_free_fall_and_a_ripple_costs_no_steps(order, limiter, scheme):
    # Water released at rest gains at most sqrt(2 g (drop + h)): the drop
    # from the highest bed (5 m at x = 0) to the lowest, plus the film's own
    # head. The scheme is not exactly energy-stable at the toe of the bore
    # where the film meets the pool (0.2 % above the bound there with minmod),
    # hence 1 %; a film driven by the bed-slope source used to reach 28 m/s.
    x = np.linspace(0.0, LENGTH, 100001)
    for bed in BEDS:
        drop = float(BEDS[bed](x).max() - BEDS[bed](x).min())
        bound = math.sqrt(2.0 * G * (drop + FILM))
        fastest, steps = film_run(bed, order, limiter, scheme)
        assert fastest <= 1.01 * bound, (bed, fastest, bound)
        if bed == "plane":
            plane_steps = steps
    # the steps follow the speeds: the ripple adds none to speak of
    assert steps <= 1.1 * plane_steps
