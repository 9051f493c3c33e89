// The nineteen arrays of one call of the flux method: fetched in a fixed
// order, checked and, where nothing is lost, converted to the kernel's element
// types, and released in a fixed order on every path.
#ifndef CHANNEL_HOST_CALL_ARRAYS_HPP
#define CHANNEL_HOST_CALL_ARRAYS_HPP

#include "host/numpy_api.h"

#include <cstdint>

namespace channel_host {

// Fetch order. Vertex and boundary values follow the quantity order area,
// discharge, elevation, height, velocity, width.
enum array_slot : int {
    NEIGHBOURS = 0,
    NEIGHBOUR_VERTICES,
    NORMALS,
    AREAS,
    MAX_SPEED,
    VERTEX_VALUES,                     // 6 slots
    BOUNDARY_VALUES = VERTEX_VALUES + 6, // 6 slots
    AREA_UPDATE = BOUNDARY_VALUES + 6,
    DISCHARGE_UPDATE,
    ARRAY_COUNT
};

// Which argument of the method owns each array (0 = the domain, 1 .. 6 the
// quantities), under which attribute, and how messages name it.
struct array_source {
    int object;
    const char *attribute;
    const char *label;
};
extern const array_source array_sources[ARRAY_COUNT];

class call_arrays {
  public:
    call_arrays() = default;
    call_arrays(const call_arrays &) = delete;
    call_arrays &operator=(const call_arrays &) = delete;
    ~call_arrays() { release(); }

    // Releases every array held, max_speed_array last.
    void release();

    PyArrayObject *array(int slot) const { return reinterpret_cast<PyArrayObject *>(slot_[slot]); }
    template <class T> T *data(int slot) const { return static_cast<T *>(PyArray_DATA(array(slot))); }

    PyObject *slot_[ARRAY_COUNT] = {};
    // The array uses the attribute's own storage (no copy was made).
    bool in_place_[ARRAY_COUNT] = {};
};

// Checks shapes, element types, index ranges and the outputs' storage, and
// converts read-only inputs of another numeric type. On failure sets a
// RuntimeError ("comp_flux_channel_ext: ...") and returns false; nothing has
// been written then. `objects` are the method's seven object arguments.
bool prepare_arrays(call_arrays &arrays, PyObject *const objects[7], int32_t *o_n);

} // namespace channel_host

#endif
