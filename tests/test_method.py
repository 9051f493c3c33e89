"""The flux method as Python calls it: results, ownership, messages, and
malformed input."""

import ctypes
import inspect
import pydoc
import sys
from fractions import Fraction
import tracemalloc
import warnings

import numpy as np
import pytest

import channel_domain_ext
from channel_case import QUANTITIES, chain, direct_sweep, outputs, raising
from isolation import run_in_child

compute = channel_domain_ext.compute_fluxes_channel_ext
PARSE_MESSAGE = "comp_flux_channel_ext: compute_fluxes_channel_ext could not parse input"


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


def assert_same_bits(a, b):
    np.testing.assert_array_equal(bits(a), bits(b))


@pytest.mark.parametrize("n, seed", [(0, 0), (1, 1), (2, 2), (17, 3), (500, 4)])
def test_results_land_in_the_callers_arrays(lib, n, seed):
    domain, qs = chain(n, np.random.default_rng(seed))
    before_ids = (id(qs[0].explicit_update), id(qs[1].explicit_update), id(domain.max_speed_array))
    inputs = [q.vertex_values.copy() for q in qs] + [q.boundary_values.copy() for q in qs]

    dt = compute(3.0, domain, *qs)

    assert type(dt) is float
    expected = direct_sweep(lib, 3.0, domain, qs)
    for got, want in zip(outputs(domain, qs), expected):
        assert_same_bits(got, want)
    assert np.float64(dt).view(np.uint64) == np.float64(expected[3]).view(np.uint64)
    assert before_ids == (id(qs[0].explicit_update), id(qs[1].explicit_update),
                          id(domain.max_speed_array))
    for old, new in zip(inputs, [q.vertex_values for q in qs] + [q.boundary_values for q in qs]):
        assert_same_bits(old, new)


def test_still_water_gives_the_celerity_and_no_flux():
    domain, qs = chain(4)
    dt = compute(10.0, domain, *qs)
    np.testing.assert_array_equal(qs[0].explicit_update, 0.0)
    np.testing.assert_array_equal(qs[1].explicit_update, 0.0)
    np.testing.assert_allclose(domain.max_speed_array, np.sqrt(9.81))
    # Element 0 is limited by its own length, the others by their end-1 neighbour's or their own.
    areas = domain.areas
    candidates = [0.9 * 0.5 * areas[k] / np.sqrt(9.81) for k in range(4)]
    assert dt == pytest.approx(min(candidates), rel=1e-15)


def all_objects(domain, qs):
    objs = [domain, *qs]
    for o in objs[:]:
        objs.extend(vars(o).values())
    return objs


def test_reference_counts_are_unchanged_after_calls():
    domain, qs = chain(8, np.random.default_rng(5))
    timestep = 2.5
    watched = all_objects(domain, qs) + [timestep]
    compute(timestep, domain, *qs)  # warm up caches
    before = [sys.getrefcount(o) for o in watched]
    for _ in range(50):
        compute(timestep, domain, *qs)
    with pytest.raises(RuntimeError):
        compute(timestep, domain, *qs[:5], 1.0)  # width without vertex_values
    bad = domain.neighbours
    domain.neighbours = bad.astype(np.float64)
    with pytest.raises(RuntimeError):
        compute(timestep, domain, *qs)
    domain.neighbours = bad
    del bad
    after = [sys.getrefcount(o) for o in watched]
    assert before == after


@pytest.mark.parametrize("args", [
    pytest.param(lambda d, qs: (1.0, d, *qs[:5]), id="seven arguments"),
    pytest.param(lambda d, qs: (1.0, d, *qs, qs[0]), id="nine arguments"),
    pytest.param(lambda d, qs: ("1.0", d, *qs), id="string bound"),
    pytest.param(lambda d, qs: (None, d, *qs), id="None bound"),
])
def test_arguments_that_do_not_parse(capfd, args):
    domain, qs = chain(3, np.random.default_rng(6))
    before = outputs(domain, qs)
    with pytest.raises(RuntimeError) as info:
        compute(*args(domain, qs))
    assert str(info.value) == PARSE_MESSAGE
    assert isinstance(info.value.__cause__, TypeError)
    assert capfd.readouterr().out == ""
    for old, new in zip(before, outputs(domain, qs)):
        assert_same_bits(old, new)


def test_keyword_arguments_are_refused():
    domain, qs = chain(2)
    with pytest.raises(TypeError, match="keyword"):
        compute(1.0, domain, *qs[:5], width=qs[5])


@pytest.mark.parametrize("setting", ["epsilon", "g", "h0", "CFL"])
def test_a_missing_setting_reads_as_zero_with_a_warning(lib, setting):
    domain, qs = chain(6, np.random.default_rng(7))
    delattr(domain, setting)
    with pytest.warns(RuntimeWarning) as record:
        dt = compute(1.0, domain, *qs)
    assert [str(w.message) for w in record] == [
        f"util_ext: get_python_double could not obtain double {setting}.\n"]
    setattr(domain, setting, 0.0)
    expected = direct_sweep(lib, 1.0, domain, qs)
    for got, want in zip(outputs(domain, qs), expected):
        assert_same_bits(got, want)
    assert dt == expected[3] or (np.isnan(dt) and np.isnan(expected[3]))


def test_h0_has_no_effect_on_any_result():
    results = []
    for h0 in (None, 0.0, 1.0e3):
        domain, qs = chain(9, np.random.default_rng(8))
        if h0 is None:
            del domain.h0
            with pytest.warns(RuntimeWarning, match="h0"):
                dt = compute(1.0, domain, *qs)
        else:
            domain.h0 = h0
            dt = compute(1.0, domain, *qs)
        results.append((dt, *outputs(domain, qs)))
    for other in results[1:]:
        assert other[0] == results[0][0]
        for a, b in zip(other[1:], results[0][1:]):
            assert_same_bits(a, b)


def test_a_missing_setting_as_an_error_writes_nothing():
    domain, qs = chain(4, np.random.default_rng(9))
    del domain.CFL
    before = outputs(domain, qs)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="CFL"):
            compute(1.0, domain, *qs)
    for old, new in zip(before, outputs(domain, qs)):
        assert_same_bits(old, new)


@pytest.mark.parametrize("value, found", [("fast", "str"), (None, "NoneType"), ([0.9], "list")])
def test_a_setting_that_is_not_a_number_stops_the_call(value, found):
    domain, qs = chain(4, np.random.default_rng(10))
    domain.CFL = value
    before = outputs(domain, qs)
    with pytest.raises(RuntimeError) as info:
        compute(1.0, domain, *qs)
    assert str(info.value) == (
        f"comp_flux_channel_ext: the domain's CFL must be a real number, found {found}")
    assert isinstance(info.value.__cause__, TypeError)
    for old, new in zip(before, outputs(domain, qs)):
        assert_same_bits(old, new)


def test_numbers_of_any_kind_are_settings():
    domain, qs = chain(4, np.random.default_rng(11))
    ref = compute(1.0, domain, *qs)
    domain.CFL = Fraction(9, 10)
    domain.g = np.float64(9.81)
    domain.h0 = 0
    assert compute(1.0, domain, *qs) == ref


@pytest.mark.parametrize("where, attribute, line, message", [
    ("domain", "normals",
     "util_ext: get_consecutive_array could not obtain python object normals\n",
     "util_ext: get_consecutive_array could not obtain python object"),
    ("height", "boundary_values",
     "util_ext: get_consecutive_array could not obtain python object boundary_values\n",
     "util_ext: get_consecutive_array could not obtain python object"),
    ("domain", "areas=list",
     "util_ext: get_consecutive_array could not obtain array object areas \n",
     "util_ext: get_consecutive_array could not obtain array"),
    ("discharge", "explicit_update=None",
     "util_ext: get_consecutive_array could not obtain array object explicit_update \n",
     "util_ext: get_consecutive_array could not obtain array"),
])
def test_array_fetch_failures_report_and_write_nothing(capfd, where, attribute, line, message):
    domain, qs = chain(5, np.random.default_rng(12))
    owner = domain if where == "domain" else qs[["area", "discharge", "elevation", "height",
                                                   "velocity", "width"].index(where)]
    name, _, replacement = attribute.partition("=")
    if replacement == "list":
        setattr(owner, name, getattr(owner, name).tolist())
    elif replacement == "None":
        setattr(owner, name, None)
    else:
        delattr(owner, name)
    before = outputs(domain, qs) if replacement != "None" else None
    with pytest.raises(RuntimeError) as info:
        compute(1.0, domain, *qs)
    assert str(info.value) == message
    assert capfd.readouterr().out == line
    if before is not None:
        for old, new in zip(before, outputs(domain, qs)):
            assert_same_bits(old, new)


def _mutate(attribute, change):
    """A change to one array of a chain of 6 elements with 2 boundary slots."""
    def apply(domain, qs):
        owner, _, name = attribute.rpartition(".")
        target = domain if not owner else qs[["area", "discharge", "elevation", "height",
                                               "velocity", "width"].index(owner)]
        setattr(target, name, change(getattr(target, name), domain, qs))
    return apply


def _set(a, index, value):
    a = a.copy()
    a.reshape(-1)[index] = value
    return a


def _readonly(a, *_):
    a = a.copy()
    a.flags.writeable = False
    return a


MALFORMED = [
    ("neighbours", lambda a, *_: a.astype(np.float64),
     "neighbours must be an integer array, found dtype float64"),
    ("neighbours", lambda a, *_: a.astype(np.bool_),
     "neighbours must be an integer array, found dtype bool"),
    ("neighbours", lambda a, *_: a[:-1],
     "neighbours must have shape (N, 2) = (6, 2) or (2*N,) = (12,), found shape (5, 2)"),
    # The right size in the wrong layout would be misread.
    ("neighbours", lambda a, *_: np.ascontiguousarray(a.T),
     "neighbours must have shape (N, 2) = (6, 2) or (2*N,) = (12,), found shape (2, 6)"),
    ("neighbours", lambda a, *_: a.reshape(6, 2, 1),
     "neighbours must have shape (N, 2) = (6, 2) or (2*N,) = (12,), found shape (6, 2, 1)"),
    ("neighbours", lambda a, *_: np.broadcast_to(np.int64(0), (2**30,)),
     "neighbours must have shape (N, 2) = (6, 2) or (2*N,) = (12,), found shape (1073741824,)"),
    ("neighbours", lambda a, *_: _set(a, 3, 6),
     "neighbours entries must lie in [-B, N-1] = [-2, 5] (B boundary slots, N elements), "
     "found 6 at entry 3"),
    ("neighbours", lambda a, *_: _set(a, 0, -3),
     "neighbours entries must lie in [-B, N-1] = [-2, 5] (B boundary slots, N elements), "
     "found -3 at entry 0"),
    ("neighbours", lambda a, *_: _set(a.astype(np.int64), 5, 2**40),
     "neighbours entries must fit in 32 bits, found 1099511627776 at entry 5"),
    ("neighbours", lambda a, *_: _set(a.astype(np.int64), 0, -2**31 - 1),
     "neighbours entries must fit in 32 bits, found -2147483649 at entry 0"),
    ("neighbour_vertices", lambda a, *_: _set(a.astype(np.uint64), 7, 2**64 - 1),
     "neighbour_vertices entries must fit in 32 bits, found 18446744073709551615 at entry 7"),
    ("neighbour_vertices", lambda a, *_: _set(a, 2, 2),
     "neighbour_vertices entries must be 0 or 1 where neighbours names an element, "
     "found 2 at entry 2"),
    ("neighbour_vertices", lambda a, *_: _set(a, 1, -1),
     "neighbour_vertices entries must be 0 or 1 where neighbours names an element, "
     "found -1 at entry 1"),
    ("areas", lambda a, *_: a[:-1], "areas must have shape (N,) = (6,), found shape (5,)"),
    ("areas", lambda a, *_: a.reshape(6, 1), "areas must have shape (N,) = (6,), found shape (6, 1)"),
    ("areas", lambda a, *_: _set(a.astype(np.int64), 4, 2**53 + 1),
     "areas entries must be exactly representable as float64, found 9007199254740993 at entry 4"),
    ("areas", lambda a, *_: _set(a.astype(">i8"), 1, -(2**62 + 1)),
     "areas entries must be exactly representable as float64, found -4611686018427387905 at "
     "entry 1"),
    ("areas", lambda a, *_: _set(a.astype(np.int64), 0, 2**63 - 1),
     "areas entries must be exactly representable as float64, found 9223372036854775807 at "
     "entry 0"),
    ("areas", lambda a, *_: a.astype(np.complex128),
     "areas must be a real array that converts to float64 without loss, found dtype complex128"),
    ("areas", lambda a, *_: a.astype(np.longdouble),
     "areas must be a real array that converts to float64 without loss, found dtype float128"),
    ("areas", lambda a, *_: a.astype(object),
     "areas must be a real array that converts to float64 without loss, found dtype object"),
    ("area.vertex_values", lambda a, *_: np.array(1.0),
     "area.vertex_values must be an array of shape (N, 2), two values per element, found "
     "shape ()"),
    ("area.vertex_values", lambda a, *_: a.reshape(-1),
     "area.vertex_values must be an array of shape (N, 2), two values per element, found "
     "shape (12,)"),
    ("area.vertex_values", lambda a, *_: np.ascontiguousarray(a.T),
     "area.vertex_values must be an array of shape (N, 2), two values per element, found "
     "shape (2, 6)"),
    ("area.boundary_values", lambda a, *_: a.reshape(2, 1),
     "area.boundary_values must have shape (B,), one value per boundary slot, found shape (2, 1)"),
    ("velocity.vertex_values", lambda a, *_: a[:, :1],
     "velocity.vertex_values must have shape (N, 2) = (6, 2) or (2*N,) = (12,), found shape "
     "(6, 1)"),
    ("discharge.vertex_values", lambda a, *_: np.ascontiguousarray(a.T),
     "discharge.vertex_values must have shape (N, 2) = (6, 2) or (2*N,) = (12,), found shape "
     "(2, 6)"),
    ("discharge.vertex_values", lambda a, *_: np.broadcast_to(1.0, (2**28, 2)),
     "discharge.vertex_values must have shape (N, 2) = (6, 2) or (2*N,) = (12,), found shape "
     "(268435456, 2)"),
    ("height.vertex_values", lambda a, *_: _set(a.astype(np.uint64), 3, 2**64 - 1),
     "height.vertex_values entries must be exactly representable as float64, found "
     "18446744073709551615 at entry 3"),
    ("width.boundary_values", lambda a, *_: np.ones(3),
     "width.boundary_values must have shape (B,) = (2,), as area.boundary_values, found shape "
     "(3,)"),
    ("elevation.boundary_values", lambda a, *_: _set(a.astype(np.int64), 1, 2**53 + 3),
     "elevation.boundary_values entries must be exactly representable as float64, found "
     "9007199254740995 at entry 1"),
    ("max_speed_array", lambda a, *_: a.astype(np.float32),
     "max_speed_array must be a float64 array, found dtype float32"),
    ("max_speed_array", lambda a, *_: np.zeros(7),
     "max_speed_array must have shape (N,) = (6,), found shape (7,)"),
    ("max_speed_array", lambda a, *_: np.zeros((6, 1)),
     "max_speed_array must have shape (N,) = (6,), found shape (6, 1)"),
    ("max_speed_array", _readonly,
     "max_speed_array must be a writeable, C-contiguous float64 array that the results are "
     "written into, found a read-only array"),
    ("area.explicit_update", lambda a, *_: np.zeros(12)[::2],
     "area.explicit_update must be a writeable, C-contiguous float64 array that the results are "
     "written into, found a non-contiguous array"),
    ("discharge.explicit_update", lambda a, *_: a.astype(">f8"),
     "discharge.explicit_update must be a writeable, C-contiguous float64 array that the results "
     "are written into, found a byte-swapped array"),
    ("discharge.explicit_update", lambda a, d, qs: qs[0].explicit_update,
     "area.explicit_update must not share memory with any other array of the call, "
     "found it overlapping discharge.explicit_update"),
    ("max_speed_array", lambda a, d, qs: qs[3].vertex_values.reshape(-1)[3:9],
     "max_speed_array must not share memory with any other array of the call, "
     "found it overlapping height.vertex_values"),
]


@pytest.mark.parametrize("attribute, change, message", MALFORMED,
                         ids=[f"{a}:{m[:40]}" for a, _, m in MALFORMED])
def test_malformed_domains_are_refused_before_anything_is_written(attribute, change, message):
    def body():
        domain, qs = chain(6, np.random.default_rng(13))
        _mutate(attribute, change)(domain, qs)
        before = [a.tobytes() for a in (qs[0].explicit_update, qs[1].explicit_update,
                                        domain.max_speed_array, qs[3].vertex_values)]
        try:
            compute(1.0, domain, *qs)
        except RuntimeError as error:
            after = [a.tobytes() for a in (qs[0].explicit_update, qs[1].explicit_update,
                                           domain.max_speed_array, qs[3].vertex_values)]
            return str(error), before == after
        return None, None

    text, untouched = run_in_child(body)
    assert text == "comp_flux_channel_ext: " + message
    assert untouched


@pytest.mark.parametrize("attribute, change", [
    ("neighbours", lambda a, *_: a.astype(np.int64)),
    ("neighbours", lambda a, *_: a.astype(np.int16)),
    ("neighbour_vertices", lambda a, *_: a.astype(np.uint8)),
    ("neighbour_vertices", lambda a, *_: np.asfortranarray(a)),
    ("areas", lambda a, *_: np.round(a * 4).astype(np.int32)),
    ("discharge.vertex_values", lambda a, *_: a.astype(np.float32)),
    ("elevation.vertex_values", lambda a, *_: np.asfortranarray(a)),
    ("height.vertex_values", _readonly),
    ("velocity.boundary_values", lambda a, *_: a.astype(np.float16)),
    ("width.vertex_values", lambda a, *_: np.ones((6, 2), dtype=np.int64)),
    # Integers that a double holds exactly, however wide their type.
    ("areas", lambda a, *_: _set(np.ones(6, dtype=np.int64), 2, 2**53)),
    ("areas", lambda a, *_: _set(np.ones(6, dtype=">u8"), 5, 2**63)),
    ("elevation.boundary_values", lambda a, *_: np.array([-(2**60), 3], dtype=np.int64)),
    ("neighbours", lambda a, *_: a.astype(">i8")),
    # Flat per-vertex arrays: entry 2k+e is end e of element k either way.
    ("neighbours", lambda a, *_: a.reshape(-1)),
    ("velocity.vertex_values", lambda a, *_: a.reshape(-1)),
    ("height.vertex_values", lambda a, *_: a.reshape(-1)[::-1].copy()[::-1]),
])
def test_lossless_input_conversions_give_the_converted_result(lib, attribute, change):
    domain, qs = chain(6, np.random.default_rng(14))
    _mutate(attribute, change)(domain, qs)
    given = [domain.neighbours, domain.neighbour_vertices, domain.areas] + \
        [q.vertex_values for q in qs] + [q.boundary_values for q in qs]
    snapshot = [g.copy() for g in given]
    dt = compute(1.0, domain, *qs)
    expected = direct_sweep(lib, 1.0, domain, qs)
    for got, want in zip(outputs(domain, qs), expected):
        assert_same_bits(got, want)
    assert dt == expected[3]
    for g, s in zip(given, snapshot):  # inputs are never changed, converted or not
        assert g.dtype == s.dtype and g.tobytes() == s.tobytes()


def test_arrays_of_the_kernels_types_are_used_without_a_copy():
    n = 20000
    domain, qs = chain(n, np.random.default_rng(15))
    # Read-only inputs too: a framework may well protect its mesh.
    for a in (domain.neighbours, domain.neighbour_vertices, domain.normals, domain.areas,
              *(q.vertex_values for q in qs), *(q.boundary_values for q in qs)):
        a.flags.writeable = False
    compute(1.0, domain, *qs)
    tracemalloc.start()
    try:
        compute(1.0, domain, *qs)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < 8 * n // 4  # far below one copy of any array of the call


def test_the_module_has_one_method_and_doc_strings_that_help_shows():
    public = [name for name in dir(channel_domain_ext) if not name.startswith("_")]
    assert public == ["compute_fluxes_channel_ext"]
    assert compute.__name__ == "compute_fluxes_channel_ext"
    assert str(inspect.signature(compute)) == (
        "(timestep, domain, area, discharge, elevation, height, velocity, width, /)")
    assert channel_domain_ext.__doc__.startswith(
        "Fluxes of one explicit finite-volume step of one-dimensional open-channel flow.\n")
    assert compute.__doc__.startswith(
        "Compute the fluxes of one explicit step and the Courant-limited time step.\n")
    # What it reads, writes, returns and raises.
    for words in ("neighbour_vertices", "boundary_values", "Writes, in place",
                  "area.explicit_update", "max_speed_array", "Returns", "Raises RuntimeError",
                  "KeyboardInterrupt", "RuntimeWarning"):
        assert words in compute.__doc__, words
    text = pydoc.render_doc(channel_domain_ext, renderer=pydoc.plaintext)
    assert "Fluxes of one explicit finite-volume step" in text
    assert ("compute_fluxes_channel_ext(timestep, domain, area, discharge, elevation, height, "
            "velocity, width, /)") in text
    assert "Compute the fluxes of one explicit step" in text
    assert "Print out" not in text


class Unreadable:
    """A setting whose conversion to float raises."""

    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error


# Who raises (a property of the domain or of a quantity, or a setting's
# __float__), what it raises, and how the call must end: "missing" (only an
# AttributeError), "through" (the same exception, unchanged) or the
# RuntimeError's text, with the raised exception as its cause.
RAISING = [
    ("g", AttributeError("gone"), "missing"),
    ("g", KeyboardInterrupt(), "through"),
    ("g", MemoryError("no room"), "through"),
    ("g", SystemExit(3), "through"),
    ("g", ValueError("bad g"), "the domain's g could not be read"),
    ("CFL", ZeroDivisionError("x"), "the domain's CFL could not be read"),
    ("float:h0", KeyboardInterrupt(), "through"),
    ("float:h0", MemoryError(), "through"),
    ("float:epsilon", ValueError("no"), "the domain's epsilon must be a real number, found "
     "Unreadable"),
    ("neighbours", AttributeError("gone"), "missing"),
    ("neighbours", KeyboardInterrupt(), "through"),
    ("normals", MemoryError(), "through"),
    ("areas", TypeError("t"), "areas could not be read"),
    ("max_speed_array", RuntimeError("r"), "max_speed_array could not be read"),
    ("height.vertex_values", KeyboardInterrupt(), "through"),
    ("width.boundary_values", LookupError("l"), "width.boundary_values could not be read"),
    ("discharge.explicit_update", MemoryError("m"), "through"),
    ("area.vertex_values", OSError("o"), "area.vertex_values could not be read"),
]


@pytest.mark.parametrize("where, error, outcome", RAISING,
                         ids=[f"{w}-{type(e).__name__}" for w, e, _ in RAISING])
def test_errors_raised_while_reading_attributes(lib, where, error, outcome):
    def body():
        domain, qs = chain(5, np.random.default_rng(16))
        written = outputs(domain, qs)  # the arrays themselves stay with the copies
        arrays = (qs[0].explicit_update, qs[1].explicit_update, domain.max_speed_array)
        if where.startswith("float:"):
            setattr(domain, where[len("float:"):], Unreadable(error))
        elif "." in where:
            owner_name, name = where.split(".")
            i = QUANTITIES.index(owner_name)
            qs[i] = raising(qs[i], name, error)
        else:
            domain = raising(domain, where, error)
        try:
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                compute(1.0, domain, *qs)
        except BaseException as raised:  # noqa: BLE001 - every kind is the point
            untouched = all(a.tobytes() == b.tobytes() for a, b in zip(arrays, written))
            return (type(raised).__name__, str(raised), raised is error,
                    raised.__cause__ is error, untouched, [])
        return ("ok", "", False, False, False, [str(w.message) for w in caught])

    kind, text, same, caused, untouched, warned = run_in_child(body)
    if outcome == "missing":
        if where == "g":  # a missing setting reads as 0.0 and warns
            assert (kind, warned) == ("ok", [
                "util_ext: get_python_double could not obtain double g.\n"])
        else:
            assert (kind, text) == (
                "RuntimeError", "util_ext: get_consecutive_array could not obtain python object")
    elif outcome == "through":
        assert (kind, same) == (type(error).__name__, True)
    else:
        assert (kind, text, caused) == ("RuntimeError", "comp_flux_channel_ext: " + outcome, True)
    if kind != "ok":
        assert untouched


def test_never_read_normals_are_neither_converted_nor_copied(lib):
    """A stride-0 giant of another type would take gigabytes if copied."""
    domain, qs = chain(6, np.random.default_rng(17))
    expected = direct_sweep(lib, 1.0, domain, qs)
    domain.normals = np.broadcast_to(np.float32(1.0), (2**28, 2))
    tracemalloc.start()
    try:
        dt = compute(1.0, domain, *qs)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < 1 << 16
    for got, want in zip(outputs(domain, qs), expected):
        assert_same_bits(got, want)
    assert dt == expected[3]
    domain.normals = "not an array"  # but the domain must still have normals as an array
    with pytest.raises(RuntimeError, match="could not obtain array"):
        compute(1.0, domain, *qs)


def test_the_exported_c_function_works_without_its_module_argument(lib):
    """Native callers may pass NULL for self; the module's names are then
    those of the module the interpreter has registered."""
    f = lib.compute_fluxes_channel_ext
    f.restype, f.argtypes = ctypes.py_object, [ctypes.c_void_p, ctypes.py_object]
    domain, qs = chain(9, np.random.default_rng(18))
    expected = direct_sweep(lib, 2.0, domain, qs)
    dt = f(None, (2.0, domain, *qs))
    for got, want in zip(outputs(domain, qs), expected):
        assert_same_bits(got, want)
    assert dt == expected[3]
