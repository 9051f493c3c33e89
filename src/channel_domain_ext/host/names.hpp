// The attribute names that the flux method reads, as Python strings made and
// interned once when the module is created, so that a call neither builds nor
// hashes a name.
#ifndef CHANNEL_HOST_NAMES_HPP
#define CHANNEL_HOST_NAMES_HPP

#include "host/numpy_api.h"

namespace channel_host {

enum name_id : int {
    NAME_EPSILON = 0,
    NAME_G,
    NAME_H0,
    NAME_CFL,
    NAME_NEIGHBOURS,
    NAME_NEIGHBOUR_VERTICES,
    NAME_NORMALS,
    NAME_AREAS,
    NAME_MAX_SPEED,
    NAME_VERTEX_VALUES,
    NAME_BOUNDARY_VALUES,
    NAME_EXPLICIT_UPDATE,
    NAME_COUNT
};

class attribute_names {
  public:
    // The text of each name.
    static const char *const text[NAME_COUNT];

    // Makes all the strings, or none: false with the error pending.
    bool intern();
    // Releases the strings; safe to call again.
    void clear();
    bool ready() const { return objects_[0] != nullptr; }
    PyObject *operator[](int id) const { return objects_[id]; }

  private:
    PyObject *objects_[NAME_COUNT] = {};
};

} // namespace channel_host

#endif
