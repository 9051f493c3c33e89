/*
 * util_ext: the routines that channel_domain_ext exports for other native
 * modules of the framework.
 *
 *  - access routines: read a named attribute of a Python object as a
 *    contiguous NumPy array, a double, an integer or the object itself;
 *    on failure they set a RuntimeError ("util_ext: ...") and return a
 *    neutral value (NULL, 0.0, 0);
 *  - numeric helpers: ordered max/min, gradients through three points and
 *    along a segment, velocity from momentum, a three-vertex limiter, pi;
 *  - printers of flat arrays and of NumPy array objects to standard output.
 *
 * A plain C header: it needs neither Python.h nor NumPy's headers, and its
 * forward declarations agree with theirs. All names are undecorated.
 */
#ifndef UTIL_EXT_H
#define UTIL_EXT_H

#include <stdint.h>

#define UTIL_EXT_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _object PyObject;
/* NumPy names its array struct by the deprecated-API setting: the full
 * struct tagPyArrayObject_fields without NPY_NO_DEPRECATED_API or with one
 * older than 1.7 (7), the opaque struct tagPyArrayObject otherwise. The same
 * typedef is declared here (C11 and C++ allow the repeat); when NumPy's
 * headers come first, theirs stands. Included before NumPy's headers, a
 * setting such as NPY_1_7_API_VERSION, not yet defined then, reads as 0 and
 * counts as 1.7 or later, which every named API version is. */
#if !defined(NUMPY_CORE_INCLUDE_NUMPY_NDARRAYTYPES_H_) && !defined(NDARRAYTYPES_H)
#if !defined(NPY_NO_DEPRECATED_API) ||                                                          \
    (NPY_NO_DEPRECATED_API + 0 > 0 && NPY_NO_DEPRECATED_API + 0 < 0x00000007)
typedef struct tagPyArrayObject_fields PyArrayObject;
#else
typedef struct tagPyArrayObject PyArrayObject;
#endif
#endif

/* Attribute access. The array and object routines return a new reference. */
UTIL_EXT_EXPORT PyObject *get_consecutive_array(PyObject *o, const char *name);
UTIL_EXT_EXPORT double get_python_double(PyObject *o, const char *name);
UTIL_EXT_EXPORT int32_t get_python_integer(PyObject *o, const char *name);
UTIL_EXT_EXPORT PyObject *get_python_object(PyObject *o, const char *name);

/* Numeric helpers. max/min return the first argument only when it is
 * strictly greater (less); otherwise, NaN and equal values included, the
 * second. */
UTIL_EXT_EXPORT double max(double x, double y);
UTIL_EXT_EXPORT double min(double x, double y);
UTIL_EXT_EXPORT int _gradient(double x0, double y0, double x1, double y1, double x2, double y2,
                              double q0, double q1, double q2, double *dqdx, double *dqdy);
UTIL_EXT_EXPORT int _gradient2(double x0, double y0, double x1, double y1, double q0, double q1,
                               double *dqdx, double *dqdy);
UTIL_EXT_EXPORT double _compute_speed(double *uh, double *h, double epsilon, double h0);
UTIL_EXT_EXPORT void _limit_old(int N, double beta, double *qc, double *qv, double *qmin,
                                double *qmax);
/* The 15-digit decimal 3.14159265358979, not the double nearest to pi. */
UTIL_EXT_EXPORT extern const double pi;

/* Printers (standard output, not flushed). print_long_array reads 32-bit
 * elements, like print_int_array. */
UTIL_EXT_EXPORT void print_double_array(const char *name, const double *array, int n, int m);
UTIL_EXT_EXPORT void print_int_array(const char *name, const int32_t *array, int n, int m);
UTIL_EXT_EXPORT void print_long_array(const char *name, const int32_t *array, int n, int m);
UTIL_EXT_EXPORT void print_numeric_array(PyArrayObject *x);
UTIL_EXT_EXPORT void print_numeric_vector(PyArrayObject *x);

#ifdef __cplusplus
}
#endif

#endif /* UTIL_EXT_H */
