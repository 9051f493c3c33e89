// Reading attributes of Python objects for native code: as a contiguous NumPy
// array, a double, an integer or the object itself. Failures set a
// RuntimeError whose text begins "util_ext: " and give a neutral value; only
// the array routine also reports on standard output.
#include "host/access.hpp"
#include "host/util_ext.h"

#include <cstdint>
#include <cstdio>

namespace {

// Room for the scalar routines' messages, terminator included. Longer
// attribute names are cut to fit.
constexpr std::size_t message_size = 80;

void report_array_failure(const char *printed, const char *format, const char *name,
                          const char *raised)
{
    std::fputs(printed, stdout);
    std::printf(format, name);
    std::fflush(stdout);
    PyErr_SetString(PyExc_RuntimeError, raised);
}

void set_missing_scalar(const char *format, const char *name)
{
    char message[message_size];
    std::snprintf(message, sizeof message, format, name);
    PyErr_SetString(PyExc_RuntimeError, message);
}

} // namespace

namespace channel_host {

read_status read_double(PyObject *o, const char *name, double *o_value, const char **o_type_name)
{
    PyObject *attribute = PyObject_GetAttrString(o, name);
    if (attribute == nullptr) {
        set_missing_scalar("util_ext: get_python_double could not obtain double %s.\n", name);
        *o_value = 0.0;
        return read_status::missing;
    }
    const double value = PyFloat_AsDouble(attribute);
    const bool failed = value == -1.0 && PyErr_Occurred();
    if (failed && o_type_name != nullptr) {
        // The owner still holds the attribute, so its type outlives the call.
        *o_type_name = Py_TYPE(attribute)->tp_name;
    }
    Py_DECREF(attribute);
    *o_value = value;
    return failed ? read_status::not_a_number : read_status::ok;
}

PyObject *fetch_consecutive_array(PyObject *o, const char *name, bool *o_in_place)
{
    PyObject *attribute = PyObject_GetAttrString(o, name);
    if (attribute == nullptr) {
        report_array_failure("util_ext: get_consecutive_array could not obtain python object",
                             " %s\n", name,
                             "util_ext: get_consecutive_array could not obtain python object");
        return nullptr;
    }

    // Without NumPy's table, or for anything that is not an array, there is
    // no element type to keep: both go the way of a failed conversion.
    //
    // This is PyArray_ContiguousFromObject without its demand for a writeable
    // result: that demand would copy every read-only input on every call. A
    // contiguous array, read-only or not, comes back as itself; whether an
    // output may be written is the caller's to check.
    PyObject *array = nullptr;
    if (PyArray_API != nullptr && PyArray_Check(attribute)) {
        PyArrayObject *given = reinterpret_cast<PyArrayObject *>(attribute);
        array = PyArray_FromAny(attribute, PyArray_DescrFromType(PyArray_TYPE(given)), 0, 0,
                                NPY_ARRAY_IN_ARRAY | NPY_ARRAY_ENSUREARRAY, nullptr);
        if (array != nullptr && o_in_place != nullptr) {
            *o_in_place = PyArray_DATA(reinterpret_cast<PyArrayObject *>(array)) ==
                          PyArray_DATA(given);
        }
    }
    Py_DECREF(attribute);
    if (array != nullptr) {
        return array;
    }
    report_array_failure("util_ext: get_consecutive_array could not obtain array object",
                         " %s \n", name, "util_ext: get_consecutive_array could not obtain array");
    return nullptr;
}

} // namespace channel_host

extern "C" PyObject *get_consecutive_array(PyObject *o, const char *name)
{
    return channel_host::fetch_consecutive_array(o, name, nullptr);
}

extern "C" double get_python_double(PyObject *o, const char *name)
{
    double value;
    channel_host::read_double(o, name, &value);
    return value;
}

extern "C" int32_t get_python_integer(PyObject *o, const char *name)
{
    PyObject *attribute = PyObject_GetAttrString(o, name);
    if (attribute == nullptr) {
        set_missing_scalar("util_ext: get_python_integer could not obtain double %s.\n", name);
        return 0;
    }
    long value = PyLong_AsLong(attribute);
    Py_DECREF(attribute);
    // A value beyond 32 bits is refused the way the conversion refuses one
    // beyond a C long, rather than wrapped.
    if (value > INT32_MAX || value < INT32_MIN) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to a 32-bit C integer");
        value = -1;
    }
    return static_cast<int32_t>(value);
}

extern "C" PyObject *get_python_object(PyObject *o, const char *name)
{
    PyObject *attribute = PyObject_GetAttrString(o, name);
    if (attribute == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "util_ext: get_python_object could not obtain object");
    }
    return attribute;
}
