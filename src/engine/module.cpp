// openchannel._engine: the host side of the framework's native step. An
// Engine holds views of the simulation's arrays (taken once, through the
// buffer protocol, and kept until it is freed) and runs the passes of
// passes.hpp and the steps of step.hpp on them; the flux is the module's own
// sweep, whose address the caller hands in.
//
// Every method is a thin adapter: parse, call the pass, build the result. A
// failed step raises StepError(code, element, value, time, dt), which the
// framework turns into its own error.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "gauges.hpp"
#include "step.hpp"
#include "threads.hpp"

#include <chrono>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <vector>

namespace {

PyObject *step_error = nullptr; // openchannel._engine.StepError

// The name (and version of the signature) of the flux module's sweep capsule.
constexpr const char *sweep_capsule = "channel_domain_ext._sweep.v1";

// The arrays of a channel, in the order the caller passes them, with their
// element type ('d' or 'i'), length (in units of N plus a constant) and
// whether the engine writes them.
struct array_slot {
    const char *name;
    char type;
    int per_element; // entries per element
    int extra;       // plus this many
    bool written;
};

constexpr array_slot array_slots[] = {
    {"centroids", 'd', 1, 0, false},
    {"lengths", 'd', 1, 0, false},
    {"half_lengths", 'd', 1, 0, false},
    {"neighbours", 'i', 2, 0, false},
    {"neighbour_vertices", 'i', 2, 0, false},
    {"normals", 'd', 2, 0, false},
    {"friction", 'd', 1, 0, false},
    {"bed_nodes", 'd', 1, 1, false},
    {"area.centroid_values", 'd', 1, 0, true},
    {"area.vertex_values", 'd', 2, 0, true},
    {"area.boundary_values", 'd', 0, 2, true},
    {"area.explicit_update", 'd', 1, 0, true},
    {"discharge.centroid_values", 'd', 1, 0, true},
    {"discharge.vertex_values", 'd', 2, 0, true},
    {"discharge.boundary_values", 'd', 0, 2, true},
    {"discharge.explicit_update", 'd', 1, 0, true},
    {"elevation.centroid_values", 'd', 1, 0, false},
    {"elevation.vertex_values", 'd', 2, 0, true},
    {"elevation.boundary_values", 'd', 0, 2, true},
    {"height.centroid_values", 'd', 1, 0, true},
    {"height.vertex_values", 'd', 2, 0, true},
    {"height.boundary_values", 'd', 0, 2, true},
    {"velocity.centroid_values", 'd', 1, 0, true},
    {"velocity.vertex_values", 'd', 2, 0, true},
    {"velocity.boundary_values", 'd', 0, 2, true},
    {"width.centroid_values", 'd', 1, 0, false},
    {"width.vertex_values", 'd', 2, 0, false},
    {"width.boundary_values", 'd', 0, 2, false},
    {"max_speed_array", 'd', 1, 0, true},
    {"stage_jump", 'd', 1, 0, true},
    {"jump", 'd', 1, 1, true},
    {"face_flux", 'd', 1, 1, true},
    {"limits", 'd', 1, 0, true},
    {"differences", 'd', 4, 4, true},
    {"first_area_rate", 'd', 1, 0, true},
    {"first_discharge_rate", 'd', 1, 0, true},
    {"saved_area", 'd', 1, 0, true},
    {"saved_discharge", 'd', 1, 0, true},
    {"discharge_before", 'd', 1, 0, true},
    {"face_width", 'd', 1, 1, false},
    {"width_factor", 'd', 1, 0, false},
    {"face_pressure", 'd', 2, 2, true},
};
constexpr int array_count = sizeof(array_slots) / sizeof(array_slots[0]);
// times and values of the two series of each of the two slots, and the
// levels and discharges of a rating table at each slot
constexpr int table_views = 12;

// What an Engine holds besides its views: the model over its arrays, the
// views of its junction and structure arrays, and each part's pieces of
// the lateral inflows (a lateral inflow over several parts has a piece in
// each; the first carries its length) with the inflow each comes from.
struct engine_state {
    engine::model m{};
    std::vector<Py_buffer> views;
    std::vector<std::vector<engine::lateral>> pieces;
    std::vector<std::vector<int32_t>> sources;
    PyObject *hook = nullptr; // the host's per-stage callable, or null
    double own_last_dt = 0.0; // the last stage's step of an engine without a topology

    ~engine_state()
    {
        for (auto v = views.rbegin(); v != views.rend(); ++v) {
            PyBuffer_Release(&*v);
        }
        Py_XDECREF(hook);
    }
};

struct Engine {
    PyObject_HEAD
    engine::channel channel;    // the flat arrays, as taken
    engine_state *state;
    engine::flux_sweep sweep;
    int scheme;
    int max_retries;
    int held;                   // views[0 .. held) are taken
    Py_buffer views[array_count];
    int tables_held;
    Py_buffer tables[table_views];
    double step_rates[2];       // the last step's mean fluxes through faces 0 and N
    // lateral inflows: their records, and the views of their shares and tables
    engine::lateral *laterals;
    int32_t lateral_count;
    Py_buffer *lateral_views;
    int lateral_views_held;
};

// A view of `object` as a flat C-contiguous array of `type` with `size`
// entries (any number when size < 0).
bool take_view(PyObject *object, char type, Py_ssize_t size, bool written, const char *name,
               Py_buffer *o_view)
{
    int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT;
    if (written) {
        flags |= PyBUF_WRITABLE;
    }
    if (PyObject_GetBuffer(object, o_view, flags) != 0) {
        PyErr_Clear();
        PyErr_Format(PyExc_ValueError, "%s must be a%s C-contiguous array", name,
                     written ? " writeable" : "");
        return false;
    }
    const char *format = o_view->format != nullptr ? o_view->format : "B";
    if (format[0] == '=' || format[0] == '<' || format[0] == '@') {
        ++format;
    }
    const bool is_double = type == 'd' && o_view->itemsize == 8 && std::strcmp(format, "d") == 0;
    const bool is_int32 = type == 'i' && o_view->itemsize == 4 &&
                          (std::strcmp(format, "i") == 0 || std::strcmp(format, "l") == 0);
    if (!is_double && !is_int32) {
        PyErr_Format(PyExc_ValueError, "%s must hold %s", name,
                     type == 'd' ? "float64 values" : "int32 values");
    } else if (size >= 0 && o_view->len / o_view->itemsize != size) {
        PyErr_Format(PyExc_ValueError, "%s must have %zd entries, not %zd", name, size,
                     o_view->len / o_view->itemsize);
    } else {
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
    ++held;
    const Py_ssize_t size = x->len / 8;
    if (size < minimum) {
        PyErr_Format(PyExc_ValueError, "%s: a table needs at least %zd point%s", name, minimum,
                     minimum == 1 ? "" : "s");
        return false;
    }
    Py_buffer *v = &views[held];
    if (!take_view(vs, 'd', size, false, name, v)) {
        return false;
    }
    ++held;
    o_x = static_cast<const double *>(x->buf);
    o_v = static_cast<const double *>(v->buf);
    o_size = size;
    return true;
}

// (kind, value, times, values) into o_series, its table's two views taken
// into views[held], views[held + 1] (held counts them).
bool parse_series_into(PyObject *form, const char *name, engine::series &o_series,
                       Py_buffer *views, int &held);

bool parse_series(Engine *self, PyObject *form, const char *name, engine::series &o_series)
{
    Py_buffer taken[2];
    int held = 0;
    const bool ok = parse_series_into(form, name, o_series, taken, held);
    for (int i = 0; i < held; ++i) {
        self->state->views.push_back(taken[i]);
    }
    return ok;
}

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
    o_series = {static_cast<engine::series::kind_t>(kind), value, nullptr, nullptr, 0};
    if (kind < engine::series::NONE || kind > engine::series::GIVEN) {
        PyErr_Format(PyExc_ValueError, "%s: unknown kind of series %d", name, kind);
        return false;
    }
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
    if (!PyArg_ParseTuple(form, "idddpOO", &kind, &o_rating.a, &o_rating.b, &o_rating.x0, &root_g,
                          &levels, &discharges)) {
        return false;
    }
    o_rating.root_g = root_g != 0;
    o_rating.levels = o_rating.discharges = nullptr;
    o_rating.size = 0;
    if (kind == engine::rating::POWER) {
        o_rating.form = engine::rating::POWER;
        return true;
    }
    if (kind != engine::rating::TABLE) {
        PyErr_Format(PyExc_ValueError, "unknown form of rating %d", kind);
        return false;
    }
    o_rating.form = engine::rating::TABLE;
    return take_table(levels, discharges, "rating", 2, views, held, o_rating.levels, o_rating.discharges,
                      o_rating.size);
}

void release_laterals(Engine *self)
{
    for (int i = self->lateral_views_held - 1; i >= 0; --i) {
        PyBuffer_Release(&self->lateral_views[i]);
    }
    PyMem_Free(self->lateral_views);
    PyMem_Free(self->laterals);
    self->lateral_views = nullptr;
    self->laterals = nullptr;
    self->lateral_views_held = 0;
    self->lateral_count = 0;
    if (self->state != nullptr) {
        for (engine::channel &c : self->state->m.parts) {
            c.laterals = nullptr;
            c.lateral_count = 0;
            c.lateral_inflow = 0.0;
        }
        for (auto &p : self->state->pieces) {
            p.clear();
        }
        for (auto &p : self->state->sources) {
            p.clear();
        }
    }
}

void Engine_dealloc(Engine *self)
{
    if (self->state != nullptr) {
        for (engine::channel &c : self->state->m.parts) {
            delete c.blocks;
            c.blocks = nullptr;
        }
    }
    release_laterals(self);
    delete self->state;
    self->state = nullptr;
    for (int i = self->held - 1; i >= 0; --i) {
        PyBuffer_Release(&self->views[i]);
    }
    for (int i = self->tables_held - 1; i >= 0; --i) {
        PyBuffer_Release(&self->tables[i]);
    }
    PyTypeObject *type = Py_TYPE(self);
    type->tp_free(reinterpret_cast<PyObject *>(self));
    Py_DECREF(type); // instances of a heap type hold a reference to it
}

// The settings an Engine takes, by name: the module's, then the engine's codes.
struct setting_slot {
    const char *name;
    char type; // 'd' or 'i'
};
constexpr setting_slot setting_slots[] = {
    {"g", 'd'}, {"epsilon", 'd'}, {"h0", 'd'}, {"cfl", 'd'}, {"order", 'i'},
    {"limiter", 'i'}, {"scheme", 'i'}, {"friction_law", 'i'}, {"max_retries", 'i'},
};
constexpr int setting_count = sizeof(setting_slots) / sizeof(setting_slots[0]);

// The columns of a step's record in `run`'s rows, in order.
constexpr const char *record_columns[] = {"time", "dt", "courant_dt", "element", "courant_limited",
                                          "inflow", "outflow", "volume", "continuity_error"};
constexpr int record_width = sizeof(record_columns) / sizeof(record_columns[0]);

bool parse_settings(Engine *self, PyObject *settings)
{
    engine::channel &c = self->channel;
    double *reals[] = {&c.g, &c.epsilon, &c.h0, &c.cfl};
    int *ints[] = {&c.order, &c.limiter, &self->scheme, &c.friction_law, &self->max_retries};
    for (int i = 0; i < setting_count; ++i) {
        PyObject *v = PyDict_GetItemString(settings, setting_slots[i].name);
        if (v == nullptr) {
            PyErr_Format(PyExc_ValueError, "settings: no %s", setting_slots[i].name);
            return false;
        }
        if (setting_slots[i].type == 'd') {
            const double x = PyFloat_AsDouble(v);
            if (x == -1.0 && PyErr_Occurred()) {
                return false;
            }
            *reals[i] = x;
        } else {
            if (!PyLong_Check(v)) {
                PyErr_Format(PyExc_TypeError, "settings: %s must be an int", setting_slots[i].name);
                return false;
            }
            const long x = PyLong_AsLong(v);
            if ((x == -1 && PyErr_Occurred()) || x < INT32_MIN || x > INT32_MAX) {
                PyErr_Clear();
                PyErr_Format(PyExc_ValueError, "settings: %s out of range", setting_slots[i].name);
                return false;
            }
            *ints[i - 4] = static_cast<int>(x);
        }
    }
    if (PyDict_Size(settings) != setting_count) {
        PyErr_Format(PyExc_ValueError, "an Engine takes the %d settings of SETTINGS, not %zd", setting_count,
                     PyDict_Size(settings));
        return false;
    }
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
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_TypeError, "a boundary form is a tuple");
        }
        return false;
    }
    b.is_depth = is_depth != 0;
    if (b.kind < engine::BOUNDARY_REFLECTIVE || b.kind > engine::BOUNDARY_RATING) {
        PyErr_Format(PyExc_ValueError, "unknown boundary kind %d", b.kind);
        return false;
    }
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
    self->state->views.push_back(view);
    o_data = static_cast<T *>(view.buf);
    return true;
}

// The parts, their boundaries, the junctions and the structures of a
// topology (see Engine_init), checked against the channel's n elements.
bool parse_topology(Engine *self, PyObject *topology, Py_ssize_t n, PyObject *upstream, PyObject *downstream)
{
    engine::model &m = self->state->m;
    std::vector<PyObject *> forms;
    PyObject *junctions = nullptr, *structures = nullptr;
    if (topology == nullptr || topology == Py_None) {
        if (upstream == nullptr || downstream == nullptr) {
            PyErr_SetString(PyExc_TypeError, "an Engine without a topology takes upstream and downstream");
            return false;
        }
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
        if (count < 1 || first[0] != 0 || first[count] != n) {
            PyErr_SetString(PyExc_ValueError, "first: the parts must start at element 0 and end at N");
            return false;
        }
        for (Py_ssize_t p = 0; p < count; ++p) {
            if (!(first[p + 1] > first[p])) {
                PyErr_SetString(PyExc_ValueError, "first: every part needs an element");
                return false;
            }
        }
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
        if (!(jn.storage >= 0.0) || PyTuple_GET_SIZE(ends) < 2) {
            PyErr_SetString(PyExc_ValueError, "topology: a junction joins two or more ends, storage >= 0");
            return false;
        }
        jn.first = static_cast<int32_t>(m.ends.size());
        jn.count = static_cast<int32_t>(PyTuple_GET_SIZE(ends));
        for (Py_ssize_t e = 0; e < PyTuple_GET_SIZE(ends); ++e) {
            long part;
            int side;
            if (!PyArg_ParseTuple(PyTuple_GET_ITEM(ends, e), "li", &part, &side) || !couple(part, side)) {
                return false;
            }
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
        if (!couple(left, 1) || !couple(left + 1, 0)) {
            return false;
        }
        st.left = static_cast<int32_t>(left);
        m.structures.push_back(st);
    }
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
    static double none[1] = {0.0};
    m.level = m.volume = m.rate = m.saved_volume = m.end_flux = m.structure_discharge = m.uncapped = none;
    m.last_dt = &self->state->own_last_dt;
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

// Engine(arrays, settings, flux_address, upstream, downstream) for one
// channel, or Engine(arrays, settings, flux_address, topology=...):
//   arrays:   the channel's arrays in the order of array_slots, each part's
//             faces and slots one after the other
//   settings: (g, epsilon, h0, cfl, order, limiter, scheme, friction law, RK2 retries)
//   boundary: (kind, is_depth, value series, level series)
//   topology: {"first": int32 first element of every part and N,
//              "boundaries": 2 per part (None where joined),
//              "junctions": ((storage, floor, ((part, side), ...)), ...),
//              "structures": ((kind, 8 parameters, left part), ...),
//              and the float64 arrays junction_level, junction_volume,
//              junction_rate, saved_volume (per junction), end_flux (per
//              junction end), structure_discharge and uncapped (per structure)
//              and last_dt (1: the last stage's step, inf before any)}
int Engine_init(Engine *self, PyObject *args, PyObject *kwargs)
{
    if (self->held > 0 || self->tables_held > 0 || self->state != nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "an Engine is set up once");
        return -1;
    }
    PyObject *arrays, *settings, *address, *upstream = nullptr, *downstream = nullptr, *topology = nullptr;
    static const char *keywords[] = {"arrays", "settings", "flux", "upstream",
                                     "downstream", "topology", nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!O!O!|O!O!$O", const_cast<char **>(keywords),
                                     &PyDict_Type, &arrays, &PyDict_Type, &settings,
                                     &PyCapsule_Type, &address, &PyTuple_Type, &upstream,
                                     &PyTuple_Type, &downstream, &topology)) {
        return -1;
    }
    self->state = new (std::nothrow) engine_state();
    if (self->state == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    engine::channel &c = self->channel;
    std::memset(&c, 0, sizeof(c));
    if (!parse_settings(self, settings)) {
        return -1;
    }
    if ((c.order != 1 && c.order != 2) ||
        c.limiter < engine::LIMITER_MINMOD || c.limiter > engine::LIMITER_ADAPTIVE ||
        (self->scheme != engine::SCHEME_EULER && self->scheme != engine::SCHEME_RK2 &&
         self->scheme != engine::SCHEME_RK3 && self->scheme != engine::SCHEME_SSPRK43) ||
        (c.friction_law != engine::FRICTION_MANNING && c.friction_law != engine::FRICTION_SQUARE) ||
        self->max_retries < 1) {
        PyErr_SetString(PyExc_ValueError, "unknown order, limiter, scheme or friction law");
        return -1;
    }
    // the flux module's sweep, from its capsule of that name and version
    if (!PyCapsule_IsValid(address, sweep_capsule)) {
        PyErr_Format(PyExc_TypeError, "the flux sweep must be channel_domain_ext's capsule %s", sweep_capsule);
        return -1;
    }
    self->sweep = reinterpret_cast<engine::flux_sweep>(PyCapsule_GetPointer(address, sweep_capsule));
    if (self->sweep == nullptr) {
        return -1;
    }
    // every array by its name, and no other
    PyObject *given[array_count];
    for (int i = 0; i < array_count; ++i) {
        given[i] = PyDict_GetItemString(arrays, array_slots[i].name);
        if (given[i] == nullptr) {
            PyErr_Format(PyExc_ValueError, "arrays: no %s", array_slots[i].name);
            return -1;
        }
    }
    if (PyDict_Size(arrays) != array_count) {
        PyErr_Format(PyExc_ValueError, "an Engine takes the %d arrays of ARRAYS, not %zd", array_count,
                     PyDict_Size(arrays));
        return -1;
    }
    // N from the first array, every other length from N and the parts
    Py_buffer first;
    if (PyObject_GetBuffer(given[0], &first, PyBUF_C_CONTIGUOUS) != 0) {
        return -1;
    }
    const Py_ssize_t n = first.len / 8;
    PyBuffer_Release(&first);
    if (n < 1 || n > INT32_MAX / 8) {
        PyErr_Format(PyExc_ValueError, "a channel needs 1 to %d elements, not %zd",
                     INT32_MAX / 8, n);
        return -1;
    }
    if (!parse_topology(self, topology, n, upstream, downstream)) {
        return -1;
    }
    engine::model &m = self->state->m;
    const Py_ssize_t parts = static_cast<Py_ssize_t>(m.first.size()) - 1;
    for (int i = 0; i < array_count; ++i) {
        const array_slot &s = array_slots[i];
        if (!take_view(given[i], s.type, s.per_element * n + s.extra * parts,
                       s.written, s.name, &self->views[i])) {
            return -1;
        }
        self->held = i + 1;
    }
    auto d = [self](int i) { return static_cast<double *>(self->views[i].buf); };
    c.n = static_cast<int32_t>(n);
    c.centroids = d(0);
    c.lengths = d(1);
    c.half_lengths = d(2);
    c.neighbours = static_cast<const int32_t *>(self->views[3].buf);
    c.neighbour_vertices = static_cast<const int32_t *>(self->views[4].buf);
    c.normals = d(5);
    c.friction = d(6);
    c.bed_nodes = d(7);
    c.area = {d(8), d(9), d(10), d(11)};
    c.discharge = {d(12), d(13), d(14), d(15)};
    c.elevation = {d(16), d(17), d(18), nullptr};
    c.height = {d(19), d(20), d(21), nullptr};
    c.velocity = {d(22), d(23), d(24), nullptr};
    c.width = {d(25), d(26), d(27), nullptr};
    c.max_speed = d(28);
    c.stage_jump = d(29);
    c.jump = d(30);
    c.face_flux = d(31);
    c.limits = d(32);
    c.differences = d(33);
    c.first_area_rate = d(34);
    c.first_discharge_rate = d(35);
    c.saved_area = d(36);
    c.saved_discharge = d(37);
    c.discharge_before = d(38);
    c.face_width = d(39);
    c.width_factor = d(40);
    c.face_pressure = d(41);
    // every neighbour must be an element of its own part or one of its two slots
    for (Py_ssize_t p = 0; p < parts; ++p) {
        const Py_ssize_t size = m.first[p + 1] - m.first[p];
        for (Py_ssize_t v = 2 * m.first[p]; v < 2 * m.first[p + 1]; ++v) {
            const int32_t nb = c.neighbours[v], end = c.neighbour_vertices[v];
            if (nb < -2 || nb >= size || (nb >= 0 && end != 0 && end != 1)) {
                PyErr_Format(PyExc_ValueError, "neighbours: entry %zd names no element or slot", v);
                return -1;
            }
        }
    }
    engine::split_parts(m, c);
    if (m.last_dt == &self->state->own_last_dt) {
        *m.last_dt = std::numeric_limits<double>::infinity();
    }
    self->state->pieces.assign(parts, {});
    self->state->sources.assign(parts, {});
    return 0;
}

// Whether the object behind `view` still exports the same memory: an array
// resized or reallocated since the engine took it would leave the engine
// writing memory that is no longer the array's.
bool unmoved(const Py_buffer &view)
{
    Py_buffer now;
    if (view.obj == nullptr || PyObject_GetBuffer(view.obj, &now, PyBUF_C_CONTIGUOUS) != 0) {
        PyErr_Clear();
        return false;
    }
    const bool same = now.buf == view.buf && now.len == view.len;
    PyBuffer_Release(&now);
    return same;
}

bool ready(Engine *self)
{
    if (self->held != array_count || self->state == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "the Engine is not set up");
        return false;
    }
    for (int i = 0; i < array_count; ++i) {
        if (!unmoved(self->views[i])) {
            PyErr_Format(PyExc_RuntimeError,
                         "the engine's array %s was resized or reallocated; the engine refuses to run on it",
                         array_slots[i].name);
            return false;
        }
    }
    for (const Py_buffer &v : self->state->views) {
        if (!unmoved(v)) {
            PyErr_SetString(PyExc_RuntimeError,
                            "an array of the engine's topology or tables was resized or reallocated; the engine "
                            "refuses to run on it");
            return false;
        }
    }
    for (int i = 0; i < self->lateral_views_held; ++i) {
        if (!unmoved(self->lateral_views[i])) {
            PyErr_SetString(PyExc_RuntimeError,
                            "a lateral inflow's array was resized or reallocated; the engine refuses to run on it");
            return false;
        }
    }
    return true;
}

PyObject *raise_step_error(const engine::error &e)
{
    if (e.code == engine::HOST_FAILED) {
        return nullptr; // the host's own error is set
    }
    PyObject *args = Py_BuildValue("(iLddd)", e.code, static_cast<long long>(e.element),
                                   e.value, e.time, e.dt);
    if (args != nullptr) {
        PyErr_SetObject(step_error, args);
        Py_DECREF(args);
    }
    return nullptr;
}

// The per-pass methods that read neighbours work on an engine of one part.
#define ENGINE_ONE_PART(self, c)                                                             \
    if (self->state->m.parts.size() != 1) {                                                  \
        PyErr_SetString(PyExc_ValueError, "this pass runs on an engine of one part");        \
        return nullptr;                                                                      \
    }                                                                                        \
    engine::channel &c = self->state->m.parts[0];

#define ENGINE_READY(self)                                                                   \
    Engine *self = reinterpret_cast<Engine *>(py_self);                                      \
    if (!ready(self)) {                                                                      \
        return nullptr;                                                                      \
    }

// ---- one method per pass ------------------------------------------------------

PyObject *Engine_update_derived(PyObject *py_self, PyObject *)
{
    ENGINE_READY(self);
    engine::update_derived(self->state->m.whole);
    Py_RETURN_NONE;
}

PyObject *Engine_reconstruct(PyObject *py_self, PyObject *)
{
    ENGINE_READY(self);
    ENGINE_ONE_PART(self, c);
    c.sharpen = self->state->m.whole.sharpen;
    engine::reconstruct(c);
    Py_RETURN_NONE;
}

PyObject *Engine_fill_boundaries(PyObject *py_self, PyObject *arg)
{
    ENGINE_READY(self);
    const double t = PyFloat_AsDouble(arg);
    if (t == -1.0 && PyErr_Occurred()) {
        return nullptr;
    }
    ENGINE_ONE_PART(self, c);
    engine::error e{};
    if (engine::fill_boundaries(c, self->state->m.bounds.data(), t, e) != engine::OK) {
        return raise_step_error(e);
    }
    Py_RETURN_NONE;
}

PyObject *Engine_set_value(PyObject *py_self, PyObject *args)
{
    ENGINE_READY(self);
    int slot, which;
    double value;
    if (!PyArg_ParseTuple(args, "iid", &slot, &which, &value)) {
        return nullptr;
    }
    engine::model &m = self->state->m;
    if (slot < 0 || slot >= static_cast<int>(m.bounds.size()) || which < 0 || which > 1) {
        PyErr_SetString(PyExc_ValueError, "set_value: no such slot, or a series other than 0 or 1");
        return nullptr;
    }
    engine::series &s = which == 0 ? m.bounds[slot].value : m.bounds[slot].level;
    if (s.kind != engine::series::GIVEN) {
        PyErr_SetString(PyExc_ValueError, "set_value: that series is not given per stage");
        return nullptr;
    }
    s.value = value;
    Py_RETURN_NONE;
}

// set_laterals(forms): the lateral inflows, each (first, shares, length,
// series form); replaces those set before. On a bad form nothing changes.
PyObject *Engine_set_laterals(PyObject *py_self, PyObject *arg)
{
    ENGINE_READY(self);
    if (!PyTuple_Check(arg)) {
        PyErr_SetString(PyExc_TypeError, "set_laterals takes a tuple of lateral inflows");
        return nullptr;
    }
    const Py_ssize_t count = PyTuple_GET_SIZE(arg);
    const int32_t n = self->channel.n;
    if (count > 1000000) {
        PyErr_SetString(PyExc_ValueError, "set_laterals: at most a million lateral inflows");
        return nullptr;
    }
    auto *laterals = static_cast<engine::lateral *>(PyMem_Calloc(count > 0 ? count : 1, sizeof(engine::lateral)));
    auto *views = static_cast<Py_buffer *>(PyMem_Calloc(3 * (count > 0 ? count : 1), sizeof(Py_buffer)));
    int held = 0;
    bool ok = laterals != nullptr && views != nullptr;
    if (!ok) {
        PyErr_NoMemory();
    }
    for (Py_ssize_t j = 0; ok && j < count; ++j) {
        engine::lateral &l = laterals[j];
        int first;
        PyObject *shares, *form;
        ok = PyArg_ParseTuple(PyTuple_GET_ITEM(arg, j), "iOdO!", &first, &shares, &l.length,
                              &PyTuple_Type, &form) != 0;
        if (!ok) {
            break;
        }
        ok = take_view(shares, 'd', -1, false, "lateral shares", &views[held]);
        if (!ok) {
            break;
        }
        ++held;
        const Py_ssize_t size = views[held - 1].len / 8;
        if (first < 0 || size < 1 || first + size > n) {
            PyErr_Format(PyExc_ValueError, "lateral inflow %zd: elements %d to %zd lie outside the channel",
                         j, first, first + size - 1);
            ok = false;
            break;
        }
        l.first = first;
        l.count = static_cast<int32_t>(size);
        l.share = static_cast<const double *>(views[held - 1].buf);
        ok = parse_series_into(form, "lateral rate", l.rate, views, held);
        if (ok && l.rate.kind == engine::series::NONE) {
            PyErr_SetString(PyExc_ValueError, "a lateral inflow needs a rate");
            ok = false;
        }
    }
    if (!ok) {
        for (int i = held - 1; i >= 0; --i) {
            PyBuffer_Release(&views[i]);
        }
        PyMem_Free(views);
        PyMem_Free(laterals);
        return nullptr;
    }
    release_laterals(self);
    self->laterals = laterals;
    self->lateral_views = views;
    self->lateral_views_held = held;
    self->lateral_count = static_cast<int32_t>(count);
    // each part gets the piece of every inflow over its elements, in the
    // inflows' order; the first piece carries the inflow's length
    engine::model &m = self->state->m;
    const int32_t parts = static_cast<int32_t>(m.parts.size());
    for (Py_ssize_t j = 0; j < count; ++j) {
        const engine::lateral &l = laterals[j];
        bool first_piece = true;
        for (int32_t p = 0; p < parts; ++p) {
            const int32_t lo = m.first[p] > l.first ? m.first[p] : l.first;
            const int32_t hi = m.first[p + 1] < l.first + l.count ? m.first[p + 1] : l.first + l.count;
            if (lo >= hi) {
                continue;
            }
            engine::lateral piece = l;
            piece.first = lo - m.first[p];
            piece.count = hi - lo;
            piece.share = l.share + (lo - l.first);
            piece.length = first_piece ? l.length : 0.0;
            first_piece = false;
            self->state->pieces[p].push_back(piece);
            self->state->sources[p].push_back(static_cast<int32_t>(j));
        }
    }
    for (int32_t p = 0; p < parts; ++p) {
        m.parts[p].laterals = self->state->pieces[p].data();
        m.parts[p].lateral_count = static_cast<int32_t>(self->state->pieces[p].size());
        m.parts[p].lateral_inflow = 0.0;
    }
    Py_RETURN_NONE;
}

// set_lateral_value(j, value): lateral inflow j's rate for the next stages
// (a rate given per stage).
PyObject *Engine_set_lateral_value(PyObject *py_self, PyObject *args)
{
    ENGINE_READY(self);
    int j;
    double value;
    if (!PyArg_ParseTuple(args, "id", &j, &value)) {
        return nullptr;
    }
    if (j < 0 || j >= self->lateral_count || self->laterals[j].rate.kind != engine::series::GIVEN) {
        PyErr_SetString(PyExc_ValueError, "set_lateral_value: not a lateral inflow given per stage");
        return nullptr;
    }
    self->laterals[j].rate.value = value;
    for (std::size_t p = 0; p < self->state->pieces.size(); ++p) {
        for (std::size_t i = 0; i < self->state->pieces[p].size(); ++i) {
            if (self->state->sources[p][i] == j) {
                self->state->pieces[p][i].rate.value = value;
            }
        }
    }
    Py_RETURN_NONE;
}

// lateral_inflow(): the total lateral inflow rate of the last evaluation (m^2/s).
PyObject *Engine_lateral_inflow(PyObject *py_self, PyObject *)
{
    ENGINE_READY(self);
    double total = 0.0;
    bool any = false;
    for (const engine::channel &c : self->state->m.parts) {
        if (c.lateral_count > 0) {
            total = any ? total + c.lateral_inflow : c.lateral_inflow;
            any = true;
        }
    }
    return PyFloat_FromDouble(total);
}

PyObject *Engine_flux(PyObject *py_self, PyObject *arg)
{
    ENGINE_READY(self);
    const double bound = PyFloat_AsDouble(arg);
    if (bound == -1.0 && PyErr_Occurred()) {
        return nullptr;
    }
    ENGINE_ONE_PART(self, c);
    return PyFloat_FromDouble(engine::flux(c, self->sweep, bound));
}

PyObject *Engine_face_states(PyObject *py_self, PyObject *)
{
    ENGINE_READY(self);
    ENGINE_ONE_PART(self, c);
    engine::face_states(c);
    Py_RETURN_NONE;
}

// set_external(slot, z, h, q, u, imposed): a slot that the caller fills, and
// the mass flux its boundary imposes (None: none).
PyObject *Engine_set_external(PyObject *py_self, PyObject *args)
{
    ENGINE_READY(self);
    int slot;
    double z, h, q, u;
    PyObject *imposed;
    if (!PyArg_ParseTuple(args, "iddddO", &slot, &z, &h, &q, &u, &imposed)) {
        return nullptr;
    }
    engine::model &m = self->state->m;
    if (slot < 0 || slot >= static_cast<int>(m.bounds.size()) || m.coupled[slot] ||
        m.bounds[slot].kind != engine::BOUNDARY_EXTERNAL) {
        PyErr_SetString(PyExc_ValueError, "set_external: not a slot that the caller fills");
        return nullptr;
    }
    double flux = 0.0;
    if (imposed != Py_None) {
        flux = PyFloat_AsDouble(imposed);
        if (flux == -1.0 && PyErr_Occurred()) {
            return nullptr;
        }
    }
    engine::channel &c = m.parts[slot / 2];
    const int side = slot % 2;
    c.elevation.boundary[side] = z;
    c.height.boundary[side] = h;
    c.area.boundary[side] = h;
    c.discharge.boundary[side] = q;
    c.velocity.boundary[side] = u;
    c.imposed[side] = engine::imposed_flux(c, side, flux);
    c.has_imposed[side] = imposed != Py_None;
    Py_RETURN_NONE;
}

// set_settings(g, epsilon, h0, cfl): the domain's settings, when they change.
PyObject *Engine_set_settings(PyObject *py_self, PyObject *args)
{
    ENGINE_READY(self);
    double g, epsilon, h0, cfl;
    if (!PyArg_ParseTuple(args, "dddd", &g, &epsilon, &h0, &cfl)) {
        return nullptr;
    }
    engine::model &m = self->state->m;
    for (engine::channel *c : {&self->channel, &m.whole}) {
        c->g = g;
        c->epsilon = epsilon;
        c->h0 = h0;
        c->cfl = cfl;
    }
    for (engine::channel &c : m.parts) {
        c.g = g;
        c.epsilon = epsilon;
        c.h0 = h0;
        c.cfl = cfl;
    }
    Py_RETURN_NONE;
}

PyObject *Engine_restore(PyObject *py_self, PyObject *)
{
    ENGINE_READY(self);
    engine::restore(self->state->m);
    Py_RETURN_NONE;
}

PyObject *Engine_face_fluxes(PyObject *py_self, PyObject *)
{
    ENGINE_READY(self);
    ENGINE_ONE_PART(self, c);
    engine::face_fluxes(c);
    Py_RETURN_NONE;
}

PyObject *Engine_bed_slope_source(PyObject *py_self, PyObject *)
{
    ENGINE_READY(self);
    ENGINE_ONE_PART(self, c);
    engine::bed_slope_source(c);
    Py_RETURN_NONE;
}

PyObject *Engine_boundary_fluxes(PyObject *py_self, PyObject *)
{
    ENGINE_READY(self);
    double in, out;
    engine::boundary_fluxes(self->state->m, in, out);
    return Py_BuildValue("(dd)", in, out);
}

PyObject *Engine_courant_limit(PyObject *py_self, PyObject *)
{
    ENGINE_READY(self);
    double dt;
    int64_t element;
    engine::courant_limit(self->state->m, dt, element);
    return Py_BuildValue("(dL)", dt, static_cast<long long>(element));
}

PyObject *Engine_sweeps(PyObject *py_self, PyObject *)
{
    ENGINE_READY(self);
    long long calls = 0;
    double seconds = 0.0;
    for (const engine::channel &c : self->state->m.parts) {
        calls += c.sweeps;
        seconds += c.sweep_seconds;
    }
    return Py_BuildValue("(Ld)", calls, seconds);
}

// set_threads(n): the flux module's sweep on n threads (1: one call over
// the mesh); at most one thread per block of the sweep is used.
PyObject *Engine_set_threads(PyObject *py_self, PyObject *arg)
{
    ENGINE_READY(self);
    const long n = PyLong_AsLong(arg);
    if (n == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    if (n < 1) {
        PyErr_Format(PyExc_ValueError, "threads must be at least 1, not %ld", n);
        return nullptr;
    }
    // every part of more than one block sweeps on threads of its own
    for (engine::channel &c : self->state->m.parts) {
        delete c.blocks;
        c.blocks = nullptr;
        if (n > 1 && engine::sweep_block_count(c.n) > 1) {
            try {
                c.blocks = new engine::sweep_blocks(c, static_cast<int>(n > 1024 ? 1024 : n));
            } catch (const std::exception &e) {
                PyErr_Format(PyExc_RuntimeError, "cannot start the sweep's threads: %s", e.what());
                return nullptr;
            }
        }
    }
    Py_RETURN_NONE;
}

// The threads the sweep runs on.
PyObject *Engine_threads(PyObject *py_self, PyObject *)
{
    ENGINE_READY(self);
    long most = 1;
    for (const engine::channel &c : self->state->m.parts) {
        most = c.blocks != nullptr && c.blocks->threads > most ? c.blocks->threads : most;
    }
    return PyLong_FromLong(most);
}

PyObject *Engine_volume(PyObject *py_self, PyObject *)
{
    ENGINE_READY(self);
    return PyFloat_FromDouble(engine::volume(self->state->m));
}

PyObject *Engine_advance(PyObject *py_self, PyObject *args)
{
    ENGINE_READY(self);
    double dt, t_end;
    if (!PyArg_ParseTuple(args, "dd", &dt, &t_end)) {
        return nullptr;
    }
    engine::error e{};
    if (engine::advance(self->state->m, dt, t_end, e) != engine::OK) {
        return raise_step_error(e);
    }
    Py_RETURN_NONE;
}

PyObject *Engine_save(PyObject *py_self, PyObject *)
{
    ENGINE_READY(self);
    engine::save(self->state->m);
    Py_RETURN_NONE;
}

PyObject *Engine_average_with_saved(PyObject *py_self, PyObject *)
{
    ENGINE_READY(self);
    engine::average_with_saved(self->state->m);
    Py_RETURN_NONE;
}

PyObject *Engine_combine_with_saved(PyObject *py_self, PyObject *arg)
{
    ENGINE_READY(self);
    const double w = PyFloat_AsDouble(arg);
    if (w == -1.0 && PyErr_Occurred()) {
        return nullptr;
    }
    if (!(w >= 0.0 && w <= 1.0)) {
        PyErr_SetString(PyExc_ValueError, "the weight of a combination lies in [0, 1]");
        return nullptr;
    }
    engine::combine_with_saved(self->state->m, w);
    Py_RETURN_NONE;
}

PyObject *Engine_keep_rates(PyObject *py_self, PyObject *)
{
    ENGINE_READY(self);
    engine::channel &c = self->state->m.whole;
    engine::copy_pair(c.n, c.area.update, c.discharge.update, c.first_area_rate,
                      c.first_discharge_rate);
    c.sharpen = true;
    Py_RETURN_NONE;
}

PyObject *Engine_first_stage(PyObject *py_self, PyObject *)
{
    ENGINE_READY(self);
    self->state->m.whole.sharpen = false;
    Py_RETURN_NONE;
}

PyObject *Engine_rates(PyObject *py_self, PyObject *args)
{
    ENGINE_READY(self);
    double t, bound, dt;
    if (!PyArg_ParseTuple(args, "dd", &t, &bound)) {
        return nullptr;
    }
    engine::error e{};
    if (engine::rates(self->state->m, self->sweep, t, bound, dt, e) != engine::OK) {
        return raise_step_error(e);
    }
    return PyFloat_FromDouble(dt);
}

PyObject *Engine_evaluate(PyObject *py_self, PyObject *args)
{
    ENGINE_READY(self);
    double t, bound, dt;
    if (!PyArg_ParseTuple(args, "dd", &t, &bound)) {
        return nullptr;
    }
    // an evaluation asked from outside a step leaves the step's course as
    // it was: the structures' hold reads the last stage's step
    engine::model &m = self->state->m;
    const double last_dt = *m.last_dt;
    engine::error e{};
    const int code = engine::evaluate(m, self->sweep, t, bound, dt, e);
    *m.last_dt = last_dt;
    if (code != engine::OK) {
        return raise_step_error(e);
    }
    return PyFloat_FromDouble(dt);
}

// The host's values of one stage: the callable set by set_hook, with the
// stage's time.
int call_hook(void *context, double t)
{
    PyObject *r = PyObject_CallFunction(static_cast<PyObject *>(context), "d", t);
    if (r == nullptr) {
        return engine::HOST_FAILED;
    }
    Py_DECREF(r);
    return engine::OK;
}

// set_hook(callable or None): called with the time of every stage, after
// the reconstruction and before the slots are filled, for the values that
// only the host can give (set_value, set_external, set_lateral_value).
PyObject *Engine_set_hook(PyObject *py_self, PyObject *arg)
{
    ENGINE_READY(self);
    if (arg != Py_None && !PyCallable_Check(arg)) {
        PyErr_SetString(PyExc_TypeError, "set_hook takes a callable or None");
        return nullptr;
    }
    engine_state *st = self->state;
    Py_XDECREF(st->hook);
    st->hook = nullptr;
    st->m.hook = nullptr;
    st->m.hook_context = nullptr;
    if (arg != Py_None) {
        Py_INCREF(arg);
        st->hook = arg;
        st->m.hook = call_hook;
        st->m.hook_context = arg;
    }
    Py_RETURN_NONE;
}

PyObject *record_tuple(const engine::step_record &r)
{
    return Py_BuildValue("(dddLOdddd)", r.time, r.dt, r.courant_dt,
                         static_cast<long long>(r.element), r.courant_limited ? Py_True : Py_False,
                         r.inflow, r.outflow, r.volume, r.continuity_error);
}

// step(t, limit, v0) -> (time, dt, courant_dt, element, courant_limited,
//                        inflow, outflow, volume, continuity_error)
PyObject *Engine_step(PyObject *py_self, PyObject *args)
{
    ENGINE_READY(self);
    double t, limit, v0;
    if (!PyArg_ParseTuple(args, "ddd", &t, &limit, &v0)) {
        return nullptr;
    }
    engine::step_record r{};
    engine::error e{};
    if (engine::step(self->state->m, self->sweep, self->scheme, self->max_retries, t, limit, v0, r,
                     e) != engine::OK) {
        return raise_step_error(e);
    }
    self->step_rates[0] = r.inflow_rate;
    self->step_rates[1] = r.outflow_rate;
    return record_tuple(r);
}

// The views of a gauge plan (left, right, weight) and of the array its rows
// go into, taken together and released together.
struct gauge_views {
    Py_buffer views[4];
    int held = 0;
    engine::gauge_plan plan{};
    double *rows = nullptr;
    Py_ssize_t row_count = 0;

    ~gauge_views()
    {
        for (int i = held - 1; i >= 0; --i) {
            PyBuffer_Release(&views[i]);
        }
    }
};

// (left, right, weight, rows): int32, int32 and float64 arrays of S entries
// naming elements of the channel, and a writeable float64 array of whole
// rows of 4 (S + 2) values.
bool take_gauges(const engine::channel &c, PyObject *given, gauge_views &o)
{
    PyObject *left, *right, *weight, *rows;
    if (!PyArg_ParseTuple(given, "OOOO", &left, &right, &weight, &rows)) {
        return false;
    }
    if (!take_view(left, 'i', -1, false, "gauge left", &o.views[0])) {
        return false;
    }
    o.held = 1;
    const Py_ssize_t s = o.views[0].len / 4;
    if (s > INT32_MAX / 8) {
        PyErr_SetString(PyExc_ValueError, "too many gauges");
        return false;
    }
    if (!take_view(right, 'i', s, false, "gauge right", &o.views[1])) {
        return false;
    }
    o.held = 2;
    if (!take_view(weight, 'd', s, false, "gauge weight", &o.views[2])) {
        return false;
    }
    o.held = 3;
    if (!take_view(rows, 'd', -1, true, "gauge rows", &o.views[3])) {
        return false;
    }
    o.held = 4;
    o.plan = {static_cast<int32_t>(s), static_cast<const int32_t *>(o.views[0].buf),
              static_cast<const int32_t *>(o.views[1].buf),
              static_cast<const double *>(o.views[2].buf)};
    const Py_ssize_t width = static_cast<Py_ssize_t>(engine::gauge_row_size(o.plan));
    const Py_ssize_t values = o.views[3].len / 8;
    if (values % width != 0) {
        PyErr_Format(PyExc_ValueError, "gauge rows must be whole rows of %zd values", width);
        return false;
    }
    for (Py_ssize_t k = 0; k < s; ++k) {
        const int32_t l = o.plan.left[k], r = o.plan.right[k];
        const double w = o.plan.weight[k];
        if (l < 0 || l >= c.n || r < 0 || r >= c.n || !(w >= 0.0 && w <= 1.0)) {
            PyErr_Format(PyExc_ValueError, "gauge %zd names no element or has a weight outside [0, 1]",
                         k);
            return false;
        }
    }
    o.rows = static_cast<double *>(o.views[3].buf);
    o.row_count = values / width;
    return true;
}

// step_rates() -> (inflow, outflow): the mean mass fluxes through faces 0
// and N over the last step taken here (0 before any).
PyObject *Engine_step_rates(PyObject *py_self, PyObject *)
{
    ENGINE_READY(self);
    return Py_BuildValue("(dd)", self->step_rates[0], self->step_rates[1]);
}

// record_gauges((left, right, weight, rows), inflow, outflow): the current
// state at the gauges into the first row of `rows`.
PyObject *Engine_record_gauges(PyObject *py_self, PyObject *args)
{
    ENGINE_READY(self);
    PyObject *given;
    double inflow, outflow;
    if (!PyArg_ParseTuple(args, "O!dd", &PyTuple_Type, &given, &inflow, &outflow)) {
        return nullptr;
    }
    gauge_views g;
    if (!take_gauges(self->state->m.whole, given, g)) {
        return nullptr;
    }
    if (g.row_count < 1) {
        PyErr_SetString(PyExc_ValueError, "gauge rows must hold at least one row");
        return nullptr;
    }
    engine::record_gauges(self->state->m.whole, g.plan, inflow, outflow, g.rows);
    Py_RETURN_NONE;
}

// run(t, target, max_dt, v0, records, seconds) -> (count, error)
// Steps from t towards target, each at most max_dt and the last one landing
// on target, writing one row of nine values per step into `records` (a
// writeable (K, 9) float64 array). Stops at target, after K steps, or after
// `seconds` of wall time, whichever comes first; error is None or the
// StepError's arguments of the step that failed (not counted). With
// `gauges`, (left, right, weight, rows) as for record_gauges, each step's
// gauge row goes into the same row of `rows` as its record (which must have
// as many rows as `records`).
PyObject *Engine_run(PyObject *py_self, PyObject *args)
{
    ENGINE_READY(self);
    double t, target, max_dt, v0, seconds;
    PyObject *records, *gauges = Py_None;
    if (!PyArg_ParseTuple(args, "ddddOd|O", &t, &target, &max_dt, &v0, &records, &seconds,
                          &gauges)) {
        return nullptr;
    }
    gauge_views g;
    if (gauges != Py_None) {
        if (!PyTuple_Check(gauges)) {
            PyErr_SetString(PyExc_TypeError, "gauges must be None or a tuple");
            return nullptr;
        }
        if (!take_gauges(self->state->m.whole, gauges, g)) {
            return nullptr;
        }
    }
    Py_buffer view;
    if (!take_view(records, 'd', -1, true, "records", &view)) {
        return nullptr;
    }
    const Py_ssize_t rows = view.len / (record_width * 8);
    if (view.ndim != 2 || view.shape[1] != record_width) {
        PyBuffer_Release(&view);
        PyErr_Format(PyExc_ValueError, "records must be a (K, %d) float64 array", record_width);
        return nullptr;
    }
    if (gauges != Py_None && g.row_count != rows) {
        PyBuffer_Release(&view);
        PyErr_SetString(PyExc_ValueError, "gauge rows must have as many rows as records");
        return nullptr;
    }
    const int64_t gauge_width = gauges != Py_None ? engine::gauge_row_size(g.plan) : 0;
    double *out = static_cast<double *>(view.buf);
    const auto start = std::chrono::steady_clock::now();
    Py_ssize_t count = 0;
    engine::error e{};
    int code = engine::OK;
    double time = t;
    while (time < target && count < rows) {
        const double remaining = target - time;
        const double limit = remaining < max_dt ? remaining : max_dt;
        engine::step_record r{};
        code = engine::step(self->state->m, self->sweep, self->scheme, self->max_retries, time, limit,
                            v0, r, e);
        if (code != engine::OK) {
            break;
        }
        if (r.dt >= remaining) { // land exactly on the target
            r.time = target;
        }
        time = r.time;
        v0 = r.volume;
        self->step_rates[0] = r.inflow_rate;
        self->step_rates[1] = r.outflow_rate;
        double *row = out + record_width * count;
        row[0] = r.time;
        row[1] = r.dt;
        row[2] = r.courant_dt;
        row[3] = static_cast<double>(r.element);
        row[4] = r.courant_limited ? 1.0 : 0.0;
        row[5] = r.inflow;
        row[6] = r.outflow;
        row[7] = r.volume;
        row[8] = r.continuity_error;
        if (gauge_width > 0) {
            engine::record_gauges(self->state->m.whole, g.plan, r.inflow_rate, r.outflow_rate,
                                  g.rows + gauge_width * count);
        }
        ++count;
        if ((count & 15) == 0 &&
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >
                seconds) {
            break;
        }
    }
    PyBuffer_Release(&view);
    if (code == engine::HOST_FAILED) {
        return nullptr;
    }
    if (code != engine::OK) {
        return Py_BuildValue("(n(iLddd))", count, e.code, static_cast<long long>(e.element),
                             e.value, e.time, e.dt);
    }
    return Py_BuildValue("(nO)", count, Py_None);
}

PyMethodDef Engine_methods[] = {
    {"update_derived", Engine_update_derived, METH_NOARGS, "h = A / b and the regularised u."},
    {"reconstruct", Engine_reconstruct, METH_NOARGS, "Vertex values from centroid values."},
    {"fill_boundaries", Engine_fill_boundaries, METH_O, "Both boundary slots at time t."},
    {"set_value", Engine_set_value, METH_VARARGS,
     "set_value(slot, series, value): a per-stage value (series 0: value, 1: level)."},
    {"set_laterals", Engine_set_laterals, METH_O,
     "set_laterals(forms): the lateral inflows, each (first, shares, length, series)."},
    {"set_lateral_value", Engine_set_lateral_value, METH_VARARGS,
     "set_lateral_value(j, value): a lateral inflow's rate given per stage."},
    {"lateral_inflow", Engine_lateral_inflow, METH_NOARGS,
     "The total lateral inflow rate of the last evaluation."},
    {"flux", Engine_flux, METH_O, "The flux module's sweep with this bound; returns its step."},
    {"face_states", Engine_face_states, METH_NOARGS,
     "Reconstructed face discharges, jump terms and mass fluxes, before the flux."},
    {"face_fluxes", Engine_face_fluxes, METH_NOARGS,
     "Adds the jump divergence and imposes boundary fluxes, after the flux."},
    {"set_external", Engine_set_external, METH_VARARGS,
     "set_external(slot, z, h, q, u, imposed): a slot filled by the caller."},
    {"set_settings", Engine_set_settings, METH_VARARGS,
     "set_settings(g, epsilon, h0, cfl): the domain's settings."},
    {"restore", Engine_restore, METH_NOARGS, "Area and discharge back to the kept ones."},
    {"bed_slope_source", Engine_bed_slope_source, METH_NOARGS, "Adds the bed-slope rate."},
    {"boundary_fluxes", Engine_boundary_fluxes, METH_NOARGS, "(inflow, outflow) mass fluxes."},
    {"courant_limit", Engine_courant_limit, METH_NOARGS, "(dt, element) of the smallest limit."},
    {"volume", Engine_volume, METH_NOARGS, "Stored volume, summed in element order."},
    {"sweeps", Engine_sweeps, METH_NOARGS, "(calls, seconds): the flux module's sweep so far."},
    {"set_threads", Engine_set_threads, METH_O,
     "set_threads(n): the flux module's sweep in fixed blocks on n threads (1: one call)."},
    {"threads", Engine_threads, METH_NOARGS, "The threads the sweep runs on."},
    {"advance", Engine_advance, METH_VARARGS, "advance(dt, t_end): update, check, friction."},
    {"save", Engine_save, METH_NOARGS, "Keep area and discharge."},
    {"average_with_saved", Engine_average_with_saved, METH_NOARGS,
     "Average area and discharge with the kept ones."},
    {"combine_with_saved", Engine_combine_with_saved, METH_O,
     "combine_with_saved(w): U <- U_kept + w (U - U_kept) for area and discharge."},
    {"keep_rates", Engine_keep_rates, METH_NOARGS,
     "Keep the rates of a step's first stage; the stages that follow read them."},
    {"first_stage", Engine_first_stage, METH_NOARGS,
     "The next evaluation is a step's first stage."},
    {"rates", Engine_rates, METH_VARARGS, "rates(t, bound): flux, faces and sources."},
    {"evaluate", Engine_evaluate, METH_VARARGS,
     "evaluate(t, bound): reconstruct, boundaries, flux, faces and sources."},
    {"step", Engine_step, METH_VARARGS, "step(t, limit, v0): one time step."},
    {"set_hook", Engine_set_hook, METH_O,
     "set_hook(callable or None): the host's values, asked with the time of every stage."},
    {"run", Engine_run, METH_VARARGS,
     "run(t, target, max_dt, v0, records, seconds[, gauges]): steps towards target."},
    {"step_rates", Engine_step_rates, METH_NOARGS,
     "(inflow, outflow): mean boundary mass fluxes of the last step."},
    {"record_gauges", Engine_record_gauges, METH_VARARGS,
     "record_gauges((left, right, weight, rows), inflow, outflow): the state at the gauges."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot engine_slots[] = {
    {Py_tp_doc, const_cast<char *>("The channel's arrays and the passes that step them.")},
    {Py_tp_new, reinterpret_cast<void *>(PyType_GenericNew)},
    {Py_tp_init, reinterpret_cast<void *>(Engine_init)},
    {Py_tp_dealloc, reinterpret_cast<void *>(Engine_dealloc)},
    {Py_tp_methods, Engine_methods},
    {0, nullptr},
};

PyType_Spec engine_spec = {"openchannel._engine.Engine", sizeof(Engine), 0, Py_TPFLAGS_DEFAULT,
                           engine_slots};

// ghost(kind, is_depth, value, level, inside, slot, t, g[, rating])
//   -> ((z, h, q, u), imposed mass flux or None)
// One boundary's ghost state; series as for Engine (tables are not taken
// here, but a rating's table is).
PyObject *ghost(PyObject *, PyObject *args)
{
    engine::boundary b{};
    int is_depth, slot;
    double value, level, t, g;
    int value_kind, level_kind;
    engine::end_state in;
    PyObject *curve = nullptr;
    if (!PyArg_ParseTuple(args, "ipidid(dddd)idd|O!", &b.kind, &is_depth, &value_kind, &value,
                          &level_kind, &level, &in.z, &in.h, &in.q, &in.u, &slot, &t, &g,
                          &PyTuple_Type, &curve)) {
        return nullptr;
    }
    const auto plain_series = [](int kind) {
        return kind == engine::series::NONE || kind == engine::series::CONSTANT || kind == engine::series::GIVEN;
    };
    if (b.kind < engine::BOUNDARY_REFLECTIVE || b.kind > engine::BOUNDARY_RATING ||
        b.kind == engine::BOUNDARY_EXTERNAL) {
        PyErr_Format(PyExc_ValueError, "ghost: unknown boundary kind %d", b.kind);
        return nullptr;
    }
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
    for (int i = held - 1; i >= 0; --i) {
        PyBuffer_Release(&views[i]);
    }
    if (code != engine::OK) {
        return raise_step_error(e);
    }
    if (!has_imposed) {
        return Py_BuildValue("((dddd)O)", out.z, out.h, out.q, out.u, Py_None);
    }
    return Py_BuildValue("((dddd)d)", out.z, out.h, out.q, out.u, imposed);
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
    if ((kind != engine::STRUCTURE_WEIR && kind != engine::STRUCTURE_CULVERT) ||
        PyTuple_GET_SIZE(params) != engine::structure_parameters) {
        PyErr_Format(PyExc_ValueError, "unknown structure kind %d or not %d parameters", kind,
                     engine::structure_parameters);
        return nullptr;
    }
    double p[engine::structure_parameters];
    for (int k = 0; k < engine::structure_parameters; ++k) {
        p[k] = PyFloat_AsDouble(PyTuple_GET_ITEM(params, k));
        if (p[k] == -1.0 && PyErr_Occurred()) {
            return nullptr;
        }
    }
    return PyFloat_FromDouble(engine::structure_law(kind, p, g, left, right));
}

PyMethodDef module_methods[] = {
    {"structure_discharge", structure_discharge, METH_VARARGS, "A structure's discharge from its two stages."},
    {"ghost", ghost, METH_VARARGS, "The ghost state of one boundary."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "openchannel._engine",
                          "The framework's native step passes around the flux module's sweep.",
                          -1, module_methods, nullptr, nullptr, nullptr, nullptr};

} // namespace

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
    bool ok = arrays != nullptr && settings != nullptr && record != nullptr && codes != nullptr;
    for (int i = 0; ok && i < array_count; ++i) {
        const array_slot &a = array_slots[i];
        PyObject *row = Py_BuildValue("(sCiiO)", a.name, a.type, a.per_element, a.extra,
                                      a.written ? Py_True : Py_False);
        ok = row != nullptr;
        if (ok) {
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
        {"FRICTION_MANNING", engine::FRICTION_MANNING}, {"FRICTION_SQUARE", engine::FRICTION_SQUARE},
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
        const bool whole = k.value == static_cast<double>(static_cast<long>(k.value)) &&
                           std::strcmp(k.name, "RK3_RETRY") != 0 && std::strcmp(k.name, "NEGATIVE_TOLERANCE") != 0;
        PyObject *v = whole ? PyLong_FromLong(static_cast<long>(k.value)) : PyFloat_FromDouble(k.value);
        ok = v != nullptr && PyDict_SetItemString(codes, k.name, v) == 0;
        Py_XDECREF(v);
    }
    const char *names[] = {"ARRAYS", "SETTINGS", "RECORD", "CODES"};
    PyObject *objects[] = {arrays, settings, record, codes};
    for (int i = 0; i < 4; ++i) {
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

PyMODINIT_FUNC PyInit__engine(void)
{
    PyObject *module = PyModule_Create(&module_def);
    if (module == nullptr) {
        return nullptr;
    }
    step_error = PyErr_NewException("openchannel._engine.StepError", PyExc_RuntimeError, nullptr);
    // the module keeps one reference to each; step_error keeps its own
    if (step_error == nullptr) {
        Py_DECREF(module);
        return nullptr;
    }
    Py_INCREF(step_error);
    if (PyModule_AddObject(module, "StepError", step_error) < 0) {
        Py_DECREF(step_error);
        Py_DECREF(module);
        return nullptr;
    }
    PyObject *type = PyType_FromSpec(&engine_spec);
    if (type == nullptr || PyModule_AddObject(module, "Engine", type) < 0) {
        Py_XDECREF(type);
        Py_DECREF(module);
        return nullptr;
    }
    if (!publish_tables(module)) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
