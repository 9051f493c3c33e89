// openchannel._engine's module functions: single laws and tables of the
// passes, called from Python (a boundary's ghost state, a structure's
// discharge, cross sections' values and conveyance); thin adapters like
// the Engine's methods in module.cpp.
#include "binding.hpp"
#include "sections.hpp"

namespace binding {

// ghost(kind, is_depth, value, level, inside, slot, t, g[, rating])
//   -> ((z, h, q, u), imposed mass flux or None)
// One boundary's ghost state; series as for Engine (tables are not taken
// here, but a rating's table is).
PyObject *ghost(PyObject *, PyObject *args)
{
    // Value-initialised, so the fields no argument fills, such as the rating curve when none is
    // passed, start out as zeros.
    engine::boundary b{};
    int is_depth, slot;
    double value, level, t, g;
    int value_kind, level_kind;
    engine::end_state in;
    PyObject *curve = nullptr;
    // The optional last argument must be a tuple; curve stays null when it is left out, and is a
    // borrowed reference otherwise, so it is not released here.
    if (!PyArg_ParseTuple(args, "ipidid(dddd)idd|O!", &b.kind, &is_depth, &value_kind, &value,
                          &level_kind, &level, &in.z, &in.h, &in.q, &in.u, &slot, &t, &g,
                          &PyTuple_Type, &curve)) {
        return nullptr;
    }
    // These kinds need no arrays behind them; a table would need the pointers that are set to null
    // below.
    const auto plain_series = [](int kind) {
        return kind == engine::series::NONE || kind == engine::series::CONSTANT || kind == engine::series::GIVEN;
    };
    if (!engine::known_boundary_kind(b.kind, true)) {
        PyErr_Format(PyExc_ValueError, "ghost: unknown boundary kind %d", b.kind);
        return nullptr;
    }
    // All checks on plain values come before the first buffer is taken, so these returns have
    // nothing to release. The comparison of the two conditions refuses both a rating boundary
    // without a table and a table given with another kind.
    if (slot < 0 || slot > 1 || !plain_series(value_kind) || !plain_series(level_kind) ||
        (b.kind == engine::BOUNDARY_RATING) != (curve != nullptr)) {
        PyErr_SetString(PyExc_ValueError,
                        "ghost: slot 0 or 1, values (not tables), and a rating for a rating boundary only");
        return nullptr;
    }
    b.is_depth = is_depth != 0;
    b.value = {static_cast<engine::series::kind_t>(value_kind), value, nullptr, nullptr, 0};
    b.level = {static_cast<engine::series::kind_t>(level_kind), level, nullptr, nullptr, 0};
    Py_buffer views[2];
    int held = 0;
    // A failing parse may already have taken some buffers; held says how many, and exactly those
    // are released. After success the views stay held, because the curve is read from their memory
    // during the call to ghost_state.
    if (curve != nullptr && !parse_rating(curve, b.curve, views, held)) {
        for (int i = held - 1; i >= 0; --i) {
            PyBuffer_Release(&views[i]);
        }
        return nullptr;
    }
    engine::end_state out;
    engine::error e{};
    double imposed;
    bool has_imposed;
    const int code = engine::ghost_state(b, in, slot, t, g, out, imposed, has_imposed, e);
    // Released before the result code is looked at, so that the error path and both successful
    // returns share this one release. The outputs are plain numbers that do not depend on the
    // buffers.
    for (int i = held - 1; i >= 0; --i) {
        PyBuffer_Release(&views[i]);
    }
    if (code != engine::OK) {
        return raise_step_error(e);
    }
    // The imposed flux is read only when the flag is set; otherwise Python gets None in its place.
    if (!has_imposed) {
        return Py_BuildValue("((dddd)O)", out.z, out.h, out.q, out.u, Py_None);
    }
    return Py_BuildValue("((dddd)d)", out.z, out.h, out.q, out.u, imposed);
}

// ---- cross sections' tables (sections.hpp), evaluated per given section ----

// A packed table's views, checked (binding.hpp).
bool take_table(PyObject *tables, engine::section_tables &o_t, Py_buffer *views, int &held)
{
    // Remembers where this table's views begin, so that depths is found at at + 1 even if the
    // caller already holds other views.
    const int at = held;
    if (!PyTuple_Check(tables) || PyTuple_GET_SIZE(tables) != 8) {
        PyErr_SetString(PyExc_ValueError,
                        "a section table is (first, depths, area, top, dtop, perimeter, dperimeter, i1)");
        return false;
    }
    // A view is counted in held only after take_view succeeds. On a failure this function releases
    // nothing: the caller must release the held views.
    if (!take_view(PyTuple_GET_ITEM(tables, 0), 'i', -1, false, "first", &views[held])) {
        return false;
    }
    // There is one entry more than there are sections. An empty array gives -1 here, and the test
    // of count below then refuses it before first[0] is read.
    const Py_ssize_t count = views[held].len / 4 - 1;
    const int32_t *first = static_cast<const int32_t *>(views[held++].buf);
    if (!take_view(PyTuple_GET_ITEM(tables, 1), 'd', -1, false, "depths", &views[held])) {
        return false;
    }
    const Py_ssize_t pieces = views[held++].len / 8;
    // With first = 0, 3, 5 and 5 pieces, section 0 owns pieces 0 to 2 and section 1 owns 3 and 4.
    // The strict increase gives every section at least one piece, so pieces is at least 1 and can
    // divide below.
    bool ordered = count >= 1 && first[0] == 0 && first[count] == pieces;
    for (Py_ssize_t j = 0; ordered && j < count; ++j) {
        ordered = first[j + 1] > first[j];
    }
    if (!ordered) {
        PyErr_SetString(PyExc_ValueError, "first must run from 0 to the number of pieces, increasing");
        return false;
    }
    if (!take_view(PyTuple_GET_ITEM(tables, 2), 'd', -1, false, "area", &views[held])) {
        return false;
    }
    // The division rounds down, so the product is compared with the real length: 16 areas over 5
    // pieces give 3, but 3 * 5 is 15, and the table is refused.
    const Py_ssize_t subsections = views[held++].len / 8 / pieces;
    if ((subsections != 1 && subsections != 3) || subsections * pieces * 8 != views[held - 1].len) {
        PyErr_SetString(PyExc_ValueError, "area must hold 1 or 3 subsections of every piece");
        return false;
    }
    const double *columns[7];
    columns[0] = static_cast<const double *>(views[held - 1].buf);
    const char *names[] = {"top", "dtop", "perimeter", "dperimeter", "i1"};
    for (int i = 0; i < 5; ++i) {
        // The columns must have a value for every piece of every subsection, except i1, which has
        // one per piece for the section as a whole.
        if (!take_view(PyTuple_GET_ITEM(tables, 3 + i), 'd', i == 4 ? pieces : subsections * pieces, false,
                       names[i], &views[held])) {
            return false;
        }
        columns[1 + i] = static_cast<const double *>(views[held++].buf);
    }
    // The narrowing casts lose nothing: pieces equals an int32 entry of first, and count cannot
    // exceed pieces. The table only points into the views, so it is valid until they are released.
    o_t = {static_cast<int32_t>(count), static_cast<int32_t>(subsections), static_cast<int32_t>(pieces), first,
           static_cast<const double *>(views[at + 1].buf), columns[0], columns[1], columns[2], columns[3], columns[4],
           columns[5]};
    return true;
}

// Releases the first held views, last taken first; with held at 0 it does nothing, so it also
// serves a failure at the very first view.
void release_views(Py_buffer *views, int held)
{
    for (int i = held - 1; i >= 0; --i) {
        PyBuffer_Release(&views[i]);
    }
}

namespace {

// Eight views of the table, then sections at 8, values at 9 and the output at 10; the callers
// index the array by these positions.
constexpr int section_views = 11;

// Views of a packed table (first, depths, area, top, dtop, perimeter,
// dperimeter, i1), of the section indices and values (both m entries) and of
// the writeable output (m entries), checked; held counts the views taken.
bool take_sections(PyObject *tables, PyObject *sections, PyObject *values, PyObject *out,
                   engine::section_tables &o_t, Py_buffer *views, int &held, Py_ssize_t &o_m)
{
    if (!take_table(tables, o_t, views, held)) {
        return false;
    }
    const Py_ssize_t count = o_t.count;
    if (!take_view(sections, 'i', -1, false, "sections", &views[held])) {
        return false;
    }
    // The number of sections asked for sets the length that values and out must match.
    o_m = views[held].len / 4;
    const int32_t *index = static_cast<const int32_t *>(views[held++].buf);
    for (Py_ssize_t i = 0; i < o_m; ++i) {
        // Checked for every entry before any evaluation, so a bad index leaves the output
        // untouched.
        if (index[i] < 0 || index[i] >= count) {
            PyErr_Format(PyExc_ValueError, "section %d at entry %zd is not one of the %zd sections", index[i], i,
                         count);
            return false;
        }
    }
    if (!take_view(values, 'd', o_m, false, "values", &views[held])) {
        return false;
    }
    const double *v = static_cast<const double *>(views[held++].buf);
    for (Py_ssize_t i = 0; i < o_m; ++i) {
        // Written as a negated range so that NaN, which fails every comparison, is refused along
        // with negative numbers and infinity.
        if (!(v[i] >= 0.0 && v[i] <= 1.7976931348623157e308)) {
            // PyErr_Format has no conversion for a double, so the number is passed as a Python
            // object. If that object cannot be made, its own error stands.
            PyObject *bad = PyFloat_FromDouble(v[i]);
            if (bad != nullptr) {
                PyErr_Format(PyExc_ValueError, "a depth or area must be finite and not negative, got %R at entry %zd",
                             bad, i);
                Py_DECREF(bad);
            }
            return false;
        }
    }
    if (!take_view(out, 'd', o_m, true, "out", &views[held])) {
        return false;
    }
    ++held;
    return true;
}

} // namespace

// section_values(tables, sections, values, what, out): out[i] = what of
// section sections[i] at values[i]: 0 area, 1 top width, 2 wetted perimeter,
// 3 I1 (values are depths), 4 the depth (values are areas).
PyObject *section_values(PyObject *, PyObject *args)
{
    PyObject *tables, *sections, *values, *out;
    int what;
    if (!PyArg_ParseTuple(args, "OOOiO", &tables, &sections, &values, &what, &out)) {
        return nullptr;
    }
    if (what < 0 || what > 4) {
        PyErr_Format(PyExc_ValueError, "section_values: what is 0 to 4, not %d", what);
        return nullptr;
    }
    Py_buffer views[section_views];
    int held = 0;
    engine::section_tables t;
    Py_ssize_t m = 0;
    if (!take_sections(tables, sections, values, out, t, views, held, m)) {
        release_views(views, held);
        return nullptr;
    }
    const int32_t *index = static_cast<const int32_t *>(views[8].buf);
    const double *v = static_cast<const double *>(views[9].buf);
    double *o = static_cast<double *>(views[10].buf);
    for (Py_ssize_t i = 0; i < m; ++i) {
        // The inverse direction: v[i] is an area here and a depth in the other cases.
        if (what == 4) {
            o[i] = engine::section_depth(t, index[i], v[i]);
            continue;
        }
        const engine::section_state s = engine::section_at(t, index[i], v[i]);
        o[i] = what == 0 ? s.area : what == 1 ? s.top : what == 2 ? s.perimeter : s.i1;
    }
    release_views(views, held);
    Py_RETURN_NONE;
}

// section_conveyance(tables, sections, depths, coefficients, law, g, out):
// out[i] = the conveyance of section sections[i] at depths[i], with the
// coefficients of its subsections at coefficients[sections[i] * subsections + s].
PyObject *section_conveyance(PyObject *, PyObject *args)
{
    PyObject *tables, *sections, *values, *coefficients, *out;
    int law;
    double g;
    if (!PyArg_ParseTuple(args, "OOOOidO", &tables, &sections, &values, &coefficients, &law, &g, &out)) {
        return nullptr;
    }
    if (law < engine::CONVEY_MANNING || law > engine::CONVEY_LINEAR) {
        PyErr_Format(PyExc_ValueError, "section_conveyance: unknown law %d", law);
        return nullptr;
    }
    Py_buffer views[section_views + 1];
    int held = 0;
    engine::section_tables t;
    Py_ssize_t m = 0;
    // The order matters: the coefficients' expected length uses t, which take_sections fills
    // first. If either call fails, held covers just the views taken.
    if (!take_sections(tables, sections, values, out, t, views, held, m) ||
        !take_view(coefficients, 'd', static_cast<Py_ssize_t>(t.count) * t.subsections, false, "coefficients",
                   &views[held])) {
        release_views(views, held);
        return nullptr;
    }
    ++held;
    const int32_t *index = static_cast<const int32_t *>(views[8].buf);
    const double *v = static_cast<const double *>(views[9].buf);
    double *o = static_cast<double *>(views[10].buf);
    const double *c = static_cast<const double *>(views[11].buf);
    for (Py_ssize_t i = 0; i < m; ++i) {
        // With 3 subsections, section 2 reads its coefficients from entry 6 on. The product is
        // formed in 64 bits so that it cannot overflow an int32.
        o[i] = engine::section_conveyance(t, index[i], v[i], law, c + static_cast<int64_t>(index[i]) * t.subsections,
                                          g);
    }
    release_views(views, held);
    Py_RETURN_NONE;
}

// structure_discharge(kind, params, g, left, right): a structure's law.
PyObject *structure_discharge(PyObject *, PyObject *args)
{
    int kind;
    PyObject *params;
    double g, left, right;
    if (!PyArg_ParseTuple(args, "iO!ddd", &kind, &PyTuple_Type, &params, &g, &left, &right)) {
        return nullptr;
    }
    if (!engine::known_structure_kind(kind) ||
        PyTuple_GET_SIZE(params) != engine::structure_parameters) {
        PyErr_Format(PyExc_ValueError, "unknown structure kind %d or not %d parameters", kind,
                     engine::structure_parameters);
        return nullptr;
    }
    double p[engine::structure_parameters];
    for (int k = 0; k < engine::structure_parameters; ++k) {
        p[k] = PyFloat_AsDouble(PyTuple_GET_ITEM(params, k));
        // -1.0 is both a legal parameter and the conversion's error mark, so only a pending Python
        // error tells them apart.
        if (p[k] == -1.0 && PyErr_Occurred()) {
            return nullptr;
        }
    }
    return PyFloat_FromDouble(engine::structure_law(kind, p, g, left, right));
}

} // namespace binding
