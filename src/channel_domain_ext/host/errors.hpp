// Handling of the pending Python error: taking it, telling which errors must
// reach the caller unchanged, and re-raising one as the cause of a
// RuntimeError.
#ifndef CHANNEL_HOST_ERRORS_HPP
#define CHANNEL_HOST_ERRORS_HPP

#include "host/numpy_api.h"

namespace channel_host {

// Takes the pending error: a new reference to the exception instance, with
// its traceback attached, or null when none is pending. Clears it.
PyObject *take_pending_error();

// True when the pending error must pass through as it is: an interruption
// or exit (KeyboardInterrupt, SystemExit: anything that is not an
// Exception) or a MemoryError. Wrapping those would hide them from handlers.
bool pending_error_passes_through();

// Replaces the pending error by a RuntimeError with the formatted text (a
// PyUnicode_FromFormat format) and keeps the replaced error as its cause.
void raise_from_pending(const char *format, ...);

} // namespace channel_host

#endif
