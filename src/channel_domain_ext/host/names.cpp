/*
 * Builds and releases the interned attribute names; a name_id indexes both the texts and the
 * string objects.
 */
#include "host/names.hpp"

namespace channel_host {

// Must keep the order of name_id: NAME_CFL is 3, so text[3] is "CFL".
const char *const attribute_names::text[NAME_COUNT] = {
    "epsilon",         "g",
    "h0",              "CFL",
    "neighbours",      "neighbour_vertices",
    "normals",         "areas",
    "max_speed_array", "vertex_values",
    "boundary_values", "explicit_update",
};

bool attribute_names::intern()
{
    for (int id = 0; id < NAME_COUNT; ++id) {
        objects_[id] = PyUnicode_InternFromString(text[id]);
        if (objects_[id] == nullptr) {
            // Drops the strings already made, so ready(), which tests slot 0, reports false.
            clear();
            return false;
        }
    }
    return true;
}

void attribute_names::clear()
{
    for (PyObject *&name : objects_) {
        Py_CLEAR(name);
    }
}

} // namespace channel_host
