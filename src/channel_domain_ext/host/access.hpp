// Attribute access shared by the exported util_ext routines and the flux
// method. Internal to the library.
#ifndef CHANNEL_HOST_ACCESS_HPP
#define CHANNEL_HOST_ACCESS_HPP

#include "host/numpy_api.h"

namespace channel_host {

enum class read_status { ok, missing, not_a_number };

// Reads attribute `name` of `o` as a double. A missing attribute sets the
// util_ext RuntimeError and gives 0.0; a failed conversion leaves the
// conversion's own error pending and gives its result; then `o_type_name`,
// when not null, receives the attribute's type name.
read_status read_double(PyObject *o, const char *name, double *o_value,
                        const char **o_type_name = nullptr);

// get_consecutive_array with one more answer: whether the result uses the
// attribute's own storage (the same data pointer), so that writes through it
// reach the caller. `o_in_place` may be null.
PyObject *fetch_consecutive_array(PyObject *o, const char *name, bool *o_in_place);

} // namespace channel_host

#endif
