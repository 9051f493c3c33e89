// Printers of NumPy array objects of doubles to standard output: bare numbers
// through "%f ", one line per row. They follow the array's strides, so any
// view (transposed, sliced, reversed) prints as it indexes. Neither the
// element type nor the number of dimensions is checked. Output is left in
// stdio's buffer: the caller decides when to flush.
#include "host/numpy_api.h"
#include "host/util_ext.h"

#include <cstdio>
#include <cstring>

namespace {

// Strides need not keep doubles aligned, so the bytes are copied out.
double double_at(const char *address)
{
    double value;
    std::memcpy(&value, address, sizeof value);
    return value;
}

// Prints `length` doubles spaced `stride` bytes apart, then ends the line.
void print_line(const char *first, npy_intp length, npy_intp stride)
{
    for (npy_intp j = 0; j < length; ++j) {
        std::printf("%f ", double_at(first + j * stride));
    }
    std::putchar('\n');
}

} // namespace

extern "C" {

// Element (i, j) of the first two dimensions; a further line ends the block.
void print_numeric_array(PyArrayObject *x)
{
    const char *data = static_cast<const char *>(PyArray_DATA(x));
    const npy_intp rows = PyArray_DIM(x, 0);
    const npy_intp columns = PyArray_DIM(x, 1);
    const npy_intp row_stride = PyArray_STRIDE(x, 0);
    const npy_intp column_stride = PyArray_STRIDE(x, 1);
    for (npy_intp i = 0; i < rows; ++i) {
        print_line(data + i * row_stride, columns, column_stride);
    }
    std::putchar('\n');
}

// The first dimension, on one line.
void print_numeric_vector(PyArrayObject *x)
{
    print_line(static_cast<const char *>(PyArray_DATA(x)), PyArray_DIM(x, 0),
               PyArray_STRIDE(x, 0));
}

} // extern "C"
