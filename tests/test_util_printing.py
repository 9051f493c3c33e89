"""The exported array printers, called through ctypes.

The printers write through C stdio and leave the buffer unflushed, so every
capture flushes C stdio itself before reading file descriptor 1."""

import ctypes
import mmap
import os
import subprocess
import sys
import textwrap
from ctypes import POINTER, c_char_p, c_double, c_int, c_int32

import numpy as np
import pytest

libc = ctypes.CDLL(None)
libc.fflush.argtypes = [ctypes.c_void_p]


@pytest.fixture(scope="module")
def c(lib):
    """Private prototypes, so that no other test's argtypes interfere. The
    array-object printers take the array as a Python object."""

    def flat(name, element):
        return ctypes.CFUNCTYPE(None, c_char_p, POINTER(element), c_int, c_int)((name, lib))

    def numeric(name):
        return ctypes.PYFUNCTYPE(None, ctypes.py_object)((name, lib))

    class C:
        print_double_array = flat("print_double_array", c_double)
        print_int_array = flat("print_int_array", c_int32)
        print_long_array = flat("print_long_array", c_int32)
        print_numeric_array = numeric("print_numeric_array")
        print_numeric_vector = numeric("print_numeric_vector")

    return C


@pytest.fixture
def output(capfd):
    """output(call) runs call() and returns what it wrote to stdout."""

    def run(call):
        libc.fflush(None)
        capfd.readouterr()
        call()
        libc.fflush(None)
        return capfd.readouterr().out

    return run


def print_flat(c, printer, label, values, rows, columns):
    element = c_double if printer == "print_double_array" else c_int32
    data = (element * max(len(values), 1))(*values)
    getattr(c, printer)(label.encode(), data, rows, columns)


# --- flat printers ----------------------------------------------------------

FLAT_CASES = [
    ("print_double_array", "x", [1, 2.5, 3, 4, 5, 6], 2, 3, "x = [[1 2.5 3 ]\n[4 5 6 ]]\n"),
    ("print_double_array", "x", [1, 2.5, 3, 4, 5, 6], 3, 2, "x = [[1 2.5 ]\n[3 4 ]\n[5 6 ]]\n"),
    ("print_double_array", "x", [1.0], 0, 3, "x = []\n"),
    ("print_double_array", "x", [1.0], -2, 3, "x = []\n"),
    ("print_double_array", "v", [0.1, -0.0, 1e20, 1234567.0], 1, 4, "v = [[0.1 -0 1e+20 1.23457e+06 ]]\n"),
    ("print_double_array", "", [7.0], 1, 1, " = [[7 ]]\n"),
    # only the first rows * columns elements are read
    ("print_double_array", "x", [1, 2, 3, 99], 1, 3, "x = [[1 2 3 ]]\n"),
    ("print_int_array", "n", [5], 1, 0, "n = [[]]\n"),
    ("print_int_array", "n", [5], 2, 0, "n = [[]\n[]]\n"),
    ("print_int_array", "n", [5], 2, -1, "n = [[]\n[]]\n"),
]

# Both integer printers read 32-bit elements: a 64-bit read of (-1, 7) would
# show one large number instead.
INT_CASES = [
    ("k", [-1, 7], 1, 2, "k = [[-1 7 ]]\n"),
    ("m", [-(2**31), 2**31 - 1, 0, 3, -4, 12], 3, 2, "m = [[-2147483648 2147483647 ]\n[0 3 ]\n[-4 12 ]]\n"),
    ("z", [1, 2], 0, 2, "z = []\n"),
]


@pytest.mark.parametrize(
    ("printer", "label", "values", "rows", "columns", "expected"),
    FLAT_CASES
    + [("print_int_array", *case) for case in INT_CASES]
    + [("print_long_array", *case) for case in INT_CASES],
)
def test_flat_printers(c, output, printer, label, values, rows, columns, expected):
    assert output(lambda: print_flat(c, printer, label, values, rows, columns)) == expected


# --- array-object printers --------------------------------------------------


def grid(rows, columns):
    return np.arange(rows * columns, dtype=np.float64).reshape(rows, columns)


def expected_matrix(rows):
    return "".join("".join(f"{v:f} " for v in row) + "\n" for row in rows) + "\n"


def expected_vector(values):
    return "".join(f"{v:f} " for v in values) + "\n"


def three_d():
    return np.arange(24, dtype=np.float64).reshape(2, 3, 4)


MATRIX_CASES = [
    pytest.param(np.array([[1.0, 2.0], [3.0, 4.0]]), "1.000000 2.000000 \n3.000000 4.000000 \n\n", id="2x2"),
    pytest.param(np.zeros((0, 3)), "\n", id="no-rows"),
    pytest.param(np.zeros((2, 0)), "\n\n\n", id="no-columns"),
    pytest.param(np.array([[-0.5, 1e-7, 123456.25]]), "-0.500000 0.000000 123456.250000 \n\n", id="format"),
    pytest.param(grid(2, 3).T, expected_matrix([[0, 3], [1, 4], [2, 5]]), id="transposed"),
    pytest.param(np.asfortranarray(grid(3, 2)), expected_matrix([[0, 1], [2, 3], [4, 5]]), id="fortran"),
    pytest.param(grid(4, 5)[::2, 1::3], expected_matrix([[1, 4], [11, 14]]), id="sliced"),
    pytest.param(grid(2, 3)[::-1, ::-1], expected_matrix([[5, 4, 3], [2, 1, 0]]), id="reversed"),
    pytest.param(np.broadcast_to(np.array([1.0, 2.0]), (3, 2)), expected_matrix([[1, 2]] * 3), id="zero-stride"),
    # only the first two dimensions are walked: element (i, j, 0)
    pytest.param(three_d(), expected_matrix(three_d()[:, :, 0]), id="three-d"),
]


@pytest.mark.parametrize(("array", "expected"), MATRIX_CASES)
def test_print_numeric_array(c, output, array, expected):
    before = array.copy()
    assert output(lambda: c.print_numeric_array(array)) == expected
    assert np.array_equal(array, before)


VECTOR_CASES = [
    pytest.param(np.array([0.5, -1.0]), "0.500000 -1.000000 \n", id="plain"),
    pytest.param(np.zeros(0), "\n", id="empty"),
    pytest.param(np.arange(7.0)[::2], expected_vector([0, 2, 4, 6]), id="every-other"),
    pytest.param(np.arange(4.0)[::-1], expected_vector([3, 2, 1, 0]), id="reversed"),
    pytest.param(grid(3, 4)[:, 1], expected_vector([1, 5, 9]), id="column"),
    # only the first dimension is walked: element (i, 0)
    pytest.param(grid(3, 4), expected_vector([0, 4, 8]), id="two-d"),
]


@pytest.mark.parametrize(("vector", "expected"), VECTOR_CASES)
def test_print_numeric_vector(c, output, vector, expected):
    assert output(lambda: c.print_numeric_vector(vector)) == expected


def test_array_printers_follow_strides_beyond_32_bits(c, output):
    """A stride of 2**32 + 8 bytes cut to 32 bits would read the neighbour of
    the first element instead of the far one. The mapping is lazily backed:
    only the two touched pages get memory."""
    step = 2**29 + 1  # elements: 8 * step = 2**32 + 8 bytes
    try:
        backing = mmap.mmap(-1, 8 * (step + 2))
    except (OverflowError, OSError, ValueError):
        pytest.skip("cannot map 4 GiB of address space here")
    try:
        base = np.frombuffer(backing, dtype=np.float64)
        base[0], base[1], base[step], base[step + 1] = 1.5, -9.0, 2.5, 4.0
        vector = base[::step]
        matrix = np.lib.stride_tricks.as_strided(base, shape=(2, 2), strides=(8, 2**32 + 8))
        assert vector.strides == (2**32 + 8,)
        got_vector = output(lambda: c.print_numeric_vector(vector))
        got_matrix = output(lambda: c.print_numeric_array(matrix))
        del base, vector, matrix  # release the buffer before closing the map
    finally:
        try:
            backing.close()
        except BufferError:
            pass  # an assertion above left a view alive
    assert got_vector == "1.500000 2.500000 \n"
    assert got_matrix == expected_matrix([[1.5, 2.5], [-9.0, 4.0]])


# --- buffering --------------------------------------------------------------

CHILD = textwrap.dedent(
    """
    import ctypes, os, sys
    import numpy as np
    import channel_domain_ext
    lib = ctypes.PyDLL(channel_domain_ext.__file__)
    values = (ctypes.c_int32 * 2)(-1, 7)
    lib.print_int_array(b"k", values, 1, 2)
    lib.print_numeric_vector(ctypes.py_object(np.array([0.5])))
    if sys.argv[1] == "flush":
        ctypes.CDLL(None).fflush(None)
    os._exit(0)  # leaves without flushing C stdio
    """
)


@pytest.mark.parametrize(("mode", "expected"), [("flush", b"k = [[-1 7 ]]\n0.500000 \n"), ("no-flush", b"")])
def test_printers_leave_stdout_unflushed(mode, expected):
    """In a child whose stdout is a pipe (fully buffered), output appears only
    when the caller flushes; the flushing run shows the setup works. An
    unbuffered interpreter would make C stdio unbuffered too, so the child
    runs without PYTHONUNBUFFERED."""
    env = {key: value for key, value in os.environ.items() if key != "PYTHONUNBUFFERED"}
    result = subprocess.run(
        [sys.executable, "-c", CHILD, mode], capture_output=True, check=True, timeout=60, env=env
    )
    assert result.stdout == expected
