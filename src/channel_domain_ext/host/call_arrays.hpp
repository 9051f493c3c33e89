// The nineteen arrays of one call of the flux method: fetched in a fixed
// order, each slot holding the attribute itself or, once the checks have
// found that nothing is lost, a converted copy, and released in a fixed
// order on every path.
#ifndef CHANNEL_HOST_CALL_ARRAYS_HPP
#define CHANNEL_HOST_CALL_ARRAYS_HPP

#include "host/names.hpp"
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
    VERTEX_VALUES,                       // 6 slots
    BOUNDARY_VALUES = VERTEX_VALUES + 6, // 6 slots
    AREA_UPDATE = BOUNDARY_VALUES + 6,
    DISCHARGE_UPDATE,
    ARRAY_COUNT
};

// The method's seven object arguments: the domain, then the six quantities.
constexpr int OBJECT_COUNT = 7;

class call_arrays {
  public:
    call_arrays() = default;
    call_arrays(const call_arrays &) = delete;
    call_arrays &operator=(const call_arrays &) = delete;
    ~call_arrays() { release(); }

    // Fetches the nineteen attributes of `objects`, in slot order, as they
    // are: nothing is converted or copied here. Anything but a NumPy array is
    // refused. False when one cannot be had; its error is then pending and
    // the arrays already fetched have been released.
    bool fetch(PyObject *const objects[OBJECT_COUNT], const attribute_names &names);

    // Releases every array held, max_speed_array last.
    void release();

    PyArrayObject *array(int slot) const
    {
        return reinterpret_cast<PyArrayObject *>(slots_[slot]);
    }
    template <class T> T *data(int slot) const { return static_cast<T *>(PyArray_DATA(array(slot))); }

    // Puts `converted` (a new reference, taken over) in place of the array in
    // `slot`, which is released.
    void replace(int slot, PyObject *converted) { Py_SETREF(slots_[slot], converted); }

    // How error messages name the array in `slot` ("neighbours",
    // "area.vertex_values", ...).
    static const char *label(int slot);

  private:
    PyObject *slots_[ARRAY_COUNT] = {};
};

// Checks shapes, element types, index ranges and the outputs' storage, and
// converts read-only inputs of another numeric type where no value changes.
// On failure sets a RuntimeError ("comp_flux_channel_ext: ...") and returns
// false; nothing has been written then.
bool prepare_arrays(call_arrays &arrays, int32_t *o_n);

} // namespace channel_host

#endif
