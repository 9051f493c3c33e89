// Checks of the arrays of one flux call, before the kernel reads or writes
// anything. The kernel trusts every index and size it is given; a wrong one
// would read or write outside the arrays, and an output that is silently a
// copy would lose the results. So every failure here is a RuntimeError that
// names the attribute, what was expected and what was found.
#include "host/call_arrays.hpp"

#include <cstdint>
#include <limits>
#include <type_traits>

namespace channel_host {

const array_source array_sources[ARRAY_COUNT] = {
    {0, "neighbours", "neighbours"},
    {0, "neighbour_vertices", "neighbour_vertices"},
    {0, "normals", "normals"},
    {0, "areas", "areas"},
    {0, "max_speed_array", "max_speed_array"},
    {1, "vertex_values", "area.vertex_values"},
    {2, "vertex_values", "discharge.vertex_values"},
    {3, "vertex_values", "elevation.vertex_values"},
    {4, "vertex_values", "height.vertex_values"},
    {5, "vertex_values", "velocity.vertex_values"},
    {6, "vertex_values", "width.vertex_values"},
    {1, "boundary_values", "area.boundary_values"},
    {2, "boundary_values", "discharge.boundary_values"},
    {3, "boundary_values", "elevation.boundary_values"},
    {4, "boundary_values", "height.boundary_values"},
    {5, "boundary_values", "velocity.boundary_values"},
    {6, "boundary_values", "width.boundary_values"},
    {1, "explicit_update", "area.explicit_update"},
    {2, "explicit_update", "discharge.explicit_update"},
};

void call_arrays::release()
{
    // The fetch order, but with max_speed_array moved to the end.
    static const int order[ARRAY_COUNT] = {
        NEIGHBOURS,          NEIGHBOUR_VERTICES,  NORMALS,             AREAS,
        VERTEX_VALUES + 0,   VERTEX_VALUES + 1,   VERTEX_VALUES + 2,   VERTEX_VALUES + 3,
        VERTEX_VALUES + 4,   VERTEX_VALUES + 5,   BOUNDARY_VALUES + 0, BOUNDARY_VALUES + 1,
        BOUNDARY_VALUES + 2, BOUNDARY_VALUES + 3, BOUNDARY_VALUES + 4, BOUNDARY_VALUES + 5,
        AREA_UPDATE,         DISCHARGE_UPDATE,    MAX_SPEED};
    for (int slot : order) {
        Py_CLEAR(slot_[slot]);
    }
}

namespace {

bool fail_found_dtype(const call_arrays &arrays, int slot, const char *expected)
{
    PyErr_Format(PyExc_RuntimeError, "comp_flux_channel_ext: %s must be %s, found dtype %S",
                 array_sources[slot].label, expected,
                 reinterpret_cast<PyObject *>(PyArray_DESCR(arrays.array(slot))));
    return false;
}

bool check_size(const call_arrays &arrays, int slot, npy_intp expected, const char *what)
{
    const npy_intp found = PyArray_SIZE(arrays.array(slot));
    if (found != expected) {
        PyErr_Format(PyExc_RuntimeError,
                     "comp_flux_channel_ext: %s must have %s = %zd entries, found %zd",
                     array_sources[slot].label, what, static_cast<Py_ssize_t>(expected),
                     static_cast<Py_ssize_t>(found));
        return false;
    }
    return true;
}

// Replaces the array in `slot` by a contiguous copy of element type
// `type_num`. Only called once the conversion is known to lose nothing.
bool convert(call_arrays &arrays, int slot, int type_num)
{
    PyObject *converted = PyArray_FromAny(arrays.slot_[slot], PyArray_DescrFromType(type_num), 0,
                                          0, NPY_ARRAY_IN_ARRAY | NPY_ARRAY_FORCECAST, nullptr);
    if (converted == nullptr) {
        return false;
    }
    Py_SETREF(arrays.slot_[slot], converted);
    arrays.in_place_[slot] = false;
    return true;
}

// Index of the first element outside the 32-bit range, or -1.
template <class T> npy_intp first_beyond_int32(const void *data, npy_intp count)
{
    const T *values = static_cast<const T *>(data);
    for (npy_intp i = 0; i < count; ++i) {
        if constexpr (std::is_signed_v<T>) {
            if (values[i] < std::numeric_limits<int32_t>::min() ||
                values[i] > std::numeric_limits<int32_t>::max()) {
                return i;
            }
        } else {
            if (values[i] > static_cast<T>(std::numeric_limits<int32_t>::max())) {
                return i;
            }
        }
    }
    return -1;
}

npy_intp first_beyond_int32(PyArrayObject *a)
{
    const void *data = PyArray_DATA(a);
    const npy_intp count = PyArray_SIZE(a);
    switch (PyArray_TYPE(a)) {
    case NPY_BYTE: return first_beyond_int32<npy_byte>(data, count);
    case NPY_UBYTE: return first_beyond_int32<npy_ubyte>(data, count);
    case NPY_SHORT: return first_beyond_int32<npy_short>(data, count);
    case NPY_USHORT: return first_beyond_int32<npy_ushort>(data, count);
    case NPY_INT: return first_beyond_int32<npy_int>(data, count);
    case NPY_UINT: return first_beyond_int32<npy_uint>(data, count);
    case NPY_LONG: return first_beyond_int32<npy_long>(data, count);
    case NPY_ULONG: return first_beyond_int32<npy_ulong>(data, count);
    case NPY_LONGLONG: return first_beyond_int32<npy_longlong>(data, count);
    case NPY_ULONGLONG: return first_beyond_int32<npy_ulonglong>(data, count);
    default: return 0; // not reached: only integer arrays come here
    }
}

// Connectivity: an integer array of 2N entries, as int32. Values of another
// integer type are converted only when every one of them fits.
bool prepare_connectivity(call_arrays &arrays, int slot, npy_intp two_n)
{
    PyArrayObject *a = arrays.array(slot);
    if (!PyArray_ISINTEGER(a)) {
        return fail_found_dtype(arrays, slot, "an integer array");
    }
    if (!check_size(arrays, slot, two_n, "2*N")) {
        return false;
    }
    if (PyArray_EquivTypenums(PyArray_TYPE(a), NPY_INT32)) {
        return true;
    }
    const npy_intp bad = first_beyond_int32(a);
    if (bad >= 0) {
        PyObject *value = PyArray_GETITEM(a, PyArray_BYTES(a) + bad * PyArray_ITEMSIZE(a));
        if (value == nullptr) {
            return false;
        }
        PyErr_Format(PyExc_RuntimeError,
                     "comp_flux_channel_ext: %s entries must fit in 32 bits, found %S at entry %zd",
                     array_sources[slot].label, value, static_cast<Py_ssize_t>(bad));
        Py_DECREF(value);
        return false;
    }
    return convert(arrays, slot, NPY_INT32);
}

// A read-only input of doubles; integer and real arrays that convert to
// float64 without loss (NumPy's safe casting) are converted.
bool prepare_doubles(call_arrays &arrays, int slot, npy_intp expected, const char *what)
{
    PyArrayObject *a = arrays.array(slot);
    const int type = PyArray_TYPE(a);
    if (!(PyArray_ISINTEGER(a) || PyArray_ISFLOAT(a)) || !PyArray_CanCastSafely(type, NPY_DOUBLE)) {
        return fail_found_dtype(arrays, slot, "a real array that converts to float64 without loss");
    }
    if (!check_size(arrays, slot, expected, what)) {
        return false;
    }
    return type == NPY_DOUBLE || convert(arrays, slot, NPY_DOUBLE);
}

// What keeps an attribute from being written in place; the attribute is
// looked up again, on this error path only.
const char *describe_copied(PyObject *object, const char *attribute)
{
    PyObject *given = PyObject_GetAttrString(object, attribute);
    if (given == nullptr) {
        PyErr_Clear();
        return "an attribute that changed during the call";
    }
    const char *why = "an array that NumPy had to copy";
    if (PyArray_Check(given)) {
        PyArrayObject *a = reinterpret_cast<PyArrayObject *>(given);
        if (!PyArray_IS_C_CONTIGUOUS(a)) {
            why = "a non-contiguous array";
        } else if (!PyArray_ISWRITEABLE(a)) {
            why = "a read-only array";
        } else if (!PyArray_ISALIGNED(a)) {
            why = "a misaligned array";
        } else if (!PyArray_ISNOTSWAPPED(a)) {
            why = "a byte-swapped array";
        }
    }
    Py_DECREF(given);
    return why;
}

// An output: float64, N entries, and the caller's own writeable, C-contiguous
// storage. Outputs are never converted.
bool check_output(call_arrays &arrays, PyObject *const objects[7], int slot, npy_intp n)
{
    PyArrayObject *a = arrays.array(slot);
    if (PyArray_TYPE(a) != NPY_DOUBLE) {
        return fail_found_dtype(arrays, slot, "a float64 array");
    }
    if (!check_size(arrays, slot, n, "N")) {
        return false;
    }
    if (!arrays.in_place_[slot] || !PyArray_ISWRITEABLE(a) || !PyArray_IS_C_CONTIGUOUS(a)) {
        const array_source &source = array_sources[slot];
        const char *found = describe_copied(objects[source.object], source.attribute);
        PyErr_Format(PyExc_RuntimeError,
                     "comp_flux_channel_ext: %s must be a writeable, C-contiguous float64 array "
                     "that the results are written into, found %s",
                     source.label, found);
        return false;
    }
    return true;
}

bool overlaps(PyArrayObject *a, PyArrayObject *b)
{
    const char *a0 = PyArray_BYTES(a), *b0 = PyArray_BYTES(b);
    const char *a1 = a0 + PyArray_NBYTES(a), *b1 = b0 + PyArray_NBYTES(b);
    return a0 < a1 && b0 < b1 && a0 < b1 && b0 < a1;
}

// Each output must have storage of its own: a shared one would lose results,
// or change inputs that later elements still read.
bool check_outputs_apart(const call_arrays &arrays)
{
    static const int outputs[] = {MAX_SPEED, AREA_UPDATE, DISCHARGE_UPDATE};
    for (int out : outputs) {
        for (int other = 0; other < ARRAY_COUNT; ++other) {
            if (other == out || other == NORMALS) {
                continue;
            }
            if (overlaps(arrays.array(out), arrays.array(other))) {
                PyErr_Format(PyExc_RuntimeError,
                             "comp_flux_channel_ext: %s must not share memory with any other "
                             "array of the call, found it overlapping %s",
                             array_sources[out].label, array_sources[other].label);
                return false;
            }
        }
    }
    return true;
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

} // namespace

bool prepare_arrays(call_arrays &arrays, PyObject *const objects[7], int32_t *o_n)
{
    // N comes from the first quantity's vertex values, of shape (N, 2).
    PyArrayObject *area_vertex = arrays.array(VERTEX_VALUES);
    if (PyArray_NDIM(area_vertex) == 0) {
        PyErr_SetString(PyExc_RuntimeError, "comp_flux_channel_ext: area.vertex_values must be an "
                                            "array of shape (N, 2), found a 0-d array");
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
    const npy_intp two_n = 2 * n;
    if (PyArray_SIZE(area_vertex) != two_n) {
        PyErr_Format(PyExc_RuntimeError,
                     "comp_flux_channel_ext: area.vertex_values must be an array of shape (N, 2), "
                     "two values per element, found %zd entries in %zd rows",
                     static_cast<Py_ssize_t>(PyArray_SIZE(area_vertex)),
                     static_cast<Py_ssize_t>(n));
        return false;
    }

    if (!prepare_connectivity(arrays, NEIGHBOURS, two_n) ||
        !prepare_connectivity(arrays, NEIGHBOUR_VERTICES, two_n) ||
        !prepare_doubles(arrays, AREAS, n, "N") ||
        !check_output(arrays, objects, MAX_SPEED, n)) {
        return false;
    }
    for (int q = 0; q < 6; ++q) {
        if (!prepare_doubles(arrays, VERTEX_VALUES + q, two_n, "2*N")) {
            return false;
        }
    }
    const npy_intp b = PyArray_SIZE(arrays.array(BOUNDARY_VALUES));
    for (int q = 0; q < 6; ++q) {
        if (!prepare_doubles(arrays, BOUNDARY_VALUES + q, b, "B (as area.boundary_values)")) {
            return false;
        }
    }
    if (!check_output(arrays, objects, AREA_UPDATE, n) ||
        !check_output(arrays, objects, DISCHARGE_UPDATE, n) ||
        !check_connectivity_values(arrays, n, b) || !check_outputs_apart(arrays)) {
        return false;
    }
    *o_n = static_cast<int32_t>(n);
    return true;
}

} // namespace channel_host
