// Cross sections' tables over depth, evaluated per element: the wetted area,
// top width, wetted perimeter and pressure integral at a depth, the depth
// that holds an area, and the conveyance of a friction law.
//
// A table is exact piece by piece (see openchannel.model.sections.Table):
// between two successive depths of a section's polyline the top width T and
// the wetted perimeter P are linear, the area quadratic and I1 cubic. For
// every piece k of every subsection s the table holds the values at the
// piece's bottom and the slopes of T and P over it; at delta = h - depth_k
//
//     A  = A_k + T_k delta + 0.5 dT_k delta^2        (per subsection, summed)
//     T  = T_k + dT_k delta,   P = P_k + dP_k delta   (per subsection, summed)
//     I1 = I1_k + A_k delta + 0.5 T_k delta^2 + dT_k delta^3 / 6   (totals)
//
// Sums over subsections are taken left to right, so the results are those of
// the NumPy statement of the same formulas, bit for bit.
//
// Plain C++: nothing here knows about the interpreter.
#ifndef OPENCHANNEL_ENGINE_SECTIONS_HPP
#define OPENCHANNEL_ENGINE_SECTIONS_HPP

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lanes.hpp"

namespace engine {

// Many sections' tables, packed: section j's pieces are first[j] .. first[j + 1] - 1
// of `pieces` in all; per-subsection arrays hold subsection s of piece i at s * pieces + i.
struct section_tables {
    int32_t count;       // sections
    int32_t subsections; // 1, or 3 (left overbank, main channel, right overbank)
    int32_t pieces;      // first[count]
    const int32_t *first;
    const double *depths;                     // pieces
    const double *area, *top, *dtop;          // subsections x pieces
    const double *perimeter, *dperimeter;     // subsections x pieces
    const double *i1;                         // pieces
};

// The same tables piece by piece, as the passes read them: each piece's
// values side by side, so that a lookup and the values it finds cost a
// cache line or two rather than one per array. Piece i's record in
// `pieces` starts at PIECE_RECORD i and holds the totals' depth, A, T, dT
// and I1 at its bottom and the next piece's depth and A (+inf after the
// last); its record in `subsection_pieces` starts at stride i and holds
// the depth and then, subsection by subsection, A, T, dT, P and dP.
enum piece_field {
    PIECE_DEPTH = 0, PIECE_AREA = 1, PIECE_TOP = 2, PIECE_DTOP = 3, PIECE_I1 = 4,
    PIECE_NEXT_DEPTH = 5, PIECE_NEXT_AREA = 6, PIECE_RECORD = 8
};
enum subsection_field {
    SUB_DEPTH = 0, SUB_AREA = 1, SUB_TOP = 2, SUB_DTOP = 3, SUB_PERIMETER = 4, SUB_DPERIMETER = 5, SUB_FIELDS = 5
};

struct piece_records {
    std::vector<double> storage; // over-allocated: the records start on a 64-byte line
    double *pieces = nullptr, *subsection_pieces = nullptr;
    int32_t stride = 0; // of a subsection record: 1 + 5 subsections, in whole lines
};

// The records of the flux tables (one subsection) and of the same sections
// by subsection (full: the same pieces).
void pack_pieces(const section_tables &flux, const section_tables &full, piece_records &o_records);

enum conveyance_law { CONVEY_MANNING = 0, CONVEY_CHEZY = 1, CONVEY_DARCY = 2, CONVEY_LINEAR = 3 };

struct section_state {
    double area, top, perimeter, i1;
};

// The piece of section j that holds depth h: the last whose bottom is at or
// below h (the first for a smaller h).
int32_t section_piece(const section_tables &t, int32_t j, double h);

// A, T, P and I1 of section j at depth h >= 0.
section_state section_at(const section_tables &t, int32_t j, double h);

// The smallest depth of section j that holds the area a >= 0.
double section_depth(const section_tables &t, int32_t j, double a);

// The conveyance K of section j at depth h: the sum of its subsections'
// (R = A / P each, 0 where dry) with the coefficients c[0 .. subsections - 1]:
// Manning A R^(2/3) / n, Chezy C A R^(1/2), Darcy A sqrt(8 g R / f), linear g A R / k.
double section_conveyance(const section_tables &t, int32_t j, double h, int law, const double *c, double g);

// cbrt(x) where wet, 0 elsewhere: lane by lane, the C library's cube root,
// which only the wet lanes pay for.
LANES_INLINE double cube_root_where(bool wet, double x) { return wet ? std::cbrt(x) : 0.0; }
LANES_INLINE lanes::vec4 cube_root_where(lanes::mask4 wet, lanes::vec4 x)
{
    lanes::vec4 r;
    for (int l = 0; l < lanes::width; ++l) {
        r[l] = wet[l] ? std::cbrt(x[l]) : 0.0;
    }
    return r;
}

// One subsection's conveyance from its area a and wetted perimeter per
// (R = a / per, 0 where dry) with its coefficient c: one double, or four.
template <class V> LANES_INLINE V subsection_conveyance(V a, V per, int law, V c, double g)
{
    using namespace lanes;
    const V zero = splat<V>(0.0);
    const auto wet = a > zero; // a dry subsection (or a NaN area) conveys nothing
    const V r = select(per > zero, a / per, zero);
    V conv;
    if (law == CONVEY_MANNING) {
        conv = a * cube_root_where(wet, r * r) / c;
    } else if (law == CONVEY_CHEZY) {
        conv = c * a * root(r);
    } else if (law == CONVEY_DARCY) {
        conv = a * root(splat<V>(8.0) * splat<V>(g) * r / c);
    } else {
        conv = splat<V>(g) * a * r / c;
    }
    return select(wet, conv, zero);
}

// The same, with the wetted area (the sum of the subsections', left to right) in o_area.
double section_conveyance(const section_tables &t, int32_t j, double h, int law, const double *c, double g,
                          double &o_area);

// The same in piece k of section j (section_piece's for h).
double section_conveyance_in(const section_tables &t, int32_t k, double h, int law, const double *c, double g,
                             double &o_area);

// A channel of cross sections in the engine (see section_flow.cpp): the
// tables, which of them each element and each face (node) takes, the
// friction coefficients per element and subsection, and the working arrays.
// A part's view points at its own entries (offset_sections).
struct section_flow {
    bool active;              // false: a rectangular channel, none of this is read
    bool single_piece;        // every table has one piece (a trapezoid's)
    section_tables flux;      // one subsection (the totals): A, T, I1 and depth from area
    section_tables full;      // the same sections by subsection, for the conveyance
    const double *pieces;             // the records of both (piece_records)
    const double *subsection_pieces;
    int32_t subsection_stride;
    const int32_t *element_table; // N: the table of each element
    const int32_t *face_table;    // N + P: the table of each face
    const double *coefficients;   // N x full.subsections: each element's friction coefficients
    int law;                      // conveyance_law
    double *module_height;        // 2N: A* / T* of every end, the height the module is given
    double *module_height_boundary; // 2P: the same for the slots
    const double *zeros, *zeros_boundary; // 2N, 2P zeros: the module's bed at every end
    const double *ones, *ones_boundary;   // 2N, 2P ones: the module's widths
    double *face_area;            // 2 (N + P): A* left and right of every face
    double *factor;               // N: rho_k of the Courant limit (positivity)
    double *top;                  // N: each element's top width at its depth
    // where the last lookups found their pieces, tried first (a hint only:
    // the piece found is always the search's): per element, and per face
    // side (2 (N + P))
    int32_t *element_hint, *face_hint;
};

// The view of s for a part whose elements start at e, its vertices at
// v = 2e, its faces at f and its slots at sl.
section_flow offset_sections(const section_flow &s, std::ptrdiff_t e, std::ptrdiff_t f, std::ptrdiff_t sl);

} // namespace engine

#endif
