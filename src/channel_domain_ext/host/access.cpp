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

void set_missing_scalar(const char *format, const char *name)
{
    char message[message_size];
    std::snprintf(message, sizeof message, format, name);
    PyErr_SetString(PyExc_RuntimeError, message);
}

const char *const missing_double = "util_ext: get_python_double could not obtain double %s.\n";

// Converts and releases `attribute`. A failed conversion leaves its error
// pending; `*o_type_name`, when asked for, then names the attribute's type.
double to_double(PyObject *attribute, bool *o_failed, const char **o_type_name)
{
    const double value = PyFloat_AsDouble(attribute);
    *o_failed = value == -1.0 && PyErr_Occurred();
    if (*o_failed && o_type_name != nullptr) {
        // The owner still holds the attribute, so its type outlives the call.
        *o_type_name = Py_TYPE(attribute)->tp_name;
    }
    Py_DECREF(attribute);
    return value;
}

} // namespace

namespace channel_host {

namespace {

void report_array_failure(const char *printed, const char *format, const char *name,
                          const char *raised)
{
    std::fputs(printed, stdout);
    std::printf(format, name);
    std::fflush(stdout);
    PyErr_SetString(PyExc_RuntimeError, raised);
}

} // namespace

void report_missing_array(const char *name)
{
    report_array_failure("util_ext: get_consecutive_array could not obtain python object", " %s\n",
                         name, "util_ext: get_consecutive_array could not obtain python object");
}

void report_unconvertible_array(const char *name)
{
    report_array_failure("util_ext: get_consecutive_array could not obtain array object",
                         " %s \n", name, "util_ext: get_consecutive_array could not obtain array");
}

read_status read_double(PyObject *o, PyObject *name, const char *text, double *o_value,
                        const char **o_type_name)
{
    *o_value = 0.0;
    PyObject *attribute = PyObject_GetAttr(o, name);
    if (attribute == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return read_status::failed;
        }
        set_missing_scalar(missing_double, text);
        return read_status::missing;
    }
    bool failed;
    const double value = to_double(attribute, &failed, o_type_name);
    if (failed) {
        return read_status::not_a_number;
    }
    *o_value = value;
    return read_status::ok;
}

} // namespace channel_host

extern "C" PyObject *get_consecutive_array(PyObject *o, const char *name)
{
    PyObject *attribute = PyObject_GetAttrString(o, name);
    if (attribute == nullptr) {
        channel_host::report_missing_array(name);
        return nullptr;
    }

    // Without NumPy's table, or for anything that is not an array, there is
    // no element type to keep: both go the way of a failed conversion.
    //
    // This is PyArray_ContiguousFromObject without its demand for a writeable
    // result: that demand would copy every read-only input on every call. A
    // contiguous array, read-only or not, comes back as itself.
    PyObject *array = nullptr;
    if (PyArray_API != nullptr && PyArray_Check(attribute)) {
        PyArrayObject *given = reinterpret_cast<PyArrayObject *>(attribute);
        array = PyArray_FromAny(attribute, PyArray_DescrFromType(PyArray_TYPE(given)), 0, 0,
                                NPY_ARRAY_IN_ARRAY | NPY_ARRAY_ENSUREARRAY, nullptr);
    }
    Py_DECREF(attribute);
    if (array != nullptr) {
        return array;
    }
    channel_host::report_unconvertible_array(name);
    return nullptr;
}

extern "C" double get_python_double(PyObject *o, const char *name)
{
    PyObject *attribute = PyObject_GetAttrString(o, name);
    if (attribute == nullptr) {
        set_missing_scalar(missing_double, name);
        return 0.0;
    }
    bool failed;
    return to_double(attribute, &failed, nullptr);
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
