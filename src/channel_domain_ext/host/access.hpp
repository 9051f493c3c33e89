// Attribute access shared by the exported util_ext routines and the flux
// method. Internal to the library.
#ifndef CHANNEL_HOST_ACCESS_HPP
#define CHANNEL_HOST_ACCESS_HPP

#include "host/numpy_api.h"

namespace channel_host {

enum class read_status {
    ok,
    missing,      // no such attribute: the util_ext RuntimeError is set
    not_a_number, // the conversion's own error is pending
    failed        // reading the attribute raised something else, still pending
};

// Reads attribute `name` (an interned string whose text is `text`) of `o` as
// a double; 0.0 unless ok. Only an AttributeError counts as missing. For
// not_a_number, `*o_type_name` receives the attribute's type name.
read_status read_double(PyObject *o, PyObject *name, const char *text, double *o_value,
                        const char **o_type_name);

// The array routine's two failure reports (a line on standard output,
// flushed, and the RuntimeError): an attribute that is missing, and one that
// is not an array that can be had.
void report_missing_array(const char *name);
void report_unconvertible_array(const char *name);

} // namespace channel_host

#endif
