/*
 * Turns the pending Python error into a single exception instance and chains it beneath a new
 * RuntimeError. The wrapping step takes the old error first, so none is pending while the text and
 * the new exception are built.
 */
#include "host/errors.hpp"

#include <cstdarg>

namespace channel_host {

PyObject *take_pending_error()
{
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *error, *traceback;
    PyErr_Fetch(&type, &error, &traceback);
    PyErr_NormalizeException(&type, &error, &traceback);
    // The fetched traceback is separate from the instance and would be lost at the release below.
    if (traceback != nullptr && error != nullptr) {
        PyException_SetTraceback(error, traceback);
    }
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return error;
#endif
}

bool pending_error_passes_through()
{
    // PyErr_ExceptionMatches needs an error to be pending, so callers must have one.
    return !PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError);
}

void raise_from_pending(const char *format, ...)
{
    PyObject *cause = take_pending_error();
    va_list vargs;
    va_start(vargs, format);
    PyObject *text = PyUnicode_FromFormatV(format, vargs);
    va_end(vargs);
    if (text == nullptr) {
        // The formatting failure is now pending and replaces the error taken above.
        Py_XDECREF(cause);
        return;
    }
    PyObject *error = PyObject_CallOneArg(PyExc_RuntimeError, text);
    Py_DECREF(text);
    if (error == nullptr) {
        Py_XDECREF(cause);
        return;
    }
    if (cause != nullptr) {
        Py_INCREF(cause);
        PyException_SetContext(error, cause); // steals the new reference
        PyException_SetCause(error, cause);   // steals the reference
    }
    PyErr_SetObject(PyExc_RuntimeError, error);
    Py_DECREF(error);
}

} // namespace channel_host
