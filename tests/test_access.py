"""The exported attribute access routines, called as C functions."""

import ctypes
import sys
from types import SimpleNamespace

import numpy as np
import pytest


@pytest.fixture(scope="module")
def access(lib):
    decref = ctypes.pythonapi.Py_DecRef
    decref.argtypes = [ctypes.py_object]

    def owning(f):
        # ctypes takes a py_object result as borrowed; these routines return a
        # new reference, which the wrapper hands over to Python.
        def call(*args):
            address = f(*args)
            result = ctypes.cast(address, ctypes.py_object).value
            decref(result)
            return result
        return call

    routines = {}
    for name, restype in [("get_consecutive_array", ctypes.c_void_p),
                          ("get_python_double", ctypes.c_double),
                          ("get_python_integer", ctypes.c_int32),
                          ("get_python_object", ctypes.c_void_p)]:
        f = getattr(lib, name)
        f.argtypes = [ctypes.py_object, ctypes.c_char_p]
        f.restype = restype
        routines[name] = owning(f) if restype is ctypes.c_void_p else f
    return SimpleNamespace(**routines)


def test_a_contiguous_array_comes_back_as_itself_with_one_more_reference(access):
    owner = SimpleNamespace(values=np.arange(6.0).reshape(3, 2))
    # Counts are taken before asserting: assertion rewriting holds references.
    before = sys.getrefcount(owner.values)
    result = access.get_consecutive_array(owner, b"values")
    during = sys.getrefcount(owner.values)
    same = result is owner.values
    del result
    after = sys.getrefcount(owner.values)
    assert (same, during, after) == (True, before + 1, before)


def test_a_strided_array_comes_back_as_a_contiguous_copy_of_its_type(access):
    owner = SimpleNamespace(values=np.arange(12, dtype=np.int16)[::3])
    result = access.get_consecutive_array(owner, b"values")
    assert result is not owner.values
    assert result.dtype == np.int16 and result.flags.c_contiguous
    np.testing.assert_array_equal(result, owner.values)


@pytest.mark.parametrize("owner, line, message", [
    (SimpleNamespace(), "util_ext: get_consecutive_array could not obtain python object values\n",
     "util_ext: get_consecutive_array could not obtain python object"),
    (SimpleNamespace(values=[1.0, 2.0]),
     "util_ext: get_consecutive_array could not obtain array object values \n",
     "util_ext: get_consecutive_array could not obtain array"),
])
def test_get_consecutive_array_failures(access, capfd, owner, line, message):
    with pytest.raises(RuntimeError) as info:
        access.get_consecutive_array(owner, b"values")
    assert str(info.value) == message
    assert info.value.__context__ is None  # the lookup's own error was replaced
    assert capfd.readouterr().out == line


def test_scalar_reads_release_their_reference(access):
    owner = SimpleNamespace(x=12345.5, n=2**31 - 1)
    counts = sys.getrefcount(owner.x), sys.getrefcount(owner.n)
    values = access.get_python_double(owner, b"x"), access.get_python_integer(owner, b"n")
    same = access.get_python_object(owner, b"x") is owner.x
    after = sys.getrefcount(owner.x), sys.getrefcount(owner.n)
    assert values == (12345.5, 2**31 - 1)
    assert same
    assert after == counts


@pytest.mark.parametrize("routine, message", [
    ("get_python_double", "util_ext: get_python_double could not obtain double depth.\n"),
    ("get_python_integer", "util_ext: get_python_integer could not obtain double depth.\n"),
    ("get_python_object", "util_ext: get_python_object could not obtain object"),
])
def test_scalar_and_object_failures(access, capfd, routine, message):
    with pytest.raises(RuntimeError) as info:
        getattr(access, routine)(SimpleNamespace(), b"depth")
    assert str(info.value) == message
    assert capfd.readouterr().out == ""


def test_a_long_name_is_cut_to_the_message_buffer(access):
    with pytest.raises(RuntimeError) as info:
        access.get_python_double(SimpleNamespace(), b"x" * 200)
    text = str(info.value)
    assert text.startswith("util_ext: get_python_double could not obtain double xxx")
    assert len(text.encode()) == 79


def test_an_integer_beyond_32_bits_is_refused_not_wrapped(access):
    with pytest.raises(OverflowError):
        access.get_python_integer(SimpleNamespace(n=2**31), b"n")
    with pytest.raises(OverflowError):
        access.get_python_integer(SimpleNamespace(n=-2**31 - 1), b"n")
    assert access.get_python_integer(SimpleNamespace(n=-2**31), b"n") == -2**31
