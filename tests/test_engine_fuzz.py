"""Hostile input for the engine object, each case in a forked child (see
engine_fuzz.py; `make fuzz` runs thousands): the calls of a real run replayed
with a hostile argument end in a result or an exception, never a crash, and
the three attacks that must be refused are refused."""

import pytest

from engine_fuzz import check

#: Until the engine takes its flux from the module, holds its arrays and
#: checks its kind codes, these three are answered or crash the child.
PENDING = pytest.mark.xfail(strict=True, reason="the engine object's own checks (flux from the module, held "
                                                "arrays, kind codes) are not in yet; remove this mark with them")

CASES = [("argument", seed) for seed in range(60)] + [("constructor", seed) for seed in range(40)] + [
    pytest.param(name, seed, marks=PENDING) for name in ("ghost_kind", "integer_flux", "resized")
    for seed in range(4)]


@pytest.mark.parametrize("name, seed", CASES)
def test_hostile_engine_calls_end_in_a_result_or_a_refusal(name, seed):
    check(name, seed)
