#include "host/call_arrays.hpp"

#include "host/access.hpp"
#include "host/errors.hpp"

namespace channel_host {

namespace {

// Which argument of the method owns each array (0 = the domain, 1 .. 6 the
// quantities), under which attribute, and how messages name it.
struct array_source {
    int object;
    name_id attribute;
    const char *label;
};

const array_source sources[ARRAY_COUNT] = {
    {0, NAME_NEIGHBOURS, "neighbours"},
    {0, NAME_NEIGHBOUR_VERTICES, "neighbour_vertices"},
    {0, NAME_NORMALS, "normals"},
    {0, NAME_AREAS, "areas"},
    {0, NAME_MAX_SPEED, "max_speed_array"},
    {1, NAME_VERTEX_VALUES, "area.vertex_values"},
    {2, NAME_VERTEX_VALUES, "discharge.vertex_values"},
    {3, NAME_VERTEX_VALUES, "elevation.vertex_values"},
    {4, NAME_VERTEX_VALUES, "height.vertex_values"},
    {5, NAME_VERTEX_VALUES, "velocity.vertex_values"},
    {6, NAME_VERTEX_VALUES, "width.vertex_values"},
    {1, NAME_BOUNDARY_VALUES, "area.boundary_values"},
    {2, NAME_BOUNDARY_VALUES, "discharge.boundary_values"},
    {3, NAME_BOUNDARY_VALUES, "elevation.boundary_values"},
    {4, NAME_BOUNDARY_VALUES, "height.boundary_values"},
    {5, NAME_BOUNDARY_VALUES, "velocity.boundary_values"},
    {6, NAME_BOUNDARY_VALUES, "width.boundary_values"},
    {1, NAME_EXPLICIT_UPDATE, "area.explicit_update"},
    {2, NAME_EXPLICIT_UPDATE, "discharge.explicit_update"},
};

// The fetch order, but with max_speed_array moved to the end.
const int release_order[ARRAY_COUNT] = {
    NEIGHBOURS,          NEIGHBOUR_VERTICES,  NORMALS,             AREAS,
    VERTEX_VALUES + 0,   VERTEX_VALUES + 1,   VERTEX_VALUES + 2,   VERTEX_VALUES + 3,
    VERTEX_VALUES + 4,   VERTEX_VALUES + 5,   BOUNDARY_VALUES + 0, BOUNDARY_VALUES + 1,
    BOUNDARY_VALUES + 2, BOUNDARY_VALUES + 3, BOUNDARY_VALUES + 4, BOUNDARY_VALUES + 5,
    AREA_UPDATE,         DISCHARGE_UPDATE,    MAX_SPEED};

} // namespace

const char *call_arrays::label(int slot) { return sources[slot].label; }

bool call_arrays::fetch(PyObject *const objects[OBJECT_COUNT], const attribute_names &names)
{
    for (int slot = 0; slot < ARRAY_COUNT; ++slot) {
        const array_source &source = sources[slot];
        PyObject *attribute = PyObject_GetAttr(objects[source.object], names[source.attribute]);
        if (attribute == nullptr) {
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                report_missing_array(attribute_names::text[source.attribute]);
            } else if (!pending_error_passes_through()) {
                // A property that raised: the error is the cause, not a
                // missing attribute.
                raise_from_pending("comp_flux_channel_ext: %s could not be read", source.label);
            }
            release();
            return false;
        }
        // Without NumPy's table, or for anything that is not an array, there
        // is no element type to keep: both go the way of a failed conversion.
        if (PyArray_API == nullptr || !PyArray_Check(attribute)) {
            Py_DECREF(attribute);
            report_unconvertible_array(attribute_names::text[source.attribute]);
            release();
            return false;
        }
        slots_[slot] = attribute;
    }
    return true;
}

void call_arrays::release()
{
    for (int slot : release_order) {
        Py_CLEAR(slots_[slot]);
    }
}

} // namespace channel_host
