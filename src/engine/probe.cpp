// Small entry points onto single functions of the passes, so that each can
// be held to a reference of its own formula, row by row, on any inputs:
//
//   probe(name, columns, params, outputs, vector=False, tables=())
//
// runs the function `name` of PROBES on every row of the input columns
// (float64 arrays of one length), with the scalar parameters `params`, and
// writes the output columns (writeable float64 arrays of that length).
// With vector, the rows go four at a time through the same template's vector
// path where the step has one (PROBES says which); the rows left over, and
// every row without vector, take its scalar path. `tables` holds the two
// arrays (x_i, v_i) of a rating table where a probe reads one.
//
// Nothing here is a formula of its own: every probe calls the function the
// step calls (the limiters, the face's state, the friction stage, the
// derived values and the update, a rating, a ghost state, a structure's
// law), compiled from the same source with the same flags.
#include "binding.hpp"
#include "network.hpp"
#include "passes_inline.hpp"

#include <cstring>
#include <vector>

namespace binding {

namespace {

namespace lanes = engine::lanes;

struct probe_call {
    const double *const *in;
    double *const *out;
    Py_ssize_t n;
    const double *p;
    const double *levels, *values; // a rating table, or null
    Py_ssize_t table_size;
    bool vector;
};

using probe_function = bool (*)(const probe_call &);

struct probe_entry {
    const char *name;
    const char *inputs;  // column names, separated by spaces
    const char *params;  // parameter names
    const char *outputs; // output column names
    bool vector;         // has a vector path
    bool table;          // reads a rating table
    probe_function run;
};

// ---- the limiters -------------------------------------------------------------

template <class Limiter> ENGINE_VECTOR_CLONES bool limiter_probe(const probe_call &c)
{
    Py_ssize_t i = 0;
    if (c.vector) {
        for (; i + lanes::width <= c.n; i += lanes::width) {
            lanes::store(c.out[0] + i, Limiter::limit(lanes::load(c.in[0] + i), lanes::load(c.in[1] + i)));
        }
    }
    for (; i < c.n; ++i) {
        c.out[0][i] = Limiter::limit(c.in[0][i], c.in[1][i]);
    }
    return true;
}

ENGINE_VECTOR_CLONES bool sharpened_probe(const probe_call &c)
{
    Py_ssize_t i = 0;
    if (c.vector) {
        for (; i + lanes::width <= c.n; i += lanes::width) {
            lanes::store(c.out[0] + i, lanes::sharpened(lanes::load(c.in[0] + i), lanes::load(c.in[1] + i),
                                                        lanes::load(c.in[2] + i)));
        }
    }
    for (; i < c.n; ++i) {
        c.out[0][i] = lanes::sharpened(c.in[0][i], c.in[1][i], c.in[2][i]);
    }
    return true;
}

// ---- a face -----------------------------------------------------------------------

// inputs zl hl ul zr hr ur (bf); params g epsilon; outputs ql qr jump flux (left right)
template <bool Wide, class V> ENGINE_INLINE void face_rows(const probe_call &c, Py_ssize_t i)
{
    using lanes::load;
    const auto at = [&](int k) { return load(c.in[k] + i, V()); };
    const V bf = Wide ? at(6) : lanes::splat<V>(1.0);
    V ql, qr, jump, flux, left = lanes::splat<V>(0.0), right = lanes::splat<V>(0.0);
    engine::face_state<Wide>(at(0), at(1), at(2), at(3), at(4), at(5), bf, c.p[0], c.p[1], ql, qr, jump, flux,
                             left, right);
    lanes::store(c.out[0] + i, ql);
    lanes::store(c.out[1] + i, qr);
    lanes::store(c.out[2] + i, jump);
    lanes::store(c.out[3] + i, flux);
    if (Wide) {
        lanes::store(c.out[4] + i, left);
        lanes::store(c.out[5] + i, right);
    }
}

template <bool Wide> ENGINE_VECTOR_CLONES bool face_probe(const probe_call &c)
{
    Py_ssize_t i = 0;
    if (c.vector) {
        for (; i + lanes::width <= c.n; i += lanes::width) {
            face_rows<Wide, lanes::vec4>(c, i);
        }
    }
    for (; i < c.n; ++i) {
        face_rows<Wide, double>(c, i);
    }
    return true;
}

// inputs zl hl ul zr hr ur; params g epsilon; outputs flux speed
bool face_speed_probe(const probe_call &c)
{
    for (Py_ssize_t i = 0; i < c.n; ++i) {
        const engine::end_state left{c.in[0][i], c.in[1][i], 0.0, c.in[2][i]};
        const engine::end_state right{c.in[3][i], c.in[4][i], 0.0, c.in[5][i]};
        engine::face_flux_and_speed(left, right, c.p[0], c.p[1], c.out[0][i], c.out[1][i]);
    }
    return true;
}

// ---- friction, the derived values and the update ---------------------------------------

bool law_of(double code, int &o_law)
{
    o_law = static_cast<int>(code);
    if (o_law != engine::FRICTION_MANNING && o_law != engine::FRICTION_SQUARE && o_law != engine::FRICTION_LINEAR) {
        PyErr_Format(PyExc_ValueError, "probe: unknown friction law %d", o_law);
        return false;
    }
    return true;
}

// inputs q_star q_y h_y h b k; params tau law epsilon radius; output q
bool friction_probe(const probe_call &c)
{
    int law;
    if (!law_of(c.p[1], law)) {
        return false;
    }
    for (Py_ssize_t i = 0; i < c.n; ++i) {
        c.out[0][i] = engine::friction_stage(c.in[0][i], c.in[1][i], c.in[2][i], c.in[3][i], c.p[0], c.in[5][i], law,
                                             c.p[2], c.p[3] != 0.0, c.in[4][i]);
    }
    return true;
}

// A channel of n elements with no mesh, for the element passes; the caller
// points its arrays at the columns (the kept state goes into `scratch`).
engine::channel element_channel(int32_t n, std::vector<double> &scratch)
{
    engine::channel ch{};
    ch.n = n;
    scratch.assign(3 * static_cast<std::size_t>(n), 0.0);
    ch.discharge_before = scratch.data();
    ch.area_before = scratch.data() + n;
    ch.friction = scratch.data() + 2 * n; // zeros unless the caller gives k
    return ch;
}

// run(first, n) on one channel of all rows (vector) or on a channel of each row.
template <class Run> void by_channels(const probe_call &c, Run run)
{
    if (c.vector) {
        run(0, static_cast<int32_t>(c.n));
        return;
    }
    for (Py_ssize_t i = 0; i < c.n; ++i) {
        run(i, 1);
    }
}

// inputs A Q b; params epsilon h0; outputs h u
bool derived_probe(const probe_call &c)
{
    std::vector<double> scratch;
    const auto run = [&](Py_ssize_t first, int32_t n) {
        engine::channel ch = element_channel(n, scratch);
        ch.epsilon = c.p[0];
        ch.h0 = c.p[1];
        ch.area.centroid = const_cast<double *>(c.in[0] + first);
        ch.discharge.centroid = const_cast<double *>(c.in[1] + first);
        ch.width.centroid = const_cast<double *>(c.in[2] + first);
        ch.height.centroid = c.out[0] + first;
        ch.velocity.centroid = c.out[1] + first;
        engine::update_derived(ch);
    };
    by_channels(c, run);
    return true;
}

// inputs A Q rate_A rate_Q b k; params dt epsilon h0 law radius; outputs A Q h u code.
// The update U += dt U', its checks (a round-off negative area set to 0 with
// its discharge; a step that fails leaves its code, the rows untouched after),
// friction and the derived values, as a stage's advance does them. Without
// vector every row is a channel of its own; with it, all rows are one.
bool advance_probe(const probe_call &c)
{
    int law;
    if (!law_of(c.p[3], law)) {
        return false;
    }
    std::vector<double> scratch;
    const auto run = [&](Py_ssize_t first, int32_t n) {
        engine::channel ch = element_channel(n, scratch);
        double *a = c.out[0] + first, *q = c.out[1] + first;
        std::memcpy(a, c.in[0] + first, sizeof(double) * n);
        std::memcpy(q, c.in[1] + first, sizeof(double) * n);
        ch.area.centroid = a;
        ch.discharge.centroid = q;
        ch.area.update = const_cast<double *>(c.in[2] + first);
        ch.discharge.update = const_cast<double *>(c.in[3] + first);
        ch.width.centroid = const_cast<double *>(c.in[4] + first);
        ch.friction = c.in[5] + first;
        ch.height.centroid = c.out[2] + first;
        ch.velocity.centroid = c.out[3] + first;
        ch.epsilon = c.p[1];
        ch.h0 = c.p[2];
        ch.friction_law = law;
        ch.hydraulic_radius = c.p[4] != 0.0;
        ch.rough = false;
        for (int32_t k = 0; k < n; ++k) {
            ch.rough = ch.rough || ch.friction[k] > 0.0;
        }
        engine::error e{};
        const int code = engine::advance(ch, c.p[0], 0.0, e, true);
        for (int32_t k = 0; k < n; ++k) {
            c.out[4][first + k] = code;
        }
    };
    by_channels(c, run);
    return true;
}

// ---- ratings, ghosts and structures ----------------------------------------------------

// The rating of params p[0 .. 4]: form (0 power, 1 table), a, b, x0, root_g,
// width; a table from the call's tables.
bool rating_of(const probe_call &c, const double *p, engine::rating &o_r)
{
    o_r = {};
    o_r.a = p[1];
    o_r.b = p[2];
    o_r.x0 = p[3];
    o_r.root_g = p[4] != 0.0;
    o_r.width = p[5];
    if (p[0] == 0.0) {
        o_r.form = engine::rating::POWER;
        return true;
    }
    if (c.levels == nullptr || c.table_size < 2) {
        PyErr_SetString(PyExc_ValueError, "probe: a rating table needs tables=(levels, discharges), two points or more");
        return false;
    }
    o_r.form = engine::rating::TABLE;
    o_r.levels = c.levels;
    o_r.discharges = c.values;
    o_r.size = c.table_size;
    return true;
}

// inputs x; params g form a b x0 root_g width; outputs q slope
bool rating_probe(const probe_call &c)
{
    engine::rating r;
    if (!rating_of(c, c.p + 1, r)) {
        return false;
    }
    for (Py_ssize_t i = 0; i < c.n; ++i) {
        c.out[0][i] = engine::rating_at(r, c.p[0], c.in[0][i], c.out[1][i]);
    }
    return true;
}

// inputs z h q u; params kind slot t g is_depth value level_kind level form a b x0 root_g width;
// outputs z h q u imposed has_imposed code. A value and a level are constants
// (level_kind 0: none); the rating's params are read by a rating boundary.
bool ghost_probe(const probe_call &c)
{
    const double *p = c.p;
    engine::boundary b{};
    b.kind = static_cast<int>(p[0]);
    if (b.kind < engine::BOUNDARY_REFLECTIVE || b.kind > engine::BOUNDARY_RATING || b.kind == engine::BOUNDARY_EXTERNAL) {
        PyErr_Format(PyExc_ValueError, "probe: unknown boundary kind %d", b.kind);
        return false;
    }
    const int slot = static_cast<int>(p[1]);
    b.is_depth = p[4] != 0.0;
    b.value = {engine::series::CONSTANT, p[5], nullptr, nullptr, 0};
    b.level = {p[6] != 0.0 ? engine::series::CONSTANT : engine::series::NONE, p[7], nullptr, nullptr, 0};
    if (b.kind == engine::BOUNDARY_RATING && !rating_of(c, p + 8, b.curve)) {
        return false;
    }
    for (Py_ssize_t i = 0; i < c.n; ++i) {
        const engine::end_state in{c.in[0][i], c.in[1][i], c.in[2][i], c.in[3][i]};
        engine::end_state out{};
        double imposed = 0.0;
        bool has_imposed = false;
        engine::error e{};
        const int code = engine::ghost_state(b, in, slot, p[2], p[3], out, imposed, has_imposed, e);
        const double row[] = {out.z, out.h, out.q, out.u, imposed, has_imposed ? 1.0 : 0.0,
                              static_cast<double>(code)};
        for (int k = 0; k < 7; ++k) {
            c.out[k][i] = row[k];
        }
    }
    return true;
}

// inputs left right; params kind g p0 .. p7; output q
bool structure_probe(const probe_call &c)
{
    const int kind = static_cast<int>(c.p[0]);
    if (kind != engine::STRUCTURE_WEIR && kind != engine::STRUCTURE_CULVERT) {
        PyErr_Format(PyExc_ValueError, "probe: unknown structure kind %d", kind);
        return false;
    }
    for (Py_ssize_t i = 0; i < c.n; ++i) {
        c.out[0][i] = engine::structure_law(kind, c.p + 2, c.p[1], c.in[0][i], c.in[1][i]);
    }
    return true;
}

// inputs h u rise; params g; outputs h u: an end carried onto a step
bool carried_probe(const probe_call &c)
{
    for (Py_ssize_t i = 0; i < c.n; ++i) {
        engine::carried_state(c.in[0][i], c.in[1][i], c.in[2][i], c.p[0], c.out[0][i], c.out[1][i]);
    }
    return true;
}

const probe_entry probes[] = {
    {"minmod", "a b", "", "slope", true, false, limiter_probe<lanes::minmod>},
    {"vanleer", "a b", "", "slope", true, false, limiter_probe<lanes::van_leer>},
    {"mc", "a b", "", "slope", true, false, limiter_probe<lanes::monotonized_central>},
    {"vanalbada", "a b", "", "slope", true, false, limiter_probe<lanes::van_albada>},
    {"superbee", "a b", "", "slope", true, false, limiter_probe<lanes::superbee>},
    {"sharpened", "a b omega", "", "slope", true, false, sharpened_probe},
    {"face", "zl hl ul zr hr ur", "g epsilon", "ql qr jump flux", true, false, face_probe<false>},
    {"face_wide", "zl hl ul zr hr ur bf", "g epsilon", "ql qr jump flux left right", true, false,
     face_probe<true>},
    {"face_speed", "zl hl ul zr hr ur", "g epsilon", "flux speed", false, false, face_speed_probe},
    {"friction", "q_star q_y h_y h b k", "tau law epsilon radius", "q", false, false, friction_probe},
    {"derived", "A Q b", "epsilon h0", "h u", true, false, derived_probe},
    {"advance", "A Q rate_A rate_Q b k", "dt epsilon h0 law radius", "A Q h u code", true, false, advance_probe},
    {"rating", "x", "g form a b x0 root_g width", "q slope", false, true, rating_probe},
    {"ghost", "z h q u", "kind slot t g is_depth value level_kind level form a b x0 root_g width",
     "z h q u imposed has_imposed code", false, true, ghost_probe},
    {"structure", "left right", "kind g p0 p1 p2 p3 p4 p5 p6 p7", "q", false, false, structure_probe},
    {"carried", "h u rise", "g", "h u", false, false, carried_probe},
};

// The number of names in a space-separated list.
int count_names(const char *names)
{
    int count = 0;
    bool in_name = false;
    for (const char *s = names; *s != '\0'; ++s) {
        const bool letter = *s != ' ';
        count += letter && !in_name;
        in_name = letter;
    }
    return count;
}

PyObject *names_tuple(const char *names)
{
    PyObject *text = PyUnicode_FromString(names);
    if (text == nullptr) {
        return nullptr;
    }
    PyObject *list = PyUnicode_Split(text, nullptr, -1);
    Py_DECREF(text);
    if (list == nullptr) {
        return nullptr;
    }
    PyObject *tuple = PyList_AsTuple(list);
    Py_DECREF(list);
    return tuple;
}

void release_all(std::vector<Py_buffer> &views)
{
    for (auto v = views.rbegin(); v != views.rend(); ++v) {
        PyBuffer_Release(&*v);
    }
    views.clear();
}

} // namespace

PyObject *probe(PyObject *, PyObject *args, PyObject *kwargs)
{
    static const char *keywords[] = {"name", "columns", "params", "outputs", "vector", "tables", nullptr};
    const char *name;
    PyObject *columns, *params, *outputs, *tables = nullptr;
    int vector = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "sO!O!O!|pO!", const_cast<char **>(keywords), &name,
                                     &PyTuple_Type, &columns, &PyTuple_Type, &params, &PyTuple_Type, &outputs,
                                     &vector, &PyTuple_Type, &tables)) {
        return nullptr;
    }
    const probe_entry *entry = nullptr;
    for (const probe_entry &e : probes) {
        if (std::strcmp(e.name, name) == 0) {
            entry = &e;
        }
    }
    if (entry == nullptr) {
        PyErr_Format(PyExc_ValueError, "probe: no function %s (see PROBES)", name);
        return nullptr;
    }
    const int ins = count_names(entry->inputs), outs = count_names(entry->outputs);
    const int count = count_names(entry->params);
    if (PyTuple_GET_SIZE(columns) != ins || PyTuple_GET_SIZE(outputs) != outs || PyTuple_GET_SIZE(params) != count) {
        PyErr_Format(PyExc_ValueError, "probe %s: %d columns (%s), %d params (%s) and %d outputs (%s)", name, ins,
                     entry->inputs, count, entry->params, outs, entry->outputs);
        return nullptr;
    }
    std::vector<double> p(static_cast<std::size_t>(count) + 1);
    for (int k = 0; k < count; ++k) {
        p[k] = PyFloat_AsDouble(PyTuple_GET_ITEM(params, k));
        if (p[k] == -1.0 && PyErr_Occurred()) {
            return nullptr;
        }
    }
    std::vector<Py_buffer> views;
    views.reserve(static_cast<std::size_t>(ins + outs + 2));
    std::vector<const double *> in;
    std::vector<double *> out;
    Py_ssize_t n = -1;
    for (int k = 0; k < ins + outs; ++k) {
        PyObject *column = k < ins ? PyTuple_GET_ITEM(columns, k) : PyTuple_GET_ITEM(outputs, k - ins);
        views.emplace_back();
        if (!take_view(column, 'd', n, k >= ins, k < ins ? "a probe's column" : "a probe's output", &views.back())) {
            views.pop_back();
            release_all(views);
            return nullptr;
        }
        n = views.back().len / 8;
        if (k < ins) {
            in.push_back(static_cast<const double *>(views.back().buf));
        } else {
            out.push_back(static_cast<double *>(views.back().buf));
        }
    }
    probe_call call{in.data(), out.data(), n < 0 ? 0 : n, p.data(), nullptr, nullptr, 0, vector != 0 && entry->vector};
    if (tables != nullptr && PyTuple_GET_SIZE(tables) > 0) {
        if (!entry->table || PyTuple_GET_SIZE(tables) != 2) {
            PyErr_Format(PyExc_ValueError, "probe %s: tables are (levels, discharges) of a rating only", name);
            release_all(views);
            return nullptr;
        }
        for (int k = 0; k < 2; ++k) {
            views.emplace_back();
            if (!take_view(PyTuple_GET_ITEM(tables, k), 'd', k == 0 ? -1 : call.table_size, false, "a rating table",
                           &views.back())) {
                views.pop_back();
                release_all(views);
                return nullptr;
            }
            (k == 0 ? call.levels : call.values) = static_cast<const double *>(views.back().buf);
            call.table_size = views.back().len / 8;
        }
    }
    const bool ok = entry->run(call);
    release_all(views);
    if (!ok) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

bool publish_probes(PyObject *module)
{
    PyObject *table = PyDict_New();
    bool ok = table != nullptr;
    for (const probe_entry &e : probes) {
        if (!ok) {
            break;
        }
        PyObject *inputs = names_tuple(e.inputs), *params = names_tuple(e.params), *outputs = names_tuple(e.outputs);
        PyObject *row = inputs != nullptr && params != nullptr && outputs != nullptr
                            ? Py_BuildValue("{sOsOsOsOsO}", "inputs", inputs, "params", params, "outputs", outputs,
                                            "vector", e.vector ? Py_True : Py_False, "table",
                                            e.table ? Py_True : Py_False)
                            : nullptr;
        Py_XDECREF(inputs);
        Py_XDECREF(params);
        Py_XDECREF(outputs);
        ok = row != nullptr && PyDict_SetItemString(table, e.name, row) == 0;
        Py_XDECREF(row);
    }
    if (ok && PyModule_AddObject(module, "PROBES", table) == 0) {
        return true;
    }
    Py_XDECREF(table);
    return false;
}

} // namespace binding
