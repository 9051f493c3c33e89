"""Import-time binding of NumPy's C-API table, and what the library exports."""

import shutil
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

import channel_domain_ext

EXPORTED = {
    "PyInit_channel_domain_ext", "compute_fluxes_channel_ext", "_compute_fluxes_channel_ext",
    "_flux_function_channel", "_compute_speed", "_gradient", "_gradient2", "_limit_old",
    "max", "min", "get_consecutive_array", "get_python_double", "get_python_integer",
    "get_python_object", "print_double_array", "print_int_array", "print_long_array",
    "print_numeric_array", "print_numeric_vector", "pi",
}

# Runs before the module is imported in a fresh interpreter: `core` is NumPy's
# core extension module, which publishes the table as _ARRAY_API.
PRELUDE = """
import importlib, sys
try:
    core = importlib.import_module("numpy._core._multiarray_umath")
except ModuleNotFoundError:
    core = importlib.import_module("numpy.core._multiarray_umath")
"""

# A call that needs NumPy's table for its first array fetch.
CALL = """
from types import SimpleNamespace as NS
domain = NS(epsilon=1e-6, g=9.8, h0=0.0, CFL=1.0, neighbours=None)
q = NS()
try:
    channel_domain_ext.compute_fluxes_channel_ext(1.0, domain, q, q, q, q, q, q)
except RuntimeError as error:
    print("raised:", error)
"""


def run_python(code):
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                            capture_output=True, text=True, timeout=60)
    return result.returncode, result.stdout, result.stderr


@pytest.mark.parametrize("tamper", [
    "del core._ARRAY_API",
    "core._ARRAY_API = 42",
    "core._ARRAY_API = memoryview(b'not a capsule')",
])
def test_a_table_that_is_absent_or_not_a_capsule_leaves_every_fetch_failing(tamper):
    code, out, err = run_python(PRELUDE + tamper + "\nimport channel_domain_ext\n" + CALL)
    assert code == 0, err
    assert out == ("util_ext: get_consecutive_array could not obtain array object neighbours \n"
                   "raised: util_ext: get_consecutive_array could not obtain array\n")


def test_without_numpy_the_import_fails_with_numpys_error():
    code, out, err = run_python("""
        import sys
        sys.modules["numpy"] = None
        try:
            import channel_domain_ext
        except ImportError as error:
            print(type(error).__name__, "numpy" in str(error))
        """)
    assert code == 0, err
    assert out == "ModuleNotFoundError True\n"


# A stand-in table: a capsule over an array of function pointers of which only
# the version queries are filled in.
FAKE_TABLE = """
import ctypes
real = ctypes.pythonapi.PyCapsule_GetPointer
real.restype, real.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
table = ctypes.cast(real(core._ARRAY_API, None), ctypes.POINTER(ctypes.c_void_p))
query = ctypes.CFUNCTYPE(ctypes.c_uint)
abi = query(lambda: {abi})
feature = query(lambda: {feature})
fake = (ctypes.c_void_p * 400)(*[table[i] for i in range(400)])
fake[0] = ctypes.cast(abi, ctypes.c_void_p)
fake[211] = ctypes.cast(feature, ctypes.c_void_p)
new = ctypes.pythonapi.PyCapsule_New
new.restype, new.argtypes = ctypes.py_object, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
core._ARRAY_API = new(ctypes.cast(fake, ctypes.c_void_p), None, None)
try:
    import channel_domain_ext
except ImportError as error:
    print(error)
"""


@pytest.mark.parametrize("abi, feature, message", [
    ("0x7f000000", "0x10",
     "channel_domain_ext was built for NumPy ABI version 0x2000000, but the installed NumPy "
     "has ABI version 0x7f000000"),
    ("0x1000009", "0x9",
     "channel_domain_ext needs NumPy C-API version 0x10 or later, but the installed NumPy has "
     "C-API version 0x9"),
])
def test_a_numpy_too_new_or_too_old_fails_the_import_naming_both_versions(abi, feature, message):
    code, out, err = run_python(PRELUDE + FAKE_TABLE.format(abi=abi, feature=feature))
    assert code == 0, err
    assert out == message + "\n"


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm from binutils")
def test_the_library_exports_exactly_its_c_routines():
    listing = subprocess.run(["nm", "-D", "--defined-only", channel_domain_ext.__file__],
                             capture_output=True, text=True, check=True).stdout
    symbols = {line.split()[-1]: line.split()[-2] for line in listing.splitlines() if line.strip()}
    assert set(symbols) == EXPORTED
    assert symbols["pi"] == "R"  # read-only data


HEADER_DIR = Path(__file__).resolve().parents[1] / "src" / "channel_domain_ext" / "host"

# A C consumer of the exported header that uses a routine of each kind, with
# NumPy's headers included before or after it.
CONSUMER = """
{define}
{first}
{second}

PyObject *use(PyObject *o, PyArrayObject *a, const int32_t *links)
{{
    double dqdx, dqdy;
    print_numeric_array(a);
    print_int_array("links", links, 2, 2);
    _gradient2(0.0, 0.0, 1.0, 0.0, 1.0, 2.0, &dqdx, &dqdy);
    if (max(get_python_double(o, "g"), pi) > min(dqdx, dqdy)) {{
        return get_python_object(o, "areas");
    }}
    return get_consecutive_array(o, "areas");
}}
"""
NUMPY = "#include <Python.h>\n#include <numpy/arrayobject.h>"
UTIL = '#include "util_ext.h"'


@pytest.mark.skipif(shutil.which("cc") is None, reason="needs a C compiler")
@pytest.mark.parametrize("define", ["", "#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION",
                                    "#define NPY_NO_DEPRECATED_API 0x00000006"],
                         ids=["deprecated API", "no deprecated API", "older than 1.7"])
@pytest.mark.parametrize("numpy_first", [True, False], ids=["numpy first", "util_ext first"])
def test_util_ext_h_compiles_in_a_c_consumer(tmp_path, define, numpy_first):
    import numpy

    source = tmp_path / "consumer.c"
    first, second = (NUMPY, UTIL) if numpy_first else (UTIL, NUMPY)
    source.write_text(CONSUMER.format(define=define, first=first, second=second))
    result = subprocess.run(
        ["cc", "-std=c11", "-Wall", "-Wextra", "-Werror", "-Wno-cpp", "-Wno-unused-function",
         f"-I{HEADER_DIR}", f"-I{sysconfig.get_paths()['include']}", f"-I{numpy.get_include()}",
         "-c", str(source), "-o", str(tmp_path / "consumer.o")],
        capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
