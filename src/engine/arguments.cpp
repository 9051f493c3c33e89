// The parsing of an Engine's arguments (see binding.hpp): views of arrays,
// series, ratings, boundaries, settings and the topology, each checked, and
// the tables the module publishes.
#include "binding.hpp"

#include <cstring>

namespace binding {

// A view of `object` as a flat C-contiguous array of `type` with `size`
// entries (any number when size < 0).
bool take_view(PyObject *object, char type, Py_ssize_t size, bool written, const char *name,
               Py_buffer *o_view)
{
    // With PyBUF_FORMAT the exporter states its element type, which the checks below need.
    // PyBUF_WRITABLE makes a read-only exporter refuse at once, so an array the engine writes is
    // never accepted without write access.
    int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT;
    if (written) {
        flags |= PyBUF_WRITABLE;
    }
    if (PyObject_GetBuffer(object, o_view, flags) != 0) {
        // The exporter's own exception is dropped for one that names the argument; its text covers
        // both a wrong layout and, when asked for, a missing write permission.
        PyErr_Clear();
        PyErr_Format(PyExc_ValueError, "%s must be a%s C-contiguous array", name,
                     written ? " writeable" : "");
        return false;
    }
    // The buffer protocol lets a null format stand for unsigned bytes, hence "B", which then fails
    // both type tests.
    const char *format = o_view->format != nullptr ? o_view->format : "B";
    // One leading byte-order mark is skipped, so "<d" and "d" are the same. A ">" is not skipped,
    // so ">d" fails the comparison and big-endian data is refused.
    if (format[0] == '=' || format[0] == '<' || format[0] == '@') {
        ++format;
    }
    // Format and item size must both agree. The size matters most for "l", which has 4 bytes in
    // some layouts and 8 in others: only the 4-byte kind passes as int32.
    const bool is_double = type == 'd' && o_view->itemsize == 8 && std::strcmp(format, "d") == 0;
    const bool is_int32 = type == 'i' && o_view->itemsize == 4 &&
                          (std::strcmp(format, "i") == 0 || std::strcmp(format, "l") == 0);
    // The type is judged before the count, so the division below only runs with an item size of 8
    // or 4. A 96-byte view of doubles counts as 96 / 8 = 12 entries.
    if (!is_double && !is_int32) {
        PyErr_Format(PyExc_ValueError, "%s must hold %s", name,
                     type == 'd' ? "float64 values" : "int32 values");
    } else if (size >= 0 && o_view->len / o_view->itemsize != size) {
        PyErr_Format(PyExc_ValueError, "%s must have %zd entries, not %zd", name, size,
                     o_view->len / o_view->itemsize);
    } else {
        // On true the view stays held and the caller must see that it is released; on false it has
        // been released here, or was never obtained, and the caller must not release it.
        return true;
    }
    PyBuffer_Release(o_view);
    return false;
}

// A table of at least `minimum` points: views of its abscissae xs and values
// vs (as many) taken into views[held], views[held + 1] (held counts them).
bool take_table(PyObject *xs, PyObject *vs, const char *name, Py_ssize_t minimum, Py_buffer *views,
                int &held, const double *&o_x, const double *&o_v, int64_t &o_size)
{
    Py_buffer *x = &views[held];
    if (!take_view(xs, 'd', -1, false, name, x)) {
        return false;
    }
    // held rises only after a view is really taken, so after a failure it still tells exactly
    // which slots need releasing. If the values are refused, the abscissae remain counted and are
    // the caller's to release.
    ++held;
    const Py_ssize_t size = x->len / 8;
    if (size < minimum) {
        PyErr_Format(PyExc_ValueError, "%s: a table needs at least %zd point%s", name, minimum,
                     minimum == 1 ? "" : "s");
        return false;
    }
    Py_buffer *v = &views[held];
    // The length of the abscissae is demanded of the values, so one size serves both arrays.
    if (!take_view(vs, 'd', size, false, name, v)) {
        return false;
    }
    ++held;
    // The outputs are set only once both views have passed. They point into the exporters' own
    // memory, nothing is copied, so they hold only as long as the views do.
    o_x = static_cast<const double *>(x->buf);
    o_v = static_cast<const double *>(v->buf);
    o_size = size;
    return true;
}

// (kind, value, times, values) into o_series, its table's two views taken
// into views[held], views[held + 1] (held counts them).
bool parse_series(Engine *self, PyObject *form, const char *name, engine::series &o_series)
{
    Py_buffer taken[2];
    int held = 0;
    const bool ok = parse_series_into(form, name, o_series, taken, held);
    // The views are handed to the engine's state even when parsing failed, because take_table may
    // have taken the first and refused the second; dropping it here would leave its exporter
    // locked. Copying the Py_buffer does not move the data, so the pointers in o_series stay good.
    for (int i = 0; i < held; ++i) {
        self->state->views.push_back(taken[i]);
    }
    return ok;
}

// The form of parse_series that needs no Engine: the views go to the caller's array, which must
// have two free slots from views[held] on. Whatever held counts on return, after success or
// failure, is the caller's to release.
bool parse_series_into(PyObject *form, const char *name, engine::series &o_series,
                       Py_buffer *views, int &held)
{
    // (kind, value, times, values): kind 0 none, 1 constant, 2 table, 3 given
    int kind;
    double value;
    PyObject *times, *values;
    if (!PyArg_ParseTuple(form, "idOO", &kind, &value, &times, &values)) {
        return false;
    }
    // Everything but the table is filled in here, so a series of another kind ends with null
    // pointers and size 0.
    o_series = {static_cast<engine::series::kind_t>(kind), value, nullptr, nullptr, 0};
    if (kind < engine::series::NONE || kind > engine::series::GIVEN) {
        PyErr_Format(PyExc_ValueError, "%s: unknown kind of series %d", name, kind);
        return false;
    }
    // For the other kinds times and values must be present in the tuple but are not looked at, so
    // None will do.
    if (kind != engine::series::TABLE) {
        return true;
    }
    return take_table(times, values, name, 1, views, held, o_series.times, o_series.values, o_series.size);
}

// A rating (form, a, b, x0, root_g, levels, discharges) into o_rating; a
// table's two views are taken into views[held], views[held + 1].
bool parse_rating(PyObject *form, engine::rating &o_rating, Py_buffer *views, int &held)
{
    int kind, root_g;
    PyObject *levels, *discharges;
    // The width is an optional eighth item, and PyArg_ParseTuple leaves the target of an absent
    // item untouched, so the default has to be stored before the call.
    o_rating.width = 0.0;
    if (!PyArg_ParseTuple(form, "idddpOO|d", &kind, &o_rating.a, &o_rating.b, &o_rating.x0, &root_g,
                          &levels, &discharges, &o_rating.width)) {
        return false;
    }
    // The test is negated so that a NaN, for which every ordered comparison is false, is refused
    // too; the upper bound shuts out infinity.
    if (!(o_rating.width >= 0.0 && o_rating.width <= 1.7976931348623157e308)) {
        PyErr_SetString(PyExc_ValueError, "a rating's width must be finite and not negative");
        return false;
    }
    o_rating.root_g = root_g != 0;
    o_rating.levels = o_rating.discharges = nullptr;
    o_rating.size = 0;
    // A power rating is complete with a, b, x0 and root_g; its levels and discharges are ignored
    // and the table stays null.
    if (kind == engine::rating::POWER) {
        o_rating.form = engine::rating::POWER;
        return true;
    }
    if (kind != engine::rating::TABLE) {
        PyErr_Format(PyExc_ValueError, "unknown form of rating %d", kind);
        return false;
    }
    o_rating.form = engine::rating::TABLE;
    // Two points are the least a rating table may have, where a series does with one.
    return take_table(levels, discharges, "rating", 2, views, held, o_rating.levels, o_rating.discharges,
                      o_rating.size);
}

// Reads the settings by position in setting_slots: the four reals must come first, in the order of
// reals, then the integers in the order of ints. Slot 4 thus lands in ints[0], the order, and slot
// 9 in ints[5], the radius. A setting added to or moved in the slots needs the same change here.
bool parse_settings(Engine *self, PyObject *settings)
{
    engine::channel &c = self->channel;
    double *reals[] = {&c.g, &c.epsilon, &c.h0, &c.cfl};
    int radius = 0;
    int *ints[] = {&c.order, &c.limiter, &self->scheme, &c.friction_law, &self->max_retries, &radius};
    for (int i = 0; i < setting_count; ++i) {
        PyObject *v = PyDict_GetItemString(settings, setting_slots[i].name);
        if (v == nullptr) {
            PyErr_Format(PyExc_ValueError, "settings: no %s", setting_slots[i].name);
            return false;
        }
        if (setting_slots[i].type == 'd') {
            const double x = PyFloat_AsDouble(v);
            // -1.0 is both a legitimate value and the error return of PyFloat_AsDouble; only a
            // pending exception tells them apart.
            if (x == -1.0 && PyErr_Occurred()) {
                return false;
            }
            *reals[i] = x;
        } else {
            // Integers are not converted from other types: a float such as 2.0 is refused, while a
            // bool passes, being a subclass of int.
            if (!PyLong_Check(v)) {
                PyErr_Format(PyExc_TypeError, "settings: %s must be an int", setting_slots[i].name);
                return false;
            }
            const long x = PyLong_AsLong(v);
            // Two overflows end in the same message. A number too large for long gives -1 with an
            // exception, and where long has 64 bits 2147483648 converts but lies one above
            // INT32_MAX. PyErr_Clear removes the exception of the first case before the new one is
            // set.
            if ((x == -1 && PyErr_Occurred()) || x < INT32_MIN || x > INT32_MAX) {
                PyErr_Clear();
                PyErr_Format(PyExc_ValueError, "settings: %s out of range", setting_slots[i].name);
                return false;
            }
            *ints[i - 4] = static_cast<int>(x);
        }
    }
    // Every known name has been found by now, so a different size can only mean extra keys. This
    // catches a misspelt or outdated setting that would otherwise be ignored.
    if (PyDict_Size(settings) != setting_count) {
        PyErr_Format(PyExc_ValueError, "an Engine takes the %d settings of SETTINGS, not %zd", setting_count,
                     PyDict_Size(settings));
        return false;
    }
    // The radius goes through a local int because the channel keeps only a yes or no; a value such
    // as 2 would otherwise quietly count as yes.
    if (radius != 0 && radius != 1) {
        PyErr_SetString(PyExc_ValueError, "settings: hydraulic_radius is 0 (R = h) or 1 (R = A / P)");
        return false;
    }
    c.hydraulic_radius = radius != 0;
    return true;
}

// A boundary form (kind, is_depth, value series, level series[, rating]) into b.
bool parse_boundary(Engine *self, PyObject *form, engine::boundary &b)
{
    int is_depth;
    PyObject *value, *level, *curve = nullptr;
    if (!PyTuple_Check(form) ||
        !PyArg_ParseTuple(form, "ipO!O!|O!", &b.kind, &is_depth, &PyTuple_Type, &value, &PyTuple_Type,
                          &level, &PyTuple_Type, &curve)) {
        // PyArg_ParseTuple sets its own exception; only a form that is no tuple, which skips that
        // call, arrives here without one.
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_TypeError, "a boundary form is a tuple");
        }
        return false;
    }
    b.is_depth = is_depth != 0;
    // The range test takes the kinds to be consecutive, with reflective the lowest and rating the
    // highest; a new kind outside these two would be refused here.
    if (b.kind < engine::BOUNDARY_REFLECTIVE || b.kind > engine::BOUNDARY_RATING) {
        PyErr_Format(PyExc_ValueError, "unknown boundary kind %d", b.kind);
        return false;
    }
    // The two conditions must agree, which refuses both a rating boundary without a curve and a
    // curve on another kind. Below, a null curve therefore means that the kind is not a rating.
    if ((b.kind == engine::BOUNDARY_RATING) != (curve != nullptr)) {
        PyErr_SetString(PyExc_ValueError, "a rating boundary, and only it, takes a rating");
        return false;
    }
    if (!parse_series(self, value, "boundary value", b.value) ||
        !parse_series(self, level, "boundary level", b.level)) {
        return false;
    }
    if (curve == nullptr) {
        return true;
    }
    Py_buffer taken[2];
    int held = 0;
    const bool ok = parse_rating(curve, b.curve, taken, held);
    // As in parse_series, views already taken pass to the engine whether or not the rating was
    // accepted.
    for (int i = 0; i < held; ++i) {
        self->state->views.push_back(taken[i]);
    }
    return ok;
}

// A view of topology[key] as `count` values of `type` (written when asked),
// kept by the engine.
template <class T>
bool topology_array(Engine *self, PyObject *topology, const char *key, char type, Py_ssize_t count,
                    bool written, T *&o_data)
{
    PyObject *item = PyDict_GetItemString(topology, key);
    if (item == nullptr) {
        PyErr_Format(PyExc_ValueError, "topology: no %s", key);
        return false;
    }
    Py_buffer view;
    if (!take_view(item, type, count, written, key, &view)) {
        return false;
    }
    // The engine keeps the view, so the array outlives this call and engine writes go straight
    // into the caller's memory. The cast is unchecked: T must match type, 'd' going with double.
    self->state->views.push_back(view);
    o_data = static_cast<T *>(view.buf);
    return true;
}

// The parts, their boundaries, the junctions and the structures of a
// topology (see Engine_init), checked against the channel's n elements.
bool parse_topology(Engine *self, PyObject *topology, Py_ssize_t n, PyObject *upstream, PyObject *downstream)
{
    engine::model &m = self->state->m;
    // Borrowed references to the boundary forms, at index 2 * part + side, where side 0 is the
    // upstream and side 1 the downstream end of a part. m.coupled and m.bounds use the same index.
    std::vector<PyObject *> forms;
    PyObject *junctions = nullptr, *structures = nullptr;
    if (topology == nullptr || topology == Py_None) {
        if (upstream == nullptr || downstream == nullptr) {
            PyErr_SetString(PyExc_TypeError, "an Engine without a topology takes upstream and downstream");
            return false;
        }
        // Without a topology the channel is a single part covering all n elements, with two ends,
        // no junctions and no structures, so the code below needs no separate path for it.
        m.first = {0, static_cast<int32_t>(n)};
        forms = {upstream, downstream};
    } else {
        if (!PyDict_Check(topology) || upstream != nullptr || downstream != nullptr) {
            PyErr_SetString(PyExc_TypeError, "topology must be a dict, given without upstream and downstream");
            return false;
        }
        const int32_t *first;
        PyObject *item = PyDict_GetItemString(topology, "first");
        if (item == nullptr) {
            PyErr_SetString(PyExc_ValueError, "topology: no first");
            return false;
        }
        Py_buffer view;
        if (!take_view(item, 'i', -1, false, "first", &view)) {
            return false;
        }
        self->state->views.push_back(view);
        first = static_cast<const int32_t *>(view.buf);
        const Py_ssize_t count = view.len / 4 - 1;
        // The count is tested first, so an empty array is never read. For n = 12, first = {0, 5,
        // 12} has 12 bytes, giving 12 / 4 - 1 = 2 parts: elements 0 to 4 and 5 to 11.
        if (count < 1 || first[0] != 0 || first[count] != n) {
            PyErr_SetString(PyExc_ValueError, "first: the parts must start at element 0 and end at N");
            return false;
        }
        for (Py_ssize_t p = 0; p < count; ++p) {
            // Strictly rising offsets, with the fixed start and end, make the parts cover the
            // channel without gap or overlap.
            if (!(first[p + 1] > first[p])) {
                PyErr_SetString(PyExc_ValueError, "first: every part needs an element");
                return false;
            }
        }
        // The offsets are copied, so later writes to the caller's array do not shift the parts.
        m.first.assign(first, first + count + 1);
        PyObject *given = PyDict_GetItemString(topology, "boundaries");
        junctions = PyDict_GetItemString(topology, "junctions");
        structures = PyDict_GetItemString(topology, "structures");
        if (given == nullptr || !PyTuple_Check(given) || PyTuple_GET_SIZE(given) != 2 * count ||
            junctions == nullptr || !PyTuple_Check(junctions) || structures == nullptr ||
            !PyTuple_Check(structures)) {
            PyErr_SetString(PyExc_ValueError,
                            "topology: boundaries (2 per part), junctions and structures must be tuples");
            return false;
        }
        for (Py_ssize_t i = 0; i < 2 * count; ++i) {
            forms.push_back(PyTuple_GET_ITEM(given, i));
        }
    }
    const Py_ssize_t parts = static_cast<Py_ssize_t>(m.first.size()) - 1;
    m.coupled.assign(2 * parts, 0);
    // Claims one part end for a junction or structure and fails, with the exception set, if there
    // is no such end or it is already claimed. Both loops below share these flags, so a junction
    // and a structure cannot take the same end. Side 0 of part 1 is flag 2.
    auto couple = [&](long part, int side) {
        if (part < 0 || part >= parts || (side != 0 && side != 1)) {
            PyErr_SetString(PyExc_ValueError, "topology: a junction or structure names no part end");
            return false;
        }
        if (m.coupled[2 * part + side]) {
            PyErr_SetString(PyExc_ValueError, "topology: a part end is joined twice");
            return false;
        }
        m.coupled[2 * part + side] = 1;
        return true;
    };
    const Py_ssize_t nj = junctions != nullptr ? PyTuple_GET_SIZE(junctions) : 0;
    for (Py_ssize_t j = 0; j < nj; ++j) {
        engine::junction jn{};
        PyObject *ends;
        if (!PyArg_ParseTuple(PyTuple_GET_ITEM(junctions, j), "ddO!", &jn.storage, &jn.floor, &PyTuple_Type,
                              &ends)) {
            return false;
        }
        // Written as a negation so that a NaN storage is refused along with a negative one.
        if (!(jn.storage >= 0.0) || PyTuple_GET_SIZE(ends) < 2) {
            PyErr_SetString(PyExc_ValueError, "topology: a junction joins two or more ends, storage >= 0");
            return false;
        }
        // The ends of all junctions lie one after another in m.ends, and each junction keeps its
        // slice. A junction of three ends followed by one of two gives first 0, count 3 and first
        // 3, count 2.
        jn.first = static_cast<int32_t>(m.ends.size());
        jn.count = static_cast<int32_t>(PyTuple_GET_SIZE(ends));
        for (Py_ssize_t e = 0; e < PyTuple_GET_SIZE(ends); ++e) {
            long part;
            int side;
            if (!PyArg_ParseTuple(PyTuple_GET_ITEM(ends, e), "li", &part, &side) || !couple(part, side)) {
                return false;
            }
            // couple has already kept part within the number of parts, so narrowing it to 32 bits
            // loses nothing. m.ends and m.end_sign grow together and share their index; the sign
            // is +1 at a downstream end and -1 at an upstream one.
            m.ends.push_back({static_cast<int32_t>(part), side});
            m.end_sign.push_back(side == 1 ? 1.0 : -1.0);
        }
        m.junctions.push_back(jn);
    }
    const Py_ssize_t ns = structures != nullptr ? PyTuple_GET_SIZE(structures) : 0;
    for (Py_ssize_t i = 0; i < ns; ++i) {
        engine::structure st{};
        PyObject *params;
        long left;
        if (!PyArg_ParseTuple(PyTuple_GET_ITEM(structures, i), "iO!l", &st.kind, &PyTuple_Type, &params, &left)) {
            return false;
        }
        if ((st.kind != engine::STRUCTURE_WEIR && st.kind != engine::STRUCTURE_CULVERT) ||
            PyTuple_GET_SIZE(params) != engine::structure_parameters) {
            PyErr_Format(PyExc_ValueError, "topology: unknown structure kind %d or not %d parameters", st.kind,
                         engine::structure_parameters);
            return false;
        }
        for (int k = 0; k < engine::structure_parameters; ++k) {
            st.params[k] = PyFloat_AsDouble(PyTuple_GET_ITEM(params, k));
            if (st.params[k] == -1.0 && PyErr_Occurred()) {
                return false;
            }
        }
        // A structure sits between two neighbouring parts, claiming the downstream end of left and
        // the upstream end of left + 1. With three parts, left = 2 passes the first call but fails
        // the second, as there is no part 3.
        if (!couple(left, 1) || !couple(left + 1, 0)) {
            return false;
        }
        st.left = static_cast<int32_t>(left);
        m.structures.push_back(st);
    }
    // The boundaries come last because only now is it known which ends are joined. A joined end
    // must have None as its form and becomes external; every other end needs a full boundary form,
    // so None fails there.
    m.bounds.assign(2 * parts, engine::boundary{});
    for (Py_ssize_t i = 0; i < 2 * parts; ++i) {
        if (m.coupled[i]) {
            if (forms[i] != Py_None) {
                PyErr_SetString(PyExc_ValueError, "topology: a joined end takes no boundary");
                return false;
            }
            m.bounds[i].kind = engine::BOUNDARY_EXTERNAL;
        } else if (!parse_boundary(self, forms[i], m.bounds[i])) {
            return false;
        }
    }
    const Py_ssize_t ne = static_cast<Py_ssize_t>(m.ends.size());
    // A placeholder that keeps the pointers non-null when there is no topology; the counts of
    // junctions, ends and structures are then zero. It is shared by all engines, which is why
    // last_dt, a value of its own for each, points into the engine's state instead.
    static double none[1] = {0.0};
    m.level = m.volume = m.rate = m.saved_volume = m.end_flux = m.structure_discharge = m.uncapped = none;
    m.last_dt = &self->state->own_last_dt;
    // Given a topology, all eight arrays are required, with exact lengths: without junctions,
    // junction_level must still be there with 0 entries. The chain stops at the first failure,
    // whose exception is already set, and last_dt moves to the caller's array.
    if (topology != nullptr && topology != Py_None &&
        !(topology_array(self, topology, "junction_level", 'd', nj, true, m.level) &&
          topology_array(self, topology, "junction_volume", 'd', nj, true, m.volume) &&
          topology_array(self, topology, "junction_rate", 'd', nj, true, m.rate) &&
          topology_array(self, topology, "saved_volume", 'd', nj, true, m.saved_volume) &&
          topology_array(self, topology, "end_flux", 'd', ne, true, m.end_flux) &&
          topology_array(self, topology, "structure_discharge", 'd', ns, true, m.structure_discharge) &&
          topology_array(self, topology, "uncapped", 'd', ns, true, m.uncapped) &&
          topology_array(self, topology, "last_dt", 'd', 1, true, m.last_dt))) {
        return false;
    }
    return true;
}

// What the framework builds an Engine from, stated once here: ARRAYS, the
// arrays by name with their element type, entries per element and per part
// and whether the engine writes them; SETTINGS, the settings by name and
// type; RECORD, the columns of a step's record; CODES, every code and
// constant the framework shares with the engine.
bool publish_tables(PyObject *module)
{
    PyObject *arrays = PyTuple_New(array_count);
    PyObject *settings = PyTuple_New(setting_count);
    PyObject *record = PyTuple_New(record_width);
    PyObject *codes = PyDict_New();
    // From here ok carries any failure forward: the loops stop, the remaining steps are skipped,
    // and control still reaches the single release at the end.
    bool ok = arrays != nullptr && settings != nullptr && record != nullptr && codes != nullptr;
    for (int i = 0; ok && i < array_count; ++i) {
        const array_slot &a = array_slots[i];
        PyObject *row = Py_BuildValue("(sCiiO)", a.name, a.type, a.per_element, a.extra,
                                      a.written ? Py_True : Py_False);
        ok = row != nullptr;
        if (ok) {
            // PyTuple_SET_ITEM takes over the reference to row, so row is not released here. Slots
            // left null by an early stop do no harm when the tuple is freed.
            PyTuple_SET_ITEM(arrays, i, row);
        }
    }
    for (int i = 0; ok && i < setting_count; ++i) {
        PyObject *row = Py_BuildValue("(sC)", setting_slots[i].name, setting_slots[i].type);
        ok = row != nullptr;
        if (ok) {
            PyTuple_SET_ITEM(settings, i, row);
        }
    }
    for (int i = 0; ok && i < record_width; ++i) {
        PyObject *name = PyUnicode_FromString(record_columns[i]);
        ok = name != nullptr;
        if (ok) {
            PyTuple_SET_ITEM(record, i, name);
        }
    }
    const struct {
        const char *name;
        double value;
    } constants[] = {
        {"LIMITER_MINMOD", engine::LIMITER_MINMOD}, {"LIMITER_VANLEER", engine::LIMITER_VANLEER},
        {"LIMITER_MC", engine::LIMITER_MC}, {"LIMITER_VANALBADA", engine::LIMITER_VANALBADA},
        {"LIMITER_ADAPTIVE", engine::LIMITER_ADAPTIVE},
        {"SCHEME_EULER", engine::SCHEME_EULER}, {"SCHEME_RK2", engine::SCHEME_RK2},
        {"SCHEME_RK3", engine::SCHEME_RK3}, {"SCHEME_SSPRK43", engine::SCHEME_SSPRK43},
        {"SCHEME_HANCOCK", engine::SCHEME_HANCOCK},
        {"FRICTION_MANNING", engine::FRICTION_MANNING}, {"FRICTION_SQUARE", engine::FRICTION_SQUARE},
        {"FRICTION_LINEAR", engine::FRICTION_LINEAR},
        {"BOUNDARY_REFLECTIVE", engine::BOUNDARY_REFLECTIVE}, {"BOUNDARY_TRANSMISSIVE", engine::BOUNDARY_TRANSMISSIVE},
        {"BOUNDARY_STAGE", engine::BOUNDARY_STAGE}, {"BOUNDARY_DISCHARGE", engine::BOUNDARY_DISCHARGE},
        {"BOUNDARY_EXTERNAL", engine::BOUNDARY_EXTERNAL}, {"BOUNDARY_RATING", engine::BOUNDARY_RATING},
        {"SERIES_NONE", engine::series::NONE}, {"SERIES_CONSTANT", engine::series::CONSTANT},
        {"SERIES_TABLE", engine::series::TABLE}, {"SERIES_GIVEN", engine::series::GIVEN},
        {"RATING_POWER", engine::rating::POWER}, {"RATING_TABLE", engine::rating::TABLE},
        {"STRUCTURE_WEIR", engine::STRUCTURE_WEIR}, {"STRUCTURE_CULVERT", engine::STRUCTURE_CULVERT},
        {"STRUCTURE_PARAMETERS", engine::structure_parameters},
        {"FLUX_STEP", engine::FLUX_STEP}, {"NONFINITE_HEIGHT", engine::NONFINITE_HEIGHT},
        {"NONFINITE_DISCHARGE", engine::NONFINITE_DISCHARGE}, {"NEGATIVE_HEIGHT", engine::NEGATIVE_HEIGHT},
        {"NEGATIVE_DEPTH", engine::NEGATIVE_DEPTH}, {"NO_STABLE_STEP", engine::NO_STABLE_STEP},
        {"UNBALANCED_JUNCTION", engine::UNBALANCED_JUNCTION}, {"EMPTIED_JUNCTION", engine::EMPTIED_JUNCTION},
        {"NEGATIVE_TOLERANCE", engine::NEGATIVE_TOLERANCE}, {"RK3_RETRY", engine::RK3_RETRY},
    };
    for (const auto &k : constants) {
        if (!ok) {
            break;
        }
        // The table holds doubles so that codes and real constants fit in one list; whole values
        // are turned back into Python ints. 2.0 equals its truncation and becomes 2, while 0.5
        // truncates to 0 and stays a float. The two names excepted are real quantities and remain
        // floats even if set to a whole number.
        const bool whole = k.value == static_cast<double>(static_cast<long>(k.value)) &&
                           std::strcmp(k.name, "RK3_RETRY") != 0 && std::strcmp(k.name, "NEGATIVE_TOLERANCE") != 0;
        PyObject *v = whole ? PyLong_FromLong(static_cast<long>(k.value)) : PyFloat_FromDouble(k.value);
        ok = v != nullptr && PyDict_SetItemString(codes, k.name, v) == 0;
        // Unlike the tuple slots above, the dict takes its own reference, so this one is given up;
        // the X form allows for a failed creation.
        Py_XDECREF(v);
    }
    const char *names[] = {"ARRAYS", "SETTINGS", "RECORD", "CODES"};
    PyObject *objects[] = {arrays, settings, record, codes};
    for (int i = 0; i < 4; ++i) {
        // PyModule_AddObject takes over the reference only when it succeeds. The entry is then
        // nulled so that the last loop passes over it, while objects not handed over are released
        // there.
        if (ok && PyModule_AddObject(module, names[i], objects[i]) == 0) {
            objects[i] = nullptr; // the module holds it
        } else {
            ok = false;
        }
    }
    for (PyObject *o : objects) {
        Py_XDECREF(o);
    }
    return ok;
}

} // namespace binding
