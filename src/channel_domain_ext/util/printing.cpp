// Printers of flat row-major arrays to standard output, for debugging:
//
//     label = [[a b c ]
//     [d e f ]]
//
// Every number is followed by one blank; the last row closes both brackets.
// Output is left in stdio's buffer: the caller decides when to flush.
#include "host/util_ext.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace {

// The one procedure behind the three flat printers; only the element type and
// its format differ.
template <typename Element>
void print_flat(const char *name, const Element *array, int rows, int columns,
                const char *element_format)
{
    std::printf("%s = [", name);
    for (int i = 0; i < rows; ++i) {
        std::putchar('[');
        const Element *row = array + static_cast<std::ptrdiff_t>(i) * columns;
        for (int j = 0; j < columns; ++j) {
            std::printf(element_format, row[j]);
        }
        std::putchar(']');
        if (i != rows - 1) {
            std::putchar('\n');
        }
    }
    std::puts("]");
}

} // namespace

extern "C" {

void print_double_array(const char *name, const double *array, int n, int m)
{
    print_flat(name, array, n, m, "%g ");
}

void print_int_array(const char *name, const int32_t *array, int n, int m)
{
    print_flat(name, array, n, m, "%i ");
}

// "long" arrays of the framework hold 32-bit integers (the old, 32-bit long),
// so they are read and printed exactly like int arrays.
void print_long_array(const char *name, const int32_t *array, int n, int m)
{
    print_flat(name, array, n, m, "%i ");
}

} // extern "C"
