// Cross sections' tables over depth: see sections.hpp.
#include "sections.hpp"

#include <cmath>
#include <cstdint>

namespace engine {

namespace {

// The total over subsections of a per-subsection array at piece i, left to right.
double total(const section_tables &t, const double *v, int32_t i)
{
    // Starting from the first subsection's value instead of 0.0 returns a one-subsection table's
    // entry unchanged and keeps the left-to-right order of the additions.
    double s = v[i];
    for (int32_t p = 1; p < t.subsections; ++p) {
        // The index is formed in 64 bits because p * pieces may exceed 32 bits in a large packed
        // table.
        s = s + v[static_cast<int64_t>(p) * t.pieces + i];
    }
    return s;
}

} // namespace

int32_t section_piece(const section_tables &t, int32_t j, double h)
{
    // the last i in [first, end) with depths[i] <= h, by bisection
    int32_t lo = t.first[j], hi = t.first[j + 1];
    const int32_t first = lo;
    // Depths before lo are <= h and those from hi on are > h, so lo ends at the first bottom above
    // h. With bottoms 0, 1, 3 and h = 1, lo ends at 2 and piece 1 is returned: a depth on a
    // breakpoint belongs to the piece above it.
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (t.depths[mid] <= h) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo - 1 < first ? first : lo - 1;
}

section_state section_at(const section_tables &t, int32_t j, double h)
{
    const int32_t k = section_piece(t, j, h);
    const double d = h - t.depths[k];
    section_state s{0.0, 0.0, 0.0, 0.0};
    // I1 is stored for the totals only, so its cubic needs the bottom values summed over the
    // subsections.
    double a_k = 0.0, t_k = 0.0, dt_k = 0.0;
    for (int32_t p = 0; p < t.subsections; ++p) {
        const int64_t i = static_cast<int64_t>(p) * t.pieces + k;
        const double area = t.area[i] + t.top[i] * d + 0.5 * t.dtop[i] * d * d;
        const double top = t.top[i] + t.dtop[i] * d;
        const double perimeter = t.perimeter[i] + t.dperimeter[i] * d;
        if (p == 0) {
            s.area = area, s.top = top, s.perimeter = perimeter;
            a_k = t.area[i], t_k = t.top[i], dt_k = t.dtop[i];
        } else {
            s.area = s.area + area, s.top = s.top + top, s.perimeter = s.perimeter + perimeter;
            a_k = a_k + t.area[i], t_k = t_k + t.top[i], dt_k = dt_k + t.dtop[i];
        }
    }
    // This is the area integrated over the piece's depth: with A_k = 0, T_k = 2, dT_k = 0 and d =
    // 3 it adds 9.
    s.i1 = t.i1[k] + a_k * d + 0.5 * t_k * d * d + dt_k * d * d * d / 6.0;
    return s;
}

double section_depth(const section_tables &t, int32_t j, double a)
{
    // the first piece whose total area at its bottom is >= a, less one: the
    // piece whose areas reach a first
    int32_t lo = t.first[j], hi = t.first[j + 1];
    const int32_t first = lo;
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        // The strict comparison gives the smallest depth: for bottom areas 0, 4, 4 and a = 4 the
        // search picks piece 0 and the root reaches its top.
        if (total(t, t.area, mid) < a) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    const int32_t k = lo - 1 < first ? first : lo - 1;
    const double extra = a - total(t, t.area, k);
    const double top = total(t, t.top, k), dtop = total(t, t.dtop, k);
    // the root of dT/2 d^2 + T d - extra = 0, in the form without cancellation
    const double root = top + std::sqrt(top * top + 2.0 * dtop * extra);
    // root is 0 at a bottom of no width with nothing to add, where the division would be 0 / 0;
    // the depth is then the piece's bottom.
    const double d = root > 0.0 ? 2.0 * extra / root : 0.0;
    return t.depths[k] + d;
}

double section_conveyance(const section_tables &t, int32_t j, double h, int law, const double *c, double g)
{
    double area;
    return section_conveyance(t, j, h, law, c, g, area);
}

double section_conveyance(const section_tables &t, int32_t j, double h, int law, const double *c, double g,
                          double &o_area)
{
    // A section of one piece needs no search, as section_piece would clamp to that piece anyway.
    const int32_t k = t.first[j + 1] - t.first[j] == 1 ? t.first[j] : section_piece(t, j, h);
    return section_conveyance_in(t, k, h, law, c, g, o_area);
}

double section_conveyance_in(const section_tables &t, int32_t k, double h, int law, const double *c, double g,
                             double &o_area)
{
    // k indexes the packed arrays directly; it isn't counted from the section's first piece.
    const double d = h - t.depths[k];
    double sum = 0.0, total = 0.0;
    for (int32_t p = 0; p < t.subsections; ++p) {
        const int64_t i = static_cast<int64_t>(p) * t.pieces + k;
        const double a = t.area[i] + t.top[i] * d + 0.5 * t.dtop[i] * d * d;
        const double per = t.perimeter[i] + t.dperimeter[i] * d;
        // Each subsection takes its own hydraulic radius and coefficient, so the sum differs in
        // general from a conveyance formed from total area and perimeter.
        const double conv = subsection_conveyance(a, per, law, c[p], g);
        sum = p == 0 ? conv : sum + conv;
        total = p == 0 ? a : total + a;
    }
    o_area = total;
    return sum;
}

void pack_pieces(const section_tables &flux, const section_tables &full, piece_records &o_records)
{
    const int32_t n = flux.pieces, parts = full.subsections;
    // Rounded up to a multiple of 8 doubles: 3 subsections need 16 and get 16, 1 needs 6 and gets
    // 8.
    const int32_t stride = (1 + SUB_FIELDS * parts + 7) / 8 * 8;
    const std::size_t line = 8; // doubles in 64 bytes
    // The extra line leaves room for moving the start forward to a 64-byte boundary.
    o_records.storage.assign(static_cast<std::size_t>(n) * (PIECE_RECORD + stride) + line, 0.0);
    double *at = o_records.storage.data();
    while (reinterpret_cast<std::uintptr_t>(at) % 64 != 0) {
        ++at;
    }
    // These pointers refer to this object's own storage, so a copy of the struct would still point
    // into the original's.
    o_records.pieces = at;
    o_records.subsection_pieces = at + static_cast<std::ptrdiff_t>(n) * PIECE_RECORD;
    o_records.stride = stride;
    for (int32_t j = 0; j < flux.count; ++j) {
        const int32_t end = flux.first[j + 1];
        for (int32_t i = flux.first[j]; i < end; ++i) {
            double *r = o_records.pieces + static_cast<std::ptrdiff_t>(i) * PIECE_RECORD;
            r[PIECE_DEPTH] = flux.depths[i];
            r[PIECE_AREA] = flux.area[i];
            r[PIECE_TOP] = flux.top[i];
            r[PIECE_DTOP] = flux.dtop[i];
            r[PIECE_I1] = flux.i1[i];
            // end is the section's own end, so its last piece gets infinity and not the first
            // depth of the section packed after it.
            r[PIECE_NEXT_DEPTH] = i + 1 < end ? flux.depths[i + 1] : HUGE_VAL;
            r[PIECE_NEXT_AREA] = i + 1 < end ? flux.area[i + 1] : HUGE_VAL;
            double *u = o_records.subsection_pieces + static_cast<std::ptrdiff_t>(i) * stride;
            u[SUB_DEPTH] = full.depths[i];
            for (int32_t p = 0; p < parts; ++p) {
                const int64_t v = static_cast<int64_t>(p) * full.pieces + i;
                // SUB_AREA is 1, so slot 0 stays the depth's and subsection 1 fills slots 6 to 10.
                double *f = u + SUB_FIELDS * p;
                f[SUB_AREA] = full.area[v];
                f[SUB_TOP] = full.top[v];
                f[SUB_DTOP] = full.dtop[v];
                f[SUB_PERIMETER] = full.perimeter[v];
                f[SUB_DPERIMETER] = full.dperimeter[v];
            }
        }
    }
}

} // namespace engine
