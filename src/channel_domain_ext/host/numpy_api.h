// The one place where NumPy's C API is configured for this extension.
//
// Every file that touches Python or NumPy includes this header. Exactly one
// file (module.cpp, which binds the API table at import) defines
// CHANNEL_NUMPY_API_OWNER first; all others see the table as extern.
#ifndef CHANNEL_NUMPY_API_H
#define CHANNEL_NUMPY_API_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// C-API floor: the oldest NumPy this extension runs on. Keep in step with the
// runtime floor `numpy>=1.23` in pyproject.toml; the headers are NumPy 2.x.
#define NPY_TARGET_VERSION NPY_1_23_API_VERSION
#define NPY_NO_DEPRECATED_API NPY_1_23_API_VERSION

// The table of NumPy's functions, bound once at import; private to the
// library (NumPy marks it hidden).
#define PY_ARRAY_UNIQUE_SYMBOL PyArray_API
#ifndef CHANNEL_NUMPY_API_OWNER
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#endif
