"""Property-based fuzzing of the flux method: random faults in the domain and
quantities, each call in a forked child. `make fuzz` runs many more cases."""

import os

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from method_fuzz import FAULTS, check

EXAMPLES = int(os.environ.get("FUZZ_EXAMPLES", "300"))


@settings(max_examples=EXAMPLES, deadline=None, derandomize=True,
          suppress_health_check=[HealthCheck.too_slow])
@given(n=st.integers(0, 8), seed=st.integers(0, 2**31 - 1),
       faults=st.lists(st.tuples(st.sampled_from(FAULTS), st.integers(0, 999)), max_size=3))
def test_hostile_input_ends_in_a_result_or_a_clean_refusal(n, seed, faults):
    check(n, seed, faults)
