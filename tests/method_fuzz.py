"""Hostile input for the flux method: domains and quantities with random
faults, each call run in a forked child.

Every call must end in one of three ways: a result equal to the plain-Python
reference on the same data (converted to float64 and int32); a RuntimeError
that names an attribute (in its text, or in the line that the access
routines print); or one of the KeyboardInterrupt, SystemExit and MemoryError
instances that a fault raised, passed through unchanged. On both refusals
the three output arrays are byte for byte untouched. A missing setting gives
a RuntimeWarning and reads as 0.0. The child's address space is limited, so
that a copy of a stride-0 giant fails the case instead of taking gigabytes.

Used by tests/test_fuzz.py (a few hundred cases) and by `make fuzz`
(python tests/method_fuzz.py --cases 10000).
"""

import argparse
import math
import os
import re
import resource
import sys
import tempfile
import warnings
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

import channel_domain_ext  # noqa: E402
import reference  # noqa: E402
from channel_case import QUANTITIES, chain, raising  # noqa: E402
from isolation import run_in_child  # noqa: E402

DOMAIN_ARRAYS = ("neighbours", "neighbour_vertices", "normals", "areas", "max_speed_array")
QUANTITY_ARRAYS = [(q, "vertex_values") for q in QUANTITIES] + \
    [(q, "boundary_values") for q in QUANTITIES] + \
    [("area", "explicit_update"), ("discharge", "explicit_update")]
TARGETS = [(None, a) for a in DOMAIN_ARRAYS] + QUANTITY_ARRAYS
SETTINGS = ("epsilon", "g", "h0", "CFL")
DTYPES = ("float64", "float32", "float16", "int64", "int32", "int16", "uint8", "uint64", "bool",
          "object", ">f8", ">i4", "complex128", "longdouble")
FAULTS = ("dtype", "drop_entry", "add_entry", "zero_d", "transpose", "strided", "fortran",
          "read_only", "index_high", "index_low", "vertex_out_of_range", "missing", "list",
          "string", "none", "nan", "inf", "alias_output", "alias_input", "setting_missing",
          "setting_string", "setting_nan", "empty", "raising", "setting_raising",
          "setting_float_raising", "two_by_n", "lossy_integer", "exact_integer", "giant")
# What raising attributes raise: the first three must pass through as they
# are, an AttributeError is a missing attribute, the others become the cause
# of a RuntimeError.
ERRORS = (KeyboardInterrupt, MemoryError, SystemExit, AttributeError, ValueError, TypeError,
          RuntimeError, ZeroDivisionError, OSError)
PASSED_THROUGH = (KeyboardInterrupt, MemoryError, SystemExit)
LOSSY = ((np.int64, 2**53 + 1), (np.uint64, 2**64 - 1), (np.int64, 2**63 - 1),
         (">i8", -(2**60 + 1)))
EXACT = ((np.int64, 2**53), (np.uint64, 2**63), (np.int64, -(2**63)), (np.int64, -7))
GIANTS = ((2**28, 2), (2**30,), (2**31, 2), (2, 2**28))
NAMED = re.compile(r"\b(%s)\b" % "|".join(
    DOMAIN_ARRAYS + SETTINGS + ("vertex_values", "boundary_values", "explicit_update")))


class Unreadable:
    """A setting whose conversion to float raises."""

    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error


def _owner(domain, quantities, target):
    name, attribute = target
    return (domain if name is None else quantities[QUANTITIES.index(name)]), attribute


def _peek(owner, name):
    """The attribute as stored, without running a raising property."""
    return vars(owner).get(name)


def _store(owner, name, value):
    """Sets the attribute as stored; a raising property, if any, stays in
    front of it."""
    vars(owner)[name] = value


def _error(pick):
    kind = ERRORS[pick % len(ERRORS)]
    return kind(3) if kind is SystemExit else kind(f"raised by a fault ({pick})")


def apply_fault(domain, quantities, fault, pick, rng, injected):
    """Applies one fault; `pick` (an int) chooses its target, `rng` its
    details. Returns the domain, which a raising fault replaces; exceptions
    that faults will raise are appended to `injected`."""
    target = TARGETS[pick % len(TARGETS)]
    owner, attribute = _owner(domain, quantities, target)
    value = _peek(owner, attribute)
    # A stride-0 giant is left as it is: the other faults would expand it.
    array = value if isinstance(value, np.ndarray) and value.nbytes < 1 << 26 else None
    if fault in ("raising", "setting_raising"):
        error = _error(pick // len(TARGETS))
        injected.append(error)
        if fault == "setting_raising":
            owner, attribute = domain, SETTINGS[pick % 4]
        replaced = raising(owner, attribute, error)
        if owner is domain:
            return replaced
        quantities[[q is owner for q in quantities].index(True)] = replaced
    elif fault == "setting_float_raising":
        error = _error(pick // 4)
        injected.append(error)
        _store(domain, SETTINGS[pick % 4], Unreadable(error))
    elif fault == "two_by_n" and array is not None and array.size % 2 == 0:
        _store(owner, attribute, np.ascontiguousarray(array.reshape(-1, 2).T))
    elif fault in ("lossy_integer", "exact_integer") and array is not None and array.size:
        dtype, special = (LOSSY if fault == "lossy_integer" else EXACT)[pick % 4]
        with np.errstate(all="ignore"):
            a = np.nan_to_num(np.asarray(array, dtype=np.float64)).astype(dtype)
        a.reshape(-1)[int(rng.integers(a.size))] = special
        _store(owner, attribute, a)
    elif fault == "giant":
        fill = array.reshape(-1)[0] if array is not None and array.size else 1.0
        _store(owner, attribute, np.broadcast_to(fill, GIANTS[pick % len(GIANTS)]))
    elif fault == "dtype" and array is not None:
        dtype = DTYPES[pick % len(DTYPES)]
        _store(owner, attribute, array.astype(dtype))
    elif fault == "drop_entry" and array is not None and array.size:
        _store(owner, attribute, array.reshape(-1)[:-1].copy())
    elif fault == "add_entry" and array is not None:
        _store(owner, attribute, np.append(array.reshape(-1), array.reshape(-1)[:1]))
    elif fault == "zero_d" and array is not None:
        _store(owner, attribute, np.array(array.reshape(-1)[0] if array.size else 1.0))
    elif fault == "transpose" and array is not None:
        _store(owner, attribute, array.T)
    elif fault == "strided" and array is not None:
        doubled = np.repeat(array.reshape(-1), 2)
        _store(owner, attribute, doubled[::2].reshape(array.shape))
    elif fault == "fortran" and array is not None:
        _store(owner, attribute, np.asfortranarray(array))
    elif fault == "read_only" and array is not None:
        copy = array.copy()
        copy.flags.writeable = False
        _store(owner, attribute, copy)
    elif fault in ("index_high", "index_low", "vertex_out_of_range"):
        n = np.size(_peek(quantities[0], "vertex_values")) // 2
        name = "neighbour_vertices" if fault == "vertex_out_of_range" else "neighbours"
        a = _peek(domain, name)
        if isinstance(a, np.ndarray) and a.size and a.dtype.kind in "iu":
            a = a.copy()
            flat = a.reshape(-1)
            slot = int(rng.integers(flat.size))
            flat[slot] = {"index_high": n + int(rng.integers(0, 3)),
                          "index_low": -3 - int(rng.integers(0, 3)),
                          "vertex_out_of_range": [2, -1, 7][int(rng.integers(3))]}[fault] \
                if a.dtype.kind == "i" else 250
            _store(domain, name, a)
    elif fault == "missing":
        vars(owner).pop(attribute, None)
    elif fault == "list" and array is not None:
        _store(owner, attribute, array.tolist())
    elif fault == "string":
        _store(owner, attribute, "not an array")
    elif fault == "none":
        _store(owner, attribute, None)
    elif fault in ("nan", "inf") and array is not None and array.dtype.kind == "f" and array.size:
        a = array.copy()
        a.reshape(-1)[int(rng.integers(a.size))] = np.nan if fault == "nan" else -np.inf
        _store(owner, attribute, a)
    elif fault == "alias_output":
        outputs = [(domain, "max_speed_array"), (quantities[0], "explicit_update"),
                   (quantities[1], "explicit_update")]
        (a_owner, a_name), (b_owner, b_name) = [outputs[i] for i in rng.permutation(3)[:2]]
        _store(a_owner, a_name, _peek(b_owner, b_name))
    elif fault == "alias_input" and array is not None:
        n = array.size
        source = _peek(quantities[pick % 6], "vertex_values")
        if isinstance(source, np.ndarray) and source.dtype == np.float64 and source.size >= n:
            _store(domain, "max_speed_array", source.reshape(-1)[:n])
    elif fault == "setting_missing":
        setting = SETTINGS[pick % 4]
        vars(domain).pop(setting, None)
    elif fault == "setting_string":
        _store(domain, SETTINGS[pick % 4], "0.9")
    elif fault == "setting_nan":
        _store(domain, SETTINGS[pick % 4], math.nan)
    elif fault == "empty":
        pass  # an unchanged, valid call
    return domain


def build_case(n, seed, faults):
    """A chain of n elements with the listed (fault, pick) pairs applied;
    returns the domain, the quantities and the exceptions that faults raise."""
    rng = np.random.default_rng(seed)
    domain, quantities = chain(n, rng, boundary_slots=1 + seed % 3)
    if n:
        domain.neighbours[-1, 1] = -1 - (seed % (1 + seed % 3))
    injected = []
    # Casts of NaN to integers and of complex to real are faults on purpose.
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        for fault, pick in faults:
            domain = apply_fault(domain, quantities, fault, pick, rng, injected)
    return domain, quantities, injected


def _outputs(domain, quantities):
    found = []
    for owner, name in ((quantities[0], "explicit_update"), (quantities[1], "explicit_update"),
                        (domain, "max_speed_array")):
        value = _peek(owner, name)
        if isinstance(value, np.ndarray) and value.nbytes > 1 << 26:
            value = value.flat[:64]  # a stride-0 giant: every entry is the same memory
        found.append(value.tobytes() if isinstance(value, np.ndarray) else repr(value))
    return found


def _limit_address_space(spare=1 << 30):
    """Lets the child grow by `spare` bytes at most. Not under a sanitizer,
    whose runtime maps memory of its own."""
    if "san" in os.environ.get("LD_PRELOAD", ""):
        return
    with open("/proc/self/statm") as f:
        size = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (size + spare, hard))


def call_in_child(n, seed, faults):
    """Runs one case in a child; returns ("ok", outputs, dt, missing settings)
    or ("error", type name, message, outputs untouched, printed, passed
    through), where `printed` is what the call wrote to standard output and
    `passed through` tells whether the exception is one that a fault raised."""
    def body():
        # The access routines' failure lines go to the child's own stdout.
        printed = tempfile.TemporaryFile()
        os.dup2(printed.fileno(), 1)
        domain, quantities, injected = build_case(n, seed, faults)
        before = _outputs(domain, quantities)
        _limit_address_space()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                dt = channel_domain_ext.compute_fluxes_channel_ext(1.5, domain, *quantities)
            except BaseException as error:  # noqa: BLE001 - classified by the parent
                printed.seek(0)
                return ("error", type(error).__name__, str(error),
                        before == _outputs(domain, quantities), printed.read().decode(),
                        any(error is e for e in injected))
        missing = [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]
        results = [np.array(quantities[0].explicit_update), np.array(quantities[1].explicit_update),
                   np.array(domain.max_speed_array)]
        return ("ok", results, dt, missing)
    return run_in_child(body)


def _same(a, b):
    a = np.asarray(a, dtype=np.float64).reshape(-1)
    b = np.asarray(b, dtype=np.float64).reshape(-1)
    if a.shape != b.shape:
        return False
    return bool(np.all((np.isnan(a) & np.isnan(b)) | (a.view(np.uint64) == b.view(np.uint64))))


def expected_result(n, seed, faults, missing):
    """The reference on the case's data as the method must have seen it."""
    domain, quantities, _ = build_case(n, seed, faults)
    setting = {}
    for name in SETTINGS:
        setting[name] = 0.0 if not hasattr(domain, name) else float(getattr(domain, name))
    def ints(a):
        return [int(v) for v in np.asarray(a).reshape(-1)]
    def doubles(a):
        return [float(v) for v in np.asarray(a, dtype=np.float64).reshape(-1)]
    count = np.asarray(quantities[0].vertex_values).shape[0]
    return reference.compute_fluxes(
        setting["CFL"], 1.5, setting["epsilon"], setting["g"], setting["h0"],
        ints(domain.neighbours), ints(domain.neighbour_vertices), doubles(domain.areas)[:count],
        [doubles(q.vertex_values) for q in quantities],
        [doubles(q.boundary_values) for q in quantities])


def check(n, seed, faults, stats=None):
    """Runs one case and asserts that it ended in one of the two allowed ways."""
    outcome = call_in_child(n, seed, list(faults))
    if stats is not None:
        stats["cases"] += 1
    if outcome[0] == "error":
        _, kind, message, untouched, printed, injected = outcome
        if stats is not None:
            stats["rejected"] += 1
            stats["writes on rejection"] += 0 if untouched else 1
        assert untouched, f"outputs changed although the call failed: {kind}: {message}"
        if kind in {e.__name__ for e in PASSED_THROUGH}:
            assert injected, f"{kind} that no fault raised: {message}"
            if stats is not None:
                stats["passed through"] += 1
            return
        assert kind == "RuntimeError", f"{kind}: {message}"
        assert message.startswith(("comp_flux_channel_ext: ", "util_ext: ")), message
        assert NAMED.search(message) or NAMED.search(printed), \
            f"no attribute named: {message!r}, printed {printed!r}"
        return
    _, results, dt, missing = outcome
    for text in missing:
        assert text.startswith("util_ext: get_python_double could not obtain double "), text
    want = expected_result(n, seed, faults, missing)
    for got, exp in zip(results, want[:3]):
        assert _same(got, exp), (got, exp)
    assert _same(dt, want[3]), (dt, want[3])


def main(argv=None):
    parser = argparse.ArgumentParser(description="fuzz the flux method with hostile input")
    parser.add_argument("--cases", type=int, default=10_000)
    parser.add_argument("--seed", type=int, default=20261220)
    args = parser.parse_args(argv)
    rng = np.random.default_rng(args.seed)
    stats = {"cases": 0, "rejected": 0, "passed through": 0, "writes on rejection": 0,
             "crashes": 0, "failures": 0}
    for _ in range(args.cases):
        n = int(rng.integers(0, 9))
        seed = int(rng.integers(0, 2**31))
        faults = [(FAULTS[int(rng.integers(len(FAULTS)))], int(rng.integers(0, 1000)))
                  for _ in range(int(rng.integers(0, 4)))]
        try:
            check(n, seed, faults, stats)
        except AssertionError as error:
            key = "crashes" if "child died" in str(error) else "failures"
            stats[key] += 1
            print(f"{key[:-1]}: n={n} seed={seed} faults={faults}: {str(error)[:300]}")
    print(", ".join(f"{k}: {v}" for k, v in stats.items()))
    return 0 if stats["crashes"] == stats["failures"] == stats["writes on rejection"] == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
