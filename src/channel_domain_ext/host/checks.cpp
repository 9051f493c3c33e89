// Checks of the arrays of one flux call, before the kernel reads or writes
// anything. The kernel trusts every index and size it is given; a wrong one
// would read or write outside the arrays, an array of another layout would be
// misread, a conversion that rounds would change the results, and an output
// that is silently a copy would lose them. So every failure here is a
// RuntimeError that names the attribute, what was expected and what was
// found.
//
// The order of the work bounds what hostile input can cost: first every
// shape, element type and output storage is checked without reading any
// data, so that the outputs (real, writeable memory of N entries each) bound
// what may be converted; then the values that a conversion could change are
// checked and only then copied; `normals`, never read, is never touched.
#include "host/call_arrays.hpp"

#include <cstdint>
#include <limits>
#include <type_traits>

namespace channel_host {

namespace {

bool fail_found_dtype(const call_arrays &arrays, int slot, const char *expected)
{
    PyErr_Format(PyExc_RuntimeError, "comp_flux_channel_ext: %s must be %s, found dtype %S",
                 call_arrays::label(slot), expected,
                 reinterpret_cast<PyObject *>(PyArray_DESCR(arrays.array(slot))));
    return false;
}

// The array's shape as a tuple, for messages.
PyObject *shape_of(PyArrayObject *a)
{
    PyObject *shape = PyTuple_New(PyArray_NDIM(a));
    if (shape == nullptr) {
        return nullptr;
    }
    for (int d = 0; d < PyArray_NDIM(a); ++d) {
        PyObject *length = PyLong_FromSsize_t(PyArray_DIM(a, d));
        if (length == nullptr) {
            Py_DECREF(shape);
            return nullptr;
        }
        PyTuple_SET_ITEM(shape, d, length);
    }
    return shape;
}

// "<label> must have shape <expected>, found shape (...)"; `expected` is a
// PyUnicode_FromFormat format for the two sizes given.
bool fail_shape(const call_arrays &arrays, int slot, const char *expected, npy_intp a,
                npy_intp b = 0)
{
    PyObject *found = shape_of(arrays.array(slot));
    if (found == nullptr) {
        return false;
    }
    PyObject *want = PyUnicode_FromFormat(expected, static_cast<Py_ssize_t>(a),
                                          static_cast<Py_ssize_t>(b));
    if (want != nullptr) {
        PyErr_Format(PyExc_RuntimeError, "comp_flux_channel_ext: %s must have shape %U, found shape %R",
                     call_arrays::label(slot), want, found);
        Py_DECREF(want);
    }
    Py_DECREF(found);
    return false;
}

// Per-vertex arrays: entry 2k+e is end e of element k, as (N, 2) rows or
// flat. A (2, N) array has the right size and the wrong meaning.
bool check_per_vertex(const call_arrays &arrays, int slot, npy_intp n)
{
    PyArrayObject *a = arrays.array(slot);
    const int ndim = PyArray_NDIM(a);
    if ((ndim == 2 && PyArray_DIM(a, 0) == n && PyArray_DIM(a, 1) == 2) ||
        (ndim == 1 && PyArray_DIM(a, 0) == 2 * n)) {
        return true;
    }
    return fail_shape(arrays, slot, "(N, 2) = (%zd, 2) or (2*N,) = (%zd,)", n, 2 * n);
}

bool check_per_element(const call_arrays &arrays, int slot, npy_intp n)
{
    PyArrayObject *a = arrays.array(slot);
    if (PyArray_NDIM(a) == 1 && PyArray_DIM(a, 0) == n) {
        return true;
    }
    return fail_shape(arrays, slot, "(N,) = (%zd,)", n);
}

bool check_per_slot(const call_arrays &arrays, int slot, npy_intp b)
{
    PyArrayObject *a = arrays.array(slot);
    if (PyArray_NDIM(a) == 1 && PyArray_DIM(a, 0) == b) {
        return true;
    }
    return fail_shape(arrays, slot, "(B,) = (%zd,), as area.boundary_values", b);
}

// Connectivity: any integer type; its values are checked to fit in 32 bits
// before a conversion.
bool check_links(const call_arrays &arrays, int slot, npy_intp n)
{
    if (!PyArray_ISINTEGER(arrays.array(slot))) {
        return fail_found_dtype(arrays, slot, "an integer array");
    }
    return check_per_vertex(arrays, slot, n);
}

// A read-only input of doubles: integers and reals up to double precision.
// Integers too wide for a double's 53-bit significand are checked value by
// value later.
bool check_reals(const call_arrays &arrays, int slot)
{
    PyArrayObject *a = arrays.array(slot);
    if (PyArray_ISINTEGER(a) || (PyArray_ISFLOAT(a) && PyArray_ITEMSIZE(a) <= 8)) {
        return true;
    }
    return fail_found_dtype(arrays, slot, "a real array that converts to float64 without loss");
}

// An output: float64, N entries, and the caller's own writeable, aligned,
// C-contiguous storage in native byte order. Outputs are never converted.
bool check_output(const call_arrays &arrays, int slot, npy_intp n)
{
    PyArrayObject *a = arrays.array(slot);
    if (PyArray_TYPE(a) != NPY_DOUBLE) {
        return fail_found_dtype(arrays, slot, "a float64 array");
    }
    if (!check_per_element(arrays, slot, n)) {
        return false;
    }
    const char *found = !PyArray_IS_C_CONTIGUOUS(a) ? "a non-contiguous array"
                        : !PyArray_ISWRITEABLE(a)   ? "a read-only array"
                        : !PyArray_ISALIGNED(a)     ? "a misaligned array"
                        : !PyArray_ISNOTSWAPPED(a)  ? "a byte-swapped array"
                                                    : nullptr;
    if (found == nullptr) {
        return true;
    }
    PyErr_Format(PyExc_RuntimeError,
                 "comp_flux_channel_ext: %s must be a writeable, C-contiguous float64 array that "
                 "the results are written into, found %s",
                 call_arrays::label(slot), found);
    return false;
}

// The bytes an array's elements can reach, from its strides: [*o_low, *o_high).
void extent(PyArrayObject *a, const char **o_low, const char **o_high)
{
    const char *low = PyArray_BYTES(a), *high = low;
    bool empty = false;
    for (int d = 0; d < PyArray_NDIM(a); ++d) {
        const npy_intp span = (PyArray_DIM(a, d) - 1) * PyArray_STRIDE(a, d);
        empty = empty || PyArray_DIM(a, d) == 0;
        (span < 0 ? low : high) += span;
    }
    *o_low = low;
    *o_high = empty ? low : high + PyArray_ITEMSIZE(a);
}

// Each output must have storage of its own: a shared one would lose results,
// or change inputs that later elements still read. Checked on the arrays as
// given, by the bytes they can reach.
bool check_outputs_apart(const call_arrays &arrays)
{
    static const int outputs[] = {MAX_SPEED, AREA_UPDATE, DISCHARGE_UPDATE};
    for (int out : outputs) {
        const char *out_low, *out_high;
        extent(arrays.array(out), &out_low, &out_high);
        for (int other = 0; other < ARRAY_COUNT; ++other) {
            if (other == out || other == NORMALS) {
                continue;
            }
            const char *low, *high;
            extent(arrays.array(other), &low, &high);
            if (out_low < out_high && low < high && out_low < high && low < out_high) {
                PyErr_Format(PyExc_RuntimeError,
                             "comp_flux_channel_ext: %s must not share memory with any other "
                             "array of the call, found it overlapping %s",
                             call_arrays::label(out), call_arrays::label(other));
                return false;
            }
        }
    }
    return true;
}

// The array in `slot` as an aligned, C-contiguous array of its own element
// type in native byte order: itself when it is one, else a copy.
bool make_native(call_arrays &arrays, int slot)
{
    PyArrayObject *a = arrays.array(slot);
    if (PyArray_ISCARRAY_RO(a) && PyArray_ISNOTSWAPPED(a)) {
        return true;
    }
    PyObject *copy = PyArray_FromAny(reinterpret_cast<PyObject *>(a),
                                     PyArray_DescrFromType(PyArray_TYPE(a)), 0, 0,
                                     NPY_ARRAY_IN_ARRAY, nullptr);
    if (copy == nullptr) {
        return false;
    }
    arrays.replace(slot, copy);
    return true;
}

// Replaces the array in `slot` by a contiguous copy of element type
// `type_num`. Only called once the conversion is known to change no value.
bool convert(call_arrays &arrays, int slot, int type_num)
{
    PyObject *converted =
        PyArray_FromAny(reinterpret_cast<PyObject *>(arrays.array(slot)),
                        PyArray_DescrFromType(type_num), 0, 0,
                        NPY_ARRAY_IN_ARRAY | NPY_ARRAY_FORCECAST, nullptr);
    if (converted == nullptr) {
        return false;
    }
    arrays.replace(slot, converted);
    return true;
}

// True when the array is of element type `type_num`, in native byte order,
// aligned and C-contiguous: the kernel reads it as it is.
bool usable_as_is(PyArrayObject *a, int type_num)
{
    return PyArray_EquivTypenums(PyArray_TYPE(a), type_num) && PyArray_ISCARRAY_RO(a) &&
           PyArray_ISNOTSWAPPED(a);
}

// Index of the first value that `keeps` refuses, or -1.
template <class T, class Keeps> npy_intp first_changed(const void *data, npy_intp count, Keeps keeps)
{
    const T *values = static_cast<const T *>(data);
    for (npy_intp i = 0; i < count; ++i) {
        if (!keeps(values[i])) {
            return i;
        }
    }
    return -1;
}

template <class T> bool fits_int32(T v)
{
    if constexpr (std::is_signed_v<T>) {
        return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
    } else {
        return v <= static_cast<T>(std::numeric_limits<int32_t>::max());
    }
}

// Whether a double holds the integer exactly. 2^63 and 2^64 bound the
// ranges; a value that rounds to them is not exact, and testing the bound
// first keeps the cast back defined.
template <class T> bool exact_as_double(T v)
{
    const double d = static_cast<double>(v);
    if constexpr (std::is_signed_v<T>) {
        return d < 9223372036854775808.0 && static_cast<T>(d) == v;
    } else {
        return d < 18446744073709551616.0 && static_cast<T>(d) == v;
    }
}

// First entry of an integer array (native, contiguous) that the conversion
// to `type_num` (NPY_INT32 or NPY_DOUBLE) would change, or -1.
npy_intp first_changed_by(PyArrayObject *a, int type_num)
{
    const void *data = PyArray_DATA(a);
    const npy_intp count = PyArray_SIZE(a);
    const bool to_int32 = type_num == NPY_INT32;
#define CHANNEL_CASE(TYPE_NUM, T)                                                              \
    case TYPE_NUM:                                                                             \
        return to_int32 ? first_changed<T>(data, count, fits_int32<T>)                         \
                        : first_changed<T>(data, count, exact_as_double<T>);
    switch (PyArray_TYPE(a)) {
        CHANNEL_CASE(NPY_BYTE, npy_byte)
        CHANNEL_CASE(NPY_UBYTE, npy_ubyte)
        CHANNEL_CASE(NPY_SHORT, npy_short)
        CHANNEL_CASE(NPY_USHORT, npy_ushort)
        CHANNEL_CASE(NPY_INT, npy_int)
        CHANNEL_CASE(NPY_UINT, npy_uint)
        CHANNEL_CASE(NPY_LONG, npy_long)
        CHANNEL_CASE(NPY_ULONG, npy_ulong)
        CHANNEL_CASE(NPY_LONGLONG, npy_longlong)
        CHANNEL_CASE(NPY_ULONGLONG, npy_ulonglong)
    default: return -1; // reals: float16 and float32 widen exactly
    }
#undef CHANNEL_CASE
}

// Makes the array in `slot` one of element type `type_num` that the kernel
// reads as it is: unchanged when it already is one, else converted, after a
// check that the conversion changes no value.
bool prepare_input(call_arrays &arrays, int slot, int type_num, const char *keeps)
{
    if (usable_as_is(arrays.array(slot), type_num)) {
        return true;
    }
    if (PyArray_ISINTEGER(arrays.array(slot))) {
        if (!make_native(arrays, slot)) {
            return false;
        }
        PyArrayObject *a = arrays.array(slot);
        const npy_intp bad = first_changed_by(a, type_num);
        if (bad >= 0) {
            PyObject *value = PyArray_GETITEM(a, PyArray_BYTES(a) + bad * PyArray_ITEMSIZE(a));
            if (value == nullptr) {
                return false;
            }
            PyErr_Format(PyExc_RuntimeError,
                         "comp_flux_channel_ext: %s entries must %s, found %S at entry %zd",
                         call_arrays::label(slot), keeps, value, static_cast<Py_ssize_t>(bad));
            Py_DECREF(value);
            return false;
        }
    }
    return usable_as_is(arrays.array(slot), type_num) || convert(arrays, slot, type_num);
}

// True when any entry is out of range. Branch-free 32-bit arithmetic, so
// that the compiler vectorises it and the check of a large mesh costs little
// next to the sweep; the slow pass below only runs to name the first bad
// entry. No int32 entry lies below INT32_MIN, so a lower bound beyond it is
// clamped there.
bool any_bad_link(const int32_t *neighbours, const int32_t *neighbour_vertices, npy_intp entries,
                  int64_t lowest, int32_t highest)
{
    const int32_t low = lowest < INT32_MIN ? INT32_MIN : static_cast<int32_t>(lowest);
    uint32_t bad = 0;
    for (npy_intp e = 0; e < entries; ++e) {
        const int32_t nb = neighbours[e];
        const uint32_t vertex_bad = static_cast<uint32_t>(neighbour_vertices[e]) > 1u;
        bad |= static_cast<uint32_t>(nb < low) | static_cast<uint32_t>(nb > highest) |
               (static_cast<uint32_t>(nb >= 0) & vertex_bad);
    }
    return bad != 0;
}

bool check_connectivity_values(const call_arrays &arrays, npy_intp n, npy_intp b)
{
    const int32_t *neighbours = arrays.data<int32_t>(NEIGHBOURS);
    const int32_t *neighbour_vertices = arrays.data<int32_t>(NEIGHBOUR_VERTICES);
    if (!any_bad_link(neighbours, neighbour_vertices, 2 * n, -static_cast<int64_t>(b),
                      static_cast<int32_t>(n - 1))) {
        return true;
    }
    for (npy_intp e = 0; e < 2 * n; ++e) {
        const npy_intp nb = neighbours[e];
        if (nb < -b || nb > n - 1) {
            PyErr_Format(PyExc_RuntimeError,
                         "comp_flux_channel_ext: neighbours entries must lie in [-B, N-1] = "
                         "[%zd, %zd] (B boundary slots, N elements), found %zd at entry %zd",
                         static_cast<Py_ssize_t>(-b), static_cast<Py_ssize_t>(n - 1),
                         static_cast<Py_ssize_t>(nb), static_cast<Py_ssize_t>(e));
            return false;
        }
        if (nb >= 0 && neighbour_vertices[e] != 0 && neighbour_vertices[e] != 1) {
            PyErr_Format(PyExc_RuntimeError,
                         "comp_flux_channel_ext: neighbour_vertices entries must be 0 or 1 where "
                         "neighbours names an element, found %d at entry %zd",
                         static_cast<int>(neighbour_vertices[e]), static_cast<Py_ssize_t>(e));
            return false;
        }
    }
    return true;
}

// Shapes, element types and the outputs' storage: nothing is read or copied.
bool check_layouts(const call_arrays &arrays, npy_intp n, npy_intp b)
{
    if (!check_links(arrays, NEIGHBOURS, n) || !check_links(arrays, NEIGHBOUR_VERTICES, n) ||
        !check_reals(arrays, AREAS) || !check_per_element(arrays, AREAS, n) ||
        !check_output(arrays, MAX_SPEED, n)) {
        return false;
    }
    for (int q = 0; q < 6; ++q) {
        const int slot = VERTEX_VALUES + q;
        if (!check_reals(arrays, slot) || !check_per_vertex(arrays, slot, n)) {
            return false;
        }
    }
    for (int q = 0; q < 6; ++q) {
        const int slot = BOUNDARY_VALUES + q;
        if (!check_reals(arrays, slot) || !check_per_slot(arrays, slot, b)) {
            return false;
        }
    }
    return check_output(arrays, AREA_UPDATE, n) && check_output(arrays, DISCHARGE_UPDATE, n) &&
           check_outputs_apart(arrays);
}

} // namespace

bool prepare_arrays(call_arrays &arrays, int32_t *o_n)
{
    // N comes from the first quantity's vertex values, of shape (N, 2), and
    // B from its boundary values.
    PyArrayObject *area_vertex = arrays.array(VERTEX_VALUES);
    if (PyArray_NDIM(area_vertex) != 2 || PyArray_DIM(area_vertex, 1) != 2) {
        PyObject *found = shape_of(area_vertex);
        if (found != nullptr) {
            PyErr_Format(PyExc_RuntimeError,
                         "comp_flux_channel_ext: area.vertex_values must be an array of shape "
                         "(N, 2), two values per element, found shape %R",
                         found);
            Py_DECREF(found);
        }
        return false;
    }
    const npy_intp n = PyArray_DIM(area_vertex, 0);
    if (n > std::numeric_limits<int32_t>::max()) {
        PyErr_Format(PyExc_RuntimeError,
                     "comp_flux_channel_ext: area.vertex_values must have at most %d rows "
                     "(32-bit element indices), found %zd",
                     std::numeric_limits<int32_t>::max(), static_cast<Py_ssize_t>(n));
        return false;
    }
    PyArrayObject *area_boundary = arrays.array(BOUNDARY_VALUES);
    if (PyArray_NDIM(area_boundary) != 1) {
        return fail_shape(arrays, BOUNDARY_VALUES, "(B,), one value per boundary slot", 0);
    }
    const npy_intp b = PyArray_DIM(area_boundary, 0);

    if (!check_layouts(arrays, n, b)) {
        return false;
    }
    static const char *const fit_int32 = "fit in 32 bits";
    static const char *const exact = "be exactly representable as float64";
    if (!prepare_input(arrays, NEIGHBOURS, NPY_INT32, fit_int32) ||
        !prepare_input(arrays, NEIGHBOUR_VERTICES, NPY_INT32, fit_int32) ||
        !prepare_input(arrays, AREAS, NPY_DOUBLE, exact)) {
        return false;
    }
    for (int slot = VERTEX_VALUES; slot < BOUNDARY_VALUES + 6; ++slot) {
        if (!prepare_input(arrays, slot, NPY_DOUBLE, exact)) {
            return false;
        }
    }
    if (!check_connectivity_values(arrays, n, b)) {
        return false;
    }
    *o_n = static_cast<int32_t>(n);
    return true;
}

} // namespace channel_host
